// Full Unicode lower-casing (ICU, root locale) of UTF-8 text.
#pragma once

#include <string>
#include <string_view>

namespace zorvane {

std::string lower_case(std::string_view text);

// Lower-cases `text` and finds `needle` (already lower-cased) in it; returns
// the byte offset in the original text of the character where the match
// begins, or npos. Lower-casing changes lengths both ways ("İ" grows,
// the Kelvin sign shrinks), so the position is mapped back through ICU's
// edit record.
std::size_t find_lower_cased(std::string_view text, std::string_view needle);

}  // namespace zorvane
