// Diagnostic lines: one line per call, written with a single system call so
// lines from several threads never interleave. Successful automatic and
// tray snapshots go to standard output, failures and repairs to standard
// error; there is no log file.
#pragma once

#include <string_view>

namespace zorvane {

void log_out(std::string_view line);
void log_err(std::string_view line);

}  // namespace zorvane
