// The debouncer between a folder's raw change events and its automatic
// snapshots.
//
// Every event is filed under its path (an event without a path, such as a
// lost-events notice, under the empty path). At each check, the events of
// the paths that have had no further event for at least the timeout are
// handed out as one batch and forgotten; paths still changing wait. So a
// burst of saves yields one batch, shortly after the last save.
// Time comes from the caller, so the logic is tested with a fake clock.
// Not thread-safe by itself; its owner serialises add() and take_quiet().
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "platform/os.h"

namespace zorvane {

class Debouncer {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Debouncer(Clock::duration timeout) : timeout_(timeout) {}

  void add(const TreeChange& event, Clock::time_point now);
  // The events of every path quiet for at least the timeout, oldest path
  // first; empty when there is none.
  std::vector<TreeChange> take_quiet(Clock::time_point now);
  bool empty() const { return pending_.empty(); }
  Clock::duration timeout() const { return timeout_; }

 private:
  struct Pending {
    Clock::time_point last;
    TreeChange event;
  };
  Clock::duration timeout_;
  std::map<std::string, Pending> pending_;
};

}  // namespace zorvane
