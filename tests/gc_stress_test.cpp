// Collections and snapshots of one folder overlapping in two processes: a
// second process runs `zorvane-cli call run_gc` in a loop while this one
// keeps changing files and snapshotting. Every object a committed row names
// must exist afterwards.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/json.h"
#include "store/objects.h"
#include "store/snapshot.h"
#include "store/vault.h"
#include "testkit.h"

namespace zorvane {
namespace {

using testing::TempDir;
using testing::write_file;

TEST(GcStress, CollectionsInAnotherProcessNeverTakeCommittedObjects) {
  TempDir home;
  ::setenv("HOME", (home / "home").c_str(), 1);
  const auto folder = home / "folder";
  for (int i = 0; i < 20; ++i)
    write_file(folder / ("f" + std::to_string(i) + ".txt"), "start " + std::to_string(i));
  auto added = testing::run_cli({"call", "add_repo",
                                 Json({{"path", folder.string()},
                                       {"name", "f"},
                                       {"autoSnapshot", false},
                                       {"extraGlobs", Json::array()}})
                                     .dump()},
                                home.path());
  ASSERT_EQ(added.exit_code, 0) << added.err;
  const std::string id = Json::parse(added.out)["id"];

  std::atomic<bool> done{false};
  std::atomic<int> collections{0};
  std::thread collector([&] {
    while (!done) {
      auto r = testing::run_cli({"call", "run_gc", Json({{"repoId", id}}).dump()}, home.path());
      if (r.exit_code == 0) ++collections;
    }
  });
  RepoRecord repo;
  repo.id = id;
  repo.path = folder.string();
  int versions = 0;
  for (int round = 0; round < 40; ++round) {
    // New content every round, and old content dropped from the history now
    // and then, so collections always have something to delete.
    for (int i = round % 4; i < 20; i += 4) {
      write_file(folder / ("f" + std::to_string(i) + ".txt"),
                 "round " + std::to_string(round) + " file " + std::to_string(i));
    }
    auto r = snapshot_folder(repo, "manual", "", false, Settings{});
    if (r && r->created) ++versions;
    if (round % 10 == 9) {
      auto db = open_vault(repo.path).value();
      ASSERT_TRUE(
          db.exec("DELETE FROM version_files WHERE version_id IN (SELECT id FROM versions ORDER BY "
                  "seq LIMIT 2)"));
    }
  }
  done = true;
  collector.join();
  EXPECT_GT(versions, 30);
  EXPECT_GT(collections.load(), 0);

  auto db = open_vault(repo.path).value();
  auto stmt = db.prepare(
      "SELECT DISTINCT blob_hash FROM version_files UNION SELECT blob_hash FROM trash WHERE "
      "blob_hash IS NOT NULL");
  int checked = 0;
  while (stmt->step().value()) {
    const std::string hash = stmt->column_text(0);
    auto content = read_object(objects_dir(repo.path), hash);
    ASSERT_TRUE(content) << content.error();
    EXPECT_EQ(hash_bytes(*content), hash);
    ++checked;
  }
  EXPECT_GT(checked, 20);
}

}  // namespace
}  // namespace zorvane
