// Garbage collection and storage figures of a folder's object store.
//
// A stored file is a regular file directly inside a fan-out directory of
// `objects`; its stored name is the directory's name followed by the file's
// (an object's 64 digits, or a leftover temporary's name). Collection
// deletes every stored file no version row and no trash record names,
// except the chunks that a chunk list they name lists.
//
// Safety: collection holds the folder's maintenance lock exclusively and
// decides and deletes inside an IMMEDIATE transaction of its own, so it
// never removes an object a snapshot has written but not yet committed
// (store/maintenance.h). The store is reached without following symbolic
// links — a copied folder's `.zorvane/objects/ab` pointing elsewhere is
// passed over, never emptied.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/result.h"
#include "common/sqlite.h"
#include "store/progress.h"
#include "store/registry.h"

namespace zorvane {

struct StoredFile {
  std::string name;
  std::uint64_t size = 0;
};

// Every stored file of the folder; none when the store cannot be listed.
std::vector<StoredFile> scan_store(const std::filesystem::path& root);

// What a clean-up answers when it was cancelled.
inline constexpr const char* kGcCancelled = "清理已取消";

// The object names a folder's history refers to: every blob_hash of
// version_files and every non-null blob_hash of trash, as the connection
// sees them (inside the caller's transaction, with its uncommitted changes).
// Failure: SQLite's text.
using ReferencedObjects = std::unordered_set<std::string>;
Result<ReferencedObjects> referenced_objects(Db& db);

// Adds to `names` every chunk named by a chunk list among them, so that a
// set of referenced names becomes the set of stored files to keep. Failure:
// "读取对象 {} 失败: {}" for a list that cannot be read.
Status add_listed_chunks(const std::filesystem::path& root, ReferencedObjects& names);

// The bytes of the stored files collection would delete if `keep` (the
// referenced names with their listed chunks) were what it keeps: what it
// would free, deleting nothing.
std::uint64_t unreferenced_bytes(const std::filesystem::path& root, const ReferencedObjects& keep);

// Deletes the stored files that are neither referenced nor a chunk of a
// referenced chunk list; returns the bytes freed. Failure:
// SQLite's text (the vault cannot be opened, the names cannot be read).
// control, when given, sees the phase kCollecting with the stored files
// looked at so far (no total: the store is listed as it goes); a cancel
// stops between files with kGcCancelled (what was deleted stays deleted:
// it was garbage).
Result<std::uint64_t> collect_garbage(const std::filesystem::path& root,
                                      WorkControl* control = nullptr);

// The saving in percent with one decimal: 1 − physical ÷ logical, never
// negative; 0 when logical is below 1.
double dedup_percent(double physical, double logical);

// The storage figures of one folder: files in the latest version, versions,
// stored files and their bytes, the sizes of every version's files added up
// (logical bytes), and the saving between the two.
struct FolderStorage {
  std::string repo_id;
  std::string name;
  std::int64_t file_count = 0;
  std::int64_t version_count = 0;
  std::uint64_t object_count = 0;
  std::uint64_t physical_bytes = 0;
  std::int64_t logical_bytes = 0;
  double dedup_pct = 0;
};

struct StorageStats {
  std::uint64_t total_physical_bytes = 0;
  std::int64_t total_logical_bytes = 0;
  double dedup_pct = 0;
  std::vector<FolderStorage> repos;
};

// storage_stats over the given folders, in their order, read without
// creating anything: a folder without a vault reports no versions, no files
// and no logical bytes. Failure: a vault that cannot be opened or a failing
// latest-version lookup.
Result<StorageStats> storage_stats(const std::vector<RepoRecord>& repos);

}  // namespace zorvane
