#include "platform/linux/linux_os.h"

#include "platform/linux/autostart.h"
#include "platform/linux/inotify_watch.h"
#include "platform/spawn.h"

namespace zorvane {

Status LinuxOs::open_in_file_manager(const std::string& path) {
  return spawn_detached({"xdg-open", path});
}

Result<std::unique_ptr<TreeWatch>> LinuxOs::watch_tree(const std::filesystem::path& root,
                                                       std::function<void(TreeChange)> on_change) {
  return start_inotify_watch(root, std::move(on_change));
}

Status LinuxOs::set_launch_on_startup(bool enabled) {
  return set_autostart(enabled);
}

}  // namespace zorvane
