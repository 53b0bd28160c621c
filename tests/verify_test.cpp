// zorvane-cli verify: damaged objects and databases are found and reported
// with the versions and paths they affect, and nothing is changed.
#include <gtest/gtest.h>

#include <random>

#include "common/sqlite.h"
#include "store/objects.h"
#include "testkit.h"

namespace zorvane {
namespace {

using testing::read_file;
using testing::write_file;

class Verify : public testing::CliFolderTest {
 protected:
  // Runs the command as a separate process with the fixture's home; `extra` holds what follows the
  // word "verify", such as a folder id.
  testing::ProcessResult verify(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"verify"};
    args.insert(args.end(), extra.begin(), extra.end());
    return testing::run_cli(args, home.path());
  }
  // Objects are found by the hash of their plain content, so a test can damage the right one
  // knowing only the text it wrote.
  std::filesystem::path object(const std::string& content) const {
    return object_path(folder() / ".zorvane/objects", hash_bytes(content));
  }
  // Every file of the folder's data directory with its content.
  std::map<std::string, std::string> stored() const {
    std::map<std::string, std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(folder() / ".zorvane")) {
      const std::string name = e.path().filename().string();
      // SQLite may create or change its -wal and -shm side files when a database is merely opened,
      // so comparing them would report changes where the stored data has none.
      if (e.is_regular_file() && !name.ends_with("-wal") && !name.ends_with("-shm"))
        out[e.path().string()] = read_file(e.path());
    }
    return out;
  }
};

// The fixed seed gives the same text in each run. Random letters hardly repeat, so even a
// compressed object stays large and its middle lies well inside the data.
std::string noise(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, ' ');
  for (auto& c : s) c = static_cast<char>('a' + rng() % 20);
  return s;
}

// The fixture has already recorded v1, which is why the first snapshot here is v2 and the report
// counts four versions.
TEST_F(Verify, FindsTruncatedFlippedAndDeletedObjectsWithTheirVersions) {
  const std::string big = noise(200000, 1), flipped = noise(150000, 2);
  write_file(folder() / "big.txt", big);
  write_file(folder() / "d.txt", flipped);
  write_file(folder() / "c.txt", "c content");
  snap();  // v2
  write_file(folder() / "d.txt", "d changed");
  snap();  // v3
  std::filesystem::remove(folder() / "c.txt");
  snap();  // v4: c.txt deleted, its content in the trash

  auto clean = verify();
  EXPECT_EQ(clean.exit_code, 0) << clean.out << clean.err;
  EXPECT_NE(clean.out.find("  结果: 完好（4 个版本，"), std::string::npos) << clean.out;

  // Cut one object short, flip a bit in the middle of another, delete a third.
  const std::string whole = read_file(object(big));
  write_file(object(big), whole.substr(0, whole.size() / 2));
  std::string bits = read_file(object(flipped));
  bits[bits.size() / 2] ^= 0x10;
  write_file(object(flipped), bits);
  std::filesystem::remove(object("c content"));
  // Taken after the damage is done, so the comparison below shows only what verify itself would
  // change.
  const auto before = stored();

  auto r = verify({id.get<std::string>()});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_EQ(stored(), before) << "verify changed the store";

  // Each problem line is followed by where the object is used.
  auto block = [&](const std::string& name) {
    const auto at = r.out.find("  问题: 对象 " + name);
    EXPECT_NE(at, std::string::npos) << name << "\n" << r.out;
    if (at == std::string::npos) return std::string();
    const auto end = r.out.find("  问题: ", at + 1);
    return r.out.substr(at, std::min(end, r.out.find("  结果: ", at)) - at);
  };
  const std::string truncated = block(hash_bytes(big));
  EXPECT_NE(truncated.find("incomplete frame"), std::string::npos) << truncated;
  // big.txt did not change after v2, so the three versions share one object and its damage must be
  // listed under each of them.
  for (const char* where : {"    v2 big.txt\n", "    v3 big.txt\n", "    v4 big.txt\n"})
    EXPECT_NE(truncated.find(where), std::string::npos) << truncated;

  const std::string damaged = block(hash_bytes(flipped));
  EXPECT_NE(damaged.find("    v2 d.txt\n"), std::string::npos) << damaged;
  // d.txt got new content before v3, which therefore points to another object and must not be
  // blamed.
  EXPECT_EQ(damaged.find("v3 d.txt"), std::string::npos) << damaged;

  const std::string missing = block(hash_bytes("c content"));
  EXPECT_TRUE(missing.starts_with("  问题: 对象 " + hash_bytes("c content") + " 缺失\n"))
      << missing;
  // v4 is expected too, although c.txt was removed before it: the version that records the
  // deletion still names the lost content, and so does the trash entry.
  for (const char* where : {"    v2 c.txt\n", "    v3 c.txt\n", "    v4 c.txt\n", "    回收站 #"})
    EXPECT_NE(missing.find(where), std::string::npos) << missing;
  EXPECT_NE(r.out.find("  结果: 发现 3 个问题（4 个版本，"), std::string::npos) << r.out;
}

TEST_F(Verify, DatabaseProblemsAndUsage) {
  snap();
  // Each `damage` runs on a fresh one-version history. Deleting the version row leaves its two
  // file rows without an owner, and a hash that looks like a path must be reported as an invalid
  // name.
  struct Case {
    const char* name;
    std::function<void()> damage;
    const char* expected;  // a line of the report
  } cases[] = {
      {"rows of a version that is gone", [&] { sql("DELETE FROM versions WHERE seq=1"); },
       "  问题: 2 行文件记录属于不存在的版本 (id 1)\n"},
      {"a row naming no object",
       [&] { sql("UPDATE version_files SET blob_hash='../../../etc/passwd' WHERE path='a.txt'"); },
       "  问题: 无效的对象名称: ../../../etc/passwd\n"},
      {"no database at all", [&] { std::filesystem::remove_all(folder() / ".zorvane"); },
       "  问题: 元数据库不存在: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting over keeps the damage of one case out of the next.
    std::filesystem::remove_all(folder() / ".zorvane");
    snap();  // a fresh history: v1
    c.damage();
    auto r = verify();
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_NE(r.out.find(c.expected), std::string::npos) << r.out;
  }
  // Depends on the case that removes the data directory being the last in the table. Looking for
  // the database must not create it.
  EXPECT_FALSE(std::filesystem::exists(folder() / ".zorvane")) << "verify created the vault";

  // An id that matches nothing is a failure with exit code 1, while a second argument is wrong
  // usage with exit code 2.
  auto unknown = verify({"no-such-id"});
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_EQ(unknown.last_err_line(), "版本库不存在: Query returned no rows");
  EXPECT_EQ(verify({"a", "b"}).exit_code, 2);
}

// A page of the database overwritten with garbage fails SQLite's own check.
TEST_F(Verify, ADamagedDatabaseFailsTheIntegrityCheck) {
  // Forty versions, each with one more file, make the database large enough to have pages in the
  // middle to overwrite.
  for (int i = 0; i < 40; ++i) {
    write_file(folder() / ("f" + std::to_string(i) + ".txt"), noise(300, i));
    snap();
  }
  // Shows that the database is sound first, so that the failure below can only come from the
  // overwritten bytes.
  ASSERT_EQ(verify().exit_code, 0);
  const auto db_file = folder() / ".zorvane/metadata.db";
  std::string bytes = read_file(db_file);
  ASSERT_GT(bytes.size(), 8u * 4096);
  // Overwrites bytes 8192 to 20479, which are pages 3 to 5 at a page size of 4096. The first page
  // with the file header stays intact, so the file is still recognised as a database.
  for (std::size_t i = 2 * 4096; i < 5 * 4096; ++i) bytes[i] = static_cast<char>(i * 7);
  write_file(db_file, bytes);
  auto r = verify();
  EXPECT_EQ(r.exit_code, 1) << r.out;
  // Which message appears depends on whether the check can describe the damage or a query already
  // fails on it, so either is accepted.
  EXPECT_TRUE(r.out.find("  问题: 元数据库检查未通过: ") != std::string::npos ||
              r.out.find("  问题: 元数据库查询失败: ") != std::string::npos)
      << r.out;
}

}  // namespace
}  // namespace zorvane
