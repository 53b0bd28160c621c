// The platform of zorvane-cli and the tests: no window, no tray, no desktop.
//
// Without a desktop session there is no keyboard to grab, so a hotkey is only
// checked (its text is parsed by the core before it gets here) and never
// fires; there is no folder picker; nobody listens for events. Opening the
// file manager still works where xdg-open finds one, and folders are watched
// with inotify as on the desktop. Thread-safe: it keeps no state.
#pragma once

#include "platform/platform.h"

namespace zorvane {

class HeadlessPlatform final : public Platform {
 public:
  Status unregister_hotkeys() override;
  Status register_hotkey(const HotkeyCombo& combo, std::function<void()> on_press) override;
  std::optional<std::string> pick_folder() override;
  Status open_in_file_manager(const std::string& path) override;
  Result<std::unique_ptr<TreeWatch>> watch_tree(const std::filesystem::path& root,
                                                std::function<void(TreeChange)> on_change) override;
  void emit_event(std::string_view name) override;
};

}  // namespace zorvane
