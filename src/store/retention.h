// Retention: thinning a folder's old versions while keeping what stays exact.
//
// Which versions stay is decided by their creation times in the machine's
// local time zone (the TZ environment, as localtime_r reads it): every
// version younger than keep_all_hours; among those up to keep_daily_days old,
// the newest of each calendar day; among those up to keep_weekly_weeks old,
// the newest of each ISO week; among the older ones, the newest of each
// calendar month. Each period is looked at within its own band, so a day
// that straddles the keep-all boundary still keeps its newest older version.
// The latest version and every tagged version always stay.
//
// Pruning removes the other versions in one IMMEDIATE transaction of its own
// connection. Every version lists its whole manifest, so a kept version keeps
// its files and contents as they were; only the statuses of a kept version
// that follows removed ones are restated against the kept version before it
// (a file added in a removed version becomes "add" where it is first seen,
// a content seen under a vanished path stays "ren", deletions are recorded
// again with the content the previous kept version had). Sequence numbers
// never change. Trash records name their content themselves and never a
// version, so they keep working. The caches beside the history that count
// versions are dropped in the same transaction. After the commit the store
// is collected as garbage collection does (store/gc.h); a crash before the
// collection leaves only unreferenced objects for the next one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "common/result.h"
#include "store/settings.h"

namespace zorvane {

struct DatedVersion {
  std::int64_t seq = 0;
  std::int64_t created_at = 0;
  bool tagged = false;
};

// For each version (in any order), whether the rules keep it at time `now`.
std::vector<bool> kept_versions(const std::vector<DatedVersion>& versions,
                                const RetentionSettings& rules, std::int64_t now);

struct PruneResult {
  std::vector<std::int64_t> removed;  // seqs, ascending
  std::int64_t kept = 0;
  // The on-disk bytes collection frees afterwards (objects no longer named
  // by any kept version or trash record); a dry run counts the same bytes.
  std::uint64_t freed_bytes = 0;
};

// Prunes the folder's history (or, with dry_run, only works out what pruning
// would remove and free, changing nothing). A folder without versions has
// nothing to prune. Failure: SQLite's or the operating system's text.
Result<PruneResult> prune_versions(const std::filesystem::path& root,
                                   const RetentionSettings& rules, std::int64_t now, bool dry_run);

}  // namespace zorvane
