/*
 * Writes each line straight to standard output or standard error, adding the newline to the text
 * first so that line and ending normally leave in one write.
 */
#include "app/log.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace zorvane {

namespace {

void write_line(int fd, std::string_view line) {
  std::string text(line);
  text += '\n';
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report it
    }
    // After a partial write, say 3 of 10 bytes, the loop resumes at the fourth.
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace

void log_out(std::string_view line) {
  write_line(1, line);
}
void log_err(std::string_view line) {
  write_line(2, line);
}

}  // namespace zorvane
