// How far a long piece of work has got, and the way to stop it.
//
// A snapshot, a whole-folder rollback, a clean-up and a verify each take an
// optional WorkControl. The work tells it, from any of its threads, which
// phase it is in and what it has done; whoever started the work (a command,
// a watcher, the tray) may ask it to stop, from any thread, and an observer
// reads how far it got whenever it likes — the work itself never waits for
// anyone and never sends anything: the counts are atomics; the phase with
// its totals and the current path sit behind a small lock taken for a copy
// only, so an observer always sees one phase's own figures.
//
// Cancelling is a request: the work looks at cancelled() between files and
// before it commits, and then ends with kSnapshotCancelled (a clean-up or a
// verify with its own message), committing nothing. Work that has committed
// ignores a late request.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/mutex.h"
#include "common/thread_annotations.h"

namespace zorvane {

// What a cancelled snapshot (and the work around one: a rollback, a new
// folder's first snapshot) answers.
inline constexpr const char* kSnapshotCancelled = "快照已取消";

enum class WorkPhase {
  kStarting,    // nothing done yet
  kWalking,     // listing the folder; totals unknown
  kReading,     // reading files: hashing them, storing new contents as they are read
  kStoring,     // storing contents that have to be read a second time
  kRecording,   // writing the version
  kRestoring,   // writing files back (rollback)
  kCollecting,  // clean-up: deciding and deleting
  kChecking,    // verify: reading objects
};
std::string_view phase_name(WorkPhase phase);  // "walking", "reading", …

struct WorkFigures {
  WorkPhase phase = WorkPhase::kStarting;
  std::uint64_t files_done = 0, files_total = 0;  // total 0 while unknown
  std::uint64_t bytes_done = 0, bytes_total = 0;
  std::string path;  // the file the work is on; may be empty

  bool operator==(const WorkFigures&) const = default;
};

class WorkControl {
 public:
  WorkControl() = default;
  WorkControl(const WorkControl&) = delete;
  WorkControl& operator=(const WorkControl&) = delete;

  // Asked from anywhere.
  void cancel() { cancelled_.store(true, std::memory_order_relaxed); }
  bool cancelled() const { return cancelled_.load(std::memory_order_relaxed); }

  // Told by the work. A new phase resets the done counters.
  void begin_phase(WorkPhase phase, std::uint64_t files_total = 0, std::uint64_t bytes_total = 0);
  void add_done(std::uint64_t files, std::uint64_t bytes);
  void set_path(std::string_view path);

  // Read by an observer.
  WorkFigures figures() const;

 private:
  std::atomic<bool> cancelled_{false};
  // Reset under mutex_ when a phase begins, counted without it.
  std::atomic<std::uint64_t> files_done_{0}, bytes_done_{0};
  mutable Mutex mutex_;
  WorkPhase phase_ GUARDED_BY(mutex_) = WorkPhase::kStarting;
  std::uint64_t files_total_ GUARDED_BY(mutex_) = 0;
  std::uint64_t bytes_total_ GUARDED_BY(mutex_) = 0;
  std::string path_ GUARDED_BY(mutex_);
};

}  // namespace zorvane
