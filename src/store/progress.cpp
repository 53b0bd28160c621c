#include "store/progress.h"

namespace zorvane {

std::string_view phase_name(WorkPhase phase) {
  switch (phase) {
    case WorkPhase::kStarting:
      return "starting";
    case WorkPhase::kWalking:
      return "walking";
    case WorkPhase::kReading:
      return "reading";
    case WorkPhase::kStoring:
      return "storing";
    case WorkPhase::kRecording:
      return "recording";
    case WorkPhase::kRestoring:
      return "restoring";
    case WorkPhase::kCollecting:
      return "collecting";
    case WorkPhase::kChecking:
      return "checking";
  }
  // Reached only with a value outside the enumeration, which the cast from int in figures does not
  // rule out by itself.
  return "starting";
}

void WorkControl::begin_phase(WorkPhase phase, std::uint64_t files_total,
                              std::uint64_t bytes_total) {
  // Under the lock an observer copies under: it sees the old phase with its
  // counts or the new one from zero, never one phase's name with another's
  // figures.
  MutexLock lock(mutex_);
  files_done_.store(0, std::memory_order_relaxed);
  bytes_done_.store(0, std::memory_order_relaxed);
  files_total_ = files_total;
  bytes_total_ = bytes_total;
  phase_ = phase;
}

void WorkControl::add_done(std::uint64_t files, std::uint64_t bytes) {
  if (files) files_done_.fetch_add(files, std::memory_order_relaxed);
  if (bytes) bytes_done_.fetch_add(bytes, std::memory_order_relaxed);
}

void WorkControl::set_path(std::string_view path) {
  MutexLock lock(mutex_);
  path_.assign(path);
}

WorkFigures WorkControl::figures() const {
  WorkFigures f;
  MutexLock lock(mutex_);
  f.phase = phase_;
  f.files_total = files_total_;
  f.bytes_total = bytes_total_;
  f.files_done = files_done_.load(std::memory_order_relaxed);
  f.bytes_done = bytes_done_.load(std::memory_order_relaxed);
  // A file that grew since the walk counts more bytes than the total said:
  // done never reads above a known total.
  if (f.files_total && f.files_done > f.files_total) f.files_done = f.files_total;
  if (f.bytes_total && f.bytes_done > f.bytes_total) f.bytes_done = f.bytes_total;
  f.path = path_;
  return f;
}

}  // namespace zorvane
