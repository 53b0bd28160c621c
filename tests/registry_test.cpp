#include "store/registry.h"

#include <gtest/gtest.h>

#include "testkit.h"

namespace zorvane {
namespace {

using testing::TempDir;

// Adds a row the way the folder commands will, through a second connection.
void insert_row(const std::filesystem::path& file, const std::string& id, const std::string& path,
                std::int64_t created_at, int auto_snapshot = 1, int paused = 0) {
  auto db = Db::open(file);
  ASSERT_TRUE(db) << db.error();
  auto stmt = db->prepare(
      "INSERT INTO repos(id, name, path, auto_snapshot, paused, created_at) VALUES (?1, ?2, ?3, "
      "?4, "
      "?5, ?6)");
  ASSERT_TRUE(stmt) << stmt.error();
  stmt->bind(1, id).bind(2, "name-" + id).bind(3, path).bind(4, std::int64_t{auto_snapshot});
  stmt->bind(5, std::int64_t{paused}).bind(6, created_at);
  ASSERT_TRUE(stmt->run());
}

TEST(Registry, FreshFileGetsTheTableInWalModeAndIsEmpty) {
  TempDir dir;
  auto reg = Registry::open(dir / "registry.db");
  ASSERT_TRUE(reg) << reg.error();
  auto rows = reg->list_repo_rows();
  ASSERT_TRUE(rows) << rows.error();
  EXPECT_TRUE(rows->empty());

  auto db = Db::open(dir / "registry.db");
  auto mode = db->prepare("PRAGMA journal_mode");
  ASSERT_TRUE(mode->step().value());
  EXPECT_EQ(mode->column_text(0), "wal");
  auto sql = db->prepare("SELECT sql FROM sqlite_master WHERE name = 'repos'");
  ASSERT_TRUE(sql->step().value());
  EXPECT_EQ(sql->column_text(0),
            "CREATE TABLE repos(\n"
            "            id TEXT PRIMARY KEY,\n"
            "            name TEXT NOT NULL,\n"
            "            path TEXT NOT NULL UNIQUE,\n"
            "            auto_snapshot INTEGER NOT NULL DEFAULT 1,\n"
            "            paused INTEGER NOT NULL DEFAULT 0,\n"
            "            created_at INTEGER NOT NULL\n"
            "        )");
}

TEST(Registry, ListsOldestFirstAndReopeningKeepsRows) {
  TempDir dir;
  { ASSERT_TRUE(Registry::open(dir / "registry.db")); }
  insert_row(dir / "registry.db", "b", "/data/b", 200, 0, 1);
  insert_row(dir / "registry.db", "a", "/data/a", 300);
  insert_row(dir / "registry.db", "c", "/data/c", 100);

  auto reg = Registry::open(dir / "registry.db");
  ASSERT_TRUE(reg);
  auto rows = reg->list_repo_rows();
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0].id, "c");
  EXPECT_EQ((*rows)[1].id, "b");
  EXPECT_EQ((*rows)[2].id, "a");
  EXPECT_FALSE((*rows)[1].auto_snapshot);
  EXPECT_TRUE((*rows)[1].paused);

  auto b = reg->get_repo("b");
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(*b, (*rows)[1]);
  EXPECT_EQ(to_json(*b).dump(),
            R"({"id":"b","name":"name-b","path":"/data/b","autoSnapshot":false,"paused":true,)"
            R"("createdAt":200,"versionCount":0,"fileCount":0,"lastSnapshotAt":null})");
}

TEST(Registry, UnknownIdsFailWithTheNoRowsMessage) {
  TempDir dir;
  auto reg = Registry::open(dir / "registry.db");
  ASSERT_TRUE(reg);
  insert_row(dir / "registry.db", "known", "/data/k", 1);
  for (const char* id : {"", "unknown", "KNOWN", "known ", "' OR 1=1 --"}) {
    auto repo = reg->get_repo(id);
    ASSERT_FALSE(repo) << id;
    EXPECT_EQ(repo.error(), "版本库不存在: Query returned no rows") << id;
  }
}

TEST(Registry, OpeningSomethingThatIsNotADatabaseFails) {
  TempDir dir;
  testing::write_file(dir / "registry.db", std::string(4096, 'x'));
  auto reg = Registry::open(dir / "registry.db");
  ASSERT_FALSE(reg);
  EXPECT_EQ(reg.error(), "file is not a database");
}

}  // namespace
}  // namespace zorvane
