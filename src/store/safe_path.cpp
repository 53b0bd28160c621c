#include "store/safe_path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include "common/fd.h"
#include "common/files.h"
#include "common/fill.h"
#include "common/os_error.h"
#include "store/glob.h"

namespace zorvane {

namespace {

std::vector<std::string> components(std::string_view rel) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const auto slash = rel.find('/', start);
    parts.emplace_back(rel.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) return parts;
    start = slash + 1;
  }
}

constexpr char kHexDigits[] = "0123456789abcdef";

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {  // the common case, quickly
      ++i;
      continue;
    }
    const std::size_t at = i;
    if (next_utf8_char(s, i) == 0xFFFD && !s.substr(at).starts_with("\xEF\xBF\xBD")) return false;
  }
  return true;
}

// Backslashes, and the bytes that are no part of a valid UTF-8 sequence,
// written as "\x" and two lower-case hex digits.
std::string escape(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 8);
  auto byte = [&](unsigned char b) {
    out += "\\x";
    out += kHexDigits[b >> 4];
    out += kHexDigits[b & 15];
  };
  for (std::size_t i = 0; i < name.size();) {
    const std::size_t at = i;
    if (name[at] == '\\') {
      byte('\\');
      ++i;
    } else if (next_utf8_char(name, i) == 0xFFFD && !name.substr(at).starts_with("\xEF\xBF\xBD")) {
      byte(static_cast<unsigned char>(name[at]));  // an invalid byte: i moved past it alone
    } else {
      out.append(name.substr(at, i - at));
    }
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The text with every "\xHH" turned back into its byte; nothing when a
// backslash starts anything else.
std::optional<std::string> unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    if (i + 3 >= text.size()) return std::nullopt;
    const int hi = hex_value(text[i + 2]), lo = hex_value(text[i + 3]);
    if (text[i + 1] != 'x' || hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 3;
  }
  return out;
}

// True when `text` is the escaped form of a name: it turns back into a name
// whose escaped form it is, and that name is either not valid UTF-8 or
// itself reads as an escaped form. (Each step back is shorter.)
bool is_escaped_form(std::string_view text) {
  if (text.find('\\') == std::string_view::npos) return false;
  std::string current(text);
  for (;;) {
    if (current.find('\\') == std::string::npos) return false;
    auto name = unescape(current);
    if (!name || escape(*name) != current) return false;
    if (!valid_utf8(*name)) return true;
    current = std::move(*name);
  }
}

// The parent directory of `rel`, reached without following links, and the
// leaf's name on disk; with `create`, missing directories are made on the
// way (as mkdir(2) makes them for 0777 under the umask).
Result<std::pair<Fd, std::string>> open_parent(const std::filesystem::path& root,
                                               std::string_view rel, bool create) {
  if (auto st = check_relative_path(rel); !st) return fail(std::move(st.error()));
  Fd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd < 0) return fail(os_error_text(errno));
  auto parts = components(rel);
  std::string leaf = disk_name(parts.back());
  parts.pop_back();
  for (const std::string& recorded : parts) {
    const std::string part = disk_name(recorded);
    int next = ::openat(dir.fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT && create) {
      if (::mkdirat(dir.fd, part.c_str(), 0777) != 0 && errno != EEXIST)
        return fail(os_error_text(errno));
      next = ::openat(dir.fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (next < 0) return fail(os_error_text(errno));
    dir = Fd(next);
  }
  return std::pair<Fd, std::string>{std::move(dir), std::move(leaf)};
}

// A fresh temporary name for a file being written in a directory: short
// and of fixed length, whatever the target's name, and hidden from walks.
std::string temporary_name() {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 rng{std::random_device{}() ^ static_cast<std::uint64_t>(::getpid())};
  std::string name = ".";
  for (int i = 0; i < 12; ++i) name += kAlphabet[rng() % 36];
  return name + ".zorvane-tmp";
}

}  // namespace

bool recorded_as_is(std::string_view disk) {
  return valid_utf8(disk) && !is_escaped_form(disk);
}

std::string recorded_name(std::string_view disk) {
  if (recorded_as_is(disk)) return std::string(disk);
  return escape(disk);
}

std::string disk_name(std::string_view recorded) {
  // No name is longer than kMaxNameBytes, nor its escaped form longer than
  // four times that: longer texts are taken as they are (and refused).
  if (recorded.size() <= 4 * kMaxNameBytes && is_escaped_form(recorded)) {
    return *unescape(recorded);
  }
  return std::string(recorded);
}

Status check_relative_path(std::string_view rel) {
  bool bad = rel.empty() || rel.front() == '/' || rel.find('\0') != std::string_view::npos;
  if (!bad) {
    for (const std::string& part : components(rel)) {
      if (part.empty() || part == "." || part == ".." || disk_name(part).size() > kMaxNameBytes)
        bad = true;
    }
  }
  if (bad) return fail(fill("路径无效: {}", rel));
  return {};
}

Status write_file_at(const std::filesystem::path& root, std::string_view rel,
                     std::string_view bytes, std::optional<std::uint32_t> mode) {
  return write_file_at(
      root, rel, [&](int fd) { return write_all(fd, bytes); }, mode);
}

Status write_file_at(const std::filesystem::path& root, std::string_view rel,
                     const std::function<Status(int fd)>& fill_file,
                     std::optional<std::uint32_t> mode) {
  auto parent = open_parent(root, rel, true);
  if (!parent) return fail(std::move(parent.error()));
  const int dirfd = parent->first.fd;
  const std::string& leaf = parent->second;
  // A replaced file keeps its permissions; a new one is created as open(2)
  // creates it, 0666 less the umask.
  struct stat old {};
  std::optional<mode_t> kept_mode;
  if (::fstatat(dirfd, leaf.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISDIR(old.st_mode)) return fail(os_error_text(EISDIR));
    if (S_ISREG(old.st_mode)) kept_mode = old.st_mode & 07777;
  }
  // The temporary is its owner's alone until it has these.
  if (mode) kept_mode = static_cast<mode_t>(*mode & 0777);
  std::string temp;
  Fd file;
  for (int attempt = 0; attempt < 100 && file.fd < 0; ++attempt) {
    temp = temporary_name();
    file = Fd(::openat(dirfd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                       kept_mode ? 0600 : 0666));
    if (file.fd < 0 && errno != EEXIST) return fail(os_error_text(errno));
  }
  if (file.fd < 0) return fail(os_error_text(EEXIST));
  auto abandon = [&](std::string message) {
    ::unlinkat(dirfd, temp.c_str(), 0);
    return fail(std::move(message));
  };
  if (auto st = fill_file(file.fd); !st) return abandon(std::move(st.error()));
  if (::fsync(file.fd) != 0) return abandon(os_error_text(errno));
  if (kept_mode) ::fchmod(file.fd, *kept_mode);
  // rename replaces a symbolic link itself, never what it points at.
  if (::renameat(dirfd, temp.c_str(), dirfd, leaf.c_str()) != 0)
    return abandon(os_error_text(errno));
  ::fsync(dirfd);
  return {};
}

Status delete_file_at(const std::filesystem::path& root, std::string_view rel) {
  auto parent = open_parent(root, rel, false);
  if (!parent) {
    // No parent directory: nothing there to delete. (Invalid paths still fail.)
    if (auto st = check_relative_path(rel); !st) return st;
    return {};
  }
  if (::unlinkat(parent->first.fd, parent->second.c_str(), 0) != 0 && errno != ENOENT) {
    return fail(os_error_text(errno));
  }
  return {};
}

Result<int> open_file_at(const std::filesystem::path& root, std::string_view rel) {
  auto parent = open_parent(root, rel, false);
  if (!parent) return fail(std::move(parent.error()));
  const int dirfd = parent->first.fd;
  const char* leaf = parent->second.c_str();
  // Only a regular file is opened: a named pipe would wait for a writer for
  // ever, a device may never end. (A link is left to O_NOFOLLOW's refusal.)
  auto refuse = [&](mode_t mode) {
    return fail(S_ISDIR(mode) ? os_error_text(EISDIR) : fill("不是普通文件: {}", rel));
  };
  struct stat st {};
  if (::fstatat(dirfd, leaf, &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(os_error_text(errno));
  if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) return refuse(st.st_mode);
  // Should a pipe take the file's place meanwhile, O_NONBLOCK keeps opening
  // it from waiting; it is refused just the same.
  Fd file(::openat(dirfd, leaf, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (file.fd < 0) return fail(os_error_text(errno));
  if (::fstat(file.fd, &st) != 0) return fail(os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return refuse(st.st_mode);
  return file.release();
}

}  // namespace zorvane
