// Writing and deleting files of a folder by relative path, safely.
//
// Relative paths come from arguments and from database rows, and a folder's
// database may come from somebody else (a copied folder), so every path is
// checked first: no absolute path, no "..", "." or empty component, no NUL,
// no name longer than a file name can be — otherwise "路径无效: {}". A
// backslash is an ordinary character of a name on Linux. Parents are
// opened one component at a time relative to the folder root with
// O_NOFOLLOW, so a symbolic link inside the folder never leads a write or a
// deletion outside it. Writes go to a temporary file beside the target that
// is flushed and renamed over it: a full disk or a crash never leaves a
// half-written file. The temporary's name has a fixed short length
// (".<12 random characters>.zorvane-tmp"), so it fits wherever the target's
// name fits.
//
// Names on disk are bytes; recorded paths are UTF-8 text. A name that is
// valid UTF-8 is recorded as it is. Any other name is recorded with its
// backslashes written "\x5c" and each byte that is not part of a valid
// UTF-8 sequence written "\x" and two lower-case hex digits
// ("caf\xe9.txt"). The one kind of valid name that would read like such an
// escape — one that is itself exactly the escaped form of another name — is
// escaped the same way, so every name has exactly one recorded form and
// every recorded form leads back to its name.
// Failures: "路径无效: {}" or the operating system's text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace zorvane {

// The recorded form of one file name read from the disk, and back.
std::string recorded_name(std::string_view disk_name);
// Whether a name is recorded as it is on the disk (nearly every name is).
bool recorded_as_is(std::string_view disk_name);
std::string disk_name(std::string_view recorded);

// The longest file name (in bytes) a Linux file system takes.
inline constexpr std::size_t kMaxNameBytes = 255;

Status check_relative_path(std::string_view rel);

// Replaces (or creates) the file, creating missing parent directories. A
// replaced file keeps its permissions; a new one gets them as open(2) gives
// them for 0666 under the process's umask. With `mode` the file gets exactly
// those permission bits (read, write, execute of owner, group and others;
// nothing else) instead, from the moment it appears under its name.
Status write_file_at(const std::filesystem::path& root, std::string_view rel,
                     std::string_view bytes, std::optional<std::uint32_t> mode = std::nullopt);
// The same, with the content written by `fill_file` into the new file's
// descriptor; when it fails, the old file stays as it was.
Status write_file_at(const std::filesystem::path& root, std::string_view rel,
                     const std::function<Status(int fd)>& fill_file,
                     std::optional<std::uint32_t> mode = std::nullopt);

// Deletes the file if anything is there; a directory there is an error.
Status delete_file_at(const std::filesystem::path& root, std::string_view rel);

// Opens a regular file of the folder for reading, without following links.
// Anything else is refused without being opened for reading (so a named pipe
// never blocks): a directory with the system's "Is a directory" text, a
// pipe, socket or device with "不是普通文件: {}". The descriptor belongs to
// the caller. Failure: "路径无效: {}", "不是普通文件: {}" or the system's text.
Result<int> open_file_at(const std::filesystem::path& root, std::string_view rel);

}  // namespace zorvane
