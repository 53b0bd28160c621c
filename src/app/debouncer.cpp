/*
 * add() keeps the latest change of each path with its time, and take_quiet() removes and returns
 * those that are at least the timeout old.
 */
#include "app/debouncer.h"

#include <algorithm>

namespace zorvane {

void Debouncer::add(const TreeChange& event, Clock::time_point now) {
  if (event.paths.empty()) {
    pending_[std::string()] = {now, event};
    return;
  }
  for (const std::string& path : event.paths) pending_[path] = {now, TreeChange{{path}}};
}

std::vector<TreeChange> Debouncer::take_quiet(Clock::time_point now) {
  std::vector<std::pair<Clock::time_point, TreeChange>> quiet;
  for (auto it = pending_.begin(); it != pending_.end();) {
    // With a 2 s timeout, a path changed at 0 s and 1.5 s stays at 2 s and leaves at 3.5 s.
    if (now - it->second.last >= timeout_) {
      quiet.emplace_back(it->second.last, std::move(it->second.event));
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
  // The map yields path order, and the stable sort keeps it among equal times.
  std::stable_sort(quiet.begin(), quiet.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<TreeChange> batch;
  batch.reserve(quiet.size());
  for (auto& q : quiet) batch.push_back(std::move(q.second));
  return batch;
}

}  // namespace zorvane
