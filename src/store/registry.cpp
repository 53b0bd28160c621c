/*
 * Keeps the folder records in one SQLite table and turns folder paths into a uniform text form.
 * Each query or write prepares its own statement, binds and runs it under mutex_, then returns
 * copies or a status, so no statement outlives the call. The path functions share no state with
 * the registry, though folder_path_form consults the disk when a path contains "..".
 */
#include "store/registry.h"

#include <algorithm>
#include <system_error>

#include "common/files.h"

namespace zorvane {

namespace {

// WAL lets readers work beside a writer; the timeout makes a statement wait up to 5000 ms for
// another connection's lock before it fails as busy.
constexpr const char* kPragmas = "PRAGMA journal_mode = WAL; PRAGMA busy_timeout = 5000;";

constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS repos(\n"
    "            id TEXT PRIMARY KEY,\n"
    "            name TEXT NOT NULL,\n"
    "            path TEXT NOT NULL UNIQUE,\n"
    "            auto_snapshot INTEGER NOT NULL DEFAULT 1,\n"
    "            paused INTEGER NOT NULL DEFAULT 0,\n"
    "            created_at INTEGER NOT NULL\n"
    "        );";

// read_row picks columns by position, so both queries must keep the order it expects.
constexpr std::string_view kSelectAll =
    "SELECT id, name, path, auto_snapshot, paused, created_at FROM repos ORDER BY created_at";
constexpr std::string_view kSelectOne =
    "SELECT id, name, path, auto_snapshot, paused, created_at FROM repos WHERE id = ?1";

RepoRecord read_row(const Statement& row) {
  RepoRecord r;
  r.id = row.column_text(0);
  r.name = row.column_text(1);
  r.path = row.column_text(2);
  r.auto_snapshot = row.column_int64(3) != 0;
  r.paused = row.column_int64(4) != 0;
  r.created_at = row.column_int64(5);
  return r;
}

}  // namespace

std::string folder_path_form(std::string_view path, const std::filesystem::path& cwd) {
  std::string full(path);
  if (!path.starts_with('/')) full = cwd.string() + "/" + full;
  std::vector<std::string> parts;
  for (std::size_t start = 0; start <= full.size();) {
    std::size_t end = full.find('/', start);
    if (end == std::string::npos) end = full.size();
    std::string part = full.substr(start, end - start);
    if (!part.empty() && part != ".") parts.push_back(std::move(part));
    start = end + 1;
  }
  const auto last_up = std::find(parts.rbegin(), parts.rend(), "..");
  // For /a/link/../b with link leading to /srv/data, base() points at b, /a/link/.. resolves to
  // /srv, and the result is /srv/b; removing components by text would give /a/b.
  if (last_up != parts.rend()) {
    // "x/.." is the parent of wherever x really leads; resolve that much.
    const auto keep_from = last_up.base();  // first component after the last ".."
    std::string up;
    for (auto it = parts.begin(); it != keep_from; ++it) up += "/" + *it;
    std::error_code ec;
    const std::filesystem::path real = std::filesystem::canonical(up, ec);
    std::vector<std::string> resolved;
    if (!ec) {
      for (const auto& component : real) {
        if (component != "/" && !component.empty()) resolved.push_back(component.string());
      }
    } else {
      // Not on disk (any more): taken by the text alone.
      for (auto it = parts.begin(); it != keep_from; ++it) {
        // A ".." with nothing left to remove is dropped, as the root is its own parent.
        if (*it != "..") {
          resolved.push_back(*it);
        } else if (!resolved.empty()) {
          resolved.pop_back();
        }
      }
    }
    resolved.insert(resolved.end(), keep_from, parts.end());
    parts = std::move(resolved);
  }
  std::string out;
  for (const auto& part : parts) out += "/" + part;
  return out.empty() ? "/" : out;
}

std::string normalize_for_compare(std::string_view path) {
  std::string out(path);
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

Result<Registry> Registry::open(const std::filesystem::path& file) {
  // Every managed folder's path is in it: the owner's alone, as the data
  // directory around it.
  std::error_code ec;
  // Must come before Db::open, since opening may create the file.
  const bool created = !std::filesystem::exists(file, ec);
  auto db = Db::open(file);
  if (!db) return fail(std::move(db.error()));
  restrict_database_to_owner(file, created);
  if (auto st = db->exec(kPragmas); !st) return fail(std::move(st.error()));
  if (auto st = db->exec(kCreateTable); !st) return fail(std::move(st.error()));
  // Moving a Registry takes the connection but gives the new object a mutex of its own, so it must
  // be in its final place before threads share it.
  return Registry(std::move(*db));
}

Result<std::vector<RepoRecord>> Registry::list_repo_rows() {
  // Taken before the statement is prepared, so the statement is destroyed while the lock is still
  // held.
  MutexLock lock(mutex_);
  auto stmt = db_.prepare(kSelectAll);
  if (!stmt) return fail(std::move(stmt.error()));
  std::vector<RepoRecord> rows;
  for (;;) {
    auto more = stmt->step();
    if (!more) return fail(std::move(more.error()));
    if (!*more) break;
    rows.push_back(read_row(*stmt));
  }
  return rows;
}

Result<RepoRecord> Registry::get_repo(std::string_view repo_id) {
  constexpr std::string_view kPrefix = "版本库不存在: ";
  MutexLock lock(mutex_);
  auto stmt = db_.prepare(kSelectOne);
  // A database error carries the same prefix as an unknown id, so the prefix alone does not tell
  // them apart.
  if (!stmt) return fail(std::string(kPrefix) + stmt.error());
  stmt->bind(1, repo_id);
  auto row = stmt->step();
  if (!row) return fail(std::string(kPrefix) + row.error());
  if (!*row) return fail(std::string(kPrefix) + std::string(kNoRowsText));
  return read_row(*stmt);
}

Status Registry::insert_repo(const RepoRecord& repo) {
  MutexLock lock(mutex_);
  // OR REPLACE first deletes any row that shares the id or, through the UNIQUE constraint, the
  // path: inserting a known path under a new id removes the old record. The counts in repo are not
  // stored.
  auto stmt = db_.prepare(
      "INSERT OR REPLACE INTO repos(id, name, path, auto_snapshot, paused, created_at) "
      "VALUES(?1,?2,?3,?4,?5,?6)");
  if (!stmt) return fail(std::move(stmt.error()));
  stmt->bind(1, repo.id).bind(2, repo.name).bind(3, repo.path);
  stmt->bind(4, std::int64_t{repo.auto_snapshot ? 1 : 0})
      .bind(5, std::int64_t{repo.paused ? 1 : 0});
  stmt->bind(6, repo.created_at);
  return stmt->run();
}

Status Registry::delete_repo(std::string_view repo_id) {
  MutexLock lock(mutex_);
  auto stmt = db_.prepare("DELETE FROM repos WHERE id = ?1");
  if (!stmt) return fail(std::move(stmt.error()));
  stmt->bind(1, repo_id);
  return stmt->run();
}

Status Registry::set_paused(std::string_view repo_id, bool auto_snapshot, bool paused) {
  MutexLock lock(mutex_);
  // Writes both flags together, so the caller must pass the current value of the one it means to
  // keep.
  auto stmt = db_.prepare("UPDATE repos SET auto_snapshot = ?2, paused = ?3 WHERE id = ?1");
  if (!stmt) return fail(std::move(stmt.error()));
  stmt->bind(1, repo_id).bind(2, std::int64_t{auto_snapshot ? 1 : 0});
  stmt->bind(3, std::int64_t{paused ? 1 : 0});
  return stmt->run();
}

}  // namespace zorvane
