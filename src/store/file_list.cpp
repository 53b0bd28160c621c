#include "store/file_list.h"

#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include "common/fill.h"
#include "store/file_state.h"
#include "store/ignore.h"
#include "store/objects.h"
#include "store/pool.h"
#include "store/walk.h"

namespace zorvane {

namespace {

struct LatestRow {
  std::string path, hash;
  std::int64_t size = 0, mtime = 0;
  std::optional<std::string> status;
};

struct Entry {
  std::string path, hash;
  std::uint64_t size = 0;
  std::int64_t mtime = 0;
  std::int64_t version_count = 0;
  const char* status = "same";
};

// Stores the disk copy again when it still has the recorded content.
bool repair(const std::filesystem::path& objects, const std::filesystem::path& file,
            const std::string& hash) {
  ObjectBatch batch(objects);
  auto actual = batch.stage_file(file, hash);
  if (!actual || *actual != hash || !batch.publish()) return false;
  const std::string line = "[repair] restored missing object " + hash + "\n";
  (void)!::write(2, line.data(), line.size());
  return true;
}

// A file on disk as the walk found it, with the recorded state of its path.
struct DiskFile {
  const FileRecord* file = nullptr;
  const RecordedFile* record = nullptr;
};

// The hash of a file's content: the recorded one when the walk found the
// file exactly as recorded, otherwise read; nothing when it cannot be read.
std::optional<std::string> content_hash(const DiskFile& disk) {
  if (disk.record && disk.record->stamp == disk.file->stamp) return disk.record->hash;
  auto hash = hash_file(disk.file->abs);
  if (!hash) return std::nullopt;
  return std::move(*hash);
}

// A file counts as unchanged only by its content: size and modification
// time that look the same do not hide a rewrite of the same length.
const char* status_of(const LatestRow& row, const DiskFile* disk,
                      const std::filesystem::path& objects) {
  if (!disk) return "del";
  if (row.status == "del") return "mod";
  const FileRecord& f = *disk->file;
  const bool looks_same = row.size >= 0 && f.size == static_cast<std::uint64_t>(row.size) &&
                          std::abs(f.mtime - row.mtime) <= 1;
  const auto hash = content_hash(*disk);
  if (looks_same) {
    if (hash && *hash != row.hash) return "mod";
    if (object_exists(objects, row.hash)) return "same";
    if (!hash) return "mod";
    return repair(objects, f.abs, row.hash) ? "same" : "mod";
  }
  if (!hash) return "same";  // unreadable after a change: reported as it was recorded
  return *hash == row.hash ? "same" : "mod";
}

}  // namespace

Result<Json> list_files(VaultHandle& vault, const std::filesystem::path& root,
                        const std::vector<std::string>& global_globs) {
  std::vector<LatestRow> latest;
  {
    std::lock_guard lock(vault.mutex);
    auto version = vault.db.prepare("SELECT id, seq FROM versions ORDER BY seq DESC LIMIT 1");
    if (!version) return fail(std::move(version.error()));
    auto found = version->step();
    if (!found) return fail(std::move(found.error()));
    if (*found) {
      auto rows = vault.db.prepare(
          "SELECT path, blob_hash, size, mtime, status FROM version_files WHERE version_id=?1 "
          "ORDER BY path");
      if (!rows) return fail(std::move(rows.error()));
      rows->bind(1, version->column_int64(0));
      for (;;) {
        auto row = rows->step();
        if (!row) return fail(std::move(row.error()));
        if (!*row) break;
        latest.push_back({rows->column_text(0), rows->column_text(1), rows->column_int64(2),
                          rows->column_int64(3), rows->column_optional_text(4)});
      }
    }
  }
  std::unordered_map<std::string, std::int64_t> counts;
  {
    std::lock_guard lock(vault.mutex);
    auto stmt = vault.db.prepare("SELECT path, COUNT(*) FROM version_files GROUP BY path");
    if (!stmt) return fail(std::move(stmt.error()));
    for (;;) {
      auto row = stmt->step();
      if (!row) return fail(std::move(row.error()));
      if (!*row) break;
      counts[stmt->column_text(0)] = stmt->column_int64(1);
    }
  }
  std::vector<std::string> patterns = global_globs;
  {
    std::lock_guard lock(vault.mutex);
    auto extra = read_extra_globs(vault.db);
    if (!extra) return fail(std::move(extra.error()));
    patterns.insert(patterns.end(), extra->begin(), extra->end());
  }
  std::vector<RecordedFile> state;
  {
    std::lock_guard lock(vault.mutex);
    state = read_file_state(vault.db);
  }
  auto matcher = build_ignore_matcher(root, patterns);
  if (!matcher) return fail(std::move(matcher.error()));
  auto walked = walk_folder(root, *matcher);
  if (!walked) return fail(std::move(walked.error()));
  std::vector<DiskFile> files(walked->size());
  std::unordered_map<std::string_view, DiskFile*> disk;
  disk.reserve(walked->size());
  for (std::size_t i = 0; i < walked->size(); ++i) {
    files[i].file = &(*walked)[i];
    disk.emplace((*walked)[i].rel, &files[i]);
  }
  for (const RecordedFile& r : state) {
    auto it = disk.find(r.path);
    if (it != disk.end()) it->second->record = &r;
  }

  const auto objects = objects_dir(root);
  std::vector<Entry> entries(latest.size());
  parallel_for(latest.size(), [&](std::size_t i) {
    const LatestRow& row = latest[i];
    auto it = disk.find(row.path);
    Entry& e = entries[i];
    e.path = row.path;
    e.hash = row.hash;
    e.size = row.size < 0 ? 0 : static_cast<std::uint64_t>(row.size);
    e.mtime = row.mtime;
    auto count = counts.find(row.path);
    e.version_count = count == counts.end() ? 0 : count->second;
    e.status = status_of(row, it == disk.end() ? nullptr : it->second, objects);
  });

  std::unordered_map<std::string_view, bool> listed;
  for (const auto& row : latest) listed.emplace(row.path, true);
  std::vector<const DiskFile*> added;
  for (const DiskFile& d : files) {
    if (!listed.contains(d.file->rel)) added.push_back(&d);
  }
  const std::size_t first_added = entries.size();
  entries.resize(entries.size() + added.size());
  parallel_for(added.size(), [&](std::size_t k) {
    const FileRecord& f = *added[k]->file;
    Entry& e = entries[first_added + k];
    e.path = f.rel;
    e.hash = content_hash(*added[k]).value_or("");
    e.size = f.size;
    e.mtime = f.mtime;
    e.status = "add";
  });

  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.path < b.path; });
  Json list = Json::array();
  for (const Entry& e : entries) {
    Json j = Json::object();
    j["path"] = e.path;
    j["blobHash"] = e.hash;
    j["size"] = e.size;
    j["mtime"] = e.mtime;
    j["versionCount"] = e.version_count;
    j["status"] = e.status;
    list.push_back(std::move(j));
  }
  return list;
}

}  // namespace zorvane
