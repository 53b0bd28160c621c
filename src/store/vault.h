// The vault of one folder: the hidden `.zorvane` directory at its root with
// the metadata database `metadata.db` and the object store `objects`.
//
// open_vault creates what is missing and returns a private connection; the
// caller owns it and uses it from one thread at a time. A VaultHandle wraps
// one connection shared by the commands of a folder: its lock guards every
// use of the connection and is held only around a command's own database
// steps. A folder may arrive with someone else's `.zorvane` (a copied
// folder), so connections refuse schema tricks: defensive mode is on and the
// schema is not trusted to run functions.
// Failures carry the operating system's or SQLite's text unchanged.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/mutex.h"
#include "common/result.h"
#include "common/sqlite.h"
#include "store/registry.h"

namespace zorvane {

inline constexpr const char* kVaultDirName = ".zorvane";

struct FileListMemo;  // store/file_list.h

struct VaultHandle {
  explicit VaultHandle(Db connection) : db(std::move(connection)) {}
  Mutex mutex;
  // What the file list keeps of its last call on this connection (declared
  // before the connection: it goes after the connection has closed). The
  // file list owns the connection's commit hook, which tells it of the
  // connection's own commits: nothing else may set one.
  std::shared_ptr<FileListMemo> list_memo GUARDED_BY(mutex);
  Db db GUARDED_BY(mutex);
};

// Creates `.zorvane` (with every missing parent, so a vanished folder comes
// back empty), opens or creates metadata.db, sets WAL and the busy timeout,
// and applies the schema (adding the columns of later releases to an older
// vault). `.zorvane` and the database are their owner's alone (rwx------,
// rw-------), whatever the umask; those of an older vault are tightened.
Result<Db> open_vault(const std::filesystem::path& root);

// The folder's existing metadata database, for commands that only read
// (the folder list's counts, storage figures, search). Nothing is created —
// no folder, no `.zorvane`, no database, no table — and the connection
// refuses writes. Nothing (and no failure) when the folder has no vault or
// an empty one: a folder deleted by the user, or on a drive that is not
// mounted, reads as a folder without versions. Failure: SQLite's text.
Result<std::optional<Db>> open_vault_for_reading(const std::filesystem::path& root);

std::filesystem::path vault_dir(const std::filesystem::path& root);
// `.zorvane/objects` of the folder; nothing is created.
std::filesystem::path objects_dir(const std::filesystem::path& root);

// The folder's own ignore patterns, kept in the kv table under "extra_globs".
// Reading never fails once the kv table exists: an unreadable value is no
// patterns. Lines are split at line feeds (a CR before it dropped), trimmed,
// and empty lines skipped.
Result<std::vector<std::string>> read_extra_globs(Db& db);
// Stores the patterns joined by line feeds, exactly as given.
Status write_extra_globs(Db& db, const std::vector<std::string>& patterns);

// The record with its counts filled from the folder's own database (opened
// privately, for reading): versions, files present in the latest version,
// time of the newest version. Counts that cannot be read, and those of a
// folder without a vault, stay 0 and none.
RepoRecord with_counts(RepoRecord repo);

// A transaction that rolls back unless committed.
class Transaction {
 public:
  enum class Kind { kDeferred, kImmediate };
  static Result<Transaction> begin(Db& db, Kind kind = Kind::kDeferred);
  Transaction(Transaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();
  Status commit();

 private:
  explicit Transaction(Db* db) : db_(db) {}
  Db* db_;
};

// Writes to a cache beside the history: runs `write` in an immediate
// transaction and commits what it wrote, without ever waiting for another
// writer (a busy database leaves the cache for the next time). Any failure
// rolls the write back; the caller goes on as if nothing was written.
void write_cache(Db& db, const std::function<Status()>& write);

}  // namespace zorvane
