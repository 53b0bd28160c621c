// The `zorvane-cli watch` daemon on real folders, with real time: saves
// settle into one automatic version; switches, pausing and the minimum
// interval hold versions back; folders added by another process are picked
// up; SIGTERM ends it cleanly. (Slow by nature: it waits for quiet times.)
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "common/json.h"
#include "common/sqlite.h"
#include "testkit.h"

namespace zorvane {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using testing::write_file;

class WatchDaemon : public ::testing::Test {
 protected:
  Json ok(const std::string& command, const Json& args = Json::object()) {
    auto r = testing::run_cli({"call", command, args.dump()}, home.path());
    EXPECT_EQ(r.exit_code, 0) << command << ": " << r.err;
    return r.exit_code == 0 ? Json::parse(r.out) : Json();
  }
  Json add(const std::string& name, bool auto_snapshot = true) {
    write_file(home / name / "a.txt", "first");
    return ok("add_repo", {{"path", (home / name).string()},
                           {"name", name},
                           {"autoSnapshot", auto_snapshot},
                           {"extraGlobs", Json::array()}});
  }
  // (kind, seq) of every version of a folder.
  std::vector<std::pair<std::string, std::int64_t>> versions(const std::string& name) {
    auto db = Db::open(home / name / ".zorvane/metadata.db").value();
    auto stmt = db.prepare("SELECT kind, seq FROM versions ORDER BY seq");
    std::vector<std::pair<std::string, std::int64_t>> out;
    while (stmt->step().value()) out.emplace_back(stmt->column_text(0), stmt->column_int64(1));
    return out;
  }
  void start() {
    daemon = std::make_unique<testing::BackgroundProcess>(
        std::vector<std::string>{ZORVANE_CLI_PATH, "watch"}, testing::cli_env(home.path()),
        home / "out.txt", home / "err.txt");
    std::this_thread::sleep_for(500ms);  // watches in place
  }
  std::string out() { return testing::read_file(home / "out.txt"); }

  TempDir home;
  std::unique_ptr<testing::BackgroundProcess> daemon;
};

TEST_F(WatchDaemon, SavesSettleIntoOneAutomaticVersion) {
  ok("save_settings", {{"settings", {{"debounceSecs", 2}, {"minIntervalSecs", 0}}}});
  add("f");
  add("manual", /*auto_snapshot=*/false);
  const Json paused = add("paused");
  ok("set_repo_paused", {{"repoId", paused["id"]}, {"paused", true}});
  start();

  for (int i = 0; i < 4; ++i) {
    write_file(home / "f/a.txt", "save " + std::to_string(i));
    write_file(home / "manual/a.txt", "save " + std::to_string(i));
    write_file(home / "paused/a.txt", "save " + std::to_string(i));
    std::this_thread::sleep_for(500ms);
  }
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(versions("f").size(), 1u) << "too early: quiet time is 2 s after the last save";
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(versions("f"),
            (std::vector<std::pair<std::string, std::int64_t>>{{"manual", 1}, {"auto", 2}}));
  EXPECT_EQ(out(), "[auto] f -> v2 (+0 ~1 -0)\n");
  // The snapshot's own writes inside .zorvane cause nothing more.
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(versions("f").size(), 2u);
  EXPECT_EQ(versions("manual").size(), 1u);
  EXPECT_EQ(versions("paused").size(), 1u);

  // Resuming elsewhere starts the watcher again; a folder added by another
  // process is picked up without a restart.
  ok("set_repo_paused", {{"repoId", paused["id"]}, {"paused", false}});
  add("late");
  std::this_thread::sleep_for(1500ms);
  write_file(home / "paused/a.txt", "resumed");
  write_file(home / "late/a.txt", "changed");
  std::this_thread::sleep_for(3500ms);
  EXPECT_EQ(versions("paused").size(), 2u);
  EXPECT_EQ(versions("late").size(), 2u);

  // Within the minimum interval, and with the global switch off: nothing.
  ok("save_settings", {{"settings", {{"debounceSecs", 2}, {"minIntervalSecs", 600}}}});
  std::this_thread::sleep_for(1500ms);
  write_file(home / "f/a.txt", "too soon");
  std::this_thread::sleep_for(3500ms);
  EXPECT_EQ(versions("f").size(), 2u);
  ok("save_settings", {{"settings", {{"autoSnapshotEnabled", false}, {"minIntervalSecs", 0}}}});
  std::this_thread::sleep_for(1500ms);
  write_file(home / "f/a.txt", "switched off");
  std::this_thread::sleep_for(3500ms);
  EXPECT_EQ(versions("f").size(), 2u);

  EXPECT_EQ(daemon->stop(SIGTERM), 0);
  EXPECT_EQ(testing::read_file(home / "err.txt"), "");
}

TEST_F(WatchDaemon, FoldersAndTheDataDirectoryReachedThroughLinks) {
  // The data directory kept elsewhere, and a folder registered through a link.
  std::filesystem::create_directories(home / "elsewhere/data");
  std::filesystem::create_directory_symlink(home / "elsewhere/data", home / "com.zorvane.app");
  ok("save_settings", {{"settings", {{"debounceSecs", 1}, {"minIntervalSecs", 0}}}});
  write_file(home / "real/a.txt", "first");
  std::filesystem::create_directory_symlink(home / "real", home / "linked");
  ok("add_repo", {{"path", (home / "linked").string()},
                  {"name", "linked"},
                  {"autoSnapshot", true},
                  {"extraGlobs", Json::array()}});
  start();

  // Another process adds a folder: the daemon sees the registry change.
  add("late");
  std::this_thread::sleep_for(1500ms);
  write_file(home / "real/a.txt", "changed");
  write_file(home / "late/a.txt", "changed");
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(versions("linked").size(), 2u);
  EXPECT_EQ(versions("late").size(), 2u);
  EXPECT_EQ(daemon->stop(SIGTERM), 0);
  EXPECT_EQ(testing::read_file(home / "err.txt"), "");
}

// The inotify watches a process holds (one per directory watched).
int inotify_watches(int pid) {
  int count = 0;
  const auto fds = std::filesystem::path("/proc") / std::to_string(pid) / "fdinfo";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(fds, ec)) {
    std::ifstream info(entry.path());  // a descriptor closed meanwhile reads as nothing
    for (std::string line; std::getline(info, line);) count += line.starts_with("inotify wd:");
  }
  return count;
}

// Polls for up to ten seconds.
template <class Condition>
bool eventually(Condition&& condition) {
  for (int i = 0; i < 200; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return condition();
}

TEST_F(WatchDaemon, OneDaemonWatchesAndAnotherTakesOverWhenItIsKilled) {
  ok("save_settings", {{"settings", {{"debounceSecs", 1}, {"minIntervalSecs", 0}}}});
  add("f");
  start();
  // The first holds the lease once it watches the folder (on a busy machine
  // that may take longer than start() waits).
  ASSERT_TRUE(eventually([&] { return inotify_watches(daemon->pid()) > 1; }));
  auto second = std::make_unique<testing::BackgroundProcess>(
      std::vector<std::string>{ZORVANE_CLI_PATH, "watch"}, testing::cli_env(home.path()),
      home / "out2.txt", home / "err2.txt");
  const std::string aside = "[watch] 另一个 Zorvane 进程正在自动快照；它退出后本进程继续监视\n";
  ASSERT_TRUE(eventually([&] { return testing::read_file(home / "err2.txt") == aside; }))
      << testing::read_file(home / "err2.txt");
  // The second watches its data directory only (once its follower has
  // started, a moment after it stepped aside), the first the folder's
  // directories too.
  EXPECT_TRUE(eventually([&] { return inotify_watches(second->pid()) == 1; }));
  EXPECT_TRUE(eventually([&] { return inotify_watches(daemon->pid()) > 1; }));

  write_file(home / "f/a.txt", "one change");
  ASSERT_TRUE(eventually([&] { return versions("f").size() == 2; }));
  std::this_thread::sleep_for(2s);  // a second snapshot would be due by now
  EXPECT_EQ(versions("f").size(), 2u);
  EXPECT_EQ(out(), "[auto] f -> v2 (+0 ~1 -0)\n");
  EXPECT_EQ(inotify_watches(second->pid()), 1);  // still aside

  // The first ends without a word: the second takes over.
  daemon->stop(SIGKILL);
  const std::string resumed = aside + "[watch] 继续监视，自动快照恢复\n";
  ASSERT_TRUE(eventually([&] { return testing::read_file(home / "err2.txt") == resumed; }))
      << testing::read_file(home / "err2.txt");
  ASSERT_TRUE(eventually([&] { return inotify_watches(second->pid()) > 1; }));
  write_file(home / "f/a.txt", "another change");
  ASSERT_TRUE(eventually([&] { return versions("f").size() == 3; }));
  EXPECT_EQ(testing::read_file(home / "out2.txt"), "[auto] f -> v3 (+0 ~1 -0)\n");
  EXPECT_EQ(second->stop(SIGTERM), 0);
}

TEST_F(WatchDaemon, PrunesAfterAnAutomaticSnapshotAtMostOnceAnHour) {
  // Every version a month keeps, and pruning on: the two older versions of a
  // month a year back go after the next automatic snapshot.
  ok("save_settings", {{"settings",
                        {{"debounceSecs", 1},
                         {"minIntervalSecs", 0},
                         {"retention",
                          {{"enabled", true},
                           {"keepAllHours", 0},
                           {"keepDailyDays", 0},
                           {"keepWeeklyWeeks", 0}}}}}});
  const Json repo = add("f");
  for (const char* text : {"second", "third"}) {
    write_file(home / "f/a.txt", text);
    ok("take_snapshot", {{"repoId", repo["id"]}, {"message", ""}, {"includeLarge", false}});
  }
  {
    auto db = Db::open(home / "f/.zorvane/metadata.db").value();
    ASSERT_TRUE(db.exec("UPDATE versions SET created_at = 1700000000 + seq * 3600"));
  }
  start();
  auto wait_for = [&](const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!done() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(100ms);
    return done();
  };
  write_file(home / "f/a.txt", "fourth");
  ASSERT_TRUE(wait_for([&] { return out().find("[prune]") != std::string::npos; })) << out();
  const std::string line = out().substr(out().find("[prune]"));
  EXPECT_TRUE(line.starts_with("[prune] f: 删除 2 个旧版本，释放 ") && line.ends_with(" B\n"))
      << line;
  EXPECT_EQ(versions("f"),
            (std::vector<std::pair<std::string, std::int64_t>>{{"manual", 3}, {"auto", 4}}));

  // Within the hour the next automatic version prunes nothing, though v4
  // is now the older of two versions of its month.
  write_file(home / "f/a.txt", "fifth");
  ASSERT_TRUE(wait_for([&] { return versions("f").size() == 3; })) << out();
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(versions("f").size(), 3u);
  EXPECT_EQ(out().find("[prune]"), out().rfind("[prune]"));
}

TEST_F(WatchDaemon, SnapshotAllCommand) {
  add("one");
  write_file(home / "one/b.txt", "new");
  auto r = testing::run_cli({"snapshot-all"}, home.path());
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "[manual] one -> v2 (+1 ~0 -0)\n");
}

}  // namespace
}  // namespace zorvane
