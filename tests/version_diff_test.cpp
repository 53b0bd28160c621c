/*
 * Records versions of one file through real snapshots, compares two of them by number and checks
 * the JSON made from the result. SetUp opens the database that the comparisons read. Each snapshot
 * adds a version, so the nth call of `version` in a test creates version n, and a diff has to come
 * after the versions it names. The rendered lines are flattened into short strings, so that a
 * whole diff can be compared at once.
 */
#include "store/version_diff.h"

#include <gtest/gtest.h>

#include "commands/wire.h"
#include "store/objects.h"
#include "store/snapshot.h"
#include "store/vault.h"
#include "testkit.h"

namespace zorvane {
namespace {

using testing::TempDir;
using testing::write_file;

class VersionDiff : public testing::FolderTest {
 protected:
  void SetUp() override { db = open_vault(repo.path).value(); }

  // Records a version in which f.txt has this content.
  void version(const std::string& content) {
    write_file(std::filesystem::path(repo.path) / "f.txt", content);
    ASSERT_TRUE(snapshot_folder(repo, "manual", "", false, Settings{}));
  }
  // Both numbers may be the same, and 0 as `from` stands for the state before the first version,
  // where the file is empty.
  Json diff(std::int64_t from, std::int64_t to, const std::string& path = "f.txt") {
    return to_json(diff_versions(db, objects_dir(repo.path), path, from, to).value());
  }
  // "tag left right text" per line, for compact expectations.
  static std::vector<std::string> shape(const Json& d) {
    std::vector<std::string> out;
    for (const auto& l : d["lines"]) {
      out.push_back(l["tag"].get<std::string>() + " " +
                    (l["leftNo"].is_null() ? "-" : l["leftNo"].dump()) + " " +
                    (l["rightNo"].is_null() ? "-" : l["rightNo"].dump()) + " " +
                    l["text"].get<std::string>());
    }
    return out;
  }

  Db db;
};

using Lines = std::vector<std::string>;

// Binary contents (a NUL early on either side) and images give no lines.
TEST_F(VersionDiff, BinaryFilesHaveNoLines) {
  version("text\n");
  // The length is given because the literal contains NUL bytes; without it the string would end
  // after the first four bytes.
  version(std::string("PK\x03\x04\0\0binary", 12));
  const Json d = diff(1, 2);
  EXPECT_EQ(d["binary"], true);
  EXPECT_EQ(d["lines"], Json::array());
  version("plain again\n");
  // Only the two chosen versions count, so the binary version 2 between them and the start has no
  // effect.
  EXPECT_EQ(diff(3, 3)["binary"], false);
}

TEST_F(VersionDiff, BlocksEndingsAndMissingSides) {
  version("one\ntwo\nthree\nfour\n");
  version("one\nTWO\nTHREE\nextra\nfour\n");
  Json d = diff(1, 2);
  EXPECT_EQ(shape(d), (Lines{"eq 1 1 one", "del 2 - two", "del 3 - three", "add - 2 TWO",
                             "add - 3 THREE", "add - 4 extra", "eq 4 5 four"}));
  EXPECT_EQ(d["added"], 3);
  EXPECT_EQ(d["deleted"], 2);
  EXPECT_EQ(d["encoding"], "UTF-8");
  EXPECT_EQ(d["truncated"], false);
  EXPECT_EQ(d["missingObjects"], 0);
  EXPECT_EQ(d["binary"], false);

  EXPECT_EQ(shape(diff(2, 2)).size(), 5u);
  EXPECT_EQ(diff(2, 2)["added"], 0);
  EXPECT_EQ(shape(diff(0, 1)),
            (Lines{"add - 1 one", "add - 2 two", "add - 3 three", "add - 4 four"}));
  // A path that is in neither version gives an empty diff, not an error.
  const Json none = diff(1, 2, "never.txt");
  EXPECT_EQ(none["lines"], Json::array());
  EXPECT_EQ(none["encoding"], "UTF-8");

  version("one\r\nTWO\r\nTHREE\r\nextra\r\nfour");  // CRLF, no final line break
  // Line endings are part of the comparison: all five lines count as replaced though their visible
  // text is the same.
  d = diff(2, 3);
  EXPECT_EQ(d["added"], 5);
  EXPECT_EQ(d["deleted"], 5);

  // A missing object: that side is empty, counted, and reported.
  std::filesystem::remove(
      object_path(objects_dir(repo.path), hash_bytes("one\ntwo\nthree\nfour\n")));
  ::testing::internal::CaptureStderr();
  d = diff(1, 2);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(d["missingObjects"], 1);
  // With the left side empty there is nothing to delete, even though version 1 had four lines.
  EXPECT_EQ(d["deleted"], 0);
  EXPECT_TRUE(err.starts_with("[diff] missing object " + hash_bytes("one\ntwo\nthree\nfour\n") +
                              ": 读取对象 "))
      << err;
}

TEST_F(VersionDiff, OutputStopsAtFiveThousandLines) {
  std::string text;
  for (int i = 0; i < 6000; ++i) text += "line " + std::to_string(i) + "\n";
  version(text);
  Json d = diff(1, 1);
  EXPECT_EQ(d["lines"].size(), 5000u);
  EXPECT_EQ(d["truncated"], true);
  // The new line is number 6001, past the cut, and the counts cover only the lines that are put
  // out; `added` is therefore 0 and only `truncated` hints at more.
  version(text + "more\n");  // a change after line 5000 only
  d = diff(1, 2);
  EXPECT_EQ(d["added"], 0);
  EXPECT_EQ(d["truncated"], true);

  // The limit is inclusive: exactly 5000 lines fit and are not marked as truncated.
  std::string exact;
  for (int i = 0; i < 5000; ++i) exact += "x" + std::to_string(i) + "\n";
  version(exact);
  d = diff(3, 3);
  EXPECT_EQ(d["lines"].size(), 5000u);
  EXPECT_EQ(d["truncated"], false);
}

}  // namespace
}  // namespace zorvane
