// Whole-file reading, durable replacement of small files the program owns
// (settings.json), and files and directories kept to their owner.
//
// The new content goes to a uniquely named temporary file in the same
// directory, is flushed to the disk, renamed over the target and the directory
// entry is flushed too. A crash at any moment leaves either the old file or
// the new one, never a truncated mix; at worst a stray "*.tmp" file remains.
// Failures carry the operating system's text ("… (os error N)"), and a failed
// write removes its temporary file.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace zorvane {

// Reads a whole file. Failure: the operating system's text (a directory, a
// missing file, an I/O error).
Result<std::string> read_whole_file(const std::filesystem::path& file);

// Reads from a descriptor until its end or `limit` bytes, retrying EINTR.
Result<std::string> read_up_to(int fd, std::uint64_t limit);

// A symbolic link at `target` is written through, never replaced: the file
// at the end of its chain of links is replaced in its own directory, atomically
// there (a dangling link gets that file created). The new file keeps the
// permissions of the one it replaces, or gets rw-r--r--; with `mode` it gets
// exactly that.
Status write_file_durably(const std::filesystem::path& target, std::string_view content,
                          std::optional<mode_t> mode = std::nullopt);

// Files only their owner may read (histories, the registry, the settings):
// directories rwx------ and files rw-------, whatever the umask, and older
// ones tightened when found. Tightening only ever takes permissions away;
// where a file system cannot change them (or the file is somebody else's)
// they stay as they are, which is no failure.
inline constexpr mode_t kPrivateDirMode = 0700;
inline constexpr mode_t kPrivateFileMode = 0600;

// Creates the directory (its parents as mkdir -p would) rwx------, or takes
// the group's and others' permissions off an existing one. Failure: the
// system's text when the directory cannot be made.
Status make_private_dir(const std::filesystem::path& dir);
// Creates every missing directory of the path rwx------ (a store's inner
// directories, whose parents are private already).
Status make_private_dirs(const std::filesystem::path& dir);
// Takes the group's and others' permissions off a file or directory, if it
// is there; without opening it (an SQLite database may be open in this
// process, and closing any descriptor of it would drop that connection's
// locks).
void restrict_to_owner(const std::filesystem::path& path);
// An SQLite database and its companion files (write-ahead log, shared
// memory, journal) restricted to their owner; a database the caller has
// just created (`created`) gets exactly rw-------.
void restrict_database_to_owner(const std::filesystem::path& file, bool created);

// Where a chain of symbolic links starting at `file` ends: `file` itself when
// it is no link or does not exist. Failure: the system's text (ELOOP after 40
// links).
Result<std::filesystem::path> follow_links(std::filesystem::path file);

// Flushes a directory so that renames and new entries in it survive a crash.
Status sync_directory(const std::filesystem::path& dir);

// Writes the whole buffer to a descriptor, retrying short writes and EINTR.
Status write_all(int fd, std::string_view content);

}  // namespace zorvane
