#include "common/log.h"

#include <string>

#include "common/files.h"

namespace zorvane {

namespace {

void write_line(int fd, std::string_view line) {
  std::string text(line);
  text += '\n';
  (void)write_all(fd, text);  // nowhere left to report a failure
}

}  // namespace

void log_out(std::string_view line) {
  write_line(1, line);
}
void log_err(std::string_view line) {
  write_line(2, line);
}

}  // namespace zorvane
