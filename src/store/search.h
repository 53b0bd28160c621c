// search: files whose path, or whose stored content (for text extensions),
// contains a piece of text, over the latest version of every folder (or of
// one). Case is ignored by full Unicode lower-casing; a content hit carries
// the line of the first match as its snippet. At most 50 hits, in folder
// order then row order. Each folder is read on a connection of its own, for
// reading only: a folder without a vault is passed over and nothing is
// created. Failure: SQLite's text (after a folder's database was opened).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "store/registry.h"

namespace zorvane {

inline constexpr std::size_t kMaxSearchHits = 50;
inline constexpr std::size_t kSnippetChars = 200;

// A file found: by its path ("name") or by a line of its content
// ("content", that line's snippet), with its size, modification time and
// the folder's latest version.
struct SearchHit {
  std::string repo_id;
  std::string repo_name;
  std::string path;
  std::string_view match_type;
  std::string snippet;
  std::int64_t size = 0;
  std::int64_t mtime = 0;
  std::int64_t seq = 0;
};

Result<std::vector<SearchHit>> search_folders(const std::vector<RepoRecord>& repos,
                                              std::string_view query,
                                              const std::optional<std::string>& repo_id);

// The trimmed line around byte `at` of `text`, cut to 200 characters.
std::string snippet_at(std::string_view text, std::size_t at);

}  // namespace zorvane
