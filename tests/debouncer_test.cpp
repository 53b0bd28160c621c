/*
 * Checks how a debouncer turns timestamped changes into batches without any real waiting, since
 * the tests hand each time point to add and take_quiet themselves. A path comes out once its
 * latest change is as old as the quiet period, and a newer change to it restarts that wait. Taking
 * a batch also removes it, so a later call does not deliver it again.
 */
#include "app/debouncer.h"

#include <gtest/gtest.h>

namespace zorvane {
namespace {

using namespace std::chrono_literals;
using Clock = Debouncer::Clock;

std::vector<std::string> paths_of(const std::vector<TreeChange>& batch) {
  std::vector<std::string> out;
  for (const auto& c : batch) out.push_back(c.paths.empty() ? "<none>" : c.paths.front());
  return out;
}

TEST(Debouncer, ABurstOfSavesBecomesOneBatchAfterTheLastSave) {
  Debouncer d(2s);
  const auto t0 = Clock::time_point{} + 100s;
  // Four saves of one file, half a second apart; checks every T/4.
  for (int i = 0; i < 4; ++i) d.add(TreeChange{{"/f/a.txt"}}, t0 + i * 500ms);
  std::vector<std::pair<Clock::duration, std::vector<std::string>>> delivered;
  for (auto t = t0; t <= t0 + 6s; t += 500ms) {
    auto batch = d.take_quiet(t);
    if (!batch.empty()) delivered.emplace_back(t - t0, paths_of(batch));
  }
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].first, 3500ms);  // last save at 1.5 s, quiet for 2 s
  EXPECT_EQ(delivered[0].second, std::vector<std::string>{"/f/a.txt"});
  EXPECT_TRUE(d.empty());
}

TEST(Debouncer, QuietPathsGoWhileBusyOnesWait) {
  Debouncer d(1s);
  const auto t0 = Clock::time_point{} + 10s;
  d.add(TreeChange{{"/f/quiet", "/f/also-quiet"}}, t0);
  d.add(TreeChange{{"/f/busy"}}, t0);
  d.add(TreeChange{{"/f/busy"}}, t0 + 800ms);
  EXPECT_TRUE(d.take_quiet(t0 + 999ms).empty());
  // An age equal to the quiet period already counts as quiet. The two paths come back in sorted
  // order, not in the order of the change that carried them.
  EXPECT_EQ(paths_of(d.take_quiet(t0 + 1s)),
            (std::vector<std::string>{"/f/also-quiet", "/f/quiet"}));
  // The second save at 800 ms moved the due time to 1800 ms; here it is only 900 ms old.
  EXPECT_TRUE(d.take_quiet(t0 + 1700ms).empty());
  EXPECT_EQ(paths_of(d.take_quiet(t0 + 1800ms)), std::vector<std::string>{"/f/busy"});
}

TEST(Debouncer, AChangeWithoutPathsIsKeptToo) {
  Debouncer d(1s);
  const auto t0 = Clock::time_point{} + 10s;
  d.add(TreeChange{}, t0);
  d.add(TreeChange{}, t0 + 500ms);
  const auto batch = d.take_quiet(t0 + 1500ms);
  // Changes without paths merge like saves of one path: due at 500 ms + 1 s.
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_TRUE(batch[0].paths.empty());
}

}  // namespace
}  // namespace zorvane
