// The durable replacement must never leave a truncated file, whether the
// write fails (a file-size limit stands in for a full disk) or the process is
// killed in the middle of it.
#include "common/files.h"
#include "common/open_files.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include "testkit.h"

namespace zorvane {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

std::size_t entries_in(const std::filesystem::path& dir) {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir),
                                                std::filesystem::directory_iterator()));
}

TEST(DurableFile, FailedWriteKeepsTheOldFileAndCleansUp) {
  TempDir dir;
  const auto target = dir / "settings.json";
  write_file(target, "old content");
  const std::string big(1 << 20, 'x');

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Files may not grow past 4 KiB: the write fails half-way with EFBIG.
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto st = write_file_durably(target, big);
    const bool reported = !st && st.error().find("(os error 27)") != std::string::npos;
    ::_exit(reported ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the failure must carry the OS text and number";
  EXPECT_EQ(read_file(target), "old content");
  EXPECT_EQ(entries_in(dir.path()), 1u) << "the temporary file must be removed";
}

TEST(DurableFile, KilledWriterLeavesOldOrNewNeverAMix) {
  TempDir dir;
  const auto target = dir / "settings.json";
  const std::string old_content(3 << 20, 'o');
  const std::string new_content(3 << 20, 'n');
  write_file(target, old_content);

  std::mt19937 rng(20261214);
  std::uniform_int_distribution<int> delay_us(0, 30000);
  int saw_new = 0;
  for (int round = 0; round < 20; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (;;) (void)write_file_durably(target, new_content);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    const std::string now = read_file(target);
    ASSERT_TRUE(now == old_content || now == new_content)
        << "round " << round << ": " << now.size() << " bytes";
    saw_new += now == new_content;
    // Leftovers are only ever temporaries marked ".tmp".
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
      if (e.path() != target) {
        EXPECT_TRUE(e.path().filename().string().ends_with(".tmp")) << e.path();
        std::filesystem::remove(e.path());
      }
    }
    write_file(target, old_content);
  }
  (void)saw_new;  // how many rounds got as far as the rename depends on timing
}

TEST(OpenFileLimit, TheSoftLimitIsRaisedToTheHardLimit) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max <= 64) GTEST_SKIP() << "hard limit too low";
  rlimit low{64, saved.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  const rlim_t raised = raise_open_file_limit();
  rlimit now{};
  ::getrlimit(RLIMIT_NOFILE, &now);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(now.rlim_cur, raised);
  if (saved.rlim_max != RLIM_INFINITY) {
    EXPECT_EQ(raised, saved.rlim_max);
  }
  EXPECT_GT(raised, 64u);
}

}  // namespace
}  // namespace zorvane
