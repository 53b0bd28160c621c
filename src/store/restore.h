// Changing a folder from its history: rollback of one file or the whole
// folder, restoring a trash record, purging one.
//
// Nothing the user had is ever lost to them: before a file is overwritten or
// deleted, its current content is kept (as an object with a trash record)
// unless the latest version — the pre-rollback snapshot — already holds it.
// Files over the size limit or excluded by the patterns are not in that
// snapshot, and would otherwise be gone for good.
//
// A file written back gets the permission bits recorded with its content
// (only read, write and execute; never more open than it was): a private
// file stays private, a script stays executable. Rows of older programs
// record none; then a new file gets what open(2) gives for 0666 under the
// umask and a replaced file keeps its own.
//
// Paths come from the folder's database, which may come from a copied
// folder: every one is checked before the disk sees it, and files are
// written through the folder's own directories without following links.
// The vault's lock is taken only around its own database steps; snapshots
// open their own connections. Failures: SQLite's, the object store's or the
// system's text, "路径无效: {}", or the database layer's "Query returned no
// rows" for a version or trash record that does not exist.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/result.h"
#include "common/sqlite.h"
#include "store/registry.h"
#include "store/settings.h"
#include "store/snapshot.h"
#include "store/vault.h"

namespace zorvane {

// Snapshots the folder ("回滚前快照"), puts the file (or every file of the
// version) back as it was at `to_seq` — a file absent then is deleted —
// and snapshots again ("回滚 {path} 到 v{seq}" / "回滚整个版本库到 v{seq}").
// The result is that last snapshot's.
//
// control, when given, sees the first snapshot's phases, then kRestoring
// with the files written back of all. A cancel is honoured until the first
// file is written back (the answer is kSnapshotCancelled and the folder is
// as it was); after that it is too late — a half rolled-back folder helps
// nobody — and the rollback runs to its end.
Result<SnapshotResult> rollback_folder(VaultHandle& vault, const RepoRecord& repo,
                                       const Settings& settings,
                                       const std::optional<std::string>& file_path,
                                       std::int64_t to_seq, WorkControl* control = nullptr);

// Writes a trash record's content back to its path (a record without
// content restores nothing), removes the record and snapshots
// ("恢复 {path}").
Result<SnapshotResult> restore_trash_record(VaultHandle& vault, const RepoRecord& repo,
                                            const Settings& settings, std::int64_t trash_id);

// Removes a trash record (its object stays until the next collection).
Status purge_trash_record(Db& db, std::int64_t trash_id);

}  // namespace zorvane
