#include "common/json.h"

#include <charconv>

namespace zorvane {

namespace {

std::string library_text(const Json& value, int indent = -1) {
  return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

// Strings of printable ASCII without quote or backslash are written as
// they are; any other string is left to the library, which escapes and
// replaces as it does everywhere else.
void write_string(std::string& out, const std::string& text) {
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') {
      out += library_text(Json(text));
      return;
    }
  }
  out += '"';
  out += text;
  out += '"';
}

template <class Number>
void write_number(std::string& out, Number n) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  out.append(digits, end);
}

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
    default:  // floating point, binary: the library's form
      out += library_text(value);
      return;
  }
}

}  // namespace

std::string to_json_text(const Json& value, int indent) {
  if (indent >= 0) return library_text(value, indent);
  std::string out;
  write_value(out, value);
  return out;
}

std::string describe_json(const Json& value) {
  // Long values are cut: the description only has to point at the mistake.
  auto shown = [](const Json& v) {
    std::string text = to_json_text(v);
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
    default:
      return "无法识别的值";
  }
}

}  // namespace zorvane
