// Starting the desktop program when the user logs in, the XDG way: an
// autostart entry $XDG_CONFIG_HOME/autostart/com.zorvane.app.desktop
// (~/.config when XDG_CONFIG_HOME is unset, empty or not absolute) that every
// freedesktop session starts at login. The entry runs the desktop program
// with --hidden, so it comes up in the tray without a window.
//
// The program is `zorvane` next to the running executable (both programs are
// installed side by side), or plain `zorvane` looked up in PATH when there is
// none. Pure functions and file writes; thread-safe.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "common/result.h"

namespace zorvane {

inline constexpr const char* kHiddenOption = "--hidden";

// The autostart entry's path; nothing when neither XDG_CONFIG_HOME nor HOME
// gives a directory.
std::optional<std::filesystem::path> autostart_entry_path(
    const std::function<const char*(const char*)>& getenv = ::getenv);

// The text of the entry for a program path.
std::string autostart_entry(const std::filesystem::path& program);

// The desktop program this process would start: `zorvane` beside
// /proc/self/exe when it exists, else "zorvane".
std::filesystem::path desktop_program();

// Writes the entry (durably, replacing an older one) or removes it; removing
// a missing entry is no failure. Failure: the operating system's text.
Status set_autostart(bool enabled,
                     const std::function<const char*(const char*)>& getenv = ::getenv);

}  // namespace zorvane
