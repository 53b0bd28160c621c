// Diagnostic lines: one line per call, written with a single system call so
// lines from several threads never interleave. Successful automatic and
// tray snapshots go to standard output, failures and repairs to standard
// error; there is no log file.
//
// A front end may add sinks that see every line as well (the streams always
// get it): a sink runs on the thread that logs, after the line was written,
// and must not block or log itself. Adding and removing sinks is thread-safe;
// a removed sink is never called again once remove returns.
#pragma once

#include <functional>
#include <string_view>

namespace zorvane {

void log_out(std::string_view line);
void log_err(std::string_view line);

// The one line a program on a terminal redraws in place at the end of
// standard error (the command line's progress). Each call replaces it; a
// diagnostic line written while it shows clears it first, so the line
// starts at the margin and the status never ends up inside it (standard
// output and standard error share the terminal); the next status is drawn
// below. The text must fit the terminal's width and hold no line break.
// Only for a standard error that is a terminal.
void log_status(std::string_view text);
void log_status_clear();

enum class LogStream { kOut, kErr };
using LogSink = std::function<void(LogStream stream, std::string_view line)>;

// Keeps a sink for as long as it lives.
class LogSinkHandle {
 public:
  LogSinkHandle() = default;
  explicit LogSinkHandle(LogSink sink);
  ~LogSinkHandle();
  LogSinkHandle(LogSinkHandle&& other) noexcept : id_(other.id_) { other.id_ = 0; }
  LogSinkHandle& operator=(LogSinkHandle&& other) noexcept;
  LogSinkHandle(const LogSinkHandle&) = delete;
  LogSinkHandle& operator=(const LogSinkHandle&) = delete;

 private:
  unsigned long id_ = 0;
};

}  // namespace zorvane
