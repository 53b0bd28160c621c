#include "store/file_list.h"

#include <gtest/gtest.h>
#include <utime.h>

#include "store/objects.h"
#include "store/snapshot.h"
#include "testkit.h"

namespace zorvane {
namespace {

using testing::TempDir;
using testing::write_file;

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
  Result<Json> list() { return list_files(*vault, repo.path, Settings{}.global_globs); }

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
  write_file(at("sneaky.txt"), "CONTENT OF sneaky.txt");  // same size and time: not seen
  set_mtime("sneaky.txt", 1700000001);
  std::filesystem::remove(at("gone.txt"));
  write_file(at("new.txt"), "new");
  write_file(at("node_modules/x.js"), "ignored");

  EXPECT_EQ(statuses(), (std::map<std::string, std::string>{{"back.txt", "mod"},
                                                            {"edited.txt", "mod"},
                                                            {"gone.txt", "del"},
                                                            {"new.txt", "add"},
                                                            {"same.txt", "same"},
                                                            {"sneaky.txt", "same"},
                                                            {"touched.txt", "same"}}));
  const Json entries = list().value();
  for (const auto& e : entries) {
    if (e["path"] == "gone.txt") {
      EXPECT_EQ(e["blobHash"], hash_bytes("content of gone.txt"));
      EXPECT_EQ(e["versionCount"], 2);
    }
  }
}

TEST_F(FileList, AMissingObjectOfAnUnchangedFileIsRepaired) {
  write_file(at("a.txt"), "precious");
  snap();
  const auto object = object_path(objects_dir(repo.path), hash_bytes("precious"));
  std::filesystem::remove(object);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(statuses()["a.txt"], "same");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[repair] restored missing object " + hash_bytes("precious") + "\n");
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

TEST_F(FileList, SortedByPathBytes) {
  for (const char* f : {"a/b", "a.txt", "B.txt", "a0", "é.txt"}) write_file(at(f), "x");
  std::vector<std::string> order;
  const Json entries = list().value();
  for (const auto& e : entries) order.push_back(e["path"]);
  EXPECT_EQ(order, (std::vector<std::string>{"B.txt", "a.txt", "a/b", "a0", "é.txt"}));
}

}  // namespace
}  // namespace zorvane
