// The platform of zorvane-cli and the tests: no window, no tray, no desktop.
//
// Without a desktop session there is no keyboard to grab, so a hotkey is only
// checked (its text is parsed by the core before it gets here) and never
// fires; nobody listens for events. Thread-safe: it keeps no state.
#pragma once

#include "platform/platform.h"

namespace zorvane {

class HeadlessPlatform final : public Platform {
 public:
  Status unregister_hotkeys() override;
  Status register_hotkey(const HotkeyCombo& combo, std::function<void()> on_press) override;
  void emit_event(std::string_view name) override;
};

}  // namespace zorvane
