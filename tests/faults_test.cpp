// Faults from outside: a full disk, a read-only directory, an unreadable
// file, and damaged or missing objects. Each ends in a clean failure with the
// system's text (or in what the command does with a bad object), nothing
// half-done, and success once the fault is gone.
//
// The disk faults need root (a small tmpfs, a read-only bind mount); the
// unreadable file needs root to run zorvane-cli as an ordinary user. Without
// root those tests are skipped.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <random>

#include "common/sqlite.h"
#include "store/objects.h"
#include "testkit.h"

namespace zorvane {
namespace {

using testing::read_file;
using testing::write_file;

std::string noise(std::size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

std::vector<std::string> files_named(const std::filesystem::path& dir, std::string_view suffix) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (e.path().string().ends_with(suffix)) out.push_back(e.path().string());
  }
  return out;
}

#define SKIP_UNLESS_ROOT() \
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (mounts, other users)"

// The folder lives on its own small tmpfs; "ballast/" (ignored) fills it.
class FullDisk : public testing::CliFolderTest {
 protected:
  void SetUp() override {
    SKIP_UNLESS_ROOT();
    std::filesystem::create_directories(folder());
    ASSERT_EQ(::mount("tmpfs", folder().c_str(), "tmpfs", 0, "size=8m"), 0) << errno;
    mounted_ = true;
    CliFolderTest::SetUp();
    ok("set_repo_globs", {{"globs", {"ballast/"}}});
  }
  void TearDown() override {
    if (mounted_) ::umount2(folder().c_str(), MNT_DETACH);
  }
  // Fills the disk until `left` bytes remain free.
  void fill_leaving(std::uint64_t left) {
    struct statvfs fs {};
    ASSERT_EQ(::statvfs(folder().c_str(), &fs), 0);
    const std::uint64_t free = fs.f_bavail * fs.f_frsize;
    ASSERT_GT(free, left);
    write_file(folder() / "ballast/b.bin", std::string(free - left, 'x'));
  }
  void free_space() { std::filesystem::remove_all(folder() / "ballast"); }
  std::size_t version_count() { return ok("list_versions", {{"filePath", nullptr}}).size(); }

  bool mounted_ = false;
};

TEST_F(FullDisk, ASnapshotFailsCleanlyAndSucceedsOnceSpaceIsFree) {
  const std::string big = noise(3 << 20, 1);  // incompressible
  write_file(folder() / "big.bin", big);
  fill_leaving(1 << 20);
  const std::size_t before = version_count();

  const std::string message = error("take_snapshot", {{"message", ""}, {"includeLarge", true}});
  EXPECT_EQ(message, "No space left on device (os error 28)");
  EXPECT_EQ(version_count(), before) << "a version was committed";
  EXPECT_EQ(read_file(folder() / "big.bin"), big);
  EXPECT_TRUE(files_named(folder() / ".zorvane/objects", ".tmp").empty());
  EXPECT_FALSE(object_exists(folder() / ".zorvane/objects", hash_bytes(big)));

  free_space();
  const Json r = snap();
  EXPECT_EQ(r["created"], true);
  EXPECT_EQ(version_count(), before + 1);
  EXPECT_EQ(testing::run_cli({"verify"}, home.path()).exit_code, 0);
}

TEST_F(FullDisk, ARollbackFailsCleanlyAndSucceedsOnceSpaceIsFree) {
  const std::string big = noise(3 << 20, 2);
  write_file(folder() / "a.txt", big);
  snap();  // v2: the big content
  write_file(folder() / "a.txt", "small");
  snap();                 // v3
  fill_leaving(1 << 20);  // the object fits no more as a file

  const std::string message = error("rollback", {{"filePath", "a.txt"}, {"toSeq", 2}});
  EXPECT_EQ(message, "No space left on device (os error 28)");
  EXPECT_EQ(read_file(folder() / "a.txt"), "small") << "the file was half written";
  EXPECT_TRUE(files_named(folder(), "zorvane-tmp").empty()) << "a temporary file stayed";
  EXPECT_EQ(version_count(), 3u) << "the rollback's last snapshot ran";

  free_space();
  ok("rollback", {{"filePath", "a.txt"}, {"toSeq", 2}});
  EXPECT_EQ(read_file(folder() / "a.txt"), big);
}

// "sub" is made read-only with a bind mount (root ignores permission bits).
class ReadOnly : public testing::CliFolderTest {
 protected:
  void SetUp() override {
    SKIP_UNLESS_ROOT();
    CliFolderTest::SetUp();
  }
  void TearDown() override {
    if (mounted_) ::umount2(sub().c_str(), MNT_DETACH);
  }
  std::filesystem::path sub() const { return folder() / "sub"; }
  void make_read_only() {
    ASSERT_EQ(::mount(sub().c_str(), sub().c_str(), nullptr, MS_BIND, nullptr), 0) << errno;
    mounted_ = true;
    ASSERT_EQ(::mount(nullptr, sub().c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr),
              0)
        << errno;
  }
  void make_writable() {
    ::umount2(sub().c_str(), MNT_DETACH);
    mounted_ = false;
  }
  bool mounted_ = false;
};

TEST_F(ReadOnly, RollbackAndRestoreFailWithTheSystemsTextAndChangeNothing) {
  write_file(sub() / "x.txt", "x1");
  write_file(sub() / "y.txt", "y1");
  snap();  // v2
  write_file(sub() / "x.txt", "x2");
  std::filesystem::remove(sub() / "y.txt");
  snap();  // v3: x changed, y deleted (in the trash)
  const Json trash = ok("list_trash");
  ASSERT_EQ(trash.size(), 1u);
  const std::int64_t trash_id = trash[0]["id"];
  make_read_only();

  EXPECT_EQ(error("rollback", {{"filePath", "sub/x.txt"}, {"toSeq", 2}}),
            "Read-only file system (os error 30)");
  EXPECT_EQ(error("restore_trash", {{"trashId", trash_id}}), "Read-only file system (os error 30)");
  EXPECT_EQ(read_file(sub() / "x.txt"), "x2");
  EXPECT_FALSE(std::filesystem::exists(sub() / "y.txt"));
  EXPECT_EQ(ok("list_trash").size(), 1u) << "the trash record went";
  EXPECT_EQ(messages().front(), "") << "a rollback or restore snapshot was taken";

  make_writable();
  ok("rollback", {{"filePath", "sub/x.txt"}, {"toSeq", 2}});
  ok("restore_trash", {{"trashId", trash_id}});
  EXPECT_EQ(read_file(sub() / "x.txt"), "x1");
  EXPECT_EQ(read_file(sub() / "y.txt"), "y1");
}

using Faults = testing::CliFolderTest;

// zorvane-cli as an ordinary user, for whom a mode-000 file is unreadable.
TEST_F(Faults, AnUnreadableFileFailsTheSnapshotUnlessItWasEmpty) {
  SKIP_UNLESS_ROOT();
  write_file(folder() / "empty.txt", "");
  snap();  // v2 records empty.txt as empty
  std::filesystem::permissions(home.path(), std::filesystem::perms::all);
  ASSERT_EQ(::system(("chown -R 65534:65534 " + home.path().string()).c_str()), 0);
  auto as_nobody = [&](const Json& args) {
    std::vector<std::string> argv = {"/usr/bin/setpriv", "--reuid=65534",  "--regid=65534",
                                     "--clear-groups",   ZORVANE_CLI_PATH, "call",
                                     "take_snapshot",    args.dump()};
    return testing::run_process(argv, testing::cli_env(home.path()));
  };
  const Json args = {{"repoId", id}, {"message", ""}, {"includeLarge", false}};

  // An unreadable file recorded as empty hashes as empty: unchanged.
  ::chmod((folder() / "empty.txt").c_str(), 0);
  auto same = as_nobody(args);
  ASSERT_EQ(same.exit_code, 0) << same.err;
  EXPECT_EQ(Json::parse(same.out)["created"], false);

  // A new unreadable file: the snapshot fails with the system's text.
  write_file(folder() / "locked.txt", "secret");
  ::chown((folder() / "locked.txt").c_str(), 65534, 65534);
  ::chmod((folder() / "locked.txt").c_str(), 0);
  auto r = as_nobody(args);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.last_err_line(), "Permission denied (os error 13)");
  EXPECT_EQ(messages().size(), 2u);

  ::chmod((folder() / "locked.txt").c_str(), 0644);
  auto later = as_nobody(args);
  ASSERT_EQ(later.exit_code, 0) << later.err;
  EXPECT_EQ(Json::parse(later.out)["added"], 1);
}

// A damaged or missing object: each reader does what it does with an object
// it cannot read, and a rollback never writes damaged content.
TEST_F(Faults, DamagedAndMissingObjectsInEveryReader) {
  write_file(folder() / "a.txt", "needle in version two\n");
  snap();  // v2
  write_file(folder() / "a.txt", "version three\n");
  snap();  // v3
  const std::string v2 = hash_bytes("needle in version two\n");
  const auto object = object_path(folder() / ".zorvane/objects", v2);
  const std::string stored = read_file(object);

  struct Damage {
    const char* name;
    std::function<void()> apply;
    std::string read_error;  // the message a read of v2 gives
  } damages[] = {
      {"missing", [&] { std::filesystem::remove(object); },
       "读取对象 " + v2 + " 失败: No such file or directory (os error 2)"},
      {"cut short", [&] { write_file(object, stored.substr(0, stored.size() - 3)); },
       "解压对象 " + v2 + " 失败: incomplete frame"},
      // Stored raw with other bytes: it reads, but not as its name says.
      {"other content", [&] { write_file(object, "needle, but forged\n"); }, ""},
  };
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.name);
    write_file(object, stored);
    d.apply();

    const Json diff = ok("get_diff", {{"filePath", "a.txt"}, {"fromSeq", 2}, {"toSeq", 3}});
    EXPECT_EQ(diff["missingObjects"], d.read_error.empty() ? 0 : 1);

    if (d.read_error.empty()) {
      EXPECT_EQ(ok("read_file", {{"filePath", "a.txt"}, {"seq", 2}})["text"],
                "needle, but forged\n");
    } else {
      EXPECT_EQ(error("read_file", {{"filePath", "a.txt"}, {"seq", 2}}), d.read_error);
    }

    // Search reads the latest version's objects only; its name still hits.
    EXPECT_EQ(ok("search", {{"query", "a.txt"}}).size(), 1u);

    const std::size_t versions = messages().size();
    const std::string rollback = error("rollback", {{"filePath", "a.txt"}, {"toSeq", 2}});
    if (d.read_error.empty()) {
      EXPECT_EQ(rollback,
                "对象 " + v2 + " 已损坏: 内容的哈希为 " + hash_bytes("needle, but forged\n"));
    } else {
      EXPECT_EQ(rollback, d.read_error);
    }
    EXPECT_EQ(read_file(folder() / "a.txt"), "version three\n");
    EXPECT_TRUE(files_named(folder(), "zorvane-tmp").empty());
    EXPECT_EQ(messages().size(), versions) << "the rollback's last snapshot ran";
  }

  // The latest version's object damaged: search's content test fails
  // silently, the name can still hit.
  write_file(object_path(folder() / ".zorvane/objects", hash_bytes("version three\n")),
             std::string("\x28\xB5\x2F\xFD", 4) + "xx");
  EXPECT_EQ(ok("search", {{"query", "three"}}).size(), 0u);
  EXPECT_EQ(ok("search", {{"query", "a.t"}}).size(), 1u);
}

}  // namespace
}  // namespace zorvane
