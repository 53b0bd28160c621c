#include "store/snapshot.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <utime.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "commands/wire.h"
#include "file_changes.h"
#include "store/file_state.h"
#include "store/gc.h"
#include "store/objects.h"
#include "store/pool.h"
#include "store/vault.h"
#include "store/walk.h"
#include "testkit.h"

namespace zorvane {
namespace {

using testing::TempDir;

struct Row {
  std::string hash;
  std::optional<std::string> status;
  std::int64_t size = 0;
  std::int64_t mtime = 0;
};

class SnapshotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("HOME", (scratch / "home").c_str(), 1);
    repo.id = "repo";
    repo.name = "folder";
    repo.path = (scratch / "folder").string();
    std::filesystem::create_directories(repo.path);
  }

  std::filesystem::path at(const std::string& rel) const {
    return std::filesystem::path(repo.path) / rel;
  }
  void put(const std::string& rel, const std::string& content) {
    testing::write_file(at(rel), content);
  }

  SnapshotResult snap(std::string_view kind = "manual", bool include_large = false,
                      const SnapshotHooks* hooks = nullptr) {
    auto r = snapshot_folder(repo, kind, "note", include_large, settings, hooks);
    EXPECT_TRUE(r) << r.error();
    return r.value_or(SnapshotResult{});
  }

  Db db() { return open_vault(repo.path).value(); }

  std::map<std::string, Row> rows(std::int64_t seq) {
    Db d = db();
    auto stmt = d.prepare(
        "SELECT path, blob_hash, status, size, mtime FROM version_files WHERE version_id = "
        "(SELECT id FROM versions WHERE seq = ?1)");
    stmt->bind(1, seq);
    std::map<std::string, Row> out;
    while (stmt->step().value()) {
      out[stmt->column_text(0)] = {stmt->column_text(1), stmt->column_optional_text(2),
                                   stmt->column_int64(3), stmt->column_int64(4)};
    }
    return out;
  }

  // The files a run reads to hash them, of a run that finds no change.
  std::set<std::string> files_read_by_unchanged_run() {
    std::mutex m;
    std::set<std::string> read;
    SnapshotHooks hooks;
    hooks.reading = [&](const std::string& rel) {
      std::lock_guard lock(m);
      read.insert(rel);
    };
    EXPECT_EQ(snap("manual", false, &hooks).reason, kReasonNoChange);
    return read;
  }

  // What a collection in another process does between a run's storing and
  // its recording (it cannot wait for this process's lock): it removes every
  // stored file the history does not name, temporaries among them.
  void collect_as_another_process() {
    Db d = db();
    const ReferencedObjects keep = referenced_objects(d).value();
    int removed = 0;
    for (const StoredFile& f : scan_store(repo.path)) {
      if (keep.contains(f.name)) continue;
      const std::string name = f.name.substr(0, 64);
      auto file = object_path(objects_dir(repo.path), name);
      if (f.name.size() > 64) file += f.name.substr(64);
      removed += std::filesystem::remove(file);
    }
    EXPECT_GT(removed, 0) << "nothing to collect";
  }

  std::int64_t count(const char* sql) {
    Db d = db();
    auto stmt = d.prepare(sql);
    EXPECT_TRUE(stmt->step().value());
    return stmt->column_int64(0);
  }

  TempDir scratch;
  RepoRecord repo;
  Settings settings;
};

std::string result_text(const SnapshotResult& r) {
  return to_json(r).dump();
}

TEST_F(SnapshotTest, EmptyFolderMakesNoVersion) {
  const auto r = snap();
  EXPECT_EQ(
      result_text(r),
      R"({"created":false,"seq":null,"added":0,"modified":0,"deleted":0,"renamed":0,"reason":"内容无变化，未生成版本"})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM versions"), 0);
}

TEST_F(SnapshotTest, ClassifiesAddedModifiedDeletedAndRenamed) {
  put("keep.txt", "same");
  put("edit.txt", "v1");
  put("gone.txt", "bye");
  put("move.txt", "moving content");
  auto r = snap();
  EXPECT_EQ(
      result_text(r),
      R"({"created":true,"seq":1,"added":4,"modified":0,"deleted":0,"renamed":0,"reason":""})");

  put("edit.txt", "v2");
  std::filesystem::remove(at("gone.txt"));
  std::filesystem::rename(at("move.txt"), at("moved.txt"));
  put("new.txt", "fresh");
  r = snap();
  EXPECT_EQ(
      result_text(r),
      R"({"created":true,"seq":2,"added":1,"modified":1,"deleted":1,"renamed":1,"reason":""})");

  const auto v2 = rows(2);
  EXPECT_EQ(v2.size(), 5u);  // four present files and one deletion; the old name has no row
  EXPECT_FALSE(v2.at("keep.txt").status);
  EXPECT_EQ(v2.at("edit.txt").status, "mod");
  EXPECT_EQ(v2.at("moved.txt").status, "ren");
  EXPECT_EQ(v2.at("moved.txt").hash, hash_bytes("moving content"));
  EXPECT_EQ(v2.at("new.txt").status, "add");
  EXPECT_FALSE(v2.contains("move.txt"));
  const Row& gone = v2.at("gone.txt");
  EXPECT_EQ(gone.status, "del");
  EXPECT_EQ(gone.hash, hash_bytes("bye"));
  EXPECT_EQ(gone.size, 0);
  EXPECT_EQ(gone.mtime, 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM trash WHERE path = 'gone.txt'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM trash"), 1);

  // Every recorded content is in the store, renames and unchanged files once.
  for (const char* content : {"same", "v1", "v2", "bye", "moving content", "fresh"}) {
    EXPECT_TRUE(object_exists(objects_dir(repo.path), hash_bytes(content))) << content;
  }

  // Nothing changed: no version, and the deletion is not recorded again.
  r = snap();
  EXPECT_EQ(r.reason, kReasonNoChange);
  EXPECT_EQ(count("SELECT COUNT(*) FROM versions"), 2);
}

TEST_F(SnapshotTest, RenameAloneWaitsForARealChange) {
  put("a.txt", "content");
  put("b.txt", "other");
  snap();
  std::filesystem::rename(at("a.txt"), at("c.txt"));
  auto r = snap();
  EXPECT_FALSE(r.created);
  EXPECT_EQ(r.reason, kReasonNoChange);
  put("b.txt", "changed");
  r = snap();
  EXPECT_EQ(r.renamed, 1);
  EXPECT_EQ(r.modified, 1);
  EXPECT_EQ(rows(2).at("c.txt").status, "ren");
}

TEST_F(SnapshotTest, DeletedThenBackIsAddedAndTrashKeepsOneRecordPerPath) {
  put("a.txt", "one");
  put("other.txt", "x");
  snap();
  std::filesystem::remove(at("a.txt"));
  snap();
  put("a.txt", "one");
  EXPECT_EQ(snap().added, 1);
  std::filesystem::remove(at("a.txt"));
  EXPECT_EQ(snap().deleted, 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM trash WHERE path = 'a.txt'"), 1);
}

TEST_F(SnapshotTest, TwoCopiesOfAVanishedFileMakeOneRenameAndOneAddition) {
  put("orig.txt", "shared");
  put("z.txt", "z");
  snap();
  std::filesystem::remove(at("orig.txt"));
  put("copy1.txt", "shared");
  put("copy2.txt", "shared");
  const auto r = snap();
  EXPECT_EQ(r.renamed, 1);
  EXPECT_EQ(r.added, 1);
  EXPECT_EQ(r.deleted, 0);
  // The first of the two in walk order is the rename.
  auto matcher = build_ignore_matcher(repo.path, settings.global_globs);
  std::string first;
  const auto walked = walk_folder(repo.path, *matcher);
  ASSERT_TRUE(walked);
  for (const auto& f : *walked) {
    if (f.rel.starts_with("copy")) {
      first = f.rel;
      break;
    }
  }
  EXPECT_EQ(rows(2).at(first).status, "ren");
}

TEST_F(SnapshotTest, SizeLimitBoundaries) {
  settings.max_auto_file_size_mb = 1;
  put("exact.bin", std::string(1048576, 'e'));
  put("over.bin", std::string(1048577, 'o'));
  snap();
  auto v1 = rows(1);
  EXPECT_TRUE(v1.contains("exact.bin"));
  EXPECT_FALSE(v1.contains("over.bin"));

  EXPECT_EQ(snap("manual", /*include_large=*/true).added, 1);
  EXPECT_TRUE(rows(2).contains("over.bin"));
  // Left out again by a run without includeLarge: recorded as deleted.
  EXPECT_EQ(snap().deleted, 1);
  EXPECT_EQ(rows(3).at("over.bin").status, "del");

  settings.max_auto_file_size_mb = 0;  // no limit
  EXPECT_EQ(snap().added, 1);
  settings.max_auto_file_size_mb = 18446744073709551615ull;  // too large to be a limit
  EXPECT_EQ(snap().reason, kReasonNoChange);
}

TEST_F(SnapshotTest, MinimumIntervalAppliesToAutomaticRunsOnly) {
  put("a.txt", "1");
  snap();
  put("a.txt", "2");
  settings.min_interval_secs = 600;
  EXPECT_EQ(snap("auto").reason, kReasonTooSoon);
  settings.min_interval_secs = 18446744073709551615ull;
  EXPECT_EQ(snap("auto").reason, kReasonTooSoon);
  settings.min_interval_secs = 0;
  const auto r = snap("auto");
  EXPECT_TRUE(r.created);
  Db d = db();
  auto kind = d.prepare("SELECT kind, message FROM versions WHERE seq = 2");
  ASSERT_TRUE(kind->step().value());
  EXPECT_EQ(kind->column_text(0), "auto");
  settings.min_interval_secs = 600;
  put("a.txt", "3");
  EXPECT_TRUE(snap("manual").created);
}

// A content is stored in the pass that hashes it, so a file changed after
// its reading is recorded as it was read. A content read a second time (its
// object taken by a collection in another process before the commit) must
// still be the one hashed.
TEST_F(SnapshotTest, AFileChangedBeforeItsSecondReadingFailsTheRun) {
  put("a.txt", "before");
  SnapshotHooks hooks;
  hooks.after_hashing = [&] { put("a.txt", "before, and appended"); };
  ASSERT_TRUE(snapshot_folder(repo, "manual", "", false, settings, &hooks));
  EXPECT_EQ(rows(1).at("a.txt").hash, hash_bytes("before"));
  EXPECT_EQ(read_object(objects_dir(repo.path), hash_bytes("before")).value(), "before");

  put("a.txt", "second");
  hooks.after_hashing = nullptr;
  hooks.before_record = [&] {
    collect_as_another_process();
    put("a.txt", "second, and appended");
  };
  auto r = snapshot_folder(repo, "manual", "", false, settings, &hooks);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "哈希校验不一致: a.txt");
  EXPECT_EQ(count("SELECT COUNT(*) FROM versions"), 1);
}

// A file written to while it is read is read again from its start, so a
// version never records a mix of its old and new bytes; one that keeps
// changing is read three times, the last reading counts and is not recorded
// as settled.
TEST(FileReading, AFileWrittenToWhileItIsReadIsReadAgain) {
  testing::TempDir dir;
  const auto file = dir / "log.txt";
  testing::write_file(file, "first line\n");
  for (const int changes : {0, 1, 5}) {
    testing::write_file(file, "first line\n");
    int readings = 0;
    std::string last;
    auto read = read_file_hash(file, stamp_time_now(), {}, [&](int fd, std::uint64_t) {
      ++readings;
      last.clear();
      char buffer[4096];
      for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) last.append(buffer, n);
      // Written to in the middle of the reading.
      if (readings <= changes) testing::write_file(file, last + "more\n");
      return Result<ContentRead>(ContentRead{hash_bytes(last), last.size()});
    });
    ASSERT_TRUE(read) << changes;
    EXPECT_EQ(readings, std::min(changes + 1, 3)) << changes;
    EXPECT_EQ(read->hash, hash_bytes(last)) << changes;
    EXPECT_EQ(read->length, last.size()) << changes;
    EXPECT_FALSE(read->stamp) << changes;  // too fresh to be settled, and never while changing
  }
}

// A file that grows after the walk read its size is recorded with the size
// of the content actually stored, so readers accept all of it.
// A run cancelled at any of its steps before the commit writes no version
// and no recorded state, and the next run sees every change.
TEST_F(SnapshotTest, ACancelledRunCommitsNothing) {
  put("a.txt", "one");
  ASSERT_TRUE(snap().created);
  struct Case {
    const char* when;
    std::function<void()> SnapshotHooks::*hook;
  };
  const Case cases[] = {{"after the walk", &SnapshotHooks::after_walk},
                        {"after hashing", &SnapshotHooks::after_hashing},
                        {"before recording", &SnapshotHooks::before_record}};
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.when);
    put("a.txt", "changed " + std::to_string(++round));
    put("new" + std::to_string(round) + ".txt", "added");
    WorkControl control;
    SnapshotHooks hooks;
    hooks.*c.hook = [&] { control.cancel(); };
    auto r = snapshot_folder(repo, "manual", "", false, settings, &hooks, &control);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kSnapshotCancelled);
    EXPECT_EQ(rows(round + 1).size(), 0u) << "no version was written";
  }
  const SnapshotResult next = snap();
  ASSERT_TRUE(next.created);
  EXPECT_EQ(next.seq, 2);
  EXPECT_EQ(next.modified, 1);
  EXPECT_EQ(next.added, 3);
}

// The figures a run reports add up to what it read. Reading stores what it
// reads, so the reading fills once to its total and no storing follows.
TEST_F(SnapshotTest, ARunReportsItsPhasesAndFigures) {
  put("a.txt", "aaaa");
  put("dir/b.txt", "bb");
  std::vector<WorkFigures> seen;
  WorkControl control;
  SnapshotHooks hooks;
  hooks.after_hashing = [&] { seen.push_back(control.figures()); };
  hooks.before_record = [&] { seen.push_back(control.figures()); };
  auto r = snapshot_folder(repo, "manual", "", false, settings, &hooks, &control);
  ASSERT_TRUE(r && r->created);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].phase, WorkPhase::kReading);
  EXPECT_EQ(seen[0].files_done, 2u);
  EXPECT_EQ(seen[0].files_total, 2u);
  EXPECT_EQ(seen[0].bytes_total, 6u);
  EXPECT_EQ(seen[0].bytes_done, 6u);
  EXPECT_EQ(seen[1], seen[0]);
  EXPECT_EQ(control.figures().phase, WorkPhase::kRecording);
}

TEST_F(SnapshotTest, TheRecordedSizeIsThatOfTheStoredContent) {
  put("a.txt", "small");
  const std::string grown(3 << 20, 'g');
  SnapshotHooks hooks;
  hooks.after_walk = [&] { put("a.txt", grown); };
  ASSERT_TRUE(snapshot_folder(repo, "manual", "", false, settings, &hooks));
  EXPECT_EQ(count("SELECT size FROM version_files WHERE path='a.txt'"),
            static_cast<std::int64_t>(grown.size()));
  auto back = read_object(objects_dir(repo.path), hash_bytes(grown),
                          content_limit(static_cast<std::int64_t>(grown.size())));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->size(), grown.size());
}

TEST_F(SnapshotTest, ErrorsOfTheRun) {
  RepoRecord missing = repo;
  missing.path = (scratch / "nope").string();
  auto r = snapshot_folder(missing, "manual", "", false, settings);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "目录不存在: " + missing.path);

  put("a.txt", "x");
  settings.global_globs.push_back("bad[");
  r = snapshot_folder(repo, "manual", "", false, settings);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "忽略规则 bad[ 无效: 字符类“[”未闭合");
}

TEST_F(SnapshotTest, ObjectsRemovedBeforeTheCommitAreStoredAgain) {
  put("a.txt", "precious");
  SnapshotHooks hooks;
  hooks.before_record = [&] { collect_as_another_process(); };
  ASSERT_TRUE(snapshot_folder(repo, "manual", "", false, settings, &hooks));
  EXPECT_EQ(read_object(objects_dir(repo.path), hash_bytes("precious")).value(), "precious");
}

// Every version's statuses describe the change from the version before it,
// and every version lists all files present at that time.
void expect_consistent_history(Db& db) {
  std::map<std::int64_t, std::map<std::string, Row>> versions;
  auto stmt = db.prepare(
      "SELECT v.seq, f.path, f.blob_hash, f.status FROM versions v JOIN version_files f ON "
      "f.version_id = v.id ORDER BY v.seq");
  while (stmt->step().value()) {
    versions[stmt->column_int64(0)][stmt->column_text(1)] = {stmt->column_text(2),
                                                             stmt->column_optional_text(3)};
  }
  std::map<std::string, std::string> previous;  // present files: path → hash
  for (const auto& [seq, files] : versions) {
    std::map<std::string, std::string> present;
    for (const auto& [path, row] : files) {
      if (row.status == "del") {
        EXPECT_TRUE(previous.contains(path)) << "v" << seq << " deletes absent " << path;
        continue;
      }
      present[path] = row.hash;
      if (!row.status) {
        EXPECT_EQ(previous[path], row.hash) << "v" << seq << " " << path;
      } else if (row.status == "mod") {
        EXPECT_TRUE(previous.contains(path) && previous[path] != row.hash)
            << "v" << seq << " " << path;
      } else {
        EXPECT_FALSE(previous.contains(path)) << "v" << seq << " " << path << " " << *row.status;
      }
    }
    for (const auto& [path, hash] : previous) {
      if (!present.contains(path) && !files.contains(path)) {
        // Gone without a deletion row: only a rename's old name may do that.
        bool renamed = false;
        for (const auto& [p, row] : files) renamed |= row.status == "ren" && row.hash == hash;
        EXPECT_TRUE(renamed) << "v" << seq << " lost " << path;
      }
    }
    previous = present;
  }
}

TEST_F(SnapshotTest, OverlappingRunsOfOneFolderStayConsistent) {
  for (int i = 0; i < 20; ++i) put("f" + std::to_string(i) + ".txt", "0");
  snap();
  for (int round = 1; round <= 8; ++round) {
    put("f" + std::to_string(round) + ".txt", std::to_string(round));
    std::filesystem::remove(at("f" + std::to_string(round + 10) + ".txt"));
    // Both runs compare with the same version, then record one after the other.
    std::mutex m;
    std::condition_variable cv;
    int arrived = 0;
    SnapshotHooks hooks;
    hooks.after_hashing = [&] {
      std::unique_lock lock(m);
      ++arrived;
      cv.notify_all();
      cv.wait_for(lock, std::chrono::seconds(10), [&] { return arrived == 2; });
    };
    std::vector<Result<SnapshotResult>> results(2, SnapshotResult{});
    settings.min_interval_secs = 0;
    std::thread a([&] { results[0] = snapshot_folder(repo, "auto", "", false, settings, &hooks); });
    std::thread b(
        [&] { results[1] = snapshot_folder(repo, "manual", "", false, settings, &hooks); });
    a.join();
    b.join();
    ASSERT_TRUE(results[0]) << results[0].error();
    ASSERT_TRUE(results[1]) << results[1].error();
    EXPECT_EQ(results[0]->created + results[1]->created, 1) << "round " << round;
  }
  Db d = db();
  expect_consistent_history(d);
  EXPECT_EQ(count("SELECT COUNT(*) FROM versions"), 9);
}

mode_t permissions_of(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// A history is as private as the most private file in it: `.zorvane`, the
// database and every object are their owner's alone, whatever the umask.
// An older, open vault is tightened when it is next opened for writing;
// reading it changes nothing.
TEST_F(SnapshotTest, TheHistoryIsItsOwnersAlone) {
  put("secret.txt", "private content");
  put("sub/notes.txt", "notes");
  const mode_t saved = ::umask(0);
  snap();
  Db kept_open = db();  // keeps the write-ahead log and shared memory there
  ::umask(saved);
  const auto vault = vault_dir(repo.path);
  EXPECT_EQ(permissions_of(vault), 0700u);
  int objects = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(vault)) {
    EXPECT_EQ(permissions_of(entry.path()), entry.is_directory() ? 0700u : 0600u)
        << entry.path().lexically_relative(vault);
    objects += entry.path().parent_path().parent_path().filename() == "objects";
  }
  EXPECT_EQ(objects, 2);
  EXPECT_TRUE(std::filesystem::exists(vault / "metadata.db-wal"));

  for (const char* name : {"metadata.db", "metadata.db-wal", "metadata.db-shm"}) {
    ::chmod((vault / name).c_str(), 0644);
  }
  ::chmod(vault.c_str(), 0755);
  ASSERT_TRUE(open_vault_for_reading(repo.path));
  EXPECT_EQ(permissions_of(vault), 0755u);
  Db reopened = db();
  EXPECT_EQ(permissions_of(vault), 0700u);
  for (const char* name : {"metadata.db", "metadata.db-wal", "metadata.db-shm"}) {
    EXPECT_EQ(permissions_of(vault / name), 0600u) << name;
  }
}

// The recorded state: a run takes the hash of a file that is exactly as
// recorded without reading it. Every result must be the one a full rehash
// gives, so each case runs in two identical folders, one of them with the
// recorded state dropped before every run.

std::string outcome(const Result<SnapshotResult>& r) {
  return r ? result_text(*r) : "error: " + r.error();
}

std::string made(int seq, int added, int modified, int deleted, int renamed) {
  return result_text({true, seq, added, modified, deleted, renamed, ""});
}

const std::string kUnchanged = result_text({false, std::nullopt, 0, 0, 0, 0, kReasonNoChange});

// One run of a case: a change before it, hooks during it, what it gives, and
// (when set) how many files the run with recorded state reads. With
// `settle`, the run waits until the change is older than the racy margin,
// so that what it reads is recorded.
struct Step {
  // Returns the folder to snapshot from now on when the change moves it.
  std::function<std::optional<std::filesystem::path>(const std::filesystem::path& root)> change;
  std::function<void(const std::filesystem::path& root, SnapshotHooks& hooks)> during;
  std::string expected;
  std::optional<int> reads;
  bool settle = false;
};

struct ChangeCase {
  const char* name;
  std::vector<Step> steps;
};

using testing::rewrite_keeping_times;

std::vector<ChangeCase> change_cases() {
  auto none = [](const std::filesystem::path&) -> std::optional<std::filesystem::path> {
    return std::nullopt;
  };
  auto change = [](std::function<void(const std::filesystem::path&)> f) {
    return [f](const std::filesystem::path& root) -> std::optional<std::filesystem::path> {
      f(root);
      return std::nullopt;
    };
  };
  // Mappings that stay open from one run of a case to the next, by file.
  auto mappings =
      std::make_shared<std::map<std::string, std::unique_ptr<testing::SharedMapping>>>();
  auto mapped = [mappings](const std::filesystem::path& file) -> testing::SharedMapping& {
    auto& m = (*mappings)[file.string()];
    if (!m) m = std::make_unique<testing::SharedMapping>(file);
    return *m;
  };
  return {
      {"nothing touched", {{none, nullptr, kUnchanged, 0}}},
      {"content rewritten, times set back (touch -r)",
       {{change([](auto& root) { rewrite_keeping_times(root / "a.txt", "alpha 2"); }), nullptr,
         made(2, 0, 1, 0, 0), 1},
        {none, nullptr, kUnchanged, std::nullopt}}},
      {"replaced by another file of the same size and times",
       {{change([](auto& root) { testing::replace_keeping_times(root / "b.txt", "bravo 2"); }),
         nullptr, made(2, 0, 1, 0, 0), 1}}},
      {"rewritten twice within the same second",
       {{change([](auto& root) { testing::write_file(root / "a.txt", "alpha 2"); }), nullptr,
         made(2, 0, 1, 0, 0), 1},
        {change([](auto& root) { rewrite_keeping_times(root / "a.txt", "alpha 3"); }), nullptr,
         made(3, 0, 1, 0, 0), 1}}},
      {"changed after the walk",
       {{none,
         [](const std::filesystem::path& root, SnapshotHooks& hooks) {
           hooks.after_walk = [root] { rewrite_keeping_times(root / "sub/c.txt", "charlie 2"); };
         },
         made(2, 0, 1, 0, 0), 1},
        {none, nullptr, kUnchanged, std::nullopt}}},
      {"changed after hashing",
       {{none,
         [](const std::filesystem::path& root, SnapshotHooks& hooks) {
           hooks.after_hashing = [root] { rewrite_keeping_times(root / "keep.txt", "kept as IS"); };
         },
         kUnchanged, 0},
        {none, nullptr, made(2, 0, 1, 0, 0), 1}}},
      // Read, hashed and stored in one pass: the version has what was read,
      // and the next run sees the change made after it.
      {"changed again after it was read",
       {{change([](auto& root) { rewrite_keeping_times(root / "a.txt", "alpha 2"); }),
         [](const std::filesystem::path& root, SnapshotHooks& hooks) {
           hooks.after_hashing = [root] { rewrite_keeping_times(root / "a.txt", "alpha 3"); };
         },
         made(2, 0, 1, 0, 0), 1},
        {none, nullptr, made(3, 0, 1, 0, 0), 1}}},
      {"renamed, deleted and rewritten",
       {{change([](auto& root) {
           std::filesystem::rename(root / "b.txt", root / "sub/d.txt");
           std::filesystem::remove(root / "keep.txt");
           rewrite_keeping_times(root / "a.txt", "alpha 2");
         }),
         nullptr, made(2, 0, 1, 1, 1), 2}}},
      // The first write through the mapping moves the times (the run reads
      // the file, finds it unchanged and records it); the second writes to
      // the page that write left dirty, and moves nothing.
      {"written twice through a shared mapping",
       {{change([mapped](auto& root) { mapped(root / "a.txt").write("alpha 1"); }), nullptr,
         kUnchanged, 1, true},
        {change([mapped](auto& root) { mapped(root / "a.txt").write("alpha 2"); }), nullptr,
         made(2, 0, 1, 0, 0), 1}}},
      {"folder copied elsewhere with a file changed",
       {{[](const std::filesystem::path& root) -> std::optional<std::filesystem::path> {
           rewrite_keeping_times(root / "a.txt", "alpha 2");
           const auto copy = root.string() + "-copy";
           testing::copy_folder(root, copy);
           return copy;
         },
         nullptr, made(2, 0, 1, 0, 0), 4},
        {none, nullptr, kUnchanged, std::nullopt}}},
  };
}

std::map<std::string, Row> all_rows(const std::filesystem::path& root) {
  Db d = open_vault(root).value();
  auto stmt = d.prepare(
      "SELECT v.seq || ' ' || f.path, f.blob_hash, f.status, f.size FROM versions v JOIN "
      "version_files f ON f.version_id = v.id");
  std::map<std::string, Row> out;
  while (stmt->step().value()) {
    out[stmt->column_text(0)] = {stmt->column_text(1), stmt->column_optional_text(2),
                                 stmt->column_int64(3), 0};
  }
  return out;
}

TEST_F(SnapshotTest, ChangesAreSeenAsAFullRehashSeesThem) {
  struct Twin {
    RepoRecord repo;
    bool full = false;
  };
  const auto cases = change_cases();
  std::vector<std::array<Twin, 2>> twins(cases.size());
  for (std::size_t c = 0; c < cases.size(); ++c) {
    for (int t = 0; t < 2; ++t) {
      Twin& twin = twins[c][t];
      twin.full = t == 1;
      twin.repo = repo;
      twin.repo.path = (scratch / ("case" + std::to_string(c)) / (t ? "full" : "fast")).string();
      const std::filesystem::path root(twin.repo.path);
      testing::write_file(root / "a.txt", "alpha 1");
      testing::write_file(root / "b.txt", "bravo 1");
      testing::write_file(root / "sub/c.txt", "charlie 1");
      testing::write_file(root / "keep.txt", "kept as is");
    }
  }
  testing::wait_until_settled();

  auto run = [&](Twin& twin, SnapshotHooks& hooks, std::atomic<int>& reads) {
    if (twin.full && std::filesystem::exists(vault_dir(twin.repo.path))) {
      testing::forget_recorded_state(twin.repo.path);
    }
    hooks.reading = [&](const std::string&) { ++reads; };
    return snapshot_folder(twin.repo, "manual", "", false, settings, &hooks);
  };
  for (std::size_t c = 0; c < cases.size(); ++c) {
    for (Twin& twin : twins[c]) {
      SnapshotHooks hooks;
      std::atomic<int> reads = 0;
      ASSERT_EQ(outcome(run(twin, hooks, reads)), made(1, 4, 0, 0, 0));
    }
    // The shortcut is live: every file is recorded.
    ASSERT_EQ(testing::recorded_count(twins[c][0].repo.path), 4) << cases[c].name;
  }

  for (std::size_t c = 0; c < cases.size(); ++c) {
    const ChangeCase& k = cases[c];
    for (std::size_t s = 0; s < k.steps.size(); ++s) {
      const Step& step = k.steps[s];
      for (Twin& twin : twins[c]) {
        if (auto moved = step.change(twin.repo.path)) twin.repo.path = moved->string();
      }
      if (step.settle) testing::wait_until_settled();
      std::string outcomes[2];
      for (int t = 0; t < 2; ++t) {
        Twin& twin = twins[c][t];
        SnapshotHooks hooks;
        if (step.during) step.during(twin.repo.path, hooks);
        std::atomic<int> reads = 0;
        outcomes[t] = outcome(run(twin, hooks, reads));
        if (!twin.full && step.reads) {
          EXPECT_EQ(reads, *step.reads) << k.name << ", run " << s + 2 << ": files read";
        }
      }
      EXPECT_EQ(outcomes[0], step.expected) << k.name << ", run " << s + 2;
      EXPECT_EQ(outcomes[0], outcomes[1]) << k.name << ", run " << s + 2;
    }
    const auto fast = all_rows(twins[c][0].repo.path), full = all_rows(twins[c][1].repo.path);
    ASSERT_EQ(fast.size(), full.size()) << k.name;
    for (const auto& [key, row] : fast) {
      ASSERT_TRUE(full.contains(key)) << k.name << ": " << key;
      const Row& other = full.at(key);
      EXPECT_TRUE(row.hash == other.hash && row.status == other.status && row.size == other.size)
          << k.name << ": " << key;
    }
  }
}

// A file whose times lie within the racy margin of the run that read it
// could still change without its stamp changing: it is not recorded, and
// the next run reads it again.
TEST_F(SnapshotTest, FilesChangedJustBeforeARunAreReadAgainByTheNext) {
  put("old.txt", "settled");
  testing::wait_until_settled();
  put("fresh.txt", "just written");
  snap();
  Db d = db();
  auto stmt = d.prepare("SELECT path FROM file_state");
  std::vector<std::string> recorded;
  while (stmt->step().value()) recorded.push_back(stmt->column_text(0));
  EXPECT_EQ(recorded, std::vector<std::string>{"old.txt"});

  EXPECT_EQ(files_read_by_unchanged_run(), std::set<std::string>{"fresh.txt"});
}

// With nothing touched, a run opens no file of the folder (as the kernel
// sees it); without the recorded state it opens every one.
TEST_F(SnapshotTest, NothingTouchedOpensNoFile) {
  const std::set<std::string> files = {"a.txt", "sub/b.txt", "sub/deeper/c.txt"};
  for (const auto& f : files) put(f, "content of " + f);
  testing::wait_until_settled();
  snap();
  {
    testing::OpenedFiles opened(repo.path);
    EXPECT_EQ(snap().reason, kReasonNoChange);
    EXPECT_EQ(opened.files(), std::set<std::string>{});
  }
  testing::forget_recorded_state(repo.path);
  testing::OpenedFiles opened(repo.path);
  EXPECT_EQ(snap().reason, kReasonNoChange);
  EXPECT_EQ(opened.files(), files);
}

// The recorded state of an earlier layout (nine columns) is no record: the
// next run reads every file once and records them in the present layout;
// a row whose hash or stamp has the wrong length is ignored the same way,
// and so is a row of a release that did not flush before reading (its
// stamp without the mark, 56 bytes).
TEST_F(SnapshotTest, AnEarlierLayoutOfTheRecordedStateIsReadAgainOnce) {
  const std::set<std::string> files = {"a.txt", "sub/b.txt"};
  for (const auto& f : files) put(f, "content of " + f);
  testing::wait_until_settled();
  snap();
  {
    Db d = db();
    ASSERT_TRUE(d.exec(
        "DROP TABLE file_state; CREATE TABLE file_state(path TEXT PRIMARY KEY, blob_hash TEXT NOT "
        "NULL, dev INTEGER NOT NULL, ino INTEGER NOT NULL, size INTEGER NOT NULL, mtime_sec "
        "INTEGER NOT NULL, mtime_nsec INTEGER NOT NULL, ctime_sec INTEGER NOT NULL, ctime_nsec "
        "INTEGER NOT NULL) WITHOUT ROWID; INSERT INTO file_state VALUES('a.txt', "
        "'0000000000000000000000000000000000000000000000000000000000000000', 1, 2, 3, 4, 5, 6, "
        "7);"));
  }
  EXPECT_EQ(files_read_by_unchanged_run(), files);
  EXPECT_EQ(count("SELECT COUNT(*) FROM file_state WHERE length(hash) = 32 AND length(stamp) = 64"),
            2);
  EXPECT_EQ(files_read_by_unchanged_run(), std::set<std::string>{});
  {
    Db d = db();
    ASSERT_TRUE(d.exec("UPDATE file_state SET stamp = x'00' WHERE path = 'a.txt';"));
  }
  EXPECT_EQ(files_read_by_unchanged_run(), std::set<std::string>{"a.txt"});
  {
    Db d = db();
    ASSERT_TRUE(
        d.exec("UPDATE file_state SET stamp = substr(stamp, 1, 56) WHERE path = 'sub/b.txt';"));
  }
  EXPECT_EQ(files_read_by_unchanged_run(), std::set<std::string>{"sub/b.txt"});
}

// The pool works on the processors the process may run on, however many
// the machine has.
TEST(WorkerPool, UsesTheProcessorsTheProcessMayRunOn) {
  cpu_set_t all;
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(worker_count(), static_cast<std::size_t>(CPU_COUNT(&all)));
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &all)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  EXPECT_EQ(worker_count(), 1u);
  std::set<std::thread::id> threads;
  parallel_for(64, [&](std::size_t) { threads.insert(std::this_thread::get_id()); });
  ASSERT_EQ(::sched_setaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(threads, std::set<std::thread::id>{std::this_thread::get_id()});
}

}  // namespace
}  // namespace zorvane
