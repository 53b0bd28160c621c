// fill: inserts values into the program's message templates.
//
// The system's messages are written as templates in which each "{}" marks an
// inserted value, in order ("快捷键 {} 格式无效: {}"). Keeping the templates
// verbatim in the code makes them easy to compare with what users see.
// Surplus values are dropped; a "{}" without a value stays as it is.
#pragma once

#include <concepts>
#include <string>
#include <string_view>

namespace zorvane {

namespace detail {
inline std::string as_text(std::string_view s) {
  return std::string(s);
}
inline std::string as_text(const std::string& s) {
  return s;
}
inline std::string as_text(const char* s) {
  return s;
}
template <std::integral T>
requires(!std::same_as<T, bool> && !std::same_as<T, char>) std::string as_text(T v) {
  return std::to_string(v);
}
}  // namespace detail

template <class... Values>
std::string fill(std::string_view tmpl, const Values&... values) {
  const std::string texts[] = {std::string(), detail::as_text(values)...};
  std::string out;
  out.reserve(tmpl.size() + 32);
  std::size_t next = 1;
  for (std::size_t i = 0; i < tmpl.size(); ++i) {
    if (tmpl[i] == '{' && i + 1 < tmpl.size() && tmpl[i + 1] == '}' && next <= sizeof...(Values)) {
      out += texts[next++];
      ++i;
    } else {
      out += tmpl[i];
    }
  }
  return out;
}

}  // namespace zorvane
