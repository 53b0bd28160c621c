/*
 * Splits text into lines and marks the lines that differ between two lists of lines. diff_lines
 * turns the lines into integers, and Myers then narrows the two integer sequences recursively:
 * equal ends are trimmed, and a middle snake divides what is left into two smaller problems. The
 * results go straight into the shared LineDiff flags, so a line that no step marks counts as
 * common.
 */
#include "text/diff.h"

#include <string>
#include <unordered_map>

namespace zorvane {

// The views point into text, so its storage must outlive them. A final terminator starts no extra
// empty line, and empty text gives no lines.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') {
      lines.push_back(text.substr(start, i + 1 - start));
      start = i + 1;
    } else if (text[i] == '\r') {
      // A "\r\n" pair is one terminator. For "a\r\nb" the "\r" at index 1 gives end = 3, and i = 2
      // lets the loop go on at "b".
      const std::size_t end = i + 1 < text.size() && text[i + 1] == '\n' ? i + 2 : i + 1;
      lines.push_back(text.substr(start, end - start));
      start = end;
      i = end - 1;
    }
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

namespace {

class Myers {
 public:
  Myers(const std::vector<int>& a, const std::vector<int>& b, LineDiff& out)
      : a_(a), b_(b), out_(out) {}

  void run() { compare(0, static_cast<int>(a_.size()), 0, static_cast<int>(b_.size())); }

 private:
  struct Snake {
    int x, y, u, v, d;
  };

  void compare(int a0, int a1, int b0, int b1) {
    while (a0 < a1 && b0 < b1 && a_[a0] == b_[b0]) ++a0, ++b0;
    while (a0 < a1 && b0 < b1 && a_[a1 - 1] == b_[b1 - 1]) --a1, --b1;
    if (a0 == a1) {
      for (int j = b0; j < b1; ++j) out_.inserted[j] = true;
      return;
    }
    if (b0 == b1) {
      for (int i = a0; i < a1; ++i) out_.deleted[i] = true;
      return;
    }
    // Both ranges are non-empty here and differ at both ends. For one line against a different one
    // the snake is the empty point (1, 0): the first call then marks the deletion, the second the
    // insertion.
    const Snake s = middle_snake(a0, a1, b0, b1);
    compare(a0, s.x, b0, s.y);
    compare(s.u, a1, s.v, b1);
  }

  // The middle snake of the shortest edit script of a[a0,a1) → b[b0,b1).
  Snake middle_snake(int a0, int a1, int b0, int b1) {
    const int n = a1 - a0, m = b1 - b0;
    const int delta = n - m;
    const bool odd = delta & 1;
    const int max = (n + m + 1) / 2 + 1;
    const int offset = max + 1;
    // Diagonals run from -max to max and their neighbours are read too, hence the offset of max +
    // 1. The zeros make the step at d = 0 start from x = 0.
    forward_.assign(2 * max + 3, 0);
    backward_.assign(2 * max + 3, 0);
    int* vf = forward_.data() + offset;
    int* vb = backward_.data() + offset;
    for (int d = 0; d <= max; ++d) {
      for (int k = -d; k <= d; k += 2) {
        int x = (k == -d || (k != d && vf[k - 1] < vf[k + 1])) ? vf[k + 1] : vf[k - 1] + 1;
        int y = x - k;
        const int x0 = x, y0 = y;
        while (x < n && y < m && a_[a0 + x] == b_[b0 + y]) ++x, ++y;
        vf[k] = x;
        // Backward x and y count from the ends, so backward diagonal k is forward diagonal delta -
        // k. The paths meet once their two x values add up to n or more. An odd delta needs an odd
        // number of edits, so the forward pass closes it, against backward paths of d - 1 edits.
        const int kr = delta - k;
        if (odd && kr >= -(d - 1) && kr <= d - 1 && vf[k] + vb[kr] >= n) {
          return {a0 + x0, b0 + y0, a0 + x, b0 + y, 2 * d - 1};
        }
      }
      for (int k = -d; k <= d; k += 2) {
        int x = (k == -d || (k != d && vb[k - 1] < vb[k + 1])) ? vb[k + 1] : vb[k - 1] + 1;
        int y = x - k;
        const int x0 = x, y0 = y;
        while (x < n && y < m && a_[a1 - 1 - x] == b_[b1 - 1 - y]) ++x, ++y;
        vb[k] = x;
        const int kf = delta - k;
        if (!odd && kf >= -d && kf <= d && vb[k] + vf[kf] >= n) {
          // Turns distances from the ends back into positions. The larger distance x, past the
          // matches, gives the start of the snake.
          return {a0 + n - x, b0 + m - y, a0 + n - x0, b0 + m - y0, 2 * d};
        }
      }
    }
    return {a0, b0, a0, b0, n + m};  // not reached
  }

  const std::vector<int>& a_;
  const std::vector<int>& b_;
  LineDiff& out_;
  std::vector<int> forward_, backward_;
};

}  // namespace

LineDiff diff_lines(const std::vector<std::string_view>& left,
                    const std::vector<std::string_view>& right) {
  // Lines become small integers: equal lines, equal numbers.
  std::unordered_map<std::string_view, int> ids;
  ids.reserve(left.size() + right.size());
  auto number = [&](const std::vector<std::string_view>& lines) {
    std::vector<int> out;
    out.reserve(lines.size());
    // A line seen before keeps its first number: left x, y, x becomes 0, 1, 0, and right y, z then
    // becomes 1, 2.
    for (auto line : lines)
      out.push_back(ids.emplace(line, static_cast<int>(ids.size())).first->second);
    return out;
  };
  const std::vector<int> a = number(left), b = number(right);
  LineDiff result{std::vector<bool>(a.size()), std::vector<bool>(b.size())};
  Myers(a, b, result).run();
  return result;
}

}  // namespace zorvane
