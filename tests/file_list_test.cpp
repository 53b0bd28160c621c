#include "store/file_list.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <atomic>
#include <functional>
#include <set>
#include <thread>

#include "commands/wire.h"
#include "common/log.h"
#include "common/text_arena.h"
#include "file_changes.h"
#include "store/file_state.h"
#include "store/history.h"
#include "store/objects.h"
#include "store/snapshot.h"
#include "store/untrack.h"
#include "store/version_counts.h"
#include "testkit.h"

namespace zorvane {
namespace {

using testing::TempDir;
using testing::write_file;

Result<Json> listed(VaultHandle& vault, const std::filesystem::path& root) {
  auto list = json_or_error(list_files(vault, root, Settings{}.global_globs));
  if (!list) return list;
  return expanded(*list);
}

class FileList : public testing::FolderTest {
 protected:
  void SetUp() override { vault = std::make_unique<VaultHandle>(open_vault(repo.path).value()); }

  void snap() { ASSERT_TRUE(snapshot_folder(repo, "manual", "", false, Settings{})); }
  void set_mtime(const std::string& rel, std::int64_t t) {
    utimbuf times{t, t};
    ASSERT_EQ(::utime(at(rel).c_str(), &times), 0);
  }
  // path → status
  std::map<std::string, std::string> statuses() {
    std::map<std::string, std::string> out;
    const Json entries = list().value();
    for (const auto& e : entries) out[e["path"]] = e["status"];
    return out;
  }
  // The list as a tree (it comes as text already written).
  Result<Json> list() { return listed(*vault, repo.path); }
  // The folder's connection, to look into the database between lists: the
  // test's thread is its only user then, so its lock is not taken.
  Db& db() NO_THREAD_SAFETY_ANALYSIS { return vault->db; }

  std::unique_ptr<VaultHandle> vault;
};

TEST_F(FileList, WithoutVersionsEverythingIsAdded) {
  write_file(at("b.txt"), "b");
  const Json l = list().value();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0].dump(), R"({"path":"b.txt","blobHash":")" + hash_bytes("b") +
                             R"(","size":1,"mtime":)" +
                             std::to_string(l[0]["mtime"].get<std::int64_t>()) +
                             R"(,"versionCount":0,"status":"add"})");
}

TEST_F(FileList, StatusesAgainstTheLatestVersion) {
  for (const char* f :
       {"same.txt", "touched.txt", "edited.txt", "sneaky.txt", "gone.txt", "back.txt"}) {
    write_file(at(f), std::string("content of ") + f);
    set_mtime(f, 1700000000);
  }
  snap();
  std::filesystem::remove(at("back.txt"));
  snap();  // back.txt recorded as deleted
  write_file(at("back.txt"), "returned");
  set_mtime("touched.txt", 1700000500);                   // time moved, content same
  write_file(at("edited.txt"), "content of edited.tx!");  // same size, new time
  write_file(at("sneaky.txt"), "CONTENT OF sneaky.txt");  // same size, time within a second
  set_mtime("sneaky.txt", 1700000001);
  std::filesystem::remove(at("gone.txt"));
  write_file(at("new.txt"), "new");
  write_file(at("node_modules/x.js"), "ignored");

  EXPECT_EQ(statuses(), (std::map<std::string, std::string>{{"back.txt", "mod"},
                                                            {"edited.txt", "mod"},
                                                            {"gone.txt", "del"},
                                                            {"new.txt", "add"},
                                                            {"same.txt", "same"},
                                                            {"sneaky.txt", "mod"},
                                                            {"touched.txt", "same"}}));
  const Json entries = list().value();
  for (const auto& e : entries) {
    if (e["path"] == "gone.txt") {
      EXPECT_EQ(e["blobHash"], hash_bytes("content of gone.txt"));
      EXPECT_EQ(e["versionCount"], 1);  // added in the first version, unchanged in the second
    }
  }
}

TEST_F(FileList, AMissingObjectOfAnUnchangedFileIsRepaired) {
  write_file(at("a.txt"), "precious");
  snap();
  const auto object = object_path(objects_dir(repo.path), hash_bytes("precious"));
  std::filesystem::remove(object);
  std::mutex mutex;
  std::vector<std::string> logged;  // the line reaches the sinks as well
  LogSinkHandle sink([&](LogStream, std::string_view line) {
    std::lock_guard lock(mutex);
    logged.emplace_back(line);
  });
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(statuses()["a.txt"], "same");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[repair] restored missing object " + hash_bytes("precious") + "\n");
  EXPECT_EQ(logged,
            std::vector<std::string>{"[repair] restored missing object " + hash_bytes("precious")});
  EXPECT_EQ(read_object(objects_dir(repo.path), hash_bytes("precious")).value(), "precious");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(statuses()["a.txt"], "same");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  // Changed on disk: no repair, and the change shows.
  std::filesystem::remove(object);
  const auto mtime = std::filesystem::last_write_time(at("a.txt"));
  write_file(at("a.txt"), "PRECIOUS");
  std::filesystem::last_write_time(at("a.txt"), mtime);
  EXPECT_EQ(statuses()["a.txt"], "mod");
  EXPECT_FALSE(object_exists(objects_dir(repo.path), hash_bytes("precious")));
}

// A large folder has its objects checked by listing the object directories
// rather than one by one: missing objects (or dangling links in their
// place) are still found and repaired.
TEST_F(FileList, MissingObjectsAmongManyAreRepaired) {
  for (int i = 0; i < 1100; ++i) write_file(at("f" + std::to_string(i)), std::to_string(i));
  snap();
  const auto objects = objects_dir(repo.path);
  std::filesystem::remove(object_path(objects, hash_bytes("7")));
  std::filesystem::remove(object_path(objects, hash_bytes("1000")));
  std::filesystem::create_symlink("nowhere", object_path(objects, hash_bytes("1000")));
  ::testing::internal::CaptureStderr();
  for (const auto& [path, status] : statuses()) ASSERT_EQ(status, "same") << path;
  const std::string repaired = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(repaired.find("[repair] restored missing object " + hash_bytes("7")),
            std::string::npos);
  EXPECT_NE(repaired.find("[repair] restored missing object " + hash_bytes("1000")),
            std::string::npos);
  EXPECT_EQ(std::count(repaired.begin(), repaired.end(), '\n'), 2);
  EXPECT_EQ(read_object(objects, hash_bytes("1000")).value(), "1000");
}

// A fan-out directory whose objects a list found complete is not listed
// again while it keeps its stamp, for the same version only; a directory
// changed within the timestamp granularity keeps its old row.
TEST_F(FileList, ObjectDirectoriesListedWholeAreTrustedOnlyAsTheyWere) {
  for (int i = 0; i < 1100; ++i) write_file(at("f" + std::to_string(i)), std::to_string(i));
  snap();
  testing::wait_until_settled();
  const auto objects = objects_dir(repo.path);
  auto dir_of = [&](const std::string& content) {
    return object_path(objects, hash_bytes(content)).parent_path();
  };
  auto stamp_now = [](const std::filesystem::path& dir) {
    struct stat st {};
    EXPECT_EQ(::lstat(dir.c_str(), &st), 0);
    return stamp_of(st);
  };
  auto row = [&](const std::filesystem::path& dir) {
    std::pair<std::int64_t, std::optional<FileStamp>> found{-1, std::nullopt};
    auto get = db().prepare("SELECT version_id, stamp FROM object_dirs WHERE dir = ?1").value();
    get.bind(1, dir.filename().string());
    if (get.step().value_or(false)) {
      found = {get.column_int64(0), stamp_from_bytes(get.column_blob(1))};
    }
    return found;
  };
  auto set_row = [&](const std::filesystem::path& dir, std::int64_t version,
                     const FileStamp& stamp) {
    auto put =
        db().prepare("UPDATE object_dirs SET version_id = ?1, stamp = ?2 WHERE dir = ?3").value();
    put.bind(1, version).bind_blob(2, stamp_bytes(stamp)).bind(3, dir.filename().string());
    ASSERT_TRUE(put.run());
  };
  auto repaired = [&] {
    ::testing::internal::CaptureStderr();
    for (const auto& [path, status] : statuses()) EXPECT_EQ(status, "same") << path;
    return ::testing::internal::GetCapturedStderr();
  };

  EXPECT_EQ(repaired(), "");
  const std::int64_t version = row(dir_of("7")).first;
  ASSERT_GT(version, 0);
  std::int64_t rows = 0;
  ASSERT_TRUE(for_each_row(db(), "SELECT COUNT(*) FROM object_dirs", {},
                           [&](Statement& s) { rows = s.column_int64(0); }));
  std::set<std::string> fan_outs;
  for (int i = 0; i < 1100; ++i) fan_outs.insert(hash_bytes(std::to_string(i)).substr(0, 2));
  EXPECT_EQ(rows, static_cast<std::int64_t>(fan_outs.size()));  // one per directory in use
  EXPECT_EQ(row(dir_of("7")).second, stamp_now(dir_of("7")));

  // Removing an object changes its directory: listed again, repaired. The
  // directory changed just now, so listing it whole again does not replace
  // its row.
  // On a busy machine a list may start after the directory's changes have
  // settled; then the row may name the directory as it is now.
  const FileStamp before = stamp_now(dir_of("7"));
  const StampTime removed_at = stamp_time_now();
  std::filesystem::remove(object_path(objects, hash_bytes("7")));
  EXPECT_EQ(repaired(), "[repair] restored missing object " + hash_bytes("7") + "\n");
  EXPECT_TRUE(std::filesystem::exists(object_path(objects, hash_bytes("7"))));
  EXPECT_EQ(repaired(), "");
  if (stamp_time_now().sec < removed_at.sec + kRacyMarginSeconds) {
    EXPECT_EQ(row(dir_of("7")).second, before);
  } else {
    const auto now = row(dir_of("7")).second;
    EXPECT_TRUE(now == before || now == stamp_now(dir_of("7")));
  }

  // A row is trusted exactly as it stands: one that names the directory's
  // present stamp hides a missing object...
  std::filesystem::remove(object_path(objects, hash_bytes("8")));
  set_row(dir_of("8"), version, stamp_now(dir_of("8")));
  EXPECT_EQ(repaired(), "");
  EXPECT_FALSE(std::filesystem::exists(object_path(objects, hash_bytes("8"))));
  // ...but not for another version.
  set_row(dir_of("8"), version + 1, stamp_now(dir_of("8")));
  EXPECT_EQ(repaired(), "[repair] restored missing object " + hash_bytes("8") + "\n");
}

TEST_F(FileList, SortedByPathBytes) {
  for (const char* f : {"a/b", "a.txt", "B.txt", "a0", "é.txt"}) write_file(at(f), "x");
  std::vector<std::string> order;
  const Json entries = list().value();
  for (const auto& e : entries) order.push_back(e["path"]);
  EXPECT_EQ(order, (std::vector<std::string>{"B.txt", "a.txt", "a/b", "a0", "é.txt"}));
}

// With the recorded state the list is the one that reading every file
// gives: a file counts as unchanged only when its stamp is exactly as
// recorded.
TEST_F(FileList, TheRecordedStateGivesWhatReadingGives) {
  for (const char* f : {"same.txt", "touched.txt", "rewritten.txt", "replaced.txt", "gone.txt"}) {
    write_file(at(f), std::string("content of ") + f);
  }
  testing::wait_until_settled();
  snap();
  ASSERT_EQ(testing::recorded_count(repo.path), 5);
  set_mtime("touched.txt", 1700000500);  // time moved, content same
  testing::rewrite_keeping_times(at("rewritten.txt"), "CONTENT OF rewritten.txt");
  testing::replace_keeping_times(at("replaced.txt"), "CONTENT OF replaced.txt");
  std::filesystem::remove(at("gone.txt"));
  write_file(at("new.txt"), "new");
  const std::map<std::string, std::string> expected = {
      {"gone.txt", "del"},      {"new.txt", "add"},   {"replaced.txt", "mod"},
      {"rewritten.txt", "mod"}, {"same.txt", "same"}, {"touched.txt", "same"}};

  const Json with_state = list().value();
  EXPECT_EQ(statuses(), expected);
  testing::forget_recorded_state(repo.path);
  EXPECT_EQ(list().value(), with_state);

  // A copy of the folder, with a file rewritten before copying: the copy's
  // records name other inodes and are not used.
  snap();
  testing::wait_until_settled();
  snap();  // records every file
  testing::rewrite_keeping_times(at("same.txt"), "CONTENT OF same.txt");
  const auto copy = dir / "copy";
  testing::copy_folder(repo.path, copy);
  VaultHandle copied(open_vault(copy).value());
  const Json copy_listed = listed(copied, copy).value();
  std::map<std::string, std::string> copied_statuses;
  for (const auto& e : copy_listed) copied_statuses[e["path"]] = e["status"];
  EXPECT_EQ(copied_statuses, (std::map<std::string, std::string>{{"gone.txt", "del"},
                                                                 {"new.txt", "same"},
                                                                 {"replaced.txt", "same"},
                                                                 {"rewritten.txt", "same"},
                                                                 {"same.txt", "mod"},
                                                                 {"touched.txt", "same"}}));
  testing::forget_recorded_state(copy);
  EXPECT_EQ(listed(copied, copy).value(), copy_listed);
}

// A program writes a file through a shared mapping; a snapshot that stores
// nothing (the content is in the store already) records it; the program
// writes again to the page it left dirty, which moves no time. The list
// still sees the new content.
TEST_F(FileList, AWriteThroughASharedMappingIsSeen) {
  write_file(at("stored.txt"), "shared content");
  snap();
  write_file(at("mapped.txt"), "shared content");
  testing::SharedMapping mapping(at("mapped.txt"));
  mapping.write("shared content");
  testing::wait_until_settled();
  snap();  // mapped.txt added, its content stored already
  ASSERT_EQ(testing::recorded_count(repo.path), 2);
  mapping.write("SHARED content");
  EXPECT_EQ(statuses(),
            (std::map<std::string, std::string>{{"mapped.txt", "mod"}, {"stored.txt", "same"}}));
}

TEST_F(FileList, NothingTouchedOpensNoFile) {
  const std::set<std::string> files = {"a.txt", "sub/b.txt", "sub/deeper/c.txt"};
  for (const auto& f : files) write_file(at(f), "content of " + f);
  testing::wait_until_settled();
  snap();
  {
    testing::OpenedFiles opened(repo.path);
    EXPECT_EQ(statuses().size(), 3u);
    EXPECT_EQ(opened.files(), std::set<std::string>{});
  }
  testing::forget_recorded_state(repo.path);
  testing::OpenedFiles opened(repo.path);
  for (const auto& [path, status] : statuses()) EXPECT_EQ(status, "same") << path;
  EXPECT_EQ(opened.files(), files);
}

// A long-lived connection keeps the database's rows from one list to the
// next. After every kind of change — on disk, in the store, committed by
// another connection, by another process or through the connection itself —
// its list is exactly the list of a connection opened just now; the rows
// are kept only while nothing was committed (and are, then: the list of an
// unchanged database reads none of them again).
TEST_F(FileList, AListKeptFromTheLastIsTheListFromScratch) {
  for (const char* f : {"a.txt", "b.txt", "c.txt", "d.txt", "sub/e.txt"}) {
    write_file(at(f), std::string("content of ") + f);
  }
  testing::wait_until_settled();  // so that the snapshot records the files' state
  snap();
  // Another process's connection: a child that commits one statement.
  auto commit_elsewhere = [&](const std::string& sql) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto other = Db::open(vault_dir(repo.path) / "metadata.db");
      ::_exit(other && other->exec(sql.c_str()) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << sql;
  };
  struct Step {
    const char* name;
    std::function<void()> change;
    bool rows_kept;  // nothing was committed
  };
  const std::vector<Step> steps = {
      {"nothing", [] {}, true},
      {"a file edited on disk", [&] { write_file(at("a.txt"), "edited, longer"); }, true},
      {"a file deleted on disk", [&] { std::filesystem::remove(at("b.txt")); }, true},
      {"a file added on disk", [&] { write_file(at("sub/new.txt"), "new"); }, true},
      {"an object gone from the store",
       [&] {
         std::filesystem::remove(
             object_path(objects_dir(repo.path), hash_bytes("content of c.txt")));
       },
       true},
      {"a version from another connection", [&] { snap(); }, false},
      {"the same version's rows changed by another process",
       [&] { commit_elsewhere("UPDATE version_files SET size = 1 WHERE path = 'd.txt'"); }, false},
      {"another process's version",
       [&] {
         commit_elsewhere(
             "INSERT INTO versions(seq, created_at, kind, message) "
             "SELECT MAX(seq) + 1, 0, 'manual', '' FROM versions; "
             "INSERT INTO version_files(version_id, path, blob_hash, size, mtime, status) "
             "SELECT (SELECT MAX(id) FROM versions), path, blob_hash, size, mtime, NULL "
             "FROM version_files WHERE version_id = (SELECT MAX(id) - 1 FROM versions) "
             "AND path != 'c.txt'");
       },
       false},
      {"the recorded state dropped by another process",
       [&] { commit_elsewhere("DELETE FROM file_state"); }, false},
      {"a file untracked through the connection itself",
       [&] { ASSERT_TRUE(untrack_file(*vault, "sub/e.txt")); }, false},
      {"nothing again", [] {}, true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    ASSERT_TRUE(list());  // the rows it read are kept
    step.change();
    const std::uint64_t before = file_list_reuses(*vault);
    const Json kept = list().value();
    if (!step.rows_kept) {
      EXPECT_EQ(file_list_reuses(*vault), before) << "rows kept past a commit";
    }
    VaultHandle fresh(open_vault(repo.path).value());
    EXPECT_EQ(kept, listed(fresh, repo.path).value());
    // A list may write the caches beside the history (a commit, after which
    // the rows are read again once): within a few lists they are kept, and
    // the list is still the same.
    for (int n = 0; n < 4 && file_list_reuses(*vault) == before; ++n) {
      EXPECT_EQ(list().value(), kept);
    }
    EXPECT_GT(file_list_reuses(*vault), before);
  }
  EXPECT_TRUE(object_exists(objects_dir(repo.path), hash_bytes("content of c.txt")));
}

// A row's version count is the number of versions its history lists (a
// version in which the file sat unchanged is none of them). The counts come
// from a cache that follows the history: after every kind of change, and
// with versions in between that no file list saw, each count is still that
// of the file's history.
TEST_F(FileList, VersionCountsFollowTheHistory) {
  auto history_of = [&](const std::string& path) {
    return static_cast<std::int64_t>(list_versions(db(), path).value().size());
  };
  auto check = [&](const std::string& step) {
    const Json entries = list().value();
    for (const auto& e : entries) {
      const std::string path = e["path"];
      if (e["status"] == "add") continue;  // only on disk: no history
      EXPECT_EQ(e["versionCount"].get<std::int64_t>(), history_of(path)) << step << ": " << path;
    }
  };
  auto snap_with = [&](const std::function<void()>& change) {
    change();
    snap();
  };
  struct Step {
    const char* name;
    std::function<void()> run;
  };
  const std::vector<Step> steps = {
      {"first version",
       [&] {
         snap_with([&] {
           for (auto f : {"a", "b", "c", "alone"}) write_file(at(f), f);
         });
       }},
      {"other files changed, one left alone",
       [&] {
         snap_with([&] { write_file(at("b"), "b2"); });
         snap_with([&] { write_file(at("c"), "c2"); });
       }},
      {"one file changed", [&] { snap_with([&] { write_file(at("a"), "a2"); }); }},
      {"one file deleted", [&] { snap_with([&] { std::filesystem::remove(at("b")); }); }},
      {"one file added", [&] { snap_with([&] { write_file(at("d"), "d"); }); }},
      {"gone and back in the latest version",
       [&] {
         snap_with([&] { std::filesystem::remove(at("c")); });
         snap_with([&] { write_file(at("a"), "a3"); });  // no row for c
         snap_with([&] { write_file(at("c"), "c"); });
       }},
      {"gone and back between two lists",
       [&] {
         snap_with([&] { std::filesystem::remove(at("c")); });
         snap_with([&] { write_file(at("a"), "a4"); });
         snap_with([&] { write_file(at("c"), "c"); });
         snap_with([&] { write_file(at("a"), "a5"); });
       }},
      {"renamed", [&] { snap_with([&] { std::filesystem::rename(at("a"), at("e")); }); }},
      {"untracked", [&] { ASSERT_TRUE(untrack_file(*vault, "d")); }},
      {"untracked path back under another rule",
       [&] {
         ASSERT_TRUE(write_extra_globs(db(), {}));
         snap();
       }},
      {"deleted long ago and back", [&] { snap_with([&] { write_file(at("b"), "b again"); }); }},
      {"several versions unseen",
       [&] {
         for (int i = 0; i < 4; ++i)
           snap_with([&] { write_file(at("n" + std::to_string(i)), "n"); });
       }},
      {"cache naming a version that is not there",
       [&] { ASSERT_TRUE(db().exec("UPDATE path_changes_upto SET version_id = 9999;")); }},
      {"cache counting versions since removed",
       [&] {
         ASSERT_TRUE(db().exec("UPDATE path_changes_upto SET versions = versions + 1;"));
         ASSERT_TRUE(db().exec("UPDATE path_changes SET count = count + 5;"));
       }},
      {"cache dropped", [&] { ASSERT_TRUE(forget_version_counts(db())); }},
      {"nothing new", [] {}},
  };
  for (const Step& step : steps) {
    step.run();
    check(step.name);
  }
  const Json entries = list().value();
  for (const auto& e : entries) {
    if (e["path"] == "alone") {
      EXPECT_EQ(e["versionCount"], 1);  // added once, never changed
    }
  }
  // The cache was written and names the latest version.
  auto stmt = db().prepare(
      "SELECT u.version_id = (SELECT MAX(id) FROM versions), (SELECT COUNT(*) FROM path_changes) "
      "FROM path_changes_upto u");
  ASSERT_TRUE(stmt && stmt->step().value());
  EXPECT_EQ(stmt->column_int64(0), 1);
  EXPECT_EQ(stmt->column_int64(1), static_cast<std::int64_t>(list().value().size()));
}

// Another writer commits versions while a list counts them: each count is
// that of the version the list read, however many came after it, and the
// cache never takes a later version into a path's base (the counts stay
// right once the writer stops).
TEST_F(FileList, VersionCountsHoldWhileAnotherWriterCommits) {
  write_file(at("first.txt"), "first");
  snap();
  // Only this thread uses the handle (the writer opens its own connection).
  Db* db = nullptr;
  {
    MutexLock hold(vault->mutex);
    db = &vault->db;
  }
  std::atomic<bool> stop = false, failed = false;
  std::string failure;  // read once the writer is done
  std::thread writer([&] {
    for (int round = 0; !stop && !failed; ++round) {
      for (int i = 0; i < 5; ++i) {
        write_file(at("r" + std::to_string(round) + "/" + std::to_string(i) + ".txt"),
                   std::to_string(round * 100 + i));
      }
      auto made = snapshot_folder(repo, "manual", "", false, Settings{});
      if (!made) {
        failure = made.error();
        failed = true;
      }
    }
  });
  auto single = [&](const std::string& sql, std::initializer_list<std::int64_t> binds,
                    const std::string& path = {}) {
    auto stmt = db->prepare(sql);
    int index = 0;
    for (std::int64_t b : binds) stmt->bind(++index, b);
    if (!path.empty()) stmt->bind(++index, path);
    EXPECT_TRUE(stmt->step().value());
    return stmt->column_int64(0);
  };
  auto latest = [&] { return single("SELECT id FROM versions ORDER BY seq DESC LIMIT 1", {}); };
  for (int list = 0; list < 8; ++list) {
    // What a list reads first: the latest version and its rows.
    const std::int64_t read = latest();
    TextArena text;
    std::vector<std::string_view> rows;
    auto stmt = db->prepare("SELECT path FROM version_files WHERE version_id=?1 ORDER BY path");
    stmt->bind(1, read);
    while (stmt->step().value()) rows.push_back(text.keep(stmt->column_view(0)));
    // Then the writer commits, before the counts are taken.
    for (int wait = 0; wait < 10000 && latest() == read && !failed; ++wait) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (latest() == read) break;  // the writer failed: said below
    const std::vector<std::int64_t> counts = version_counts(*db, read, rows).value();
    for (std::size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(counts[i], single("SELECT COUNT(*) FROM version_files WHERE version_id <= ?1 AND "
                                  "path = ?2 AND status IS NOT NULL",
                                  {read}, std::string(rows[i])))
          << "list " << list << ": " << rows[i];
    }
  }
  stop = true;
  writer.join();
  ASSERT_EQ(failure, "");

  const Json entries = list().value();
  for (const auto& e : entries) {
    EXPECT_EQ(e["versionCount"].get<std::int64_t>(),
              single("SELECT COUNT(*) FROM version_files WHERE path = ?1 AND status IS NOT NULL",
                     {}, e["path"].get<std::string>()))
        << e["path"];
  }
}

}  // namespace
}  // namespace zorvane
