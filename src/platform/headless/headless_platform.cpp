#include "platform/headless/headless_platform.h"

#include "platform/linux/inotify_watch.h"
#include "platform/spawn.h"

namespace zorvane {

Status HeadlessPlatform::unregister_hotkeys() {
  return {};
}

Status HeadlessPlatform::register_hotkey(const HotkeyCombo&, std::function<void()>) {
  // Nothing to grab keys from: the combination was valid, and that is all a
  // program without a desktop can promise.
  return {};
}

std::optional<std::string> HeadlessPlatform::pick_folder() {
  return std::nullopt;
}

Status HeadlessPlatform::open_in_file_manager(const std::string& path) {
  return spawn_detached({"xdg-open", path});
}

Result<std::unique_ptr<TreeWatch>> HeadlessPlatform::watch_tree(
    const std::filesystem::path& root, std::function<void(TreeChange)> on_change) {
  return start_inotify_watch(root, std::move(on_change));
}

void HeadlessPlatform::emit_event(std::string_view) {}

}  // namespace zorvane
