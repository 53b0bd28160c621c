#include "store/stored_objects.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <optional>

#include "common/fd.h"
#include "store/file_state.h"
#include "store/objects.h"
#include "store/pool.h"

namespace zorvane {

namespace {

constexpr const char* kCreate =
    "CREATE TABLE IF NOT EXISTS object_dirs(\n"
    "    dir TEXT PRIMARY KEY,\n"
    "    version_id INTEGER NOT NULL,\n"
    "    stamp BLOB NOT NULL\n"
    ") WITHOUT ROWID;";

// Fewer names than this are looked up one by one.
constexpr std::size_t kListFrom = 1024;

constexpr char kHex[] = "0123456789abcdef";

// The value of a lower-case hex digit; -1 for any other character.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

struct DirRow {
  std::int64_t version_id = 0;
  FileStamp stamp;
};
using DirRows = std::array<std::optional<DirRow>, 256>;

// The rows as they stand; none when the table is missing or unreadable.
DirRows read_rows(Db& db) {
  DirRows rows;
  auto stmt = db.prepare("SELECT dir, version_id, stamp FROM object_dirs");
  if (!stmt) return rows;
  for (;;) {
    auto row = stmt->step();
    if (!row) return {};
    if (!*row) break;
    const std::string_view dir = stmt->column_view(0);
    const auto stamp = stamp_from_bytes(stmt->column_blob(2));
    const int high = dir.size() == 2 ? hex_digit(dir[0]) : -1;
    const int low = dir.size() == 2 ? hex_digit(dir[1]) : -1;
    if (!stamp || high < 0 || low < 0) continue;  // not written by this program
    rows[static_cast<std::size_t>(high * 16 + low)] = DirRow{stmt->column_int64(1), *stamp};
  }
  return rows;
}

// Writes the rows of the directories listed whole. Never waits for another
// writer; any failure leaves the table as it was.
void save_rows(Db& db, std::int64_t version_id,
               const std::vector<std::pair<std::size_t, FileStamp>>& listed) {
  write_cache(db, [&]() -> Status {
    if (auto st = db.exec(kCreate); !st) return st;
    auto put =
        db.prepare("INSERT OR REPLACE INTO object_dirs(dir, version_id, stamp) VALUES(?1,?2,?3)");
    if (!put) return fail(std::move(put.error()));
    for (const auto& [d, stamp] : listed) {
      const char dir[2] = {kHex[d >> 4], kHex[d & 15]};
      put->reset();
      put->bind(1, std::string_view(dir, 2)).bind(2, version_id).bind_blob(3, stamp_bytes(stamp));
      if (auto st = put->run(); !st) return st;
    }
    return {};
  });
}

}  // namespace

std::vector<char> stored_objects(VaultHandle& vault, const std::filesystem::path& objects,
                                 std::int64_t version_id,
                                 const std::vector<std::string_view>& names) {
  std::vector<char> stored(names.size(), 0);
  if (names.size() < kListFrom) {
    parallel_for(names.size(),
                 [&](std::size_t i) { stored[i] = object_exists(objects, names[i]); });
    return stored;
  }
  // The names by fan-out directory, each group sorted by the rest of the
  // name; a name that is no object name is in none.
  std::vector<std::vector<std::uint32_t>> groups(256);
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (!is_object_name(names[i])) continue;
    groups[hex_digit(names[i][0]) * 16 + hex_digit(names[i][1])].push_back(
        static_cast<std::uint32_t>(i));
  }
  DirRows rows;
  {
    MutexLock lock(vault.mutex);
    rows = read_rows(vault.db);
  }
  // A directory's stamp is read before it is listed: whatever changes it
  // during the listing leaves another stamp than the one recorded. Looking
  // at the stamps takes one status call per directory, in a moment; only
  // the directories whose stamp is not the recorded one are listed, on all
  // cores.
  const StampTime start = stamp_time_now();
  const Fd store(::open(objects.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct ToList {
    std::size_t dir;
    FileStamp stamp;
    bool is_dir;
  };
  std::vector<ToList> to_list;
  for (std::size_t d = 0; d < groups.size(); ++d) {
    const std::vector<std::uint32_t>& group = groups[d];
    if (group.empty() || store.fd < 0) continue;  // without the store, no object exists
    const char fan_out[3] = {kHex[d >> 4], kHex[d & 15], 0};
    struct stat st {};
    if (::fstatat(store.fd, fan_out, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // none exist
    const FileStamp stamp = stamp_of(st);
    const bool is_dir = S_ISDIR(st.st_mode);
    if (is_dir && rows[d] && rows[d]->version_id == version_id && rows[d]->stamp == stamp) {
      for (std::uint32_t i : group) stored[i] = 1;
      continue;
    }
    to_list.push_back({d, stamp, is_dir});
  }
  std::vector<std::optional<FileStamp>> listed_whole(groups.size());
  auto rest = [&](std::uint32_t i) { return names[i].substr(2); };
  parallel_for(to_list.size(), [&](std::size_t n) {
    const auto& [d, stamp, is_dir] = to_list[n];
    std::vector<std::uint32_t>& group = groups[d];
    const char fan_out[3] = {kHex[d >> 4], kHex[d & 15], 0};
    std::sort(group.begin(), group.end(),
              [&](std::uint32_t a, std::uint32_t b) { return rest(a) < rest(b); });
    const int fd = ::openat(store.fd, fan_out, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* dir = fd < 0 ? nullptr : ::fdopendir(fd);
    if (!dir) {  // no such directory: none of its objects exist
      if (fd >= 0) ::close(fd);
      return;
    }
    std::size_t plain = 0;  // names found as plain files or directories
    while (const dirent* e = ::readdir(dir)) {
      const std::string_view name(e->d_name);
      if (name.size() != 62) continue;
      auto [from, to] =
          std::equal_range(group.begin(), group.end(), name, [&](const auto& a, const auto& b) {
            if constexpr (std::is_same_v<std::decay_t<decltype(a)>, std::uint32_t>) {
              return rest(a) < b;
            } else {
              return a < rest(b);
            }
          });
      if (from == to) continue;
      // An entry that is not a plain file or directory (a link) is checked
      // as object_exists checks it.
      const bool is_plain = e->d_type == DT_REG || e->d_type == DT_DIR;
      const bool present = is_plain || object_exists(objects, names[*from]);
      for (auto it = from; it != to; ++it) stored[*it] = present;
      if (is_plain) plain += static_cast<std::size_t>(to - from);
    }
    ::closedir(dir);
    if (is_dir && plain == group.size() && stamp_settled(stamp, start)) listed_whole[d] = stamp;
  });
  std::vector<std::pair<std::size_t, FileStamp>> listed;
  for (std::size_t d = 0; d < listed_whole.size(); ++d) {
    if (listed_whole[d]) listed.emplace_back(d, *listed_whole[d]);
  }
  if (!listed.empty()) {
    MutexLock lock(vault.mutex);
    save_rows(vault.db, version_id, listed);
  }
  return stored;
}

Status forget_object_dirs(Db& db) {
  return db.exec("DROP TABLE IF EXISTS object_dirs;");
}

}  // namespace zorvane
