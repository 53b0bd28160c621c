// zorvane-cli call, driven as a user's script drives it: exit codes, the
// result on standard output, the message as the last line of standard error,
// and what ends up in the data directory.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "commands/wire.h"
#include "common/json.h"
#include "common/open_files.h"
#include "common/sqlite.h"
#include "file_changes.h"
#include "store/settings.h"
#include "testkit.h"

namespace zorvane {
namespace {

using testing::read_file;
using testing::run_cli;
using testing::TempDir;
using testing::write_file;

// The fixture is built anew for each test, so no settings carry over from one test to the next.
// Within a test each call is a separate run of the program, and what one call leaves for the next
// passes through files under `home`.
class Cli : public ::testing::Test {
 protected:
  testing::ProcessResult call(const std::string& command, const std::string& json = "") {
    std::vector<std::string> args = {"call", command};
    // An empty `json` leaves the argument out altogether, which is a different call from passing
    // "{}".
    if (!json.empty()) args.push_back(json);
    return run_cli(args, home.path());
  }
  std::filesystem::path settings_file() const { return home / "com.zorvane.app/settings.json"; }

  TempDir home;
};

TEST_F(Cli, GetSettingsPrintsTheDefaultsInKeyOrder) {
  auto r = call("get_settings");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Compared as raw text, because parsing first would hide the order of the keys. The adjacent
  // literals join into one line, and the newline at its end is part of the expected output.
  EXPECT_EQ(r.out, R"({"autoSnapshotEnabled":true,"debounceSecs":3,"minIntervalSecs":600,)"
                   R"("maxAutoFileSizeMb":100,"globalGlobs":[".zorvane/","node_modules/",".git/",)"
                   R"("*.tmp","~$*","*.log","Thumbs.db","desktop.ini"],"compressEnabled":true,)"
                   R"("launchOnStartup":false,"closeToTray":true,"manualHotkey":"Ctrl+Alt+S",)"
                   R"("retention":{"enabled":false,"keepAllHours":24,"keepDailyDays":30,)"
                   R"("keepWeeklyWeeks":52}})"
                   "\n");
  // Reading falls back to the defaults without writing them out.
  EXPECT_FALSE(std::filesystem::exists(settings_file()));
}

TEST_F(Cli, SaveSettingsWritesTheFileAndRoundTrips) {
  // `unknownKey` inside the settings and `extra` beside them are both accepted and have no effect:
  // the file must match a text built from the known fields alone.
  auto r = call("save_settings",
                R"({"settings":{"debounceSecs":10,"globalGlobs":[],"manualHotkey":"Alt+F5",)"
                R"("unknownKey":true},"extra":1})");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "null\n");

  // Starts from the defaults, since the fields the call left out are expected to hold them. The
  // empty glob list was given, so it must replace the default list and not count as absent.
  Settings expected;
  expected.debounce_secs = 10;
  expected.global_globs = {};
  expected.manual_hotkey = "Alt+F5";
  EXPECT_EQ(read_file(settings_file()), settings_file_text(expected));

  r = call("get_settings");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(Json::parse(r.out), settings_to_json(expected));
}

TEST_F(Cli, BadArgumentsFailBeforeAnythingIsWritten) {
  struct Case {
    const char* json;
    const char* message;
  };
  const Case cases[] = {
      {R"({"settings":{"debounceSecs":-1}})",
       "命令 save_settings 的参数 settings 无效: 键 debounceSecs 需要0 到 18446744073709551615 "
       "之间的整数，收到整数 -1"},
      {R"({"settings":{"debounceSecs":2.5}})",
       "命令 save_settings 的参数 settings 无效: 键 debounceSecs 需要0 到 18446744073709551615 "
       "之间的整数，收到小数 2.5"},
      {R"({})", "命令 save_settings 的参数 settings 无效: 缺少该参数"},
      {R"({"settings":null})", "命令 save_settings 的参数 settings 无效: 需要设置对象，收到null"},
      {R"([])", "命令 save_settings 的参数必须是 JSON 对象，收到数组"},
  };
  // No call in this loop succeeds, so a settings file found after any case would have been written
  // by a rejected one.
  for (const auto& c : cases) {
    auto r = call("save_settings", c.json);
    EXPECT_EQ(r.exit_code, 1) << c.json;
    EXPECT_EQ(r.last_err_line(), c.message) << c.json;
    EXPECT_EQ(r.out, "") << c.json;
    EXPECT_FALSE(std::filesystem::exists(settings_file())) << c.json;
  }
}

TEST_F(Cli, InvalidHotkeyIsReportedAfterTheSettingsAreSaved) {
  // The text after the last "+" is empty, so the hotkey names no key. The call fails with 1, yet
  // both fields must be found by the next run: exit code 1 does not mean here that nothing was
  // saved.
  auto r =
      call("save_settings", R"({"settings":{"manualHotkey":"Ctrl+Alt+","closeToTray":false}})");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.last_err_line(), "快捷键 Ctrl+Alt+ 格式无效: 最后一个“+”之后缺少按键");
  r = call("get_settings");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const Json saved = Json::parse(r.out);
  EXPECT_EQ(saved["manualHotkey"], "Ctrl+Alt+");
  EXPECT_EQ(saved["closeToTray"], false);

  // Spaces only: stored as they are, and no hotkey is not a failure.
  r = call("save_settings", R"({"settings":{"manualHotkey":"   "}})");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(Json::parse(call("get_settings").out)["manualHotkey"], "   ");
}

TEST_F(Cli, CorruptSettingsFileIsIgnoredAndLeftUntouched) {
  // The closing brace is missing, so the text as a whole does not parse. `closeToTray` reads as
  // false before the break, but the expected result has the default true: nothing is salvaged from
  // the part that could be read.
  const std::string corrupt = R"({"debounceSecs": "10", "closeToTray": false)";
  write_file(settings_file(), corrupt);
  auto r = call("get_settings");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(Json::parse(r.out), settings_to_json(Settings{}));
  EXPECT_EQ(read_file(settings_file()), corrupt);
}

TEST_F(Cli, UnknownAndNotYetBuiltCommandsExitWithTwo) {
  // Command names are case-sensitive: GET_SETTINGS is unknown although get_settings exists. Exit
  // code 2 sets this apart from a known command that fails, which gives 1.
  for (const char* name : {"no_such_command", "GET_SETTINGS", "Search"}) {
    auto r = call(name, "{}");
    EXPECT_EQ(r.exit_code, 2) << name;
    EXPECT_EQ(r.last_err_line(), std::string("未知命令: ") + name);
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(Cli, UsageMistakesExitWithTwo) {
  // In order: no arguments, an unknown subcommand, `call` without a command, JSON that does not
  // parse, and one argument too many. The last two name a valid command, so they show that the
  // form of the call alone is enough for a 2.
  for (const auto& args :
       std::vector<std::vector<std::string>>{{},
                                             {"frobnicate"},
                                             {"call"},
                                             {"call", "get_settings", "{not json"},
                                             {"call", "get_settings", "{}", "extra"}}) {
    auto r = run_cli(args, home.path());
    EXPECT_EQ(r.exit_code, 2) << ::testing::PrintToString(args);
  }
}

// Started under a low soft open-file limit, the program raises it to the
// hard limit before anything else (seen from outside in /proc).
TEST_F(Cli, TheOpenFileLimitIsRaisedAtStart) {
  // A child process inherits the limits of its parent, so the test lowers its own, starts the
  // program and then puts its own back.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // A soft limit of 64 must fit under the hard limit and leave room to be raised, or there would
  // be nothing to observe.
  if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max <= 64) GTEST_SKIP() << "hard limit too low";
  const rlim_t wanted = [&] {
    rlimit probe = saved;
    // This raises the limit of the test process itself, so the saved values are set again before
    // the lambda returns.
    const rlim_t raised = raise_open_file_limit();  // what the program will reach
    ::setrlimit(RLIMIT_NOFILE, &probe);
    return raised;
  }();
  // The hard limit stays as it was: an unprivileged process that lowers it cannot raise it again,
  // and the program needs that room.
  rlimit low{64, saved.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  testing::BackgroundProcess watch({ZORVANE_CLI_PATH, "watch"}, testing::cli_env(home.path()),
                                   home / "out.txt", home / "err.txt");
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);

  std::string soft;
  // The program may not have raised its limit yet when the file is first read, so it is read again
  // every 25 ms, up to 200 times or about 5 seconds.
  for (int attempt = 0; attempt < 200 && soft != std::to_string(wanted); ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    std::ifstream limits("/proc/" + std::to_string(watch.pid()) + "/limits");
    for (std::string line; std::getline(limits, line);) {
      // "Max open files" is 14 characters long; the first value after it is the soft limit, the
      // hard limit follows.
      if (line.starts_with("Max open files")) std::istringstream(line.substr(14)) >> soft;
    }
  }
  EXPECT_EQ(soft, std::to_string(wanted));
  EXPECT_EQ(watch.stop(SIGTERM), 0);
}

using FileListCall = testing::CliFolderTest;

// Scripts get the array of entries; the page's columns carry the same files
// in the same order, without the hashes.
TEST_F(FileListCall, ColumnsHoldTheArraysFieldsInItsOrder) {
  // The changes after this snapshot give one file of each status: a.txt modified, keep.txt
  // deleted, new.txt added. In the columns that becomes "mda", one letter per file in path order,
  // and the version counts 1, 1, 0.
  snap();
  write_file(folder() / "a.txt", "a2, longer");
  write_file(folder() / "new.txt", "new");
  std::filesystem::remove(folder() / "keep.txt");
  const Json entries = ok("list_files");
  ASSERT_EQ(entries.size(), 3u);
  // False and null both mean the same as leaving the argument out.
  EXPECT_EQ(ok("list_files", {{"columns", false}}), entries);
  EXPECT_EQ(ok("list_files", {{"columns", nullptr}}), entries);
  const Json columns = ok("list_files", {{"columns", true}});
  EXPECT_EQ(columns.dump(),
            Json({{"path", {"a.txt", "keep.txt", "new.txt"}},
                  {"size", {entries[0]["size"], entries[1]["size"], entries[2]["size"]}},
                  {"mtime", {entries[0]["mtime"], entries[1]["mtime"], entries[2]["mtime"]}},
                  {"versionCount", {1, 1, 0}},
                  {"status", "mda"}})
                .dump());
  EXPECT_EQ(error("list_files", {{"columns", "yes"}}),
            "命令 list_files 的参数 columns 无效: 需要布尔值，收到字符串 \"yes\"");
}

class Rehash : public testing::CliFolderTest {
 protected:
  std::int64_t recorded_files() {
    auto db = Db::open(folder() / ".zorvane/metadata.db").value();
    auto table = db.prepare("SELECT COUNT(*) FROM sqlite_master WHERE name='file_state'");
    // The table may be gone, as it is after `rehash`, and a query on a missing table could not be
    // prepared. Its absence therefore counts as zero records.
    if (!table->step().value() || table->column_int64(0) == 0) return 0;
    auto rows = db.prepare("SELECT COUNT(*) FROM file_state");
    return rows->step().value() ? rows->column_int64(0) : 0;
  }
  // The caches beside the history that the folder's database holds.
  std::set<std::string> caches() {
    auto db = Db::open(folder() / ".zorvane/metadata.db").value();
    std::set<std::string> names;
    EXPECT_TRUE(for_each_row(db,
                             "SELECT name FROM sqlite_master WHERE name IN ('file_state', "
                             "'path_changes', 'path_changes_upto', 'object_dirs')",
                             {}, [&](Statement& s) { names.insert(s.column_text(0)); }));
    return names;
  }
};

TEST_F(Rehash, ForgetsTheRecordedStateOfOneFolderOrAllAndCreatesNothing) {
  testing::wait_until_settled();  // files written just before a run are not recorded
  ok("take_snapshot", {{"message", ""}, {"includeLarge", false}});
  ASSERT_EQ(recorded_files(), 2);
  ok("list_files");  // counts versions
  {                  // as a list of a large folder leaves it
    // The block closes this connection before the program opens the same database.
    auto db = Db::open(folder() / ".zorvane/metadata.db").value();
    ASSERT_TRUE(
        db.exec("CREATE TABLE object_dirs(dir TEXT PRIMARY KEY, version_id INTEGER NOT "
                "NULL, stamp BLOB NOT NULL) WITHOUT ROWID"));
  }
  EXPECT_EQ(caches(), (std::set<std::string>{"file_state", "path_changes", "path_changes_upto",
                                             "object_dirs"}));

  auto r = testing::run_cli({"rehash", id.get<std::string>()}, home.path());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "已清除 f 的文件记录，下次快照将重新读取全部文件\n");
  EXPECT_EQ(recorded_files(), 0);
  // The tables themselves are gone, not just emptied.
  EXPECT_EQ(caches(), std::set<std::string>{});
  // The history is untouched and the next snapshot still works.
  EXPECT_EQ(ok("take_snapshot", {{"message", ""}, {"includeLarge", false}})["reason"],
            "内容无变化，未生成版本");

  r = testing::run_cli({"rehash", "nope"}, home.path());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.last_err_line(), "版本库不存在: Query returned no rows");

  // Every folder, one of them deleted: nothing is brought back.
  std::filesystem::remove_all(folder());
  // Without a name the command covers all folders, and a deleted one does not make it fail, unlike
  // the unknown name above.
  r = testing::run_cli({"rehash"}, home.path());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_FALSE(std::filesystem::exists(folder()));
}

}  // namespace
}  // namespace zorvane
