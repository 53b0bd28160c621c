// The process's open-file limit.
//
// Many systems start programs with a soft limit of 1024 descriptors under a
// far higher hard limit. A program that watches and walks whole folder
// trees, hashes on several threads and keeps databases open can need more,
// so both programs raise the soft limit to the hard limit at start, as
// desktop programs commonly do. Call it once, before threads start.
#pragma once

#include <sys/resource.h>

namespace zorvane {

// Raises the soft RLIMIT_NOFILE to the hard limit; where the hard limit is
// unlimited, to the most the kernel allows a process (fs.nr_open). Returns
// the soft limit in force afterwards. Failures leave the limit as it was.
rlim_t raise_open_file_limit();

}  // namespace zorvane
