// The current time as the program records it: whole seconds since 1970 UTC.
#pragma once

#include <chrono>
#include <cstdint>

namespace zorvane {

inline std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace zorvane
