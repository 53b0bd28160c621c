// Where the application icon is found.
//
// Installed, the icon lies in the hicolor theme under PREFIX/share/icons,
// beside the program's PREFIX/bin. The build tree keeps the same layout
// (build/share/icons beside build/zorvane), so a program that has not been
// installed shows its icon too.
#pragma once

#include <string>

namespace zorvane {

// The icon theme directory (the one holding hicolor/) next to the running
// program, or "" when there is none (the system themes may still have it).
std::string icon_theme_dir();

// Makes the icon theme dir known to GTK and sets the application icon as every
// window's default. GTK thread.
void use_app_icon(const std::string& theme_dir);

}  // namespace zorvane
