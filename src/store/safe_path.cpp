#include "store/safe_path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <utility>
#include <vector>

#include "common/fd.h"
#include "common/files.h"
#include "common/fill.h"
#include "common/os_error.h"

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

// The parent directory of `rel`, reached without following links; with
// `create`, missing directories are made on the way.
Result<std::pair<Fd, std::string>> open_parent(const std::filesystem::path& root,
                                               std::string_view rel, bool create) {
  if (auto st = check_relative_path(rel); !st) return fail(std::move(st.error()));
  Fd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd < 0) return fail(os_error_text(errno));
  auto parts = components(rel);
  std::string leaf = std::move(parts.back());
  parts.pop_back();
  for (const std::string& part : parts) {
    int next = ::openat(dir.fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT && create) {
      if (::mkdirat(dir.fd, part.c_str(), 0755) != 0 && errno != EEXIST)
        return fail(os_error_text(errno));
      next = ::openat(dir.fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (next < 0) return fail(os_error_text(errno));
    dir = Fd(next);
  }
  return std::pair<Fd, std::string>{std::move(dir), std::move(leaf)};
}

}  // namespace

Status check_relative_path(std::string_view rel) {
  bool bad = rel.empty() || rel.front() == '/' || rel.find('\0') != std::string_view::npos ||
             rel.find('\\') != std::string_view::npos;
  if (!bad) {
    for (const std::string& part : components(rel)) {
      if (part.empty() || part == "." || part == "..") bad = true;
    }
  }
  if (bad) return fail(fill("路径无效: {}", rel));
  return {};
}

Status write_file_at(const std::filesystem::path& root, std::string_view rel,
                     std::string_view bytes) {
  return write_file_at(root, rel, [&](int fd) { return write_all(fd, bytes); });
}

Status write_file_at(const std::filesystem::path& root, std::string_view rel,
                     const std::function<Status(int fd)>& fill_file) {
  auto parent = open_parent(root, rel, true);
  if (!parent) return fail(std::move(parent.error()));
  const int dirfd = parent->first.fd;
  const std::string& leaf = parent->second;
  // Keep the permissions of the file being replaced.
  struct stat old {};
  mode_t mode = 0644;
  if (::fstatat(dirfd, leaf.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISDIR(old.st_mode)) return fail(os_error_text(EISDIR));
    if (S_ISREG(old.st_mode)) mode = old.st_mode & 07777;
  }
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string temp;
  Fd file;
  for (int attempt = 0; attempt < 100 && file.fd < 0; ++attempt) {
    temp = "." + leaf + "." + std::to_string(rng() % 1000000000) + ".zorvane-tmp";
    file = Fd(
        ::openat(dirfd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (file.fd < 0 && errno != EEXIST) return fail(os_error_text(errno));
  }
  if (file.fd < 0) return fail(os_error_text(EEXIST));
  auto abandon = [&](std::string message) {
    ::unlinkat(dirfd, temp.c_str(), 0);
    return fail(std::move(message));
  };
  if (auto st = fill_file(file.fd); !st) return abandon(std::move(st.error()));
  if (::fsync(file.fd) != 0) return abandon(os_error_text(errno));
  ::fchmod(file.fd, mode);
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

std::optional<std::string> read_file_at(const std::filesystem::path& root, std::string_view rel) {
  auto parent = open_parent(root, rel, false);
  if (!parent) return std::nullopt;
  Fd file(::openat(parent->first.fd, parent->second.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (file.fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  auto content = read_up_to(file.fd, UINT64_MAX);
  if (!content) return std::nullopt;
  return std::move(*content);
}

}  // namespace zorvane
