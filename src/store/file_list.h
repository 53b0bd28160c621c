// The file list of a folder: every file of the latest version and every
// file on disk now, each with its status against the latest version
// ("same", "mod", "del", "add"), sorted by the bytes of the path. The list
// comes as JSON text already written (common/json.h): a large folder's list
// is megabytes of it, and building a tree first would cost as much again.
//
// A file is "same" only when its content is: its hash comes from the
// folder's recorded state when the walk finds the file exactly as recorded
// (store/file_state.h), and from reading the file otherwise. A file is read
// whenever it is not as recorded, even if its size and modification time
// look unchanged.
//
// Computing the statuses repairs the store on the way: an unchanged file
// whose object is missing is stored again from the disk copy (with the line
// "[repair] restored missing object <hash>" on standard error). The version
// counts come from their cache (store/version_counts.h), which the list
// brings up to date; nothing else is written, and the recorded state is only
// read. The vault lock is taken only around the short database steps;
// walking, hashing and repairing run without it, hashing in parallel.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "store/vault.h"

namespace zorvane {

Result<Json> list_files(VaultHandle& vault, const std::filesystem::path& root,
                        const std::vector<std::string>& global_globs);

}  // namespace zorvane
