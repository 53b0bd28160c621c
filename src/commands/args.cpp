/*
 * Turns a request's JSON arguments into typed values and hands them back by key. decode_args walks
 * the command's specs in order and passes decode_one a pointer to each value, null when the key is
 * absent. decode_one returns a variant or a bare reason, which decode_args wraps with the command
 * and key. The optional accessors later read those variants through find, where the empty
 * alternative (monostate) means that the caller gave nothing.
 */
#include "commands/args.h"

#include <limits>
#include <stdexcept>

#include "commands/wire.h"
#include "common/fill.h"

namespace zorvane {

namespace {

// Why a value does not fit the expected type.
std::string mismatch(const char* expected, const Json& got) {
  return std::string("需要") + expected + "，收到" + describe_json(got);
}

// Optional types either yield the empty value or recurse once with their plain type, so the second
// switch handles required types only.
Result<Args::Value> decode_one(ArgType type, const Json* value) {
  const bool present = value != nullptr && !value->is_null();
  switch (type) {
    case ArgType::kOptionalString:
      return present ? decode_one(ArgType::kString, value) : Args::Value{};
    case ArgType::kOptionalInteger:
      return present ? decode_one(ArgType::kInteger, value) : Args::Value{};
    case ArgType::kOptionalBoolean:
      return present ? decode_one(ArgType::kBoolean, value) : Args::Value{};
    default:
      break;
  }
  // Only an absent key is reported as missing. An explicit null for a required string goes on and
  // fails as a type mismatch instead.
  if (value == nullptr) return fail("缺少该参数");
  const Json& v = *value;
  switch (type) {
    case ArgType::kString:
      if (v.is_string()) return Args::Value{v.get<std::string>()};
      return fail(mismatch("字符串", v));
    case ArgType::kInteger:
      // is_number_integer is also true for unsigned values, so these are split off and
      // range-checked before the cast: -5 passes here, 5 passes below, and 9223372036854775808 is
      // refused rather than wrapping to a negative number.
      if (v.is_number_integer() && !v.is_number_unsigned())
        return Args::Value{v.get<std::int64_t>()};
      if (v.is_number_unsigned() &&
          v.get<std::uint64_t>() <=
              static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return Args::Value{static_cast<std::int64_t>(v.get<std::uint64_t>())};
      }
      return fail(mismatch("有符号 64 位范围内的整数", v));
    case ArgType::kBoolean:
      if (v.is_boolean()) return Args::Value{v.get<bool>()};
      return fail(mismatch("布尔值", v));
    case ArgType::kStringArray: {
      if (!v.is_array()) return fail(mismatch("字符串数组", v));
      std::vector<std::string> items;
      items.reserve(v.size());
      for (std::size_t i = 0; i < v.size(); ++i) {
        if (!v[i].is_string()) {
          // Positions count from one: ["a", 2] names element 2.
          return fail(fill("需要字符串数组，第 {} 个元素是{}", i + 1, describe_json(v[i])));
        }
        items.push_back(v[i].get<std::string>());
      }
      return Args::Value{std::move(items)};
    }
    case ArgType::kSettings: {
      auto settings = settings_from_json(v);
      if (!settings) return fail(std::move(settings.error()));
      return Args::Value{std::move(*settings)};
    }
    default:
      return fail("未知的参数类型");
  }
}

}  // namespace

// The reference points into values_, so a later add may invalidate it.
const Args::Value& Args::find(std::string_view key) const {
  for (const auto& [k, v] : values_) {
    if (k == key) return v;
  }
  throw std::logic_error("command reads an argument it did not declare: " + std::string(key));
}

std::optional<std::string> Args::optional_string(std::string_view key) const {
  const Value& v = find(key);
  if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
  return std::get<std::string>(v);
}

std::optional<std::int64_t> Args::optional_integer(std::string_view key) const {
  const Value& v = find(key);
  if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
  return std::get<std::int64_t>(v);
}

std::optional<bool> Args::optional_boolean(std::string_view key) const {
  const Value& v = find(key);
  if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
  return std::get<bool>(v);
}

Result<Args> decode_args(std::string_view command, std::span<const ArgSpec> specs,
                         const Json& arguments) {
  if (!arguments.is_object()) {
    return fail(fill("命令 {} 的参数必须是 JSON 对象，收到{}", command, describe_json(arguments)));
  }
  Args args;
  for (const ArgSpec& spec : specs) {
    auto it = arguments.find(spec.key);
    auto value = decode_one(spec.type, it == arguments.end() ? nullptr : &*it);
    if (!value) return fail(fill("命令 {} 的参数 {} 无效: {}", command, spec.key, value.error()));
    // Args keeps the key as a view, so the specs' key text must outlive it.
    args.add(spec.key, std::move(*value));
  }
  return args;
}

}  // namespace zorvane
