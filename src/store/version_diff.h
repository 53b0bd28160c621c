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

#include "common/json.h"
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
};

// The content of a path at a version (whatever the row's status), or
// nothing when the version or the row does not exist.
Result<std::optional<RecordedContent>> content_at(Db& db, std::int64_t seq,
                                                  const std::string& path);

Result<Json> diff_versions(Db& db, const std::filesystem::path& objects, const std::string& path,
                           std::int64_t from_seq, std::int64_t to_seq);

}  // namespace zorvane
