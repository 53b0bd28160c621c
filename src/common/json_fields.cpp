/*
 * Copies the fields of one JSON object into the caller's variables, checking each type first. The
 * typed methods look keys up through find(), which gives null for an absent key and, once an error
 * is recorded, for every key. A caller can therefore read all fields in a row and ask status()
 * once at the end. Targets filled before the error keep their new values.
 */
#include "common/json_fields.h"

namespace zorvane {

void JsonFieldReader::boolean(const char* key, bool& out) {
  const Json* v = find(key);
  if (!v) return;
  if (!v->is_boolean()) return refuse(key, "布尔值", *v);
  out = v->get<bool>();
}

void JsonFieldReader::count(const char* key, std::uint64_t& out) {
  const Json* v = find(key);
  if (!v) return;
  if (v->is_number_unsigned()) {
    out = v->get<std::uint64_t>();
  } else if (v->is_number_integer() && v->get<std::int64_t>() >= 0) {
    out = static_cast<std::uint64_t>(v->get<std::int64_t>());
  } else {
    refuse(key, "0 到 18446744073709551615 之间的整数", *v);
  }
}

void JsonFieldReader::text(const char* key, std::string& out) {
  const Json* v = find(key);
  if (!v) return;
  if (!v->is_string()) return refuse(key, "字符串", *v);
  out = v->get<std::string>();
}

void JsonFieldReader::texts(const char* key, std::vector<std::string>& out) {
  const Json* v = find(key);
  if (!v) return;
  if (!v->is_array()) return refuse(key, "字符串数组", *v);
  // Collected aside, so a wrong item leaves the target untouched.
  std::vector<std::string> items;
  items.reserve(v->size());
  for (const Json& item : *v) {
    if (!item.is_string()) return refuse(key, "字符串数组", item);
    items.push_back(item.get<std::string>());
  }
  out = std::move(items);
}

void JsonFieldReader::object(const char* key, const std::function<void(JsonFieldReader&)>& fields) {
  const Json* v = find(key);
  if (!v) return;
  if (!v->is_object()) return refuse(key, "对象", *v);
  JsonFieldReader inner(*v);
  inner.prefix_ = prefix_ + key + ".";
  fields(inner);
  // Loses no earlier error: find() returned a key, so error_ was empty.
  error_ = std::move(inner.error_);
}

Status JsonFieldReader::status() const {
  if (error_.empty()) return {};
  return fail(error_);
}

const Json* JsonFieldReader::find(const char* key) {
  if (!error_.empty()) return nullptr;  // report the first error only
  auto it = object_.find(key);
  return it == object_.end() ? nullptr : &*it;
}

void JsonFieldReader::refuse(const char* key, const char* expected, const Json& got) {
  error_ = "键 " + prefix_ + key + " 需要" + expected + "，收到" + describe_json(got);
}

}  // namespace zorvane
