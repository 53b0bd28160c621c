/*
 * Checks how old versions are thinned out at three levels: the choice of versions from a plain
 * list of dates, the rewriting of a real vault by prune_versions, and the prune command run as its
 * own process. The choice follows local calendar days, weeks and months, so tests with fixed dates
 * first pin the process time zone. The vault tests make versions with snapshot_folder, then
 * overwrite created_at by SQL to give them any age, and compare the version_files rows before and
 * after pruning. The random test replays the kept versions in a second folder and demands the same
 * rows there. The last tests prune through the command line and kill it midway.
 */
#include "store/retention.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <time.h>

#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "common/byte_size.h"
#include "common/clock.h"
#include "store/file_list.h"
#include "store/gc.h"
#include "store/history.h"
#include "store/objects.h"
#include "store/restore.h"
#include "store/snapshot.h"
#include "store/vault.h"
#include "store/verify.h"
#include "testkit.h"

namespace zorvane {
namespace {

using testing::TempDir;
using testing::write_file;

// Central European time with its summer time, written out so that no time
// zone database is needed.
constexpr const char* kZone = "CET-1CEST,M3.5.0,M10.5.0/3";

// Sets the time zone for one scope and puts the old one back on leaving it, also when a failed
// assertion returns early. TZ belongs to the whole process, so nothing else should be reading
// local time on another thread meanwhile.
class LocalZone {
 public:
  explicit LocalZone(const char* zone) {
    // The value is copied because a later setenv may invalidate the pointer that getenv returned.
    if (const char* was = std::getenv("TZ")) before_ = was;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~LocalZone() {
    if (before_) {
      ::setenv("TZ", before_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  // Unset when TZ did not exist before; the destructor then removes the variable instead of
  // setting it.
  std::optional<std::string> before_;
};

// "2026-03-04 12:00" in the local zone, as seconds since 1970.
std::int64_t local(const char* text) {
  // Zeroed first because the format has no seconds and strptime leaves the fields it does not
  // parse as they are.
  struct tm t {};
  EXPECT_TRUE(::strptime(text, "%Y-%m-%d %H:%M", &t)) << text;
  // -1 makes mktime work out itself whether summer time is in force. Left at 0, "2024-06-20 10:00"
  // would be read as winter time, 09:00 UTC, instead of the right 08:00 UTC.
  t.tm_isdst = -1;
  return static_cast<std::int64_t>(::mktime(&t));
}

// Runs the pure choice, without any vault, on hand-made dates. Each case places versions on both
// sides of one calendar boundary, so a mistake in forming periods flips a flag.
TEST(KeptVersions, ByAgeAcrossDayWeekMonthAndYearBoundaries) {
  LocalZone zone(kZone);
  // One day back from here is 2026-03-03 12:00 and thirty days back is 2026-02-02 12:00; the cases
  // place their dates around these edges.
  const std::int64_t now = local("2026-03-04 12:00");  // a Wednesday
  struct V {
    const char* at;
    // The expected answer for this version.
    bool kept;
    bool tagged = false;
  };
  struct Case {
    const char* name;
    std::vector<V> versions;  // in seq order; the last is the latest
  };
  // Two things to trace: 2025-12-29 is a Monday in the same ISO week as Friday 2026-01-02, so
  // grouping by calendar year would wrongly keep both. In the last two cases time and seq order
  // disagree: the latest is the one with the highest seq, even dated 09:00 after a 10:00 version,
  // while the newest of a day goes by time, so 18:00 with seq 1 beats 08:00 with seq 2.
  const std::vector<Case> cases = {
      {"everything younger than a day stays",
       {{"2026-03-03 12:30", true}, {"2026-03-04 08:00", true}, {"2026-03-04 11:59", true}}},
      {"one per calendar day, the newest",
       {{"2026-02-27 09:00", false},
        {"2026-02-27 18:00", true},
        {"2026-03-01 23:59", true},  // a day apart by a minute
        {"2026-03-02 00:01", true},
        {"2026-03-04 11:00", true}}},
      {"a day straddling the keep-all boundary keeps its newest older version",
       {{"2026-03-03 08:00", false}, {"2026-03-03 09:00", true}, {"2026-03-03 13:00", true}}},
      {"one per ISO week beyond thirty days",
       {{"2026-01-05 08:00", false},  // Monday and Wednesday of one week
        {"2026-01-07 08:00", true},
        {"2026-01-18 23:00", true},  // Sunday, then the Monday after: two weeks
        {"2026-01-19 01:00", true},
        {"2026-03-04 11:00", true}}},
      {"an ISO week across the new year is one week",
       {{"2025-12-29 10:00", false}, {"2026-01-02 10:00", true}, {"2026-03-04 11:00", true}}},
      {"one per month beyond a year, the newest",
       {{"2024-12-31 22:00", true},  // the year's last month and the next year's first
        {"2025-01-01 08:00", false},
        {"2025-01-31 23:00", true},
        {"2025-02-01 01:00", false},
        {"2025-02-20 10:00", true},
        {"2026-03-04 11:00", true}}},
      {"tagged versions stay wherever they fall",
       {{"2024-06-03 10:00", true, true},
        {"2024-06-20 10:00", true},
        {"2026-02-02 10:00", true, true},
        {"2026-02-02 11:00", true},
        {"2026-03-04 11:00", true}}},
      {"a tagged version that is its day's newest is the one the day keeps",
       {{"2026-02-10 09:00", false}, {"2026-02-10 10:00", true, true}, {"2026-03-04 11:00", true}}},
      {"the latest stays even when its clock was behind",
       {{"2026-02-10 10:00", true}, {"2026-02-10 09:00", true}}},
      {"the newest of a period by time, whatever the numbers say",
       {{"2026-02-11 18:00", true}, {"2026-02-11 08:00", false}, {"2026-03-04 11:00", true}}},
  };
  for (const Case& c : cases) {
    std::vector<DatedVersion> versions;
    std::vector<bool> expected;
    for (std::size_t i = 0; i < c.versions.size(); ++i) {
      // Numbering from 1 by position makes the last entry of a case the latest version.
      versions.push_back(
          {static_cast<std::int64_t>(i + 1), local(c.versions[i].at), c.versions[i].tagged});
      expected.push_back(c.versions[i].kept);
    }
    EXPECT_EQ(kept_versions(versions, RetentionSettings{}, now), expected) << c.name;
  }
}

// Keeps the four dates fixed and varies the settings, which shows that the band widths come from
// the settings and are not built in.
TEST(KeptVersions, TheRulesNumbersMoveTheBands) {
  LocalZone zone(kZone);
  const std::int64_t now = local("2026-03-04 12:00");
  const std::vector<DatedVersion> versions = {{1, local("2026-03-02 08:00"), false},
                                              {2, local("2026-03-02 09:00"), false},
                                              {3, local("2026-03-04 10:00"), false},
                                              {4, local("2026-03-04 11:00"), false}};
  struct Case {
    RetentionSettings rules;
    std::vector<bool> kept;
  };
  // In the first row no hours are kept whole, so 09:00 wins on March 2 and 11:00 on March 4. In
  // the second, 72 hours reach back to March 1 12:00, before all four. In the third, all four
  // share March, so the newest alone stays. The last row demands that the largest unsigned values
  // mean "keep everything" and do not wrap when turned into a time span.
  const std::vector<Case> cases = {
      {{true, 0, 30, 52}, {false, true, false, true}},  // days from the start
      {{true, 72, 30, 52}, {true, true, true, true}},   // three days of everything
      {{true, 1, 0, 0}, {false, false, false, true}},   // months only
      {{true, ~0ull, ~0ull, ~0ull}, {true, true, true, true}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kept_versions(versions, c.rules, now), c.kept) << c.rules.keep_all_hours;
  }
}

// A folder whose history is made by the snapshot engine, with the creation
// times set afterwards.
class Pruning : public testing::FolderTest {
 protected:
  void put(const std::string& rel, const std::string& content) { write_file(at(rel), content); }
  // Fails the test when no version was created, so call it after a real change to the folder. It
  // returns 0 if there is no seq to give.
  std::int64_t snap() {
    auto r = snapshot_folder(repo, "manual", "", false, Settings{});
    EXPECT_TRUE(r && r->created) << (r ? r->reason : r.error());
    return r && r->seq ? *r->seq : 0;
  }
  // Opens the vault for this one statement and closes it again at the end of the line. A failed
  // ASSERT leaves this helper, not the calling test.
  void sql(const std::string& statement) {
    ASSERT_TRUE(open_vault(repo.path).value().exec(statement.c_str()));
  }
  void date(std::int64_t seq, std::int64_t at) {
    sql("UPDATE versions SET created_at=" + std::to_string(at) +
        " WHERE seq=" + std::to_string(seq));
  }

  // One file in one version. No status means the file is unchanged since the previous version; a
  // "del" row names a file that is gone and carries the hash of the content it had before.
  struct FileRow {
    std::string hash;
    std::optional<std::string> status;
    bool operator==(const FileRow&) const = default;
    // googletest finds this overload by argument lookup and uses it in failure messages; eight
    // hash digits keep the maps readable.
    friend void PrintTo(const FileRow& r, std::ostream* os) {
      *os << r.hash.substr(0, 8) << "/" << r.status.value_or("-");
    }
  };
  using Rows = std::map<std::string, FileRow>;
  // Every version's rows by seq.
  std::map<std::int64_t, Rows> history() {
    // The join yields a version through its file rows, so a version without any rows would be
    // missing from the map, and the sizes checked later count versions that have rows.
    std::map<std::int64_t, Rows> all;
    auto db = open_vault(repo.path).value();
    EXPECT_TRUE(for_each_row(db,
                             "SELECT v.seq, f.path, f.blob_hash, f.status FROM versions v JOIN "
                             "version_files f ON f.version_id=v.id",
                             {}, [&](Statement& s) {
                               all[s.column_int64(0)][s.column_text(1)] =
                                   FileRow{s.column_text(2), s.column_optional_text(3)};
                             }));
    return all;
  }
  // Turns rows into the folder's state at that version, path to hash, by dropping deletions.
  static std::map<std::string, std::string> present(const Rows& rows) {
    std::map<std::string, std::string> files;
    for (const auto& [path, row] : rows) {
      // An empty optional compares unequal to "del", so unchanged files are kept.
      if (row.status != "del") files[path] = row.hash;
    }
    return files;
  }
  // Reads the bytes from the object store, so a row whose object was collected fails here. The
  // placeholder lets the comparison go on and show which file is affected.
  std::string content(const std::string& hash) {
    auto read = read_object(objects_dir(repo.path), hash);
    EXPECT_TRUE(read) << hash;
    return read.value_or("<missing>");
  }
};

// Removes the middle one of three versions and checks that the third is restated as the difference
// from the first. Each file takes a different path through the gap.
TEST_F(Pruning, AGapIsBridgedWithAddRenModAndDel) {
  LocalZone zone(kZone);
  const std::int64_t now = local("2026-03-04 12:00");
  put("a.txt", "a1");
  put("r.txt", "moved around");
  put("c.txt", "c1");
  put("same.txt", "same");
  snap();  // v1
  put("b.txt", "b1");
  std::filesystem::rename(at("r.txt"), at("r2.txt"));
  put("c.txt", "c2");
  put("d.txt", "short-lived");
  put("same.txt", "changed and back");
  snap();  // v2: goes
  put("a.txt", "a2");
  put("b.txt", "b2");
  std::filesystem::rename(at("r2.txt"), at("r3.txt"));
  std::filesystem::remove(at("c.txt"));
  std::filesystem::remove(at("d.txt"));
  put("same.txt", "same");
  snap();  // v3
  // v2 and v3 share a day, so the older v2 goes, while v1 is alone on its day and stays. All three
  // are between one and thirty days old, where one version a day is kept.
  date(1, local("2026-02-09 09:00"));
  date(2, local("2026-02-10 09:00"));
  date(3, local("2026-02-10 10:00"));
  const auto before = history();
  // This handle stays open across the prune, which gets just the folder path. The second count
  // therefore has to notice a change that was not made through this handle.
  auto vault = std::make_shared<VaultHandle>(open_vault(repo.path).value());
  // The file list's version counts, cached before and right after.
  auto counts = [&] {
    std::map<std::string, std::int64_t> by_path;
    auto list = list_files(*vault, repo.path, {});
    EXPECT_TRUE(list) << list.error();
    for (const FileEntry& e : list->entries) by_path[std::string(e.path)] = e.version_count;
    return by_path;
  };
  EXPECT_EQ(counts().at("a.txt"), 2);  // added in v1, changed in v3
  // Measured on the stored object files, whose size need not equal the text length, and before
  // pruning because the two files are deleted by it.
  const std::uint64_t b1 =
      std::filesystem::file_size(object_path(objects_dir(repo.path), hash_bytes("b1")));
  const std::uint64_t changed = std::filesystem::file_size(
      object_path(objects_dir(repo.path), hash_bytes("changed and back")));

  auto pruned = prune_versions(repo.path, RetentionSettings{}, now, false);
  ASSERT_TRUE(pruned) << pruned.error();
  EXPECT_EQ(pruned->removed, std::vector<std::int64_t>{2});
  // b1 and "changed and back" lived only in v2; c2 and "short-lived" are
  // kept by the trash records of their deletions.
  EXPECT_EQ(pruned->freed_bytes, b1 + changed);

  const auto after = history();
  ASSERT_EQ(after.size(), 2u);
  // v1 lies before the gap, so its rows must not be touched.
  EXPECT_EQ(after.at(1), before.at(1));
  // d.txt has no row at all: it was added in v2 and deleted in v3, so between v1 and v3 nothing
  // happened to it. A "del" row would refer to a file that v1 never had.
  const Rows expected = {
      {"a.txt", {hash_bytes("a2"), "mod"}},
      {"b.txt", {hash_bytes("b2"), "add"}},              // added in the removed version
      {"c.txt", {hash_bytes("c1"), "del"}},              // the content v1 had
      {"r3.txt", {hash_bytes("moved around"), "ren"}},   // renamed twice across the gap
      {"same.txt", {hash_bytes("same"), std::nullopt}},  // changed and changed back
  };
  EXPECT_EQ(after.at(3), expected);
  EXPECT_TRUE(verify_folder(repo.path).ok());
  // Counts the rows with a status for each path. b.txt falls from 2 to 1 as its add and its change
  // merge, c.txt has its add and its deletion, and same.txt keeps the add of v1 because its v3 row
  // has no status.
  const std::map<std::string, std::int64_t> now_counted = {
      {"a.txt", 2}, {"b.txt", 1}, {"c.txt", 2}, {"r3.txt", 1}, {"same.txt", 1}};
  EXPECT_EQ(counts(), now_counted);

  // The trash still restores what was deleted, with the content it last had.
  std::vector<TrashEntry> trash;
  {
    // list_trash works on the bare database, so the handle's mutex is held around it; the block
    // releases it before the restore calls, which take the whole handle.
    MutexLock lock(vault->mutex);
    trash = list_trash(vault->db).value();
  }
  ASSERT_EQ(trash.size(), 2u);
  for (const TrashEntry& t : trash) {
    auto restored = restore_trash_record(*vault, repo, Settings{}, t.id);
    ASSERT_TRUE(restored) << restored.error();
  }
  // The trash gives back c2 although the history row of the deletion now says c1: the two records
  // answer different questions.
  EXPECT_EQ(testing::read_file(at("c.txt")), "c2");
  EXPECT_EQ(testing::read_file(at("d.txt")), "short-lived");
}

// A randomly edited folder with a year of automatic versions: every kept
// version reads exactly as before, byte for byte, and its statuses are those
// the snapshot engine gives a folder that went straight from the previous
// kept version to it.
TEST_F(Pruning, KeptVersionsReadAsBeforeOverARandomHistory) {
  LocalZone zone(kZone);
  // The fixed seed repeats the same edits in each run of a build, so a failure can be reproduced.
  std::mt19937 rng(20260304);
  const std::int64_t now = local("2026-03-04 12:00");
  std::map<std::int64_t, std::map<std::string, std::string>> contents;  // seq → path → bytes
  // A model of what the folder holds, updated along with each edit on disk.
  std::map<std::string, std::string> disk;
  const std::vector<std::string> contents_pool = {"alpha", "beta", "gamma", "delta", "epsilon"};
  for (int n = 0; n < 90; ++n) {
    const int edits = 1 + static_cast<int>(rng() % 4);
    // Continues past the chosen number of edits until at least one file exists, so no snapshot is
    // taken of an empty folder.
    for (int e = 0; e < edits || disk.empty(); ++e) {
      // Just 36 paths are possible, so edits often hit existing files and deleted names come back.
      const std::string path = "d" + std::to_string(rng() % 3) + "/f" + std::to_string(rng() % 12);
      switch (rng() % 5) {
        case 0:
          if (disk.erase(path)) std::filesystem::remove(at(path));
          break;
        case 1:
          if (!disk.empty()) {  // a rename of some file
            auto it = std::next(disk.begin(), static_cast<long>(rng() % disk.size()));
            // Renaming a file to itself is skipped; the insert and erase below would otherwise
            // drop it from the model while it stays on disk.
            if (it->first != path) {
              std::filesystem::create_directories(at(path).parent_path());
              std::filesystem::rename(at(it->first), at(path));
              // Inserting into a std::map leaves iterators valid, so the old entry can still be
              // read and erased afterwards. An existing target is overwritten here just as the
              // rename replaces it on disk.
              disk[path] = it->second;
              disk.erase(it);
            }
          }
          break;
        case 2: {  // a content seen before
          // Five shared texts give different files the same bytes, which exercises shared objects
          // and renames with more than one possible source.
          const std::string text = contents_pool[rng() % contents_pool.size()];
          put(path, text);
          disk[path] = text;
          break;
        }
        default: {
          const std::string text =
              path + " edit " + std::to_string(n) + std::string(rng() % 300, 'x');
          put(path, text);
          disk[path] = text;
        }
      }
    }
    auto r = snapshot_folder(repo, "manual", "", false, Settings{});
    ASSERT_TRUE(r) << r.error();
    // Edits can cancel out or write the same bytes again; then there is no new version and nothing
    // to record.
    if (!r->created) continue;
    contents[*r->seq] = disk;
    // From more than two years ago up to now, closer together lately.
    const double f = static_cast<double>(n) / 89.0;
    // The age falls from 860 days at n = 0 to zero at n = 89, plus a minute so that no version is
    // dated at now itself. The second factor shrinks the gaps from about 14 days to about 5, which
    // puts versions into the monthly, weekly and daily bands.
    date(*r->seq, now - static_cast<std::int64_t>((1 - f) * (1 - f * 0.5) * 860 * 86400) - 60);
  }
  // Tags a version from the first third, old enough to lie where one version a month is kept, so
  // the tag itself may be what saves it.
  auto some = std::next(contents.begin(), static_cast<long>(contents.size() / 3));
  sql("INSERT INTO tags(version_id, name) SELECT id, 'keep' FROM versions WHERE seq=" +
      std::to_string(some->first));
  const auto before = history();

  // A dry run has to name the same versions and the same bytes as the real run after it, and leave
  // the history as it was.
  auto dry = prune_versions(repo.path, RetentionSettings{}, now, true);
  ASSERT_TRUE(dry) << dry.error();
  ASSERT_EQ(history(), before);
  auto pruned = prune_versions(repo.path, RetentionSettings{}, now, false);
  ASSERT_TRUE(pruned) << pruned.error();
  EXPECT_EQ(dry->removed, pruned->removed);
  EXPECT_EQ(dry->freed_bytes, pruned->freed_bytes);
  // Guards against passing because hardly anything was pruned.
  EXPECT_GT(pruned->removed.size(), 10u);
  EXPECT_GT(pruned->freed_bytes, 0u);
  EXPECT_TRUE(verify_folder(repo.path).ok());

  const auto after = history();
  EXPECT_EQ(after.size(), static_cast<std::size_t>(pruned->kept));
  EXPECT_TRUE(after.contains(some->first)) << "the tagged version";
  EXPECT_TRUE(after.contains(before.rbegin()->first)) << "the latest version";
  for (std::int64_t seq : pruned->removed) EXPECT_FALSE(after.contains(seq));

  // The oracle: the snapshot engine on a second folder that goes through
  // the kept versions only.
  TempDir other_dir;
  RepoRecord other;
  other.id = other.name = "other";
  other.path = (other_dir / "f").string();
  std::filesystem::create_directories(other.path);
  std::map<std::string, std::string> shown;
  // The map runs in ascending seq, so the second folder moves from each kept version straight to
  // the next, which is the step the rewritten statuses must describe.
  for (const auto& [seq, rows] : after) {
    const auto& files = contents.at(seq);
    std::map<std::string, std::string> read;
    // Goes from row to hash to stored bytes, so both the rows and the objects of a kept version
    // have to have survived.
    for (const auto& [path, hash] : present(rows)) read[path] = content(hash);
    EXPECT_EQ(read, files) << "v" << seq;

    // Files that are gone in this version are removed first; otherwise the second folder would
    // keep them and the engine would report no deletion.
    for (const auto& [path, text] : shown) {
      if (!files.contains(path)) std::filesystem::remove(std::filesystem::path(other.path) / path);
    }
    for (const auto& [path, text] : files)
      write_file(std::filesystem::path(other.path) / path, text);
    shown = files;
    auto r = snapshot_folder(other, "manual", "", false, Settings{});
    ASSERT_TRUE(r) << r.error();
    auto db = open_vault(other.path).value();
    Rows engine;
    // The highest id is the version just made. Its seq differs from the one in the pruned vault,
    // so the rows alone are compared.
    ASSERT_TRUE(for_each_row(
        db,
        "SELECT path, blob_hash, status FROM version_files WHERE version_id="
        "(SELECT MAX(id) FROM versions)",
        {}, [&](Statement& s) {
          engine[s.column_text(0)] = FileRow{s.column_text(1), s.column_optional_text(2)};
        }));
    EXPECT_EQ(rows, engine) << "statuses of v" << seq;
  }
}

// A single fresh version is both the latest and younger than a day. The object count is compared
// too, so the collector must not touch a store when no version goes.
TEST_F(Pruning, NothingToRemoveChangesNothing) {
  LocalZone zone(kZone);
  put("a.txt", "a");
  snap();
  const auto before = history();
  const auto stored = scan_store(repo.path).size();
  auto pruned = prune_versions(repo.path, RetentionSettings{}, now_seconds(), false);
  ASSERT_TRUE(pruned) << pruned.error();
  EXPECT_TRUE(pruned->removed.empty());
  EXPECT_EQ(pruned->kept, 1);
  EXPECT_EQ(pruned->freed_bytes, 0u);
  EXPECT_EQ(history(), before);
  EXPECT_EQ(scan_store(repo.path).size(), stored);
}

// The command line and the command: a summary line per folder, and pruning
// killed at random moments leaves the old history or the new, never a mix,
// and a store that verifies.
class PruneCommand : public testing::CliFolderTest {
 protected:
  // Versions with changes in many files, spread over two years back.
  void make_history(int versions) {
    // Each file changes in every third version, 13 or 14 files at a time, and n * 100 + f is
    // unique because f stays below 40. Removing versions therefore leaves many rows to restate and
    // many objects to free.
    for (int n = 0; n < versions; ++n) {
      for (int f = 0; f < 40; ++f) {
        if ((n + f) % 3 == 0)
          write_file(folder() / ("f" + std::to_string(f)), std::to_string(n * 100 + f));
      }
      snap();
    }
    // A day apart, all more than a year old: a month keeps one.
    sql("UPDATE versions SET created_at = CAST(strftime('%s','now') AS INTEGER) - 400 * 86400 + "
        "seq * 86400");
  }
  // Asks the program for its version list instead of reading the vault directly. A set makes
  // comparisons independent of the listing order.
  std::set<std::int64_t> seqs() {
    std::set<std::int64_t> s;
    for (const Json& v : ok("list_versions", {{"filePath", nullptr}}))
      s.insert(v["seq"].get<std::int64_t>());
    return s;
  }
};

TEST_F(PruneCommand, DryRunThenPruneOnTheCommandLine) {
  make_history(12);
  const auto before = seqs();
  auto dry = testing::run_cli({"prune", id.get<std::string>(), "--dry-run"}, home.path());
  ASSERT_EQ(dry.exit_code, 0) << dry.err;
  EXPECT_EQ(seqs(), before);
  // The command's answer supplies the numbers for the expected summary line, which says how many
  // old versions were deleted and how much space was freed.
  auto answer = ok("prune_versions", {{"dryRun", true}});
  const auto removed = answer["removed"].size();
  ASSERT_GT(removed, 0u);
  EXPECT_EQ(dry.out, "f: 删除 " + std::to_string(removed) + " 个旧版本，释放 " +
                         format_bytes(answer["freedBytes"].get<std::uint64_t>()) + "\n");
  // Without an id the command goes over the known folders; here that is one, so the line must
  // equal that of the dry run.
  auto run = testing::run_cli({"prune"}, home.path());
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, dry.out);
  EXPECT_EQ(seqs().size(), before.size() - removed);
  // After a prune a second one finds nothing left to remove. The flag is accepted before the id as
  // well as after it.
  auto again = testing::run_cli({"prune", "--dry-run", id.get<std::string>()}, home.path());
  EXPECT_EQ(again.out, "f: 删除 0 个旧版本，释放 0 B\n");
  // Two ids are a usage error with exit code 2, while an unknown id is a failed run with exit code
  // 1.
  EXPECT_EQ(testing::run_cli({"prune", "a", "b"}, home.path()).exit_code, 2);
  auto unknown = testing::run_cli({"prune", "nope"}, home.path());
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_EQ(unknown.last_err_line(), "版本库不存在: Query returned no rows");
}

TEST_F(PruneCommand, KilledAtAnyMomentLeavesTheOldHistoryOrTheNew) {
  make_history(40);
  const auto before = seqs();
  // Copied before the first prune, so that each round can start again from the full history.
  const std::filesystem::path pristine = home / "pristine";
  std::filesystem::copy(folder(), pristine, std::filesystem::copy_options::recursive);
  // How long a whole run takes, to spread the kills over it.
  const auto start = std::chrono::steady_clock::now();
  {
    testing::BackgroundProcess whole({ZORVANE_CLI_PATH, "prune", id.get<std::string>()},
                                     testing::cli_env(home.path()), home / "out.txt",
                                     home / "err.txt");
    ASSERT_EQ(whole.stop(0), 0);  // signal 0: only waits
  }
  const auto took = std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
  // The one other outcome allowed for a killed run. It must be smaller than the starting set, or
  // the old and new histories could not be told apart.
  const auto after = seqs();
  ASSERT_LT(after.size(), before.size());

  std::mt19937 rng(7);
  int old_seen = 0, new_seen = 0;
  // Fewer in a sanitized build, where every process start costs more.
  const char* asked = std::getenv("ZORVANE_CRASH_KILLS");
  // The variable can lower the number of kills but not raise it above 16.
  const int kills = asked && *asked ? std::min(16, std::atoi(asked)) : 16;
  for (int k = 0; k < kills; ++k) {
    // The folder is emptied first because a plain recursive copy fails on files that already
    // exist.
    std::filesystem::remove_all(folder());
    std::filesystem::copy(pristine, folder(), std::filesystem::copy_options::recursive);
    testing::BackgroundProcess prune({ZORVANE_CLI_PATH, "prune", id.get<std::string>()},
                                     testing::cli_env(home.path()), home / "out.txt",
                                     home / "err.txt");
    // The history is rewritten early in a run and the store collected
    // after it: every other kill falls in the first eighth.
    const auto span = k % 2 ? took / 8 : took;
    // The + 1 includes the full span and avoids a division by zero when the span is 0.
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % (span + 1)));
    // SIGKILL cannot be caught, so the process gets no chance to clean up. A run that has already
    // finished by then counts as the new history.
    prune.stop(SIGKILL);
    const auto now_seqs = seqs();
    if (now_seqs == before) {
      ++old_seen;
    } else {
      EXPECT_EQ(now_seqs, after) << "kill " << k;
      ++new_seen;
    }
    // A matching list of versions is not enough: each round also verifies that the store left
    // behind is consistent.
    auto verify = testing::run_cli({"verify", id.get<std::string>()}, home.path());
    ASSERT_EQ(verify.exit_code, 0) << verify.out;
  }
  // Printed and not asserted, since where the kills land depends on the machine's speed.
  std::cout << "old history " << old_seen << " times, new " << new_seen << " times\n";
}

}  // namespace
}  // namespace zorvane
