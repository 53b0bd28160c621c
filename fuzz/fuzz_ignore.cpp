// The ignore-pattern parser and matcher. The input is ignore-file text, a NUL
// byte, then paths one per line: every path is matched as a file and as a
// directory. A path that escape_glob turns into a rooted pattern must be
// matched by it (that is how a file is untracked).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "store/ignore.h"
#include "text/decode.h"

using namespace zorvane;

namespace {

// A path as the walk produces them: UTF-8, non-empty components, no line
// breaks.
bool plain_path(std::string_view p) {
  if (p.empty() || !is_valid_utf8(p) || p.front() == '/' || p.back() == '/') return false;
  if (p.find("//") != std::string_view::npos) return false;
  return p.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = input.find('\0');
  const std::string_view text = input.substr(0, split);
  const std::string_view paths =
      split == std::string_view::npos ? std::string_view() : input.substr(split + 1);
  const RuleSet rules = RuleSet::parse(text);
  std::size_t start = 0;
  while (start < paths.size()) {
    std::size_t end = paths.find('\n', start);
    if (end == std::string_view::npos) end = paths.size();
    const std::string_view path = paths.substr(start, end - start);
    (void)rules.match(path, false);
    (void)rules.match(path, true);
    if (plain_path(path)) {
      const RuleSet exact = RuleSet::parse("/" + escape_glob(path));
      if (exact.match(path, false) != Match::kIgnore) __builtin_trap();
    }
    start = end + 1;
  }
  return 0;
}
