// The file list of a folder: every file of the latest version and every
// file on disk now, each with its status against the latest version
// ("same", "mod", "del", "add"), sorted by the bytes of the path. A large
// folder's list has hundreds of thousands of entries: their texts are views
// into storage the list keeps, not strings of their own.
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
//
// What the database says (the latest version's rows, their version counts,
// the recorded state) is kept with the folder's shared connection from one
// list to the next, so that a long-running program (the window, the local
// server) listing a folder again does not read tens of thousands of rows
// that have not changed. It is used again only while the database is
// exactly as it was when they were read: no commit since by any other
// connection, of this process or another (SQLite's data version of the
// connection), and none through the connection itself (counted by its
// commit hook). The walk, the object store and the files themselves are
// read anew on every call, so a list is always the one a list from scratch
// would give.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "store/vault.h"

namespace zorvane {

// One file: a file of the latest version has that version's hash, size and
// time and its version count (the versions its history lists: those that
// added, changed, renamed or deleted it); a file only on disk ("add") has its current
// hash (empty when it cannot be read), size and time, and no versions.
struct FileEntry {
  std::string_view path;
  std::string_view blob_hash;
  std::uint64_t size = 0;
  std::int64_t mtime = 0;
  std::int64_t version_count = 0;
  std::string_view status;
};

// The entries, valid as long as the list (or a copy of it) lives.
class FileList {
 public:
  std::vector<FileEntry> entries;

 private:
  friend Result<FileList> list_files(VaultHandle& vault, const std::filesystem::path& root,
                                     const std::vector<std::string>& global_globs);
  struct Texts;
  std::shared_ptr<const Texts> texts_;  // what the entries' views point into
};

Result<FileList> list_files(VaultHandle& vault, const std::filesystem::path& root,
                            const std::vector<std::string>& global_globs);

// How many lists on this connection took the database's rows from the last
// one instead of reading them (for the tests: a list kept that way must
// still be the list from scratch).
std::uint64_t file_list_reuses(VaultHandle& vault);

}  // namespace zorvane
