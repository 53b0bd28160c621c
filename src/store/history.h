// History queries on a folder's metadata connection: the folder's or one
// file's version history with tags and change counts, tags, and the trash
// list, and the mark that tells whether a history changed. Read-only except
// for the tag writes. The caller holds the lock that
// guards the connection (a VaultHandle's) for the whole call.
// Failures: SQLite's text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/sqlite.h"

namespace zorvane {

// One version in a history. The counts are the folder's changes in that
// version, or 0/1 for the one file of a file history; file_seq numbers a
// file's changes from its oldest (1) and is absent in a folder history.
struct VersionEntry {
  std::int64_t id = 0;
  std::int64_t seq = 0;
  std::string kind;
  std::string message;
  std::int64_t created_at = 0;
  std::int64_t added = 0;
  std::int64_t modified = 0;
  std::int64_t deleted = 0;
  std::optional<std::int64_t> file_seq;
  std::vector<std::string> tags;
};

// The folder's versions, newest first; one file's changes when a path is
// given.
Result<std::vector<VersionEntry>> list_versions(Db& db,
                                                const std::optional<std::string>& file_path);

// Tags: the name is trimmed of Unicode white space when set, taken as it is
// when removed.
Status set_tag(Db& db, std::int64_t version_id, std::string_view name);
Status remove_tag(Db& db, std::int64_t version_id, std::string_view name);

struct TrashEntry {
  std::int64_t id = 0;
  std::string path;
  std::int64_t deleted_at = 0;
  std::optional<std::string> blob_hash;
};

// The latest trash record of every path, most recent first.
Result<std::vector<TrashEntry>> list_trash(Db& db);

// What tells one state of a folder's history from another at a glance: how
// many versions it has, the newest one's number, and a digest of every tag
// with the version it names. A version recorded, versions pruned or a tag
// set or removed changes it; caches beside the history do not. A folder
// without a history has the mark of one with no versions and no tags.
struct HistoryMark {
  std::int64_t versions = 0;
  std::int64_t latest_seq = 0;
  std::uint64_t tags = 0;

  bool operator==(const HistoryMark&) const = default;
};
Result<HistoryMark> read_history_mark(Db& db);

}  // namespace zorvane
