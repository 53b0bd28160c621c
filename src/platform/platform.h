// The seam between the core and the machine it runs on.
//
// Everything that differs between a desktop session, a headless server and
// (later) Windows sits behind Platform: the global hotkey facility, the
// folder picker, the file manager, watching folders for changes and the
// events sent to the interface. The core calls it; a
// platform layer never calls into the store. Implementations say in their own header which thread
// may call what.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace zorvane {

// A running recursive watch of a directory tree; dropping it stops the watch
// (its thread is joined before the destructor returns).
class TreeWatch {
 public:
  virtual ~TreeWatch() = default;
};

// What a watch reports: the full paths one change touched (none: "something
// changed", e.g. when the system dropped events).
struct TreeChange {
  std::vector<std::string> paths;
};

// A parsed global hotkey: modifier flags and one key, by canonical name
// ("S", "7", "F5", "Space", "PageUp", …).
struct HotkeyCombo {
  enum Modifier : unsigned { kCtrl = 1, kAlt = 2, kShift = 4, kSuper = 8 };
  unsigned modifiers = 0;
  std::string key;

  bool operator==(const HotkeyCombo&) const = default;
};

class Platform {
 public:
  virtual ~Platform() = default;

  // Removes every global hotkey this program registered. Failure: the
  // facility's own text.
  virtual Status unregister_hotkeys() = 0;
  // Registers one combination; on_press runs (on the event-loop thread) for
  // each press, releases are ignored. Failure: the facility's reason.
  virtual Status register_hotkey(const HotkeyCombo& combo, std::function<void()> on_press) = 0;

  // The native folder picker: the chosen folder, or nothing when the user
  // cancels or there is no desktop to show it on.
  virtual std::optional<std::string> pick_folder() = 0;

  // Shows a file or folder in the system's file manager (Linux: xdg-open,
  // Windows: explorer), without a shell and without waiting for it.
  // Failure: the operating system's text.
  virtual Status open_in_file_manager(const std::string& path) = 0;

  // Watches a directory and everything below it, directories created later
  // included, calling on_change from the watch's own thread. Failure (the
  // directory is missing or cannot be watched): the system's text.
  virtual Result<std::unique_ptr<TreeWatch>> watch_tree(
      const std::filesystem::path& root, std::function<void(TreeChange)> on_change) = 0;

  // Sends a back-end event with a null payload to every listener of the
  // interface ("repos-changed").
  virtual void emit_event(std::string_view name) = 0;
};

}  // namespace zorvane
