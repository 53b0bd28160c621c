// Shell services: what only a desktop session offers — the global hotkey and
// the native folder picker. The desktop program implements them with its
// toolkit; without a desktop (zorvane-cli, tests) they do what can be done
// without one. Implementations say in their own header which thread may call
// what.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "common/result.h"

namespace zorvane {

// A parsed global hotkey: modifier flags and one key, by canonical name
// ("S", "7", "F5", "Space", "PageUp", …).
struct HotkeyCombo {
  enum Modifier : unsigned { kCtrl = 1, kAlt = 2, kShift = 4, kSuper = 8 };
  unsigned modifiers = 0;
  std::string key;

  bool operator==(const HotkeyCombo&) const = default;
};

class ShellServices {
 public:
  virtual ~ShellServices() = default;

  // Removes every global hotkey this program registered. Failure: the
  // facility's own text.
  virtual Status unregister_hotkeys() = 0;
  // Registers one combination; on_press runs for each press (on the shell's
  // own thread; it must only hand the work on), releases are ignored.
  // Failure: the facility's reason.
  virtual Status register_hotkey(const HotkeyCombo& combo, std::function<void()> on_press) = 0;

  // The native folder picker: the chosen folder, or nothing when the user
  // cancels or there is no desktop to show it on. Called on the command
  // thread; blocks it until the user has chosen.
  virtual std::optional<std::string> pick_folder() = 0;
};

}  // namespace zorvane
