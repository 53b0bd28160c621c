// The event hub: back-end events fanned out to every subscriber — a page in
// the window, each browser connected to the local server, the command line's
// progress line, a test. Three events exist: "repos-changed" (no payload:
// the folder list or the settings changed), "work-progress" (a long piece of
// work on one folder: how far it got, then how it ended; app/work.h) and
// "history-changed" (a folder's versions or tags changed, by whichever
// process; app/history_follower.h).
//
// Subscribing and unsubscribing are allowed at any time from any thread.
// emit never waits for a subscriber: each subscription has its own delivery
// thread that calls its callback with the events in the order they were
// emitted, so a slow subscriber delays only itself. While a subscriber is
// busy, an event it has not received yet is replaced by a newer one of the
// same name and the same run of work, in its place in the queue: one pending
// "repos-changed" says it all, and of a run's progress only the latest
// figures matter (its final state included). "history-changed" events are
// never replaced: each says what kind of change a folder saw.
//
// Dropping a Subscription stops its deliveries: once the destructor returns,
// the callback is never called again (it waits for a call in progress, unless
// it is dropped from inside its own callback).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/mutex.h"
#include "store/progress.h"

namespace zorvane {

// How far one run of long work on a folder got, or how it ended.
struct WorkProgress {
  std::string repo_id;
  std::string kind;       // "snapshot", "rollback", "gc", "verify"
  std::uint64_t run = 0;  // tells runs apart; unique within the process
  std::string state;      // "running", "done", "cancelled", "failed"
  std::int64_t seq = 0;   // the version a finished run recorded; 0 for none
  WorkFigures figures;

  bool operator==(const WorkProgress&) const = default;
};

// What changed in a folder's history since the follower last looked.
struct HistoryChange {
  std::string repo_id;
  std::string change;           // "recorded", "rewritten" or "tagged"
  std::int64_t latest_seq = 0;  // the newest version's number now, 0 for none
  std::int64_t versions = 0;    // how many versions the folder has now

  bool operator==(const HistoryChange&) const = default;
};

struct Event {
  std::string name;
  std::optional<WorkProgress> work;                     // "work-progress" only
  std::optional<HistoryChange> history = std::nullopt;  // "history-changed" only

  bool operator==(const Event&) const = default;
};

class EventHub;

class Subscription {
 public:
  Subscription() = default;
  ~Subscription();
  Subscription(Subscription&&) noexcept = default;
  Subscription& operator=(Subscription&& other) noexcept;
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  struct Mailbox;  // one subscriber's queue and delivery thread

 private:
  friend class EventHub;
  explicit Subscription(std::shared_ptr<Mailbox> mailbox) : mailbox_(std::move(mailbox)) {}
  void stop();
  std::shared_ptr<Mailbox> mailbox_;
};

class EventHub {
 public:
  using Callback = std::function<void(const Event& event)>;

  EventHub() = default;
  EventHub(const EventHub&) = delete;
  EventHub& operator=(const EventHub&) = delete;

  // The callback runs on the subscription's own thread.
  [[nodiscard]] Subscription subscribe(Callback callback);

  // Queues the event for every current subscriber and returns at once.
  void emit(Event event);
  void emit(std::string_view name) { emit(Event{std::string(name), std::nullopt}); }

 private:
  Mutex mutex_;
  std::vector<std::weak_ptr<Subscription::Mailbox>> mailboxes_ GUARDED_BY(mutex_);
};

}  // namespace zorvane
