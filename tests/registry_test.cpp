/*
 * Checks Registry against real SQLite files, then the two functions that shape folder paths. Rows
 * are added by insert_row over a connection of its own, so Registry has to see what another
 * connection committed. Registry::open creates the table and therefore comes before the first
 * insert_row in a test. The path tests need no database: folder_path_form gives the form in which
 * a path is stored, and normalize_for_compare the form in which duplicates are looked for.
 */
#include "store/registry.h"

#include <gtest/gtest.h>

#include "commands/wire.h"
#include "testkit.h"

namespace zorvane {
namespace {

using testing::TempDir;

// Adds a row the way the folder commands will, through a second connection.
void insert_row(const std::filesystem::path& file, const std::string& id, const std::string& path,
                std::int64_t created_at, int auto_snapshot = 1, int paused = 0) {
  // A failed assertion here leaves only this helper; the calling test goes on and fails at its own
  // checks.
  auto db = Db::open(file);
  ASSERT_TRUE(db) << db.error();
  auto stmt = db->prepare(
      "INSERT INTO repos(id, name, path, auto_snapshot, paused, created_at) VALUES (?1, ?2, ?3, "
      "?4, "
      "?5, ?6)");
  ASSERT_TRUE(stmt) << stmt.error();
  stmt->bind(1, id).bind(2, "name-" + id).bind(3, path).bind(4, std::int64_t{auto_snapshot});
  stmt->bind(5, std::int64_t{paused}).bind(6, created_at);
  // Fails when the id or the path is already in the table, since both are unique, so callers pass
  // a new pair each time.
  ASSERT_TRUE(stmt->run());
}

TEST(Registry, FreshFileGetsTheTableInWalModeAndIsEmpty) {
  TempDir dir;
  auto reg = Registry::open(dir / "registry.db");
  ASSERT_TRUE(reg) << reg.error();
  auto rows = reg->list_repo_rows();
  ASSERT_TRUE(rows) << rows.error();
  EXPECT_TRUE(rows->empty());

  // WAL mode is stored in the database file, so a separate connection can confirm it.
  auto db = Db::open(dir / "registry.db");
  auto mode = db->prepare("PRAGMA journal_mode");
  ASSERT_TRUE(mode->step().value());
  EXPECT_EQ(mode->column_text(0), "wal");
  auto sql = db->prepare("SELECT sql FROM sqlite_master WHERE name = 'repos'");
  ASSERT_TRUE(sql->step().value());
  // SQLite keeps the column list as it was written, so even a change of indentation in the
  // statement breaks this comparison.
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
  // Insertion order (b, a, c) and id order (a, b, c) both differ from the expected order by time:
  // c at 100, b at 200, a at 300. Row b also reverses both flag defaults, so a mix-up of the two
  // columns would show.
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
  // The table has no columns for the two counts and the last snapshot time; a row read from the
  // registry gives them as 0, 0 and null.
  EXPECT_EQ(to_json(*b).dump(),
            R"({"id":"b","name":"name-b","path":"/data/b","autoSnapshot":false,"paused":true,)"
            R"("createdAt":200,"versionCount":0,"fileCount":0,"lastSnapshotAt":null})");
}

TEST(Registry, UnknownIdsFailWithTheNoRowsMessage) {
  TempDir dir;
  auto reg = Registry::open(dir / "registry.db");
  ASSERT_TRUE(reg);
  insert_row(dir / "registry.db", "known", "/data/k", 1);
  // Ids match exactly, with no case folding or trimming. The quoted one would select every row if
  // it were pasted into the SQL text; as a plain value it matches none.
  for (const char* id : {"", "unknown", "KNOWN", "known ", "' OR 1=1 --"}) {
    auto repo = reg->get_repo(id);
    ASSERT_FALSE(repo) << id;
    EXPECT_EQ(repo.error(), "版本库不存在: Query returned no rows") << id;
  }
}

TEST(Registry, OpeningSomethingThatIsNotADatabaseFails) {
  TempDir dir;
  // SQLite does not read the header when it opens a file, so the error comes from the first
  // statement that touches it, and Registry::open has to pass it on.
  testing::write_file(dir / "registry.db", std::string(4096, 'x'));
  auto reg = Registry::open(dir / "registry.db");
  ASSERT_FALSE(reg);
  EXPECT_EQ(reg.error(), "file is not a database");
}

TEST(FolderPathForm, AbsoluteWithoutDotsOrTrailingSlashes) {
  struct Case {
    const char* path;
    const char* stored;
  };
  // Relative paths are joined to the second argument, and none of these needs to exist on disk.
  // The root keeps its slash: "//" becomes "/", not an empty path.
  const Case cases[] = {
      {"/a/b", "/a/b"},
      {"/a/b/", "/a/b"},
      {"/a/b//", "/a/b"},
      {"/a/./b/.", "/a/b"},
      {"//a///b", "/a/b"},
      {"/", "/"},
      {"//", "/"},
      {".", "/home/me"},
      {"./", "/home/me"},
      {"x/", "/home/me/x"},
      {"./x/.", "/home/me/x"},
      // Only '/' separates: a backslash is part of the name.
      {"/a/d\\", "/a/d\\"},
      {"/a/d\\/", "/a/d\\"},
      {"a\\b", "/home/me/a\\b"},
      {"\\", "/home/me/\\"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(folder_path_form(c.path, "/home/me"), c.stored) << c.path;
  }
}

TEST(FolderPathForm, DotDotMeansWhatItMeansOnDisk) {
  TempDir dir;
  // The temporary folder may itself be reached through a link; resolving it first keeps the
  // expected strings equal to what ".." gives on disk.
  const auto base = std::filesystem::canonical(dir.path());
  std::filesystem::create_directories(base / "real/sub");
  std::filesystem::create_directories(base / "other");
  // The link sits directly in base but leads one level deeper, so handling link/.. as text would
  // give base, while the disk gives base/real.
  std::filesystem::create_directory_symlink(base / "real/sub", base / "link");
  const std::string b = base.string();
  struct Case {
    std::string path;
    std::string stored;
  };
  const Case cases[] = {
      {b + "/real/sub/..", b + "/real"},
      {b + "/real/sub/../sub/", b + "/real/sub"},
      // The parent of where the link leads, not the directory holding the link.
      {b + "/link/..", b + "/real"},
      // After the last "..", a link is kept as written.
      {b + "/other/../link", b + "/link"},
      {"../link", b + "/link"},
  };
  for (const Case& c : cases) {
    // The starting folder is base/other, so "../link" climbs to base and then keeps the link's own
    // name.
    EXPECT_EQ(folder_path_form(c.path, base / "other"), c.stored) << c.path;
  }
}

TEST(FolderPathForm, DuplicatesAreComparedWithoutTrailingSlashesOnly) {
  EXPECT_EQ(normalize_for_compare("/a/b/"), normalize_for_compare("/a/b"));
  // The root is nothing but a trailing slash and must not be stripped to an empty string.
  EXPECT_EQ(normalize_for_compare("/"), "/");
  EXPECT_NE(normalize_for_compare("/a\\b"), normalize_for_compare("/a/b"));
  EXPECT_NE(normalize_for_compare("/a/d\\"), normalize_for_compare("/a/d"));
  // Names that differ only in case are different folders, so both may be registered.
  EXPECT_NE(normalize_for_compare("/a/Docs"), normalize_for_compare("/a/docs"));
}

}  // namespace
}  // namespace zorvane
