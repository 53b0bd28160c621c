/*
 * Wraps SQLite's C handles so that destructors release them and failures become message strings.
 * Db::open yields a connection, prepare compiles SQL on it into a Statement, and the caller then
 * binds, steps and reads columns. A Statement keeps the raw connection pointer for its error
 * texts, so the Db must stay open while the Statement is in use.
 */
#include "common/sqlite.h"

#include <utility>

namespace zorvane {

Db& Db::operator=(Db&& other) noexcept {
  if (this != &other) {
    if (db_) sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Db::~Db() {
  // With statements still unfinalized, close_v2 defers freeing the connection until the last one
  // is finalized.
  if (db_) sqlite3_close_v2(db_);
}

Result<Db> Db::open(const std::filesystem::path& file, int flags) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(file.c_str(), &raw, flags | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle, which holds the error text and must be closed;
    // the text is copied out first.
    std::string text = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    if (raw) sqlite3_close_v2(raw);
    return fail(std::move(text));
  }
  sqlite3_extended_result_codes(raw, 1);
  // Wait for other connections from the very first statement on: the pragma
  // batch that sets the busy timeout itself starts with a statement that can
  // meet a lock (switching to WAL while another connection checkpoints).
  sqlite3_busy_timeout(raw, 5000);
  return Db(raw);
}

Status Db::exec(const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    std::string text = message ? message : error_text();
    sqlite3_free(message);
    return fail(std::move(text));
  }
  return {};
}

Result<Statement> Db::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // Only the first statement in sql is compiled, since the tail pointer is null; batches go
  // through exec.
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) !=
      SQLITE_OK) {
    return fail(error_text());
  }
  return Statement(db_, stmt);
}

std::string Db::error_text() const {
  return db_ ? sqlite3_errmsg(db_) : "database is not open";
}

Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

void Statement::note_bind(int rc) {
  // Keeps the first error as a copy, because a later call on the connection replaces SQLite's own
  // text.
  if (rc != SQLITE_OK && bind_error_.empty()) bind_error_ = sqlite3_errmsg(db_);
}

Statement& Statement::bind(int index, std::int64_t value) {
  note_bind(sqlite3_bind_int64(stmt_, index, value));
  return *this;
}

Statement& Statement::bind(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's buffer may go away before
  // step().
  note_bind(
      sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}

Statement& Statement::bind_blob(int index, std::string_view bytes) {
  note_bind(sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT));
  return *this;
}

Statement& Statement::bind_null(int index) {
  note_bind(sqlite3_bind_null(stmt_, index));
  return *this;
}

Result<bool> Statement::step() {
  // Nothing clears bind_error_, so after a bad bind each later step fails too, even after reset().
  if (!bind_error_.empty()) return fail(bind_error_);
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(sqlite3_errmsg(db_));
}

Status Statement::run() {
  for (;;) {
    auto more = step();
    if (!more) return fail(std::move(more.error()));
    if (!*more) return {};
  }
}

Status Statement::reset() {
  // sqlite3_reset repeats the error of a failed preceding step; bound values survive it.
  if (sqlite3_reset(stmt_) != SQLITE_OK) return fail(sqlite3_errmsg(db_));
  return {};
}

std::string Statement::column_text(int col) const {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  if (!text) return {};
  // The byte count is read after the text call, which may convert the value and so change its
  // length.
  return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
}

std::string_view Statement::column_view(int col) const {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  if (!text) return {};
  return {text, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col))};
}

std::string_view Statement::column_blob(int col) const {
  const auto* bytes = static_cast<const char*>(sqlite3_column_blob(stmt_, col));
  // A zero-length BLOB also comes back as null, so it looks the same as SQL NULL here.
  if (!bytes) return {};
  return {bytes, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col))};
}

std::optional<std::string> Statement::column_optional_text(int col) const {
  // Tested first because column_text turns NULL into an empty string.
  if (column_is_null(col)) return std::nullopt;
  return column_text(col);
}

std::optional<std::int64_t> Statement::column_optional_int64(int col) const {
  if (column_is_null(col)) return std::nullopt;
  return column_int64(col);
}

}  // namespace zorvane
