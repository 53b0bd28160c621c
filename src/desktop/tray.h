// The tray icon and its menu, through Ayatana AppIndicator (a
// StatusNotifierItem on the session bus, or an XEmbed tray icon where only
// such a tray exists).
//
// Three entries, in this order: "显示窗口", "立即快照（全部版本库）", "退出 Zorvane".
// The title (which tray hosts show as the tooltip) is the window title; the
// icon is the application icon. AppIndicator has no left-click signal: the
// secondary activation (the middle button in most hosts) shows the window.
//
// An indicator is always built, whether or not anything displays it, so
// tray_host_present() tells whether a tray would show it: a
// StatusNotifierWatcher on the session bus with a host registered, or an
// owner of the X tray selection _NET_SYSTEM_TRAY_S<screen>. It is asked when
// needed (at a close request), so a panel started late still counts.
//
// GTK thread only.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "common/result.h"

namespace zorvane {

struct TrayActions {
  std::function<void()> show;
  std::function<void()> snapshot;
  std::function<void()> quit;
};

class Tray {
 public:
  // icon_theme_dir: where the icon lies when it is not installed in a system
  // theme (empty: the system themes only).
  static Result<std::unique_ptr<Tray>> build(TrayActions actions,
                                             const std::string& icon_theme_dir);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

 private:
  Tray() = default;
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

// Whether a tray host would display the icon.
bool tray_host_present();

}  // namespace zorvane
