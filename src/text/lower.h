// Full Unicode lower-casing (ICU, root locale) of UTF-8 text.
#pragma once

#include <string>
#include <string_view>

namespace zorvane {

std::string lower_case(std::string_view text);

}  // namespace zorvane
