// Paths from the history checked before they reach the disk, and the
// recorded form of file names that are not valid UTF-8.
#include "store/safe_path.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

namespace zorvane {
namespace {

// Well-formed UTF-8 after the Unicode Standard's table of byte sequences.
bool well_formed(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const auto in = [&](std::size_t k, unsigned lo, unsigned hi) {
      return k < s.size() && b(k) >= lo && b(k) <= hi;
    };
    const unsigned c = b(i);
    std::size_t n = 0;
    if (c <= 0x7F)
      n = 1;
    else if (c >= 0xC2 && c <= 0xDF && in(i + 1, 0x80, 0xBF))
      n = 2;
    else if (c == 0xE0 && in(i + 1, 0xA0, 0xBF) && in(i + 2, 0x80, 0xBF))
      n = 3;
    else if (((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) && in(i + 1, 0x80, 0xBF) &&
             in(i + 2, 0x80, 0xBF))
      n = 3;
    else if (c == 0xED && in(i + 1, 0x80, 0x9F) && in(i + 2, 0x80, 0xBF))
      n = 3;
    else if (c == 0xF0 && in(i + 1, 0x90, 0xBF) && in(i + 2, 0x80, 0xBF) && in(i + 3, 0x80, 0xBF))
      n = 4;
    else if (c >= 0xF1 && c <= 0xF3 && in(i + 1, 0x80, 0xBF) && in(i + 2, 0x80, 0xBF) &&
             in(i + 3, 0x80, 0xBF))
      n = 4;
    else if (c == 0xF4 && in(i + 1, 0x80, 0x8F) && in(i + 2, 0x80, 0xBF) && in(i + 3, 0x80, 0xBF))
      n = 4;
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string repeated(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(SafePath, WhichPathsAreAccepted) {
  struct Case {
    std::string rel;
    bool ok;
  };
  const Case cases[] = {
      {"a.txt", true},
      {"a\\b.txt", true},  // a backslash is a name character on Linux
      {"\\", true},
      {"sub\\/c.txt", true},
      {"caf\\xe9.txt", true},
      {std::string(255, 'n'), true},
      {"d/" + std::string(255, 'n'), true},
      {repeated("\\xff", 255), true},  // the recorded form of 255 bytes
      {"", false},
      {"/etc/passwd", false},
      {"a/../b", false},
      {"..", false},
      {"./a", false},
      {"a//b", false},
      {"a/", false},
      {std::string("a\0b", 3), false},
      {std::string(256, 'n'), false},  // longer than any file name can be
      {repeated("\\xff", 256), false},
  };
  for (const Case& c : cases) {
    const auto st = check_relative_path(c.rel);
    EXPECT_EQ(st.has_value(), c.ok) << c.rel;
    if (!st) {
      EXPECT_EQ(st.error(), "路径无效: " + c.rel);
    }
  }
}

TEST(SafePath, RecordedNames) {
  struct Case {
    std::string disk, recorded;
  };
  const Case cases[] = {
      // Valid UTF-8 is recorded as it is, backslashes and all.
      {"plain.txt", "plain.txt"},
      {"café 报告.txt", "café 报告.txt"},
      {"\xEF\xBF\xBD.txt", "\xEF\xBF\xBD.txt"},  // U+FFFD itself
      {"a\\b", "a\\b"},
      {"a\\x41", "a\\x41"},  // an escape of a valid byte
      {"dev-disk\\x2dby", "dev-disk\\x2dby"},
      {"caf\\xc3\\xa9", "caf\\xc3\\xa9"},  // escapes of valid UTF-8
      {"caf\\xE9", "caf\\xE9"},            // upper-case digits are no escape
      {"caf\\xe", "caf\\xe"},
      // Bytes outside valid UTF-8 sequences are escaped, and so are the
      // backslashes of such names.
      {"caf\xe9.txt", "caf\\xe9.txt"},
      {"\xff", "\\xff"},
      {"caf\xc3", "caf\\xc3"},              // cut short
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},  // a surrogate
      {"\xc0\xaf", "\\xc0\\xaf"},           // overlong
      {"a\\\xff", "a\\x5c\\xff"},
      {"\xe9\xc3\xa9", "\\xe9\xc3\xa9"},  // the valid part stays
      // A valid name that reads exactly like another name's recorded form.
      {"caf\\xe9.txt", "caf\\x5cxe9.txt"},
      {"caf\\x5cxe9.txt", "caf\\x5cx5cxe9.txt"},
  };
  std::set<std::string> seen;
  for (const Case& c : cases) {
    EXPECT_EQ(recorded_name(c.disk), c.recorded) << c.disk;
    EXPECT_EQ(recorded_as_is(c.disk), c.recorded == c.disk) << c.disk;
    EXPECT_EQ(disk_name(c.recorded), c.disk) << c.recorded;
    EXPECT_TRUE(seen.insert(c.recorded).second) << c.recorded;
  }
}

// Every name, valid or not, has one recorded form, which is valid UTF-8 and
// leads back to it; a valid name that is no escaped form is kept as it is.
TEST(SafePath, RecordedNamesRoundTrip) {
  std::mt19937 rng(42);
  const std::string alphabet = "\\x5cef9a.\xc3\xa9\xe9\xff\xed\xa0\x80\xf0\x9f";
  std::set<std::string> names, recorded;
  for (int n = 0; n < 50000; ++n) {
    std::string name;
    const int length = 1 + static_cast<int>(rng() % 12);
    for (int i = 0; i < length; ++i) name += alphabet[rng() % alphabet.size()];
    const std::string r = recorded_name(name);
    ASSERT_EQ(recorded_as_is(name), r == name) << name;
    ASSERT_EQ(disk_name(r), name) << r;
    ASSERT_TRUE(well_formed(r)) << r;
    if (well_formed(name) && disk_name(name) == name) {
      ASSERT_EQ(r, name);
    }
    if (names.insert(name).second) {
      ASSERT_TRUE(recorded.insert(r).second) << r;
    }
  }
}

}  // namespace
}  // namespace zorvane
