// The folder walk: every regular file of a folder that the ignore rules
// (store/ignore.h) let through, depth first, each directory in name order,
// so that the files come in byte order of their recorded paths (which lets
// callers match them with sorted database rows without hashing).
//
// Symbolic links are never followed and never yielded; directories are
// entered with O_NOFOLLOW relative to their parent's descriptor, so a link
// swapped in during the walk cannot lead outside the folder. An entry that
// vanishes between being listed and being read is simply not there.
// Depth costs no descriptors beyond a few dozen: deeper directories give up
// their descriptors while the walk is below them and are found again through
// ".." (checked to be the same directory), so a tree thousands of levels
// deep is walked under any open-file limit that leaves a handful free.
// Names are recorded as store/safe_path.h describes: valid UTF-8 as it is,
// other names with their odd bytes escaped, so no two names share a path.
// Failures (a directory that cannot be listed, file metadata that cannot be
// read, an ignore file above the folder that cannot be read or parsed) end
// the walk with the operating system's text; there is no partial result.
// The walk takes no lock and keeps no state; it may run on any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/result.h"
#include "store/ignore.h"

struct stat;

namespace zorvane {

// What identifies a file's content on this machine without reading it: the
// file's identity (device, inode) and its size and times to the nanosecond.
// Any write changes the status-change time, which no program can set back.
struct FileStamp {
  std::uint64_t dev = 0, ino = 0, size = 0;
  std::int64_t mtime_sec = 0, mtime_nsec = 0;
  std::int64_t ctime_sec = 0, ctime_nsec = 0;
  bool operator==(const FileStamp&) const = default;
};

FileStamp stamp_of(const struct stat& st);

struct FileRecord {
  std::string rel;  // '/'-separated, relative to the root, recorded names
  std::string abs;  // the file's real path (raw name bytes)
  std::uint64_t size = 0;
  std::int64_t mtime = 0;  // whole seconds since 1970 UTC, 0 for earlier times
  FileStamp stamp;         // as the walk found the file
  std::uint32_t mode = 0;  // its permission bits (read, write, execute for all three)
};

// The walk in two steps: listing the directories, then reading each listed
// file's metadata (on all cores). Whoever must see files as they are after
// the listing (the snapshot) takes the steps apart.
struct FolderListing {
  std::vector<std::string> dirs;      // real path of every directory listed
  std::vector<FileRecord> files;      // sorted by rel; size, mtime and stamp not yet read
  std::vector<std::uint32_t> dir_of;  // per file: its directory in dirs
};
Result<FolderListing> list_folder(const std::filesystem::path& root, const IgnoreMatcher& matcher);
// Fills in every listed file's metadata; a file gone since the listing, or
// no longer a regular file, is left out.
Result<std::vector<FileRecord>> read_stamps(FolderListing listing);

// Both steps at once: every kept file with its metadata, sorted by rel. Each
// file's metadata is read while its directory is being listed, so a file
// replaced by something else between the two is left out as in read_stamps.
// `beside` is the caller's other work that can go on during the walk (the
// file list reads the database): it runs once, on a thread of its own from
// the start, which then helps with what is left of the walk, so no core
// idles while the walk still has directories to go. With a single core it
// runs before the walk. The walk returns after it, whatever the walk's
// outcome.
Result<std::vector<FileRecord>> walk_folder(const std::filesystem::path& root,
                                            const IgnoreMatcher& matcher,
                                            const std::function<void()>& beside = {});

}  // namespace zorvane
