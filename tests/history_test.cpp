/*
 * Checks the version lists, tags and trash list read back from a folder's vault. The fixture keeps
 * its own connection open while snapshots are made through the repo record, so the lists have to
 * show what was committed in the meantime. Results are compared as JSON, with versions listed
 * newest first: index 0 is the latest one.
 */
#include "store/history.h"

#include <gtest/gtest.h>

#include "commands/wire.h"
#include "store/snapshot.h"
#include "store/vault.h"
#include "testkit.h"

namespace zorvane {
namespace {

using testing::TempDir;
using testing::write_file;

class History : public testing::FolderTest {
 protected:
  void SetUp() override { db = open_vault(repo.path).value(); }

  // Asks for created as well as success, because a call can succeed without making a version;
  // reason then says why.
  void snap(const std::string& message = "") {
    auto r = snapshot_folder(repo, "manual", message, false, Settings{});
    ASSERT_TRUE(r && r->created) << (r ? r->reason : r.error());
  }
  // Without a path this is the history of the folder, with one that of a single file.
  Json versions(std::optional<std::string> path = std::nullopt) {
    return to_json(list_versions(db, path).value());
  }

  Db db;
};

TEST_F(History, EmptyFolderHasEmptyHistories) {
  EXPECT_EQ(versions(), Json::array());
  EXPECT_EQ(versions(""), Json::array());
  EXPECT_EQ(to_json(list_trash(db).value()), Json::array());
}

TEST_F(History, FolderAndFileHistories) {
  write_file(at("a.txt"), "1");
  write_file(at("b.txt"), "1");
  snap("first");  // v1: a, b added
  write_file(at("b.txt"), "2");
  snap();  // v2: b modified
  write_file(at("a.txt"), "2");
  std::filesystem::remove(at("b.txt"));
  snap();  // v3: a modified, b deleted
  std::filesystem::rename(at("a.txt"), at("c.txt"));
  write_file(at("d.txt"), "new");
  snap();  // v4: c renamed, d added

  const Json all = versions();
  ASSERT_EQ(all.size(), 4u);
  // createdAt comes from the clock, so it is copied from the result; everything else is fixed to
  // the letter, including the key order and the null fileSeq of a folder history.
  EXPECT_EQ(all[3].dump(), R"({"id":1,"seq":1,"kind":"manual","message":"first","createdAt":)" +
                               std::to_string(all[3]["createdAt"].get<std::int64_t>()) +
                               R"(,"tags":[],"added":2,"modified":0,"deleted":0,"fileSeq":null})");
  EXPECT_EQ(all[1]["seq"], 3);
  EXPECT_EQ(all[1]["modified"], 1);
  EXPECT_EQ(all[1]["deleted"], 1);
  EXPECT_EQ(all[0]["added"], 1);
  EXPECT_EQ(all[0]["modified"], 1);  // the rename counts as modified

  // fileSeq numbers the versions that touched this file. v4 left b.txt alone, so its list ends
  // with the deletion in v3.
  const Json b = versions("b.txt");
  ASSERT_EQ(b.size(), 3u);
  EXPECT_EQ(b[0]["seq"], 3);
  EXPECT_EQ(b[0]["deleted"], 1);
  EXPECT_EQ(b[0]["fileSeq"], 3);
  EXPECT_EQ(b[1]["seq"], 2);
  EXPECT_EQ(b[1]["fileSeq"], 2);
  EXPECT_EQ(b[2]["added"], 1);
  EXPECT_EQ(b[2]["fileSeq"], 1);
  // The history goes by path: c.txt starts with the rename in v4 and does not take over the
  // entries of a.txt.
  const Json c = versions("c.txt");
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0]["modified"], 1);
  EXPECT_EQ(c[0]["added"], 0);
  EXPECT_EQ(versions("never.txt"), Json::array());
}

TEST_F(History, TagsAreTrimmedWhenSetAndExactWhenRemoved) {
  write_file(at("a.txt"), "1");
  snap();
  const std::int64_t id = versions()[0]["id"];
  ASSERT_TRUE(set_tag(db, id, "\u3000 b \t"));
  ASSERT_TRUE(set_tag(db, id, "a"));
  // Setting a tag twice is no error and stores it once.
  ASSERT_TRUE(set_tag(db, id, "a"));
  EXPECT_EQ(versions()[0]["tags"], Json::array({"a", "b"}));
  // Succeeds although no tag is spelled with blanks, so success does not mean that something was
  // removed.
  ASSERT_TRUE(remove_tag(db, id, " b "));
  EXPECT_EQ(versions()[0]["tags"], Json::array({"a", "b"}));
  ASSERT_TRUE(remove_tag(db, id, "b"));
  EXPECT_EQ(versions()[0]["tags"], Json::array({"a"}));
  // No check of the version: a tag on nothing is stored all the same.
  EXPECT_TRUE(set_tag(db, 999, "orphan"));
}

TEST_F(History, TrashListsTheLatestRecordPerPath) {
  // The latest record is the one with the highest id, not the greatest time: for a.txt id 2 wins
  // with 50 over id 1 with 100.
  ASSERT_TRUE(
      db.exec("INSERT INTO trash(path, blob_hash, deleted_at) VALUES ('a.txt', 'h1', 100);"
              "INSERT INTO trash(path, blob_hash, deleted_at) VALUES ('a.txt', 'h2', 50);"
              "INSERT INTO trash(path, blob_hash, deleted_at) VALUES ('b.txt', NULL, 200);"));
  EXPECT_EQ(to_json(list_trash(db).value()).dump(),
            R"([{"id":3,"path":"b.txt","deletedAt":200,"blobHash":null},)"
            R"({"id":2,"path":"a.txt","deletedAt":50,"blobHash":"h2"}])");
}

}  // namespace
}  // namespace zorvane
