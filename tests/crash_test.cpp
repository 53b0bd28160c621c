// Snapshots killed with SIGKILL at random moments while another thread keeps
// changing the folder. After every kill the history must be whole: the
// database passes its integrity check, each version has all of its rows or
// does not exist, every object a version or trash record names is there with
// the content of its name (checked here, and every hundred kills by
// zorvane-cli verify), and the next snapshot succeeds. Temporary files are the only debris, and
// collection removes them. The mutator's large files are stored as chunks
// and chunk lists, so kills also land while files are cut and their chunks
// and lists written.
//
// ctest runs a modest number of kills; for a long run:
//   ZORVANE_CRASH_KILLS=1000 ZORVANE_CRASH_SEED=7 build/tests/crash_test
#include <gtest/gtest.h>
#include <signal.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "common/json.h"
#include "common/sqlite.h"
#include "store/objects.h"
#include "testkit.h"

namespace zorvane {
namespace {

using testing::write_file;

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtoull(v, nullptr, 10) : fallback;
}

void sleep_for_micros(std::uint64_t us) {
  std::this_thread::sleep_for(std::chrono::microseconds(us));
}

// Keeps changing files of the folder: new content (small, and now and then a
// few megabytes), deletions, renames, new directories.
class Mutator {
 public:
  Mutator(std::filesystem::path root, unsigned seed) : root_(std::move(root)), rng_(seed) {
    thread_ = std::thread([this] { run(); });
  }
  ~Mutator() {
    stop_ = true;
    thread_.join();
  }
  // Held, it keeps the folder still (after the change under way).
  std::mutex& gate() { return gate_; }

 private:
  std::filesystem::path pick() {
    const unsigned n = rng_() % 60;
    return root_ / ("d" + std::to_string(n % 4)) / ("f" + std::to_string(n) + ".txt");
  }
  void run() {
    while (!stop_) {
      std::unique_lock hold(gate_);
      const auto file = pick();
      std::error_code ec;
      std::filesystem::create_directories(file.parent_path(), ec);
      switch (rng_() % 8) {
        case 0:
          std::filesystem::remove(file, ec);
          break;
        case 1:
          std::filesystem::rename(file, pick(), ec);
          break;
        case 2: {
          std::string big((1 + rng_() % 4) << 20, static_cast<char>('a' + rng_() % 26));
          for (std::size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>(rng_());
          write_file(file, big);
          break;
        }
        default: {
          std::string text(rng_() % 20000, ' ');
          for (auto& c : text) c = static_cast<char>('a' + rng_() % 26);
          write_file(file, text);
        }
      }
      hold.unlock();
      sleep_for_micros(2000 + rng_() % 10000);
    }
  }

  std::filesystem::path root_;
  std::mt19937 rng_;
  std::atomic<bool> stop_{false};
  std::mutex gate_;
  std::thread thread_;
};

// Versions are whole: each has rows, and every file present in the version
// before it appears in it (present, or recorded as deleted) or was renamed
// (a row of the same content with the status "ren").
void expect_whole_versions(Db& db) {
  auto check = db.prepare("PRAGMA integrity_check");
  ASSERT_TRUE(check && check->step().value_or(false));
  EXPECT_EQ(check->column_text(0), "ok");

  auto versions = db.prepare("SELECT id, seq FROM versions ORDER BY seq");
  ASSERT_TRUE(versions);
  std::map<std::string, std::string> previous;  // path → content
  std::int64_t previous_seq = 0;
  for (;;) {
    auto more = versions->step();
    ASSERT_TRUE(more);
    if (!*more) break;
    auto rows = db.prepare("SELECT path, status, blob_hash FROM version_files WHERE version_id=?1");
    ASSERT_TRUE(rows);
    rows->bind(1, versions->column_int64(0));
    std::set<std::string> mentioned;
    std::map<std::string, std::string> present;
    std::multiset<std::string> renamed;  // contents of "ren" rows
    for (;;) {
      auto row = rows->step();
      ASSERT_TRUE(row);
      if (!*row) break;
      mentioned.insert(rows->column_text(0));
      const std::string status = rows->column_optional_text(1).value_or("");
      if (status != "del") present.emplace(rows->column_text(0), rows->column_text(2));
      if (status == "ren") renamed.insert(rows->column_text(2));
    }
    const std::int64_t seq = versions->column_int64(1);
    EXPECT_FALSE(mentioned.empty()) << "v" << seq << " has no rows";
    for (const auto& [path, hash] : previous) {
      if (mentioned.count(path)) continue;
      auto pair = renamed.find(hash);
      EXPECT_NE(pair, renamed.end()) << "v" << seq << " lacks " << path << " of v" << previous_seq;
      if (pair != renamed.end()) renamed.erase(pair);
    }
    previous = std::move(present);
    previous_seq = seq;
  }
  auto orphans = db.prepare(
      "SELECT count(*) FROM version_files WHERE version_id NOT IN (SELECT id FROM versions)");
  ASSERT_TRUE(orphans && orphans->step().value_or(false));
  EXPECT_EQ(orphans->column_int64(0), 0) << "rows without a version";
}

// Every object a version or trash record names exists and has the content
// of its name. Objects are never changed once written (no collection runs
// meanwhile), so each is read once: `sound` holds those already checked.
void expect_sound_objects(Db& db, const std::filesystem::path& objects,
                          std::set<std::string>& sound, std::uint64_t& lists) {
  auto names = db.prepare(
      "SELECT blob_hash FROM version_files UNION SELECT blob_hash FROM trash WHERE blob_hash IS "
      "NOT NULL");
  ASSERT_TRUE(names);
  for (;;) {
    auto more = names->step();
    ASSERT_TRUE(more);
    if (!*more) return;
    const std::string name = names->column_text(0);
    if (sound.count(name)) continue;
    auto actual = hash_object(objects, name, kNoContentLimit);
    ASSERT_TRUE(actual) << actual.error();
    ASSERT_EQ(*actual, name);
    sound.insert(name);
    auto chunks = read_chunk_names(objects, name);
    ASSERT_TRUE(chunks) << chunks.error();
    lists += chunks->has_value();
  }
}

// Files of the data directory other than the database and finished objects.
std::vector<std::string> debris(const std::filesystem::path& vault) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(vault)) {
    if (!e.is_regular_file()) continue;
    const std::string name = e.path().filename().string();
    const std::string parent = e.path().parent_path().filename().string();
    const bool object = name.size() == 62 && parent.size() == 2 &&
                        e.path().parent_path().parent_path().filename() == "objects";
    if (object || name == "metadata.db" || name == "metadata.db-wal" || name == "metadata.db-shm")
      continue;
    out.push_back(e.path().string());
  }
  return out;
}

class CrashTest : public testing::CliFolderTest {};

TEST_F(CrashTest, SnapshotsKilledAtRandomMomentsLeaveAWholeHistory) {
  const std::uint64_t kills = env_number("ZORVANE_CRASH_KILLS", 40);
  const auto seed = static_cast<unsigned>(env_number("ZORVANE_CRASH_SEED", 1));
  std::mt19937 rng(seed);
  const Json snapshot_args = {{"repoId", id}, {"message", ""}, {"includeLarge", true}};
  const std::vector<std::string> snapshot = {ZORVANE_CLI_PATH, "call", "take_snapshot",
                                             snapshot_args.dump()};
  const auto env = testing::cli_env(home.path());
  const auto vault = folder() / ".zorvane";

  for (int i = 0; i < 60; ++i) {
    write_file(folder() / ("d" + std::to_string(i % 4)) / ("f" + std::to_string(i) + ".txt"),
               std::string(1000 + 300 * i, static_cast<char>('a' + i % 26)));
  }
  Mutator mutator(folder(), seed);
  // Kills land anywhere in the time an undisturbed snapshot takes, and a
  // little beyond; that time is measured as the folder changes.
  std::int64_t span = 0;
  auto quiet_snapshot = [&] {
    std::lock_guard still(mutator.gate());
    const auto start = std::chrono::steady_clock::now();
    auto r = testing::run_cli({"call", "take_snapshot", snapshot_args.dump()}, home.path());
    const auto took = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::steady_clock::now() - start)
                          .count();
    span = std::max<std::int64_t>(span * 3 / 4, took * 3 / 2);
    return r;
  };
  ASSERT_EQ(quiet_snapshot().exit_code, 0);

  // Snapshots of a folder that changes under them may also fail on their
  // own (a file changed between hashing and storing); that is no harm.
  std::uint64_t versions = 0, killed = 0, failed = 0;
  std::set<std::string> sound;  // objects already found whole
  std::uint64_t lists = 0;      // chunk lists among them
  for (std::uint64_t k = 0; k < kills; ++k) {
    SCOPED_TRACE("kill " + std::to_string(k) + " of seed " + std::to_string(seed));
    {
      testing::BackgroundProcess victim(snapshot, env, home / "victim.out", home / "victim.err");
      sleep_for_micros(rng() % static_cast<std::uint64_t>(span));
      const int code = victim.stop(SIGKILL);
      if (code < 0) ++killed;
      if (code > 0) ++failed;
    }
    {
      auto db = Db::open(vault / "metadata.db").value();
      expect_whole_versions(db);
      expect_sound_objects(db, vault / "objects", sound, lists);
      auto count = db.prepare("SELECT count(*) FROM versions");
      ASSERT_TRUE(count && count->step().value_or(false));
      versions = static_cast<std::uint64_t>(count->column_int64(0));
    }
    if (k % 100 == 99) {  // the whole store again, end to end
      auto verify = testing::run_cli({"verify", id.get<std::string>()}, home.path());
      ASSERT_EQ(verify.exit_code, 0) << verify.out << verify.err;
    }
    // The next snapshot succeeds.
    auto next = quiet_snapshot();
    ASSERT_EQ(next.exit_code, 0) << next.err;
    for (const auto& file : debris(vault)) {
      EXPECT_TRUE(file.ends_with(".tmp")) << "debris that is not a temporary file: " << file;
    }
    if (::testing::Test::HasFailure()) break;
  }
  std::cout << "kills: " << kills << " (" << killed << " during a snapshot, " << failed
            << " snapshots failed on their own), versions: " << versions << "\n";
  EXPECT_GT(killed, kills / 4) << "the kills missed the snapshots";
  EXPECT_GT(lists, 0u) << "no large file was stored as chunks";

  // Collection removes the temporaries the killed snapshots left.
  ok("run_gc");
  EXPECT_EQ(debris(vault), std::vector<std::string>{});
  auto verify = testing::run_cli({"verify"}, home.path());
  EXPECT_EQ(verify.exit_code, 0) << verify.out;
}

}  // namespace
}  // namespace zorvane
