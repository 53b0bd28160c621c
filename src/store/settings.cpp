#include "store/settings.h"

#include "common/files.h"

namespace zorvane {

namespace {

// Each reader looks at one key: absent keeps the default already in `out`;
// present must be of the right type, else the whole object is refused.
class FieldReader {
 public:
  explicit FieldReader(const Json& object) : object_(object) {}

  void boolean(const char* key, bool& out) {
    const Json* v = find(key);
    if (!v) return;
    if (!v->is_boolean()) return refuse(key, "布尔值", *v);
    out = v->get<bool>();
  }

  void count(const char* key, std::uint64_t& out) {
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

  void text(const char* key, std::string& out) {
    const Json* v = find(key);
    if (!v) return;
    if (!v->is_string()) return refuse(key, "字符串", *v);
    out = v->get<std::string>();
  }

  void texts(const char* key, std::vector<std::string>& out) {
    const Json* v = find(key);
    if (!v) return;
    if (!v->is_array()) return refuse(key, "字符串数组", *v);
    std::vector<std::string> items;
    items.reserve(v->size());
    for (const Json& item : *v) {
      if (!item.is_string()) return refuse(key, "字符串数组", item);
      items.push_back(item.get<std::string>());
    }
    out = std::move(items);
  }

  Status status() const {
    if (error_.empty()) return {};
    return fail(error_);
  }

 private:
  const Json* find(const char* key) {
    if (!error_.empty()) return nullptr;  // report the first error only
    auto it = object_.find(key);
    return it == object_.end() ? nullptr : &*it;
  }
  void refuse(const char* key, const char* expected, const Json& got) {
    error_ = std::string("键 ") + key + " 需要" + expected + "，收到" + describe_json(got);
  }

  const Json& object_;
  std::string error_;
};

}  // namespace

Result<Settings> settings_from_json(const Json& value) {
  if (!value.is_object()) return fail("需要设置对象，收到" + describe_json(value));
  Settings s;
  FieldReader read(value);
  read.boolean("autoSnapshotEnabled", s.auto_snapshot_enabled);
  read.count("debounceSecs", s.debounce_secs);
  read.count("minIntervalSecs", s.min_interval_secs);
  read.count("maxAutoFileSizeMb", s.max_auto_file_size_mb);
  read.texts("globalGlobs", s.global_globs);
  read.boolean("compressEnabled", s.compress_enabled);
  read.boolean("launchOnStartup", s.launch_on_startup);
  read.boolean("closeToTray", s.close_to_tray);
  read.text("manualHotkey", s.manual_hotkey);
  if (auto st = read.status(); !st) return fail(std::move(st.error()));
  return s;
}

Json settings_to_json(const Settings& s) {
  Json j = Json::object();
  j["autoSnapshotEnabled"] = s.auto_snapshot_enabled;
  j["debounceSecs"] = s.debounce_secs;
  j["minIntervalSecs"] = s.min_interval_secs;
  j["maxAutoFileSizeMb"] = s.max_auto_file_size_mb;
  j["globalGlobs"] = s.global_globs;
  j["compressEnabled"] = s.compress_enabled;
  j["launchOnStartup"] = s.launch_on_startup;
  j["closeToTray"] = s.close_to_tray;
  j["manualHotkey"] = s.manual_hotkey;
  return j;
}

std::string settings_file_text(const Settings& settings) {
  // nlohmann's two-space pretty form is exactly the file format: nested array
  // elements land at four spaces, an empty array prints as "[]", and with
  // ensure_ascii off UTF-8 is written raw. dump() adds no final line break.
  return settings_to_json(settings).dump(2, ' ', false);
}

Settings load_settings(const std::filesystem::path& file) {
  auto read = read_whole_file(file);
  if (!read) return Settings{};
  return settings_from_text(*read);
}

Settings settings_from_text(std::string_view text) {
  // A byte-order mark is not JSON white space; the parser would skip it
  // silently, so refuse it here like any other stray byte before the object.
  if (text.starts_with("\xEF\xBB\xBF")) return Settings{};
  // The parser checks UTF-8 inside strings; any other non-ASCII byte is a
  // syntax error. Only white space may follow the object.
  Json parsed = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return Settings{};
  auto settings = settings_from_json(parsed);
  return settings ? *settings : Settings{};
}

Status write_settings_file(const std::filesystem::path& file, const Settings& settings) {
  return write_file_durably(file, settings_file_text(settings), kPrivateFileMode);
}

}  // namespace zorvane
