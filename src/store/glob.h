// Gitignore-style patterns: one line compiled once, matched many times.
//
// A pattern is compiled into a flat sequence of steps (a literal character,
// '?', '*', a character class, and the three forms of '**') — one sequence
// per alternative after expanding '{a,b}' — and matched by walking the set
// of reachable steps over the subject's characters, so any pattern matches
// in time proportional to subject length × pattern length: a hostile
// pattern cannot make the walk hang. Patterns that are plain names,
// "*suffix" or "prefix*" skip the machinery altogether.
//
// Semantics: '*' and '?' never match '/'; a class never matches '/';
// "**/" at the start matches any leading directories, "/**/" inside matches
// zero or more directories, "/**" at the end matches everything inside;
// other runs of stars act as '*'; a backslash makes the next character
// literal. Matching is case-sensitive, per Unicode character.
// Compiled patterns are immutable and safe to share between threads.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace zorvane {

class Glob {
 public:
  // Compiles a glob. Failure: a description of the problem (Chinese).
  static Result<Glob> compile(std::string_view pattern);
  bool matches(std::string_view subject) const;

  enum class Op : unsigned char {
    kChar,       // one given character
    kAny,        // '?'
    kClass,      // '[...]'
    kStar,       // '*'
    kAnyRun,     // any characters, '/' included (a whole-pattern "**")
    kDirPrefix,  // "" or "<anything>/" — the "**/" forms
  };
  struct Step {
    Op op;
    char32_t ch = 0;
    int cls = -1;  // index into classes_
  };
  struct Class {
    bool negated = false;
    std::vector<std::pair<char32_t, char32_t>> ranges;
    bool contains(char32_t c) const;
  };

 private:
  enum class Shape { kLiteral, kSuffix, kPrefix, kGeneral };
  struct Alternative {
    Shape shape = Shape::kGeneral;
    std::string literal;  // for the three simple shapes
    std::vector<Step> steps;
  };
  bool match_steps(const std::vector<Step>& steps, const std::u32string& subject) const;

  std::vector<Alternative> alternatives_;
  std::vector<Class> classes_;
  bool needs_decode_ = false;
};

// Decodes the character at byte `i` and advances `i` past it; an invalid
// byte gives U+FFFD and advances by one.
char32_t next_utf8_char(std::string_view text, std::size_t& i);
// Decodes UTF-8 into characters; invalid bytes become U+FFFD.
std::u32string decode_utf8(std::string_view text);
// Replaces invalid UTF-8 sequences by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace zorvane
