// The wire: the JSON the interface receives and sends. Every key name of a
// command's result lives here, in the key order the interface expects; the
// store hands over typed records and knows no JSON.
#pragma once

#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "store/history.h"
#include "store/registry.h"
#include "store/settings.h"
#include "store/snapshot.h"

namespace zorvane {

// RepoRecord {id, name, path, autoSnapshot, paused, createdAt, versionCount,
// fileCount, lastSnapshotAt}.
Json to_json(const RepoRecord& repo);

// SnapshotResult {created, seq, added, modified, deleted, renamed, reason}.
Json to_json(const SnapshotResult& result);

// VersionEntry {id, seq, kind, message, createdAt, tags, added, modified,
// deleted, fileSeq} and TrashEntry {id, path, deletedAt, blobHash}.
Json to_json(const std::vector<VersionEntry>& versions);
Json to_json(const std::vector<TrashEntry>& trash);

// The settings object of get_settings and save_settings, keys in the order
// of the record. Decoding follows common/json_fields.h; the failure names the
// offending key and what was wrong with it (shown to the user inside the
// argument message).
Json settings_to_json(const Settings& settings);
Result<Settings> settings_from_json(const Json& value);

}  // namespace zorvane
