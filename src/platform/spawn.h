// Starting another program without a shell and without waiting for it.
//
// The program is looked up in PATH and gets the arguments exactly as given;
// its standard streams are closed (pointed at /dev/null). It runs as a
// grandchild that init adopts, so it never lingers as a zombie and nobody
// waits for it. Failure to start it: the operating system's text.
#pragma once

#include <string>
#include <vector>

#include "common/result.h"

namespace zorvane {

Status spawn_detached(const std::vector<std::string>& argv);

}  // namespace zorvane
