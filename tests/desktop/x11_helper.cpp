// Small X11 client for the desktop tests: what xdotool and xprop cannot do.
//
//   x11_helper close WINDOW
//     asks a window to close the way a window manager's close button does:
//     a WM_DELETE_WINDOW client message (xdotool windowclose destroys the
//     window instead, which no real user can do).
//   x11_helper grab KEYSYM MODIFIERS...
//     holds a passive grab of a key combination on the root window, as
//     another program using the same hotkey would; prints "grabbed" once it
//     holds it and keeps it until killed. MODIFIERS: ctrl, alt, shift, super.
//   x11_helper tray
//     owns the X tray selection _NET_SYSTEM_TRAY_S0, as an XEmbed tray
//     (a panel without StatusNotifier support) would; prints "tray" once it
//     owns it and keeps it until killed.
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int fail(const char* what) {
  std::fprintf(stderr, "x11_helper: %s\n", what);
  return 1;
}

int close_window(Display* display, Window window) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, window, False, NoEventMask, &event);
  XSync(display, False);
  return 0;
}

int hold_forever(const char* said) {
  std::printf("%s\n", said);
  std::fflush(stdout);
  for (;;) pause();
}

int grab(Display* display, int argc, char** argv) {
  const KeySym sym = XStringToKeysym(argv[2]);
  if (sym == NoSymbol) return fail("unknown keysym");
  unsigned modifiers = 0;
  for (int i = 3; i < argc; ++i) {
    const std::string m = argv[i];
    if (m == "ctrl") {
      modifiers |= ControlMask;
    } else if (m == "alt") {
      modifiers |= Mod1Mask;
    } else if (m == "shift") {
      modifiers |= ShiftMask;
    } else if (m == "super") {
      modifiers |= Mod4Mask;
    } else {
      return fail("unknown modifier");
    }
  }
  XGrabKey(display, XKeysymToKeycode(display, sym), modifiers, DefaultRootWindow(display), False,
           GrabModeAsync, GrabModeAsync);
  XSync(display, False);
  return hold_forever("grabbed");
}

int tray(Display* display) {
  const Window owner =
      XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
  const Atom selection = XInternAtom(display, "_NET_SYSTEM_TRAY_S0", False);
  XSetSelectionOwner(display, selection, owner, CurrentTime);
  XSync(display, False);
  if (XGetSelectionOwner(display, selection) != owner) return fail("tray selection not taken");
  return hold_forever("tray");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return fail("usage: close WINDOW | grab KEYSYM MODIFIERS... | tray");
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return fail("cannot open display");
  const std::string command = argv[1];
  if (command == "close" && argc == 3) {
    return close_window(display, static_cast<Window>(std::strtoul(argv[2], nullptr, 0)));
  }
  if (command == "grab" && argc >= 3) return grab(display, argc, argv);
  if (command == "tray" && argc == 2) return tray(display);
  return fail("bad arguments");
}
