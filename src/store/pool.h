// Runs independent tasks on a pool of worker threads, one per processor core
// the process may use, and waits for them. Tasks take indices 0…n-1 in order from a shared
// counter, so a slow task never holds up the others.
#pragma once

#include <cstddef>
#include <functional>

namespace zorvane {

// The processor cores this process may run on.
std::size_t worker_count();

void parallel_for(std::size_t n, const std::function<void(std::size_t)>& task);

}  // namespace zorvane
