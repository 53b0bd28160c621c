// A stand-in for a desktop panel's tray on a private session bus, for the
// desktop tests: the StatusNotifierWatcher a panel runs, and the clicks a
// user makes on an item's menu.
//
//   tray_host watcher
//     owns org.kde.StatusNotifierWatcher with a host registered; prints
//     "watcher" once it owns the name and "item SERVICE/PATH" for every item
//     that registers. Runs until killed.
//   tray_host describe
//     prints the registered item's id, title, icon name, whether the icon
//     file exists in the item's icon theme path, and one "entry LABEL" line
//     per menu entry in order.
//   tray_host click LABEL
//     clicks the menu entry with that label, as the panel does.
//   tray_host secondary
//     the secondary activation (middle click) of the item.
//
// The client modes wait up to ten seconds for an item to register.
#include <gio/gio.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";

// GDBus checks incoming calls against this description before on_call runs, so the handlers can
// rely on the method names and argument types. The values on_get returns must have the types
// declared here.
constexpr const char* kWatcherXml = R"(
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

// Filled by the watcher process only; the client modes read it over the bus. Entries stay in order
// of registration and are not removed, and find_item uses the first one.
std::vector<std::string> items;

void on_call(GDBusConnection* bus, const char* sender, const char*, const char*, const char* method,
             GVariant* params, GDBusMethodInvocation* invocation, gpointer) {
  if (std::string(method) == "RegisterStatusNotifierItem") {
    const char* service = nullptr;
    // "&s" borrows the string from params, so it is not freed here.
    g_variant_get(params, "(&s)", &service);
    // An item may register with an object path or with a bus name. A path is joined to the
    // caller's unique name, so "/org/x" from ":1.7" becomes ":1.7/org/x"; a bus name gets the
    // default path /StatusNotifierItem. Either way the result has the SERVICE/PATH form that
    // find_item splits.
    std::string item = service[0] == '/' ? std::string(sender) + service
                                         : std::string(service) + "/StatusNotifierItem";
    items.push_back(item);
    std::printf("item %s\n", item.c_str());
    // Output to a pipe is buffered, and this process runs until killed, so a reader would not see
    // the line without the flush.
    std::fflush(stdout);
    g_dbus_connection_emit_signal(bus, nullptr, "/StatusNotifierWatcher", kWatcher,
                                  "StatusNotifierItemRegistered",
                                  g_variant_new("(s)", item.c_str()), nullptr);
  }
  // Each call needs an answer, also RegisterStatusNotifierHost, which has no other effect here.
  // Null stands for an empty result, and this call consumes the invocation.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* on_get(GDBusConnection*, const char*, const char*, const char*, const char* property,
                 GError**, gpointer) {
  const std::string name = property;
  if (name == "RegisteredStatusNotifierItems") {
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
    for (const auto& item : items) g_variant_builder_add(&list, "s", item.c_str());
    return g_variant_builder_end(&list);
  }
  if (name == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
  // Of the declared properties only ProtocolVersion is left at this point.
  return g_variant_new_int32(0);
}

int run_watcher() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    std::fprintf(stderr, "tray_host: %s\n", error->message);
    return 1;
  }
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
  static const GDBusInterfaceVTable vtable = {on_call, on_get, nullptr, {}};
  // The object is registered before the name is requested, so whoever sees the name appear finds
  // the object behind it. Calls that arrive early are handled once the main loop runs.
  g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", info->interfaces[0], &vtable,
                                    nullptr, nullptr, nullptr);
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", kWatcher, 4u /* DO_NOT_QUEUE */), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  // Stays 0 when the call itself fails, so the one test below covers both a bus error and a name
  // that someone else owns. A reply of 1 means this connection is now the primary owner.
  guint32 result = 0;
  if (reply != nullptr) g_variant_get(reply, "(u)", &result);
  if (result != 1) {
    std::fprintf(stderr, "tray_host: could not own %s\n", kWatcher);
    return 1;
  }
  std::printf("watcher\n");
  std::fflush(stdout);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(loop);
  return 0;
}

struct Item {
  GDBusConnection* bus = nullptr;
  std::string service;
  std::string path;
};

// Reads one property through the standard Properties interface. Returns null on any error or after
// five seconds without an answer; otherwise the caller owns the value and must unref it.
GVariant* get_property(const Item& item, const char* interface, const char* name) {
  GVariant* reply = g_dbus_connection_call_sync(
      item.bus, item.service.c_str(), item.path.c_str(), "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", interface, name), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000,
      nullptr, nullptr);
  if (reply == nullptr) return nullptr;
  GVariant* value = nullptr;
  // Unpacking "v" yields a new reference to the inner value, which therefore outlives the reply.
  g_variant_get(reply, "(v)", &value);
  g_variant_unref(reply);
  return value;
}

// An empty result can mean a failed read, a value of another type or a text that is really empty.
// Object paths are accepted as well as strings because Menu holds a path.
std::string string_property(const Item& item, const char* name) {
  GVariant* value = get_property(item, kItemInterface, name);
  if (value == nullptr) return "";
  std::string text = g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ||
                             g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)
                         ? g_variant_get_string(value, nullptr)
                         : "";
  g_variant_unref(value);
  return text;
}

// Fills in the bus, service and path of the first registered item. A watcher that is not running
// yet looks the same as an empty list, so a client may start before it; without a session bus it
// gives up at once. The deadline is checked between reads, so a slow last read can run past ten
// seconds.
bool find_item(Item& item) {
  item.bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (item.bus == nullptr) return false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    // The watcher is addressed as if it were an item so that get_property can be reused.
    Item watcher{item.bus, kWatcher, "/StatusNotifierWatcher"};
    GVariant* list = get_property(watcher, kWatcher, "RegisteredStatusNotifierItems");
    if (list != nullptr) {
      gsize n = 0;
      // Only the array is newly allocated; the strings belong to the list. The first name is
      // copied before both are released.
      const char** names = g_variant_get_strv(list, &n);
      std::string first = n > 0 ? names[0] : "";
      g_free(names);
      g_variant_unref(list);
      // Bus names cannot contain a slash, so the first one starts the path: ":1.7/org/x" splits
      // into ":1.7" and "/org/x". An empty list gives no slash and leads to another try.
      const auto slash = first.find('/');
      if (slash != std::string::npos) {
        item.service = first.substr(0, slash);
        item.path = first.substr(slash);
        return true;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// The id is what a click event must name; the label is what the user sees.
struct Entry {
  gint32 id;
  std::string label;
};

// Lists the labelled entries of the menu's top level in order; submenu contents are not followed.
// The list is empty when the item has no menu or the menu does not answer.
std::vector<Entry> menu_entries(const Item& item) {
  std::vector<Entry> entries;
  const std::string menu = string_property(item, "Menu");
  if (menu.empty()) return entries;
  const char* no_props[] = {nullptr};
  // Asks for the layout below the root (id 0) at full depth (-1); an empty list of property names
  // requests all of them.
  GVariant* reply = g_dbus_connection_call_sync(item.bus, item.service.c_str(), menu.c_str(),
                                                "com.canonical.dbusmenu", "GetLayout",
                                                g_variant_new("(ii^as)", 0, -1, no_props), nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (reply == nullptr) return entries;
  GVariant* layout = g_variant_get_child_value(reply, 1);     // (ia{sv}av)
  GVariant* children = g_variant_get_child_value(layout, 2);  // av
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    // Each element of an "av" array is wrapped in a variant of its own, so it takes two steps to
    // reach the child.
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    gint32 id = 0;
    GVariant* props = nullptr;
    GVariant* grandchildren = nullptr;
    g_variant_get(child, "(i@a{sv}@av)", &id, &props, &grandchildren);
    const char* label = nullptr;
    // Entries without a label, such as separators, are skipped. The label is borrowed from props
    // and has to be copied into the entry before props is released.
    if (g_variant_lookup(props, "label", "&s", &label)) entries.push_back({id, label});
    g_variant_unref(props);
    g_variant_unref(grandchildren);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(layout);
  g_variant_unref(reply);
  return entries;
}

// Looks in the item's own theme path first, then in the system icons. Comparing the stem ignores
// size folders and extension, so "app" matches both app.svg and app.png.
bool icon_found(const std::string& theme_path, const std::string& name) {
  std::error_code ec;
  for (const std::string& root : {theme_path, std::string("/usr/share/icons")}) {
    // An empty root would turn into the relative path "hicolor" and search the working directory.
    if (root.empty()) continue;
    const std::filesystem::path hicolor = std::filesystem::path(root) / "hicolor";
    if (!std::filesystem::is_directory(hicolor, ec)) continue;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(hicolor, ec)) {
      if (entry.path().stem() == name) return true;
    }
  }
  return false;
}

int describe() {
  Item item;
  // The comma expression prints the message and then returns 1 as the exit code.
  if (!find_item(item)) return std::fprintf(stderr, "tray_host: no item registered\n"), 1;
  const std::string icon = string_property(item, "IconName");
  std::printf("id %s\n", string_property(item, "Id").c_str());
  std::printf("title %s\n", string_property(item, "Title").c_str());
  std::printf("icon %s\n", icon.c_str());
  // Properties that cannot be read print as empty text in the lines above, and the exit code stays
  // 0.
  std::printf("icon-found %s\n",
              icon_found(string_property(item, "IconThemePath"), icon) ? "yes" : "no");
  for (const Entry& e : menu_entries(item)) std::printf("entry %s\n", e.label.c_str());
  return 0;
}

// Finds the entry by its exact label, since ids are known only from the layout; with equal labels
// the first one is clicked.
int click(const std::string& label) {
  Item item;
  if (!find_item(item)) return std::fprintf(stderr, "tray_host: no item registered\n"), 1;
  const std::string menu = string_property(item, "Menu");
  for (const Entry& e : menu_entries(item)) {
    if (e.label != label) continue;
    // A "clicked" event needs no data, but the signature demands a variant, so a zero fills the
    // place. Waiting for the reply shows that the item's process answered the call, not that the
    // action has finished.
    GVariant* reply = g_dbus_connection_call_sync(
        item.bus, item.service.c_str(), menu.c_str(), "com.canonical.dbusmenu", "Event",
        g_variant_new("(isvu)", e.id, "clicked", g_variant_new_int32(0), 0u), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (reply == nullptr) return std::fprintf(stderr, "tray_host: click failed\n"), 1;
    g_variant_unref(reply);
    return 0;
  }
  std::fprintf(stderr, "tray_host: no entry %s\n", label.c_str());
  return 1;
}

int secondary() {
  Item item;
  if (!find_item(item)) return std::fprintf(stderr, "tray_host: no item registered\n"), 1;
  // This goes to the item itself, not to its menu. The two numbers are screen coordinates, and
  // there is no real pointer position to give.
  GVariant* reply = g_dbus_connection_call_sync(
      item.bus, item.service.c_str(), item.path.c_str(), kItemInterface, "SecondaryActivate",
      g_variant_new("(ii)", 0, 0), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (reply == nullptr) return std::fprintf(stderr, "tray_host: activation failed\n"), 1;
  g_variant_unref(reply);
  return 0;
}

}  // namespace

// The argument count must match exactly, so a label with spaces has to be passed as one argument.
// Exit code 2 marks wrong usage, 1 a mode that failed.
int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "watcher" && argc == 2) return run_watcher();
  if (mode == "describe" && argc == 2) return describe();
  if (mode == "click" && argc == 3) return click(argv[2]);
  if (mode == "secondary" && argc == 2) return secondary();
  std::fprintf(stderr, "usage: tray_host watcher | describe | click LABEL | secondary\n");
  return 2;
}
