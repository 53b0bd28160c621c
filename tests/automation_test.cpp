/*
 * Checks which folders are watched and what a snapshot of all folders does. The fixture joins a
 * real registry in a temporary directory to a fake operating system that only records watches.
 * Tests change the registry or the settings, call sync_watchers or snapshot_all, and then compare
 * the set of live watches, the number of attempts, the printed lines or the stored versions.
 */
#include "app/automation.h"

#include <gtest/gtest.h>

#include <set>

#include "app/app.h"
#include "platform/headless/headless_shell.h"
#include "store/vault.h"
#include "testkit.h"

namespace zorvane {
namespace {

using testing::TempDir;
using testing::write_file;

// Operating-system services whose watches are only recorded; they can be
// told to refuse.
class FakeOs : public OsServices {
 public:
  // Its root is in live exactly from construction to destruction, so the set shows which watchers
  // exist. It holds one entry per root, so two watches on the same root could not be told apart.
  // FakeOs must outlive its watches, because the destructor writes to it.
  struct Watch : TreeWatch {
    Watch(FakeOs& p, std::string r) : platform(p), root(std::move(r)) {
      platform.live.insert(root);
    }
    ~Watch() override { platform.live.erase(root); }
    FakeOs& platform;
    std::string root;
  };
  Status open_in_file_manager(const std::string&) override { return {}; }
  Result<std::unique_ptr<TreeWatch>> watch_tree(const std::filesystem::path& root,
                                                std::function<void(TreeChange)>) override {
    // Counted before the refusal, so started is the number of attempts and not of successes. The
    // change callback is dropped: no change is ever reported to the app here.
    ++started;
    if (refuse) return fail("No such file or directory (os error 2)");
    return std::unique_ptr<TreeWatch>(std::make_unique<Watch>(*this, root.string()));
  }

  std::set<std::string> live;
  int started = 0;
  bool refuse = false;
};

class Automation : public ::testing::Test {
 protected:
  // HOME points into the temporary directory, so a lookup of it during a test stays away from the
  // user's real one.
  void SetUp() override {
    ::setenv("HOME", (dir / "home").c_str(), 1);
    auto reg = Registry::open(dir / "registry.db");
    ASSERT_TRUE(reg);
    app = std::make_unique<App>(dir.path(), std::move(*reg), Settings{}, platform, shell);
    // Without this call sync_watchers starts nothing, as AOneShotProcessStartsNoWatchers shows.
    app->automation().enable();
  }
  void TearDown() override { app->automation().stop(std::chrono::seconds(5)); }

  // Creates the folder and its registry row directly, with no watcher yet. The caller picks
  // created_at because the registry's order depends on it. EXPECT is used since ASSERT cannot
  // return from a function with a result.
  RepoRecord add(const std::string& name, std::int64_t created_at, bool auto_snapshot = true,
                 bool paused = false) {
    RepoRecord r;
    r.id = "id-" + name;
    r.name = name;
    r.path = (dir / name).string();
    r.auto_snapshot = auto_snapshot;
    r.paused = paused;
    r.created_at = created_at;
    std::filesystem::create_directories(r.path);
    EXPECT_TRUE(app->registry().insert_repo(r));
    return r;
  }
  // Changes a copy and puts it back whole, so the other settings keep their values. The tests then
  // call sync_watchers themselves.
  void set(const std::function<void(Settings&)>& change) {
    Settings s = app->settings_copy();
    change(s);
    app->replace_settings(s);
  }

  // Members are destroyed in reverse order: app goes first, while the platform its watches refer
  // to, the shell and the directory still exist.
  TempDir dir;
  FakeOs platform;
  HeadlessShell shell;
  std::unique_ptr<App> app;
};

TEST_F(Automation, SyncWatchersFollowsSwitchesPausingAndTheGlobalSwitch) {
  const auto a = add("a", 1);
  const auto manual_only = add("manual-only", 2, /*auto_snapshot=*/false);
  const auto b = add("b", 3);
  sync_watchers(*app);
  EXPECT_EQ(platform.live, (std::set<std::string>{a.path, b.path}));

  // The last argument is the paused state: true ends the watch on b, and false further down brings
  // it back. The automatic switch stays on both times.
  ASSERT_TRUE(app->registry().set_paused(b.id, true, true));
  sync_watchers(*app);
  EXPECT_EQ(platform.live, (std::set<std::string>{a.path}));

  set([](Settings& s) { s.auto_snapshot_enabled = false; });
  sync_watchers(*app);
  EXPECT_TRUE(platform.live.empty());

  set([](Settings& s) { s.auto_snapshot_enabled = true; });
  ASSERT_TRUE(app->registry().set_paused(b.id, true, false));
  sync_watchers(*app);
  EXPECT_EQ(platform.live, (std::set<std::string>{a.path, b.path}));

  // A running watcher keeps its interval: a new debounce restarts nothing.
  const int started = platform.started;
  set([](Settings& s) { s.debounce_secs = 9; });
  sync_watchers(*app);
  // The live set would look the same after a stop and a restart; only the count of starts can show
  // that nothing was restarted.
  EXPECT_EQ(platform.started, started);
  (void)manual_only;
}

TEST_F(Automation, AFolderThatCannotBeWatchedIsTriedAgainLater) {
  const auto a = add("a", 1);
  platform.refuse = true;
  // Said once, not at every retry.
  const std::string line = "[watch] " + a.path + ": No such file or directory (os error 2)\n";
  ::testing::internal::CaptureStderr();
  sync_watchers(*app);
  sync_watchers(*app);
  sync_watchers(*app);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), line);
  // Each sync tried again although only the first one printed a line.
  EXPECT_EQ(platform.started, 3);
  EXPECT_TRUE(platform.live.empty());
  platform.refuse = false;
  ::testing::internal::CaptureStderr();
  sync_watchers(*app);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(platform.live, (std::set<std::string>{a.path}));

  // Once it has run, a new failure is worth a line again.
  set([](Settings& s) { s.auto_snapshot_enabled = false; });
  // This sync while the switch is off ends the running watch. Without it the folder would still be
  // watched, and the refusal below would never be met.
  sync_watchers(*app);
  set([](Settings& s) { s.auto_snapshot_enabled = true; });
  platform.refuse = true;
  ::testing::internal::CaptureStderr();
  sync_watchers(*app);
  sync_watchers(*app);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), line);
}

// Only paths at or below .zorvane directly inside the root are ignored. Longer names that contain
// it, the same name deeper down and a root whose own path contains it still count, as does a
// change with no paths. One path that counts is enough for the whole batch, and a slash at the end
// of the root makes no difference.
TEST(BatchCounts, OnlyTheFolderOwnDataDirectoryIsLeftOut) {
  struct Case {
    const char* root;
    std::vector<std::vector<std::string>> batch;  // the paths of each change
    bool counts;
  };
  const Case cases[] = {
      {"/f", {{"/f/a.txt"}}, true},
      {"/f", {{"/f/report.zorvane.txt"}}, true},
      {"/f", {{"/f/.zorvane-notes/a.txt"}}, true},
      {"/f", {{"/f/sub/.zorvane/x"}}, true},
      {"/my.zorvane/f", {{"/my.zorvane/f/a.txt"}}, true},
      {"/f", {{}}, true},  // events were lost
      {"/f", {{"/f/.zorvane"}}, false},
      {"/f", {{"/f/.zorvane/objects/ab/cd"}, {"/f/.zorvane/metadata.db-wal"}}, false},
      {"/f/", {{"/f/.zorvane/metadata.db"}}, false},
      {"/f", {{"/f/.zorvane/metadata.db"}, {"/f/b.txt"}}, true},
  };
  for (const Case& c : cases) {
    std::vector<TreeChange> batch;
    for (const auto& paths : c.batch) batch.push_back(TreeChange{paths});
    EXPECT_EQ(batch_counts(batch, c.root), c.counts)
        << c.root << " " << ::testing::PrintToString(c.batch);
  }
}

TEST_F(Automation, UnregisteredFoldersLoseTheirWatchers) {
  const auto a = add("a", 1);
  const auto b = add("b", 2);
  sync_watchers(*app);
  // Only the row goes; the automation is not told, so drop_unregistered has to find the stale
  // watcher by comparing with the registry.
  ASSERT_TRUE(app->registry().delete_repo(a.id));
  app->automation().drop_unregistered();
  EXPECT_EQ(platform.live, (std::set<std::string>{b.path}));
}

TEST_F(Automation, AOneShotProcessStartsNoWatchers) {
  add("a", 1);
  // The second App reads the same registry file, so it does have a folder it could watch; with an
  // empty registry a count of 0 would prove nothing.
  auto reg = Registry::open(dir / "registry.db");
  ASSERT_TRUE(reg);
  App one_shot(dir.path(), std::move(*reg), Settings{}, platform, shell);
  sync_watchers(one_shot);
  EXPECT_EQ(platform.started, 0);
}

TEST_F(Automation, RemovingAFolderDropsItsWatcherOnly) {
  const auto a = add("a", 1);
  const auto b = add("b", 2);
  sync_watchers(*app);
  app->automation().forget(a.id);
  EXPECT_EQ(platform.live, (std::set<std::string>{b.path}));
  // Forgetting an id that has no watcher is harmless.
  app->automation().forget("never-watched");
  EXPECT_EQ(platform.live, (std::set<std::string>{b.path}));
}

// The folders are added out of order, so "first" (10) printed before "second" (20) proves the
// sorting by created_at. "second" has its automatic switch off and is still included, while
// "paused" is skipped although 5 would put it first.
TEST_F(Automation, SnapshotAllSnapshotsActiveFoldersInRegistryOrder) {
  const auto second = add("second", 20, /*auto_snapshot=*/false);
  const auto first = add("first", 10);
  const auto paused = add("paused", 5, true, /*paused=*/true);
  const auto broken = add("broken", 30);
  const auto quiet = add("quiet", 40);
  write_file(std::filesystem::path(first.path) / "a.txt", "a");
  write_file(std::filesystem::path(second.path) / "b.txt", "b");
  write_file(std::filesystem::path(second.path) / "c.txt", "c");
  write_file(std::filesystem::path(paused.path) / "p.txt", "p");
  // Removed after registration, so the registry still lists it. The failure is one line on stderr
  // and does not spoil the run for the others.
  std::filesystem::remove_all(broken.path);

  testing::EventLog events(app->events());
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  snapshot_all(*app);
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(out, "[manual] first -> v1 (+1 ~0 -0)\n[manual] second -> v1 (+2 ~0 -0)\n");
  EXPECT_EQ(err, "[manual] broken: 目录不存在: " + broken.path + "\n");
  // One event covers the whole run, not one per folder.
  EXPECT_EQ(events.wait_for(1), std::vector<std::string>{"repos-changed"});

  // The paused folder held a file, so a count of 0 versions shows that it was skipped and not
  // merely empty.
  auto db = open_vault(paused.path).value();
  auto count = db.prepare("SELECT COUNT(*) FROM versions");
  ASSERT_TRUE(count->step().value());
  EXPECT_EQ(count->column_int64(0), 0);
  auto first_db = open_vault(first.path).value();
  auto version = first_db.prepare("SELECT kind, message FROM versions");
  ASSERT_TRUE(version->step().value());
  EXPECT_EQ(version->column_text(0), "manual");
  EXPECT_EQ(version->column_text(1), "托盘/快捷键快照");
  (void)quiet;  // no files, no version, no line

  // Nothing changed: no lines, yet the event again.
  ::testing::internal::CaptureStdout();
  snapshot_all(*app);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  // The log counts from its creation, so 2 means one more event from the second run.
  EXPECT_EQ(events.wait_for(2).size(), 2u);
}

}  // namespace
}  // namespace zorvane
