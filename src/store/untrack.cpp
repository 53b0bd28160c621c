/*
 * Deletes the path's rows from both history tables first and extends the ignore list last, so a
 * failed delete returns before any pattern is written.
 */
#include "store/untrack.h"

#include <algorithm>
#include <vector>

#include "store/ignore.h"

namespace zorvane {

Status untrack_file(VaultHandle& vault, const std::string& path) {
  std::vector<std::string> globs;
  {
    MutexLock lock(vault.mutex);
    for (const char* sql :
         {"DELETE FROM version_files WHERE path = ?1", "DELETE FROM trash WHERE path = ?1"}) {
      auto stmt = vault.db.prepare(sql);
      if (!stmt) return fail(std::move(stmt.error()));
      stmt->bind(1, path);
      if (auto st = stmt->run(); !st) return fail(std::move(st.error()));
    }
    auto read = read_extra_globs(vault.db);
    if (!read) return fail(std::move(read.error()));
    globs = std::move(*read);
  }
  std::string pattern = "/";  // appended, not "/" + …: GCC 12 -O3 warns falsely
  pattern += escape_glob(path);
  // The comparison is made on the escaped, anchored text, so untracking the same path again ends
  // here and adds no second copy.
  if (std::find(globs.begin(), globs.end(), pattern) != globs.end()) return {};
  globs.push_back(pattern);
  MutexLock lock(vault.mutex);
  return write_extra_globs(vault.db, globs);
}

}  // namespace zorvane
