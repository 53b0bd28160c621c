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
#include "store/registry.h"
#include "store/settings.h"

namespace zorvane {

struct NewFolder {
  std::string path;  // a relative path is taken from the current directory
  std::string name;  // blank (after trimming): the last component of the path
  bool auto_snapshot = true;
  std::vector<std::string> extra_globs;  // the folder's own ignore patterns
};

// Registers a folder and takes its first snapshot ("首次快照"). The path must
// name a directory ("目录不存在: {path}") that is not managed yet, neither by
// its registered form nor by its identity on disk ("该目录已在管理中"). The
// folder's vault is created with its own patterns before the record is
// inserted. Returns the record as registered, without counts. Failures:
// those messages, the operating system's or SQLite's text, the snapshot's.
Result<RepoRecord> add_folder(Registry& registry, const NewFolder& folder,
                              const Settings& settings);

// Removes a folder's record and returns it as it was. Failure: get_repo's
// message for an unknown id, SQLite's text.
Result<RepoRecord> unregister_folder(Registry& registry, std::string_view repo_id);

// Deletes the folder's `.zorvane`, never the folder's own files; nothing
// when there is none. Failure: the operating system's text.
Status delete_vault(const std::filesystem::path& root);

}  // namespace zorvane
