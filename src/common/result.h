// Result: the one way a fallible operation reports back.
//
// A failure is exactly one message string — a fixed text of the program, such
// a text with values filled in, or the underlying SQLite / operating-system
// text unchanged. No exception crosses a module boundary; library exceptions
// are caught at the edge and turned into the message.
#pragma once

#include <expected>
#include <string>

#if !defined(__cpp_lib_expected)
// Clang 14, which builds the fuzz targets, cannot compile the standard
// library's std::expected; it gets the part of it this program uses.
#include "common/expected_lite.h"
#endif

namespace zorvane {

#if defined(__cpp_lib_expected)
template <class T>
using Result = std::expected<T, std::string>;
using Failure = std::unexpected<std::string>;
#else
template <class T>
using Result = expected_lite::Expected<T, std::string>;
using Failure = expected_lite::Unexpected<std::string>;
#endif

using Status = Result<void>;

// Shorthand for returning a failure: `return fail("该目录已在管理中");`
inline Failure fail(std::string message) {
  return Failure(std::move(message));
}

}  // namespace zorvane
