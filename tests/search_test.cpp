/*
 * Snapshots real folders made in a temporary directory and searches them, with HOME pointed into
 * that directory first. Each hit is flattened to "repo:path:matchType:snippet", so a test compares
 * a whole result list at once. One test also deletes a stored object, to see what the search gives
 * without it.
 */
#include "store/search.h"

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

class Search : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("HOME", (dir / "home").c_str(), 1); }
  RepoRecord folder(const std::string& name, const std::map<std::string, std::string>& files) {
    RepoRecord r;
    r.id = "id-" + name;
    r.name = name;
    r.path = (dir / name).string();
    std::filesystem::create_directories(r.path);
    for (const auto& [rel, content] : files)
      write_file(std::filesystem::path(r.path) / rel, content);
    // EXPECT rather than ASSERT, because ASSERT needs a function that returns void.
    EXPECT_TRUE(snapshot_folder(r, "manual", "", false, Settings{}));
    return r;
  }
  std::vector<std::string> found(const std::vector<RepoRecord>& repos, std::string_view query,
                                 std::optional<std::string> only = std::nullopt) {
    std::vector<std::string> out;
    const Json hits = to_json(search_folders(repos, query, only).value());
    for (const auto& h : hits)
      out.push_back(h["repoName"].get<std::string>() + ":" + h["path"].get<std::string>() + ":" +
                    h["matchType"].get<std::string>() + ":" + h["snippet"].get<std::string>());
    // Sorted so that the expected lists do not depend on the order in which hits are found.
    std::sort(out.begin(), out.end());
    return out;
  }

  TempDir dir;
};

using Hits = std::vector<std::string>;

TEST_F(Search, NamesAndContentsIgnoringCase) {
  const auto a = folder("A", {{"Report/plan.md", "intro\r\n  The Budget is here  \r\nend"},
                              {"budget.bin", "Budget"},
                              {"notes.txt", "nothing"}});
  const auto b = folder("B", {{"other.txt", "budget again"}});
  // budget.bin matches by name and by content but gives one hit, the name match, whose snippet is
  // empty. The query is trimmed of the ideographic space U+3000 too.
  EXPECT_EQ(found({a, b}, "  BUDGET\u3000"),
            (Hits{"A:Report/plan.md:content:The Budget is here",
                  "A:budget.bin:name:", "B:other.txt:content:budget again"}));
  EXPECT_EQ(found({a, b}, "report/"), (Hits{"A:Report/plan.md:name:"}));
  EXPECT_EQ(found({a, b}, "budget", "id-B"), (Hits{"B:other.txt:content:budget again"}));
  EXPECT_EQ(found({a, b}, "budget", "nobody"), Hits{});
  EXPECT_EQ(found({a, b}, " \t "), Hits{});
}

TEST_F(Search, SnippetsComeFromTheOriginalTextWhenLowerCasingChangesLengths) {
  // "İ" grows when lower-cased and the Kelvin sign shrinks: the snippet must
  // still be the original line.
  const auto a = folder("A", {{"x.txt", "İİİİ first line\nthe \u212Aelvin line: KEY here\nlast"}});
  EXPECT_EQ(found({a}, "key"), (Hits{"A:x.txt:content:the \u212Aelvin line: KEY here"}));
  // Offset 10 lies in the second line, which starts at 3; its 300 characters are cut to 200.
  EXPECT_EQ(snippet_at("ab\n" + std::string(300, 'x') + "\ncd", 10), std::string(200, 'x'));
  EXPECT_EQ(snippet_at("中文行\n下一行", 0), "中文行");
}

TEST_F(Search, StopsAtFiftyHitsAndSkipsMissingObjects) {
  std::map<std::string, std::string> files;
  for (int i = 0; i < 60; ++i) files["f" + std::to_string(i) + ".txt"] = "match";
  const auto a = folder("A", files);
  EXPECT_EQ(found({a}, "match").size(), 50u);

  const auto b = folder("B", {{"lost.txt", "findme"}});
  // The object is located by the hash of its content. With it gone the content cannot match, but
  // the file name still does.
  std::filesystem::remove(object_path(objects_dir(b.path), hash_bytes("findme")));
  EXPECT_EQ(found({b}, "findme"), Hits{});
  EXPECT_EQ(found({b}, "lost"), (Hits{"B:lost.txt:name:"}));
}

}  // namespace
}  // namespace zorvane
