// Decoding of command arguments.
//
// Every command names its arguments in a fixed order with a type each; the
// decoder checks them in that order before anything of the command runs and
// stops at the first one that is missing or of the wrong JSON type. Types are
// strict: an integer is a JSON integer in the signed 64-bit range (2.5, "1"
// and true are not), "… or null" accepts the key absent, null or the type, and
// keys no argument names are ignored. The failure message names the argument
// and the command: "命令 get_diff 的参数 fromSeq 无效: 需要整数，收到字符串 \"1\"".
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "store/settings.h"

namespace zorvane {

enum class ArgType {
  kString,
  kInteger,
  kBoolean,
  kStringArray,
  kSettings,  // a JSON object of the settings record
  kOptionalString,
  kOptionalInteger,
  kOptionalBoolean,
};

struct ArgSpec {
  std::string_view key;
  ArgType type;
};

// The decoded arguments of one request. The accessors are typed; asking for a
// key the command did not declare, or with another type, is a programming
// error and throws (the dispatcher turns it into a message).
class Args {
 public:
  using Value = std::variant<std::monostate, std::string, std::int64_t, bool,
                             std::vector<std::string>, Settings>;

  const std::string& string(std::string_view key) const { return get<std::string>(key); }
  std::int64_t integer(std::string_view key) const { return get<std::int64_t>(key); }
  bool boolean(std::string_view key) const { return get<bool>(key); }
  const std::vector<std::string>& strings(std::string_view key) const {
    return get<std::vector<std::string>>(key);
  }
  const Settings& settings(std::string_view key) const { return get<Settings>(key); }
  std::optional<std::string> optional_string(std::string_view key) const;
  std::optional<std::int64_t> optional_integer(std::string_view key) const;
  std::optional<bool> optional_boolean(std::string_view key) const;

  void add(std::string_view key, Value value) { values_.emplace_back(key, std::move(value)); }

 private:
  const Value& find(std::string_view key) const;
  template <class T>
  const T& get(std::string_view key) const {
    return std::get<T>(find(key));
  }

  std::vector<std::pair<std::string_view, Value>> values_;
};

Result<Args> decode_args(std::string_view command, std::span<const ArgSpec> specs,
                         const Json& arguments);

}  // namespace zorvane
