// Which of the objects the latest version names are in the store, for the
// file list (which stores a missing one again from the disk copy).
//
// Many names are looked up by listing the fan-out directories they fall in:
// one pass over a directory costs less than a path lookup per object. And a
// directory need not be listed again while nothing was added to it, removed
// from it or renamed in it since a list found every object of the same
// version there: each of those changes its modification and status-change
// times. The table `object_dirs` keeps, per fan-out directory, the version
// and the directory's stamp (store/walk.h) of such a listing. A row counts
// only for that version and while the directory's stamp is exactly the
// recorded one; it is written only when the stamp is not racy (both times
// earlier than the listing's start minus kRacyMarginSeconds, as for the
// recorded state of files) and every object was a plain file or directory.
// A copied folder, another file system or a directory replaced has another
// device or inode, so its rows never count.
//
// Like the other caches beside the history it is only an aid: a missing or
// unreadable table means listing every directory, writing it never fails
// the file list and never waits for another writer, and nothing else
// depends on it (verify reads every object itself). `zorvane-cli rehash`
// drops it with the other caches.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "store/vault.h"

namespace zorvane {

// Per name, whether its object exists; names that are no object names
// (an empty one, say) do not. `version_id` is the version that names them
// all. Takes the vault lock only around its database steps.
std::vector<char> stored_objects(VaultHandle& vault, const std::filesystem::path& objects,
                                 std::int64_t version_id,
                                 const std::vector<std::string_view>& names);

Status forget_object_dirs(Db& db);

}  // namespace zorvane
