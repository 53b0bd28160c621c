// The registry of managed folders: registry.db in the per-user data directory.
//
// Registry owns the connection and the registry lock that guards it. Every
// statement runs under that lock, one at a time, and the lock is released
// before a call returns, so callers never hold it across other work.
// get_repo and list_repo_rows are how the rest of the program reads the
// registry; only the folder-management commands write it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/mutex.h"
#include "common/result.h"
#include "common/sqlite.h"

namespace zorvane {

// A managed folder. The three counts are filled only where a command asks for
// them (the folder list); otherwise they stay 0, 0 and none.
struct RepoRecord {
  std::string id;  // random UUID v4, hyphenated lower case
  std::string name;
  std::string path;  // absolute, in folder_path_form
  bool auto_snapshot = true;
  bool paused = false;
  std::int64_t created_at = 0;
  std::int64_t version_count = 0;
  std::int64_t file_count = 0;
  std::optional<std::int64_t> last_snapshot_at;

  bool operator==(const RepoRecord&) const = default;
};

// The form in which a folder path is registered, and from whose last
// component the folder's default name comes: absolute (a relative path is
// taken from `cwd`), without empty or "." components and without a trailing
// '/'; the file-system root stays "/". A ".." means what it means to the
// kernel: everything up to the last ".." is resolved on disk (links
// included) and the components after it are kept as written, so a folder
// reached through a symbolic link keeps the link's path. Only '/' separates
// components on Linux; '\' is an ordinary name character.
std::string folder_path_form(std::string_view path, const std::filesystem::path& cwd);

// The form in which two registered paths are compared for duplicates:
// trailing '/' removed. Case is kept (Linux file systems tell case apart) and
// '\' is not a separator; the same directory reached by another spelling is
// told by its identity on disk, not by its text.
std::string normalize_for_compare(std::string_view path);

class Registry {
 public:
  // Opens or creates the file, applies the pragmas and creates the table.
  // Failure: SQLite's error text.
  static Result<Registry> open(const std::filesystem::path& file);

  Registry(Registry&& other) noexcept : db_(std::move(other.db_)) {}
  Registry& operator=(Registry&&) = delete;

  // All folders, oldest first; rows with equal created_at in database order.
  Result<std::vector<RepoRecord>> list_repo_rows();

  // One folder. An unknown id fails with "版本库不存在: Query returned no rows".
  Result<RepoRecord> get_repo(std::string_view repo_id);

  // The writes of the folder commands. Failure: SQLite's text.
  Status insert_repo(const RepoRecord& repo);
  Status delete_repo(std::string_view repo_id);
  Status set_paused(std::string_view repo_id, bool auto_snapshot, bool paused);

 private:
  explicit Registry(Db db) : db_(std::move(db)) {}

  Mutex mutex_;  // the registry lock
  Db db_ GUARDED_BY(mutex_);
};

}  // namespace zorvane
