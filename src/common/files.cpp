#include "common/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>

#include "common/fd.h"
#include "common/os_error.h"

namespace zorvane {

Status write_all(int fd, std::string_view content) {
  const char* p = content.data();
  std::size_t left = content.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return {};
}

Result<std::string> read_up_to(int fd, std::uint64_t limit) {
  std::string content;
  char buf[65536];
  while (content.size() < limit) {
    const auto want =
        static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, limit - content.size()));
    const ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
  }
  return content;
}

Result<std::string> read_whole_file(const std::filesystem::path& file) {
  Fd f(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (f.fd < 0) return fail(os_error_text(errno));
  return read_up_to(f.fd, UINT64_MAX);
}

Status sync_directory(const std::filesystem::path& dir) {
  Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.fd < 0) return fail(os_error_text(errno));
  if (::fsync(d.fd) != 0) return fail(os_error_text(errno));
  return {};
}

Result<std::filesystem::path> follow_links(std::filesystem::path file) {
  // As many links as the kernel itself follows before it gives up (ELOOP).
  for (int hops = 0; hops <= 40; ++hops) {
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0) {
      if (errno == ENOENT) return file;  // nothing there yet: the file is created here
      return fail(os_error_text(errno));
    }
    if (!S_ISLNK(st.st_mode)) return file;
    std::string target(st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : 256, '\0');
    for (;;) {
      const ssize_t n = ::readlink(file.c_str(), target.data(), target.size());
      if (n < 0) return fail(os_error_text(errno));
      if (static_cast<std::size_t>(n) < target.size()) {
        target.resize(static_cast<std::size_t>(n));
        break;
      }
      target.resize(target.size() * 2);  // the link grew meanwhile
    }
    const std::filesystem::path next(target);
    file = next.is_absolute() ? next : file.parent_path() / next;
  }
  return fail(os_error_text(ELOOP));
}

Status write_file_durably(const std::filesystem::path& target, std::string_view content,
                          std::optional<mode_t> wanted) {
  // A link stays a link (dotfiles kept elsewhere): the file it leads to is
  // the one replaced, beside itself.
  auto real = follow_links(target);
  if (!real) return fail(std::move(real.error()));
  const std::filesystem::path dir = real->parent_path().empty() ? "." : real->parent_path();
  // The leading dot keeps the temporary out of sight; the ".tmp" ending marks
  // it as debris for anyone cleaning up after a crash.
  std::string name = ".";
  name += real->filename().string();
  name += ".XXXXXX.tmp";
  std::string temp = (dir / name).string();
  Fd file(::mkostemps(temp.data(), 4, O_CLOEXEC));
  if (file.fd < 0) return fail(os_error_text(errno));

  auto abandon = [&](int err) {
    ::unlink(temp.c_str());
    return fail(os_error_text(err));
  };

  // Keep the permissions of the file being replaced; a new file gets the
  // usual rw-r--r-- rather than mkstemp's owner-only mode.
  struct stat old {};
  const mode_t mode = wanted                             ? *wanted
                      : ::stat(real->c_str(), &old) == 0 ? (old.st_mode & 07777)
                                                         : 0644;
  if (::fchmod(file.fd, mode) != 0) return abandon(errno);

  if (auto written = write_all(file.fd, content); !written) {
    ::unlink(temp.c_str());
    return written;
  }
  if (::fsync(file.fd) != 0) return abandon(errno);
  if (::close(file.release()) != 0) return abandon(errno);
  if (::rename(temp.c_str(), real->c_str()) != 0) return abandon(errno);
  return sync_directory(dir);
}

namespace {

// Sets a path's permissions without opening it; a failure is no error (see
// the header).
void set_mode(const std::filesystem::path& path, mode_t mode) {
  (void)::chmod(path.c_str(), mode);
}

}  // namespace

void restrict_to_owner(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return;
  if ((st.st_mode & 077) != 0) set_mode(path, st.st_mode & 07700);
}

void restrict_database_to_owner(const std::filesystem::path& file, bool created) {
  if (created) {
    set_mode(file, kPrivateFileMode);
  } else {
    restrict_to_owner(file);
  }
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    restrict_to_owner(file.string() + suffix);
  }
}

Status make_private_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  if (dir.has_parent_path()) std::filesystem::create_directories(dir.parent_path(), ec);
  if (ec) return fail(os_error_text(ec));
  if (::mkdir(dir.c_str(), kPrivateDirMode) == 0) {
    // The umask may have taken the owner's own bits.
    set_mode(dir, kPrivateDirMode);
    return {};
  }
  if (errno != EEXIST) return fail(os_error_text(errno));
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return fail(os_error_text(errno));
  if (!S_ISDIR(st.st_mode)) return fail(os_error_text(ENOTDIR));
  restrict_to_owner(dir);
  return {};
}

Status make_private_dirs(const std::filesystem::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return fail(os_error_text(ENOTDIR));
    return {};
  }
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto made = make_private_dirs(dir.parent_path()); !made) return made;
  }
  if (::mkdir(dir.c_str(), kPrivateDirMode) == 0) {
    set_mode(dir, kPrivateDirMode);
    return {};
  }
  if (errno == EEXIST) return {};  // made by another writer meanwhile
  return fail(os_error_text(errno));
}

}  // namespace zorvane
