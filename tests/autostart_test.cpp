// Starting at login: the XDG autostart entry that launchOnStartup writes and
// removes, its location, and the quoting of the program path in it.
#include "platform/linux/autostart.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "common/json.h"
#include "testkit.h"

namespace zorvane {
namespace {

using testing::read_file;
using testing::run_process;
using testing::TempDir;
using testing::write_file;

std::function<const char*(const char*)> env_of(const std::map<std::string, std::string>& vars) {
  return [vars](const char* name) -> const char* {
    auto it = vars.find(name);
    return it == vars.end() ? nullptr : it->second.c_str();
  };
}

TEST(Autostart, EntryLivesInTheUsersConfigDirectory) {
  struct Case {
    std::map<std::string, std::string> env;
    std::optional<std::string> path;
  };
  const Case cases[] = {
      {{{"XDG_CONFIG_HOME", "/c"}, {"HOME", "/h"}}, "/c/autostart/com.zorvane.app.desktop"},
      {{{"XDG_CONFIG_HOME", ""}, {"HOME", "/h"}}, "/h/.config/autostart/com.zorvane.app.desktop"},
      {{{"XDG_CONFIG_HOME", "rel"}, {"HOME", "/h"}},
       "/h/.config/autostart/com.zorvane.app.desktop"},
      {{{"HOME", "/h"}}, "/h/.config/autostart/com.zorvane.app.desktop"},
      {{{"HOME", "relative"}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto path = autostart_entry_path(env_of(c.env));
    EXPECT_EQ(path ? std::optional(path->string()) : std::nullopt, c.path);
  }
}

// The program path is quoted by the entry's rules: inside double quotes a
// backslash escapes " ` $ and \, and as a string value every backslash is
// doubled again; % starts a field code, so it is doubled.
TEST(Autostart, ProgramPathIsQuotedForTheExecKey) {
  const std::pair<std::string, std::string> cases[] = {
      {"/usr/bin/zorvane", R"(Exec="/usr/bin/zorvane" --hidden)"},
      {"/opt/my apps/zorvane", R"(Exec="/opt/my apps/zorvane" --hidden)"},
      {"/x/a\"b$c`d\\e%f/zorvane", R"(Exec="/x/a\\"b\\$c\\`d\\\\e%%f/zorvane" --hidden)"},
      {"/家/程序/zorvane", R"(Exec="/家/程序/zorvane" --hidden)"},
  };
  TempDir dir;
  for (const auto& [program, exec] : cases) {
    const std::string entry = autostart_entry(program);
    EXPECT_NE(entry.find("\n" + exec + "\n"), std::string::npos) << entry;
    // The desktop's own validator agrees, where it is installed.
    if (std::system("command -v desktop-file-validate >/dev/null 2>&1") == 0) {
      write_file(dir / "com.zorvane.app.desktop", entry);
      const std::map<std::string, std::string> env = {{"PATH", std::getenv("PATH")}};
      auto r = run_process({"/bin/sh", "-c", "desktop-file-validate \"$0\"",
                            (dir / "com.zorvane.app.desktop").string()},
                           env);
      EXPECT_EQ(r.exit_code, 0) << program << "\n" << r.out << r.err;
    }
  }
}

TEST(Autostart, EnablingWritesTheEntryAndDisablingRemovesIt) {
  TempDir dir;
  auto env = env_of({{"XDG_CONFIG_HOME", (dir / "config").string()}});
  const auto entry = dir / "config/autostart/com.zorvane.app.desktop";

  ASSERT_TRUE(set_autostart(false, env));  // nothing to remove is fine
  EXPECT_FALSE(std::filesystem::exists(entry));
  ASSERT_TRUE(set_autostart(true, env));
  EXPECT_EQ(read_file(entry), autostart_entry(desktop_program()));
  ASSERT_TRUE(set_autostart(true, env));  // again: replaced, not doubled
  EXPECT_EQ(read_file(entry), autostart_entry(desktop_program()));
  ASSERT_TRUE(set_autostart(false, env));
  EXPECT_FALSE(std::filesystem::exists(entry));

  write_file(dir / "file", "x");
  auto blocked = set_autostart(true, env_of({{"XDG_CONFIG_HOME", (dir / "file").string()}}));
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), "Not a directory (os error 20)");
}

// Through save_settings, as the settings page saves it: the entry follows the
// switch; when it cannot be written the settings are saved all the same and
// the message says what failed.
TEST(Autostart, SaveSettingsFollowsTheSwitch) {
  TempDir home;
  auto env = testing::cli_env(home.path());
  env["XDG_CONFIG_HOME"] = (home / "config").string();
  const auto entry = home / "config/autostart/com.zorvane.app.desktop";
  auto save = [&](bool on) {
    return run_process({ZORVANE_CLI_PATH, "call", "save_settings",
                        to_json_text(Json{{"settings", {{"launchOnStartup", on}}}})},
                       env);
  };

  auto r = save(true);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string text = read_file(entry);
  const std::filesystem::path beside =
      std::filesystem::path(ZORVANE_CLI_PATH).parent_path() / "zorvane";
  const std::string program = std::filesystem::exists(beside) ? beside.string() : "zorvane";
  EXPECT_NE(text.find("\nExec=\"" + program + "\" --hidden\n"), std::string::npos) << text;

  r = save(false);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_FALSE(std::filesystem::exists(entry));

  write_file(home / "blocker", "x");
  env["XDG_CONFIG_HOME"] = (home / "blocker").string();
  r = save(true);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.last_err_line(), "开机自动启动设置失败: Not a directory (os error 20)");
  r = run_process({ZORVANE_CLI_PATH, "call", "get_settings"}, env);
  EXPECT_NE(r.out.find("\"launchOnStartup\":true"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace zorvane
