// How many rows of version_files each path of the latest version has over
// all versions, without counting a growing history on every file list.
//
// Every version lists all its files, so a path present without a break
// from version `since` to the latest has `base` rows up to `since` and one
// more for every version after it. The table `path_counts` keeps `base`
// and `since` for the paths of one version (the one named by the single
// row of `path_counts_upto`). Bringing it up to a later version touches
// only the paths whose presence did not simply continue: rows whose status
// is neither empty nor "mod" in the latest version, and paths that
// appeared ("add", "ren") in a version in between. Those are counted
// again; everything else keeps its row.
//
// Rows of version_files are only ever added with new versions or removed
// for a whole path (untracking); a path removed so and back later appears
// with "add" and is counted again, so the cache never goes stale. Pruning
// (store/retention.h) removes whole versions: it drops the cache in its own
// transaction, and counts taken before it are not written after it. Like the
// recorded state (store/file_state.h) it is a cache beside the history:
// missing, unreadable or not matching the versions, it is rebuilt; writing
// it never fails the caller and never waits for another writer; nothing
// else depends on it; `forget_version_counts` drops it. Versions another
// writer commits while the counts are taken are no part of them: the counts
// are those of `latest_version`, whatever came after it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/sqlite.h"

namespace zorvane {

// A row of the latest version: its path and whether its status says the
// file was there, unbroken, in the version before ("" or "mod").
struct CountedPath {
  std::string_view path;
  bool continued = false;
};

// The counts of `rows` (sorted by path) in that order. Failure: SQLite's
// text of a failed read.
Result<std::vector<std::int64_t>> version_counts(Db& db, std::int64_t latest_version,
                                                 const std::vector<CountedPath>& rows);

Status forget_version_counts(Db& db);

}  // namespace zorvane
