// search: files whose path, or whose stored content (for text extensions),
// contains a piece of text, over the latest version of every folder (or of
// one). Case is ignored by full Unicode lower-casing; a content hit carries
// the line of the first match as its snippet. At most 50 hits, in folder
// order then row order. Each folder is read on a connection of its own, for
// reading only: a folder without a vault is passed over and nothing is
// created. Failure: SQLite's text (after a folder's database was opened).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "store/registry.h"

namespace zorvane {

inline constexpr std::size_t kMaxSearchHits = 50;
inline constexpr std::size_t kSnippetChars = 200;

Result<Json> search_folders(const std::vector<RepoRecord>& repos, std::string_view query,
                            const std::optional<std::string>& repo_id);

// The trimmed line around byte `at` of `text`, cut to 200 characters.
std::string snippet_at(std::string_view text, std::size_t at);

}  // namespace zorvane
