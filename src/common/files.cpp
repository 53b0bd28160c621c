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

Status write_file_durably(const std::filesystem::path& target, std::string_view content) {
  const std::filesystem::path dir = target.parent_path().empty() ? "." : target.parent_path();
  // The leading dot keeps the temporary out of sight; the ".tmp" ending marks
  // it as debris for anyone cleaning up after a crash.
  std::string temp = (dir / ("." + target.filename().string() + ".XXXXXX.tmp")).string();
  Fd file(::mkostemps(temp.data(), 4, O_CLOEXEC));
  if (file.fd < 0) return fail(os_error_text(errno));

  auto abandon = [&](int err) {
    ::unlink(temp.c_str());
    return fail(os_error_text(err));
  };

  // Keep the permissions of the file being replaced; a new file gets the
  // usual rw-r--r-- rather than mkstemp's owner-only mode.
  struct stat old {};
  const mode_t mode = ::stat(target.c_str(), &old) == 0 ? (old.st_mode & 07777) : 0644;
  if (::fchmod(file.fd, mode) != 0) return abandon(errno);

  if (auto written = write_all(file.fd, content); !written) {
    ::unlink(temp.c_str());
    return written;
  }
  if (::fsync(file.fd) != 0) return abandon(errno);
  if (::close(file.release()) != 0) return abandon(errno);
  if (::rename(temp.c_str(), target.c_str()) != 0) return abandon(errno);
  return sync_directory(dir);
}

}  // namespace zorvane
