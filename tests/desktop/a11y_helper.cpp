// Reads a running program's window the way a screen reader does, through
// the accessibility bus (AT-SPI): what the page shows, its texts and
// figures, and where each thing is on the screen — what pixels alone cannot
// tell a test (the words of a line, the value of a progress bar).
//
//   a11y_helper tree PID
//     prints one line per object of the program's accessible tree, depth
//     first, as tab-separated fields:
//       ROLE  NAME  VALUE  X Y WIDTH HEIGHT  TEXT
//     VALUE is empty for objects without one (a progress bar's is its
//     aria-valuenow); X Y WIDTH HEIGHT are screen pixels; TEXT is the
//     object's own text with line breaks as blanks. Tabs and line breaks in
//     names become blanks too. Exits 1 when no program with that process
//     id is on the bus (yet).
//
// Needs the session bus of the program (its accessibility bus is found
// through it) and the program started without NO_AT_BRIDGE.
#include <atspi/atspi.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

int fail(const char* what) {
  std::fprintf(stderr, "a11y_helper: %s\n", what);
  return 1;
}

// A field of one line: no tabs, no line breaks.
std::string field(const char* text) {
  std::string out = text ? text : "";
  for (char& c : out) {
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  }
  return out;
}

std::string owned(gchar* text) {
  std::string out = field(text);
  g_free(text);
  return out;
}

void print_tree(AtspiAccessible* object, int depth) {
  // Deep enough for any page; a cycle on a broken bus would not end.
  if (depth > 200) return;
  std::string line = owned(atspi_accessible_get_role_name(object, nullptr));
  line += '\t' + owned(atspi_accessible_get_name(object, nullptr)) + '\t';
  if (AtspiValue* value = atspi_accessible_get_value_iface(object)) {
    GError* error = nullptr;
    const double now = atspi_value_get_current_value(value, &error);
    if (error == nullptr) {
      char number[32];
      std::snprintf(number, sizeof number, "%g", now);
      line += number;
    }
    g_clear_error(&error);
    g_object_unref(value);
  }
  line += '\t';
  if (AtspiComponent* component = atspi_accessible_get_component_iface(object)) {
    if (AtspiRect* r = atspi_component_get_extents(component, ATSPI_COORD_TYPE_SCREEN, nullptr)) {
      line += std::to_string(r->x) + ' ' + std::to_string(r->y) + ' ' + std::to_string(r->width) +
              ' ' + std::to_string(r->height);
      g_free(r);
    }
    g_object_unref(component);
  }
  line += '\t';
  if (AtspiText* text = atspi_accessible_get_text_iface(object)) {
    const gint length = atspi_text_get_character_count(text, nullptr);
    if (length > 0) line += owned(atspi_text_get_text(text, 0, length, nullptr));
    g_object_unref(text);
  }
  std::puts(line.c_str());
  const gint children = atspi_accessible_get_child_count(object, nullptr);
  for (gint i = 0; i < children; ++i) {
    if (AtspiAccessible* child = atspi_accessible_get_child_at_index(object, i, nullptr)) {
      print_tree(child, depth + 1);
      g_object_unref(child);
    }
  }
}

int tree(long pid) {
  AtspiAccessible* desktop = atspi_get_desktop(0);
  if (desktop == nullptr) return fail("no accessibility bus");
  int found = 0;
  const gint apps = atspi_accessible_get_child_count(desktop, nullptr);
  for (gint i = 0; i < apps; ++i) {
    AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, nullptr);
    if (app == nullptr) continue;
    if (atspi_accessible_get_process_id(app, nullptr) == static_cast<guint>(pid)) {
      print_tree(app, 0);
      found = 1;
    }
    g_object_unref(app);
  }
  g_object_unref(desktop);
  return found ? 0 : fail("the program is not on the accessibility bus");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || std::string(argv[1]) != "tree") return fail("usage: tree PID");
  if (atspi_init() < 0) return fail("cannot reach the accessibility bus");
  const int code = tree(std::strtol(argv[2], nullptr, 10));
  std::fflush(stdout);
  return code;
}
