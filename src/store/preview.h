// read_file: one file, from disk or as stored in a version, prepared for the
// preview — decoded text, an image as base64 with its MIME type, or just a
// description — classified by the extension of the whole relative path.
// Disk files are reached through store/safe_path (checked path, no links
// followed) and only as much is read as the preview needs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/result.h"
#include "store/vault.h"

namespace zorvane {

// The extension as the preview classifies it: what follows the last '.' of
// the whole path (the whole path without one), lower-cased.
std::string preview_extension(std::string_view path);

// Whether the preview shows the file as an image (by its extension).
bool is_image_path(std::string_view path);

// What the preview shows of a file: its kind ("text", "image", "binary", or
// "missing" when the version has no such path), the decoded text with its
// encoding (cut at 1 MiB, `truncated` then), an image as base64 with its
// MIME type, the full size in bytes, and where it came from ("disk" or
// "v<seq>").
struct PreviewResult {
  std::string path;
  std::string kind;
  std::string encoding;
  std::optional<std::string> text;
  std::optional<std::string> base64;
  std::string mime;
  bool truncated = false;
  std::uint64_t size = 0;
  std::string source;
};

Result<PreviewResult> read_for_preview(VaultHandle& vault, const std::filesystem::path& root,
                                       const std::string& path, std::optional<std::int64_t> seq);

}  // namespace zorvane
