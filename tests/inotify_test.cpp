#include "platform/linux/inotify_watch.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "testkit.h"

namespace zorvane {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using testing::write_file;

// Collects what a watch reports and waits for a path to show up.
class Collector {
 public:
  std::function<void(TreeChange)> sink() {
    return [this](TreeChange c) {
      std::lock_guard lock(mutex_);
      changes_.push_back(std::move(c));
      arrived_.notify_all();
    };
  }
  bool saw(const std::string& path, std::chrono::milliseconds limit = 3s) {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, limit, [&] {
      for (const auto& c : changes_) {
        for (const auto& p : c.paths) {
          if (p == path) return true;
        }
      }
      return false;
    });
  }
  // Waits until nothing new has arrived for a moment.
  void settle() {
    std::size_t seen = SIZE_MAX;
    for (;;) {
      std::this_thread::sleep_for(150ms);
      std::lock_guard lock(mutex_);
      if (changes_.size() == seen) return;
      seen = changes_.size();
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<TreeChange> changes_;
};

TEST(InotifyWatch, ReportsFullPathsAcrossNewAndRenamedDirectories) {
  TempDir dir;
  const std::string root = (dir / "tree").string();
  write_file(dir / "tree/sub/old.txt", "x");
  Collector got;
  auto watch = start_inotify_watch(root, got.sink());
  ASSERT_TRUE(watch) << watch.error();

  write_file(dir / "tree/sub/a.txt", "a");
  EXPECT_TRUE(got.saw(root + "/sub/a.txt"));

  // A directory created later is watched as well.
  std::filesystem::create_directories(dir / "tree/new/deeper");
  got.settle();
  write_file(dir / "tree/new/deeper/b.txt", "b");
  EXPECT_TRUE(got.saw(root + "/new/deeper/b.txt"));

  // A renamed directory reports under its new name.
  std::filesystem::rename(dir / "tree/sub", dir / "tree/renamed");
  got.settle();
  write_file(dir / "tree/renamed/c.txt", "c");
  EXPECT_TRUE(got.saw(root + "/renamed/c.txt"));

  // A directory moved in from outside is watched; one moved out is not.
  write_file(dir / "outside/in/d.txt", "d");
  std::filesystem::rename(dir / "outside/in", dir / "tree/in");
  got.settle();
  write_file(dir / "tree/in/e.txt", "e");
  EXPECT_TRUE(got.saw(root + "/in/e.txt"));
  std::filesystem::rename(dir / "tree/in", dir / "gone");
  got.settle();
  write_file(dir / "gone/f.txt", "f");
  EXPECT_FALSE(got.saw(dir.path().string() + "/gone/f.txt", 500ms));
  EXPECT_FALSE(got.saw(root + "/in/f.txt", 10ms));

  watch->reset();  // stops and joins; nothing may arrive afterwards
}

// The kernel drops events when its queue is full and says so once; that
// notice must come through as "something changed".
TEST(InotifyWatch, AFullQueueIsReportedAsAChangeWithoutPaths) {
  const char* knob = "/proc/sys/fs/inotify/max_queued_events";
  std::string old;
  try {
    old = testing::read_file(knob);
  } catch (...) {
    GTEST_SKIP() << "cannot read " << knob;
  }
  TempDir dir;
  std::filesystem::create_directories(dir / "tree");
  std::atomic<bool> overflow{false};
  std::atomic<bool> written{false};
  // The sink holds the watch's thread until every write is done, so the
  // small queue fills however fast the thread would have drained it.
  auto sink = [&](TreeChange c) {
    if (c.paths.empty()) overflow = true;
    while (!written) std::this_thread::sleep_for(1ms);
  };
  // The queue size is fixed when the watch starts: shrink it just for that.
  {
    std::ofstream shrink(knob);
    shrink << "16";
    if (!shrink) GTEST_SKIP() << "cannot write " << knob << " (needs root)";
  }
  struct Release {  // however the test ends, the watch's thread is let go
    std::atomic<bool>& flag;
    ~Release() { flag = true; }
  };
  auto watch = start_inotify_watch(dir / "tree", sink);
  Release release{written};
  { std::ofstream(knob) << old; }
  ASSERT_TRUE(watch) << watch.error();
  for (int i = 0; i < 3000; ++i)
    write_file(dir / "tree" / ("f" + std::to_string(i % 50)), std::to_string(i));
  written = true;
  for (int i = 0; i < 250 && !overflow; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(overflow);
}

TEST(InotifyWatch, FollowsALinkAtTheRootButNoneInside) {
  TempDir dir;
  write_file(dir / "real/sub/x.txt", "x");
  write_file(dir / "outside/y.txt", "y");
  std::filesystem::create_directory_symlink(dir / "real", dir / "link");
  std::filesystem::create_directory_symlink(dir / "outside", dir / "real/sub/out");
  const std::string root = (dir / "link").string();
  Collector got;
  auto watch = start_inotify_watch(root, got.sink());
  ASSERT_TRUE(watch) << watch.error();

  write_file(dir / "real/a.txt", "a");
  EXPECT_TRUE(got.saw(root + "/a.txt"));
  write_file(dir / "real/sub/b.txt", "b");
  EXPECT_TRUE(got.saw(root + "/sub/b.txt"));
  got.settle();
  write_file(dir / "outside/z.txt", "z");
  EXPECT_FALSE(got.saw(root + "/sub/out/z.txt", 500ms));
}

TEST(InotifyWatch, MissingRootFails) {
  TempDir dir;
  Collector got;
  auto watch = start_inotify_watch(dir / "nope", got.sink());
  ASSERT_FALSE(watch);
  EXPECT_EQ(watch.error(), "No such file or directory (os error 2)");
}

TEST(InotifyEvents, DecodingKeepsNamesAndOverflow) {
  const std::vector<RawInotifyEvent> events = {
      {1, IN_CREATE, 0, "a.txt"},
      {-1, IN_Q_OVERFLOW, 0, ""},
      {2, IN_MOVED_FROM | IN_ISDIR, 7, "a-rather-long-directory-name"},
  };
  const auto decoded = decode_inotify_events(encode_inotify_events(events));
  ASSERT_EQ(decoded.size(), 3u);
  EXPECT_EQ(decoded[0].name, "a.txt");
  EXPECT_EQ(decoded[1].mask, static_cast<std::uint32_t>(IN_Q_OVERFLOW));
  EXPECT_EQ(decoded[2].cookie, 7u);
  EXPECT_EQ(decoded[2].name, "a-rather-long-directory-name");
  // A cut buffer yields only the complete events.
  const std::string whole = encode_inotify_events(events);
  EXPECT_EQ(decode_inotify_events(std::string_view(whole).substr(0, whole.size() - 1)).size(), 2u);
}

}  // namespace
}  // namespace zorvane
