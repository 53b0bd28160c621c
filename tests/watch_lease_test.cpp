// The watch lease between the processes of one user. Each WatchLease object
// opens its own files, so several in one test behave as several processes
// would: the locks belong to open files, not to processes.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/watch_lease.h"
#include "platform/linux/linux_os.h"
#include "testkit.h"

namespace zorvane {
namespace {

using testing::TempDir;

enum class Step { kStart, kAcquire, kRelease, kEnd };

struct Action {
  int who;
  Step step;
  bool expected = false;  // for kAcquire: whether it may watch
};

struct Scenario {
  const char* name;
  std::vector<WatchRole> roles;  // one per process
  std::vector<Action> actions;
};

using enum Step;
constexpr auto kDesktop = WatchRole::kDesktop;
constexpr auto kBackground = WatchRole::kBackground;

TEST(WatchLease, OneProcessWatchesAndTheDesktopProgramComesFirst) {
  const std::vector<Scenario> scenarios = {
      {"a background process alone watches",
       {kBackground},
       {{0, kStart}, {0, kAcquire, true}, {0, kAcquire, true}}},
      {"of two background processes the first keeps it until it ends",
       {kBackground, kBackground},
       {{0, kStart},
        {0, kAcquire, true},
        {1, kStart},
        {1, kAcquire, false},
        {0, kAcquire, true},
        {1, kAcquire, false},
        {0, kEnd},
        {1, kAcquire, true}}},
      {"the desktop program takes over, and the service resumes after it",
       {kBackground, kDesktop},
       {{0, kStart},
        {0, kAcquire, true},
        {1, kStart},
        {1, kAcquire, false},  // the service has not stepped aside yet
        {0, kAcquire, false},  // it sees the desktop program
        {0, kRelease},
        {1, kAcquire, true},
        {0, kAcquire, false},
        {1, kEnd},
        {0, kAcquire, true}}},
      {"a service started while the desktop program runs waits",
       {kDesktop, kBackground},
       {{0, kStart},
        {0, kAcquire, true},
        {1, kStart},
        {1, kAcquire, false},
        {0, kAcquire, true},
        {0, kEnd},
        {1, kAcquire, true}}},
      {"the desktop program waits for a released lease, not for the service to end",
       {kDesktop, kBackground},
       {{1, kStart},
        {1, kAcquire, true},
        {0, kStart},
        {0, kAcquire, false},
        {1, kAcquire, false},
        {1, kRelease},
        {0, kAcquire, true},
        {1, kAcquire, false}}},
      {"a second desktop program (no session bus) waits like a service",
       {kDesktop, kDesktop},
       {{0, kStart},
        {0, kAcquire, true},
        {1, kStart},
        {1, kAcquire, false},
        {0, kEnd},
        {1, kAcquire, true}}},
  };
  for (const Scenario& s : scenarios) {
    SCOPED_TRACE(s.name);
    TempDir data;
    std::vector<std::optional<WatchLease>> processes(s.roles.size());
    for (std::size_t i = 0; i < s.actions.size(); ++i) {
      const Action& a = s.actions[i];
      SCOPED_TRACE("step " + std::to_string(i));
      auto& process = processes[a.who];
      switch (a.step) {
        case kStart:
          process.emplace(data.path(), s.roles[a.who]);
          break;
        case kAcquire:
          EXPECT_EQ(process->acquire(), a.expected);
          break;
        case kRelease:
          process->release();
          break;
        case kEnd:
          process.reset();
          break;
      }
    }
  }
}

TEST(WatchLease, WithoutUsableFilesEveryProcessWatchesAsBefore) {
  TempDir dir;
  // The data directory is a file: nothing can be opened below it.
  testing::write_file(dir / "data", "");
  WatchLease first(dir / "data", kBackground);
  WatchLease second(dir / "data", kDesktop);
  EXPECT_TRUE(first.acquire());
  EXPECT_TRUE(second.acquire());
  EXPECT_FALSE(first.desktop_elsewhere());
}

// What the followers of the other processes see: a watch of the data
// directory reports the lease changing hands, and nothing when a process
// only asks (so that asking on every report cannot go round in circles).
class LeaseChanges {
 public:
  explicit LeaseChanges(const std::filesystem::path& dir) {
    watch_ = os_.watch_tree(dir, [this](TreeChange change) { add(std::move(change)); }).value();
  }
  // The file names reported before the first report of `marker` (a file
  // the test writes), waiting up to ten seconds for it; the test's own
  // markers left out.
  std::vector<std::string> until(const std::string& marker) {
    std::unique_lock lock(mutex_);
    arrived_.wait_for(lock, std::chrono::seconds(10),
                      [&] { return std::find(seen_.begin(), seen_.end(), marker) != seen_.end(); });
    std::vector<std::string> names;
    auto end = std::find(seen_.begin(), seen_.end(), marker);
    for (auto it = seen_.begin(); it != end; ++it) {
      if (it->starts_with("mark")) continue;
      if (names.empty() || names.back() != *it) names.push_back(*it);
    }
    seen_.erase(seen_.begin(), end == seen_.end() ? end : end + 1);
    return names;
  }

 private:
  void add(TreeChange change) {
    std::lock_guard lock(mutex_);
    for (auto& path : change.paths) seen_.push_back(std::filesystem::path(path).filename());
    if (change.paths.empty()) seen_.push_back("(lost)");
    arrived_.notify_all();
  }

  LinuxOs os_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<std::string> seen_;
  std::unique_ptr<TreeWatch> watch_;
};

TEST(WatchLease, HandingOverWakesTheOthersAndAskingWakesNobody) {
  TempDir data;
  LeaseChanges changes(data.path());
  int marks = 0;
  auto mark = [&] {
    const std::string name = "mark" + std::to_string(++marks);
    testing::write_file(data / name, "");
    return name;
  };

  std::optional<WatchLease> service(std::in_place, data.path(), kBackground);
  ASSERT_TRUE(service->acquire());
  std::optional<WatchLease> other(std::in_place, data.path(), kBackground);
  std::string m = mark();
  changes.until(m);  // the files coming into being

  EXPECT_FALSE(other->acquire());
  EXPECT_FALSE(other->acquire());
  EXPECT_FALSE(service->desktop_elsewhere());
  EXPECT_TRUE(service->acquire());
  m = mark();
  EXPECT_EQ(changes.until(m), std::vector<std::string>{}) << "asking woke the others";

  // The desktop program starting: the service hears it.
  WatchLease desktop(data.path(), kDesktop);
  EXPECT_FALSE(desktop.acquire());
  m = mark();
  EXPECT_EQ(changes.until(m), std::vector<std::string>{"desktop.lock"});

  // The service stepping aside: the desktop program hears it, and taking
  // the lease then wakes nobody.
  EXPECT_FALSE(service->acquire());
  EXPECT_TRUE(service->desktop_elsewhere());
  service->release();
  m = mark();
  EXPECT_EQ(changes.until(m), std::vector<std::string>{"watch.lock"});
  EXPECT_TRUE(desktop.acquire());
  EXPECT_FALSE(service->acquire());
  EXPECT_FALSE(other->acquire());
  m = mark();
  EXPECT_EQ(changes.until(m), std::vector<std::string>{});
}

}  // namespace
}  // namespace zorvane
