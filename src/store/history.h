// History queries on a folder's metadata connection: the folder's or one
// file's version history with tags and change counts, tags, and the trash
// list. Read-only except for the tag writes. The caller holds the lock that
// guards the connection (a VaultHandle's) for the whole call.
// Failures: SQLite's text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "common/sqlite.h"

namespace zorvane {

// VersionEntry records, newest first; one file's changes when a path is given.
Result<Json> list_versions(Db& db, const std::optional<std::string>& file_path);

// Tags: the name is trimmed of Unicode white space when set, taken as it is
// when removed.
Status set_tag(Db& db, std::int64_t version_id, std::string_view name);
Status remove_tag(Db& db, std::int64_t version_id, std::string_view name);

// TrashEntry records: the latest record of every path, most recent first.
Result<Json> list_trash(Db& db);

}  // namespace zorvane
