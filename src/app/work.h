// Running work: every long piece of work on a folder (a snapshot from any
// source, a rollback, a clean-up, a verify) while it runs, its progress on
// the event hub, and the way to stop it.
//
// Whoever starts such work opens a WorkTicket for the folder and hands the
// ticket's WorkControl to the store. The tracker's one publishing thread
// looks at the running tickets every 100 ms and emits "work-progress" with a
// ticket's figures when they changed — at most ten events a second per run,
// and none for a run that ends within its first 200 ms, so a snapshot of a
// folder where nothing changed stays as quiet and as fast as it was. A run
// that was published, or that recorded a version, ends with one more event
// carrying its final state ("done", "cancelled", "failed") and the version
// it recorded, so every page learns of every snapshot from any source.
//
// cancel(repo_id) asks every run on that folder to stop; it takes only the
// tracker's own lock and is safe from any thread — the command that does it
// runs beside the command queue, not behind the work it cancels. A ticket
// that ends leaves the tracker at once: a cancelled run never blocks a new
// one on the same folder.
//
// Thread safety: everything may be called from any thread. The tracker's
// lock is taken around its table only; the work itself never waits for it
// (it reports through the control's atomics). Dropping the tracker joins the
// publishing thread; tickets must be gone by then.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/event_hub.h"
#include "common/mutex.h"
#include "store/progress.h"

namespace zorvane {

class WorkTracker;

// One run of work, from its start to its end; finishes as "failed" when
// dropped without finish().
class WorkTicket {
 public:
  WorkTicket(WorkTicket&&) noexcept = default;
  WorkTicket& operator=(WorkTicket&&) = delete;
  WorkTicket(const WorkTicket&) = delete;
  WorkTicket& operator=(const WorkTicket&) = delete;
  ~WorkTicket();

  WorkControl* control();
  bool cancelled() const;

  // Ends the run: "done" (with the version it recorded, 0 for none),
  // "cancelled" or "failed". Once only; later calls do nothing.
  void finish(std::string_view state, std::int64_t seq = 0);

  struct Entry;

 private:
  friend class WorkTracker;
  WorkTicket(WorkTracker& tracker, std::shared_ptr<Entry> entry)
      : tracker_(&tracker), entry_(std::move(entry)) {}
  WorkTracker* tracker_;
  std::shared_ptr<Entry> entry_;
};

class WorkTracker {
 public:
  explicit WorkTracker(EventHub& events,
                       std::chrono::milliseconds quiet = std::chrono::milliseconds(200),
                       std::chrono::milliseconds interval = std::chrono::milliseconds(100));
  ~WorkTracker();
  WorkTracker(const WorkTracker&) = delete;
  WorkTracker& operator=(const WorkTracker&) = delete;

  // kind: "snapshot", "rollback", "gc" or "verify".
  WorkTicket begin(std::string repo_id, std::string_view kind);

  // Asks every run on the folder (or on every folder) to stop; returns how
  // many runs were asked.
  std::size_t cancel(std::string_view repo_id);
  std::size_t cancel_all();

  // The runs in progress, as the last event told them (published or not).
  std::vector<WorkProgress> running();

 private:
  friend class WorkTicket;
  void end(WorkTicket::Entry& entry, std::string_view state, std::int64_t seq);
  void publish_loop();
  WorkProgress progress_of(const WorkTicket::Entry& entry, std::string_view state) REQUIRES(mutex_);

  EventHub& events_;
  const std::chrono::milliseconds quiet_;
  const std::chrono::milliseconds interval_;
  Mutex mutex_;
  CondVar changed_;
  std::vector<std::shared_ptr<WorkTicket::Entry>> running_ GUARDED_BY(mutex_);
  std::uint64_t next_run_ GUARDED_BY(mutex_) = 1;
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::thread thread_;  // the publisher; started under mutex_ by the first begin()
};

// The state a finished store call gives its ticket: "done", "cancelled"
// (the cancel message, or any failure after a cancel was asked) or
// "failed".
template <class Outcome>
void finish_ticket(WorkTicket& ticket, const Outcome& outcome, std::int64_t seq = 0) {
  if (outcome) {
    ticket.finish("done", seq);
  } else if (ticket.cancelled() || outcome.error() == kSnapshotCancelled) {
    ticket.finish("cancelled");
  } else {
    ticket.finish("failed");
  }
}

}  // namespace zorvane
