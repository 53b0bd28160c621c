#include "store/restore.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <unordered_map>

#include "common/clock.h"
#include "common/fd.h"
#include "common/fill.h"
#include "common/os_error.h"
#include "store/objects.h"
#include "store/safe_path.h"
#include "store/version_diff.h"

namespace zorvane {

namespace {

using Manifest = std::unordered_map<std::string, std::string>;

// The files present in the latest version.
Result<Manifest> latest_manifest(Db& db) {
  Manifest manifest;
  auto stmt = db.prepare(
      "SELECT path, blob_hash FROM version_files WHERE version_id = (SELECT id FROM versions "
      "ORDER BY seq DESC LIMIT 1) AND (status IS NULL OR status!='del')");
  if (!stmt) return fail(std::move(stmt.error()));
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) return manifest;
    manifest.emplace(stmt->column_text(0), stmt->column_text(1));
  }
}

// Keeps the current content of `rel` restorable before it is replaced. The
// file is streamed, once to compare it with the latest version and once
// more to store it when it differs: memory stays bounded whatever its size.
Status keep_unrecorded(VaultHandle& vault, const std::filesystem::path& root,
                       const std::string& rel, const Manifest& recorded) {
  auto opened = open_file_at(root, rel);
  if (!opened) return {};  // nothing there, or a link: nothing to keep
  Fd file(*opened);
  struct stat st {};
  if (::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) return {};
  auto hash = hash_descriptor(file.fd);
  if (!hash) return {};
  auto it = recorded.find(rel);
  if (it != recorded.end() && it->second == *hash) return {};
  const auto objects = objects_dir(root);
  std::string name = *hash;
  if (!content_stored(objects, name)) {
    if (::lseek(file.fd, 0, SEEK_SET) != 0) return fail(os_error_text(errno));
    auto stored = write_object_from(objects, file.fd);
    if (!stored) return fail(std::move(stored.error()));
    name = std::move(*stored);
  }
  MutexLock lock(vault.mutex);
  auto stmt =
      vault.db.prepare("INSERT INTO trash(path, blob_hash, deleted_at, mode) VALUES(?1,?2,?3,?4)");
  if (!stmt) return fail(std::move(stmt.error()));
  stmt->bind(1, rel).bind(2, name).bind(3, now_seconds());
  stmt->bind(4, std::int64_t{st.st_mode & 0777});
  return stmt->run();
}

// Recorded permission bits: only read, write and execute of owner, group and
// others are ever given back (a copied folder's database may say anything).
// None (an older program's row) leaves the file's permissions as a write
// without them gives.
std::optional<std::uint32_t> permission_bits(std::optional<std::int64_t> mode) {
  if (!mode) return std::nullopt;
  return static_cast<std::uint32_t>(*mode) & 0777;
}
std::optional<std::uint32_t> recorded_mode(const Statement& row, int column) {
  return permission_bits(row.column_optional_int64(column));
}

struct Target {
  std::string path;
  std::optional<std::string> hash;
  std::uint64_t limit = kNoContentLimit;             // the content a read accepts
  std::optional<std::uint32_t> mode = std::nullopt;  // as recorded
};

// Writes an object's content over the file at `rel` (through a temporary
// file, checked against the object's name before it replaces anything),
// with the permissions recorded for it.
Status write_object_at(const std::filesystem::path& root, const std::string& rel,
                       const std::string& hash, std::uint64_t limit,
                       std::optional<std::uint32_t> mode) {
  const auto objects = objects_dir(root);
  return write_file_at(
      root, rel, [&](int fd) { return copy_object_to(objects, hash, limit, fd); }, mode);
}

// The object store's message for an object that cannot be opened, before
// anything is changed for it.
Status require_object(const std::filesystem::path& root, const std::string& hash) {
  if (object_exists(objects_dir(root), hash)) return {};
  // The read stops at its first piece (an empty message): only opening counts.
  auto st = read_object_to(objects_dir(root), hash, kNoContentLimit,
                           [](std::string_view) -> Status { return fail(std::string()); });
  if (!st && !st.error().empty()) return st;
  return {};
}

Result<std::vector<Target>> rollback_targets(Db& db, const std::optional<std::string>& file_path,
                                             std::int64_t to_seq) {
  std::vector<Target> targets;
  if (file_path) {
    auto found = content_at(db, to_seq, *file_path);
    if (!found) return fail(std::move(found.error()));
    if (*found) {
      targets.push_back({*file_path, (*found)->hash, content_limit((*found)->size),
                         permission_bits((*found)->mode)});
    } else {
      targets.push_back({*file_path, std::nullopt});
    }
    return targets;
  }
  auto version = db.prepare("SELECT id FROM versions WHERE seq=?1");
  if (!version) return fail(std::move(version.error()));
  version->bind(1, to_seq);
  auto found = version->step();
  if (!found) return fail(std::move(found.error()));
  if (!*found) return fail(std::string(kNoRowsText));
  auto rows = db.prepare(
      "SELECT path, blob_hash, size, mode FROM version_files WHERE version_id=?1 AND (status IS "
      "NULL OR status!='del')");
  if (!rows) return fail(std::move(rows.error()));
  rows->bind(1, version->column_int64(0));
  for (;;) {
    auto row = rows->step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) return targets;
    targets.push_back({rows->column_text(0), rows->column_text(1),
                       content_limit(rows->column_int64(2)), recorded_mode(*rows, 3)});
  }
}

}  // namespace

Result<SnapshotResult> rollback_folder(VaultHandle& vault, const RepoRecord& repo,
                                       const Settings& settings,
                                       const std::optional<std::string>& file_path,
                                       std::int64_t to_seq, WorkControl* control) {
  const std::filesystem::path root(repo.path);

  auto before = snapshot_folder(repo, "manual", "回滚前快照", false, settings, nullptr, control);
  if (!before) return fail(std::move(before.error()));

  std::vector<Target> targets;
  Manifest recorded;
  {
    MutexLock lock(vault.mutex);
    auto t = rollback_targets(vault.db, file_path, to_seq);
    if (!t) return fail(std::move(t.error()));
    targets = std::move(*t);
    auto m = latest_manifest(vault.db);
    if (!m) return fail(std::move(m.error()));
    recorded = std::move(*m);
  }
  // A path no file may have stops everything before anything is touched.
  for (const Target& t : targets) {
    if (auto st = check_relative_path(t.path); !st) return fail(std::move(st.error()));
  }
  if (control) {
    if (control->cancelled()) return fail(kSnapshotCancelled);
    control->begin_phase(WorkPhase::kRestoring, targets.size());
  }
  for (const Target& t : targets) {
    if (control) {
      control->set_path(t.path);
      control->add_done(1, 0);
    }
    if (t.hash) {
      if (auto st = require_object(root, *t.hash); !st) return fail(std::move(st.error()));
    }
    if (auto st = keep_unrecorded(vault, root, t.path, recorded); !st)
      return fail(std::move(st.error()));
    if (!t.hash) {
      if (auto st = delete_file_at(root, t.path); !st) return fail(std::move(st.error()));
      continue;
    }
    if (auto st = write_object_at(root, t.path, *t.hash, t.limit, t.mode); !st)
      return fail(std::move(st.error()));
  }

  const std::string message =
      file_path ? fill("回滚 {} 到 v{}", *file_path, to_seq) : fill("回滚整个版本库到 v{}", to_seq);
  return snapshot_folder(repo, "manual", message, false, settings);
}

Result<SnapshotResult> restore_trash_record(VaultHandle& vault, const RepoRecord& repo,
                                            const Settings& settings, std::int64_t trash_id) {
  const std::filesystem::path root(repo.path);

  std::string path;
  std::optional<std::string> hash;
  std::optional<std::uint32_t> mode;
  Manifest recorded;
  {
    MutexLock lock(vault.mutex);
    auto stmt = vault.db.prepare("SELECT path, blob_hash, mode FROM trash WHERE id=?1");
    if (!stmt) return fail(std::move(stmt.error()));
    stmt->bind(1, trash_id);
    auto row = stmt->step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) return fail(std::string(kNoRowsText));
    path = stmt->column_text(0);
    hash = stmt->column_optional_text(1);
    mode = recorded_mode(*stmt, 2);
    auto m = latest_manifest(vault.db);
    if (!m) return fail(std::move(m.error()));
    recorded = std::move(*m);
  }
  if (auto st = check_relative_path(path); !st) return fail(std::move(st.error()));
  if (hash) {
    if (auto st = require_object(root, *hash); !st) return fail(std::move(st.error()));
    if (auto st = keep_unrecorded(vault, root, path, recorded); !st)
      return fail(std::move(st.error()));
    // A trash record states no size: the content is streamed to the disk
    // and checked against its name, in bounded memory.
    if (auto st = write_object_at(root, path, *hash, kNoContentLimit, mode); !st)
      return fail(std::move(st.error()));
  }
  {
    MutexLock lock(vault.mutex);
    if (auto st = purge_trash_record(vault.db, trash_id); !st) return fail(std::move(st.error()));
  }
  return snapshot_folder(repo, "manual", "恢复 " + path, false, settings);
}

Status purge_trash_record(Db& db, std::int64_t trash_id) {
  auto stmt = db.prepare("DELETE FROM trash WHERE id=?1");
  if (!stmt) return fail(std::move(stmt.error()));
  stmt->bind(1, trash_id);
  return stmt->run();
}

}  // namespace zorvane
