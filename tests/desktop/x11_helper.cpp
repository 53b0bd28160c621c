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
//   x11_helper clipboard
//     prints the text the clipboard holds (as a paste would take it);
//     exits 1 when there is none. A field's value copied to the clipboard
//     tells a test what the field holds.
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <sys/select.h>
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

int clipboard(Display* display) {
  const Window window =
      XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
  const Atom selection = XInternAtom(display, "CLIPBOARD", False);
  const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  const Atom property = XInternAtom(display, "X11_HELPER_CLIPBOARD", False);
  if (XGetSelectionOwner(display, selection) == None) return fail("the clipboard is empty");
  XConvertSelection(display, selection, utf8, property, window, CurrentTime);
  XFlush(display);
  // The owner answers through its own event loop: wait up to ten seconds.
  for (int waited = 0; waited < 100;) {
    if (XPending(display) == 0) {
      fd_set fds;
      FD_ZERO(&fds);
      FD_SET(ConnectionNumber(display), &fds);
      timeval tick{0, 100000};
      if (select(ConnectionNumber(display) + 1, &fds, nullptr, nullptr, &tick) == 0) ++waited;
      continue;
    }
    XEvent event{};
    XNextEvent(display, &event);
    if (event.type != SelectionNotify) continue;
    if (event.xselection.property == None) return fail("the clipboard holds no text");
    Atom type = None;
    int format = 0;
    unsigned long items = 0, left = 0;
    unsigned char* data = nullptr;
    XGetWindowProperty(display, window, property, 0, 1 << 20, True, AnyPropertyType, &type, &format,
                       &items, &left, &data);
    if (data == nullptr || format != 8) return fail("the clipboard holds no text");
    std::fwrite(data, 1, items, stdout);
    XFree(data);
    return 0;
  }
  return fail("the clipboard's owner did not answer");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return fail("usage: close WINDOW | grab KEYSYM MODIFIERS... | tray | clipboard");
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return fail("cannot open display");
  const std::string command = argv[1];
  if (command == "close" && argc == 3) {
    return close_window(display, static_cast<Window>(std::strtoul(argv[2], nullptr, 0)));
  }
  if (command == "grab" && argc >= 3) return grab(display, argc, argv);
  if (command == "tray" && argc == 2) return tray(display);
  if (command == "clipboard" && argc == 2) return clipboard(display);
  return fail("bad arguments");
}
