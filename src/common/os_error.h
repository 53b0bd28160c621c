// Operating-system error texts, as users see them.
//
// A file-system or process failure is reported with the system's own text and
// its error number, e.g. "No space left on device (os error 28)".
#pragma once

#include <string>
#include <system_error>

namespace zorvane {

std::string os_error_text(int errnum);
std::string os_error_text(const std::error_code& ec);

}  // namespace zorvane
