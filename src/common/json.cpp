#include "common/json.h"

namespace zorvane {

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
