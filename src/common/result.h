// Result: the one way a fallible operation reports back.
//
// A failure is exactly one message string — a fixed text of the program, such
// a text with values filled in, or the underlying SQLite / operating-system
// text unchanged. No exception crosses a module boundary; library exceptions
// are caught at the edge and turned into the message.
#pragma once

#include <expected>
#include <string>

namespace zorvane {

template <class T>
using Result = std::expected<T, std::string>;

using Status = Result<void>;

// Shorthand for returning a failure: `return fail("该目录已在管理中");`
inline std::unexpected<std::string> fail(std::string message) {
  return std::unexpected<std::string>(std::move(message));
}

}  // namespace zorvane
