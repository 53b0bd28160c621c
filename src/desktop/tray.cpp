/*
 * Builds an AppIndicator with a GTK menu and, separately, answers whether a host would draw it.
 * build() moves the callbacks into heap-held Parts, and each menu item keeps a raw pointer to one
 * of them, so Parts must stay at its address and outlive the menu. The destructor therefore takes
 * down indicator and menu before Parts goes. The host query keeps no state: every call asks the
 * session bus, then the X server if the bus gave no yes.
 */
#include "desktop/tray.h"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>
// Xlib names its status type with a macro that hides ours.
#undef Status
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <string>

#include "desktop/icon.h"
#include "desktop/window_identity.h"

namespace zorvane {

namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
// Applies to each of the two bus calls, which block the caller, so a silent watcher can hold it
// for about two seconds.
constexpr int kBusTimeoutMs = 1000;

// A StatusNotifierWatcher owns its name on the session bus and says whether a
// host (a panel that draws the items) has registered with it.
bool status_notifier_host_present() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return false;
  bool present = false;
  // Asking the bus about the name starts nothing, whereas a call sent to an unowned name could
  // activate a service.
  GVariant* owned = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", kWatcherName), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE,
      kBusTimeoutMs, nullptr, nullptr);
  // Stays FALSE when the call fails or times out, which then counts as no host.
  gboolean has_owner = FALSE;
  if (owned != nullptr) {
    g_variant_get(owned, "(b)", &has_owner);
    g_variant_unref(owned);
  }
  if (has_owner) {
    GVariant* reply = g_dbus_connection_call_sync(
        bus, kWatcherName, "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", kWatcherName, "IsStatusNotifierHostRegistered"),
        G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, kBusTimeoutMs, nullptr, nullptr);
    if (reply != nullptr) {
      GVariant* value = nullptr;
      g_variant_get(reply, "(v)", &value);
      // The property arrives boxed in a variant, so its type is checked before it is read as a
      // boolean.
      present = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
      g_variant_unref(value);
      g_variant_unref(reply);
    }
  }
  g_object_unref(bus);
  return present;
}

bool xembed_tray_present() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return false;
  Display* x = gdk_x11_display_get_xdisplay(display);
  const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(x));
  // False creates the atom if needed; screen 0 gives "_NET_SYSTEM_TRAY_S0". With True a missing
  // atom would come back as None, which the next call cannot take.
  const Atom atom = XInternAtom(x, selection.c_str(), False);
  return XGetSelectionOwner(x, atom) != None;
}

GtkWidget* add_item(GtkWidget* menu, const char* label, std::function<void()>* action) {
  GtkWidget* item = gtk_menu_item_new_with_label(label);
  // Swapped, so the action pointer arrives as the first argument; the function behind it is not
  // copied.
  g_signal_connect_swapped(
      item, "activate",
      G_CALLBACK(+[](gpointer data) { (*static_cast<std::function<void()>*>(data))(); }), action);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  return item;
}

}  // namespace

struct Tray::Parts {
  TrayActions actions;
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
};

bool tray_host_present() {
  return status_notifier_host_present() || xembed_tray_present();
}

Result<std::unique_ptr<Tray>> Tray::build(TrayActions actions, const std::string& icon_theme_dir) {
  std::unique_ptr<Tray> tray(new Tray());
  tray->parts_ = std::make_unique<Parts>();
  Parts& p = *tray->parts_;
  p.actions = std::move(actions);

  p.menu = gtk_menu_new();
  // A new menu has a floating reference; sinking it makes it ours, given back in the destructor.
  g_object_ref_sink(p.menu);
  GtkWidget* show = add_item(p.menu, "显示窗口", &p.actions.show);
  add_item(p.menu, "立即快照（全部版本库）", &p.actions.snapshot);
  add_item(p.menu, "退出 Zorvane", &p.actions.quit);
  gtk_widget_show_all(p.menu);

  // The id names the item to hosts; the icon is the application's own.
  p.indicator = app_indicator_new("main", kAppIconName, APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  // Returning here destroys tray, whose destructor releases the menu and skips the null indicator.
  if (p.indicator == nullptr) return fail("无法创建托盘图标");
  if (!icon_theme_dir.empty()) {
    app_indicator_set_icon_theme_path(p.indicator, icon_theme_dir.c_str());
  }
  app_indicator_set_icon_full(p.indicator, kAppIconName, kWindowTitle);
  app_indicator_set_title(p.indicator, kWindowTitle);
  app_indicator_set_menu(p.indicator, GTK_MENU(p.menu));
  app_indicator_set_secondary_activate_target(p.indicator, show);
  // Last, so the item appears with its icon, title and menu already set.
  app_indicator_set_status(p.indicator, APP_INDICATOR_STATUS_ACTIVE);
  return tray;
}

Tray::~Tray() {
  if (!parts_) return;
  if (parts_->indicator != nullptr) {
    app_indicator_set_status(parts_->indicator, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(parts_->indicator);
  }
  if (parts_->menu != nullptr) {
    // Destroying the menu ends its items while the actions they point to still exist; the unref
    // then drops our reference.
    gtk_widget_destroy(parts_->menu);
    g_object_unref(parts_->menu);
  }
}

}  // namespace zorvane
