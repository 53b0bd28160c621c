/*
 * Compiles ignore patterns into rules and decides from them whether an entry is ignored, wanted or
 * left undecided. Text from ignore files goes through RuleSet::parse, which skips bad lines, while
 * the folder's own patterns go through build_ignore_matcher, which fails on the first bad one;
 * both rely on compile_rule. For ignore files, ignore_files_match climbs the chain of IgnoreDir
 * nodes from the entry's directory upwards, makes the path relative to each node, and combines the
 * answers by precedence. The rules of the global excludes file are passed in by the caller, and
 * git_global_excludes_path finds where that file lies.
 */
#include "store/ignore.h"

#include <cctype>
#include <cstdlib>
#include <optional>

#include "common/files.h"
#include "common/fill.h"
#include "text/trim.h"

namespace zorvane {

// The trailing '/' is removed before the search for other slashes, so "build/" still matches a
// directory of that name at any depth. "/build" loses its slash too but stays tied to the full
// relative path, so it matches "build" and not "src/build".
Result<IgnoreRule> compile_rule(std::string_view pattern, bool whitelist) {
  IgnoreRule rule;
  rule.whitelist = whitelist;
  std::string_view p = pattern;
  if (p.ends_with('/') && !p.ends_with("\\/")) {
    rule.dir_only = true;
    p.remove_suffix(1);
  }
  const bool anchored = p.starts_with('/');
  if (anchored) p.remove_prefix(1);
  rule.basename = !anchored && p.find('/') == std::string_view::npos;
  auto glob = Glob::compile(p);
  if (!glob) return fail(std::move(glob.error()));
  rule.glob = std::move(*glob);
  return rule;
}

// Rules keep the order of their lines, which match depends on. A backslash before a leading '#' or
// '!' hides it from the tests here, and the glob then takes the character literally.
RuleSet RuleSet::parse(std::string_view text) {
  RuleSet set;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    // Trailing spaces do not count unless a backslash protects them.
    while (line.ends_with(' ') && !line.ends_with("\\ ")) line.remove_suffix(1);
    if (line.empty() || line.starts_with('#')) continue;
    const bool whitelist = line.starts_with('!');
    if (whitelist) line.remove_prefix(1);
    auto rule = compile_rule(line, whitelist);
    if (!rule) {
      set.problems_.push_back(fill("{}: {}", line, rule.error()));
      continue;
    }
    set.rules_.push_back(std::move(*rule));
  }
  return set;
}

// Walks backwards so that the first hit is the last matching line: after "*.log" and "!keep.log",
// "keep.log" is wanted and "a.log" ignored. Only the entry itself is tested: "build/" does not
// match "build/x.o", so the caller must not enter an ignored directory.
Match RuleSet::match(std::string_view rel, bool is_dir) const {
  std::string_view name = rel;
  if (auto slash = rel.rfind('/'); slash != std::string_view::npos) name = rel.substr(slash + 1);
  for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
    if (it->dir_only && !is_dir) continue;
    if (it->glob.matches(it->basename ? name : rel)) {
      return it->whitelist ? Match::kWhitelist : Match::kIgnore;
    }
  }
  return Match::kNone;
}

Result<IgnoreMatcher> build_ignore_matcher(const std::filesystem::path&,
                                           const std::vector<std::string>& patterns) {
  IgnoreMatcher matcher;
  for (const std::string& pattern : patterns) {
    const std::string_view trimmed = trim_unicode_space(pattern);
    if (trimmed.empty()) continue;
    // Each pattern is an exclusion of the override set: no comment, no
    // re-inclusion — a leading '#' or '!' is part of the name.
    auto rule = compile_rule(trimmed, false);
    if (!rule) return fail(fill("忽略规则 {} 无效: {}", pattern, rule.error()));
    matcher.rules_.add(std::move(*rule));
  }
  return matcher;
}

// Gives "a*b c" as "a\*b[ ]c". Slashes are kept, so compile_rule still treats a bare name as
// matching at any depth. A leading '#' or '!' is not escaped: that suits build_ignore_matcher, but
// RuleSet::parse would read it as syntax.
std::string escape_glob(std::string_view literal) {
  std::string out;
  out.reserve(literal.size() + 4);
  for (std::size_t pos = 0; pos < literal.size();) {
    const std::size_t begin = pos;
    const char32_t c = next_utf8_char(literal, pos);
    const std::string_view bytes = literal.substr(begin, pos - begin);
    if (c == '\\' || c == '*' || c == '?' || c == '[' || c == ']' || c == '{' || c == '}') {
      out += '\\';
      out += bytes;
    } else if (c == '\n' || c == '\r') {
      // Stored pattern lists are split into lines: a line break can only be
      // stood for by '?'.
      out += '?';
    } else if (is_unicode_space(c)) {
      // Trimming would eat white space at either end; inside a class it stays.
      out += '[';
      out += bytes;
      out += ']';
    } else {
      out += bytes;
    }
  }
  return out;
}

// With strip 4, "src/a.c" becomes "a.c"; with prefix "proj/" it becomes "proj/src/a.c". In the
// second case the result points into `room` and is valid only until `room` is next changed. The
// min keeps substr from throwing when `rel` is shorter than `strip`.
std::string_view IgnoreDir::to_local(std::string_view rel, std::string& room) const {
  if (prefix.empty()) return rel.substr(std::min(strip, rel.size()));
  room.assign(prefix);
  room += rel;
  return room;
}

namespace {

std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// A relative XDG_CONFIG_HOME is passed over in favour of HOME. The path is empty when neither
// helps, which callers must check before appending to it.
std::filesystem::path xdg_config_home() {
  std::string xdg = env_or_empty("XDG_CONFIG_HOME");
  if (!xdg.empty() && xdg.front() == '/') return xdg;
  std::string home = env_or_empty("HOME");
  if (home.empty()) return {};
  return std::filesystem::path(home) / ".config";
}

// core.excludesFile from one Git configuration file, if it sets it.
std::optional<std::string> excludes_file_setting(const std::filesystem::path& config) {
  auto text = read_whole_file(config);
  if (!text) return std::nullopt;
  std::optional<std::string> found;
  bool in_core = false;
  std::size_t start = 0;
  while (start < text->size()) {
    std::size_t end = text->find('\n', start);
    if (end == std::string::npos) end = text->size();
    std::string line(trim_unicode_space(std::string_view(*text).substr(start, end - start)));
    start = end + 1;
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line[0] == '[') {
      std::string section =
          line.substr(1, line.find(']') == std::string::npos ? 0 : line.find(']') - 1);
      for (char& c : section) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      in_core = trim_unicode_space(section) == "core";
      continue;
    }
    if (!in_core) continue;
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key(trim_unicode_space(std::string_view(line).substr(0, eq)));
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (key != "excludesfile") continue;
    std::string value(trim_unicode_space(std::string_view(line).substr(eq + 1)));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    // No early return: a later setting in the same file replaces an earlier one.
    found = value;
  }
  return found;
}

}  // namespace

std::filesystem::path git_global_excludes_path() {
  const std::filesystem::path config_home = xdg_config_home();
  const std::string home = env_or_empty("HOME");
  // Git reads the XDG file first and ~/.gitconfig after it; the later wins.
  std::optional<std::string> setting;
  if (!config_home.empty()) setting = excludes_file_setting(config_home / "git" / "config");
  if (!home.empty()) {
    if (auto s = excludes_file_setting(std::filesystem::path(home) / ".gitconfig")) setting = s;
  }
  if (setting && !setting->empty()) {
    if (setting->starts_with("~/") && !home.empty()) {
      // Both characters of "~/" must go: joining a path that starts with '/' would discard the
      // home directory.
      return std::filesystem::path(home) / setting->substr(2);
    }
    return *setting;
  }
  if (config_home.empty()) return {};
  return config_home / "git" / "ignore";
}

// A null `dir` gives kNone, since no directory takes part.
Match ignore_files_match(const IgnoreDir* dir, const RuleSet& global, std::string_view rel,
                         bool is_dir) {
  bool any_git = false;
  // The climb starts at the deepest directory, so whether a work tree encloses the entry must be
  // known before the first .gitignore is consulted.
  for (const IgnoreDir* n = dir; n; n = n->parent.get()) {
    if (n->has_git) {
      any_git = true;
      break;
    }
  }
  Match dot = Match::kNone, git = Match::kNone, exclude = Match::kNone;
  const IgnoreDir* git_root = nullptr;
  std::string room;  // for paths made relative to a directory above the root
  for (const IgnoreDir* n = dir; n; n = n->parent.get()) {
    // Each kind of file keeps the first decision met, which is the nearest one. `.ignore` files
    // are still consulted above the work-tree root, the Git files are not.
    const bool check_dot = dot == Match::kNone && !n->dot_ignore.empty();
    const bool check_git = any_git && !git_root &&
                           ((git == Match::kNone && !n->gitignore.empty()) ||
                            (exclude == Match::kNone && !n->git_exclude.empty()));
    if (check_dot || check_git) {
      const std::string_view local = n->to_local(rel, room);
      if (check_dot) dot = n->dot_ignore.match(local, is_dir);
      if (check_git) {
        if (git == Match::kNone) git = n->gitignore.match(local, is_dir);
        if (exclude == Match::kNone) exclude = n->git_exclude.match(local, is_dir);
      }
    }
    // Set after the node's own rules were matched, so the work-tree root's .gitignore and exclude
    // file still count and those of directories above it do not.
    if (n->has_git && !git_root) git_root = n;
  }
  if (dot != Match::kNone) return dot;
  if (git != Match::kNone) return git;
  if (exclude != Match::kNone) return exclude;
  if (any_git && git_root && !global.empty()) {
    // Global patterns are matched relative to the work-tree root, so "/out" there means `out`
    // directly inside it, wherever the folder root lies.
    return global.match(git_root->to_local(rel, room), is_dir);
  }
  return Match::kNone;
}

}  // namespace zorvane
