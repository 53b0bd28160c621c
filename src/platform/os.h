// Operating-system services: what the core needs of the machine itself,
// with or without a desktop session.
//
// Watching a directory tree for changes, showing a path in the system's file
// manager, and starting the program when the user logs in. Implementations say in their own header
// which thread may call what; the core calls them, never the other way round.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/result.h"

namespace zorvane {

// A running recursive watch of a directory tree; dropping it stops the watch
// (its thread is joined before the destructor returns).
class TreeWatch {
 public:
  virtual ~TreeWatch() = default;
};

// What a watch reports: the full paths one change touched (none: "something
// changed", e.g. when the system dropped events).
struct TreeChange {
  std::vector<std::string> paths;
};

class OsServices {
 public:
  virtual ~OsServices() = default;

  // Shows a file or folder in the system's file manager (Linux: xdg-open,
  // Windows: explorer), without a shell and without waiting for it.
  // Failure: the operating system's text.
  virtual Status open_in_file_manager(const std::string& path) = 0;

  // Watches a directory and everything below it, directories created later
  // included, calling on_change from the watch's own thread. Failure (the
  // directory is missing or cannot be watched): the system's text.
  virtual Result<std::unique_ptr<TreeWatch>> watch_tree(
      const std::filesystem::path& root, std::function<void(TreeChange)> on_change) = 0;

  // Makes the desktop program start, hidden in the tray, when the user logs
  // in (enabled), or stops it from doing so. Failure: the system's text. A
  // system without such a facility refuses to enable it and has nothing to
  // disable.
  virtual Status set_launch_on_startup(bool enabled) {
    if (enabled) return fail("此系统不支持开机自动启动");
    return {};
  }
};

}  // namespace zorvane
