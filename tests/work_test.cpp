// Long work: its progress on the event hub, cancelling it in every phase,
// the commands that run under the tracker, the command line's progress
// line on a terminal, and the tracker, its controls and the hub's
// replacing queues under many threads at once.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "app/work.h"
#include "commands/requests.h"
#include "common/log.h"
#include "platform/headless/headless_shell.h"
#include "platform/linux/linux_os.h"
#include "store/gc.h"
#include "store/restore.h"
#include "store/snapshot.h"
#include "store/vault.h"
#include "store/verify.h"
#include "testkit.h"

namespace zorvane {

// Events as a failing test prints them.
void PrintTo(const Event& e, std::ostream* os) {
  *os << e.name;
  if (!e.work) return;
  const WorkProgress& w = *e.work;
  *os << "{run " << w.run << " " << w.state << " " << phase_name(w.figures.phase) << " "
      << w.figures.files_done << "/" << w.figures.files_total << " seq " << w.seq << "}";
}

namespace {

using namespace std::chrono_literals;
using testing::write_file;

// Every "work-progress" event a hub delivers, in order.
class WorkEvents {
 public:
  explicit WorkEvents(EventHub& hub)
      : subscription_(hub.subscribe([this](const Event& event) {
          if (!event.work) return;
          std::lock_guard lock(mutex_);
          seen_.push_back(*event.work);
          arrived_.notify_all();
        })) {}
  // Waits up to 10 s for an event that `wanted` accepts.
  bool wait_for(const std::function<bool(const WorkProgress&)>& wanted) {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, 10s,
                             [&] { return std::any_of(seen_.begin(), seen_.end(), wanted); });
  }
  std::vector<WorkProgress> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<WorkProgress> seen_;
  Subscription subscription_;  // last: stops before the rest goes
};

int phase_rank(WorkPhase phase) {
  return static_cast<int>(phase);
}

class WorkTest : public testing::FolderTest {
 protected:
  void put_files(int count, const std::string& content) {
    for (int i = 0; i < count; ++i)
      write_file(at("f" + std::to_string(i) + ".txt"), content + std::to_string(i));
  }
  std::int64_t versions() {
    auto db = open_vault(repo.path).value();
    auto stmt = db.prepare("SELECT COUNT(*) FROM versions");
    EXPECT_TRUE(stmt->step().value());
    return stmt->column_int64(0);
  }

  EventHub hub;
  // Publishes at once and often, so short runs of a test are seen.
  WorkTracker tracker{hub, 0ms, 2ms};
  Settings settings;
};

// The events of a run arrive in order — phases never go back, counts never
// go back within a phase — reach the phase's total, and end with the run's
// final state and the version it recorded.
TEST_F(WorkTest, ProgressArrivesInOrderAndReachesItsTotal) {
  put_files(30, "content ");
  WorkEvents events(hub);
  SnapshotHooks hooks;
  // The run waits at two points until the page would have seen it there,
  // so at least two running events come before the last, however fast the
  // machine reads.
  bool walk_seen = false;
  hooks.after_walk = [&] {
    walk_seen = events.wait_for([](const WorkProgress& p) { return p.state == "running"; });
  };
  hooks.reading = [](const std::string&) { std::this_thread::sleep_for(1ms); };
  bool total_seen = false;
  hooks.after_hashing = [&] {
    total_seen = events.wait_for([](const WorkProgress& p) {
      return p.figures.phase == WorkPhase::kReading && p.figures.files_done == 30 &&
             p.figures.files_total == 30;
    });
  };
  WorkTicket ticket = tracker.begin(repo.id, "snapshot");
  auto r = snapshot_folder(repo, "manual", "", false, settings, &hooks, ticket.control());
  ASSERT_TRUE(r && r->created);
  finish_ticket(ticket, r, *r->seq);
  EXPECT_TRUE(walk_seen);
  EXPECT_TRUE(total_seen);
  ASSERT_TRUE(events.wait_for([](const WorkProgress& p) { return p.state == "done"; }));

  const auto seen = events.seen();
  ASSERT_GE(seen.size(), 3u);
  for (std::size_t i = 1; i < seen.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i].run, seen[0].run);
    EXPECT_EQ(seen[i].repo_id, repo.id);
    EXPECT_EQ(seen[i].kind, "snapshot");
    const auto& a = seen[i - 1].figures;
    const auto& b = seen[i].figures;
    EXPECT_LE(phase_rank(a.phase), phase_rank(b.phase));
    if (a.phase == b.phase) {
      EXPECT_LE(a.files_done, b.files_done);
      EXPECT_LE(a.bytes_done, b.bytes_done);
    }
    EXPECT_EQ(seen[i - 1].state, "running");
  }
  EXPECT_EQ(seen.back().state, "done");
  EXPECT_EQ(seen.back().seq, 1);
  EXPECT_TRUE(tracker.running().empty());
}

// A quick run that records nothing sends nothing at all; one that records a
// version sends only its final event.
TEST_F(WorkTest, AQuietRunSendsNothingExtra) {
  EventHub quiet_hub;
  // A quiet period no run here comes near, even on a busy machine.
  WorkTracker patient(quiet_hub, 5s);
  WorkEvents events(quiet_hub);
  put_files(3, "x");
  for (int round = 0; round < 2; ++round) {
    WorkTicket ticket = patient.begin(repo.id, "snapshot");
    auto r = snapshot_folder(repo, "manual", "", false, settings, nullptr, ticket.control());
    ASSERT_TRUE(r);
    finish_ticket(ticket, r, r->created ? *r->seq : 0);
  }
  ASSERT_TRUE(events.wait_for([](const WorkProgress& p) { return p.state == "done"; }));
  std::this_thread::sleep_for(300ms);
  const auto seen = events.seen();
  ASSERT_EQ(seen.size(), 1u);  // the first run's version; the second changed nothing
  EXPECT_EQ(seen[0].seq, 1);
}

// A cancel through the tracker, as the cancel command sends it, in each
// phase of a snapshot: no version, a history verify accepts, the run ends
// as "cancelled", and the next run on the folder is not held up by it.
TEST_F(WorkTest, ACancelInEachPhaseCommitsNothing) {
  put_files(4, "base ");
  ASSERT_TRUE(snapshot_folder(repo, "manual", "", false, settings));
  struct Case {
    const char* phase;
    std::function<void()> SnapshotHooks::*hook = nullptr;
    bool while_reading = false;
  };
  const Case cases[] = {{"walking", &SnapshotHooks::after_walk},
                        {"reading", nullptr, true},
                        {"storing", &SnapshotHooks::after_hashing},
                        {"recording", &SnapshotHooks::before_record}};
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.phase);
    put_files(4, "round " + std::to_string(++round) + " ");
    WorkEvents events(hub);
    SnapshotHooks hooks;
    std::atomic<bool> asked{false};
    auto cancel = [&] {
      if (!asked.exchange(true)) {
        // As a user would: the run is on screen when it is cancelled.
        EXPECT_TRUE(events.wait_for([](const WorkProgress& p) { return p.state == "running"; }));
        EXPECT_EQ(tracker.cancel(repo.id), 1u);
      }
    };
    if (c.while_reading)
      hooks.reading = [&](const std::string&) { cancel(); };
    else
      hooks.*c.hook = cancel;
    WorkTicket ticket = tracker.begin(repo.id, "snapshot");
    auto r = snapshot_folder(repo, "manual", "", false, settings, &hooks, ticket.control());
    finish_ticket(ticket, r);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kSnapshotCancelled);
    EXPECT_EQ(versions(), 1);
    EXPECT_TRUE(verify_folder(repo.path).ok());
    EXPECT_TRUE(events.wait_for([](const WorkProgress& p) { return p.state == "cancelled"; }));
  }
  WorkTicket next = tracker.begin(repo.id, "snapshot");
  auto r = snapshot_folder(repo, "manual", "", false, settings, nullptr, next.control());
  ASSERT_TRUE(r && r->created);
  EXPECT_EQ(r->seq, 2);
  EXPECT_EQ(r->modified, 4);
}

// A rollback cancelled in its first snapshot changes nothing on disk; a
// clean-up and a verify stop with their own messages.
TEST_F(WorkTest, RollbackCleanUpAndVerifyStopWhenCancelled) {
  write_file(at("a.txt"), "one");
  ASSERT_TRUE(snapshot_folder(repo, "manual", "", false, settings));
  write_file(at("a.txt"), "two");
  {
    auto vault = open_vault(repo.path).value();
    VaultHandle handle(std::move(vault));
    WorkControl control;
    control.cancel();
    auto r = rollback_folder(handle, repo, settings, std::nullopt, 1, &control);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kSnapshotCancelled);
  }
  EXPECT_EQ(testing::read_file(at("a.txt")), "two");
  EXPECT_EQ(versions(), 1);

  WorkControl gc;
  gc.cancel();
  auto freed = collect_garbage(repo.path, &gc);
  ASSERT_FALSE(freed);
  EXPECT_EQ(freed.error(), kGcCancelled);

  WorkControl check;
  check.cancel();
  const VerifyReport report = verify_folder(repo.path, &check);
  ASSERT_EQ(report.problems.size(), 1u);
  EXPECT_EQ(report.problems[0].what, kVerifyCancelled);
  EXPECT_TRUE(verify_folder(repo.path).ok());
}

// The commands: add_repo's first snapshot cancelled with cancel_work (which
// does not wait behind it in the queue) leaves the folder registered with
// no version; the next snapshot on it runs and records everything.
TEST_F(WorkTest, CancellingTheFirstSnapshotOfAddRepo) {
  ::setenv("ZORVANE_TEST_READ_DELAY_MS", "50", 1);
  put_files(40, "file ");
  LinuxOs os;
  HeadlessShell shell;
  auto reg = Registry::open(dir / "registry.db");
  ASSERT_TRUE(reg);
  App app(dir.path(), std::move(*reg), Settings{}, os, shell);
  WorkEvents events(app.events());

  auto adding = std::async(std::launch::async, [&] {
    return run_command(app, "add_repo",
                       {{"path", repo.path},
                        {"name", "big"},
                        {"autoSnapshot", false},
                        {"extraGlobs", Json::array()}});
  });
  ASSERT_TRUE(events.wait_for([](const WorkProgress& p) {
    return p.state == "running" && p.figures.phase == WorkPhase::kReading;
  }));
  const std::string id = events.seen().front().repo_id;
  auto cancelled = run_command(app, "cancel_work", {{"repoId", id}});
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(*cancelled, Json(true));
  auto answer = adding.get();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), kSnapshotCancelled);
  EXPECT_TRUE(events.wait_for([](const WorkProgress& p) { return p.state == "cancelled"; }));

  auto listed = run_command(app, "list_repos", Json::object());
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0]["id"], id);
  EXPECT_EQ((*listed)[0]["versionCount"], 0);
  EXPECT_TRUE(verify_folder(repo.path).ok());
  // Nothing runs now: nothing to cancel.
  EXPECT_EQ(*run_command(app, "cancel_work", {{"repoId", id}}), Json(false));

  auto snap =
      run_command(app, "take_snapshot", {{"repoId", id}, {"message", ""}, {"includeLarge", false}});
  ASSERT_TRUE(snap) << snap.error();
  EXPECT_EQ((*snap)["seq"], 1);
  EXPECT_EQ((*snap)["added"], 40);
}

std::string describe(const WorkFigures& f) {
  return std::string(phase_name(f.phase)) + " " + std::to_string(f.files_done) + "/" +
         std::to_string(f.files_total) + " files, " + std::to_string(f.bytes_done) + "/" +
         std::to_string(f.bytes_total) + " bytes";
}

// An observer reading while the work goes from phase to phase sees the
// figures of one phase at a time: its own totals, and counts that only grow
// within it. Each round is a phase of its own: the bytes' total names the
// round, the phase and the files' total follow from it. The work goes on
// until the observer has read often enough.
TEST(WorkControlTest, AnObserverNeverSeesTwoPhasesMixed) {
  constexpr std::size_t kReads = 200000;
  constexpr std::uint64_t kFirst = 1000;
  auto phase_of = [](std::uint64_t round) {
    return round % 2 ? WorkPhase::kStoring : WorkPhase::kReading;
  };
  auto files_of = [](std::uint64_t round) { return 1 + round % 5; };
  WorkControl control;
  control.begin_phase(phase_of(0), files_of(0), kFirst);
  std::atomic<std::size_t> reads{0};
  std::thread work([&] {
    for (std::uint64_t round = 1; reads < kReads; ++round) {
      control.begin_phase(phase_of(round), files_of(round), kFirst + round);
      for (std::uint64_t i = 0; i < files_of(round); ++i) control.add_done(1, 1);
    }
  });
  std::string first_fault;
  std::size_t faults = 0;
  WorkFigures last;
  for (; reads < kReads; ++reads) {
    const WorkFigures f = control.figures();
    const std::uint64_t round = f.bytes_total - kFirst;
    const bool own_totals = f.bytes_total >= kFirst && f.phase == phase_of(round) &&
                            f.files_total == files_of(round) && f.files_done <= f.files_total;
    const bool went_back = f.bytes_total == last.bytes_total &&
                           (f.files_done < last.files_done || f.bytes_done < last.bytes_done);
    const bool older_round = f.bytes_total < last.bytes_total;
    if ((!own_totals || went_back || older_round) && faults++ == 0) {
      first_fault = describe(f) + " after " + describe(last);
    }
    last = f;
  }
  work.join();
  EXPECT_EQ(faults, 0u) << "of " << kReads << " reads; the first: " << first_fault;
}

// While a subscriber is busy, a newer event of a run it has not received
// yet takes the older one's place in its queue, a newer "repos-changed" the
// older one's; other runs and other names keep their order.
TEST(EventHubTest, ABusySubscriberGetsEachRunsLatestEventInTheFirstOnesPlace) {
  EventHub hub;
  std::promise<void> release, entered;
  std::shared_future<void> released = release.get_future().share();
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<Event> seen;
  Subscription busy = hub.subscribe([&](const Event& e) {
    std::size_t count;
    {
      std::lock_guard lock(mutex);
      seen.push_back(e);
      count = seen.size();
    }
    arrived.notify_all();
    if (count == 1) {
      entered.set_value();
      released.wait();
    }
  });
  auto work = [](std::uint64_t run, std::uint64_t done, const char* state = "running") {
    WorkProgress p{"r", "snapshot", run, state, 0, {}};
    p.figures = {WorkPhase::kReading, done, 10, done * 10, 100, "f" + std::to_string(done)};
    return Event{"work-progress", p};
  };
  auto wait_for = [&](std::size_t count) {
    std::unique_lock lock(mutex);
    arrived.wait_for(lock, 10s, [&] { return seen.size() >= count; });
    return seen;
  };

  hub.emit("repos-changed");
  entered.get_future().wait();  // busy with it from here on
  for (const Event& e : {work(1, 1), work(2, 1), Event{"repos-changed", {}}, work(1, 5), work(2, 3),
                         work(1, 10, "done"), Event{"repos-changed", {}}}) {
    hub.emit(e);
  }
  release.set_value();
  const std::vector<Event> expected = {Event{"repos-changed", {}}, work(1, 10, "done"), work(2, 3),
                                       Event{"repos-changed", {}}};
  EXPECT_EQ(wait_for(expected.size()), expected);
  // And nothing else was waiting: the next event comes right after them.
  hub.emit(work(3, 1));
  std::vector<Event> then = expected;
  then.push_back(work(3, 1));
  EXPECT_EQ(wait_for(then.size()), then);
}

// The tracker and the hub under load: runs on several folders report from
// their own threads (some cancelled on the way), "repos-changed" is emitted
// beside them, a steady subscriber, a slow one and subscribers that come
// and go all listen. Each sees every run's events in order (phases never go
// back, counts never go back within a phase, nothing after the final
// state), the slow one is never left behind (each run's latest event, its
// final state, reaches it), and no subscription is called once dropped.
TEST(WorkTrackerTest, RunsAndSubscribersAtOnceKeepOrderAndReplacement) {
  constexpr int kFolders = 4;
  constexpr int kRunsPerFolder = 12;
  constexpr std::uint64_t kFiles = 40;
  EventHub hub;
  WorkTracker tracker(hub, 0ms, 1ms);

  // What one subscriber saw of each run, and whether it broke a rule.
  struct Seen {
    std::mutex mutex;
    std::condition_variable ended;
    bool end_seen = false;  // the last event emitted of all
    std::map<std::uint64_t, std::vector<WorkProgress>> runs;
    std::map<std::string, std::uint64_t> last_run_of;  // folder → its latest run seen
    std::vector<std::string> faults;

    void add(const WorkProgress& p) {
      std::lock_guard lock(mutex);
      auto& events = runs[p.run];
      auto fault = [&](const std::string& what) {
        faults.push_back("run " + std::to_string(p.run) + ": " + what);
      };
      if (!events.empty()) {
        const WorkProgress& before = events.back();
        if (before.state != "running") fault("an event after the final state " + before.state);
        if (phase_rank(p.figures.phase) < phase_rank(before.figures.phase))
          fault("phase went back");
        if (p.figures.phase == before.figures.phase &&
            (p.figures.files_done < before.figures.files_done ||
             p.figures.bytes_done < before.figures.bytes_done)) {
          fault("count went back in " + std::string(phase_name(p.figures.phase)));
        }
      }
      auto& latest = last_run_of[p.repo_id];
      if (p.run < latest)
        fault("an older run of " + p.repo_id + " after run " + std::to_string(latest));
      latest = std::max(latest, p.run);
      events.push_back(p);
    }
  };

  Seen steady_seen, slow_seen;
  constexpr const char* kEnd = "test-end";
  auto listen = [&](Seen& seen, const Event& e) {
    if (e.work) seen.add(*e.work);
    if (e.name != kEnd) return;
    std::lock_guard lock(seen.mutex);
    seen.end_seen = true;
    seen.ended.notify_all();
  };
  Subscription steady = hub.subscribe([&](const Event& e) { listen(steady_seen, e); });
  Subscription slow = hub.subscribe([&](const Event& e) {
    listen(slow_seen, e);
    std::this_thread::sleep_for(3ms);  // far slower than the runs report
  });

  // Subscribers that come and go; each knows when it has been dropped.
  std::atomic<bool> running{true};
  std::atomic<int> late_calls{0}, churned{0};
  std::thread churn([&] {
    Seen seen;
    for (int i = 0; running; ++i) {
      auto dropped = std::make_shared<std::atomic<bool>>(false);
      {
        Subscription s = hub.subscribe([&seen, &late_calls, dropped](const Event& e) {
          if (*dropped) ++late_calls;
          if (e.work) seen.add(*e.work);
          // A call still running once the drop has returned is as wrong.
          std::this_thread::sleep_for(100us);
          if (*dropped) ++late_calls;
        });
        std::this_thread::sleep_for(std::chrono::microseconds(200 * (i % 5)));
      }
      *dropped = true;
      ++churned;
    }
    std::lock_guard lock(seen.mutex);
    EXPECT_TRUE(seen.faults.empty()) << seen.faults.front();
  });
  // A subscriber that drops itself from inside its callback, again and again.
  // Its first call may come before subscribe() has returned: the
  // Subscription is stored and dropped under one lock.
  std::thread self_dropping([&] {
    while (running) {
      auto self = std::make_shared<Subscription>();
      auto self_mutex = std::make_shared<std::mutex>();
      auto dropped = std::make_shared<std::atomic<bool>>(false);
      auto gone = std::make_shared<std::promise<void>>();
      auto gone_future = gone->get_future();
      {
        std::lock_guard lock(*self_mutex);
        *self = hub.subscribe([&late_calls, self, self_mutex, dropped, gone](const Event&) {
          if (*dropped) {
            ++late_calls;
            return;
          }
          *dropped = true;
          std::lock_guard lock(*self_mutex);
          *self = Subscription();
          gone->set_value();
        });
      }
      if (gone_future.wait_for(10s) != std::future_status::ready) break;
    }
  });
  // Emits until the subscribers above are done, so a self-dropping one
  // always gets its event.
  std::atomic<bool> announcing{true};
  std::thread announcer([&] {
    while (announcing) {
      hub.emit("repos-changed");
      std::this_thread::sleep_for(500us);
    }
  });

  // The runs; the first folder's are cancelled from outside on the way.
  std::mutex done_mutex;
  std::map<std::uint64_t, std::int64_t> recorded;  // run → the version it "recorded"
  std::vector<std::thread> folders;
  for (int f = 0; f < kFolders; ++f) {
    folders.emplace_back([&, f] {
      const std::string repo = "folder-" + std::to_string(f);
      for (int r = 0; r < kRunsPerFolder; ++r) {
        WorkTicket ticket = tracker.begin(repo, "snapshot");
        WorkControl& control = *ticket.control();
        bool stopped = false;
        for (WorkPhase phase : {WorkPhase::kWalking, WorkPhase::kReading, WorkPhase::kStoring}) {
          control.begin_phase(phase, phase == WorkPhase::kWalking ? 0 : kFiles, kFiles * 10);
          for (std::uint64_t i = 0; i < kFiles && !stopped; ++i) {
            control.set_path("f" + std::to_string(i));
            control.add_done(1, 10);
            if (i % 8 == 0) std::this_thread::sleep_for(100us);
            stopped = ticket.cancelled();
          }
        }
        if (stopped) {
          ticket.finish("cancelled");
          continue;
        }
        control.begin_phase(WorkPhase::kRecording);
        const std::int64_t seq = r + 1;
        // The run's number, from the tracker's table while the run is on it.
        std::uint64_t run = 0;
        for (const WorkProgress& p : tracker.running()) {
          if (p.repo_id == repo) run = p.run;
        }
        ticket.finish("done", seq);
        std::lock_guard lock(done_mutex);
        recorded[run] = seq;
      }
    });
  }
  std::thread canceller([&] {
    while (running) {
      tracker.cancel("folder-0");
      std::this_thread::sleep_for(2ms);
    }
  });

  for (auto& t : folders) t.join();
  running = false;
  canceller.join();
  churn.join();
  self_dropping.join();
  announcing = false;
  announcer.join();
  EXPECT_TRUE(tracker.running().empty());

  // Every recorded run's final state reaches both steady subscribers, the
  // slow one too: its pending events were replaced, never lost. Events
  // arrive in the order emitted, so once the last one has come, every
  // earlier one has (or the newer one that replaced it).
  hub.emit(kEnd);
  ASSERT_FALSE(recorded.empty());
  for (Seen* seen : {&steady_seen, &slow_seen}) {
    std::unique_lock lock(seen->mutex);
    ASSERT_TRUE(seen->ended.wait_for(lock, 30s, [&] { return seen->end_seen; }));
    for (const auto& [run, seq] : recorded) {
      SCOPED_TRACE(run);
      const auto events = seen->runs.find(run);
      ASSERT_TRUE(events != seen->runs.end()) << "no event of a run that recorded a version";
      EXPECT_EQ(events->second.back().state, "done");
      EXPECT_EQ(events->second.back().seq, seq);
    }
    EXPECT_TRUE(seen->faults.empty()) << seen->faults.front();
  }
  steady = Subscription();
  slow = Subscription();
  EXPECT_EQ(late_calls.load(), 0);
  EXPECT_GT(churned.load(), 0);
}

// The lines a terminal shows for what was written to it: a carriage return
// goes back to the margin, ESC [ K erases to the end of the line, a line
// feed starts the next line. The last element is the line the cursor is on.
std::vector<std::string> screen_of(const std::string& bytes) {
  std::vector<std::string> lines(1);
  std::size_t column = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    std::string& line = lines.back();
    if (bytes[i] == '\r') {
      column = 0;
    } else if (bytes.compare(i, 3, "\x1b[K") == 0) {
      line.resize(std::min(line.size(), column));
      i += 2;
    } else if (bytes[i] == '\n') {
      lines.emplace_back();
      column = 0;
    } else {
      if (column < line.size()) {
        line[column] = bytes[i];
      } else {
        line.push_back(bytes[i]);
      }
      ++column;
    }
  }
  return lines;
}

// On a terminal, standard output and standard error share the screen: a
// diagnostic line ("[manual] …" of snapshot-all, on standard output) written
// while the progress line shows starts at the margin, never after the
// progress text, however the progress is redrawn meanwhile from another
// thread; the status cleared at the end leaves an empty line.
TEST(ProgressLineTest, LinesWrittenWhileItShowsStandOnTheirOwn) {
  int screen[2];
  ASSERT_EQ(::pipe(screen), 0);
  const int saved_out = ::dup(STDOUT_FILENO), saved_err = ::dup(STDERR_FILENO);
  std::string written;
  std::thread reader([&] {
    char buffer[4096];
    for (ssize_t n; (n = ::read(screen[0], buffer, sizeof buffer)) > 0;) written.append(buffer, n);
  });
  // From here until the streams are back, nothing of the test may print.
  ::dup2(screen[1], STDOUT_FILENO);
  ::dup2(screen[1], STDERR_FILENO);
  ::close(screen[1]);
  std::atomic<bool> drawing{true};
  std::thread progress([&] {
    for (int i = 0; drawing; ++i) log_status("正在快照 " + std::to_string(i) + "/400 个文件 · 1%");
  });
  for (int i = 0; i < 200; ++i) {
    log_status("正在快照 " + std::to_string(i) + "/200 个文件 · 2%");
    if (i % 2) {
      log_out("[manual] 文件夹" + std::to_string(i) + " -> v2 (+1 ~0 -0)");
    } else {
      log_err("[manual] 文件夹" + std::to_string(i) + ": 失败");
    }
  }
  drawing = false;
  progress.join();
  log_status_clear();
  ::dup2(saved_out, STDOUT_FILENO);
  ::dup2(saved_err, STDERR_FILENO);
  ::close(saved_out);
  ::close(saved_err);
  reader.join();

  const std::vector<std::string> lines = screen_of(written);
  ASSERT_EQ(lines.size(), 201u);
  for (int i = 0; i < 200; ++i) {
    const std::string expected =
        "[manual] 文件夹" + std::to_string(i) + (i % 2 ? " -> v2 (+1 ~0 -0)" : ": 失败");
    EXPECT_EQ(lines[i], expected);
  }
  EXPECT_EQ(lines.back(), "");
}

// What a program under a pseudo-terminal wrote, and how it ended.
struct TerminalRun {
  std::string output;
  int exit_code = -1;
};

// Runs zorvane-cli with its standard streams on a new pseudo-terminal;
// `on_output` sees everything written so far and may type into it.
TerminalRun run_on_terminal(const std::vector<std::string>& args,
                            const std::map<std::string, std::string>& env,
                            const std::function<void(const std::string&, int)>& on_output = {}) {
  std::vector<std::string> argv = {ZORVANE_CLI_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> env_text;
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    std::vector<char*> a, e;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    for (auto& s : env_text) e.push_back(s.data());
    e.push_back(nullptr);
    ::execve(a[0], a.data(), e.data());
    ::_exit(127);
  }
  TerminalRun run;
  for (;;) {
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 20000) <= 0) break;
    char buffer[4096];
    const ssize_t n = ::read(master, buffer, sizeof buffer);
    if (n <= 0) break;  // EIO once the program has closed its side
    run.output.append(buffer, static_cast<std::size_t>(n));
    if (on_output) on_output(run.output, master);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(master);
  if (WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
  return run;
}

// On a terminal the command draws its progress line and clears it; piped,
// it writes exactly what it always wrote. Ctrl+C cancels the snapshot and
// the program exits 130, having recorded nothing.
TEST_F(WorkTest, TheCommandLineDrawsProgressOnlyOnATerminal) {
  testing::TempDir home;
  put_files(40, "file ");
  auto env = testing::cli_env(home.path());
  const Json added = Json::parse(testing::run_cli({"call", "add_repo",
                                                   Json{{"path", repo.path},
                                                        {"name", ""},
                                                        {"autoSnapshot", false},
                                                        {"extraGlobs", Json::array()}}
                                                       .dump()},
                                                  home.path())
                                     .out);
  const std::string id = added["id"];
  const std::string args = Json{{"repoId", id}, {"message", ""}, {"includeLarge", false}}.dump();
  env["ZORVANE_TEST_READ_DELAY_MS"] = "30";

  put_files(40, "second ");
  const TerminalRun drawn = run_on_terminal({"call", "take_snapshot", args}, env);
  EXPECT_EQ(drawn.exit_code, 0) << drawn.output;
  EXPECT_NE(drawn.output.find("正在快照"), std::string::npos) << drawn.output;
  EXPECT_NE(drawn.output.find("\r\x1b[K"), std::string::npos);
  // Cleared before the answer: the JSON stands on a line of its own.
  EXPECT_NE(drawn.output.find("\r\x1b[K{\"created\":true"), std::string::npos) << drawn.output;

  put_files(40, "third ");
  const auto piped = testing::run_process({ZORVANE_CLI_PATH, "call", "take_snapshot", args}, env);
  EXPECT_EQ(piped.exit_code, 0);
  EXPECT_EQ(piped.err, "");
  EXPECT_TRUE(piped.out.starts_with("{\"created\":true")) << piped.out;

  put_files(40, "fourth ");
  env["ZORVANE_TEST_READ_DELAY_MS"] = "200";
  bool typed = false;
  const TerminalRun interrupted = run_on_terminal(
      {"call", "take_snapshot", args}, env, [&](const std::string& out, int master) {
        if (!typed && out.find("正在快照") != std::string::npos) {
          typed = true;
          (void)!::write(master, "\x03", 1);
        }
      });
  EXPECT_TRUE(typed);
  EXPECT_EQ(interrupted.exit_code, 130) << interrupted.output;
  EXPECT_NE(interrupted.output.find(kSnapshotCancelled), std::string::npos);
  EXPECT_EQ(versions(), 3);
  EXPECT_TRUE(verify_folder(repo.path).ok());
}

}  // namespace
}  // namespace zorvane
