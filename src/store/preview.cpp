/*
 * Turns a path, plus an optional version number, into a PreviewResult by choosing a kind from the
 * extension before any content is read. That choice sets how many bytes are fetched, either from
 * the object store under a recorded hash or from an open descriptor on disk. Both routes fill the
 * same content and size, so the last part builds the result without caring where the bytes came
 * from. The vault's mutex guards the version lookup alone.
 */
#include "store/preview.h"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>

#include "common/files.h"
#include "common/os_error.h"
#include "store/objects.h"
#include "store/safe_path.h"
#include "store/version_diff.h"
#include "text/decode.h"
#include "text/lower.h"

namespace zorvane {

namespace {

// An image is shown whole or not at all, while text may be cut. 15728640 bytes become 20971520
// characters of base64.
constexpr std::uint64_t kMaxImage = 15728640;
constexpr std::uint64_t kMaxText = 1048576;

constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kImages = {{
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"bmp", "image/bmp"},
    {"ico", "image/x-icon"},
    {"svg", "image/svg+xml"},
}};

// Entries are compared with lower-cased text after the last dot, so ".gitignore" matches as
// "gitignore" and a top-level "Dockerfile", having no dot, as "dockerfile".
constexpr std::array<std::string_view, 32> kTextExtensions = {
    "md",   "markdown", "txt",  "csv", "json", "html", "htm",       "xml",
    "yml",  "yaml",     "log",  "rs",  "js",   "ts",   "tsx",       "jsx",
    "vue",  "py",       "java", "cs",  "css",  "scss", "sql",       "ini",
    "conf", "toml",     "sh",   "bat", "ps1",  "env",  "gitignore", "dockerfile"};

std::string base64(std::string_view bytes) {
  // Four characters per started group of three bytes, plus one for the NUL that EVP_EncodeBlock
  // appends: 4 bytes need 9 here, and the resize below leaves 8.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

PreviewResult result(const std::string& path, const char* kind, const std::string& source) {
  PreviewResult r;
  r.path = path;
  r.kind = kind;
  r.source = source;
  return r;
}

}  // namespace

std::string preview_extension(std::string_view path) {
  const auto dot = path.rfind('.');
  return lower_case(dot == std::string_view::npos ? path : path.substr(dot + 1));
}

bool is_image_path(std::string_view path) {
  const std::string ext = preview_extension(path);
  for (const auto& [e, m] : kImages) {
    if (e == ext) return true;
  }
  return false;
}

Result<PreviewResult> read_for_preview(VaultHandle& vault, const std::filesystem::path& root,
                                       const std::string& path, std::optional<std::int64_t> seq) {
  const std::string ext = preview_extension(path);
  std::string_view mime;
  for (const auto& [e, m] : kImages) {
    // An empty mime marks a path that is not an image; the later branches test it instead of a
    // separate flag.
    if (e == ext) mime = m;
  }
  const bool text = mime.empty() && std::find(kTextExtensions.begin(), kTextExtensions.end(),
                                              ext) != kTextExtensions.end();
  // Built piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict) about
  // a literal + std::string.
  std::string source = seq ? "v" : "disk";
  if (seq) source += std::to_string(*seq);

  // The content, or as much of it as the preview needs, and its full size.
  std::string content;
  std::uint64_t size = 0;
  if (seq) {
    std::optional<RecordedContent> recorded;
    {
      // Held for the database step only; the record is moved out so that reading the object does
      // not block other users of the vault.
      MutexLock lock(vault.mutex);
      auto found = content_at(vault.db, *seq, path);
      if (!found) return fail(std::move(found.error()));
      recorded = std::move(*found);
    }
    // A path absent from the version is an answer, not a failure, and its size stays 0.
    if (!recorded) return result(path, "missing", source);
    // Only the part a preview shows is read (of a chunked content; a plain
    // one is read through to count it).
    const std::uint64_t keep = !mime.empty() ? kMaxImage : text ? kMaxText : 0;
    auto length = read_object_head(objects_dir(root), recorded->hash, content_limit(recorded->size),
                                   keep, [&](std::string_view piece) -> Status {
                                     content.append(piece);
                                     return {};
                                   });
    if (!length) return fail(std::move(length.error()));
    size = *length;
  } else {
    auto fd = open_file_at(root, path);
    if (!fd) return fail(std::move(fd.error()));
    struct stat st {};
    if (::fstat(*fd, &st) != 0) {
      // Saved first because close may overwrite errno.
      const int err = errno;
      ::close(*fd);
      return fail(os_error_text(err));
    }
    if (S_ISDIR(st.st_mode)) {
      ::close(*fd);
      return fail(os_error_text(EISDIR));
    }
    size = static_cast<std::uint64_t>(st.st_size);
    // An image over the limit asks for no bytes, since only its size will be reported.
    const std::uint64_t wanted = !mime.empty() ? (size <= kMaxImage ? size : 0)
                                 : text        ? kMaxText
                                               : 0;
    auto bytes = read_up_to(*fd, wanted);
    ::close(*fd);
    if (!bytes) return fail(std::move(bytes.error()));
    content = std::move(*bytes);
  }

  if (!mime.empty()) {
    if (size > kMaxImage) {
      PreviewResult r = result(path, "binary", source);
      r.size = size;
      return r;
    }
    PreviewResult r = result(path, "image", source);
    r.base64 = base64(content);
    r.mime = std::string(mime);
    r.size = size;
    return r;
  }
  if (text) {
    DecodedText decoded = decode_text(std::string_view(content).substr(0, kMaxText));
    PreviewResult r = result(path, "text", source);
    r.encoding = std::move(decoded.encoding);
    r.text = std::move(decoded.text);
    // Judged by the full size, not by what was read: 1048576 bytes are complete, 1048577 are
    // truncated.
    r.truncated = size > kMaxText;
    r.size = size;
    return r;
  }
  PreviewResult r = result(path, "binary", source);
  r.size = size;
  return r;
}

}  // namespace zorvane
