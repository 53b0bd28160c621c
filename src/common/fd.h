// Fd: an owned file descriptor, closed when it goes.
#pragma once

#include <unistd.h>

#include <utility>

namespace zorvane {

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      if (fd >= 0) ::close(fd);
      fd = std::exchange(o.fd, -1);
    }
    return *this;
  }
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  // Gives up ownership (to close it oneself and see the error).
  int release() { return std::exchange(fd, -1); }
};

}  // namespace zorvane
