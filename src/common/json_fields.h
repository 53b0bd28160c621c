// The fields of a JSON object read by one strict rule: a key that is there
// must hold the right JSON type and range, an absent key keeps the value
// already in the target (its default), keys nobody asks for are ignored,
// and the first error makes the whole object invalid — later fields are not
// read. The settings file and the settings argument of save_settings are
// read this way.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace zorvane {

class JsonFieldReader {
 public:
  explicit JsonFieldReader(const Json& object) : object_(object) {}

  void boolean(const char* key, bool& out);
  void count(const char* key, std::uint64_t& out);  // 0 … 2^64 − 1
  void text(const char* key, std::string& out);
  void texts(const char* key, std::vector<std::string>& out);
  // A nested object read by the same rule; its errors name the key with its
  // parent's ("键 retention.keepAllHours 需要…").
  void object(const char* key, const std::function<void(JsonFieldReader&)>& fields);

  // The first error, naming the key: "键 debounceSecs 需要…，收到…".
  Status status() const;

 private:
  const Json* find(const char* key);
  void refuse(const char* key, const char* expected, const Json& got);

  const Json& object_;
  std::string prefix_;  // "retention." inside a nested object
  std::string error_;
};

}  // namespace zorvane
