#include "store/settings.h"

#include <optional>

#include "common/files.h"
#include "common/json_fields.h"

namespace zorvane {

namespace {

// settings.json holds the record as one object. The file is a stored format
// of its own: its keys are, today, those of the settings object on the wire
// (commands/wire.h), and they stay as they are whatever the wire becomes.
Json file_object(const Settings& s) {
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
  Json retention = Json::object();
  retention["enabled"] = s.retention.enabled;
  retention["keepAllHours"] = s.retention.keep_all_hours;
  retention["keepDailyDays"] = s.retention.keep_daily_days;
  retention["keepWeeklyWeeks"] = s.retention.keep_weekly_weeks;
  j["retention"] = std::move(retention);
  return j;
}

// The record of a file's object; nothing when a key is of the wrong type or
// out of range (absent keys keep their defaults, unknown ones are ignored).
std::optional<Settings> from_file_object(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  Settings s;
  JsonFieldReader read(value);
  read.boolean("autoSnapshotEnabled", s.auto_snapshot_enabled);
  read.count("debounceSecs", s.debounce_secs);
  read.count("minIntervalSecs", s.min_interval_secs);
  read.count("maxAutoFileSizeMb", s.max_auto_file_size_mb);
  read.texts("globalGlobs", s.global_globs);
  read.boolean("compressEnabled", s.compress_enabled);
  read.boolean("launchOnStartup", s.launch_on_startup);
  read.boolean("closeToTray", s.close_to_tray);
  read.text("manualHotkey", s.manual_hotkey);
  // Files written before retention existed have no such key and keep the
  // defaults (off).
  read.object("retention", [&](JsonFieldReader& r) {
    r.boolean("enabled", s.retention.enabled);
    r.count("keepAllHours", s.retention.keep_all_hours);
    r.count("keepDailyDays", s.retention.keep_daily_days);
    r.count("keepWeeklyWeeks", s.retention.keep_weekly_weeks);
  });
  if (!read.status()) return std::nullopt;
  return s;
}

}  // namespace

std::string settings_file_text(const Settings& settings) {
  // nlohmann's two-space pretty form is exactly the file format: nested array
  // elements land at four spaces, an empty array prints as "[]", and with
  // ensure_ascii off UTF-8 is written raw. dump() adds no final line break.
  return file_object(settings).dump(2, ' ', false);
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
  return from_file_object(parsed).value_or(Settings{});
}

Status write_settings_file(const std::filesystem::path& file, const Settings& settings) {
  return write_file_durably(file, settings_file_text(settings), kPrivateFileMode);
}

}  // namespace zorvane
