// get_diff: one file compared between two versions, line by line.
// The caller holds the folder's vault lock for the whole call (the hash
// lookups, object reads, decoding and diffing). A missing object is no
// failure: that side is empty, counted in missingObjects, and reported with
// "[diff] missing object <hash>: <error>" on standard error.
// Failure: SQLite's text for the hash lookups.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/sqlite.h"

namespace zorvane {

inline constexpr std::size_t kMaxDiffLines = 5000;

// A path's content at a version: its object name and recorded size.
struct RecordedContent {
  std::string hash;
  // As recorded; for a row recording the deletion (size 0 there), the
  // largest size the path's rows record for that content, so that readers
  // bound by it accept the content.
  std::int64_t size = 0;
  // The row's permission bits as recorded (none in rows of older programs).
  std::optional<std::int64_t> mode;
};

// The content of a path at a version (whatever the row's status), or
// nothing when the version or the row does not exist.
Result<std::optional<RecordedContent>> content_at(Db& db, std::int64_t seq,
                                                  const std::string& path);

// One line of a diff: "eq" (in both), "del" (only on the left) or "add"
// (only on the right), with its 1-based numbers on the sides it is on and
// its text without the line terminator.
struct DiffLine {
  std::string_view tag;
  std::optional<std::uint64_t> left_no;
  std::optional<std::uint64_t> right_no;
  std::string text;
};

// The lines (at most kMaxDiffLines, `truncated` when there were more), the
// counts of added and deleted lines among them, the encodings of the sides
// ("A" or "A → B") and how many sides' objects were missing.
struct DiffResult {
  std::string path;
  std::int64_t from_seq = 0;
  std::int64_t to_seq = 0;
  std::uint64_t added = 0;
  std::uint64_t deleted = 0;
  std::string encoding;
  bool truncated = false;
  std::uint64_t missing_objects = 0;
  // An image, or a side with a NUL among its first 8000 bytes: no lines.
  bool binary = false;
  std::vector<DiffLine> lines;
};

Result<DiffResult> diff_versions(Db& db, const std::filesystem::path& objects,
                                 const std::string& path, std::int64_t from_seq,
                                 std::int64_t to_seq);

}  // namespace zorvane
