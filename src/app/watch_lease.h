// The watch lease: which of one user's processes takes the automatic
// snapshots.
//
// The desktop program, `zorvane-cli watch` (the user service) and
// `zorvane-cli serve` may run at the same time over the same registry. Each
// would watch the same folders and take its own snapshot of one change, so
// only the holder of the lease watches. The lease is two files in the data
// directory, each locked through one open file (open-file-description locks,
// F_OFD_SETLK), so that the kernel lets go of them however a process ends:
//
//   desktop.lock  locked by the desktop program for as long as it runs;
//   watch.lock    locked by the process that watches.
//
// The desktop program comes first: a process without a window gives the
// lease up while desktop.lock is locked and takes it again once the desktop
// program has ended. Among processes without a window, the one that holds
// the lease keeps it; the others wait for it to end.
//
// Nobody blocks on a lock. A process asks again (acquire) whenever its
// follower sees the data directory change, and the lease makes the changes
// that matter visible to that watch: the desktop program writes its process
// id into desktop.lock as it starts, and a lock is given up by closing the
// descriptor that holds it, which is open for writing — the kernel closes it
// the same way when a process ends — so the others see a file closed after
// writing. Asking only tests the locks (F_OFD_GETLK) through read-only
// descriptors, and so wakes nobody.
//
// Thread safety: every method may be called from any thread; an own mutex
// guards the descriptors (held only for a few non-blocking system calls).
// Failure: where the files cannot be opened, the lease cannot coordinate and
// lets this process watch, as it would without one.
#pragma once

#include <filesystem>

#include "common/fd.h"
#include "common/mutex.h"

namespace zorvane {

enum class WatchRole {
  kDesktop,     // the desktop program: the lease is its when it asks
  kBackground,  // `zorvane-cli watch` or `serve`: yields to the desktop program
};

class WatchLease {
 public:
  WatchLease(std::filesystem::path data_dir, WatchRole role);
  ~WatchLease() = default;  // closing the files gives everything up
  WatchLease(const WatchLease&) = delete;
  WatchLease& operator=(const WatchLease&) = delete;

  // Keeps or takes the lease. True: this process may watch. False: another
  // process watches, or the desktop program runs and this process is not it;
  // a lease this process held is still held then, and must be given up with
  // release() once its watchers are gone.
  bool acquire();

  // Gives the lease up (when held), telling the others so.
  void release();

  // Whether a desktop program other than this process runs.
  bool desktop_elsewhere();

  WatchRole role() const { return role_; }

 private:
  bool desktop_elsewhere_locked() REQUIRES(mutex_);

  const std::filesystem::path desktop_path_;
  const std::filesystem::path watch_path_;
  const WatchRole role_;
  Mutex mutex_;
  Fd desktop_ GUARDED_BY(mutex_);  // desktop.lock, locked (the desktop program only)
  Fd held_ GUARDED_BY(mutex_);     // watch.lock, locked: the lease
};

}  // namespace zorvane
