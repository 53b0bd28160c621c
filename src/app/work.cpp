#include "app/work.h"

#include <algorithm>

namespace zorvane {

struct WorkTicket::Entry {
  std::string repo_id;
  std::string kind;
  std::uint64_t run = 0;
  std::chrono::steady_clock::time_point started;
  WorkControl control;
  // The tracker's lock guards these.
  bool published = false;
  bool ended = false;
  WorkFigures last;
};

WorkTicket::~WorkTicket() {
  if (entry_) finish("failed");
}

WorkControl* WorkTicket::control() {
  return &entry_->control;
}

bool WorkTicket::cancelled() const {
  return entry_->control.cancelled();
}

void WorkTicket::finish(std::string_view state, std::int64_t seq) {
  if (!entry_) return;
  tracker_->end(*entry_, state, seq);
  entry_.reset();
}

WorkTracker::WorkTracker(EventHub& events, std::chrono::milliseconds quiet,
                         std::chrono::milliseconds interval)
    : events_(events), quiet_(quiet), interval_(interval) {}

WorkTracker::~WorkTracker() {
  {
    MutexLock lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

WorkTicket WorkTracker::begin(std::string repo_id, std::string_view kind) {
  auto entry = std::make_shared<WorkTicket::Entry>();
  entry->repo_id = std::move(repo_id);
  entry->kind = std::string(kind);
  entry->started = std::chrono::steady_clock::now();
  {
    MutexLock lock(mutex_);
    entry->run = next_run_++;
    running_.push_back(entry);
    // The publisher starts with the first work: a program that runs none
    // (most command-line calls) starts no thread for it.
    if (!thread_.joinable()) thread_ = std::thread([this] { publish_loop(); });
  }
  changed_.notify_all();
  return WorkTicket(*this, std::move(entry));
}

std::size_t WorkTracker::cancel(std::string_view repo_id) {
  MutexLock lock(mutex_);
  std::size_t asked = 0;
  for (const auto& entry : running_) {
    if (entry->repo_id != repo_id) continue;
    entry->control.cancel();
    ++asked;
  }
  return asked;
}

std::size_t WorkTracker::cancel_all() {
  MutexLock lock(mutex_);
  for (const auto& entry : running_) entry->control.cancel();
  return running_.size();
}

std::vector<WorkProgress> WorkTracker::running() {
  MutexLock lock(mutex_);
  std::vector<WorkProgress> out;
  for (const auto& entry : running_) out.push_back(progress_of(*entry, "running"));
  return out;
}

WorkProgress WorkTracker::progress_of(const WorkTicket::Entry& entry, std::string_view state) {
  WorkProgress p;
  p.repo_id = entry.repo_id;
  p.kind = entry.kind;
  p.run = entry.run;
  p.state = std::string(state);
  p.figures = entry.last;
  return p;
}

void WorkTracker::end(WorkTicket::Entry& entry, std::string_view state, std::int64_t seq) {
  MutexLock lock(mutex_);
  if (entry.ended) return;
  entry.ended = true;
  std::erase_if(running_, [&](const auto& e) { return e.get() == &entry; });
  // A quiet run that changed nothing ends as quietly as it ran; one that
  // recorded a version tells every page about it.
  if (!entry.published && seq == 0) return;
  entry.last = entry.control.figures();
  WorkProgress p = progress_of(entry, state);
  p.seq = seq;
  // Emitted under the lock: the final event never overtakes a running one.
  events_.emit(Event{"work-progress", std::move(p)});
}

void WorkTracker::publish_loop() {
  MutexLock lock(mutex_);
  for (;;) {
    while (!stopping_ && running_.empty()) changed_.wait(mutex_);
    if (stopping_) return;
    // A tick every interval, whatever starts meanwhile: a burst of new runs
    // does not make events come faster.
    const auto tick = std::chrono::steady_clock::now() + interval_;
    while (!stopping_ && std::chrono::steady_clock::now() < tick) {
      changed_.wait_for(mutex_, std::chrono::duration_cast<std::chrono::milliseconds>(
                                    tick - std::chrono::steady_clock::now()));
    }
    if (stopping_) return;
    const auto now = std::chrono::steady_clock::now();
    for (const auto& entry : running_) {
      if (now - entry->started < quiet_) continue;
      WorkFigures figures = entry->control.figures();
      if (entry->published && figures == entry->last) continue;
      entry->published = true;
      entry->last = std::move(figures);
      events_.emit(Event{"work-progress", progress_of(*entry, "running")});
    }
  }
}

}  // namespace zorvane
