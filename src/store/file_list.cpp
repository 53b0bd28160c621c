#include "store/file_list.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>

#include "common/fill.h"
#include "common/log.h"
#include "common/text_arena.h"
#include "store/file_state.h"
#include "store/ignore.h"
#include "store/objects.h"
#include "store/pool.h"
#include "store/stored_objects.h"
#include "store/version_counts.h"
#include "store/walk.h"

namespace zorvane {

namespace {

// A row of the latest version; its texts are kept in Known::text.
struct LatestRow {
  std::string_view path, hash;
  std::int64_t size = 0, mtime = 0;
  bool deleted = false;  // status "del"
};

// Stores the disk copy again when it still has the recorded content.
bool repair(const std::filesystem::path& objects, const std::filesystem::path& file,
            const std::string& hash) {
  ObjectBatch batch(objects);
  auto actual = batch.stage_file(file, hash);
  if (!actual || *actual != hash || !batch.publish()) return false;
  log_err("[repair] restored missing object " + hash);
  return true;
}

// A file on disk as the walk found it, with the recorded state of its path.
struct DiskFile {
  const FileRecord* file = nullptr;
  const RecordedFile* record = nullptr;
};

// The hash of a file's content: the recorded one when the walk found the
// file exactly as recorded, otherwise read (into `read`); nothing when it
// cannot be read.
std::optional<std::string_view> content_hash(const DiskFile& disk, std::string& read) {
  if (disk.record && disk.record->stamp == disk.file->stamp) return disk.record->hash;
  auto hash = hash_file(disk.file->abs);
  if (!hash) return std::nullopt;
  read = std::move(*hash);
  return read;
}

// A file counts as unchanged only by its content: size and modification
// time that look the same do not hide a rewrite of the same length.
const char* status_of(const LatestRow& row, const DiskFile* disk, bool stored,
                      const std::filesystem::path& objects) {
  if (!disk) return "del";
  if (row.deleted) return "mod";
  const FileRecord& f = *disk->file;
  const bool looks_same = row.size >= 0 && f.size == static_cast<std::uint64_t>(row.size) &&
                          std::abs(f.mtime - row.mtime) <= 1;
  std::string read;
  const auto hash = content_hash(*disk, read);
  if (looks_same) {
    if (hash && *hash != row.hash) return "mod";
    if (stored) return "same";
    if (!hash) return "mod";
    return repair(objects, f.abs, std::string(row.hash)) ? "same" : "mod";
  }
  if (!hash) return "same";  // unreadable after a change: reported as it was recorded
  return *hash == row.hash ? "same" : "mod";
}

// What the database says, as one list reads it.
struct DbRows {
  Status status;  // the first database error
  TextArena text;
  std::optional<std::int64_t> version;  // the latest version's id
  std::vector<LatestRow> latest;        // sorted by path
  std::vector<std::int64_t> counts;     // per latest row
  FileState state;
};

// What the list knows before it compares: the database's rows (read now or
// kept from the last list) and which of their objects are in the store
// (looked at now, always).
struct Known {
  Status status;
  std::shared_ptr<const DbRows> rows;
  std::vector<char> stored;  // per latest row: its object exists
};

// Runs a query under the vault lock and hands every row to `row`.
template <class Row>
Status each_row(VaultHandle& vault, std::string_view sql, std::initializer_list<std::int64_t> binds,
                Row&& row) {
  MutexLock lock(vault.mutex);
  return for_each_row(vault.db, sql, binds, std::forward<Row>(row));
}

DbRows read_rows(VaultHandle& vault) {
  DbRows k;
  std::optional<std::int64_t>& version = k.version;
  k.status = each_row(vault, "SELECT id, seq FROM versions ORDER BY seq DESC LIMIT 1", {},
                      [&](Statement& s) { version = s.column_int64(0); });
  if (!k.status) return k;
  if (version) {
    k.status =
        each_row(vault,
                 "SELECT path, blob_hash, size, mtime, status FROM version_files WHERE "
                 "version_id=?1 ORDER BY path",
                 {*version}, [&](Statement& s) {
                   const bool deleted = !s.column_is_null(4) && s.column_view(4) == "del";
                   k.latest.push_back({k.text.keep(s.column_view(0)), k.text.keep(s.column_view(1)),
                                       s.column_int64(2), s.column_int64(3), deleted});
                 });
    if (!k.status) return k;
  }
  // In byte order, as the walk yields paths (a foreign collation aside).
  auto before = [](const LatestRow& a, const LatestRow& b) { return a.path < b.path; };
  if (!std::is_sorted(k.latest.begin(), k.latest.end(), before)) {
    std::stable_sort(k.latest.begin(), k.latest.end(), before);
  }
  if (version) {
    std::vector<std::string_view> paths;
    paths.reserve(k.latest.size());
    for (const LatestRow& row : k.latest) paths.push_back(row.path);
    MutexLock lock(vault.mutex);
    auto counts = version_counts(vault.db, *version, paths);
    if (!counts) {
      k.status = fail(std::move(counts.error()));
      return k;
    }
    k.counts = std::move(*counts);
  }
  {
    MutexLock lock(vault.mutex);
    k.state = read_file_state(vault.db);
  }
  return k;
}

// Where the database stands: any commit changes it, whoever made it.
struct DbState {
  std::int64_t data_version = 0;  // moves with every commit of another connection
  std::uint64_t own_commits = 0;  // the connection's own, which it does not see
  bool operator==(const DbState&) const = default;
};

}  // namespace

// The rows of the last list on a connection and where the database stood
// before they were read. Guarded by the vault lock of the handle it lives in.
struct FileListMemo {
  std::atomic<std::uint64_t> own_commits{0};  // counted by the connection's commit hook
  std::optional<DbState> state;
  std::shared_ptr<const DbRows> rows;
  std::uint64_t reuses = 0;
};

namespace {

int count_commit(void* memo) {
  static_cast<FileListMemo*>(memo)->own_commits.fetch_add(1, std::memory_order_relaxed);
  return 0;  // the commit goes ahead
}

// The handle's memo (made, and its commit hook set, on the first list) and
// where the database stands now; no state when it cannot be read, and then
// nothing is kept or used.
std::optional<DbState> db_state(VaultHandle& vault, std::shared_ptr<FileListMemo>& memo)
    REQUIRES(vault.mutex) {
  if (!vault.list_memo) {
    vault.list_memo = std::make_shared<FileListMemo>();
    sqlite3_commit_hook(vault.db.raw(), count_commit, vault.list_memo.get());
  }
  memo = vault.list_memo;
  std::optional<std::int64_t> data_version;
  if (!for_each_row(vault.db, "PRAGMA data_version", {},
                    [&](Statement& s) { data_version = s.column_int64(0); }) ||
      !data_version) {
    return std::nullopt;
  }
  return DbState{*data_version, memo->own_commits.load(std::memory_order_relaxed)};
}

Known read_known(VaultHandle& vault, const std::filesystem::path& objects) {
  Known k;
  std::shared_ptr<FileListMemo> memo;
  std::optional<DbState> before;
  {
    MutexLock lock(vault.mutex);
    before = db_state(vault, memo);
    if (before && memo->rows && memo->state == before) {
      k.rows = memo->rows;
      ++memo->reuses;
    }
  }
  if (!k.rows) {
    auto rows = std::make_shared<DbRows>(read_rows(vault));
    k.status = rows->status;
    if (!k.status) return k;
    k.rows = rows;
    // Kept with the state from before the reading: a commit during it
    // leaves the database in another state, so they are never used again.
    MutexLock lock(vault.mutex);
    if (before) {
      memo->state = before;
      memo->rows = rows;
    }
  }
  const DbRows& rows = *k.rows;
  std::vector<std::string_view> names;
  names.reserve(rows.latest.size());
  for (const LatestRow& row : rows.latest) {
    names.push_back(row.deleted ? std::string_view() : row.hash);
  }
  if (rows.version) k.stored = stored_objects(vault, objects, *rows.version, names);
  return k;
}

}  // namespace

std::uint64_t file_list_reuses(VaultHandle& vault) {
  MutexLock lock(vault.mutex);
  return vault.list_memo ? vault.list_memo->reuses : 0;
}

// What the entries' views point into: the database's rows, the files the
// walk found, and the hashes read from files that are only on disk.
struct FileList::Texts {
  Known known;
  std::vector<FileRecord> disk_files;
  TextArena read;                        // read where no reading was expected
  std::vector<std::string> read_hashes;  // of the files read on all cores, one each
};

Result<FileList> list_files(VaultHandle& vault, const std::filesystem::path& root,
                            const std::vector<std::string>& global_globs) {
  const auto objects = objects_dir(root);
  // The patterns first: the walk needs them. The other reads run beside the
  // walk, on one of its threads; their errors still come first, in the order
  // of the reads.
  std::vector<std::string> patterns = global_globs;
  Status globs;
  {
    MutexLock lock(vault.mutex);
    auto extra = read_extra_globs(vault.db);
    if (extra) {
      patterns.insert(patterns.end(), extra->begin(), extra->end());
    } else {
      globs = fail(std::move(extra.error()));
    }
  }
  auto texts = std::make_shared<FileList::Texts>();
  Known& known = texts->known;
  auto read_database = [&] { known = read_known(vault, objects); };
  std::optional<Result<IgnoreMatcher>> matcher;
  if (globs) matcher = build_ignore_matcher(root, patterns);
  std::optional<Result<std::vector<FileRecord>>> walked;
  if (matcher && *matcher) {
    walked = walk_folder(root, **matcher, read_database);
  } else {
    read_database();
    if (matcher) walked = fail(std::move(matcher->error()));
  }
  if (!known.status) return fail(std::move(known.status.error()));
  if (!globs) return fail(std::move(globs.error()));
  if (!*walked) return fail(std::move(walked->error()));
  texts->disk_files = std::move(**walked);
  const std::vector<FileRecord>& disk_files = texts->disk_files;
  const DbRows& rows = *known.rows;
  const std::vector<LatestRow>& latest = rows.latest;
  const std::vector<RecordedFile>& state = rows.state.files;

  // The disk files with their records, both sorted by path.
  std::vector<DiskFile> files(disk_files.size());
  for (std::size_t i = 0, r = 0; i < disk_files.size(); ++i) {
    files[i].file = &disk_files[i];
    while (r < state.size() && state[r].path < disk_files[i].rel) ++r;
    if (r < state.size() && state[r].path == disk_files[i].rel) files[i].record = &state[r++];
  }

  // One entry per latest row and per disk file without one, in path order:
  // both lists are sorted, so a single pass pairs them.
  struct Slot {
    const LatestRow* row = nullptr;  // the latest row, if any
    const DiskFile* disk = nullptr;  // the disk file, if any
    std::size_t latest_index = 0;
  };
  std::vector<Slot> slots;
  slots.reserve(latest.size() + files.size());
  for (std::size_t i = 0, d = 0; i < latest.size() || d < files.size();) {
    if (d == files.size() || (i < latest.size() && latest[i].path < files[d].file->rel)) {
      slots.push_back({&latest[i], nullptr, i});
      ++i;
    } else if (i == latest.size() || files[d].file->rel < latest[i].path) {
      slots.push_back({nullptr, &files[d], 0});
      ++d;
    } else {
      slots.push_back({&latest[i], &files[d], i});
      ++i;
      ++d;
    }
  }

  // The entries with their statuses. In a list made again nearly every file
  // is as recorded and needs no reading: those entries are made here at
  // once, and the files that do need reading are read on all cores, a file
  // a task.
  FileList list;
  list.entries.resize(slots.size());
  // A hash read just now lives in `read` until kept; one from the recorded
  // state or the database lives as long as the list does already.
  auto make_entry = [&](std::size_t n, std::string& read) -> std::string_view {
    const Slot& slot = slots[n];
    if (slot.row) {
      const LatestRow& row = *slot.row;
      list.entries[n] = {row.path,
                         row.hash,
                         row.size < 0 ? 0 : static_cast<std::uint64_t>(row.size),
                         row.mtime,
                         rows.counts[slot.latest_index],
                         status_of(row, slot.disk, known.stored[slot.latest_index], objects)};
      return {};
    }
    const FileRecord& f = *slot.disk->file;
    const std::string_view hash = content_hash(*slot.disk, read).value_or("");
    list.entries[n] = {f.rel, hash, f.size, f.mtime, 0, "add"};
    return hash.data() == read.data() ? hash : std::string_view();
  };
  // Whether making the entry may read its file: a file not as recorded, or
  // one whose object is missing (and may be stored again from it).
  auto may_read = [&](const Slot& slot) {
    if (!slot.disk) return false;
    if (!slot.disk->record || slot.disk->record->stamp != slot.disk->file->stamp) return true;
    return slot.row && !slot.row->deleted && !known.stored[slot.latest_index];
  };
  std::vector<std::size_t> to_read;
  std::string read;
  for (std::size_t n = 0; n < slots.size(); ++n) {
    if (may_read(slots[n])) {
      to_read.push_back(n);
    } else if (const auto hash = make_entry(n, read); !hash.empty()) {
      list.entries[n].blob_hash = texts->read.keep(hash);
    }
  }
  texts->read_hashes.resize(to_read.size());
  parallel_for(to_read.size(), [&](std::size_t k) {
    make_entry(to_read[k], texts->read_hashes[k]);  // a hash read stays where it was read
  });
  list.texts_ = std::move(texts);
  return list;
}

}  // namespace zorvane
