#include "store/maintenance.h"

#include <sys/stat.h>

#include <map>
#include <mutex>

namespace zorvane {

std::shared_ptr<std::shared_mutex> maintenance_lock(const std::filesystem::path& root) {
  static std::mutex registry_mutex;
  static std::map<std::pair<dev_t, ino_t>, std::weak_ptr<std::shared_mutex>> locks;
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0) {
    // No folder, no objects to protect: a private lock keeps callers simple.
    return std::make_shared<std::shared_mutex>();
  }
  std::lock_guard guard(registry_mutex);
  auto& slot = locks[{st.st_dev, st.st_ino}];
  auto lock = slot.lock();
  if (!lock) {
    lock = std::make_shared<std::shared_mutex>();
    slot = lock;
  }
  return lock;
}

}  // namespace zorvane
