/*
 * Compiles a glob pattern into alternatives and tests paths against them. The parser turns the
 * text into steps and brace groups, expansion multiplies the groups out into flat step sequences,
 * and compile gives each sequence a shape. Matching succeeds on the first alternative that fits:
 * plain shapes compare bytes directly, while the general shape decodes the path and follows all
 * possible positions in the steps at once. The UTF-8 helpers serve both sides and are also offered
 * to other callers.
 */
#include "store/glob.h"

#include <algorithm>
#include <memory>
#include <variant>

#include "common/fill.h"

namespace zorvane {

namespace {

// Bounds the product of the brace groups: ten groups of two options give exactly 1024 and pass, an
// eleventh is refused.
constexpr std::size_t kMaxAlternatives = 1024;

// Decodes one character at `i`, advancing it; invalid bytes give U+FFFD.
char32_t next_char(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  // Continuation bytes and the leads C0 and C1 give 0. Bytes from F5 up fall into the three-byte
  // case here and are turned away by the next test, together with sequences cut off by the end of
  // the text.
  const std::size_t len = b0 >= 0xF0 && b0 < 0xF5 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC2 ? 2 : 0;
  if (len == 0 || b0 >= 0xF5 || i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  // The mask keeps the lead byte's payload bits: 0x1F, 0x0F or 0x07 for two, three or four bytes.
  // E4 BD A0 runs 0x4, 0x13D, 0x4F60.
  char32_t c = b0 & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      // Only the lead byte is skipped, so what follows a broken sequence is kept: E4 41 42 gives
      // U+FFFD, 'A', 'B'.
      ++i;
      return 0xFFFD;
    }
    c = (c << 6) | (b & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not characters.
  const bool overlong = (len == 3 && c < 0x800) || (len == 4 && c < 0x10000);
  if (overlong || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) {
    ++i;
    return 0xFFFD;
  }
  i += len;
  return c;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

using Step = Glob::Step;
using Op = Glob::Op;

// A parsed element: a single step, or a '{a,b}' group of alternative runs.
struct Group;
using Elem = std::variant<Step, std::shared_ptr<Group>>;
// Options hold only steps, since the parser refuses nested braces; expand relies on this when it
// takes a Step out of every element.
struct Group {
  std::vector<std::vector<Elem>> options;
};

class Parser {
 public:
  Parser(std::string_view p, std::vector<Glob::Class>& classes) : p_(p), classes_(classes) {}

  // Inside a group this stops at ',' or '}' without consuming it, and the group loop below reads
  // that character to decide whether another option follows. Outside a group both are ordinary
  // characters. An option may be empty: "a{,b}" gives "a" and "ab".
  Result<std::vector<Elem>> sequence(bool in_group) {
    std::vector<Elem> out;
    while (i_ < p_.size()) {
      const char c = p_[i_];
      if (in_group && (c == ',' || c == '}')) return out;
      if (c == '\\') {
        ++i_;
        if (i_ >= p_.size()) return fail("末尾的反斜杠后没有要转义的字符");
        out.push_back(Step{Op::kChar, next_char(p_, i_)});
      } else if (c == '*') {
        std::size_t stars = 0;
        while (i_ < p_.size() && p_[i_] == '*') ++stars, ++i_;
        out.push_back(star_run(stars, in_group, out.empty()));
      } else if (c == '/' && !in_group && rest_is("/**/")) {
        out.push_back(Step{Op::kChar, U'/'});
        out.push_back(Step{Op::kDirPrefix});
        i_ += 4;
        while (rest_is("**/")) i_ += 3;  // "a/**/**/b" is "a/**/b"
      } else if (c == '/' && !in_group && p_.substr(i_) == "/**") {
        out.push_back(Step{Op::kChar, U'/'});
        out.push_back(Step{Op::kAnyRun});
        i_ += 3;
      } else if (c == '?') {
        ++i_;
        out.push_back(Step{Op::kAny});
      } else if (c == '[') {
        auto cls = char_class();
        if (!cls) return fail(std::move(cls.error()));
        out.push_back(*cls);
      } else if (c == '{') {
        if (in_group) return fail("不支持嵌套的花括号");
        ++i_;
        auto group = std::make_shared<Group>();
        for (;;) {
          auto option = sequence(true);
          if (!option) return option;
          group->options.push_back(std::move(*option));
          if (i_ >= p_.size()) return fail("花括号“{”未闭合");
          if (p_[i_++] == '}') break;
        }
        out.push_back(std::move(group));
      } else {
        out.push_back(Step{Op::kChar, next_char(p_, i_)});
      }
    }
    return out;
  }

 private:
  bool rest_is(std::string_view s) const { return p_.substr(i_, s.size()) == s; }

  // A run of stars just consumed. At the very start, "**/" means "in any
  // directory" and a pattern of only "**" matches everything.
  Step star_run(std::size_t stars, bool in_group, bool at_start) {
    if (stars >= 2 && !in_group && at_start && i_ == stars) {
      if (i_ == p_.size()) return Step{Op::kAnyRun};
      if (p_[i_] == '/') {
        ++i_;
        while (rest_is("**/")) i_ += 3;
        return Step{Op::kDirPrefix};
      }
    }
    return Step{Op::kStar};
  }

  Result<Step> char_class() {
    ++i_;  // '['
    Glob::Class cls;
    if (i_ < p_.size() && (p_[i_] == '!' || p_[i_] == '^')) {
      cls.negated = true;
      ++i_;
    }
    // A ']' in first place, also after the negation mark, is a member and not the end: "[]a]"
    // holds ']' and 'a'.
    bool first = true;
    for (;;) {
      if (i_ >= p_.size()) return fail("字符类“[”未闭合");
      if (p_[i_] == ']' && !first) {
        ++i_;
        break;
      }
      first = false;
      auto lo = class_char();
      if (!lo) return fail(std::move(lo.error()));
      char32_t hi = *lo;
      // A '-' just before the closing bracket is a plain member, so "[a-]" holds 'a' and '-'.
      if (i_ + 1 < p_.size() && p_[i_] == '-' && p_[i_ + 1] != ']') {
        ++i_;
        auto end = class_char();
        if (!end) return fail(std::move(end.error()));
        hi = *end;
        if (hi < *lo) {
          std::string range;
          append_utf8(range, *lo);
          range += '-';
          append_utf8(range, hi);
          return fail(fill("字符范围 {} 无效", range));
        }
      }
      cls.ranges.emplace_back(*lo, hi);
    }
    classes_.push_back(std::move(cls));
    // The step keeps an index, which stays valid while the class vector grows and lets every
    // expanded copy of the step share one class.
    return Step{Op::kClass, 0, static_cast<int>(classes_.size() - 1)};
  }

  // The caller has checked that a character is left at i_; only the one after a backslash needs a
  // check here.
  Result<char32_t> class_char() {
    if (p_[i_] == '\\') {
      ++i_;
      if (i_ >= p_.size()) return fail("字符类“[”未闭合");
    }
    return next_char(p_, i_);
  }

  // A view, so the pattern text must outlive the parser; the steps it produces hold decoded
  // characters and do not refer to it.
  std::string_view p_;
  std::size_t i_ = 0;
  std::vector<Glob::Class>& classes_;
};

// Expands groups into plain step sequences (the cartesian product).
Result<std::vector<std::vector<Step>>> expand(const std::vector<Elem>& elems) {
  // Starts from one empty sequence, so an empty pattern still yields one alternative, which
  // matches only the empty path. "a{b,c}{d,e}" grows to "abd", "abe", "acd", "ace".
  std::vector<std::vector<Step>> results(1);
  for (const Elem& e : elems) {
    if (const Step* s = std::get_if<Step>(&e)) {
      for (auto& r : results) r.push_back(*s);
      continue;
    }
    const auto& group = *std::get<std::shared_ptr<Group>>(e);
    std::vector<std::vector<Step>> next;
    for (const auto& r : results) {
      for (const auto& option : group.options) {
        std::vector<Step> combined = r;
        for (const Elem& oe : option) combined.push_back(std::get<Step>(oe));
        next.push_back(std::move(combined));
        // Tested after each addition, so an oversized product is dropped before it is built.
        if (next.size() > kMaxAlternatives) return fail("花括号展开后的组合过多");
      }
    }
    results = std::move(next);
  }
  return results;
}

}  // namespace

char32_t next_utf8_char(std::string_view text, std::size_t& i) {
  return next_char(text, i);
}

std::u32string decode_utf8(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) out.push_back(next_char(text, i));
  return out;
}

std::string lossy_utf8(std::string_view bytes) {
  std::size_t i = 0;
  // Fast path: most names are valid.
  while (i < bytes.size()) {
    const std::size_t before = i;
    // U+FFFD also comes from text that really contains it as EF BF BD; only a replacement that
    // stands for other bytes leaves the fast path.
    if (next_char(bytes, i) == 0xFFFD && !bytes.substr(before).starts_with("\xEF\xBF\xBD")) break;
  }
  if (i >= bytes.size()) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  for (std::size_t k = 0; k < bytes.size();) append_utf8(out, next_char(bytes, k));
  return out;
}

// Range ends are inclusive. A negated class would contain '/', so match_steps rejects that
// character before asking.
bool Glob::Class::contains(char32_t c) const {
  bool in = false;
  for (const auto& [lo, hi] : ranges) {
    if (c >= lo && c <= hi) {
      in = true;
      break;
    }
  }
  return in != negated;
}

Result<Glob> Glob::compile(std::string_view pattern) {
  Glob glob;
  Parser parser(pattern, glob.classes_);
  auto elems = parser.sequence(false);
  if (!elems) return fail(std::move(elems.error()));
  auto expanded = expand(*elems);
  if (!expanded) return fail(std::move(expanded.error()));
  for (auto& steps : *expanded) {
    Alternative alt;
    std::size_t stars = 0, chars = 0;
    for (const Step& s : steps) {
      if (s.op == Op::kChar) {
        ++chars;
      } else if (s.op == Op::kStar) {
        ++stars;
      }
    }
    // With one star at most and otherwise plain characters, the star's place decides the shape:
    // "*.log" is a suffix, "build*" a prefix, and a lone "*" a suffix with an empty literal. "a*b"
    // fits none of these and keeps its initial shape.
    const bool simple = chars + stars == steps.size() && stars <= 1;
    if (simple) {
      for (const Step& s : steps) {
        if (s.op == Op::kChar) append_utf8(alt.literal, s.ch);
      }
      if (stars == 0) {
        alt.shape = Shape::kLiteral;
      } else if (steps.front().op == Op::kStar) {
        alt.shape = Shape::kSuffix;
      } else if (steps.back().op == Op::kStar) {
        alt.shape = Shape::kPrefix;
      }
    }
    if (alt.shape == Shape::kGeneral) glob.needs_decode_ = true;
    alt.steps = std::move(steps);
    glob.alternatives_.push_back(std::move(alt));
  }
  return glob;
}

bool Glob::matches(std::string_view subject) const {
  std::u32string decoded;
  // Decoded once for all general alternatives, and not at all when every alternative is a plain
  // shape.
  if (needs_decode_) decoded = decode_utf8(subject);
  for (const Alternative& alt : alternatives_) {
    const std::string_view lit = alt.literal;
    switch (alt.shape) {
      case Shape::kLiteral:
        if (subject == lit) return true;
        break;
      case Shape::kSuffix:
        // The part covered by the star must lie within one path component: "*.log" takes "a.log"
        // but not "d/a.log".
        if (subject.ends_with(lit) &&
            subject.substr(0, subject.size() - lit.size()).find('/') == std::string_view::npos) {
          return true;
        }
        break;
      case Shape::kPrefix:
        if (subject.starts_with(lit) &&
            subject.substr(lit.size()).find('/') == std::string_view::npos) {
          return true;
        }
        break;
      case Shape::kGeneral:
        if (match_steps(alt.steps, decoded)) return true;
        break;
    }
  }
  return false;
}

// Work is bounded by path length times step count, however many stars there are, because nothing
// is backtracked.
bool Glob::match_steps(const std::vector<Step>& steps, const std::u32string& subject) const {
  // The set of steps reachable after each character. Star, AnyRun and a
  // fresh DirPrefix may match nothing, so reaching them reaches the next
  // step too. Once a DirPrefix has consumed characters it is "inside"
  // (inner): it leaves only through a '/'.
  const std::size_t m = steps.size();
  // A mark at j means step j is next to be tried; the extra place m means that all steps are done.
  std::vector<unsigned char> cur(m + 1, 0), next(m + 1, 0), inner(m, 0), next_inner(m, 0);
  auto close = [&](std::vector<unsigned char>& set) {
    // Ascending order lets one pass carry a mark across several steps that may match nothing.
    for (std::size_t j = 0; j < m; ++j) {
      if (set[j] && (steps[j].op == Op::kStar || steps[j].op == Op::kAnyRun ||
                     steps[j].op == Op::kDirPrefix)) {
        set[j + 1] = 1;
      }
    }
  };
  cur[0] = 1;
  close(cur);
  for (char32_t c : subject) {
    std::fill(next.begin(), next.end(), 0);
    std::fill(next_inner.begin(), next_inner.end(), 0);
    bool any = false;
    for (std::size_t j = 0; j < m; ++j) {
      const Step& s = steps[j];
      if (s.op == Op::kDirPrefix && (cur[j] || inner[j])) {
        next_inner[j] = 1;
        if (c == U'/') next[j + 1] = 1;
        any = true;
        continue;
      }
      if (!cur[j]) continue;
      switch (s.op) {
        case Op::kChar:
          if (c == s.ch) next[j + 1] = 1, any = true;
          break;
        case Op::kAny:
          if (c != U'/') next[j + 1] = 1, any = true;
          break;
        case Op::kClass:
          if (c != U'/' && classes_[static_cast<std::size_t>(s.cls)].contains(c)) {
            next[j + 1] = 1, any = true;
          }
          break;
        case Op::kStar:
          if (c != U'/') next[j] = 1, any = true;
          break;
        case Op::kAnyRun:
          next[j] = 1, any = true;
          break;
        case Op::kDirPrefix:
          break;
      }
    }
    // No position survived this character, and later ones cannot revive any.
    if (!any) return false;
    close(next);
    std::swap(cur, next);
    std::swap(inner, next_inner);
  }
  // Tested after the last character only, so the steps must cover the whole path and not just its
  // beginning.
  return cur[m] != 0;
}

}  // namespace zorvane
