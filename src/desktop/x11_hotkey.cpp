/*
 * Turns key combinations into grabs on the X root window and their key events into callbacks. The
 * constructor finds the display and NumLock's modifier bit, then installs a GDK filter; without an
 * X11 display display_ stays null, no filter is added and grab() fails. grab() resolves a
 * combination to a key code and modifier mask and records it once the server has accepted all its
 * variants. The filter hands key events to handle_key(), which matches them against these records.
 * The filter holds a raw this, so the destructor removes it.
 */
#include "desktop/x11_hotkey.h"

#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <gdk/gdk.h>
#include <gdk/gdkx.h>
// Xlib names its status type with a macro that hides ours.
#undef Status

#include <cctype>
#include <string>

#include "common/fill.h"

namespace zorvane {

namespace {

struct NamedKey {
  std::string_view name;
  KeySym sym;
};

// Letters, digits, numpad digits and F keys are computed in keysym_for_key(); the rest are looked
// up here by exact, case-sensitive name.
constexpr NamedKey kNamedKeys[] = {
    {"Space", XK_space},
    {"Enter", XK_Return},
    {"Tab", XK_Tab},
    {"Backspace", XK_BackSpace},
    {"Escape", XK_Escape},
    {"Delete", XK_Delete},
    {"Insert", XK_Insert},
    {"Home", XK_Home},
    {"End", XK_End},
    {"PageUp", XK_Prior},
    {"PageDown", XK_Next},
    {"Up", XK_Up},
    {"Down", XK_Down},
    {"Left", XK_Left},
    {"Right", XK_Right},
    {"PrintScreen", XK_Print},
    {"ScrollLock", XK_Scroll_Lock},
    {"Pause", XK_Pause},
    {"CapsLock", XK_Caps_Lock},
    {"NumLock", XK_Num_Lock},
    {"`", XK_grave},
    {"-", XK_minus},
    {"=", XK_equal},
    {"[", XK_bracketleft},
    {"]", XK_bracketright},
    {"\\", XK_backslash},
    {";", XK_semicolon},
    {"'", XK_apostrophe},
    {",", XK_comma},
    {".", XK_period},
    {"/", XK_slash},
    {"NumpadAdd", XK_KP_Add},
    {"NumpadSubtract", XK_KP_Subtract},
    {"NumpadMultiply", XK_KP_Multiply},
    {"NumpadDivide", XK_KP_Divide},
    {"NumpadDecimal", XK_KP_Decimal},
    {"NumpadEnter", XK_KP_Enter},
};

// The modifier bit a key is mapped to, or 0.
unsigned modifier_mask_of(Display* display, KeySym sym) {
  const KeyCode code = XKeysymToKeycode(display, sym);
  // Unused slots of the modifier map hold 0, so an unmapped key must stop here or it would match
  // one of them.
  if (code == 0) return 0;
  XModifierKeymap* map = XGetModifierMapping(display);
  if (map == nullptr) return 0;
  unsigned mask = 0;
  for (int mod = 0; mod < 8 && mask == 0; ++mod) {
    for (int k = 0; k < map->max_keypermod; ++k) {
      // The map is eight rows of max_keypermod key codes, and the row number is the modifier bit.
      // With 4 per row, a key found in slot 17 is in row 4, giving 1 << 4 = 16, which is Mod2Mask.
      if (map->modifiermap[mod * map->max_keypermod + k] == code) {
        mask = 1u << mod;
        break;
      }
    }
  }
  XFreeModifiermap(map);
  return mask;
}

std::string x_error_text(Display* display, int code) {
  char text[256] = {0};
  XGetErrorText(display, code, text, sizeof text);
  return fill("X 服务器拒绝了按键抓取: {}", std::string(text));
}

}  // namespace

struct X11HotkeyFilter {
  static GdkFilterReturn run(GdkXEvent* native, GdkEvent*, gpointer data) {
    auto* event = static_cast<XEvent*>(native);
    // The xkey member of the event union is valid for these two types alone.
    if (event->type != KeyPress && event->type != KeyRelease) return GDK_FILTER_CONTINUE;
    const XKeyEvent& key = event->xkey;
    const bool ours = static_cast<X11Hotkeys*>(data)->handle_key(
        event->type == KeyPress, key.keycode, key.state, key.window);
    // Removing the event keeps GTK from handling a hotkey press as ordinary input.
    return ours ? GDK_FILTER_REMOVE : GDK_FILTER_CONTINUE;
  }
};

std::optional<unsigned long> keysym_for_key(std::string_view key) {
  if (key.size() == 1 && std::isalpha(static_cast<unsigned char>(key[0]))) {
    // Both "S" and "s" give the unshifted keysym XK_s (XK_a + 18); Shift is expressed by the
    // modifier mask instead.
    return XK_a + (std::tolower(static_cast<unsigned char>(key[0])) - 'a');
  }
  if (key.size() == 1 && key[0] >= '0' && key[0] <= '9') return XK_0 + (key[0] - '0');
  if (key.size() == 7 && key.starts_with("Numpad") && key[6] >= '0' && key[6] <= '9') {
    return XK_KP_0 + (key[6] - '0');
  }
  // "F12" gives n = 1 * 10 + 2 = 12, so XK_F1 + 11; "F25" gives nothing. A lone "F" was already
  // taken as a letter above.
  if (key.size() >= 2 && key.size() <= 3 && key[0] == 'F') {
    int n = 0;
    for (char c : key.substr(1)) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + (c - '0');
    }
    if (n >= 1 && n <= 24) return XK_F1 + (n - 1);
    return std::nullopt;
  }
  for (const auto& k : kNamedKeys) {
    if (k.name == key) return k.sym;
  }
  return std::nullopt;
}

X11Hotkeys::X11Hotkeys() {
  GdkDisplay* gdk_display = gdk_display_get_default();
  if (gdk_display == nullptr || !GDK_IS_X11_DISPLAY(gdk_display)) return;
  Display* display = gdk_x11_display_get_xdisplay(gdk_display);
  display_ = display;
  root_ = DefaultRootWindow(display);
  num_lock_ = modifier_mask_of(display, XK_Num_Lock);
  // Mod2 is the customary place for NumLock when the map does not name it.
  if (num_lock_ == 0) num_lock_ = Mod2Mask;
  significant_ = ShiftMask | ControlMask | Mod1Mask | Mod2Mask | Mod3Mask | Mod4Mask | Mod5Mask;
  // LockMask and the pointer button bits are left out above and NumLock is cleared here, so none
  // of them affects the comparison in handle_key().
  significant_ &= ~num_lock_;
  // A null window makes the filter see events for all windows, the root included. Removal needs
  // the same function and data pointer.
  gdk_window_add_filter(nullptr, &X11HotkeyFilter::run, this);
}

X11Hotkeys::~X11Hotkeys() {
  if (display_ == nullptr) return;
  (void)ungrab_all();
  gdk_window_remove_filter(nullptr, &X11HotkeyFilter::run, this);
}

std::vector<unsigned> X11Hotkeys::variants(unsigned modifiers) const {
  // For Ctrl (4) with NumLock on Mod2 (16) this yields 4, 6, 20 and 22. Grabbing and ungrabbing
  // must both go through this list, or a variant would stay grabbed.
  return {modifiers, modifiers | LockMask, modifiers | num_lock_, modifiers | LockMask | num_lock_};
}

Status X11Hotkeys::grab(const HotkeyCombo& combo, std::function<void()> on_press) {
  if (display_ == nullptr) {
    return fail("当前桌面会话不是 X11（例如 Wayland），程序无法注册全局快捷键");
  }
  auto* display = static_cast<Display*>(display_);
  auto sym = keysym_for_key(combo.key);
  if (!sym) return fail(fill("不支持按键 {}", combo.key));
  const KeyCode keycode = XKeysymToKeycode(display, *sym);
  if (keycode == 0) return fail(fill("当前键盘布局没有按键 {}", combo.key));

  unsigned modifiers = 0;
  if (combo.modifiers & HotkeyCombo::kCtrl) modifiers |= ControlMask;
  if (combo.modifiers & HotkeyCombo::kShift) modifiers |= ShiftMask;
  if (combo.modifiers & HotkeyCombo::kAlt) {
    // The bit for Alt, as for Super below, is read from the current keyboard mapping, with the
    // customary bit as fallback.
    const unsigned alt = modifier_mask_of(display, XK_Alt_L);
    modifiers |= alt != 0 ? alt : Mod1Mask;
  }
  if (combo.modifiers & HotkeyCombo::kSuper) {
    const unsigned super = modifier_mask_of(display, XK_Super_L);
    modifiers |= super != 0 ? super : Mod4Mask;
  }

  // Built before the server is asked, because the failure path needs it to undo the variants.
  Grab grab{keycode, modifiers, std::move(on_press), false};
  GdkDisplay* gdk_display = gdk_display_get_default();
  gdk_x11_display_error_trap_push(gdk_display);
  for (unsigned variant : variants(modifiers)) {
    // False for owner_events has events reported against the root window, which handle_key()
    // requires. The async modes keep the keyboard running during a grab. Errors arrive later and
    // are collected when the trap is popped.
    XGrabKey(display, keycode, variant, root_, False, GrabModeAsync, GrabModeAsync);
  }
  const int error = gdk_x11_display_error_trap_pop(gdk_display);  // syncs with the server
  if (error != 0) {
    // Some variants may have been granted; none may stay behind.
    ungrab(grab);
    if (error == BadAccess) return fail("该组合键已被其他程序占用");
    return fail(x_error_text(display, error));
  }
  grabs_.push_back(std::move(grab));
  return {};
}

void X11Hotkeys::ungrab(const Grab& grab) {
  auto* display = static_cast<Display*>(display_);
  GdkDisplay* gdk_display = gdk_display_get_default();
  gdk_x11_display_error_trap_push(gdk_display);
  for (unsigned variant : variants(grab.modifiers)) {
    XUngrabKey(display, grab.keycode, variant, root_);
  }
  // Ignored because the caller already has the error it will report.
  gdk_x11_display_error_trap_pop_ignored(gdk_display);
}

Status X11Hotkeys::ungrab_all() {
  if (display_ == nullptr) {
    grabs_.clear();
    return {};
  }
  auto* display = static_cast<Display*>(display_);
  GdkDisplay* gdk_display = gdk_display_get_default();
  gdk_x11_display_error_trap_push(gdk_display);
  for (const Grab& grab : grabs_) {
    for (unsigned variant : variants(grab.modifiers)) {
      XUngrabKey(display, grab.keycode, variant, root_);
    }
  }
  // Cleared whatever the server answers, so even after a failure handle_key() claims no further
  // events.
  grabs_.clear();
  const int error = gdk_x11_display_error_trap_pop(gdk_display);
  if (error != 0) return fail(x_error_text(display, error));
  return {};
}

bool X11Hotkeys::handle_key(bool press, unsigned keycode, unsigned state, unsigned long window) {
  if (window != root_) return false;  // keys for our own windows belong to GTK
  for (Grab& grab : grabs_) {
    // Grabs may share a key and differ in modifiers, so the search goes on after a mismatch.
    if (static_cast<unsigned>(grab.keycode) != keycode) continue;
    if (!press) {
      // The modifiers may already be up when the key is released.
      if (!grab.down) continue;
      grab.down = false;
      return true;
    }
    // With NumLock lit, Ctrl arrives as 20; masking leaves 4, equal to a Ctrl grab. Ctrl+Shift
    // leaves 5 and does not match.
    if ((state & significant_) != grab.modifiers) continue;
    // Held keys repeat as presses without releases between them.
    if (!grab.down) {
      // Set before the handler runs, which happens synchronously inside the event filter.
      grab.down = true;
      grab.on_press();
    }
    // Repeats are claimed too, though they call nothing, so GTK does not see them.
    return true;
  }
  return false;
}

}  // namespace zorvane
