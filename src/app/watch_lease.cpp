#include "app/watch_lease.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace zorvane {

namespace {

// Locks are open-file-description locks (F_OFD_*): like flock(2) they belong
// to one open file and go with it, and unlike flock(2) they can be tested
// without being taken, so that asking never gets in the way of a process
// taking one.
struct flock whole_file(short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;
  return lock;
}

enum class LockState { kFree, kHeld, kUnknown };

// Whether some open file holds the lock of `path`; read-only, so nobody
// watching the directory hears of it.
LockState lock_state(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.fd < 0) return errno == ENOENT ? LockState::kFree : LockState::kUnknown;
  struct flock lock = whole_file(F_WRLCK);
  if (::fcntl(fd.fd, F_OFD_GETLK, &lock) != 0) return LockState::kUnknown;
  return lock.l_type == F_UNLCK ? LockState::kFree : LockState::kHeld;
}

// Takes the lock of `path` when it is free. The descriptor is open for
// writing, so that closing it — by hand or at exit — tells the watchers of
// the directory. Nothing (no descriptor) when it is held; `unknown` is set
// when the file cannot be used at all.
Fd take_lock(const std::filesystem::path& path, bool& unknown) {
  unknown = false;
  const LockState state = lock_state(path);
  if (state == LockState::kHeld) return Fd();
  Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (fd.fd < 0) {
    unknown = true;
    return Fd();
  }
  struct flock lock = whole_file(F_WRLCK);
  if (::fcntl(fd.fd, F_OFD_SETLK, &lock) != 0) {
    unknown = errno != EAGAIN && errno != EACCES;
    return Fd();  // taken meanwhile by another process
  }
  return fd;
}

}  // namespace

WatchLease::WatchLease(std::filesystem::path data_dir, WatchRole role)
    : desktop_path_(data_dir / "desktop.lock"), watch_path_(data_dir / "watch.lock"), role_(role) {}

bool WatchLease::acquire() {
  MutexLock lock(mutex_);
  if (role_ == WatchRole::kDesktop && desktop_.fd < 0) {
    bool unknown = false;
    desktop_ = take_lock(desktop_path_, unknown);
    if (desktop_.fd >= 0) {
      // The process id, for a person looking; the write itself wakes the
      // followers of the processes that must step aside.
      const std::string pid = std::to_string(::getpid()) + '\n';
      if (::ftruncate(desktop_.fd, 0) == 0) {
        [[maybe_unused]] auto written = ::write(desktop_.fd, pid.data(), pid.size());
      }
    }
    // Still without it: another desktop program runs (started without a
    // session bus, which keeps the program single); this one then waits
    // like a process without a window.
  }
  if (desktop_elsewhere_locked()) return false;
  if (held_.fd >= 0) return true;
  bool unknown = false;
  held_ = take_lock(watch_path_, unknown);
  return held_.fd >= 0 || unknown;
}

void WatchLease::release() {
  MutexLock lock(mutex_);
  held_ = Fd();
}

bool WatchLease::desktop_elsewhere() {
  MutexLock lock(mutex_);
  return desktop_elsewhere_locked();
}

bool WatchLease::desktop_elsewhere_locked() {
  return desktop_.fd < 0 && lock_state(desktop_path_) == LockState::kHeld;
}

}  // namespace zorvane
