/*
 * Checks how the data directory is chosen, created and protected at start-up, and what is reported
 * when that fails. Some tests call the functions in this process; the others run the command-line
 * program with a temporary directory as its data home and judge it by exit code, output and the
 * files it leaves.
 */
#include "app/app.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "platform/headless/headless_shell.h"
#include "platform/linux/linux_os.h"
#include "testkit.h"

namespace zorvane {
namespace {

using testing::run_cli;
using testing::TempDir;

// An absolute XDG_DATA_HOME wins. An empty or relative one counts as unset and HOME decides, which
// must itself be absolute; otherwise there is no directory.
TEST(UserDataDir, FollowsXdgThenHome) {
  struct Case {
    std::map<std::string, std::string> env;
    std::optional<std::filesystem::path> expected;
  };
  const Case cases[] = {
      {{{"XDG_DATA_HOME", "/x/data"}, {"HOME", "/home/u"}}, "/x/data/com.zorvane.app"},
      {{{"XDG_DATA_HOME", ""}, {"HOME", "/home/u"}}, "/home/u/.local/share/com.zorvane.app"},
      {{{"XDG_DATA_HOME", "relative/dir"}, {"HOME", "/home/u"}},
       "/home/u/.local/share/com.zorvane.app"},
      {{{"HOME", "/home/u"}}, "/home/u/.local/share/com.zorvane.app"},
      {{{"XDG_DATA_HOME", "/x"}}, "/x/com.zorvane.app"},
      {{}, std::nullopt},
      {{{"HOME", ""}}, std::nullopt},
      {{{"HOME", "not/absolute"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    // Returns nullptr for a missing variable and a pointer to "" for an empty one, as the real
    // getenv does. The pointers stay valid because the map outlives the call.
    auto getenv = [&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    };
    EXPECT_EQ(user_data_dir(getenv), c.expected);
  }
}

TEST(StartApp, FirstStartCreatesDirectoryAndRegistryButNoSettingsFile) {
  TempDir home;
  ::setenv("XDG_DATA_HOME", (home / "deep/er").c_str(), 1);
  LinuxOs os;
  HeadlessShell shell;
  auto app = start_app(os, shell);
  ::unsetenv("XDG_DATA_HOME");
  // Asserted after the unsetenv, because a failed ASSERT returns at once and would leave the
  // variable set for later tests.
  ASSERT_TRUE(app) << app.error();
  const auto dir = home / "deep/er/com.zorvane.app";
  EXPECT_EQ((*app)->data_dir(), dir);
  EXPECT_EQ((*app)->settings_path(), dir / "settings.json");
  EXPECT_TRUE(std::filesystem::exists(dir / "registry.db"));
  EXPECT_FALSE(std::filesystem::exists(dir / "settings.json"));
  // The defaults live in memory only; the missing file is not an error.
  EXPECT_EQ((*app)->settings_copy(), Settings{});
  auto rows = (*app)->registry().list_repo_rows();
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty());
}

TEST(StartApp, FatalMessagesWhenTheDataDirectoryIsUnusable) {
  TempDir home;
  testing::write_file(home / "file", "not a directory");

  // XDG_DATA_HOME below a regular file: the directory cannot be created.
  auto r = run_cli({"call", "get_settings"}, home / "file");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.last_err_line(), "无法创建应用数据目录");
  // Failures go to stderr, so stdout stays empty for a caller that reads the answer from it.
  EXPECT_EQ(r.out, "");

  // Neither XDG_DATA_HOME nor HOME: there is no data directory at all.
  r = testing::run_process({ZORVANE_CLI_PATH, "call", "get_settings"}, {});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.last_err_line(), "无法获取应用数据目录");
}

// The mask drops the file type but keeps the setuid, setgid and sticky bits, so a stray one fails
// the comparison too. If stat fails, the zeroed struct gives 0.
mode_t permissions_of(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The data directory names every managed folder: it and its files are
// their owner's alone whatever the umask, and an older, open one is
// tightened at the next start.
TEST(StartApp, TheDataDirectoryIsItsOwnersAlone) {
  TempDir home;
  const auto dir = home / "com.zorvane.app";
  auto expect_private = [&](const std::string& when) {
    EXPECT_EQ(permissions_of(dir), 0700u) << when;
    for (const char* name :
         {"registry.db", "registry.db-wal", "registry.db-shm", "settings.json"}) {
      // SQLite's -wal and -shm files come and go with its connections, so they are checked only
      // when present.
      if (std::filesystem::exists(dir / name)) {
        EXPECT_EQ(permissions_of(dir / name), 0600u) << when << ": " << name;
      }
    }
    EXPECT_TRUE(std::filesystem::exists(dir / "settings.json")) << when;
  };
  // With a umask of 0 nothing is masked off, so the tight modes must come from the program itself.
  const mode_t saved = ::umask(0);  // inherited by the program
  const auto saved_settings = run_cli({"call", "save_settings", R"({"settings":{}})"}, home.path());
  ::umask(saved);
  ASSERT_EQ(saved_settings.exit_code, 0) << saved_settings.err;
  expect_private("created");

  for (const char* name : {"registry.db", "settings.json"}) ::chmod((dir / name).c_str(), 0644);
  ::chmod(dir.c_str(), 0755);
  // get_settings only reads, so it is the start itself that must tighten the modes, not a save.
  ASSERT_EQ(run_cli({"call", "get_settings"}, home.path()).exit_code, 0);
  expect_private("an older directory, at the next start");
}

// The 4096 bytes lack SQLite's file header, and SQLite's own message must reach the user without
// any wrapping.
TEST(StartApp, ARegistryThatIsNotADatabaseEndsStartUpWithSqliteText) {
  TempDir home;
  testing::write_file(home / "com.zorvane.app/registry.db", std::string(4096, 'x'));
  auto r = run_cli({"call", "get_settings"}, home.path());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.last_err_line(), "file is not a database");
}

}  // namespace
}  // namespace zorvane
