#include "store/file_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/fd.h"
#include "common/os_error.h"
#include "store/objects.h"

namespace zorvane {

namespace {

// The hash as its 32 bytes and the stamp as seven 64-bit numbers (little
// end first): the table is read whole by every snapshot, and two short
// columns cost far less to read than nine.
constexpr const char* kCreate =
    "CREATE TABLE IF NOT EXISTS file_state(\n"
    "    path TEXT PRIMARY KEY,\n"
    "    hash BLOB NOT NULL,\n"
    "    stamp BLOB NOT NULL\n"
    ") WITHOUT ROWID;";
constexpr std::size_t kHashBytes = 32;

// A record's stamp is the stamp's bytes followed by this 64-bit mark: the
// file system was flushed before the reading. Records without it (56 bytes,
// from programs that did not flush) may hide a write through a mapping and
// are not used.
constexpr std::uint64_t kFlushedMark = 1;
constexpr std::size_t kRecordStampBytes = kStampBytes + 8;

std::string record_stamp_bytes(const FileStamp& stamp) {
  std::string bytes = stamp_bytes(stamp);
  for (std::size_t b = 0; b < 8; ++b) bytes += static_cast<char>(kFlushedMark >> (8 * b));
  return bytes;
}

std::optional<FileStamp> record_stamp_from(std::string_view bytes) {
  if (bytes.size() != kRecordStampBytes) return std::nullopt;
  std::uint64_t mark = 0;
  for (std::size_t b = 0; b < 8; ++b) {
    mark |= std::uint64_t{static_cast<unsigned char>(bytes[kStampBytes + b])} << (8 * b);
  }
  if (mark != kFlushedMark) return std::nullopt;
  return stamp_from_bytes(bytes.substr(0, kStampBytes));
}

std::string hash_bytes_of(std::string_view hex) {
  auto digit = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  std::string bytes(kHashBytes, '\0');
  for (std::size_t i = 0; i < kHashBytes; ++i) {
    bytes[i] = static_cast<char>(digit(hex[2 * i]) * 16 + digit(hex[2 * i + 1]));
  }
  return bytes;
}

void hex_of(std::string_view bytes, char* out) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    out[2 * i] = kHex[b >> 4];
    out[2 * i + 1] = kHex[b & 15];
  }
}

}  // namespace

StampTime stamp_time_now() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return {ts.tv_sec, ts.tv_nsec};
}

std::string stamp_bytes(const FileStamp& s) {
  const std::uint64_t values[7] = {s.dev,
                                   s.ino,
                                   s.size,
                                   static_cast<std::uint64_t>(s.mtime_sec),
                                   static_cast<std::uint64_t>(s.mtime_nsec),
                                   static_cast<std::uint64_t>(s.ctime_sec),
                                   static_cast<std::uint64_t>(s.ctime_nsec)};
  std::string bytes(kStampBytes, '\0');
  for (std::size_t v = 0; v < 7; ++v) {
    for (std::size_t b = 0; b < 8; ++b) bytes[v * 8 + b] = static_cast<char>(values[v] >> (8 * b));
  }
  return bytes;
}

std::optional<FileStamp> stamp_from_bytes(std::string_view bytes) {
  if (bytes.size() != kStampBytes) return std::nullopt;
  std::uint64_t values[7] = {};
  for (std::size_t v = 0; v < 7; ++v) {
    for (std::size_t b = 0; b < 8; ++b) {
      values[v] |= std::uint64_t{static_cast<unsigned char>(bytes[v * 8 + b])} << (8 * b);
    }
  }
  return FileStamp{values[0],
                   values[1],
                   values[2],
                   static_cast<std::int64_t>(values[3]),
                   static_cast<std::int64_t>(values[4]),
                   static_cast<std::int64_t>(values[5]),
                   static_cast<std::int64_t>(values[6])};
}

bool stamp_settled(const FileStamp& s, StampTime run_start) {
  const StampTime limit{run_start.sec - kRacyMarginSeconds, run_start.nsec};
  return StampTime{s.mtime_sec, s.mtime_nsec} < limit &&
         StampTime{s.ctime_sec, s.ctime_nsec} < limit;
}

FileState read_file_state(Db& db) {
  FileState state;
  // A table of another layout (an earlier program's) is no records.
  auto stmt = db.prepare("SELECT path, hash, stamp FROM file_state ORDER BY path");
  if (!stmt) return state;  // no table yet
  for (;;) {
    auto row = stmt->step();
    if (!row) return {};  // an unreadable table is no records
    if (!*row) break;
    const std::string_view hash = stmt->column_blob(1);
    const auto stamp = record_stamp_from(stmt->column_blob(2));
    if (hash.size() != kHashBytes || !stamp) continue;
    char hex[2 * kHashBytes];
    hex_of(hash, hex);
    state.files.push_back({state.text.keep(stmt->column_view(0)),
                           state.text.keep(std::string_view(hex, sizeof hex)), *stamp});
  }
  // Sorted in byte order, as the walk yields paths; a table with another
  // collation (not written by this program) is sorted here.
  auto before = [](const RecordedFile& a, const RecordedFile& b) { return a.path < b.path; };
  if (!std::is_sorted(state.files.begin(), state.files.end(), before)) {
    std::sort(state.files.begin(), state.files.end(), before);
  }
  return state;
}

std::vector<std::uint64_t> flush_file_systems(const std::vector<OnDevice>& files) {
  std::vector<std::uint64_t> flushed, tried;
  for (const OnDevice& f : files) {
    if (std::find(tried.begin(), tried.end(), f.dev) != tried.end()) continue;
    // Opened only to name its file system; a file gone meanwhile leaves the
    // device to the next file on it.
    Fd fd(::open(f.file->c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (fd.fd < 0 || ::fstat(fd.fd, &st) != 0 || static_cast<std::uint64_t>(st.st_dev) != f.dev) {
      continue;
    }
    tried.push_back(f.dev);
    if (::syncfs(fd.fd) == 0) flushed.push_back(f.dev);
  }
  std::sort(flushed.begin(), flushed.end());
  return flushed;
}

Result<FileReading> read_file_hash(const std::filesystem::path& file, StampTime run_start,
                                   const std::vector<std::uint64_t>& flushed,
                                   const ContentReader& read) {
  Fd f(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (f.fd < 0) return fail(os_error_text(errno));
  // A file written to while it was read may have given a mix of its old and
  // new bytes, a content it never had: it is read again from the start, a
  // few times, and the last reading counts (its stamp is not recorded when
  // the file was still changing, so the next run reads it once more).
  constexpr int kReadings = 3;
  for (int attempt = 1;; ++attempt) {
    struct stat before {};
    const bool stamped = ::fstat(f.fd, &before) == 0 && S_ISREG(before.st_mode);
    FileReading reading;
    auto content = read(f.fd, stamped ? static_cast<std::uint64_t>(before.st_size) : 0);
    if (!content) return fail(std::move(content.error()));
    reading.hash = std::move(content->hash);
    reading.length = content->length;
    struct stat after {};
    if (!stamped || ::fstat(f.fd, &after) != 0) return reading;
    const FileStamp stamp = stamp_of(before);
    const bool unchanged = stamp_of(after) == stamp && stamp.size == reading.length;
    if (!unchanged && attempt < kReadings && ::lseek(f.fd, 0, SEEK_SET) == 0) continue;
    if (unchanged && stamp_settled(stamp, run_start) &&
        std::binary_search(flushed.begin(), flushed.end(), stamp.dev)) {
      reading.stamp = stamp;
    }
    return reading;
  }
}

Status write_file_state(Db& db, const FileStateUpdate& update) {
  if (update.empty()) return {};
  if (auto st = db.exec(kCreate); !st) return st;
  if (!db.prepare("SELECT hash, stamp FROM file_state LIMIT 0")) {
    // A table of an earlier layout: start afresh.
    if (auto st = db.exec("DROP TABLE file_state;"); !st) return st;
    if (auto st = db.exec(kCreate); !st) return st;
  }
  auto put = db.prepare("INSERT OR REPLACE INTO file_state(path, hash, stamp) VALUES(?1,?2,?3)");
  if (!put) return fail(std::move(put.error()));
  for (const RecordedFile& r : update.put) {
    if (!is_object_name(r.hash)) continue;
    put->reset();
    put->bind(1, r.path)
        .bind_blob(2, hash_bytes_of(r.hash))
        .bind_blob(3, record_stamp_bytes(r.stamp));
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
