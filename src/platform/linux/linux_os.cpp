#include "platform/linux/linux_os.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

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

void prepare_heap_for_one_command() {
  constexpr std::size_t kStep = std::size_t{128} << 20;  // address space, not memory
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  // One arena: the others would be mapped apart, with ordinary pages.
  ::mallopt(M_ARENA_MAX, 1);
  ::mallopt(M_TOP_PAD, static_cast<int>(kStep));
  ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(2 * kStep));
  // Large vectors from the heap too, not from mappings of their own.
  ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
  // More than the heap has left: it grows, by the step beyond.
  void* first = std::malloc(16 << 20);
  const auto begin = (reinterpret_cast<std::uintptr_t>(first) + kHuge - 1) & ~(kHuge - 1);
  const auto end = reinterpret_cast<std::uintptr_t>(::sbrk(0)) & ~(kHuge - 1);
  // Advice only: where huge pages are off or unknown, nothing changes.
  if (first && end > begin) {
    (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
  }
  std::free(first);
}

}  // namespace zorvane
