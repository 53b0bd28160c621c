// Settings: the user's preferences and the settings.json file.
//
// The record is plain data, copied whole by every user (App keeps the current
// one behind the settings lock). The file is read by the rule of
// common/json_fields.h, as the save_settings argument is (commands/wire.h):
// known keys must have the right JSON type and range, absent keys take their
// defaults, unknown keys are ignored, and any type or range error makes the
// whole object invalid.
// Nothing here locks or touches App; the functions are safe to call from any
// thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/result.h"

namespace zorvane {

// Which old versions pruning keeps (store/retention.h): every version
// younger than keep_all_hours, then the newest of each calendar day up to
// keep_daily_days, of each ISO week up to keep_weekly_weeks, of each month
// beyond. Off unless the user turns it on: nothing is ever removed by itself.
struct RetentionSettings {
  bool enabled = false;
  std::uint64_t keep_all_hours = 24;
  std::uint64_t keep_daily_days = 30;
  std::uint64_t keep_weekly_weeks = 52;

  bool operator==(const RetentionSettings&) const = default;
};

struct Settings {
  bool auto_snapshot_enabled = true;
  std::uint64_t debounce_secs = 3;
  std::uint64_t min_interval_secs = 600;
  std::uint64_t max_auto_file_size_mb = 100;
  std::vector<std::string> global_globs = {
      ".zorvane/", "node_modules/", ".git/", "*.tmp", "~$*", "*.log", "Thumbs.db", "desktop.ini"};
  bool compress_enabled = true;
  bool launch_on_startup = false;
  bool close_to_tray = true;
  std::string manual_hotkey = "Ctrl+Alt+S";
  RetentionSettings retention;

  bool operator==(const Settings&) const = default;
};

// The exact text of settings.json, keys in the order of the record:
// two-space indentation, array elements on their own lines indented by four,
// "[]" for an empty array, UTF-8 written as it is, and no line break after
// the closing brace.
std::string settings_file_text(const Settings& settings);

// Reads settings.json. A missing, unreadable, non-UTF-8 or invalid file gives
// the defaults, silently; the file is never touched.
Settings load_settings(const std::filesystem::path& file);
// The same for the text of such a file.
Settings settings_from_text(std::string_view text);

// Replaces settings.json durably (temporary file, flush, rename, flush the
// directory), so a crash never leaves a truncated file behind.
// Failure: the operating system's error text.
Status write_settings_file(const std::filesystem::path& file, const Settings& settings);

}  // namespace zorvane
