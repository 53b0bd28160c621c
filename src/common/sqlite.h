// A thin RAII layer over SQLite: a connection (Db) and a prepared statement
// (Statement) with numbered parameters ?1, ?2, ….
//
// Failures carry SQLite's own error text unchanged. A connection is not
// thread-safe by itself: whoever owns it serialises its use (the registry
// lock, a VaultHandle's lock, or a private connection of one thread).
// SQL is always a literal statement; values only ever travel as bound
// parameters.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.h"

namespace zorvane {

// The text rusqlite-style callers and the interface expect when a single-row
// query finds nothing.
inline constexpr std::string_view kNoRowsText = "Query returned no rows";

class Statement;

class Db {
 public:
  Db() = default;
  Db(Db&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  Db& operator=(Db&& other) noexcept;
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;
  ~Db();

  // Opens (and, with the default flags, creates) a database file.
  static Result<Db> open(const std::filesystem::path& file,
                         int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);

  // Runs a batch of statements separated by semicolons.
  Status exec(const char* sql);
  Result<Statement> prepare(std::string_view sql);

  std::string error_text() const;
  std::int64_t last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
  int changes() const { return sqlite3_changes(db_); }
  sqlite3* raw() const { return db_; }
  explicit operator bool() const { return db_ != nullptr; }

 private:
  explicit Db(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

class Statement {
 public:
  Statement(Statement&& other) noexcept
      : db_(other.db_),
        stmt_(std::exchange(other.stmt_, nullptr)),
        bind_error_(std::move(other.bind_error_)) {}
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  ~Statement();

  // Binding never fails on its own; a bad bind is reported by the next step().
  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, std::string_view value);
  Statement& bind_null(int index);
  Statement& bind_blob(int index, std::string_view bytes);
  template <class T>
  Statement& bind(int index, const std::optional<T>& value) {
    return value ? bind(index, *value) : bind_null(index);
  }

  // Advances: true when a row is available, false when the statement is done.
  Result<bool> step();
  // Runs a statement that returns no rows to completion.
  Status run();
  Status reset();

  std::int64_t column_int64(int col) const { return sqlite3_column_int64(stmt_, col); }
  std::string column_text(int col) const;
  // The text without a copy; valid until the next step or reset.
  std::string_view column_view(int col) const;
  // The bytes of a BLOB without a copy; valid until the next step or reset.
  std::string_view column_blob(int col) const;
  bool column_is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
  std::optional<std::string> column_optional_text(int col) const;
  std::optional<std::int64_t> column_optional_int64(int col) const;
  sqlite3_stmt* raw() const { return stmt_; }

 private:
  friend class Db;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  void note_bind(int rc);

  sqlite3* db_;
  sqlite3_stmt* stmt_;
  std::string bind_error_;
};

// Runs a query with the integers `binds` as ?1, ?2, … and hands every row
// to `each`. Failure: SQLite's text of the first failed step.
template <class Each>
Status for_each_row(Db& db, std::string_view sql, std::initializer_list<std::int64_t> binds,
                    Each&& each) {
  auto stmt = db.prepare(sql);
  if (!stmt) return fail(std::move(stmt.error()));
  int index = 0;
  for (const std::int64_t value : binds) stmt->bind(++index, value);
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) return {};
    each(*stmt);
  }
}

}  // namespace zorvane
