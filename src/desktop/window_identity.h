// The window's identity and sizes, and the names the desktop knows the
// program by.
#pragma once

namespace zorvane {

inline constexpr const char* kWindowLabel = "main";  // also the window's X role
inline constexpr const char* kWindowTitle = "Zorvane - 文件版本管理";
inline constexpr int kWindowWidth = 1280;
inline constexpr int kWindowHeight = 820;
inline constexpr int kWindowMinWidth = 1024;
inline constexpr int kWindowMinHeight = 660;

inline constexpr const char* kProductName = "Zorvane";
// The icon's name in the icon theme, the desktop entry's and the session
// bus name's stem: the application identifier.
inline constexpr const char* kAppIconName = "com.zorvane.app";

}  // namespace zorvane
