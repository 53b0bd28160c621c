/*
 * Starts a program through a double fork: the middle process exits at once and is reaped here,
 * while the grandchild execs the program and a pipe carries any errno value back to the caller.
 */
#include "platform/spawn.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "common/os_error.h"

namespace zorvane {

Status spawn_detached(const std::vector<std::string>& argv) {
  if (argv.empty()) return fail(os_error_text(EINVAL));
  // Built before the fork, because allocating in the child would not be async-signal-safe; the
  // pointers borrow argv's strings.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  // The grandchild reports a failed exec through this pipe; a successful
  // exec closes it (close-on-exec) and the read sees end of file.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return fail(os_error_text(errno));
  const pid_t child = ::fork();
  if (child < 0) {
    // Saved first, since close may overwrite errno.
    const int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    return fail(os_error_text(err));
  }
  if (child == 0) {
    // Only async-signal-safe calls from here on.
    ::close(report[0]);
    if (::setsid() < 0) ::_exit(127);
    const pid_t grandchild = ::fork();
    if (grandchild < 0) {
      const int err = errno;
      (void)!::write(report[1], &err, sizeof err);
      ::_exit(127);
    }
    if (grandchild > 0) ::_exit(0);
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    ::execvp(args[0], args.data());
    const int err = errno;
    (void)!::write(report[1], &err, sizeof err);
    ::_exit(127);
  }
  ::close(report[1]);
  // Returns quickly, as this child exits right after its own fork.
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int err = 0;
  ssize_t n;
  // End of file comes only once every write end is closed, including the parent's copy above.
  while ((n = ::read(report[0], &err, sizeof err)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  // A whole int means failure, such as ENOENT for a program not found in PATH.
  if (n == static_cast<ssize_t>(sizeof err)) return fail(os_error_text(err));
  return {};
}

}  // namespace zorvane
