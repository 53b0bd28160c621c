// Runs independent tasks on a pool of worker threads, one per processor core
// the process may run on, and waits for them. Tasks take indices 0…n-1 in order from a shared
// counter, so a slow task never holds up the others.
#pragma once

#include <cstddef>
#include <functional>

namespace zorvane {

void parallel_for(std::size_t n, const std::function<void(std::size_t)>& task);

// The processor cores this process may run on: those of its CPU affinity
// (a container's cpuset, `taskset`), not all the machine has — more workers
// than that only take turns. At least 1; read once.
std::size_t usable_cores();

}  // namespace zorvane
