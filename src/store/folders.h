// Adding and removing managed folders: the work behind add_repo and
// remove_repo, on the registry and the folders' own vaults. Nothing here
// touches the watchers or the cached connections; the commands do that
// around these calls.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "store/progress.h"
#include "store/registry.h"
#include "store/settings.h"
#include "store/snapshot.h"

namespace zorvane {

struct NewFolder {
  std::string path;  // a relative path is taken from the current directory
  std::string name;  // blank (after trimming): the last component of the path
  bool auto_snapshot = true;
  std::vector<std::string> extra_globs;  // the folder's own ignore patterns
  std::string id;                        // the id to register it under; empty: a new one
};

struct AddedFolder {
  RepoRecord repo;  // as registered, without counts
  // The folder brought a history of its own (a `.zorvane` with versions,
  // from an earlier registration or a copy): the first snapshot continued it.
  bool existing_history = false;
};

// Registers a folder and takes its first snapshot ("首次快照"). The path must
// name a directory ("目录不存在: {path}") that is not managed yet, neither by
// its registered form nor by its identity on disk ("该目录已在管理中"). The
// folder's vault is created with its own patterns before the record is
// inserted. Failures: those messages, the operating system's or SQLite's
// text, the snapshot's.
//
// control, when given, goes to the first snapshot. A cancelled first
// snapshot answers kSnapshotCancelled and leaves the folder registered with
// no version (or with the versions it brought): it is managed from then on,
// and its next snapshot records what the cancelled one would have.
Result<AddedFolder> add_folder(Registry& registry, const NewFolder& folder,
                               const Settings& settings, WorkControl* control = nullptr,
                               const SnapshotHooks* hooks = nullptr);

// Removes a folder's record and returns it as it was. Failure: get_repo's
// message for an unknown id, SQLite's text.
Result<RepoRecord> unregister_folder(Registry& registry, std::string_view repo_id);

// Deletes the folder's `.zorvane`, never the folder's own files; nothing
// when there is none. Failure: the operating system's text.
Status delete_vault(const std::filesystem::path& root);

}  // namespace zorvane
