/*
 * Reads the soft and hard limits, picks a finite target and writes only a higher soft value; it
 * returns 0 when the limits cannot be read.
 */
#include "common/open_files.h"

#include <fstream>

namespace zorvane {

rlim_t raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  rlim_t wanted = limit.rlim_max;
  if (wanted == RLIM_INFINITY) {
    // The kernel refuses a soft limit above fs.nr_open.
    std::ifstream nr_open("/proc/sys/fs/nr_open");
    unsigned long long most = 0;
    if (!(nr_open >> most) || most == 0) return limit.rlim_cur;
    wanted = static_cast<rlim_t>(most);
  }
  // Soft 1024 under hard 4096 becomes 4096; an unlimited or high enough soft limit stays.
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
    rlimit raised{wanted, limit.rlim_max};
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) return wanted;
  }
  return limit.rlim_cur;
}

}  // namespace zorvane
