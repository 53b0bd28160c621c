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

}  // namespace zorvane
