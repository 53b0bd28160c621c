// UTF-8 as the program checks it.
#pragma once

#include <string_view>

namespace zorvane {

// Whether the bytes are valid UTF-8 as a whole (no surrogates, no overlong
// forms, nothing past U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

}  // namespace zorvane
