// Trimming of Unicode white space (the White_Space property: ASCII spaces and
// controls \t\n\v\f\r, U+0085, the no-break spaces, U+1680, U+2000–U+200A,
// U+2028/9, U+205F and the ideographic space U+3000) from both ends of UTF-8
// text. Invalid UTF-8 is left as it is.
#pragma once

#include <string_view>

namespace zorvane {

std::string_view trim_unicode_space(std::string_view text);

// Whether a character has the Unicode White_Space property.
bool is_unicode_space(char32_t c);

}  // namespace zorvane
