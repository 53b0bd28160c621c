// rollback, restore_trash and purge_trash through zorvane-cli, including
// hostile database rows and content that no version holds.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>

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
  for (const std::string& bad :
       std::vector<std::string>{"../outside.txt", outside, "sub/../../outside.txt", "./a.txt",
                                "a//b", "a/", std::string(256, 'n')}) {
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

// Names a folder may hold, each group in a folder of its own: every file is
// recorded under its path, comes back under its own name from a rollback of
// the file or of the whole folder and from the trash, and no snapshot ever
// fails for a name.
struct NameCase {
  const char* what;
  std::vector<std::string> names;  // on disk (bytes)
  std::vector<std::string> paths;  // as recorded and listed
};

std::string long_name(std::size_t bytes) {
  std::string name;
  while (name.size() + 3 + 4 <= bytes) name += "长";
  while (name.size() + 4 < bytes) name += 'n';
  return name + ".txt";
}

void PrintTo(const NameCase& c, std::ostream* os) {
  *os << c.what;
}

class Names : public testing::CliFolderTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(Names, AreRecordedAndGivenBackUnderTheirOwnNames) {
  const auto& names = GetParam().names;
  const auto& paths = GetParam().paths;
  ASSERT_EQ(names.size(), paths.size());
  auto disk = [&](std::size_t i) { return folder() / names[i]; };
  for (std::size_t i = 0; i < names.size(); ++i) write_file(disk(i), "one " + std::to_string(i));
  EXPECT_EQ(snap()["added"], names.size());  // v2
  EXPECT_EQ(snap()["reason"], "内容无变化，未生成版本");
  std::set<std::string> listed;
  for (const auto& f : ok("list_files")) listed.insert(f["path"]);
  for (const auto& p : paths) EXPECT_TRUE(listed.contains(p)) << p;

  for (std::size_t i = 0; i < names.size(); ++i) write_file(disk(i), "two " + std::to_string(i));
  EXPECT_EQ(snap()["modified"], names.size());  // v3

  // The whole folder back to v2: nothing stops midway, and its last
  // snapshot records the result.
  EXPECT_EQ(ok("rollback", {{"filePath", nullptr}, {"toSeq", 2}})["modified"], names.size());
  EXPECT_EQ(messages().front(), "回滚整个版本库到 v2");
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(read_file(disk(i)), "one " + std::to_string(i)) << paths[i];
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    ok("rollback", {{"filePath", paths[i]}, {"toSeq", 3}});
    EXPECT_EQ(read_file(disk(i)), "two " + std::to_string(i)) << paths[i];
    EXPECT_EQ(ok("read_file", {{"filePath", paths[i]}, {"seq", nullptr}})["size"], 5);
  }

  for (std::size_t i = 0; i < names.size(); ++i) std::filesystem::remove(disk(i));
  EXPECT_EQ(snap()["deleted"], names.size());
  for (const auto& record : ok("list_trash")) {
    ok("restore_trash", {{"trashId", record["id"]}});
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(read_file(disk(i)), "two " + std::to_string(i)) << paths[i];
  }
  // Nothing else appeared: no name written under another spelling, no
  // temporary left behind.
  std::set<std::string> present;
  for (const auto& e : std::filesystem::recursive_directory_iterator(folder())) {
    const std::string rel = e.path().lexically_relative(folder()).string();
    if (e.is_regular_file() && !rel.starts_with(".zorvane")) present.insert(rel);
  }
  std::set<std::string> expected(names.begin(), names.end());
  expected.insert({"a.txt", "keep.txt"});
  EXPECT_EQ(present, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Restore, Names,
    ::testing::Values(
        NameCase{"Backslash", {"a\\b.txt", "sub\\/c.txt", "\\"}, {"a\\b.txt", "sub\\/c.txt", "\\"}},
        NameCase{"Long",
                 {long_name(233), long_name(250), long_name(255), "d/" + long_name(255)},
                 {long_name(233), long_name(250), long_name(255), "d/" + long_name(255)}},
        // Two names alike but for their invalid bytes, a directory, and a
        // valid name that reads exactly like the first one's recorded form.
        NameCase{
            "NotUtf8",
            {"caf\xe9.txt", "caf\xe8.txt", "d\xff/e.txt", "caf\\xe9.txt", "caf\\x41.txt"},
            {"caf\\xe9.txt", "caf\\xe8.txt", "d\\xff/e.txt", "caf\\x5cxe9.txt", "caf\\x41.txt"}},
        NameCase{"LongNotUtf8", {std::string(255, '\xff')}, {[] {
                   std::string p;
                   for (int i = 0; i < 255; ++i) p += "\\xff";
                   return p;
                 }()}}),
    [](const auto& info) { return std::string(info.param.what); });

// Rows that carry no permissions (written by an older program): new files
// come back as open(2) creates them (0666 under the umask); a replaced file
// keeps its mode.
TEST_F(Restore, RestoredFilesGetTheModesOfNewOrReplacedFiles) {
  write_file(folder() / "sub/b.txt", "b1");
  snap();  // v2
  struct Case {
    const char* how;  // "rollback", "restore" (from the trash) or "replace"
    mode_t umask;
    mode_t existing;  // the mode of the file replaced
    mode_t expected;
  };
  const mode_t saved = ::umask(022);
  for (const Case& c : {Case{"rollback", 077, 0, 0600}, Case{"rollback", 022, 0, 0644},
                        Case{"rollback", 002, 0, 0664}, Case{"restore", 077, 0, 0600},
                        Case{"replace", 022, 0600, 0600}, Case{"replace", 077, 0755, 0755}}) {
    const std::string how = c.how;
    std::filesystem::remove_all(folder() / "sub");
    if (how == "replace") {
      write_file(folder() / "sub/b.txt", "changed");
      ::chmod((folder() / "sub/b.txt").c_str(), c.existing);
    } else if (how == "restore") {
      snap();  // records the deletion
    }
    sql("UPDATE version_files SET mode = NULL; UPDATE trash SET mode = NULL;");
    ::umask(c.umask);
    if (how == "restore") {
      ok("restore_trash", {{"trashId", ok("list_trash")[0]["id"]}});
    } else {
      ok("rollback", {{"filePath", "sub/b.txt"}, {"toSeq", 2}});
    }
    ::umask(022);
    struct stat file {
    }, dir{};
    ASSERT_EQ(::stat((folder() / "sub/b.txt").c_str(), &file), 0);
    ASSERT_EQ(::stat((folder() / "sub").c_str(), &dir), 0);
    EXPECT_EQ(file.st_mode & 07777, c.expected) << how << " under umask 0" << std::oct << c.umask;
    if (how != "replace") {
      EXPECT_EQ(dir.st_mode & 07777, 0777 & ~c.umask)
          << how << " under umask 0" << std::oct << c.umask;
    }
  }
  ::umask(saved);
}

// Each file comes back with the permission bits recorded with it — a
// private file stays private, a script executable — from a rollback of the
// file or of the whole folder and from the trash, under any umask, also
// over a file that is more open now. Nothing beyond read, write and execute
// is ever given back, whatever the database says.
TEST_F(Restore, RestoredFilesGetTheirRecordedPermissions) {
  const std::map<std::string, mode_t> recorded = {
      {"secret.txt", 0600}, {"run.sh", 0755}, {"team/shared.txt", 0664}, {"ro.txt", 0444}};
  for (const auto& [name, mode] : recorded) {
    write_file(folder() / name, name);
    ::chmod((folder() / name).c_str(), mode);
  }
  const std::int64_t seq = snap()["seq"];
  auto expect_recorded = [&](const std::string& how) {
    for (const auto& [name, mode] : recorded) {
      struct stat st {};
      ASSERT_EQ(::stat((folder() / name).c_str(), &st), 0) << how << ": " << name;
      EXPECT_EQ(st.st_mode & 07777, mode) << how << ": " << name;
    }
  };
  auto remove_all = [&] {
    for (const auto& entry : recorded) std::filesystem::remove(folder() / entry.first);
  };
  const mode_t saved = ::umask(022);
  for (const mode_t umask : {mode_t{0}, mode_t{077}}) {
    const std::string under = " under umask 0" + (std::ostringstream() << std::oct << umask).str();
    ::umask(umask);
    remove_all();
    for (const auto& entry : recorded) {
      ok("rollback", {{"filePath", entry.first}, {"toSeq", seq}});
    }
    expect_recorded("one file rolled back" + under);

    remove_all();
    ok("rollback", {{"toSeq", seq}});
    expect_recorded("the folder rolled back" + under);

    remove_all();
    snap();  // records the deletions
    for (const auto& t : ok("list_trash")) ok("restore_trash", {{"trashId", t["id"]}});
    expect_recorded("restored from the trash" + under);

    for (const auto& entry : recorded) ::chmod((folder() / entry.first).c_str(), 0666);
    ok("rollback", {{"toSeq", seq}});
    expect_recorded("the folder rolled back over open files" + under);
  }
  ::umask(022);

  // Content no version holds, kept in the trash before a rollback replaces
  // it, comes back as private as it was.
  write_file(folder() / "secret.txt", "never recorded");
  ::chmod((folder() / "secret.txt").c_str(), 0640);
  ok("set_repo_globs", {{"globs", {"secret.txt"}}});
  ok("rollback", {{"toSeq", seq}});
  const Json trash = ok("list_trash");
  ASSERT_EQ(trash[0]["path"], "secret.txt");
  ok("restore_trash", {{"trashId", trash[0]["id"]}});
  EXPECT_EQ(read_file(folder() / "secret.txt"), "never recorded");
  struct stat st {};
  ASSERT_EQ(::stat((folder() / "secret.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  // A database that says more: set-user-ID and the like are not given.
  sql("UPDATE version_files SET mode = 7149 WHERE path = 'run.sh';");  // 015755
  std::filesystem::remove(folder() / "run.sh");
  ok("rollback", {{"filePath", "run.sh"}, {"toSeq", seq}});
  ASSERT_EQ(::stat((folder() / "run.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ::umask(saved);
}

// Writes `size` pseudo-random bytes in pieces: the test itself never holds
// them (a program started from it would inherit its peak memory).
void write_noise(const std::filesystem::path& file, std::size_t size) {
  std::mt19937_64 rng(7);
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  std::vector<std::uint64_t> piece(1 << 14);
  for (std::size_t done = 0; done < size; done += piece.size() * 8) {
    for (auto& v : piece) v = rng();
    out.write(reinterpret_cast<const char*>(piece.data()),
              static_cast<std::streamsize>(std::min(size - done, piece.size() * 8)));
  }
}

// Content no version holds is kept before a rollback replaces it, in
// bounded memory: a file far larger than the program's peak use.
TEST_F(Restore, KeepingUnrecordedContentStreamsIt) {
  ok("save_settings", {{"settings", {{"maxAutoFileSizeMb", 1}}}});
  write_file(folder() / "big.bin", "small");
  snap();  // v2
  constexpr std::size_t kSize = 128u << 20;
  write_noise(folder() / "big.bin", kSize);  // over the size limit: never recorded
  const std::string big = hash_file(folder() / "big.bin").value();
  auto r = testing::run_cli(
      {"call", "rollback", Json({{"repoId", id}, {"filePath", "big.bin"}, {"toSeq", 2}}).dump()},
      home.path());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(read_file(folder() / "big.bin"), "small");
  // Holding the file whole would take at least its size.
  EXPECT_LT(r.max_rss_kb, static_cast<long>(kSize / 1024)) << "peak RSS in KiB";

  const Json trash = ok("list_trash");
  ASSERT_EQ(trash.size(), 1u);
  EXPECT_EQ(trash[0]["blobHash"], big);
  ok("restore_trash", {{"trashId", trash[0]["id"]}});
  EXPECT_EQ(hash_file(folder() / "big.bin").value(), big);
}

// A version that records a deletion names the content from before it; its
// row says size 0, yet every reader accepts the content at that version.
// A forged row naming content its path never had stays bounded.
TEST_F(Restore, ADeletedLargeFileIsReadableAtItsDeletion) {
  std::string text;
  for (int i = 0; text.size() < (3u << 20); ++i) text += "line " + std::to_string(i) + "\n";
  write_file(folder() / "big.txt", text);
  snap();  // v2
  std::filesystem::remove(folder() / "big.txt");
  snap();  // v3 records the deletion

  const Json preview = ok("read_file", {{"filePath", "big.txt"}, {"seq", 3}});
  EXPECT_EQ(preview["kind"], "text");
  EXPECT_EQ(preview["size"], text.size());
  const Json diff = ok("get_diff", {{"filePath", "big.txt"}, {"fromSeq", 2}, {"toSeq", 3}});
  EXPECT_EQ(diff["missingObjects"], 0);
  EXPECT_EQ(diff["deleted"], 0);
  ok("rollback", {{"filePath", "big.txt"}, {"toSeq", 3}});
  EXPECT_TRUE(read_file(folder() / "big.txt") == text);

  sql("INSERT INTO version_files(version_id, path, blob_hash, size, mtime, status) VALUES ((SELECT "
      "id FROM versions WHERE seq=3), 'forged.txt', '" +
      hash_bytes(text) + "', 0, 0, 'del')");
  const std::string refused = error("read_file", {{"filePath", "forged.txt"}, {"seq", 3}});
  EXPECT_NE(refused.find("content exceeds 1048576 bytes"), std::string::npos) << refused;
}

}  // namespace
}  // namespace zorvane
