// The wire: what the interface receives, written as the library would
// write it.
#include "commands/wire.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zorvane {
namespace {

// The file list is written in runs of entries joined in order; whatever
// the count, the text is the one the library writes for the same tree.
TEST(Wire, TheFileListIsTheTreeTheLibraryWouldWrite) {
  const std::vector<std::string_view> statuses = {"same", "mod", "del", "add"};
  // Zero entries must give a bare [] and one entry an array without a comma; 2048 and 2049 differ
  // by a single entry, and 5000 makes a much longer list.
  for (std::size_t count : {0, 1, 2048, 2049, 5000}) {
    SCOPED_TRACE(count);
    std::vector<std::string> paths;
    for (std::size_t i = 0; i < count; ++i) {
      // Every seventh path, the first included, holds non-ASCII text, quotes and a backslash, so a
      // list of one entry already needs escaping.
      paths.push_back(i % 7 == 0 ? "目录/\"引号\"\\" + std::to_string(i) : "f" + std::to_string(i));
    }
    FileList list;
    Json tree = Json::array();
    for (std::size_t i = 0; i < count; ++i) {
      // The different moduli vary the fields independently: entry 5 is "f5" with an empty hash,
      // size 5000, mtime -5, version count 2 and status "mod".
      const FileEntry e{paths[i],
                        i % 5 == 0 ? "" : "ab12",
                        i * 1000,
                        -static_cast<std::int64_t>(i),
                        static_cast<std::int64_t>(i % 3),
                        statuses[i % 4]};
      list.entries.push_back(e);
      tree.push_back(Json{{"path", e.path},
                          {"blobHash", e.blob_hash},
                          {"size", e.size},
                          {"mtime", e.mtime},
                          {"versionCount", e.version_count},
                          {"status", e.status}});
    }
    // Text is compared, not parsed trees, so key order, escaping and number format must match as
    // well.
    EXPECT_EQ(to_json_text(to_json(list)), tree.dump());
  }
}

TEST(Wire, RepliesCarryTheValueOrTheMessageWithTheIdFirst) {
  struct Case {
    Result<Json> answer;
    std::optional<Json> id;
    std::string text;
  };
  // An absent id leaves its key out, while a null value is still written as null. A prewritten
  // piece may hold several elements: "1,2" and "3" join into [1,2,3].
  const std::vector<Case> cases = {
      {Json{{"a", 1}}, std::nullopt, R"({"ok":true,"value":{"a":1}})"},
      {Json(nullptr), Json(7), R"({"id":7,"ok":true,"value":null})"},
      {fail("版本库不存在"), std::nullopt, R"({"ok":false,"error":"版本库不存在"})"},
      {fail("x"), Json(8), R"({"id":8,"ok":false,"error":"x"})"},
      {prewritten_array({"1,2", "3"}), Json(9), R"({"id":9,"ok":true,"value":[1,2,3]})"},
  };
  for (const Case& c : cases) EXPECT_EQ(to_json_text(reply_json(c.answer, c.id)), c.text);
  EXPECT_EQ(to_json_text(event_json(Event{"repos-changed", std::nullopt})),
            R"({"name":"repos-changed","payload":null})");
  // The 0 after the state is the seq, and it goes out as null.
  WorkProgress work{"r1", "snapshot", 3, "running", 0, {}};
  work.figures = {WorkPhase::kReading, 2, 5, 20, 50, "a/b.txt"};
  EXPECT_EQ(to_json_text(event_json(Event{"work-progress", work})),
            R"({"name":"work-progress","payload":{"repoId":"r1","kind":"snapshot","run":3,)"
            R"("state":"running","seq":null,"phase":"reading","filesDone":2,"filesTotal":5,)"
            R"("bytesDone":20,"bytesTotal":50,"path":"a/b.txt"}})");
  EXPECT_EQ(to_json_text(event_json(
                Event{"history-changed", std::nullopt, HistoryChange{"r1", "recorded", 4, 3}})),
            R"({"name":"history-changed","payload":{"repoId":"r1","change":"recorded","seq":4,)"
            R"("versions":3}})");
  // The payload alone, without the name around it. A seq of 0 becomes null here too, but a
  // versions count of 0 stays a number.
  EXPECT_EQ(to_json_text(event_payload_json(
                Event{"history-changed", std::nullopt, HistoryChange{"r1", "rewritten", 0, 0}})),
            R"({"repoId":"r1","change":"rewritten","seq":null,"versions":0})");
}

}  // namespace
}  // namespace zorvane
