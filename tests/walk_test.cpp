#include "store/walk.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <optional>
#include <random>
#include <set>

#include "testkit.h"

namespace zorvane {
namespace {

using testing::TempDir;
using testing::write_file;

// Points HOME and XDG_CONFIG_HOME at a scratch directory so the user's own
// Git configuration never leaks into a test.
class WalkTest : public ::testing::Test {
 protected:
  // With XDG_CONFIG_HOME unset, Git's settings are looked up below HOME, which is inside the
  // scratch directory as well.
  void SetUp() override {
    ::setenv("HOME", (scratch / "home").c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    std::filesystem::create_directories(scratch / "home");
    std::filesystem::create_directories(root());
  }
  std::filesystem::path root() const { return scratch / "outer/folder"; }

  // Returns the relative paths sorted, so callers must write their expected names in byte order;
  // the order of the walk itself has its own test. The checks are EXPECT because ASSERT cannot be
  // used in a function that returns a value. A failed walk gives an empty list.
  std::vector<std::string> walk(const std::vector<std::string>& patterns = {}) {
    auto matcher = build_ignore_matcher(root(), patterns);
    EXPECT_TRUE(matcher) << matcher.error();
    auto files = walk_folder(root(), *matcher);
    EXPECT_TRUE(files) << files.error();
    std::vector<std::string> rels;
    if (files) {
      for (const auto& f : *files) rels.push_back(f.rel);
    }
    std::sort(rels.begin(), rels.end());
    return rels;
  }
  void file(const std::string& rel, const std::string& content = "x") {
    write_file(root() / rel, content);
  }

  TempDir scratch;
};

using Names = std::vector<std::string>;

TEST_F(WalkTest, HiddenEntriesAreSkippedUnlessAnIgnoreFileWantsThem) {
  file("a.txt");
  file(".hidden");
  file(".config/inside.txt");
  file("sub/.secret");
  file(".zorvane/metadata.db");
  file(".keep");
  file(".ignore", "!.keep\n");
  // The rule "!.keep" brings back that one name only. The .ignore file is hidden itself and stays
  // out, and so does what lies inside hidden directories.
  EXPECT_EQ(walk(), (Names{".keep", "a.txt"}));
}

TEST_F(WalkTest, SymbolicLinksAreNeitherFollowedNorYielded) {
  file("real/a.txt");
  write_file(scratch / "outside/secret.txt", "s");
  std::filesystem::create_symlink(root() / "real", root() / "dirlink");
  std::filesystem::create_symlink(scratch / "outside", root() / "outlink");
  std::filesystem::create_symlink(root() / "real/a.txt", root() / "filelink");
  std::filesystem::create_symlink(root() / "nowhere", root() / "dangling");
  // The linked file appears once, under its real path. Links to a directory, to a place outside
  // the root and to nothing are all passed over without an error.
  EXPECT_EQ(walk(), (Names{"real/a.txt"}));
}

TEST_F(WalkTest, IgnoreFilePrecedence) {
  // Deeper .ignore rules win over shallower ones.
  file(".ignore", "*.txt\n");
  file("top.txt");
  file("keep/.ignore", "!*.txt\n");
  file("keep/a.txt");
  // Outside a Git work tree, .gitignore means nothing.
  file("g/.gitignore", "*.md\n");
  file("g/readme.md");
  // The folder's patterns beat any re-inclusion.
  file("keep/x.log");
  file("keep/.gitignore", "!x.log\n");
  // top.txt falls to the root's "*.txt", while keep/a.txt is brought back by the deeper file.
  // g/readme.md stays because there is no .git here, and keep/x.log is dropped by the pattern
  // passed in.
  EXPECT_EQ(walk({"*.log"}), (Names{"g/readme.md", "keep/a.txt"}));
}

TEST_F(WalkTest, GitRulesApplyInsideAWorkTree) {
  // A bare .git directory is enough for the tree to count as a work tree; no repository is
  // initialised here.
  std::filesystem::create_directories(root() / ".git/info");
  write_file(root() / ".git/info/exclude", "*.excluded\n");
  // The "~" stands for HOME, so the global rules are read from the scratch directory.
  write_file(scratch / "home/.gitconfig", "[core]\n\texcludesFile = ~/global-ignore\n");
  write_file(scratch / "home/global-ignore", "*.global\n");
  file(".gitignore", "*.md\nbuild/\n");
  file("a.md");
  file("b.excluded");
  file("c.global");
  file("build/out.bin");
  file("ok.txt");
  // .ignore beats .gitignore, whatever the depth.
  file("docs/.gitignore", "!*.md\n");
  file("docs/guide.md");
  file(".ignore", "!a.md\n");
  // Each exclusion has its own source: the exclude file, the global file and the root's
  // .gitignore. a.md returns through .ignore, and docs/guide.md through the deeper .gitignore.
  EXPECT_EQ(walk(), (Names{"a.md", "docs/guide.md", "ok.txt"}));
}

TEST_F(WalkTest, IgnoreFilesAboveTheRootCount) {
  // Rules are matched relative to the directory of their file. The one with a slash is tied to
  // `outer` and hits only folder/only-here.txt, not the file of that name in sub; "*.skip" has no
  // slash and applies at any depth.
  write_file(scratch / "outer/.ignore", "*.skip\nfolder/only-here.txt\n");
  file("a.skip");
  file("only-here.txt");
  file("sub/only-here.txt");
  file("b.txt");
  EXPECT_EQ(walk(), (Names{"b.txt", "sub/only-here.txt"}));

  // The unclosed bracket makes the whole walk fail instead of being skipped, and the error must
  // name the ignore file.
  write_file(scratch / "outer/.ignore", "[broken\n");
  auto matcher = build_ignore_matcher(root(), {});
  auto files = walk_folder(root(), *matcher);
  ASSERT_FALSE(files);
  EXPECT_NE(files.error().find(".ignore"), std::string::npos) << files.error();
}

TEST_F(WalkTest, RecordsCarrySizeTimeAndEscapedNames) {
  file("sized.bin", std::string(1234, 'z'));
  file("old.txt");
  const auto old = root() / "old.txt";
  // A time before 1970 is recorded as 0, not as a negative number.
  utimbuf times{-100, -100};
  ASSERT_EQ(::utime(old.c_str(), &times), 0);
  utimbuf later{1700000000, 1700000000};
  ASSERT_EQ(::utime((root() / "sized.bin").c_str(), &later), 0);
  // The byte 0xff cannot occur in UTF-8, so the recorded name spells it as the four characters
  // \xff, while the absolute path keeps the raw byte.
  write_file(root() / "bad\xff name.txt", "raw");

  auto matcher = build_ignore_matcher(root(), {});
  auto files = walk_folder(root(), *matcher);
  ASSERT_TRUE(files) << files.error();
  ASSERT_EQ(files->size(), 3u);
  for (const auto& f : *files) {
    if (f.rel == "sized.bin") {
      EXPECT_EQ(f.size, 1234u);
      EXPECT_EQ(f.mtime, 1700000000);
    } else if (f.rel == "old.txt") {
      EXPECT_EQ(f.mtime, 0);
    } else {
      EXPECT_EQ(f.rel, "bad\\xff name.txt");
      EXPECT_EQ(testing::read_file(f.abs), "raw");  // the real name still opens it
    }
  }
}

// Files come in byte order of their recorded paths, whatever order the
// file system lists them in: a directory sorts as its name followed by '/',
// so "a.b" comes before the files of "a", and those before "a0"; a name
// that is not UTF-8 sorts by its escaped form.
TEST_F(WalkTest, FilesComeInByteOrderOfTheirPaths) {
  for (const char* rel : {"a/1", "a/2", "a/b/3", "a/b/c/4", "d/5", "6", "7", "a/8", "a.b", "a0",
                          "a-/x", "Z", "\\xff\\x41", "b\\c", "\xe4\xb8\xad/\xe6\x96\x87"}) {
    file(rel);
  }
  file(std::string("n\xff"));  // recorded as the text n\xff
  // A directory that is not UTF-8, below another: its files are recorded
  // under its escaped name and found under its real one.
  file(std::string("a/m\xfe/in"), "deep");
  auto matcher = build_ignore_matcher(root(), {});
  auto files = walk_folder(root(), *matcher);
  ASSERT_TRUE(files) << files.error();
  std::vector<std::string> got;
  for (const auto& f : *files) {
    got.push_back(f.rel);
    if (f.rel == "a/m\\xfe/in") {
      EXPECT_EQ(testing::read_file(f.abs), "deep");
    }
  }
  std::vector<std::string> expected = got;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(got, expected);
  EXPECT_EQ(got.size(), 17u);
  EXPECT_NE(std::find(got.begin(), got.end(), "a/m\\xfe/in"), got.end());
  // The listing alone gives the same order; its directories hold the files.
  auto listing = list_folder(root(), *matcher);
  ASSERT_TRUE(listing);
  ASSERT_EQ(listing->files.size(), got.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(listing->files[i].rel, got[i]);
    const std::string& abs = listing->files[i].abs;
    EXPECT_EQ(abs.substr(0, abs.rfind('/')), listing->dirs[listing->dir_of[i]]);
  }
  // Its metadata read afterwards is what the walk read while listing.
  auto stamped = read_stamps(std::move(*listing));
  ASSERT_TRUE(stamped);
  ASSERT_EQ(stamped->size(), files->size());
  for (std::size_t i = 0; i < files->size(); ++i) {
    const FileRecord &a = (*files)[i], &b = (*stamped)[i];
    EXPECT_EQ(std::tie(a.rel, a.abs, a.size, a.mtime, a.mode),
              std::tie(b.rel, b.abs, b.size, b.mtime, b.mode));
    EXPECT_EQ(a.stamp, b.stamp) << a.rel;
  }
}

// What the listing found and is gone or replaced before its metadata is
// read is left out; what is still there gets its metadata as it is then.
TEST_F(WalkTest, MetadataIsReadAfterTheListing) {
  file("keep.txt", "1");
  file("gone.txt", "2");
  file("replaced", "3");
  file("sub/in.txt", "4");
  auto matcher = build_ignore_matcher(root(), {});
  auto listing = list_folder(root(), *matcher);
  ASSERT_TRUE(listing);
  ASSERT_EQ(listing->files.size(), 4u);
  std::filesystem::remove(root() / "gone.txt");
  std::filesystem::remove(root() / "replaced");
  // The name exists again but is now a directory, so it must not come back as a file record.
  std::filesystem::create_directory(root() / "replaced");
  // The listed path sub/in.txt no longer exists, and moved/in.txt is not picked up because the
  // second step looks at listed files only.
  std::filesystem::rename(root() / "sub", root() / "moved");
  file("keep.txt", "grown");
  auto files = read_stamps(std::move(*listing));
  ASSERT_TRUE(files) << files.error();
  ASSERT_EQ(files->size(), 1u);
  EXPECT_EQ((*files)[0].rel, "keep.txt");
  // The listing saw one byte; 5 is the length of "grown", written after it.
  EXPECT_EQ((*files)[0].size, 5u);
  struct stat st {};
  ASSERT_EQ(::stat((root() / "keep.txt").c_str(), &st), 0);
  EXPECT_EQ((*files)[0].stamp, stamp_of(st));
}

// A walk holds no descriptor per level: a tree far deeper than the
// open-file limit is walked, also when only a few descriptors are free.
TEST_F(WalkTest, DepthIsNotLimitedByTheOpenFileLimit) {
  // One descriptor per level would need 400 of them, far more than either headroom below allows.
  constexpr int kDepth = 400;
  std::filesystem::path deep = root();
  std::string rel;
  std::vector<std::string> expected;
  for (int i = 0; i < kDepth; ++i) {
    deep /= "d";
    rel += "d/";
    // Puts a file at depths 50, 100 and so on up to 400, eight in all, so a walk that gives up
    // part of the way down loses some of them.
    if (i % 50 == 49) {
      write_file(deep / "f.txt", "x");
      expected.push_back(rel + "f.txt");
    }
  }
  std::filesystem::create_directories(deep);
  file("top.txt");
  expected.push_back("top.txt");
  std::sort(expected.begin(), expected.end());

  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // Each entry of /proc/self/fd is a descriptor open in this process, so the limit can be set
  // relative to what the test program already uses.
  const auto in_use = static_cast<rlim_t>(std::distance(
      std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator()));
  for (const rlim_t headroom : {rlim_t{100}, rlim_t{8}}) {
    // Only the soft limit is lowered. The hard limit stays as it was, because without privileges
    // it could not be raised again.
    rlimit low{in_use + headroom, saved.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    auto matcher = build_ignore_matcher(root(), {});
    auto files = walk_folder(root(), *matcher);
    // Restored before the result is checked: a failed ASSERT leaves the test at once and would
    // leave the low limit to the tests after it.
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_TRUE(files) << "with " << headroom << " descriptors free: " << files.error();
    std::vector<std::string> got;
    for (const auto& f : *files) got.push_back(f.rel);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, expected) << "with " << headroom << " descriptors free";
  }
}

// The caller's work beside the walk runs exactly once and before the walk
// returns, whether it is quick, takes as long as the walk, or the walk
// fails; the walk finds what it finds without it. The work's thread helps
// with the subdirectories afterwards, so the folder has many.
TEST_F(WalkTest, WorkBesideTheWalkRunsOnceWhateverTheWalkDoes) {
  for (int d = 0; d < 40; ++d) {
    for (int f = 0; f < 3; ++f) file("d" + std::to_string(d) + "/s/f" + std::to_string(f));
  }
  file("top.txt");
  auto matcher = build_ignore_matcher(root(), {});
  const auto alone = walk_folder(root(), *matcher);
  ASSERT_TRUE(alone) << alone.error();
  ASSERT_EQ(alone->size(), 121u);
  auto rels = [](const std::vector<FileRecord>& files) {
    std::vector<std::string> out;
    for (const auto& f : files) out.push_back(f.rel);
    return out;
  };
  // Quick work, and work as long as the walk itself (another walk).
  for (const bool slow : {false, true}) {
    std::atomic<int> runs{0};
    std::optional<Result<std::vector<FileRecord>>> inner;
    const auto beside = [&] {
      if (slow) inner = walk_folder(root(), *matcher);
      runs.fetch_add(1);
    };
    const auto helped = walk_folder(root(), *matcher, beside);
    EXPECT_EQ(runs.load(), 1) << slow;
    ASSERT_TRUE(helped) << helped.error();
    EXPECT_EQ(rels(*helped), rels(*alone)) << slow;
    if (slow) {
      ASSERT_TRUE(inner && *inner);
      EXPECT_EQ(rels(**inner), rels(*alone));
    }
  }
  std::atomic<int> runs{0};
  const auto failed = walk_folder(root() / "missing", *matcher, [&] { runs.fetch_add(1); });
  EXPECT_FALSE(failed);
  EXPECT_EQ(runs.load(), 1);
}

// Git itself is the oracle for .gitignore semantics: on generated trees the
// walk must list exactly what `git ls-files --others --exclude-standard`
// lists (hidden files aside, which the walk leaves out by design).
TEST_F(WalkTest, AgreesWithGitOnGeneratedTrees) {
  // The rules overlap on purpose: many exclude what another re-includes, so their order and the
  // depth of their file decide the outcome.
  const std::vector<std::string> lines = {
      "*.log",     "!important.log",  "build/", "/top.txt", "docs/*.md", "**/cache",  "a/**/z.txt",
      "*.tmp",     "!keep.tmp",       "sub*/",  "x?.txt",   "[ab]*.c",   "[!c]*.h",   "deep/**",
      "*~",        "\\#hash",         "foo/",   "!foo/",    "d1/d2",     "/d1/*.txt", "**/*.bin",
      "!**/cache", "name with space", "*.c",    "!b*.c",    "/sub1",     "z.txt",     "cache/",
      "# comment",
  };
  const std::vector<std::string> dirs = {"",    "a",     "a/b",    "build",    "docs",
                                         "d1",  "d1/d2", "cache",  "sub1",     "sub2",
                                         "foo", "deep",  "deep/x", "a/b/cache"};
  const std::vector<std::string> names = {
      "top.txt",  "a.log", "important.log", "z.txt", "x1.txt",    "xx.txt",
      "a1.c",     "b2.c",  "c3.c",          "d.h",   "c.h",       "k.tmp",
      "keep.tmp", "f~",    "#hash",         "v.bin", "readme.md", "name with space",
      "plain"};

  std::size_t excluded_by_git = 0;
  // A fixed seed makes a failing round come up again on the next run.
  std::mt19937 rng(7);
  // Gives an index from 0 to n - 1, both included; n must not be 0, or n - 1 would wrap around.
  auto pick = [&](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
  };
  for (int round = 0; round < 40; ++round) {
    std::filesystem::remove_all(root());
    std::filesystem::create_directories(root());
    for (int i = 0; i < 40; ++i) {
      const std::string& dir = dirs[pick(dirs.size())];
      // The same path can be drawn twice and is then just written again, so a round has at most 40
      // files.
      const std::string rel = (dir.empty() ? "" : dir + "/") + names[pick(names.size())];
      file(rel);
    }
    const int ignore_files = 1 + static_cast<int>(pick(3));
    for (int i = 0; i < ignore_files; ++i) {
      std::string text;
      const int count = 2 + static_cast<int>(pick(6));
      for (int k = 0; k < count; ++k) text += lines[pick(lines.size())] + "\n";
      // About half of the rule files go to the root, where they affect the whole tree; the others
      // land in any of the directories. A second one for the same directory replaces the first.
      const std::string& dir = pick(2) == 0 ? dirs[0] : dirs[pick(dirs.size())];
      file((dir.empty() ? "" : dir + "/") + ".gitignore", text);
    }
    // Git has to run with the scratch HOME and without the system configuration, or the machine's
    // own ignore rules would change the expected list.
    auto git =
        testing::run_process({"/usr/bin/git", "-C", root().string(), "init", "-q"},
                             {{"HOME", (scratch / "home").string()}, {"GIT_CONFIG_NOSYSTEM", "1"}});
    ASSERT_EQ(git.exit_code, 0) << git.err;
    git = testing::run_process(
        {"/usr/bin/git", "-C", root().string(), "ls-files", "--others", "--exclude-standard"},
        {{"HOME", (scratch / "home").string()},
         {"GIT_CONFIG_NOSYSTEM", "1"},
         {"GIT_CONFIG_PARAMETERS", "'core.quotepath'='false'"}});
    ASSERT_EQ(git.exit_code, 0) << git.err;
    std::vector<std::string> expected;
    std::size_t start = 0;
    // Relies on ls-files ending each path with a line break, the last one too.
    while (start < git.out.size()) {
      const auto nl = git.out.find('\n', start);
      std::string line = git.out.substr(start, nl - start);
      start = nl + 1;
      if (line.front() == '"') line = line.substr(1, line.size() - 2);  // quoted names
      // Drops paths with a hidden part at the start or after a slash, among them the .gitignore
      // files, which Git lists as untracked.
      if (line.find("/.") != std::string::npos || line.starts_with('.')) continue;
      expected.push_back(line);
    }
    std::sort(expected.begin(), expected.end());
    std::size_t on_disk = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root())) {
      // Counts the same kind of files as `expected`, hidden ones and Git's own data aside, so the
      // difference is what the rules excluded.
      on_disk += e.is_regular_file() && !e.path().filename().string().starts_with('.') &&
                 e.path().string().find("/.git/") == std::string::npos;
    }
    excluded_by_git += on_disk - expected.size();
    // Collects the rule files of this round for the failure message, which would otherwise show
    // only differing names.
    std::string listing;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root())) {
      if (e.path().filename() == ".gitignore")
        listing += e.path().string() + ":\n" + testing::read_file(e.path());
    }
    ASSERT_EQ(walk(), expected) << "round " << round << "\n" << listing;
  }
  // The generated rules must really have excluded things, or the
  // comparison proves nothing.
  EXPECT_GT(excluded_by_git, 100u);
}

}  // namespace
}  // namespace zorvane
