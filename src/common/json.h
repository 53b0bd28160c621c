// JSON as the program speaks it: nlohmann's ordered_json, so objects keep the
// key order in which the records are specified.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace zorvane {

using Json = nlohmann::ordered_json;

// Compact text of a value (or indented by `indent` spaces). Text that is not
// valid UTF-8 (a file name from a foreign file system, say) is written with
// U+FFFD instead of failing. The compact form is written by a writer of our
// own that gives exactly nlohmann's text, faster for large lists of plain
// names and hashes.
std::string to_json_text(const Json& value, int indent = -1);

// Appends `text` as a JSON string, and a number, exactly as to_json_text
// writes them.
void append_json_string(std::string& out, std::string_view text);
void append_json_number(std::string& out, std::int64_t n);
void append_json_number(std::string& out, std::uint64_t n);

// JSON text already written, carried as a value: a long result (the file
// list of a large folder) is written straight to text instead of being built
// as a tree and then written. to_json_text writes it as it is, wherever it
// sits in a value; code that looks inside a result calls expanded() first.
// An array whose items are written in `runs`: each run one or more items
// separated by commas, none empty, each item valid JSON.
Json prewritten_array(const std::vector<std::string>& runs);
bool is_prewritten_json(const Json& value);
// The text of a pre-written value.
std::string_view prewritten_text(const Json& value);

// The value with every pre-written part parsed into a tree.
Json expanded(const Json& value);

// A short description of a JSON value for messages: its type and, for
// scalars, the value itself (e.g. `字符串 "1"`, `小数 2.5`).
std::string describe_json(const Json& value);

}  // namespace zorvane
