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

void write_line(LogStream stream, std::string_view line) {
  std::string text(line);
  text += '\n';
  (void)write_all(stream == LogStream::kOut ? 1 : 2, text);  // nowhere left to report a failure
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
