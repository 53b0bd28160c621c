/*
 * Builds a table over files linked into the program and finds entries by exact path. The views
 * point straight at the linked bytes, so nothing is copied or freed.
 */
#include "common/ui_files.h"

#include <array>

extern "C" {
extern const char zorvane_ui_index_html[];
extern const char zorvane_ui_index_html_end[];
extern const char zorvane_ui_index_js[];
extern const char zorvane_ui_index_js_end[];
extern const char zorvane_ui_index_css[];
extern const char zorvane_ui_index_css_end[];
}

namespace zorvane {

namespace {

std::string_view between(const char* begin, const char* end) {
  return std::string_view(begin, static_cast<std::size_t>(end - begin));
}

}  // namespace

std::span<const UiFile> ui_files() {
  // Static, so the returned span stays valid after the call.
  static const std::array<UiFile, 3> files = {{
      {"index.html", "text/html; charset=utf-8",
       between(zorvane_ui_index_html, zorvane_ui_index_html_end)},
      {"assets/index.js", "text/javascript; charset=utf-8",
       between(zorvane_ui_index_js, zorvane_ui_index_js_end)},
      {"assets/index.css", "text/css; charset=utf-8",
       between(zorvane_ui_index_css, zorvane_ui_index_css_end)},
  }};
  return files;
}

std::optional<UiFile> find_ui_file(std::string_view path) {
  // "/assets/index.js" becomes "assets/index.js" and "/" becomes the host page, while "//" is cut
  // to "/" and matches nothing.
  if (path.starts_with('/')) path.remove_prefix(1);
  if (path.empty()) path = "index.html";
  for (const UiFile& file : ui_files()) {
    if (file.path == path) return file;
  }
  return std::nullopt;
}

}  // namespace zorvane
