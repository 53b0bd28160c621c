// JSON as the program speaks it: nlohmann's ordered_json, so objects keep the
// key order in which the records are specified.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace zorvane {

using Json = nlohmann::ordered_json;

// Compact text of a value (or indented by `indent` spaces). Text that is not
// valid UTF-8 (a file name from a foreign file system, say) is written with
// U+FFFD instead of failing. The compact form is written by a writer of our
// own that gives exactly nlohmann's text, faster for large lists of plain
// names and hashes.
std::string to_json_text(const Json& value, int indent = -1);

// A short description of a JSON value for messages: its type and, for
// scalars, the value itself (e.g. `字符串 "1"`, `小数 2.5`).
std::string describe_json(const Json& value);

}  // namespace zorvane
