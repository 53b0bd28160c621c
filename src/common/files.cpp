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

Status write_file_durably(const std::filesystem::path& target, std::string_view content) {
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
  const mode_t mode = ::stat(real->c_str(), &old) == 0 ? (old.st_mode & 07777) : 0644;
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

}  // namespace zorvane
