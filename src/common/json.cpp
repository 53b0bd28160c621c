/*
 * Turns JSON values into text and into short descriptions for messages. Compact text comes from a
 * recursive writer that appends to one string and leaves floating-point numbers and strings that
 * are not UTF-8 to the library's dump. Indented text comes from dump alone, once expanded() has
 * parsed the pre-written parts. Those parts are binary values with a private subtype, whose bytes
 * the compact writer copies unread. The exported append functions share its string and number
 * writers, so their output agrees with it.
 */
#include "common/json.h"

#include <charconv>

#include "common/utf8.h"

namespace zorvane {

namespace {

// Pre-written text travels as a binary value of this subtype; nothing else
// in the program makes binary values.
constexpr std::uint64_t kPrewritten = 0x7a6a;

// The replace handler matters: by default dump throws on text that is not UTF-8. A negative indent
// gives the compact form.
std::string library_text(const Json& value, int indent = -1) {
  return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

// Valid UTF-8 is written as it is, with quote, backslash and control
// characters escaped as the library escapes them; any other text is left to
// the library, which replaces what is not UTF-8.
void write_string(std::string& out, std::string_view text) {
  // The whole text is checked first because the loop below copies bytes without looking at their
  // encoding.
  if (!is_valid_utf8(text)) {
    out += library_text(Json(std::string(text)));
    return;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t plain = 0;  // start of the run not yet written
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The unsigned type lets the bytes of multi-byte characters (0x80 and up) pass as plain. For
    // a"b the run a is flushed at the quote, plain moves to 2, and the append after the loop
    // writes b.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + plain, i - plain);
    plain = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default: {
        const char escaped[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        out.append(escaped, sizeof escaped);
      }
    }
  }
  out.append(text.data() + plain, text.size() - plain);
  out += '"';
}

template <class Number>
void write_number(std::string& out, Number n) {
  // A 64-bit integer takes at most 20 characters, sign included, so to_chars cannot run out of
  // room and its error code is not looked at.
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  // Pointer and length: libstdc++ takes an iterator pair through its
  // general replace, which clang builds run many times slower (hundreds of
  // times under AddressSanitizer).
  out.append(digits, static_cast<std::size_t>(end - digits));
}

// Recurses once per level of nesting. Signed and unsigned integers are separate cases so that
// numbers above 2^63 − 1 keep their value.
void write_value(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      out += "null";
      return;
    case Json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_integer:
      write_number(out, value.get<Json::number_integer_t>());
      return;
    case Json::value_t::number_unsigned:
      write_number(out, value.get<Json::number_unsigned_t>());
      return;
    case Json::value_t::string:
      write_string(out, value.get_ref<const std::string&>());
      return;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const Json& item : value.get_ref<const Json::array_t&>()) {
        if (!first) out += ',';
        first = false;
        write_value(out, item);
      }
      out += ']';
      return;
    }
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, item] : value.get_ref<const Json::object_t&>()) {
        if (!first) out += ',';
        first = false;
        write_string(out, key);
        out += ':';
        write_value(out, item);
      }
      out += '}';
      return;
    }
    case Json::value_t::binary:
      // Both branches become a string_view; the library's temporary string lives until the append
      // is done.
      out += is_prewritten_json(value) ? prewritten_text(value) : library_text(value);
      return;
    default:  // floating point: the library's form
      out += library_text(value);
      return;
  }
}

}  // namespace

std::string to_json_text(const Json& value, int indent) {
  // dump would write a pre-written part as a binary value, not as the array it stands for, so it
  // is parsed first.
  if (indent >= 0) return library_text(expanded(value), indent);
  std::string out;
  write_value(out, value);
  return out;
}

void append_json_string(std::string& out, std::string_view text) {
  write_string(out, text);
}

void append_json_number(std::string& out, std::int64_t n) {
  write_number(out, n);
}

void append_json_number(std::string& out, std::uint64_t n) {
  write_number(out, n);
}

Json prewritten_array(const std::vector<std::string>& runs) {
  // Two brackets and one comma per run, one more than needed: runs "1,2" and "3" reserve 8 bytes
  // for the 7 of [1,2,3]. No runs give [].
  std::size_t size = 2 + runs.size();
  for (const std::string& run : runs) size += run.size();
  std::vector<std::uint8_t> text;
  text.reserve(size);
  auto append = [&](std::string_view part) {
    text.insert(text.end(), reinterpret_cast<const std::uint8_t*>(part.data()),
                reinterpret_cast<const std::uint8_t*>(part.data()) + part.size());
  };
  append("[");
  for (std::size_t i = 0; i < runs.size(); ++i) {
    if (i != 0) append(",");
    append(runs[i]);
  }
  append("]");
  return Json::binary(std::move(text), kPrewritten);
}

// The view points into the value's own bytes, so the value must outlive it unchanged. get_binary
// throws for a value that is not binary.
std::string_view prewritten_text(const Json& value) {
  const auto& bytes = value.get_binary();
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

bool is_prewritten_json(const Json& value) {
  return value.is_binary() && value.get_binary().has_subtype() &&
         value.get_binary().subtype() == kPrewritten;
}

// Builds a new tree and leaves the argument alone. Parsed text is not searched again, since JSON
// text cannot hold a binary value; parse throws if the runs were not valid JSON.
Json expanded(const Json& value) {
  if (is_prewritten_json(value)) {
    const auto& bytes = value.get_binary();
    return Json::parse(bytes.begin(), bytes.end());
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const Json& item : value) out.push_back(expanded(item));
    return out;
  }
  if (value.is_object()) {
    Json out = Json::object();
    for (const auto& [key, item] : value.items()) out[key] = expanded(item);
    return out;
  }
  return value;
}

std::string describe_json(const Json& value) {
  // Long values are cut: the description only has to point at the mistake.
  auto shown = [](const Json& v) {
    std::string text = to_json_text(v);
    // Counted in bytes: 60 stay whole, while 61 become 57 and three dots.
    if (text.size() > 60) text = text.substr(0, 57) + "...";
    return text;
  };
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "布尔值 " + shown(value);
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "整数 " + shown(value);
    case Json::value_t::number_float:
      return "小数 " + shown(value);
    case Json::value_t::string:
      return "字符串 " + shown(value);
    case Json::value_t::array:
      return "数组";
    case Json::value_t::object:
      return "对象";
    // Binary values end here, so a pre-written array is called an array only after expanded().
    default:
      return "无法识别的值";
  }
}

}  // namespace zorvane
