// Untracking a file: its history is forgotten and it is left out from now on.
//
// Removes every version row and trash record of the path, then adds the
// pattern that names exactly this file — "/" + the path with its glob
// characters escaped, anchored at the folder root — to the folder's own
// patterns (once). Neither a same-named file elsewhere nor a name that merely
// fits the pattern stops being versioned. The vault's lock is taken around
// each database step. Failures: SQLite's text.
#pragma once

#include <string>

#include "common/result.h"
#include "store/vault.h"

namespace zorvane {

Status untrack_file(VaultHandle& vault, const std::string& path);

}  // namespace zorvane
