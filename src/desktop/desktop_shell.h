// The shell services of the desktop program: the global hotkey (X11 key
// grabs) and the native folder picker (GtkFileChooserNative, which becomes
// the desktop portal's picker inside a sandbox or under a portal-aware
// desktop).
//
// Called from any thread — the command thread (save_settings,
// browse_folder) or the GTK thread (start-up). The work itself always runs on
// the GTK thread; a caller on another thread waits for its answer. Once the
// program shuts down (MainThread::shut_down), calls answer at once: hotkey
// calls with a failure, the picker with nothing.
#pragma once

#include <gtk/gtk.h>

#include "desktop/main_thread.h"
#include "desktop/x11_hotkey.h"
#include "platform/shell.h"

namespace zorvane {

class DesktopShell final : public ShellServices {
 public:
  explicit DesktopShell(MainThread& main) : main_(main) {}

  // The window pickers are parented to (GTK thread; null: none yet).
  void set_parent(GtkWindow* parent) { parent_ = parent; }

  Status unregister_hotkeys() override;
  Status register_hotkey(const HotkeyCombo& combo, std::function<void()> on_press) override;
  // A folder, or nothing when the user cancels. Blocks the calling thread
  // while the picker is open; on the GTK thread itself it answers nothing.
  std::optional<std::string> pick_folder() override;

 private:
  MainThread& main_;
  X11Hotkeys hotkeys_;           // GTK thread
  GtkWindow* parent_ = nullptr;  // GTK thread
};

}  // namespace zorvane
