// The recorded state of a folder's files: for each file a snapshot has read,
// the hash of the content it read beside what identified that content on
// this machine (device, inode, size, modification and status-change times
// to the nanosecond). A later snapshot, and the file list, take the hash
// from the record instead of reading the file when the file's stamp is
// still exactly the recorded one; anything else reads the file.
//
// A record is written only when it can be trusted later:
//   - the file did not change while it was read: the same stamp before and
//     after reading, and as many bytes read as the stamp's size;
//   - it is not racy: both of its times lie earlier than the moment the
//     reading run began minus kRacyMarginSeconds. A file written within the
//     timestamp granularity of its file system could be written again
//     without any of its times changing, so it is read again next time;
//   - its file system was flushed after the run began and before the file
//     was read. A program writing through a shared mapping (mmap) changes
//     the file's times only when a clean page first takes a write; further
//     writes to that dirty page move nothing. Writing the dirty pages back
//     makes them clean, so the next write through the mapping faults and
//     moves the status-change time, past the record. Records of earlier
//     programs, made without the flush, are not used.
// A copied or restored folder, another machine or file system, a replaced
// or rewritten file: each changes the inode, the device or the
// status-change time (which no program can set back), so their records are
// never used.
//
// The table `file_state` is a cache beside the history: a missing, older or
// unreadable table is no records (the next snapshot reads every file and
// records them again), writing it never fails a snapshot, and nothing else
// (verify, collection, older programs) depends on it. Dropping it is how a
// full rehash is forced. Paths in it are only looked up, never opened, and
// hashes that are not object names are ignored.
// Functions on a Db follow that connection's rules; the rest are
// thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "common/sqlite.h"
#include "common/text_arena.h"
#include "store/walk.h"

namespace zorvane {

// The coarsest timestamp granularity among the file systems a folder may
// live on (FAT's two seconds; elsewhere a clock tick, far less).
inline constexpr std::int64_t kRacyMarginSeconds = 2;

// A moment on the real-time clock, as file times are kept.
struct StampTime {
  std::int64_t sec = 0, nsec = 0;
  auto operator<=>(const StampTime&) const = default;
};
StampTime stamp_time_now();

// Whether both of the stamp's times lie earlier than `run_start` minus
// kRacyMarginSeconds: only then can nothing have changed unseen since.
bool stamp_settled(const FileStamp& stamp, StampTime run_start);

// A stamp as the caches keep it: seven 64-bit numbers (device, inode, size,
// modification seconds and nanoseconds, status-change seconds and
// nanoseconds), least significant byte first.
inline constexpr std::size_t kStampBytes = 7 * 8;
std::string stamp_bytes(const FileStamp& stamp);
// Bytes of any other length are no stamp.
std::optional<FileStamp> stamp_from_bytes(std::string_view bytes);

// One record; its texts belong to whoever holds the record (the FileState
// it was read into, or the caller of write_file_state).
struct RecordedFile {
  std::string_view path;
  std::string_view hash;
  FileStamp stamp;
};

struct FileState {
  TextArena text;
  std::vector<RecordedFile> files;  // sorted by path
};

// Every usable record; none when the table is missing or cannot be read.
FileState read_file_state(Db& db);

// Flushes the file systems of the given files (a file stands for its
// device; one flush per device) and returns the devices whose flush
// succeeded, sorted: readings of files there may be recorded.
struct OnDevice {
  std::uint64_t dev = 0;
  const std::string* file = nullptr;  // a path on it
};
std::vector<std::uint64_t> flush_file_systems(const std::vector<OnDevice>& files);

// A file read for its hash; `stamp` is set when the reading may be recorded.
struct FileReading {
  std::string hash;
  std::uint64_t length = 0;
  std::optional<FileStamp> stamp;
};
// How the content is read from the open file (whose metadata gave `size`
// bytes): its hash and its length.
struct ContentRead {
  std::string hash;
  std::uint64_t length = 0;
};
using ContentReader = std::function<Result<ContentRead>(int fd, std::uint64_t size)>;
// `flushed`: the devices flushed since the run began (sorted). `read` reads
// the content (the snapshot stores what it reads in the same pass); it is
// called again, from the file's start, when the file changed while it was
// read (up to three readings in all; the last one counts). Failure: the
// operating system's text, or the reader's.
Result<FileReading> read_file_hash(const std::filesystem::path& file, StampTime run_start,
                                   const std::vector<std::uint64_t>& flushed,
                                   const ContentReader& read);

// Changes to the table, applied together.
struct FileStateUpdate {
  std::vector<RecordedFile> put;
  std::vector<std::string_view> forget;
  bool empty() const { return put.empty() && forget.empty(); }
};
// Creates the table when missing and applies the changes, inside the
// caller's transaction if there is one.
Status write_file_state(Db& db, const FileStateUpdate& update);

// Drops every record: the next snapshot reads and hashes every file.
Status forget_file_state(Db& db);

}  // namespace zorvane
