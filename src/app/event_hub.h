// The event hub: back-end events ("repos-changed") fanned out to every
// subscriber — a page in the window, each browser connected to the local
// server, a test.
//
// Subscribing and unsubscribing are allowed at any time from any thread.
// emit never waits for a subscriber: each subscription has its own delivery
// thread that calls its callback with the events in the order they were
// emitted, so a slow subscriber delays only itself. While a subscriber is
// busy, a second copy of an event it has not received yet is not queued
// again (events carry no payload; one pending "repos-changed" says it all).
//
// Dropping a Subscription stops its deliveries: once the destructor returns,
// the callback is never called again (it waits for a call in progress, unless
// it is dropped from inside its own callback).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/mutex.h"

namespace zorvane {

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
  using Callback = std::function<void(const std::string& name)>;

  EventHub() = default;
  EventHub(const EventHub&) = delete;
  EventHub& operator=(const EventHub&) = delete;

  // The callback runs on the subscription's own thread.
  [[nodiscard]] Subscription subscribe(Callback callback);

  // Queues the event for every current subscriber and returns at once.
  void emit(std::string_view name);

 private:
  Mutex mutex_;
  std::vector<std::weak_ptr<Subscription::Mailbox>> mailboxes_ GUARDED_BY(mutex_);
};

}  // namespace zorvane
