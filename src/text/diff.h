// Line splitting and a line diff with Myers' shortest-edit-script algorithm
// in linear space (the divide-and-conquer "middle snake" form).
//
// Lines keep their terminators ("\n", "\r\n", or a lone "\r") and are
// compared whole. The diff marks which lines of each side are not part of
// the common subsequence; walking both sides then gives runs of equal lines
// and, between them, changed blocks (deletions, insertions or both).
// Pure functions; thread-safe.
#pragma once

#include <string_view>
#include <vector>

namespace zorvane {

std::vector<std::string_view> split_lines(std::string_view text);

struct LineDiff {
  std::vector<bool> deleted;   // per left line
  std::vector<bool> inserted;  // per right line
};

LineDiff diff_lines(const std::vector<std::string_view>& left,
                    const std::vector<std::string_view>& right);

}  // namespace zorvane
