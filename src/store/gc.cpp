#include "store/gc.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "common/fd.h"
#include "common/fill.h"
#include "store/maintenance.h"
#include "store/objects.h"
#include "store/vault.h"

namespace zorvane {

namespace {

// Opens root/.zorvane/objects without following a symbolic link anywhere
// below the folder root.
int open_store(const std::filesystem::path& root) {
  Fd folder(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.fd < 0) return -1;
  Fd vault(::openat(folder.fd, kVaultDirName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (vault.fd < 0) return -1;
  return ::openat(vault.fd, "objects", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

std::vector<std::string> list_names(int dirfd) {
  std::vector<std::string> names;
  const int dup = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return names;
  DIR* d = ::fdopendir(dup);
  if (!d) {
    ::close(dup);
    return names;
  }
  while (const dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
      names.emplace_back(e->d_name);
  }
  ::closedir(d);
  return names;
}

// Calls visit(fan-out descriptor, file name, stored file) for every stored file.
template <class Visit>
void each_stored_file(const std::filesystem::path& root, Visit&& visit) {
  Fd store(open_store(root));
  if (store.fd < 0) return;
  for (const std::string& fanout : list_names(store.fd)) {
    Fd dir(::openat(store.fd, fanout.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.fd < 0) continue;  // a file, a link, or unreadable: not a fan-out directory
    for (const std::string& name : list_names(dir.fd)) {
      struct stat st {};
      if (::fstatat(dir.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
        continue;
      visit(dir.fd, name, StoredFile{fanout + name, static_cast<std::uint64_t>(st.st_size)});
    }
  }
}

std::int64_t single_or_zero(Db& db, std::string_view sql, std::optional<std::int64_t> bound = {}) {
  auto stmt = db.prepare(sql);
  if (!stmt) return 0;
  if (bound) stmt->bind(1, *bound);
  auto row = stmt->step();
  if (!row || !*row) return 0;
  return stmt->column_int64(0);
}

}  // namespace

std::vector<StoredFile> scan_store(const std::filesystem::path& root) {
  std::vector<StoredFile> files;
  each_stored_file(root,
                   [&](int, const std::string&, StoredFile f) { files.push_back(std::move(f)); });
  return files;
}

Result<ReferencedObjects> referenced_objects(Db& db) {
  // Collected in memory from two plain scans — the same set as "SELECT
  // DISTINCT … UNION …", which makes SQLite sort every row of every version
  // (6.5 s instead of 0.5 s for 3 million rows) while the caller's
  // transaction holds the write lock that snapshots wait for.
  ReferencedObjects referenced;
  for (const char* sql : {"SELECT blob_hash FROM version_files",
                          "SELECT blob_hash FROM trash WHERE blob_hash IS NOT NULL"}) {
    auto stmt = db.prepare(sql);
    if (!stmt) return fail(std::move(stmt.error()));
    for (;;) {
      auto row = stmt->step();
      if (!row) return fail(std::move(row.error()));
      if (!*row) break;
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt->raw(), 0));
      const auto length = static_cast<std::size_t>(sqlite3_column_bytes(stmt->raw(), 0));
      referenced.emplace(text ? std::string_view(text, length) : std::string_view());
    }
  }
  return referenced;
}

Status add_listed_chunks(const std::filesystem::path& root, ReferencedObjects& names) {
  const auto objects = objects_dir(root);
  std::vector<std::string> chunks;
  // Only stored files with a list's shape are opened: lists are few.
  Status failed;
  each_stored_file(root, [&](int, const std::string&, const StoredFile& f) {
    if (!failed || !may_be_chunk_list(f.size) || !names.contains(f.name)) return;
    auto listed = read_chunk_names(objects, f.name);
    if (!listed) {
      failed = fail(fill("读取对象 {} 失败: {}", f.name, listed.error()));
    } else if (*listed) {
      chunks.insert(chunks.end(), (*listed)->begin(), (*listed)->end());
    }
  });
  if (!failed) return failed;
  names.insert(std::make_move_iterator(chunks.begin()), std::make_move_iterator(chunks.end()));
  return {};
}

std::uint64_t unreferenced_bytes(const std::filesystem::path& root, const ReferencedObjects& keep) {
  std::uint64_t bytes = 0;
  each_stored_file(root, [&](int, const std::string&, const StoredFile& f) {
    if (!keep.contains(f.name)) bytes += f.size;
  });
  return bytes;
}

Result<std::uint64_t> collect_garbage(const std::filesystem::path& root, WorkControl* control) {
  if (control) control->begin_phase(WorkPhase::kCollecting);
  const auto maintenance = maintenance_lock(root);
  std::unique_lock exclusive(*maintenance);
  auto db = open_vault(root);
  if (!db) return fail(std::move(db.error()));
  // The write lock keeps other processes' snapshots from committing while
  // the decision is made and carried out.
  auto tx = Transaction::begin(*db, Transaction::Kind::kImmediate);
  if (!tx) return fail(std::move(tx.error()));
  auto live = referenced_objects(*db);
  if (!live) return fail(std::move(live.error()));
  // A list that cannot be read keeps the collection from deciding which
  // chunks are still needed: it removes nothing then.
  if (auto st = add_listed_chunks(root, *live); !st) return fail(std::move(st.error()));
  std::uint64_t freed = 0;
  bool cancelled = false;
  each_stored_file(root, [&](int dirfd, const std::string& name, const StoredFile& f) {
    if (control) {
      if ((cancelled = cancelled || control->cancelled())) return;
      control->add_done(1, f.size);
    }
    if (live->contains(f.name)) return;
    if (::unlinkat(dirfd, name.c_str(), 0) == 0) freed += f.size;
  });
  if (cancelled) return fail(kGcCancelled);
  return freed;
}

double dedup_percent(double physical, double logical) {
  if (logical < 1) return 0;
  double r = 1 - physical / logical;
  if (r < 0) r = 0;
  return std::round(r * 100 * 10) / 10;
}

Result<StorageStats> storage_stats(const std::vector<RepoRecord>& repos) {
  StorageStats stats;
  for (const RepoRecord& repo : repos) {
    // Measuring creates nothing: a folder without a vault (deleted, or on a
    // drive that is not mounted) has no versions.
    auto opened = open_vault_for_reading(repo.path);
    if (!opened) return fail(std::move(opened.error()));
    std::uint64_t physical = 0, count = 0;
    for (const auto& f : scan_store(repo.path)) {
      physical += f.size;
      ++count;
    }
    std::int64_t logical = 0, files = 0, versions = 0;
    if (*opened) {
      Db& db = **opened;
      logical = single_or_zero(db, "SELECT COALESCE(SUM(size),0) FROM version_files");
      if (logical < 1) logical = 0;
      auto latest = db.prepare("SELECT id, seq FROM versions ORDER BY seq DESC LIMIT 1");
      if (!latest) return fail(std::move(latest.error()));
      auto row = latest->step();
      if (!row) return fail(std::move(row.error()));
      if (*row) {
        files =
            single_or_zero(db,
                           "SELECT COUNT(*) FROM version_files WHERE version_id=?1 AND (status IS "
                           "NULL OR status!='del')",
                           latest->column_int64(0));
      }
      versions = single_or_zero(db, "SELECT COUNT(*) FROM versions");
    }
    stats.repos.push_back(
        FolderStorage{repo.id, repo.name, files, versions, count, physical, logical,
                      dedup_percent(static_cast<double>(physical), static_cast<double>(logical))});
    stats.total_physical_bytes += physical;
    stats.total_logical_bytes += logical;
  }
  stats.dedup_pct = stats.total_logical_bytes == 0
                        ? 0.0
                        : dedup_percent(static_cast<double>(stats.total_physical_bytes),
                                        static_cast<double>(stats.total_logical_bytes));
  return stats;
}

}  // namespace zorvane
