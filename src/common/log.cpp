#include "common/log.h"

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

#include "common/files.h"
#include "common/mutex.h"

namespace zorvane {

namespace {

// The sinks are kept as an immutable map that is replaced whole on every
// change, so logging takes the lock only to copy one pointer. A sink removal
// waits for calls already running (the shared_mutex below), so a removed sink
// is never called afterwards.
using SinkMap = std::map<unsigned long, LogSink>;

struct Sinks {
  Mutex mutex;
  std::shared_ptr<const SinkMap> map GUARDED_BY(mutex) = std::make_shared<SinkMap>();
  unsigned long next_id GUARDED_BY(mutex) = 1;
  std::shared_mutex calling;  // held shared while sinks run, exclusive by removal
};

Sinks& sinks() {
  static Sinks* s = new Sinks;  // never destroyed: threads may log during exit
  return *s;
}

// The status line and the lines written around it: a line clears the
// status before it is written, both under this lock, so a status drawn by
// another thread comes wholly before the line or after it.
struct StatusLine {
  Mutex mutex;
  bool shown GUARDED_BY(mutex) = false;
};

StatusLine& status_line() {
  static StatusLine* s = new StatusLine;  // never destroyed, as the sinks
  return *s;
}

constexpr std::string_view kClearLine = "\r\x1b[K";

void write_line(LogStream stream, std::string_view line) {
  std::string text(line);
  text += '\n';
  {
    StatusLine& st = status_line();
    MutexLock lock(st.mutex);
    if (st.shown) {
      (void)write_all(2, kClearLine);
      st.shown = false;
    }
    (void)write_all(stream == LogStream::kOut ? 1 : 2, text);  // nowhere left to report a failure
  }
  Sinks& s = sinks();
  std::shared_ptr<const SinkMap> current;
  {
    MutexLock lock(s.mutex);
    current = s.map;
  }
  if (current->empty()) return;
  std::shared_lock calling(s.calling);
  for (const auto& [id, sink] : *current) sink(stream, line);
}

}  // namespace

void log_status(std::string_view text) {
  std::string drawn(kClearLine);
  drawn += text;
  StatusLine& st = status_line();
  MutexLock lock(st.mutex);
  (void)write_all(2, drawn);
  st.shown = true;
}

void log_status_clear() {
  StatusLine& st = status_line();
  MutexLock lock(st.mutex);
  if (!st.shown) return;
  (void)write_all(2, kClearLine);
  st.shown = false;
}

void log_out(std::string_view line) {
  write_line(LogStream::kOut, line);
}
void log_err(std::string_view line) {
  write_line(LogStream::kErr, line);
}

LogSinkHandle::LogSinkHandle(LogSink sink) {
  Sinks& s = sinks();
  MutexLock lock(s.mutex);
  auto next = std::make_shared<SinkMap>(*s.map);
  id_ = s.next_id++;
  next->emplace(id_, std::move(sink));
  s.map = std::move(next);
}

LogSinkHandle::~LogSinkHandle() {
  if (id_ == 0) return;
  Sinks& s = sinks();
  {
    MutexLock lock(s.mutex);
    auto next = std::make_shared<SinkMap>(*s.map);
    next->erase(id_);
    s.map = std::move(next);
  }
  std::unique_lock wait_for_running_calls(s.calling);
}

LogSinkHandle& LogSinkHandle::operator=(LogSinkHandle&& other) noexcept {
  if (this != &other) {
    LogSinkHandle dropped(std::move(*this));
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

}  // namespace zorvane
