/*
 * Checks how settings travel between the Settings struct, JSON and a file on disk. The tests pin
 * the written text exactly, then send values through writing and loading and compare whole
 * structs, so a lost field shows up as an inequality. Loading a file is expected to give usable
 * settings whatever it finds, while the JSON conversion beneath it reports an error that names the
 * key. Tests that touch the disk each work in temporary directories of their own and share no
 * state.
 */
#include "store/settings.h"

#include <gtest/gtest.h>

#include "commands/wire.h"
#include "testkit.h"

namespace zorvane {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Compared byte for byte: two-space indentation, one array element per line, and no newline after
// the closing brace. A changed default, a new key or a different key order has to be repeated
// here.
constexpr const char* kDefaultFileText =
    "{\n"
    "  \"autoSnapshotEnabled\": true,\n"
    "  \"debounceSecs\": 3,\n"
    "  \"minIntervalSecs\": 600,\n"
    "  \"maxAutoFileSizeMb\": 100,\n"
    "  \"globalGlobs\": [\n"
    "    \".zorvane/\",\n"
    "    \"node_modules/\",\n"
    "    \".git/\",\n"
    "    \"*.tmp\",\n"
    "    \"~$*\",\n"
    "    \"*.log\",\n"
    "    \"Thumbs.db\",\n"
    "    \"desktop.ini\"\n"
    "  ],\n"
    "  \"compressEnabled\": true,\n"
    "  \"launchOnStartup\": false,\n"
    "  \"closeToTray\": true,\n"
    "  \"manualHotkey\": \"Ctrl+Alt+S\",\n"
    "  \"retention\": {\n"
    "    \"enabled\": false,\n"
    "    \"keepAllHours\": 24,\n"
    "    \"keepDailyDays\": 30,\n"
    "    \"keepWeeklyWeeks\": 52\n"
    "  }\n"
    "}";

TEST(SettingsFile, DefaultsHaveTheExactFileFormat) {
  EXPECT_EQ(settings_file_text(Settings{}), kDefaultFileText);
}

TEST(SettingsFile, EmptyArrayRawUtf8AndLargeNumbers) {
  Settings s;
  s.global_globs = {};
  s.manual_hotkey = "中文\"\\";
  // This is 2^64-1. A detour through a double would round it to 18446744073709551616, and a signed
  // 64-bit integer cannot hold it.
  s.debounce_secs = 18446744073709551615ull;
  const std::string text = settings_file_text(s);
  // An empty array stays on its key's line, unlike the filled one in the default text.
  EXPECT_NE(text.find("  \"globalGlobs\": [],\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  \"manualHotkey\": \"中文\\\"\\\\\",\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  \"debounceSecs\": 18446744073709551615,\n"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("}"));
}

TEST(SettingsFile, WriteThenLoadRoundTrips) {
  TempDir dir;
  // Every field set below differs from its default, so one that the writer or the loader skips
  // cannot pass by chance.
  Settings s;
  s.auto_snapshot_enabled = false;
  s.debounce_secs = 0;
  s.min_interval_secs = 18446744073709551615ull;
  s.max_auto_file_size_mb = 0;
  s.global_globs = {"*.bak", "构建/"};
  s.compress_enabled = false;
  s.launch_on_startup = true;
  s.close_to_tray = false;
  // A hotkey of blanks alone must come back as the same three spaces, neither trimmed nor replaced
  // by the default.
  s.manual_hotkey = "   ";
  ASSERT_TRUE(write_settings_file(dir / "settings.json", s));
  EXPECT_EQ(read_file(dir / "settings.json"), settings_file_text(s));
  EXPECT_EQ(load_settings(dir / "settings.json"), s);
  // Only the file itself is left: no temporary debris.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                          std::filesystem::directory_iterator()),
            1);
}

TEST(SettingsFile, ALinkIsWrittenThroughAndStaysALink) {
  // settings.json kept with the dotfiles elsewhere, linked in several ways.
  struct Case {
    const char* name;
    // Empty stands for the absolute path of the real file, which is known only once the case has
    // its temporary directory.
    std::string link_text;  // what settings.json points at (relative to data/)
    std::string real;       // the file that must receive the settings (relative to dir)
    bool exists_before;
  };
  const Case cases[] = {
      {"relative", "../dotfiles/zorvane.json", "dotfiles/zorvane.json", true},
      {"absolute", "", "dotfiles/zorvane.json", true},
      {"dangling", "../dotfiles/new.json", "dotfiles/new.json", false},
      {"chain", "../dotfiles/hop", "dotfiles/zorvane.json", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::filesystem::create_directories(dir / "data");
    std::filesystem::create_directories(dir / "dotfiles");
    if (c.exists_before) write_file(dir / c.real, "{}");
    // Made in every case, but only "chain" goes through it: data/settings.json leads to
    // dotfiles/hop, which leads to dotfiles/zorvane.json. A relative link is resolved from the
    // directory that holds it, hence the bare file name.
    std::filesystem::create_symlink("zorvane.json", dir / "dotfiles/hop");
    const std::string link_text = c.link_text.empty() ? (dir / c.real).string() : c.link_text;
    std::filesystem::create_symlink(link_text, dir / "data/settings.json");

    Settings s;
    s.debounce_secs = 42;
    ASSERT_TRUE(write_settings_file(dir / "data/settings.json", s));
    // Renaming a finished temporary over this path would replace the link with a regular file. The
    // link must survive with its text unchanged.
    ASSERT_TRUE(std::filesystem::is_symlink(dir / "data/settings.json"));
    EXPECT_EQ(std::filesystem::read_symlink(dir / "data/settings.json"), link_text);
    // symlink_status does not follow links, so this shows that the target itself is a regular
    // file.
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(dir / c.real)));
    EXPECT_EQ(read_file(dir / c.real), settings_file_text(s));
    EXPECT_EQ(load_settings(dir / "data/settings.json"), s);
    // The temporary went beside the real file and is gone.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "data"),
                            std::filesystem::directory_iterator()),
              1);
  }
}

TEST(SettingsFile, LoadingFallsBackToAllDefaultsOnAnyFault) {
  struct Case {
    const char* name;
    std::string content;
  };
  // Wherever the content holds an object, it also sets closeToTray to false, against a default of
  // true. A loader that kept the good keys and dropped only the faulty one would therefore differ
  // from Settings{}.
  const Case cases[] = {
      {"wrongly typed value", R"({"debounceSecs": "10", "closeToTray": false})"},
      {"negative number", R"({"debounceSecs": -1, "closeToTray": false})"},
      {"fraction", R"({"debounceSecs": 2.5, "closeToTray": false})"},
      {"above 2^64-1", R"({"debounceSecs": 18446744073709551616, "closeToTray": false})"},
      {"non-string glob", R"({"globalGlobs": ["a", null], "closeToTray": false})"},
      {"retention not an object", R"({"retention": true, "closeToTray": false})"},
      {"retention number", R"({"retention": {"keepAllHours": -2}, "closeToTray": false})"},
      {"truncated", R"({"closeToTray": false)"},
      {"trailing text", R"({"closeToTray": false} x)"},
      {"two objects", R"({"closeToTray": false}{})"},
      {"byte-order mark", "\xEF\xBB\xBF{\"closeToTray\": false}"},
      {"invalid UTF-8", "{\"closeToTray\": false, \"manualHotkey\": \"\xFF\"}"},
      {"not an object", R"("closeToTray")"},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_file(dir / "settings.json", c.content);
    EXPECT_EQ(load_settings(dir / "settings.json"), Settings{}) << c.name;
    EXPECT_EQ(read_file(dir / "settings.json"), c.content)
        << c.name << ": file must stay untouched";
  }
  TempDir dir;
  // A missing file, and below it a directory in the file's place, count as faults too and give the
  // defaults.
  EXPECT_EQ(load_settings(dir / "missing.json"), Settings{});
  std::filesystem::create_directory(dir / "settings.json");
  EXPECT_EQ(load_settings(dir / "settings.json"), Settings{});
}

TEST(SettingsFile, LoadingFillsAbsentKeysAndIgnoresUnknownOnes) {
  TempDir dir;
  // Whitespace around the object is accepted, unlike the trailing text refused above. The largest
  // 64-bit value loads too, though one more is a fault.
  write_file(dir / "settings.json",
             "\n\t {\"debounceSecs\": 10, \"someFutureKey\": [1, {}], \"maxAutoFileSizeMb\": "
             "18446744073709551615} \r\n");
  Settings expected;
  expected.debounce_secs = 10;
  expected.max_auto_file_size_mb = 18446744073709551615ull;
  EXPECT_EQ(load_settings(dir / "settings.json"), expected);
}

TEST(SettingsFile, RetentionKeysLoadOneByOne) {
  // A file of an older release has no retention key; one that names only
  // some of its fields keeps the defaults of the others.
  Settings expected;
  expected.retention.enabled = true;
  expected.retention.keep_weekly_weeks = 8;
  EXPECT_EQ(settings_from_text(R"({"retention": {"enabled": true, "keepWeeklyWeeks": 8}})"),
            expected);
  // Without a retention key the whole group keeps its defaults.
  EXPECT_EQ(settings_from_text(R"({"closeToTray": true})").retention, RetentionSettings{});
}

TEST(SettingsJson, ANestedErrorNamesItsKeyWithItsParent) {
  // Here the fault is returned instead of being turned into defaults. The message gives the dotted
  // path, the accepted range and the value received, and its full wording is compared.
  auto parsed = settings_from_json(Json::parse(R"({"retention": {"keepDailyDays": "30"}})"));
  ASSERT_FALSE(parsed);
  EXPECT_EQ(
      parsed.error(),
      "键 retention.keepDailyDays 需要0 到 18446744073709551615 之间的整数，收到字符串 \"30\"");
}

TEST(SettingsJson, KeysComeInRecordOrder) {
  const Json json = settings_to_json(Settings{});
  std::vector<std::string> keys;
  for (const auto& [k, v] : json.items()) keys.push_back(k);
  // Comparing vectors makes the order count. Alphabetical order, for example, would put
  // closeToTray second.
  EXPECT_EQ(keys, (std::vector<std::string>{"autoSnapshotEnabled", "debounceSecs",
                                            "minIntervalSecs", "maxAutoFileSizeMb", "globalGlobs",
                                            "compressEnabled", "launchOnStartup", "closeToTray",
                                            "manualHotkey", "retention"}));
}

TEST(SettingsJson, TheFileHoldsTheObjectOfTheWire) {
  // Two formats, kept apart (a stored file must read back whatever the wire
  // becomes), which today are one: the same keys, values and order.
  Settings s;
  s.auto_snapshot_enabled = false;
  s.debounce_secs = 7;
  s.global_globs = {"*.bak"};
  s.manual_hotkey = "Ctrl+Shift+中";
  // Three distinct numbers, so that a mix-up of two fields in one direction of the conversion
  // would not compare equal.
  s.retention = {true, 1, 2, 3};
  EXPECT_EQ(Json::parse(settings_file_text(s)), settings_to_json(s));
  EXPECT_EQ(settings_from_json(settings_to_json(s)).value(), s);
  EXPECT_EQ(settings_from_text(settings_file_text(s)), s);
}

}  // namespace
}  // namespace zorvane
