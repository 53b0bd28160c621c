// The wire: the JSON the interface receives and sends. Every key name of a
// command's result lives here, in the key order the interface expects; the
// store hands over typed records and knows no JSON.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "app/event_hub.h"
#include "common/json.h"
#include "common/result.h"
#include "store/file_list.h"
#include "store/gc.h"
#include "store/history.h"
#include "store/preview.h"
#include "store/registry.h"
#include "store/retention.h"
#include "store/search.h"
#include "store/settings.h"
#include "store/snapshot.h"
#include "store/version_diff.h"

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

// FileEntry {path, blobHash, size, mtime, versionCount, status} for every
// entry of a file list. A large folder's list is megabytes of JSON: it is
// written straight to text (common/json.h's pre-written array), never built
// as a tree.
Json to_json(const FileList& list);

// StorageStats {totalPhysicalBytes, totalLogicalBytes, dedupPct, repos} with
// FolderStorage {repoId, name, fileCount, versionCount, objectCount,
// physicalBytes, logicalBytes, dedupPct}.
Json to_json(const StorageStats& stats);

// PruneResult {removed, kept, freedBytes}.
Json to_json(const PruneResult& result);

// PreviewResult {path, kind, encoding, text, base64, mime, truncated, size,
// source}.
Json to_json(const PreviewResult& preview);

// DiffResult {path, fromSeq, toSeq, added, deleted, encoding, truncated,
// missingObjects, lines} with DiffLine {tag, leftNo, rightNo, text}.
Json to_json(const DiffResult& diff);

// SearchHit {repoId, repoName, path, matchType, snippet, size, mtime, seq}.
Json to_json(const std::vector<SearchHit>& hits);

// The settings object of get_settings and save_settings, keys in the order
// of the record. Decoding follows common/json_fields.h; the failure names the
// offending key and what was wrong with it (shown to the user inside the
// argument message).
Json settings_to_json(const Settings& settings);
Result<Settings> settings_from_json(const Json& value);

// The answer to one request as a page receives it, from the window's bridge
// or the local server: {"ok":true,"value":…} or {"ok":false,"error":"…"},
// with the request's "id" first when the bridge numbers its requests.
Json reply_json(Result<Json> answer, std::optional<Json> id = std::nullopt);

// A back-end event as the window's bridge hands it to the page:
// {"name":…,"payload":…}, the payload as event_payload_json gives it.
Json event_json(const Event& event);
// An event's data: null for "repos-changed"; for "work-progress"
// {repoId, kind, run, state, seq, phase, filesDone, filesTotal, bytesDone,
// bytesTotal, path} (totals 0 while unknown, seq null unless a version was
// recorded); for "history-changed" {repoId, change, seq, versions} (seq the
// newest version's number, null when none is left).
Json event_payload_json(const Event& event);

// add_repo's answer: the folder's RepoRecord with counts, and
// existingHistory — the folder brought versions of its own.
Json added_folder_json(const RepoRecord& repo, bool existing_history);

// A store record's JSON, or its failure as it came.
template <class Record>
Result<Json> json_or_error(Result<Record> record) {
  if (!record) return fail(std::move(record.error()));
  return to_json(*record);
}

}  // namespace zorvane
