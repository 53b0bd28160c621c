// rollback, restore_trash and purge_trash through zorvane-cli, including
// hostile database rows and content that no version holds.
#include <gtest/gtest.h>

#include "common/json.h"
#include "common/sqlite.h"
#include "store/objects.h"
#include "testkit.h"

namespace zorvane {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

using Restore = testing::CliFolderTest;

TEST_F(Restore, RollingOneFileBackAndForth) {
  write_file(folder() / "a.txt", "a2");
  snap();  // v2
  const Json r = ok("rollback", {{"filePath", "a.txt"}, {"toSeq", 1}});
  EXPECT_EQ(read_file(folder() / "a.txt"), "a1");
  EXPECT_EQ(r["created"], true);
  EXPECT_EQ(r["modified"], 1);
  EXPECT_EQ(messages().front(), "回滚 a.txt 到 v1");

  // To a version without the file (or a seq no version has): deleted.
  write_file(folder() / "new.txt", "n");
  snap();
  ok("rollback", {{"filePath", "new.txt"}, {"toSeq", 1}});
  EXPECT_FALSE(std::filesystem::exists(folder() / "new.txt"));
  ok("rollback", {{"filePath", "keep.txt"}, {"toSeq", 999}});
  EXPECT_FALSE(std::filesystem::exists(folder() / "keep.txt"));

  // To the version that recorded the deletion: the content from before it.
  const std::int64_t deleted_at = ok("list_versions", {{"filePath", "keep.txt"}})[0]["seq"];
  ok("rollback", {{"filePath", "keep.txt"}, {"toSeq", deleted_at}});
  EXPECT_EQ(read_file(folder() / "keep.txt"), "keep");
}

TEST_F(Restore, WholeFolderRollback) {
  write_file(folder() / "a.txt", "a2");
  write_file(folder() / "later.txt", "later");
  snap();
  EXPECT_EQ(error("rollback", {{"filePath", nullptr}, {"toSeq", 42}}), "Query returned no rows");
  EXPECT_EQ(read_file(folder() / "a.txt"), "a2");

  const Json r = ok("rollback", {{"toSeq", 1}});
  EXPECT_EQ(read_file(folder() / "a.txt"), "a1");
  EXPECT_EQ(read_file(folder() / "later.txt"), "later");  // created after v1: stays
  EXPECT_EQ(messages().front(), "回滚整个版本库到 v1");
  EXPECT_EQ(r["modified"], 1);
}

TEST_F(Restore, AMissingObjectStopsTheRollbackBeforeItsLastSnapshot) {
  write_file(folder() / "a.txt", "a2");
  snap();
  std::filesystem::remove(object_path(folder() / ".zorvane/objects", hash_bytes("a1")));
  const std::string message = error("rollback", {{"toSeq", 1}});
  EXPECT_TRUE(message.starts_with("读取对象 " + hash_bytes("a1") + " 失败: ")) << message;
  EXPECT_NE(messages().front(), "回滚整个版本库到 v1");
}

TEST_F(Restore, PathsFromTheDatabaseCannotLeaveTheFolder) {
  const std::string outside = (home / "outside.txt").string();
  for (const std::string& bad : std::vector<std::string>{
           "../outside.txt", outside, "sub/../../outside.txt", "./a.txt", "a//b", "c\\\\d"}) {
    sql("INSERT INTO version_files(version_id, path, blob_hash, size, mtime, status) VALUES (1, '" +
        bad + "', '" + hash_bytes("a1") + "', 2, 0, 'add')");
    const std::string message = error("rollback", {{"toSeq", 1}});
    EXPECT_TRUE(message.starts_with("路径无效: ")) << bad << ": " << message;
    sql("DELETE FROM version_files WHERE path = '" + bad + "'");
  }
  EXPECT_FALSE(std::filesystem::exists(home / "outside.txt"));

  sql("INSERT INTO trash(path, blob_hash, deleted_at) VALUES ('../outside.txt', '" +
      hash_bytes("a1") + "', 1)");
  EXPECT_EQ(error("restore_trash", {{"trashId", 1}}), "路径无效: ../outside.txt");
  EXPECT_FALSE(std::filesystem::exists(home / "outside.txt"));
}

TEST_F(Restore, SymbolicLinksInsideTheFolderAreNotFollowed) {
  write_file(folder() / "sub/x.txt", "x1");
  snap();  // v2 holds sub/x.txt
  std::filesystem::remove_all(folder() / "sub");
  write_file(home / "elsewhere/x.txt", "theirs");
  std::filesystem::create_directory_symlink(home / "elsewhere", folder() / "sub");
  auto r = testing::run_cli(
      {"call", "rollback", Json({{"repoId", id}, {"filePath", "sub/x.txt"}, {"toSeq", 2}}).dump()},
      home.path());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(read_file(home / "elsewhere/x.txt"), "theirs");
}

TEST_F(Restore, ContentNoVersionHoldsIsKeptInTheTrash) {
  // notes.txt is recorded in v2, then excluded by a pattern and changed.
  write_file(folder() / "notes.txt", "recorded");
  snap();
  ok("set_repo_globs", {{"globs", {"notes.txt"}}});
  write_file(folder() / "notes.txt", "precious, never recorded");
  ok("rollback", {{"toSeq", 2}});
  EXPECT_EQ(read_file(folder() / "notes.txt"), "recorded");

  const Json trash = ok("list_trash");
  ASSERT_EQ(trash.size(), 1u);
  EXPECT_EQ(trash[0]["path"], "notes.txt");
  EXPECT_EQ(trash[0]["blobHash"], hash_bytes("precious, never recorded"));
  ok("restore_trash", {{"trashId", trash[0]["id"]}});
  EXPECT_EQ(read_file(folder() / "notes.txt"), "precious, never recorded");
}

TEST_F(Restore, RestoreAndPurgeTrash) {
  std::filesystem::remove(folder() / "a.txt");
  snap();
  Json trash = ok("list_trash");
  ASSERT_EQ(trash.size(), 1u);
  write_file(folder() / "a.txt", "in the way");
  const Json r = ok("restore_trash", {{"trashId", trash[0]["id"]}});
  EXPECT_EQ(read_file(folder() / "a.txt"), "a1");
  EXPECT_EQ(r["added"], 1);
  EXPECT_EQ(messages().front(), "恢复 a.txt");
  EXPECT_EQ(error("restore_trash", {{"trashId", trash[0]["id"]}}), "Query returned no rows");
  // What stood in the way was never recorded: it is kept in the trash.
  trash = ok("list_trash");
  ASSERT_EQ(trash.size(), 1u);
  EXPECT_EQ(trash[0]["blobHash"], hash_bytes("in the way"));
  EXPECT_EQ(ok("purge_trash", {{"trashId", trash[0]["id"]}}), nullptr);

  // A record without content: nothing is written, the record goes.
  sql("INSERT INTO trash(path, blob_hash, deleted_at) VALUES ('empty.txt', NULL, 1)");
  trash = ok("list_trash");
  ok("restore_trash", {{"trashId", trash[0]["id"]}});
  EXPECT_FALSE(std::filesystem::exists(folder() / "empty.txt"));
  EXPECT_EQ(ok("list_trash"), Json::array());

  EXPECT_EQ(ok("purge_trash", {{"trashId", 12345}}), nullptr);
}

}  // namespace
}  // namespace zorvane
