// The global hotkey on X11: a passive key grab on the root window.
//
// A combination is grabbed together with its NumLock and CapsLock variants
// (the X server matches the modifier state exactly, and a lit NumLock must not
// disable the hotkey). Grabbing runs inside GDK's X error trap: another
// client holding the combination answers BadAccess, which unchecked would end
// the program. Presses reach a GDK event filter; a press calls the handler
// once, auto-repeat while the key is held and the release call nothing.
//
// Without an X display (a Wayland session, where no program may read the
// keyboard globally) grabbing fails with a reason saying so.
//
// GTK thread only. Dropping it releases every grab.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "platform/shell.h"

namespace zorvane {

// The X keysym of a key's canonical name ("S", "F5", "PageUp", "Numpad7",
// "`"); nothing for a name without one.
std::optional<unsigned long> keysym_for_key(std::string_view key);

class X11Hotkeys {
 public:
  X11Hotkeys();
  ~X11Hotkeys();
  X11Hotkeys(const X11Hotkeys&) = delete;
  X11Hotkeys& operator=(const X11Hotkeys&) = delete;

  // Failure: the reason (held by another program, no such key on this
  // keyboard, not an X session).
  Status grab(const HotkeyCombo& combo, std::function<void()> on_press);
  // Releases every grab. Failure: the X server's error.
  Status ungrab_all();

 private:
  struct Grab {
    int keycode = 0;
    unsigned modifiers = 0;  // X modifier mask
    std::function<void()> on_press;
    bool down = false;  // between a press and its release
  };

  friend struct X11HotkeyFilter;
  // A key event of the root window; true when it belongs to a grab.
  bool handle_key(bool press, unsigned keycode, unsigned state, unsigned long window);
  std::vector<unsigned> variants(unsigned modifiers) const;
  void ungrab(const Grab& grab);

  void* display_ = nullptr;  // Display*; null when the session is not X11
  unsigned long root_ = 0;
  unsigned num_lock_ = 0;
  unsigned significant_ = 0;  // the modifier bits a combination may use
  std::vector<Grab> grabs_;
};

}  // namespace zorvane
