/*
 * Shares indices among several threads through one atomic counter; the calling thread takes part,
 * so one thread fewer than the worker count is started.
 */
#include "store/pool.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace zorvane {

void parallel_for(std::size_t n, const std::function<void(std::size_t)>& task) {
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t workers = std::min(cores, n);
  if (workers <= 1) {
    for (std::size_t i = 0; i < n; ++i) task(i);
    return;
  }
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < n;) task(i);
  };
  // Declared after next and work: the jthread destructors join before those two, used by
  // reference, are destroyed.
  std::vector<std::jthread> threads;
  threads.reserve(workers - 1);
  for (std::size_t w = 1; w < workers; ++w) threads.emplace_back(work);
  work();
}

}  // namespace zorvane
