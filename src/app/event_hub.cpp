/*
 * Fans each emitted event out to per-subscriber mailboxes, whose threads run the callbacks. emit()
 * collects the live mailboxes under the hub lock, then posts to each under that mailbox's own
 * lock; run() takes events from the front and delivers them with the queue unlocked. The hub's
 * list holds weak references, so it keeps no mailbox alive.
 */
#include "app/event_hub.h"

#include <algorithm>
#include <deque>
#include <thread>

namespace zorvane {

struct Subscription::Mailbox {
  explicit Mailbox(EventHub::Callback cb) : callback(std::move(cb)) {}

  void post(const Event& event) {
    {
      MutexLock lock(mutex);
      if (closed) return;
      // With progress of run 3 and then "repos-changed" waiting, newer progress of run 3
      // overwrites the first slot, while progress of run 4 matches neither and goes to the back.
      auto same = std::find_if(queue.begin(), queue.end(), [&](const Event& queued) {
        if (queued.name != event.name || event.history) return false;
        if (!queued.work || !event.work) return !queued.work && !event.work;
        return queued.work->run == event.work->run;
      });
      if (same == queue.end()) {
        queue.push_back(event);
      } else {
        *same = event;
      }
    }
    wake.notify_one();
  }

  void run() {
    MutexLock lock(mutex);
    for (;;) {
      while (!closed && queue.empty()) wake.wait(mutex);
      if (closed) return;
      Event event = std::move(queue.front());
      queue.pop_front();
      lock.unlock();
      {
        MutexLock delivering(deliver_mutex);
        // stop() can come between unlocking the queue and taking the delivery lock; without this
        // second check one late call would get through.
        if (!closed_for_delivery) callback(event);
      }
      lock.lock();
    }
  }

  const EventHub::Callback callback;
  Mutex mutex;
  CondVar wake;
  std::deque<Event> queue GUARDED_BY(mutex);
  bool closed GUARDED_BY(mutex) = false;
  // Held around each callback; stop() takes it so no call runs after it.
  Mutex deliver_mutex;
  bool closed_for_delivery GUARDED_BY(deliver_mutex) = false;
  std::thread thread;
};

Subscription::~Subscription() {
  stop();
}

Subscription& Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    // The old thread holds its mailbox too, so merely overwriting the pointer would leave that
    // thread waiting forever.
    stop();
    mailbox_ = std::move(other.mailbox_);
  }
  return *this;
}

void Subscription::stop() {
  if (!mailbox_) return;
  std::shared_ptr<Mailbox> box = std::move(mailbox_);
  {
    MutexLock lock(box->mutex);
    box->closed = true;
  }
  box->wake.notify_all();
  // A thread cannot join itself, so this case detaches instead.
  if (box->thread.get_id() == std::this_thread::get_id()) {
    // Dropped from inside its own callback, which runs under the delivery
    // lock: the thread ends after it returns, holding the mailbox alive
    // until then.
    box->deliver_mutex.assert_held();
    box->closed_for_delivery = true;
    box->thread.detach();
    return;
  }
  {
    MutexLock delivering(box->deliver_mutex);
    box->closed_for_delivery = true;
  }
  box->thread.join();
}

Subscription EventHub::subscribe(Callback callback) {
  auto box = std::make_shared<Subscription::Mailbox>(std::move(callback));
  // The thread holds the mailbox so a detached thread never outlives it.
  box->thread = std::thread([box_for_thread = box] { box_for_thread->run(); });
  MutexLock lock(mutex_);
  // Expired entries are removed only here; emit() just skips them.
  std::erase_if(mailboxes_, [](const auto& weak) { return weak.expired(); });
  mailboxes_.push_back(box);
  return Subscription(std::move(box));
}

void EventHub::emit(Event event) {
  std::vector<std::shared_ptr<Subscription::Mailbox>> targets;
  {
    MutexLock lock(mutex_);
    for (const auto& weak : mailboxes_) {
      if (auto box = weak.lock()) targets.push_back(std::move(box));
    }
  }
  // The hub lock is already released, so a mailbox may be stopped meanwhile; its post() then drops
  // the event.
  for (const auto& box : targets) box->post(event);
}

}  // namespace zorvane
