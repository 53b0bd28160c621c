// The shell of zorvane-cli and the tests: no window, no tray, no desktop.
//
// Without a desktop session there is no keyboard to grab, so a hotkey is only
// checked (its text is parsed by the core before it gets here) and never
// fires, and there is no folder picker. Thread-safe: it keeps no state.
#pragma once

#include "platform/shell.h"

namespace zorvane {

class HeadlessShell final : public ShellServices {
 public:
  Status unregister_hotkeys() override { return {}; }
  // Nothing to grab keys from: the combination was valid, and that is all a
  // program without a desktop can promise.
  Status register_hotkey(const HotkeyCombo&, std::function<void()>) override { return {}; }
  std::optional<std::string> pick_folder() override { return std::nullopt; }
};

}  // namespace zorvane
