/*
 * Runs garbage collection and the storage statistics against a real folder and its vault. Files
 * are written, turned into objects by a snapshot, and then cut loose by deleting database rows
 * directly, so that a collection finds objects nobody names. Expected byte counts come from the
 * object files on disk and so have to be read before the collection removes them. One test starts
 * a collection from inside a running snapshot to check that the two wait for each other.
 */
#include "store/gc.h"

#include <gtest/gtest.h>

#include <thread>

#include "commands/wire.h"
#include "store/objects.h"
#include "store/snapshot.h"
#include "store/vault.h"
#include "testkit.h"

namespace zorvane {
namespace {

using testing::TempDir;
using testing::write_file;

class Gc : public testing::FolderTest {
 protected:
  // A failed ASSERT leaves only this helper; the test that called it keeps running.
  void snap() { ASSERT_TRUE(snapshot_folder(repo, "manual", "", false, Settings{})); }
  // Opens a connection just for the statement and drops it on return, so none from here is held
  // during the collection that follows.
  void sql(const char* statement) {
    auto db = open_vault(repo.path).value();
    ASSERT_TRUE(db.exec(statement));
  }
  // The size of the object file as stored, not the length of the content. file_size throws when
  // the object does not exist, so call this before collecting.
  std::uint64_t stored_size(const std::string& content) {
    return std::filesystem::file_size(object_path(objects_dir(repo.path), hash_bytes(content)));
  }
};

TEST_F(Gc, KeepsReferencedObjectsAndFreesTheRest) {
  write_file(at("keep.txt"), "keep");
  write_file(at("drop.txt"), "drop me, nobody needs me");
  snap();
  EXPECT_EQ(collect_garbage(repo.path).value(), 0u);  // everything referenced
  EXPECT_EQ(scan_store(repo.path).size(), 2u);

  const std::uint64_t size = stored_size("drop me, nobody needs me");
  // Leftover temporaries of an interrupted write go too.
  const auto temp =
      object_path(objects_dir(repo.path), std::string(64, 'c')).string() + ".ab12cd.tmp";
  // Five bytes, which are the + 5 in the freed total below.
  write_file(temp, "12345");
  // drop.txt still lies in the folder; its object becomes garbage because no row names the hash
  // any more.
  sql("DELETE FROM version_files WHERE path = 'drop.txt'");
  EXPECT_EQ(collect_garbage(repo.path).value(), size + 5);
  EXPECT_FALSE(std::filesystem::exists(temp));
  EXPECT_TRUE(object_exists(objects_dir(repo.path), hash_bytes("keep")));
  EXPECT_FALSE(object_exists(objects_dir(repo.path), hash_bytes("drop me, nobody needs me")));
}

TEST_F(Gc, AnObjectNamedOnlyByTheTrashSurvivesUntilThePurge) {
  write_file(at("a.txt"), "a");
  write_file(at("gone.txt"), "gone");
  snap();
  const std::uint64_t size = stored_size("gone");
  // The second snapshot finds the file missing and records it in the trash. Once the version rows
  // are gone too, that trash row is the last thing naming the object.
  std::filesystem::remove(at("gone.txt"));
  snap();
  sql("DELETE FROM version_files WHERE path = 'gone.txt'");
  EXPECT_EQ(collect_garbage(repo.path).value(), 0u);
  sql("DELETE FROM trash");
  EXPECT_EQ(collect_garbage(repo.path).value(), size);
}

TEST_F(Gc, NeverFollowsLinksOutOfTheStore) {
  write_file(at("a.txt"), "a");
  snap();
  write_file(dir / "elsewhere/precious", "do not touch");
  // One link to a directory and one to a file, both placed right where the scan walks. Following
  // either would put a file outside the store up for deletion.
  std::filesystem::create_directory_symlink(dir / "elsewhere", objects_dir(repo.path) / "zz");
  std::filesystem::create_symlink(dir / "elsewhere/precious", objects_dir(repo.path) / "zz2");
  EXPECT_EQ(collect_garbage(repo.path).value(), 0u);
  EXPECT_TRUE(std::filesystem::exists(dir / "elsewhere/precious"));
  // A data directory that is itself a link is not followed either.
  TempDir other;
  std::filesystem::create_directories(other / "f");
  write_file(other / "target/objects/ab/cdef", "x");
  std::filesystem::create_directory_symlink(other / "target", other / "f/.zorvane");
  EXPECT_TRUE(scan_store(other / "f").empty());
}

TEST_F(Gc, WaitsForASnapshotThatHasStoredButNotCommitted) {
  write_file(at("a.txt"), "content of a");
  std::thread collector;
  std::atomic<bool> collected{false};
  SnapshotHooks hooks;
  hooks.before_record = [&] {
    // The hook must start only one thread: assigning to a std::thread that is still joinable
    // terminates the program.
    if (collector.joinable()) return;
    collector = std::thread([&] {
      (void)collect_garbage(repo.path);
      collected = true;
    });
    // Holds the snapshot between storing and committing. The check after it fails only if the
    // collection really finished within these 300 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(collected) << "collection ran between storing and committing";
  };
  ASSERT_TRUE(snapshot_folder(repo, "manual", "", false, Settings{}, &hooks));
  // Joined after the snapshot has returned; joining inside the hook would deadlock, since the
  // collection waits for the snapshot.
  collector.join();
  EXPECT_TRUE(object_exists(objects_dir(repo.path), hash_bytes("content of a")));
}

TEST(DedupPercent, RoundsToOneDecimalAndNeverGoesNegative) {
  EXPECT_EQ(dedup_percent(300, 1000), 70.0);
  // More bytes on disk than in the files would give -20; the result is held at 0.
  EXPECT_EQ(dedup_percent(1200, 1000), 0.0);
  // Nothing logical to divide by gives 0 as well.
  EXPECT_EQ(dedup_percent(5, 0), 0.0);
  EXPECT_EQ(dedup_percent(1, 3), 66.7);
  EXPECT_EQ(dedup_percent(2, 3), 33.3);
  EXPECT_EQ(dedup_percent(99875, 100000), 0.1);  // 0.125 % rounds half away from zero
}

TEST_F(Gc, StorageStatsReportsEveryFolder) {
  write_file(at("a.txt"), "aaaaaaaaaa");
  write_file(at("b.txt"), "aaaaaaaaaa");  // same content: one object
  snap();
  // A record whose folder does not exist must yield a row of zeros, not an error.
  RepoRecord vanished = repo;
  vanished.id = "v";
  vanished.name = "vanished";
  vanished.path = (dir / "vanished").string();
  auto stats = json_or_error(storage_stats({repo, vanished}));
  ASSERT_TRUE(stats) << stats.error();
  const std::uint64_t physical = stored_size("aaaaaaaaaa");
  const Json& first = (*stats)["repos"][0];
  std::vector<std::string> keys;
  for (const auto& [k, v] : first.items()) keys.push_back(k);
  // Compared as a list, so the order of the keys counts too.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"repoId", "name", "fileCount", "versionCount", "objectCount",
                                      "physicalBytes", "logicalBytes", "dedupPct"}));
  EXPECT_EQ(first["fileCount"], 2);
  EXPECT_EQ(first["versionCount"], 1);
  EXPECT_EQ(first["objectCount"], 1);
  EXPECT_EQ(first["physicalBytes"], physical);
  // Two files of ten bytes each, although only one object is stored.
  EXPECT_EQ(first["logicalBytes"], 20);
  EXPECT_EQ(first["dedupPct"], dedup_percent(static_cast<double>(physical), 20));
  EXPECT_EQ((*stats)["repos"][1].dump(),
            R"({"repoId":"v","name":"vanished","fileCount":0,"versionCount":0,"objectCount":0,)"
            R"("physicalBytes":0,"logicalBytes":0,"dedupPct":0.0})");
  EXPECT_FALSE(std::filesystem::exists(dir / "vanished")) << "measuring must create nothing";
  EXPECT_EQ((*stats)["totalLogicalBytes"], 20);
  EXPECT_EQ(to_json(storage_stats({}).value()).dump(),
            R"({"totalPhysicalBytes":0,"totalLogicalBytes":0,"dedupPct":0.0,"repos":[]})");
}

}  // namespace
}  // namespace zorvane
