/*
 * Checks how ignore patterns are read and matched, in two forms. build_ignore_matcher takes a
 * folder's list of patterns and says whether a path is excluded; RuleSet::parse takes the text of
 * an ignore file and answers ignore, whitelist or none. They treat errors differently: one bad
 * pattern fails the whole matcher, while a bad line in a file is noted in problems() and the other
 * lines still apply. escape_glob is tested by feeding its output back into a matcher.
 */
#include "store/ignore.h"

#include <gtest/gtest.h>

namespace zorvane {
namespace {

// One line per case: the folder pattern, a path, whether it is a directory,
// whether the pattern skips it.
struct MatchCase {
  const char* pattern;
  // Relative to the root, with no slash in front.
  const char* path;
  // Decides for patterns that end in a slash: dist/ skips a directory dist but not a file of that
  // name.
  bool is_dir;
  bool skipped;
};

const MatchCase kMatchCases[] = {
    {"dist/", "dist", true, true},
    {"dist/", "a/b/dist", true, true},
    {"dist/", "dist", false, false},
    {"/build", "build", true, true},
    {"/build", "build", false, true},
    {"/build", "a/build", true, false},
    {"docs/*.md", "docs/a.md", false, true},
    {"docs/*.md", "docs/sub/a.md", false, false},
    {"docs/*.md", "x/docs/a.md", false, false},
    {"Thumbs.db", "a/Thumbs.db", false, true},
    {"Thumbs.db", "thumbs.db", false, false},
    {"!keep.txt", "!keep.txt", false, true},
    {"!keep.txt", "keep.txt", false, false},
    {"#notes", "#notes", false, true},
    {"*.tmp", "a.tmp", false, true},
    {"*.tmp", "d/e/a.tmp", false, true},
    {"*.tmp", "a.tmpx", false, false},
    {"~$*", "~$report.docx", false, true},
    {"~$*", "a~$b", false, false},
    {"**/foo", "foo", false, true},
    {"**/foo", "a/b/foo", false, true},
    {"**/foo", "a/bfoo", false, false},
    {"a/**/b", "a/b", false, true},
    {"a/**/b", "a/x/y/b", false, true},
    {"a/**/b", "a/xb", false, false},
    {"a/**/b", "x/a/b", false, false},
    {"a/**", "a/x", false, true},
    {"a/**", "a/x/y", false, true},
    {"a/**", "a", true, false},
    {"**", "anything/at/all", false, true},
    {"a?c", "abc", false, true},
    {"a?c", "x/a/c", false, false},
    {"?.txt", "中.txt", false, true},
    {"[ab]x", "ax", false, true},
    {"[ab]x", "cx", false, false},
    {"[!ab]x", "cx", false, true},
    {"[!ab]x", "ax", false, false},
    {"[^a]x", "bx", false, true},
    {"[a-c]*", "b1", false, true},
    {"[a-c]*", "d1", false, false},
    {"[]]", "]", false, true},
    {"{a,b}.txt", "a.txt", false, true},
    {"{a,b}.txt", "b.txt", false, true},
    {"{a,b}.txt", "c.txt", false, false},
    {"\\*.txt", "*.txt", false, true},
    {"\\*.txt", "a.txt", false, false},
    {"a\\[1\\].txt", "a[1].txt", false, true},
    {"a[1].txt", "a1.txt", false, true},
    {"a[1].txt", "a[1].txt", false, false},
    {"中文*", "目录/中文档.txt", false, true},
    {" *.bak\t", "x.bak", false, true},
    {"sub/*", "sub/x", false, true},
    {"sub/*", "sub/x/y", false, false},
    {"/a*/b", "ax/b", false, true},
    {"/a*/b", "a/x/b", false, false},
    {"a**b", "axyb", false, true},
    {"a**b", "ax/yb", false, false},
    {"*", "a/b", false, true},
};

TEST(IgnoreMatcher, FolderPatternsFollowGitignoreLineSyntax) {
  for (const auto& c : kMatchCases) {
    // A matcher for each row, so that no pattern can affect the result of another.
    auto matcher = build_ignore_matcher("/root", {c.pattern});
    ASSERT_TRUE(matcher) << c.pattern << ": " << matcher.error();
    EXPECT_EQ(matcher->excludes(c.path, c.is_dir), c.skipped)
        << "pattern '" << c.pattern << "' path '" << c.path << "'" << (c.is_dir ? " (dir)" : "");
  }
}

TEST(IgnoreMatcher, InvalidPatternsNameThePatternAsListed) {
  // The pattern is quoted untrimmed: " {a,b " keeps its blanks, hence the double spaces in that
  // message.
  const std::pair<const char*, const char*> cases[] = {
      {"a[1", "忽略规则 a[1 无效: 字符类“[”未闭合"},
      {" {a,b ", "忽略规则  {a,b  无效: 花括号“{”未闭合"},
      {"{a,{b}}", "忽略规则 {a,{b}} 无效: 不支持嵌套的花括号"},
      {"tail\\", "忽略规则 tail\\ 无效: 末尾的反斜杠后没有要转义的字符"},
      {"[z-a]", "忽略规则 [z-a] 无效: 字符范围 z-a 无效"},
  };
  for (const auto& [pattern, message] : cases) {
    // The valid pattern in front shows that the message picks out the bad one and that a single
    // bad one is enough to fail.
    auto matcher = build_ignore_matcher("/root", {"*.ok", pattern});
    ASSERT_FALSE(matcher) << pattern;
    EXPECT_EQ(matcher.error(), message);
  }
  // The first bad pattern of the list is the one reported.
  auto matcher = build_ignore_matcher("/root", {"[one", "{two"});
  ASSERT_FALSE(matcher);
  EXPECT_EQ(matcher.error(), "忽略规则 [one 无效: 字符类“[”未闭合");
  // Blank patterns are skipped, not errors.
  EXPECT_TRUE(build_ignore_matcher("/root", {"", "   ", "\u3000"}));
}

TEST(IgnoreMatcher, HostilePatternsStayFast) {
  // Backtracking matchers take exponential time here; ours is linear.
  auto matcher = build_ignore_matcher("/root", {"*a*a*a*a*a*a*a*a*a*a*a*a*b", "**/**/**/**/**/x"});
  ASSERT_TRUE(matcher);
  // With no b at the end there is no match, and a backtracking matcher would try every way of
  // sharing out the letters among the stars. No time is asserted; a slow matcher shows by the test
  // hanging.
  const std::string subject(4000, 'a');
  EXPECT_FALSE(matcher->excludes(subject, false));
  std::string deep;
  for (int i = 0; i < 200; ++i) deep += "d/";
  EXPECT_FALSE(matcher->excludes(deep + "y", false));
  // The same depth with the right ending does match, so long paths are really matched and not just
  // turned down.
  EXPECT_TRUE(matcher->excludes(deep + "x", false));
}

TEST(RuleSet, IgnoreFileLinesHaveCommentsNegationAndTrailingSpaces) {
  const RuleSet rules = RuleSet::parse(
      "# comment\n"
      "\n"
      "*.log\n"
      "!keep.log\n"
      "\\#literal\n"
      "\\!bang\n"
      "spaced   \n"
      "escaped\\ \n"
      "crlf.txt\r\n"
      "bad[\n"
      "/anchored\n");
  // Only "bad[" is a problem; the /anchored line after it still takes effect.
  ASSERT_EQ(rules.problems().size(), 1u);
  EXPECT_EQ(rules.match("x/a.log", false), Match::kIgnore);
  // The later line wins: *.log ignores the file first, then !keep.log takes it back.
  EXPECT_EQ(rules.match("x/keep.log", false), Match::kWhitelist);
  EXPECT_EQ(rules.match("#literal", false), Match::kIgnore);
  EXPECT_EQ(rules.match("# comment", false), Match::kNone);
  EXPECT_EQ(rules.match("!bang", false), Match::kIgnore);
  EXPECT_EQ(rules.match("spaced", false), Match::kIgnore);
  // Trailing blanks are dropped unless escaped, so this rule needs the blank in the name and
  // "escaped" alone does not match.
  EXPECT_EQ(rules.match("escaped ", false), Match::kIgnore);
  EXPECT_EQ(rules.match("escaped", false), Match::kNone);
  EXPECT_EQ(rules.match("crlf.txt", false), Match::kIgnore);
  EXPECT_EQ(rules.match("anchored", false), Match::kIgnore);
  EXPECT_EQ(rules.match("sub/anchored", false), Match::kNone);
}

TEST(EscapeGlob, AnEscapedAnchoredNameMatchesExactlyThatFile) {
  // Each name would go wrong if used as it is or puts blanks, control characters or wide text to
  // the test. "trail ", for one, would lose its last blank to trimming.
  const char* names[] = {"a[1].txt",    "a[1",   "x*y",       "q?.md",        "{a,b}",
                         "back\\slash", " lead", "trail ",    "tab\there",    "中 文",
                         "!bang",       "#hash", "new\nline", "sub/a[b].txt", "\u3000wide"};
  for (const char* name : names) {
    // The slash in front ties the name to the root; without it a plain name would match in
    // subfolders too, which the check with other/ rules out.
    auto matcher = build_ignore_matcher("/root", {"/" + escape_glob(name)});
    ASSERT_TRUE(matcher) << name << ": " << matcher.error();
    EXPECT_TRUE(matcher->excludes(name, false)) << name;
    EXPECT_FALSE(matcher->excludes(std::string("other/") + name, false)) << name;
  }
  auto matcher = build_ignore_matcher("/root", {"/" + escape_glob("a[1].txt")});
  // Unescaped, the class [1] would match this name, as the table above shows.
  EXPECT_FALSE(matcher->excludes("a1.txt", false));
  matcher = build_ignore_matcher("/root", {"/" + escape_glob("notes.txt")});
  EXPECT_FALSE(matcher->excludes("sub/notes.txt", false));
}

}  // namespace
}  // namespace zorvane
