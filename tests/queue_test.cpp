// The command queue, the event hub, the log sinks, the follower and the
// history follower: the paths every front end shares.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "app/app.h"
#include "app/command_queue.h"
#include "app/follower.h"
#include "app/history_follower.h"
#include "commands/requests.h"
#include "common/log.h"
#include "platform/headless/headless_shell.h"
#include "platform/linux/linux_os.h"
#include "testkit.h"

namespace zorvane {

// Failures show a history change as text.
void PrintTo(const HistoryChange& c, std::ostream* os) {
  *os << c.repo_id << " " << c.change << " v" << c.latest_seq << " (" << c.versions << ")";
}

namespace {

using namespace std::chrono_literals;

class QueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto reg = Registry::open(dir / "registry.db");
    ASSERT_TRUE(reg);
    app = std::make_unique<App>(dir.path(), std::move(*reg), Settings{}, os, shell);
  }

  testing::TempDir dir;
  LinuxOs os;
  HeadlessShell shell;
  // Declared last, so it is destroyed first, while the shell, the os and the folder still exist.
  std::unique_ptr<App> app;
};

// Each task raises running on entry and lowers it on exit, so a task that finds it above zero has
// caught another one in progress. Order is checked for each poster separately; how the four
// posters interleave is left open.
TEST_F(QueueTest, RunsTasksOneAtATimeInTheOrderEachPosterPosted) {
  constexpr int kPosters = 4;
  constexpr int kEach = 300;
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  std::mutex seen_mutex;
  std::vector<std::vector<int>> seen(kPosters);

  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p) {
    posters.emplace_back([&, p] {
      for (int n = 0; n < kEach; ++n) {
        // p and n are captured by value because the loops move on before the task runs; the rest
        // is shared by reference and outlives the tasks thanks to wait_idle.
        app->queue().post([&, p, n] {
          if (running.fetch_add(1) != 0) overlapped = true;
          // Gives other threads a chance to run while running is raised, so an overlap is more
          // likely to show.
          std::this_thread::yield();
          {
            std::lock_guard lock(seen_mutex);
            seen[p].push_back(n);
          }
          running.fetch_sub(1);
        });
        // Commands share the queue with plain tasks.
        if (n % 50 == 0) {
          // Posted for n = 0, 50, ... 250, six times for each poster. The answer callback only
          // reads running: it must be zero, since the callback too may not overlap a task.
          post_command(*app, "get_settings", Json::object(), [&](Result<Json> answer) {
            if (running.load() != 0) overlapped = true;
            EXPECT_TRUE(answer);
          });
        }
      }
    });
  }
  for (auto& t : posters) t.join();
  // The posters are joined first, so nothing more can be added; once the queue is idle, seen can
  // be read without its mutex.
  app->queue().wait_idle();
  EXPECT_FALSE(overlapped);
  for (int p = 0; p < kPosters; ++p) {
    ASSERT_EQ(seen[p].size(), static_cast<std::size_t>(kEach));
    for (int n = 0; n < kEach; ++n) ASSERT_EQ(seen[p][n], n) << "poster " << p;
  }
}

TEST_F(QueueTest, CommandsAnswerAsTheDispatchDoes) {
  struct Case {
    std::string command;
    Json args;
    bool ok;
    std::string message;
  };
  // A success, a failure from inside a known command, and a name that is not known: run_command
  // must hand back the same messages as the dispatch, unchanged.
  const std::vector<Case> cases = {
      {"get_settings", Json::object(), true, ""},
      {"list_files", {{"repoId", "nope"}}, false, "版本库不存在: Query returned no rows"},
      {"no_such_command", Json::object(), false, "未知命令: no_such_command"},
  };
  for (const Case& c : cases) {
    Result<Json> answer = run_command(*app, c.command, c.args);
    // Fatal, so that error() below is read only when the answer really holds an error.
    ASSERT_EQ(answer.has_value(), c.ok) << c.command;
    if (!c.ok) {
      EXPECT_EQ(answer.error(), c.message);
    }
  }
}

TEST_F(QueueTest, PostingNeverWaitsForTheWorkInProgress) {
  // Two gates control the timing: started tells the test that the task occupies the command
  // thread, and released keeps it there until the test lets go.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> started;
  app->queue().post([&] {
    started.set_value();
    released.wait();  // a long snapshot, say
  });
  started.get_future().wait();
  // Both calls return at once although the command thread is busy.
  std::promise<std::string> answer;
  // If this call waited for the running task, the test would hang here, because release is set
  // only further down.
  post_command(*app, "get_settings", Json::object(),
               [&](Result<Json> answered) { answer.set_value(answered ? "ok" : "failed"); });
  auto answered = answer.get_future();
  // A timeout is the expected result: the command must not overtake the blocked task or run on
  // another thread.
  EXPECT_EQ(answered.wait_for(200ms), std::future_status::timeout);
  release.set_value();
  EXPECT_EQ(answered.get(), "ok");
}

// Three entries are in play when stop comes: a task already running, which must finish; a waiting
// command, which must be answered with kStoppingMessage; and a waiting plain task, which is
// dropped.
TEST_F(QueueTest, StopFinishesTheRunningTaskAndAnswersTheWaitingCommands) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> started;
  bool finished = false;
  app->queue().post([&] {
    started.set_value();
    released.wait();
    finished = true;
  });
  started.get_future().wait();
  std::vector<std::string> answers;
  std::mutex answers_mutex;
  auto record = [&](Result<Json> answer) {
    std::lock_guard lock(answers_mutex);
    answers.push_back(answer ? "ran" : answer.error());
  };
  post_command(*app, "get_settings", Json::object(), record);
  bool dropped_task_ran = false;
  app->queue().post([&] { dropped_task_ran = true; });

  // stop waits for the running task, which in turn waits for release, so calling it on this thread
  // would deadlock.
  std::thread stopper([&] { app->queue().stop(); });
  // Gives stop time to take effect before the task ends; released too early, the queue could still
  // run the waiting entries.
  std::this_thread::sleep_for(50ms);
  release.set_value();
  stopper.join();
  EXPECT_TRUE(finished);
  EXPECT_FALSE(dropped_task_ran);
  // The answer must be recorded before this call returns, because answers is compared right after
  // it.
  post_command(*app, "get_settings", Json::object(), record);  // after stop: at once
  EXPECT_EQ(answers, (std::vector<std::string>{kStoppingMessage, kStoppingMessage}));
}

TEST(EventHubTest, ASlowSubscriberDelaysNeitherTheEmitterNorOthers) {
  EventHub hub;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> slow_calls{0};
  std::promise<void> entered;
  Subscription slow = hub.subscribe([&](const Event&) {
    // Only the first call may set the promise; a second set_value would throw.
    if (++slow_calls == 1) entered.set_value();
    released.wait();
  });
  testing::EventLog fast(hub);

  const std::vector<std::string> sent = {"repos-changed", "other", "repos-changed",
                                         "repos-changed"};
  for (std::size_t i = 0; i < sent.size(); ++i) {
    hub.emit(sent[i]);                        // returns at once although the slow one is stuck
    if (i == 0) entered.get_future().wait();  // the slow one is stuck from here on
    // Waiting after each emit empties the fast subscriber's backlog, so its repeated
    // "repos-changed" events are not merged and all four arrive.
    ASSERT_EQ(fast.wait_for(i + 1).size(), i + 1);
  }
  EXPECT_EQ(fast.wait_for(sent.size()), sent);

  // Must come before the drop below, which would otherwise wait forever for the stuck callback.
  release.set_value();
  slow = Subscription();  // waits for the call in progress, then stops
  // The first, then "other" and one "repos-changed": the last copy was still
  // pending when it came (or fewer, when the drop came first).
  EXPECT_GE(slow_calls.load(), 1);
  EXPECT_LE(slow_calls.load(), 3);
}

TEST(EventHubTest, ADroppedSubscriptionIsNeverCalledAgain) {
  EventHub hub;
  std::atomic<int> calls{0};
  {
    Subscription s = hub.subscribe([&](const Event&) { ++calls; });
    hub.emit("repos-changed");
    // Polls for up to 1 s (200 * 5 ms), so that the event is delivered before the block's end
    // drops the subscription.
    for (int i = 0; i < 200 && calls.load() == 0; ++i) std::this_thread::sleep_for(5ms);
  }
  const int before = calls.load();
  EXPECT_EQ(before, 1);
  hub.emit("repos-changed");
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(calls.load(), before);

  // Dropping itself from inside its own callback neither deadlocks nor
  // crashes.
  std::promise<void> done;
  // Shared, so that the callback can reach the subscription it belongs to. The emit comes after
  // the assignment, so the callback never sees it half set.
  auto self = std::make_shared<Subscription>();
  *self = hub.subscribe([&, self](const Event&) {
    *self = Subscription();
    // Runs after the subscription is gone but still uses the callback's captures, so the hub has
    // to keep the callback alive until it returns.
    done.set_value();
  });
  hub.emit("repos-changed");
  EXPECT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
}

TEST(LogSinkTest, SinksSeeEveryLineUntilRemoved) {
  std::vector<std::pair<LogStream, std::string>> seen;
  std::mutex mutex;
  {
    LogSinkHandle sink([&](LogStream stream, std::string_view line) {
      std::lock_guard lock(mutex);
      // The view is copied into a string because seen is read long after the logging call has
      // returned.
      seen.emplace_back(stream, std::string(line));
    });
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // The sink gets the line as passed, while the stream output carries an added newline.
    log_out("[auto] a -> v1 (+1 ~0 -0)");
    log_err("[auto] a/x: failed");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[auto] a -> v1 (+1 ~0 -0)\n");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[auto] a/x: failed\n");
  }
  ::testing::internal::CaptureStderr();
  log_err("after");
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(seen, (std::vector<std::pair<LogStream, std::string>>{
                      {LogStream::kOut, "[auto] a -> v1 (+1 ~0 -0)"},
                      {LogStream::kErr, "[auto] a/x: failed"}}));
}

TEST_F(QueueTest, TheFollowerPicksUpFoldersAndSettingsChangedElsewhere) {
  testing::EventLog events(app->events());
  // Created after the event log has subscribed, so no event it causes can be missed.
  Follower follower(*app);

  // Another process registers a folder (its own connection to registry.db).
  auto other = Registry::open(dir / "registry.db");
  ASSERT_TRUE(other);
  RepoRecord repo;
  repo.id = "0b5b1b5e-0000-4000-8000-000000000001";
  repo.name = "elsewhere";
  repo.path = (dir / "elsewhere").string();
  repo.created_at = 1;
  ASSERT_TRUE(other->insert_repo(repo));
  EXPECT_EQ(events.wait_for(1), std::vector<std::string>{"repos-changed"});

  // … and saves settings.
  Settings changed;
  changed.debounce_secs = 42;
  ASSERT_TRUE(write_settings_file(app->settings_path(), changed));
  events.wait_for(2);
  // Waits up to 4 s (400 * 10 ms) for the value itself, so the test does not depend on whether the
  // event or the new settings come first.
  for (int i = 0; i < 400 && app->settings_copy().debounce_secs != 42; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(app->settings_copy().debounce_secs, 42u);
  // Still two events: neither change was announced twice.
  EXPECT_EQ(events.wait_for(2).size(), 2u);
}

TEST(HistoryChangeTest, TellsAddedVersionsFromRemovedOnesAndFromTags) {
  struct Case {
    HistoryMark before, after;
    std::optional<std::string> change;
  };
  const std::vector<Case> cases = {
      {{3, 3, 7}, {3, 3, 7}, std::nullopt},  // only caches written
      {{3, 3, 7}, {4, 4, 7}, "recorded"},    // one new version
      {{3, 3, 7}, {5, 5, 9}, "recorded"},    // two, and a tag on one of them
      {{0, 0, 0}, {1, 1, 0}, "recorded"},    // the first
      {{3, 3, 7}, {3, 3, 8}, "tagged"},      // a tag set, moved or removed
      {{3, 3, 7}, {2, 3, 7}, "rewritten"},   // an old version pruned
      {{3, 3, 7}, {3, 5, 7}, "rewritten"},   // two pruned, two recorded since
      {{3, 3, 7}, {2, 2, 7}, "rewritten"},   // the newest removed
      {{3, 3, 7}, {1, 1, 0}, "rewritten"},   // the history replaced by another
  };
  for (const Case& c : cases) {
    EXPECT_EQ(history_change(c.before, c.after), c.change)
        << c.after.versions << " " << c.after.latest_seq << " " << c.after.tags;
  }
}

// What a history follower reports, in order.
class HistoryEvents {
 public:
  explicit HistoryEvents(EventHub& hub)
      : subscription_(hub.subscribe([this](const Event& event) {
          if (!event.history) return;
          std::lock_guard lock(mutex_);
          seen_.push_back(*event.history);
          arrived_.notify_all();
        })) {}
  std::vector<HistoryChange> wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    arrived_.wait_for(lock, 20s, [&] { return seen_.size() >= count; });
    return seen_;
  }
  std::vector<HistoryChange> so_far() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<HistoryChange> seen_;
  Subscription subscription_;
};

class HistoryFollowerTest : public testing::CliFolderTest {};

// Other processes record, tag and prune; the follower reports each kind of
// change once, and nothing for what leaves the history as it was (a file
// list writing its caches, a snapshot that finds no change).
TEST_F(HistoryFollowerTest, ReportsWhatOtherProcessesDoToAHistory) {
  EventHub hub;
  HistoryEvents events(hub);
  HistoryFollower follower(hub, 20ms);
  const std::string repo_id = id;
  follower.set_folders({{repo_id, folder()}});
  follower.settle();  // v1, from add_repo, is what it starts from

  ok("list_files");
  EXPECT_FALSE(snap()["created"]);
  testing::write_file(folder() / "a.txt", "a2");
  EXPECT_EQ(snap()["seq"], 2);
  auto seen = events.wait_for(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], (HistoryChange{repo_id, "recorded", 2, 2}));

  const std::int64_t v1 = ok("list_versions", {{"filePath", nullptr}})[1]["id"];
  ok("set_tag", {{"versionId", v1}, {"name", "keep"}});
  seen = events.wait_for(2);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1], (HistoryChange{repo_id, "tagged", 2, 2}));

  sql("DELETE FROM tags; DELETE FROM version_files WHERE version_id=" + std::to_string(v1) +
      "; DELETE FROM versions WHERE id=" + std::to_string(v1));
  seen = events.wait_for(3);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2], (HistoryChange{repo_id, "rewritten", 2, 1}));

  // Nothing more came in the meantime.
  follower.settle();
  EXPECT_EQ(events.so_far().size(), 3u);
}

// A folder is followed from when it is given; one taken off the list is not
// reported any more, and a folder without a vault yet reports its first
// version as recorded.
TEST_F(HistoryFollowerTest, FollowsTheFoldersItIsGiven) {
  EventHub hub;
  HistoryEvents events(hub);
  HistoryFollower follower(hub, 20ms);
  const std::filesystem::path fresh = home / "fresh";
  std::filesystem::create_directories(fresh);
  follower.set_folders({{"fresh", fresh}});
  follower.settle();

  testing::write_file(fresh / "x.txt", "x");
  const Json added = Json::parse(testing::run_cli({"call", "add_repo",
                                                   Json{{"path", fresh.string()},
                                                        {"name", "fresh"},
                                                        {"autoSnapshot", false},
                                                        {"extraGlobs", Json::array()}}
                                                       .dump()},
                                                  home.path())
                                     .out);
  auto seen = events.wait_for(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], (HistoryChange{"fresh", "recorded", 1, 1}));

  follower.set_folders({{std::string(id), folder()}});
  follower.settle();
  testing::write_file(fresh / "x.txt", "x2");
  testing::write_file(folder() / "a.txt", "a2");
  ASSERT_EQ(testing::run_cli(
                {"call", "take_snapshot",
                 Json{{"repoId", added["id"]}, {"message", ""}, {"includeLarge", false}}.dump()},
                home.path())
                .exit_code,
            0);
  EXPECT_EQ(snap()["seq"], 2);
  seen = events.wait_for(2);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].repo_id, std::string(id));
  follower.settle();
  EXPECT_EQ(events.so_far().size(), 2u);
}

}  // namespace
}  // namespace zorvane
