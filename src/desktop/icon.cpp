/*
 * Locates the icon theme directory from the running program's own path and adds it to GTK's search
 * path before naming the default icon.
 */
#include "desktop/icon.h"

#include <gtk/gtk.h>

#include <filesystem>
#include <system_error>

#include "desktop/window_identity.h"

namespace zorvane {

std::string icon_theme_dir() {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  const std::filesystem::path bin = self.parent_path();
  // For /opt/z/bin/zorvane this tries /opt/z/share/icons first, then /opt/z/bin/share/icons, which
  // matches the build tree.
  for (const std::filesystem::path& dir :
       {bin.parent_path() / "share/icons", bin / "share/icons"}) {
    if (std::filesystem::exists(dir / "hicolor/scalable/apps/com.zorvane.app.svg", ec)) {
      return dir.string();
    }
  }
  return {};
}

void use_app_icon(const std::string& theme_dir) {
  if (!theme_dir.empty()) {
    gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), theme_dir.c_str());
  }
  gtk_window_set_default_icon_name(kAppIconName);
}

}  // namespace zorvane
