// The operating-system services on Linux: inotify for watching trees,
// xdg-open (the desktop's counterpart of Windows' explorer) for showing a
// path, an XDG autostart entry for starting at login. Used by both programs. Thread-safe: it keeps
// no state.
#pragma once

#include "platform/os.h"

namespace zorvane {

class LinuxOs final : public OsServices {
 public:
  Status open_in_file_manager(const std::string& path) override;
  Result<std::unique_ptr<TreeWatch>> watch_tree(const std::filesystem::path& root,
                                                std::function<void(TreeChange)> on_change) override;
  Status set_launch_on_startup(bool enabled) override;
};

}  // namespace zorvane
