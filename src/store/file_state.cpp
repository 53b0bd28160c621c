#include "store/file_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cerrno>

#include "common/fd.h"
#include "common/os_error.h"
#include "store/objects.h"

namespace zorvane {

namespace {

constexpr const char* kCreate =
    "CREATE TABLE IF NOT EXISTS file_state(\n"
    "    path TEXT PRIMARY KEY,\n"
    "    blob_hash TEXT NOT NULL,\n"
    "    dev INTEGER NOT NULL,\n"
    "    ino INTEGER NOT NULL,\n"
    "    size INTEGER NOT NULL,\n"
    "    mtime_sec INTEGER NOT NULL,\n"
    "    mtime_nsec INTEGER NOT NULL,\n"
    "    ctime_sec INTEGER NOT NULL,\n"
    "    ctime_nsec INTEGER NOT NULL\n"
    ") WITHOUT ROWID;";

// Both times earlier than the run's start minus the margin.
bool settled(const FileStamp& s, StampTime run_start) {
  const StampTime limit{run_start.sec - kRacyMarginSeconds, run_start.nsec};
  return StampTime{s.mtime_sec, s.mtime_nsec} < limit &&
         StampTime{s.ctime_sec, s.ctime_nsec} < limit;
}

// Unsigned identities travel through SQLite's signed integers unchanged.
std::int64_t as_signed(std::uint64_t v) {
  return static_cast<std::int64_t>(v);
}
std::uint64_t as_unsigned(std::int64_t v) {
  return static_cast<std::uint64_t>(v);
}

}  // namespace

StampTime stamp_time_now() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return {ts.tv_sec, ts.tv_nsec};
}

FileState read_file_state(Db& db) {
  FileState state;
  auto stmt = db.prepare(
      "SELECT path, blob_hash, dev, ino, size, mtime_sec, mtime_nsec, ctime_sec, ctime_nsec "
      "FROM file_state ORDER BY path");
  if (!stmt) return state;  // no table yet
  for (;;) {
    auto row = stmt->step();
    if (!row) return {};  // an unreadable table is no records
    if (!*row) break;
    const std::string_view hash = stmt->column_view(1);
    if (!is_object_name(hash)) continue;
    state.files.push_back({state.text.keep(stmt->column_view(0)), state.text.keep(hash),
                           FileStamp{as_unsigned(stmt->column_int64(2)),
                                     as_unsigned(stmt->column_int64(3)),
                                     as_unsigned(stmt->column_int64(4)), stmt->column_int64(5),
                                     stmt->column_int64(6), stmt->column_int64(7),
                                     stmt->column_int64(8)}});
  }
  // Sorted in byte order, as the walk yields paths; a table with another
  // collation (not written by this program) is sorted here.
  auto before = [](const RecordedFile& a, const RecordedFile& b) { return a.path < b.path; };
  if (!std::is_sorted(state.files.begin(), state.files.end(), before)) {
    std::sort(state.files.begin(), state.files.end(), before);
  }
  return state;
}

Result<FileReading> read_file_hash(const std::filesystem::path& file, StampTime run_start) {
  Fd f(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (f.fd < 0) return fail(os_error_text(errno));
  struct stat before {};
  const bool stamped = ::fstat(f.fd, &before) == 0 && S_ISREG(before.st_mode);
  FileReading reading;
  auto hash = hash_descriptor(f.fd, &reading.length);
  if (!hash) return fail(std::move(hash.error()));
  reading.hash = std::move(*hash);
  struct stat after {};
  if (stamped && ::fstat(f.fd, &after) == 0) {
    const FileStamp stamp = stamp_of(before);
    if (stamp_of(after) == stamp && stamp.size == reading.length && settled(stamp, run_start)) {
      reading.stamp = stamp;
    }
  }
  return reading;
}

Status write_file_state(Db& db, const FileStateUpdate& update) {
  if (update.empty()) return {};
  if (auto st = db.exec(kCreate); !st) return st;
  auto put = db.prepare(
      "INSERT OR REPLACE INTO file_state(path, blob_hash, dev, ino, size, mtime_sec, mtime_nsec, "
      "ctime_sec, ctime_nsec) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9)");
  if (!put) return fail(std::move(put.error()));
  for (const RecordedFile& r : update.put) {
    put->reset();
    put->bind(1, r.path).bind(2, r.hash).bind(3, as_signed(r.stamp.dev));
    put->bind(4, as_signed(r.stamp.ino)).bind(5, as_signed(r.stamp.size));
    put->bind(6, r.stamp.mtime_sec).bind(7, r.stamp.mtime_nsec);
    put->bind(8, r.stamp.ctime_sec).bind(9, r.stamp.ctime_nsec);
    if (auto st = put->run(); !st) return st;
  }
  auto forget = db.prepare("DELETE FROM file_state WHERE path = ?1");
  if (!forget) return fail(std::move(forget.error()));
  for (const std::string_view path : update.forget) {
    forget->reset();
    forget->bind(1, path);
    if (auto st = forget->run(); !st) return st;
  }
  return {};
}

Status forget_file_state(Db& db) {
  return db.exec("DROP TABLE IF EXISTS file_state;");
}

}  // namespace zorvane
