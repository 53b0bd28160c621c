// Byte counts as the interface writes them (ui/src/utils/format.js,
// formatBytes): binary divisors, one decimal for KB and MB, two for GB.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace zorvane {

inline std::string format_bytes(std::uint64_t n) {
  constexpr double kKb = 1024.0, kMb = kKb * 1024, kGb = kMb * 1024;
  const double v = static_cast<double>(n);
  char text[48];
  if (v < kKb) {
    std::snprintf(text, sizeof text, "%llu B", static_cast<unsigned long long>(n));
  } else if (v < kMb) {
    std::snprintf(text, sizeof text, "%.1f KB", v / kKb);
  } else if (v < kGb) {
    std::snprintf(text, sizeof text, "%.1f MB", v / kMb);
  } else {
    std::snprintf(text, sizeof text, "%.2f GB", v / kGb);
  }
  return text;
}

}  // namespace zorvane
