#include "store/vault.h"

#include <sqlite3.h>

#include <system_error>

#include "common/files.h"
#include "text/trim.h"

namespace zorvane {

namespace {

constexpr const char* kPragmas = "PRAGMA journal_mode = WAL; PRAGMA busy_timeout = 5000;";
constexpr int kBusyTimeoutMs = 5000;  // as kPragmas sets it

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS versions(\n"
    "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    seq INTEGER NOT NULL,\n"
    "    kind TEXT NOT NULL DEFAULT 'auto',\n"
    "    message TEXT NOT NULL DEFAULT '',\n"
    "    created_at INTEGER NOT NULL\n"
    ");\n"
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_versions_seq ON versions(seq);\n"
    "CREATE TABLE IF NOT EXISTS version_files(\n"
    "    version_id INTEGER NOT NULL,\n"
    "    path TEXT NOT NULL,\n"
    "    blob_hash TEXT NOT NULL,\n"
    "    size INTEGER NOT NULL,\n"
    "    mtime INTEGER NOT NULL,\n"
    "    status TEXT,\n"
    "    PRIMARY KEY(version_id, path)\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS idx_vf_path ON version_files(path);\n"
    "CREATE TABLE IF NOT EXISTS tags(\n"
    "    version_id INTEGER NOT NULL,\n"
    "    name TEXT NOT NULL,\n"
    "    PRIMARY KEY(version_id, name)\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS trash(\n"
    "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    path TEXT NOT NULL,\n"
    "    blob_hash TEXT,\n"
    "    deleted_at INTEGER NOT NULL\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS idx_trash_path ON trash(path);";

// Columns added after the first release, for vaults made before them:
// each file's permission bits as recorded (version_files.mode, trash.mode).
// Rows written earlier, or by an older program, keep NULL there.
struct LaterColumn {
  const char* probe;
  const char* add;
};
constexpr LaterColumn kLaterColumns[] = {
    {"SELECT mode FROM version_files LIMIT 0",
     "ALTER TABLE version_files ADD COLUMN mode INTEGER;"},
    {"SELECT mode FROM trash LIMIT 0", "ALTER TABLE trash ADD COLUMN mode INTEGER;"},
};

// Adds what is missing. A vault that cannot be written (read-only media)
// stays as it is and can still be read; writing to it fails anyway.
void add_later_columns(Db& db) {
  for (const LaterColumn& column : kLaterColumns) {
    if (db.prepare(column.probe)) continue;
    (void)db.exec(column.add);  // another connection may have added it meanwhile
  }
}

constexpr const char* kCreateKv =
    "CREATE TABLE IF NOT EXISTS kv(k TEXT PRIMARY KEY, v TEXT NOT NULL);";

}  // namespace

std::filesystem::path vault_dir(const std::filesystem::path& root) {
  return root / kVaultDirName;
}

std::filesystem::path objects_dir(const std::filesystem::path& root) {
  return vault_dir(root) / "objects";
}

Result<Db> open_vault(const std::filesystem::path& root) {
  // The history is as private as the most private file it holds: `.zorvane`
  // is its owner's alone before anything is made inside it, and an older
  // vault is tightened here.
  if (auto st = make_private_dir(vault_dir(root)); !st) return fail(std::move(st.error()));
  const auto file = vault_dir(root) / "metadata.db";
  std::error_code ec;
  const bool created = !std::filesystem::exists(file, ec);
  auto db = Db::open(file);
  if (!db) return db;
  restrict_database_to_owner(file, created);
  // Someone else's database may come with the folder: no writable schema
  // tricks, no functions run from the schema.
  sqlite3_db_config(db->raw(), SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_db_config(db->raw(), SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  if (auto st = db->exec(kPragmas); !st) return fail(std::move(st.error()));
  if (auto st = db->exec(kSchema); !st) return fail(std::move(st.error()));
  add_later_columns(*db);
  return db;
}

Result<std::optional<Db>> open_vault_for_reading(const std::filesystem::path& root) {
  const auto file = vault_dir(root) / "metadata.db";
  std::error_code ec;
  if (!std::filesystem::exists(file, ec) && !ec) return std::optional<Db>();
  // Read-write so that the write-ahead log is tidied up on closing as by any
  // other connection, but never created, and no statement may write.
  auto db = Db::open(file, SQLITE_OPEN_READWRITE);
  if (!db) return fail(std::move(db.error()));
  sqlite3_db_config(db->raw(), SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_db_config(db->raw(), SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  if (auto st = db->exec("PRAGMA busy_timeout = 5000; PRAGMA query_only = 1;"); !st) {
    return fail(std::move(st.error()));
  }
  // A database file without the schema (left by an interrupted first
  // opening) holds no versions.
  {
    auto schema = db->prepare("SELECT 1 FROM sqlite_master WHERE type='table' AND name='versions'");
    if (!schema) return fail(std::move(schema.error()));
    auto found = schema->step();
    if (!found) return fail(std::move(found.error()));
    if (!*found) return std::optional<Db>();
  }
  return std::optional<Db>(std::move(*db));
}

Result<std::vector<std::string>> read_extra_globs(Db& db) {
  if (auto st = db.exec(kCreateKv); !st) return fail(std::move(st.error()));
  std::string stored;
  if (auto stmt = db.prepare("SELECT v FROM kv WHERE k='extra_globs'")) {
    if (auto row = stmt->step(); row && *row) stored = stmt->column_text(0);
  }
  std::vector<std::string> patterns;
  std::size_t start = 0;
  while (start <= stored.size()) {
    std::size_t end = stored.find('\n', start);
    if (end == std::string::npos) end = stored.size();
    std::string_view line(stored.data() + start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = trim_unicode_space(line);
    if (!line.empty()) patterns.emplace_back(line);
    start = end + 1;
  }
  return patterns;
}

Status write_extra_globs(Db& db, const std::vector<std::string>& patterns) {
  if (auto st = db.exec(kCreateKv); !st) return st;
  std::string joined;
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    if (i) joined += '\n';
    joined += patterns[i];
  }
  auto stmt = db.prepare("INSERT OR REPLACE INTO kv(k, v) VALUES('extra_globs', ?1)");
  if (!stmt) return fail(std::move(stmt.error()));
  stmt->bind(1, joined);
  return stmt->run();
}

RepoRecord with_counts(RepoRecord repo) {
  auto opened = open_vault_for_reading(repo.path);
  if (!opened || !*opened) return repo;
  Db* db = &**opened;
  auto single = [&](std::string_view sql,
                    std::optional<std::int64_t> bound) -> std::optional<std::int64_t> {
    auto stmt = db->prepare(sql);
    if (!stmt) return std::nullopt;
    if (bound) stmt->bind(1, *bound);
    auto row = stmt->step();
    if (!row || !*row) return std::nullopt;
    return stmt->column_optional_int64(0);
  };
  repo.version_count = single("SELECT COUNT(*) FROM versions", std::nullopt).value_or(0);
  repo.last_snapshot_at = single("SELECT MAX(created_at) FROM versions", std::nullopt);
  repo.file_count = 0;
  if (auto latest =
          single("SELECT id, seq FROM versions ORDER BY seq DESC LIMIT 1", std::nullopt)) {
    repo.file_count = single(
                          "SELECT COUNT(*) FROM version_files WHERE version_id=?1 AND (status IS "
                          "NULL OR status!='del')",
                          latest)
                          .value_or(0);
  }
  return repo;
}

void write_cache(Db& db, const std::function<Status()>& write) {
  sqlite3_busy_timeout(db.raw(), 0);
  if (auto tx = Transaction::begin(db, Transaction::Kind::kImmediate)) {
    if (write()) (void)tx->commit();
  }
  sqlite3_busy_timeout(db.raw(), kBusyTimeoutMs);
}

Result<Transaction> Transaction::begin(Db& db, Kind kind) {
  auto st = db.exec(kind == Kind::kImmediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED");
  if (!st) return fail(std::move(st.error()));
  return Transaction(&db);
}

Transaction::~Transaction() {
  if (db_) (void)db_->exec("ROLLBACK");
}

Status Transaction::commit() {
  Db* db = std::exchange(db_, nullptr);
  if (auto st = db->exec("COMMIT"); !st) {
    (void)db->exec("ROLLBACK");
    return st;
  }
  return {};
}

}  // namespace zorvane
