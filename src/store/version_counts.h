// How many versions each path of the latest version appears in as a
// change, without counting a growing history on every file list.
//
// A file's history lists the versions whose row for its path has a status
// ("add", "mod", "ren", "del"); a row without one only says that the file
// was there, unchanged. The count a file list shows is the number of those
// versions, so that "3 个版本" on a row means the three versions its
// history shows. (Counting every row would count each version the file
// merely sat through: a file added once and left alone would show as many
// versions as the folder has.)
//
// The table `path_changes` keeps the count of every path of one version
// (the version and the number of versions up to it are the single row of
// `path_changes_upto`). Bringing it up to a later version counts again only
// the paths with a row that has a status in a version in between (or in
// the latest): every other path's count cannot have moved. A path untracked
// (all its rows removed) and back later comes back with "add", so it is
// counted again too. Versions removed from the history change the number
// of versions up to the cached one, and the cache is rebuilt.
//
// Like the recorded state (store/file_state.h) it is a cache beside the
// history: missing, unreadable or not matching the versions, it is
// rebuilt; writing it never fails the caller and never waits for another
// writer; nothing else depends on it; `forget_version_counts` drops it.
// Versions another writer commits while the counts are taken are no part of
// them: the counts are those of `latest_version`, whatever came after it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/sqlite.h"

namespace zorvane {

// The counts of `paths` (the paths of the latest version, sorted) in that
// order. Failure: SQLite's text of a failed read.
Result<std::vector<std::int64_t>> version_counts(Db& db, std::int64_t latest_version,
                                                 const std::vector<std::string_view>& paths);

Status forget_version_counts(Db& db);

}  // namespace zorvane
