// Ignore rules: the folder's patterns (global ones from the settings, then
// the folder's extra globs) and the ignore files found in and above it.
//
// Precedence, in one place — for every entry below the folder root:
//   1. The folder's patterns. Each one only excludes (it is an override
//      exclusion): a matched entry is skipped and nothing brings it back.
//   2. Ignore files, as in a version-control checkout:
//        - `.ignore` files of the entry's directory and every directory above
//          it (above the folder root too); the nearest file with a matching
//          line decides;
//        - only inside a Git work tree (a directory at or above the entry has
//          a `.git`): `.gitignore` files up to the work-tree root, nearest
//          first, then `.git/info/exclude`, then the user's global excludes
//          file (core.excludesFile, else $XDG_CONFIG_HOME/git/ignore);
//        - any `.ignore` decision beats any Git decision;
//        - within one file the last matching line wins; a line starting with
//          '!' marks the entry as wanted (re-included).
//   3. Hidden entries (a name starting with '.') are skipped unless step 2
//      marked them as wanted.
// A skipped directory is not entered, so nothing below it can come back.
//
// Every rule set here is immutable once built and may be shared by threads.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "store/glob.h"

namespace zorvane {

enum class Match { kNone, kIgnore, kWhitelist };

// One line of gitignore syntax, compiled.
struct IgnoreRule {
  Glob glob;
  bool whitelist = false;  // a '!' line of an ignore file
  bool dir_only = false;   // trailing '/'
  bool basename = false;   // no '/' in the pattern: matches the name at any depth
};

// Parses the pattern part of a line (after any '!'): trailing '/', leading
// '/', and whether it names a path or a name at any depth.
Result<IgnoreRule> compile_rule(std::string_view pattern, bool whitelist);

// The rules of one ignore file (or of the folder's patterns), matched with
// paths relative to the directory they belong to.
class RuleSet {
 public:
  RuleSet() = default;
  // Parses ignore-file text. Lines that do not compile are left out; the
  // problems are kept for whoever has to report them.
  static RuleSet parse(std::string_view text);
  void add(IgnoreRule rule) { rules_.push_back(std::move(rule)); }
  bool empty() const { return rules_.empty(); }
  const std::vector<std::string>& problems() const { return problems_; }

  // The decision of the last matching rule.
  Match match(std::string_view rel, bool is_dir) const;

 private:
  std::vector<IgnoreRule> rules_;
  std::vector<std::string> problems_;
};

// The folder's own patterns: the global patterns of the settings followed by
// the folder's extra globs. Every pattern excludes.
class IgnoreMatcher {
 public:
  bool excludes(std::string_view rel, bool is_dir) const {
    return rules_.match(rel, is_dir) == Match::kIgnore;
  }

 private:
  friend Result<IgnoreMatcher> build_ignore_matcher(const std::filesystem::path& root,
                                                    const std::vector<std::string>& patterns);
  RuleSet rules_;
};

// Fails with "忽略规则 {} 无效: {}" (the pattern as listed, the problem) for
// the first pattern that does not compile.
Result<IgnoreMatcher> build_ignore_matcher(const std::filesystem::path& root,
                                           const std::vector<std::string>& patterns);

// Escapes glob characters so a pattern matches exactly this text.
std::string escape_glob(std::string_view literal);

// The ignore files of one directory, linked to those of the directories
// above it. Directories without any ignore file share their parent's node.
struct IgnoreDir {
  std::shared_ptr<const IgnoreDir> parent;
  // How to turn a path relative to the folder root into one relative to this
  // directory: strip `strip` leading bytes (below the root), or put `prefix`
  // in front (a directory above the root).
  std::size_t strip = 0;
  std::string prefix;
  RuleSet dot_ignore;   // .ignore
  RuleSet gitignore;    // .gitignore
  RuleSet git_exclude;  // .git/info/exclude, for a work-tree root
  bool has_git = false;

  // The path relative to this directory: a part of `rel`, or made in `room`.
  std::string_view to_local(std::string_view rel, std::string& room) const;
};

// The Git user's global excludes: core.excludesFile from the Git
// configuration ($XDG_CONFIG_HOME/git/config, ~/.gitconfig), else
// $XDG_CONFIG_HOME/git/ignore (~/.config/git/ignore).
std::filesystem::path git_global_excludes_path();

// The decision of the ignore files (step 2 above) for an entry whose parent
// directory is `dir`. `global` is the global excludes file's rules.
Match ignore_files_match(const IgnoreDir* dir, const RuleSet& global, std::string_view rel,
                         bool is_dir);

}  // namespace zorvane
