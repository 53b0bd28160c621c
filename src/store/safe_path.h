// Writing and deleting files of a folder by relative path, safely.
//
// Relative paths come from arguments and from database rows, and a folder's
// database may come from somebody else (a copied folder), so every path is
// checked first: no absolute path, no "..", "." or empty component, no NUL
// and no backslash — otherwise "路径无效: {}". Parents are opened one
// component at a time relative to the folder root with O_NOFOLLOW, so a
// symbolic link inside the folder never leads a write or a deletion
// outside it. Writes go to a temporary file beside the target that is
// flushed and renamed over it: a full disk or a crash never leaves a
// half-written file.
// Failures: "路径无效: {}" or the operating system's text.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace zorvane {

Status check_relative_path(std::string_view rel);

// Replaces (or creates) the file, creating missing parent directories.
Status write_file_at(const std::filesystem::path& root, std::string_view rel,
                     std::string_view bytes);
// The same, with the content written by `fill_file` into the new file's
// descriptor; when it fails, the old file stays as it was.
Status write_file_at(const std::filesystem::path& root, std::string_view rel,
                     const std::function<Status(int fd)>& fill_file);

// Deletes the file if anything is there; a directory there is an error.
Status delete_file_at(const std::filesystem::path& root, std::string_view rel);

// The current content of a regular file at the path; nothing when there is
// none (missing, a directory, a link, or unreadable).
std::optional<std::string> read_file_at(const std::filesystem::path& root, std::string_view rel);

// Opens a regular file of the folder for reading, without following links.
// Anything else is refused without being opened for reading (so a named pipe
// never blocks): a directory with the system's "Is a directory" text, a
// pipe, socket or device with "不是普通文件: {}". The descriptor belongs to
// the caller. Failure: "路径无效: {}", "不是普通文件: {}" or the system's text.
Result<int> open_file_at(const std::filesystem::path& root, std::string_view rel);

}  // namespace zorvane
