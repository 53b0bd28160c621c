// Whole-file reading, and durable replacement of small files the program owns
// (settings.json).
//
// The new content goes to a uniquely named temporary file in the same
// directory, is flushed to the disk, renamed over the target and the directory
// entry is flushed too. A crash at any moment leaves either the old file or
// the new one, never a truncated mix; at worst a stray "*.tmp" file remains.
// Failures carry the operating system's text ("… (os error N)"), and a failed
// write removes its temporary file.
#pragma once

#include <cstdint>
#include <filesystem>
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
// there (a dangling link gets that file created).
Status write_file_durably(const std::filesystem::path& target, std::string_view content);

// Where a chain of symbolic links starting at `file` ends: `file` itself when
// it is no link or does not exist. Failure: the system's text (ELOOP after 40
// links).
Result<std::filesystem::path> follow_links(std::filesystem::path file);

// Flushes a directory so that renames and new entries in it survive a crash.
Status sync_directory(const std::filesystem::path& dir);

// Writes the whole buffer to a descriptor, retrying short writes and EINTR.
Status write_all(int fd, std::string_view content);

}  // namespace zorvane
