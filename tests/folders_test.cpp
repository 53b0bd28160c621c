// The folder commands and the folder's own patterns, through zorvane-cli as
// a script would use them.
#include <gtest/gtest.h>

#include <functional>

#include "common/json.h"
#include "common/sqlite.h"
#include "store/objects.h"
#include "testkit.h"

namespace zorvane {
namespace {

using testing::TempDir;
using testing::write_file;

// Every path below `dir` with the size of each file, sorted.
std::vector<std::string> tree_listing(const std::filesystem::path& dir) {
  // A directory is listed by its relative path alone, a regular file by path, space and size:
  // "a.txt" holding one byte becomes "a.txt 1". Rewriting a file with other content of the same
  // length therefore does not show.
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    out.push_back(e.path().lexically_relative(dir).string());
    if (e.is_regular_file()) out.back().append(" ").append(std::to_string(e.file_size()));
  }
  // Directory iteration has no defined order, so two listings could differ without this although
  // the tree did not change.
  std::sort(out.begin(), out.end());
  return out;
}

// GoogleTest builds a new fixture for each test, so each one starts with an empty home of its own.
// The helpers pass that same home to every command, which is how a later command finds what an
// earlier one stored.
class Folders : public ::testing::Test {
 protected:
  // Runs a command that must succeed and returns its result.
  Json ok(const std::string& command, const Json& args = Json::object()) {
    // The check is an EXPECT because ASSERT macros cannot be used in a function that returns a
    // value. After a failure the test goes on with a null Json, and the output is not parsed.
    auto r = testing::run_cli({"call", command, args.dump()}, home.path());
    EXPECT_EQ(r.exit_code, 0) << command << " " << args.dump() << ": " << r.err;
    return r.exit_code == 0 ? Json::parse(r.out) : Json();
  }
  // Runs a command that must fail and returns its message.
  std::string error(const std::string& command, const Json& args = Json::object()) {
    // The exit code must be exactly 1; any other non-zero code fails the test as well. The last
    // line of stderr is taken as the message, so output before it does not disturb the comparison.
    auto r = testing::run_cli({"call", command, args.dump()}, home.path());
    EXPECT_EQ(r.exit_code, 1) << command << " " << args.dump() << ": " << r.out;
    return r.last_err_line();
  }
  // Goes through ok(), so it suits only folders that must be accepted. Tests that expect a refusal
  // call error() with the full arguments instead.
  Json add(const std::string& path, const std::string& name = "", bool auto_snapshot = true,
           const std::vector<std::string>& globs = {}) {
    return ok(
        "add_repo",
        {{"path", path}, {"name", name}, {"autoSnapshot", auto_snapshot}, {"extraGlobs", globs}});
  }
  // Parents are created too, so a name such as "a/b" gives a nested folder, and asking for an
  // existing folder is harmless.
  std::filesystem::path folder(const std::string& name) {
    auto p = home / "folders" / name;
    std::filesystem::create_directories(p);
    return p;
  }

  TempDir home;
};

// Follows one new folder through the reply of add_repo, the rows in its database and the later
// list, which must agree.
TEST_F(Folders, AddRepoTakesTheFirstSnapshotAndReportsCounts) {
  const auto dir = folder("项目");
  write_file(dir / "a.txt", "a");
  write_file(dir / "b/c.txt", "c");
  write_file(dir / "d.log", "log");  // a default global pattern
  write_file(dir / "e.bak", "bak");
  // The path is sent with a trailing slash that must not be stored, and a name of two spaces
  // counts as empty, so the folder's own name is used.
  const Json repo = add(dir.string() + "/", "  ", false, {"*.bak"});
  ASSERT_TRUE(repo.is_object());
  // The keys are gathered in the order of the reply, so the comparison fixes their order as well
  // as their presence.
  std::vector<std::string> keys;
  for (const auto& [k, v] : repo.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "path", "autoSnapshot", "paused",
                                            "createdAt", "versionCount", "fileCount",
                                            "lastSnapshotAt", "existingHistory"}));
  EXPECT_EQ(repo["existingHistory"], false);
  EXPECT_EQ(repo["name"], "项目");
  EXPECT_EQ(repo["path"], dir.string());
  EXPECT_EQ(repo["autoSnapshot"], false);
  EXPECT_EQ(repo["versionCount"], 1);
  // a.txt and b/c.txt count; d.log falls to the default pattern and e.bak to the "*.bak" sent with
  // the command.
  EXPECT_EQ(repo["fileCount"], 2);
  EXPECT_GE(repo["lastSnapshotAt"].get<std::int64_t>(), repo["createdAt"].get<std::int64_t>());
  EXPECT_EQ(repo["id"].get<std::string>().size(), 36u);
  // A UUID written as text has 36 characters, and the one at index 14 is its version digit, 4 for
  // a random UUID.
  EXPECT_EQ(repo["id"].get<std::string>()[14], '4');

  // The first snapshot is taken although autoSnapshot is off, and it is recorded as a manual one.
  auto db = Db::open(dir / ".zorvane/metadata.db").value();
  auto stmt = db.prepare("SELECT kind, message FROM versions WHERE seq = 1");
  ASSERT_TRUE(stmt->step().value());
  EXPECT_EQ(stmt->column_text(0), "manual");
  EXPECT_EQ(stmt->column_text(1), "首次快照");

  const Json list = ok("list_repos");
  ASSERT_EQ(list.size(), 1u);
  Json listed = repo;
  listed.erase("existingHistory");  // add_repo's own
  EXPECT_EQ(list[0], listed);
  EXPECT_EQ(ok("get_repo_globs", {{"repoId", repo["id"]}}), Json::array({"*.bak"}));
}

// A folder is recognised by where its path leads and not by how the path is spelled, and a
// different name does not get round the check.
TEST_F(Folders, AddRepoRefusalsAndDuplicates) {
  const auto missing = (home / "missing").string();
  EXPECT_EQ(
      error(
          "add_repo",
          {{"path", missing}, {"name", ""}, {"autoSnapshot", true}, {"extraGlobs", Json::array()}}),
      "目录不存在: " + missing);
  const auto dir = folder("Docs");
  add(dir.string());
  // Both spellings lead to Docs: one by extra slashes at the end, the other by going up and down
  // again.
  for (const std::string& again : {dir.string() + "//", (dir / ".." / "Docs").string()}) {
    EXPECT_EQ(error("add_repo", {{"path", again},
                                 {"name", "x"},
                                 {"autoSnapshot", true},
                                 {"extraGlobs", Json::array()}}),
              "该目录已在管理中")
        << again;
  }
  // Through a symbolic link it is still the same folder.
  std::filesystem::create_directory_symlink(dir, home / "link");
  EXPECT_EQ(error("add_repo", {{"path", (home / "link").string()},
                               {"name", ""},
                               {"autoSnapshot", true},
                               {"extraGlobs", Json::array()}}),
            "该目录已在管理中");
  // Names differing in case are different folders on Linux.
  const auto lower = folder("docs");
  EXPECT_EQ(add(lower.string(), "lower")["name"], "lower");
  // Docs and docs are the two entries; the refused attempts added none.
  EXPECT_EQ(ok("list_repos").size(), 2u);
}

TEST_F(Folders, AddRepoStoresTheFolderInNormalFormAndNamesItFromThere) {
  // The expected paths are built on the canonical home, because the temporary directory may itself
  // be reached through a symbolic link, while a process that resolves "." sees the real path.
  const auto base = std::filesystem::canonical(home.path()) / "folders";
  const auto dir = folder("项目");
  // The folder's own ignore file, with a line that does not compile: harmless
  // in the folder itself, an error in a directory above it.
  write_file(dir / ".ignore", "bad[\n");
  write_file(dir / "a.txt", "a");
  // A name ending in a backslash (and no folder "d"), and "a\\b" beside "a/b".
  for (const char* name : {"d\\", "a\\b", "a/b"}) write_file(folder(name) / "f.txt", "f");
  // Each case pairs a working directory and a path as typed with the path and name that must come
  // back.
  struct Case {
    std::string cwd;   // where the caller stands
    std::string path;  // as sent
    std::string stored;
    std::string name;
  };
  const Case cases[] = {
      {dir.string(), ".", (base / "项目").string(), "项目"},
      {base.string(), "./d\\", (base / "d\\").string(), "d\\"},
      {"/", (base / "a\\b").string(), (base / "a\\b").string(), "a\\b"},
      // Not the same folder as "a\b" above.
      {"/", (base / "a/b/").string(), (base / "a/b").string(), "b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const Json args = {
        {"path", c.path}, {"name", ""}, {"autoSnapshot", false}, {"extraGlobs", Json::array()}};
    // The directory, program and JSON are passed as $0, $1 and $2 and not pasted into the script,
    // so the shell leaves their backslashes and quotes alone. exec replaces the shell, so the exit
    // code is that of the command.
    auto r = testing::run_process({"/bin/sh", "-c", "cd \"$0\" && exec \"$1\" call add_repo \"$2\"",
                                   c.cwd, ZORVANE_CLI_PATH, args.dump()},
                                  testing::cli_env(home.path()));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const Json repo = Json::parse(r.out);
    EXPECT_EQ(repo["path"], c.stored);
    EXPECT_EQ(repo["name"], c.name);
    // In the first case this also shows that the ignore line that does not compile does not stop
    // the first snapshot.
    EXPECT_EQ(repo["versionCount"], 1);
  }
  // Had the backslash been taken as a separator, "./d\" would have meant a folder "d".
  EXPECT_FALSE(std::filesystem::exists(base / "d")) << "a different folder was created";
  // Four cases give four entries, so "a\b" and "a/b" were not merged into one.
  EXPECT_EQ(ok("list_repos").size(), 4u);
}

TEST_F(Folders, ReAddingKeepsTheHistory) {
  const auto dir = folder("f");
  write_file(dir / "a.txt", "a");
  const Json first = add(dir.string());
  EXPECT_EQ(first["existingHistory"], false);
  // Without deleteData the folder leaves the list but its .zorvane directory stays, and adding the
  // folder again picks the history up from there.
  ok("remove_repo", {{"repoId", first["id"]}, {"deleteData", false}});
  EXPECT_TRUE(std::filesystem::exists(dir / ".zorvane/metadata.db"));
  EXPECT_EQ(ok("list_repos"), Json::array());
  const Json again = add(dir.string());
  // The id belongs to the entry in the list and not to the history, so ids kept from before the
  // removal no longer work.
  EXPECT_NE(again["id"], first["id"]);
  EXPECT_EQ(again["versionCount"], 1);  // nothing changed: no second version
  EXPECT_EQ(again["existingHistory"], true);
  // This time the folder differs from its last version, so adding it again records version 2 on
  // top of the old history.
  write_file(dir / "b.txt", "b");
  ok("remove_repo", {{"repoId", again["id"]}, {"deleteData", false}});
  EXPECT_EQ(add(dir.string())["versionCount"], 2);
}

// A pattern the walk could not use is refused where it is saved — a new
// folder's, a folder's own, the settings' — with the walk's message, and
// nothing is stored.
TEST_F(Folders, InvalidIgnoreRulesAreRefusedOnSaving) {
  const std::string message = "忽略规则 [abc 无效: 字符类“[”未闭合";
  const auto dir = folder("g");
  write_file(dir / "a.txt", "a");
  // One bad pattern refuses the whole command, even with a valid one beside it.
  EXPECT_EQ(error("add_repo", {{"path", dir.string()},
                               {"name", ""},
                               {"autoSnapshot", false},
                               {"extraGlobs", {"*.bak", "[abc"}}}),
            message);
  EXPECT_EQ(ok("list_repos"), Json::array());
  // The patterns must be checked before the data directory is made, or a refused folder would be
  // left with a .zorvane in it.
  EXPECT_FALSE(std::filesystem::exists(dir / ".zorvane"));

  const Json repo = add(dir.string(), "", false, {"*.bak"});
  EXPECT_EQ(error("set_repo_globs", {{"repoId", repo["id"]}, {"globs", {"[abc"}}}), message);
  // The list saved before is still there; the refused one did not replace it.
  EXPECT_EQ(ok("get_repo_globs", {{"repoId", repo["id"]}}), Json::array({"*.bak"}));

  const Json before = ok("get_settings");
  Json changed = before;
  // A bad pattern and a valid new debounceSecs go into the same save. Comparing the whole settings
  // afterwards shows that the valid half was not stored either.
  changed["globalGlobs"].push_back("[abc");
  changed["debounceSecs"] = 9;
  EXPECT_EQ(error("save_settings", {{"settings", changed}}), message);
  EXPECT_EQ(ok("get_settings"), before);
}

TEST_F(Folders, RemoveRepoDeletesOnlyTheDataDirectory) {
  const auto dir = folder("f");
  write_file(dir / "a.txt", "a");
  const Json repo = add(dir.string());
  ok("remove_repo", {{"repoId", repo["id"]}, {"deleteData", true}});
  EXPECT_FALSE(std::filesystem::exists(dir / ".zorvane"));
  EXPECT_TRUE(std::filesystem::exists(dir / "a.txt"));
  // The entry is gone after the first removal, so a second one fails on the lookup.
  EXPECT_EQ(error("remove_repo", {{"repoId", repo["id"]}, {"deleteData", true}}),
            "版本库不存在: Query returned no rows");

  // A `.zorvane` that is a link loses the link, never what it points at.
  const Json other = add(dir.string());
  // The real data directory is swapped for a link to a directory outside the folder while the
  // entry stays in the list.
  std::filesystem::remove_all(dir / ".zorvane");
  write_file(home / "elsewhere/keep.txt", "keep");
  std::filesystem::create_directory_symlink(home / "elsewhere", dir / ".zorvane");
  ok("remove_repo", {{"repoId", other["id"]}, {"deleteData", true}});
  // symlink_status looks at the link itself. A plain exists() follows it, and would report a link
  // with a missing target as gone.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir / ".zorvane")));
  EXPECT_TRUE(std::filesystem::exists(home / "elsewhere/keep.txt"));
}

TEST_F(Folders, PausingKeepsTheAutoSnapshotSwitch) {
  // The switch starts off, so a pause that worked by changing autoSnapshot, or a listing that
  // mixed the two fields, could be noticed.
  const Json repo = add(folder("f").string(), "", false);
  ok("set_repo_paused", {{"repoId", repo["id"]}, {"paused", true}});
  Json listed = ok("list_repos")[0];
  EXPECT_EQ(listed["paused"], true);
  EXPECT_EQ(listed["autoSnapshot"], false);
  ok("set_repo_paused", {{"repoId", repo["id"]}, {"paused", false}});
  EXPECT_EQ(ok("list_repos")[0]["paused"], false);
}

TEST_F(Folders, AVanishedFolderIsStillListed) {
  const auto dir = folder("gone");
  write_file(dir / "a.txt", "a");
  add(dir.string());
  // This takes the .zorvane inside the folder along, so there is no history left to count. The
  // entry survives because it is not kept in the folder.
  std::filesystem::remove_all(dir);
  const Json listed = ok("list_repos");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["versionCount"], 0);
  EXPECT_EQ(listed[0]["lastSnapshotAt"], nullptr);
  EXPECT_FALSE(std::filesystem::exists(dir)) << "listing must not bring the folder back";
}

TEST_F(Folders, CommandsThatOnlyReadCreateNothingForAVanishedFolder) {
  // The folder deleted by the user, or the drive it was on not mounted (the
  // mount point stays, empty), or a database file that never got its tables.
  struct Case {
    const char* name;
    // Turns a folder that was added normally into the state named by the case.
    std::function<void(const std::filesystem::path&)> vanish;
  };
  const Case cases[] = {
      {"deleted", [](const auto& dir) { std::filesystem::remove_all(dir); }},
      {"unmounted",
       [](const auto& dir) {
         std::filesystem::remove_all(dir);
         std::filesystem::create_directory(dir);
       }},
      {"empty database",
       [](const auto& dir) {
         // SQLite accepts a file of zero bytes as an empty database, so opening it succeeds and
         // the missing tables show only when a query runs.
         std::filesystem::remove_all(dir);
         write_file(dir / ".zorvane/metadata.db", "");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto dir = folder(c.name);
    write_file(dir / "a.txt", "a");
    const Json repo = add(dir.string());
    c.vanish(dir);
    // Taken after the folder vanished and before the first command, so whatever differs later was
    // made by the commands.
    auto before = tree_listing(home / "folders");

    auto call = [&](const std::string& command, const Json& args = Json::object()) {
      auto r = testing::run_cli({"call", command, args.dump()}, home.path());
      EXPECT_EQ(r.exit_code, 0) << command << ": " << r.err;
      return r.exit_code == 0 ? Json::parse(r.out) : Json();
    };
    const Json listed = call("list_repos");
    // The cases share one home, so folders of earlier rounds are still listed and the entry has to
    // be found by its id, not by position.
    const Json mine = *std::find_if(listed.begin(), listed.end(),
                                    [&](const Json& r) { return r["id"] == repo["id"]; });
    EXPECT_EQ(mine["versionCount"], 0);
    EXPECT_EQ(mine["fileCount"], 0);
    EXPECT_EQ(mine["lastSnapshotAt"], nullptr);
    const Json stats = call("storage_stats");
    const Json figures = *std::find_if(stats["repos"].begin(), stats["repos"].end(),
                                       [&](const Json& r) { return r["repoId"] == repo["id"]; });
    // Comparing the text and not the values also fixes the order of the keys and the form of the
    // numbers: 0 for the counts, but 0.0 for dedupPct.
    EXPECT_EQ(figures.dump(), R"({"repoId":)" + repo["id"].dump() + R"(,"name":)" +
                                  repo["name"].dump() +
                                  R"(,"fileCount":0,"versionCount":0,"objectCount":0,)"
                                  R"("physicalBytes":0,"logicalBytes":0,"dedupPct":0.0})");
    EXPECT_EQ(call("search", {{"query", "a"}, {"repoId", repo["id"]}}), Json::array());
    // The sizes matter here: creating tables in the empty database would add no file, yet its
    // entry would no longer end in " 0".
    EXPECT_EQ(tree_listing(home / "folders"), before) << "something was created";
  }
}

TEST_F(Folders, HistoryCommandsOnADeletedFolderSaySoAndCreateNothing) {
  const auto dir = folder("deleted");
  write_file(dir / "a.txt", "a");
  const Json id = add(dir.string())["id"];
  std::filesystem::remove_all(dir);
  // Each braced entry becomes a JSON array of command and arguments, because its first element is
  // a plain string. The inner list holds only key and value pairs and so becomes an object.
  const Json calls[] = {
      {"list_files", {{"repoId", id}}},
      {"list_versions", {{"repoId", id}}},
      {"list_trash", {{"repoId", id}}},
      {"get_repo_globs", {{"repoId", id}}},
      {"read_file", {{"repoId", id}, {"filePath", "a.txt"}, {"seq", 1}}},
      {"get_diff", {{"repoId", id}, {"filePath", "a.txt"}, {"fromSeq", 0}, {"toSeq", 1}}},
      {"rollback", {{"repoId", id}, {"toSeq", 1}}},
  };
  for (const Json& call : calls) {
    auto r = testing::run_cli({"call", call[0], call[1].dump()}, home.path());
    EXPECT_EQ(r.exit_code, 1) << call[0];
    EXPECT_EQ(r.last_err_line(), "目录不存在: " + dir.string()) << call[0];
    // Checked after each call and not once at the end, so a failure names the command that made
    // the directory.
    EXPECT_FALSE(std::filesystem::exists(dir)) << call[0] << " brought the folder back";
  }
}

TEST_F(Folders, RepoGlobsAreNormalisedOnReading) {
  const Json repo = add(folder("f").string());
  ok("set_repo_globs", {{"repoId", repo["id"]}, {"globs", {" *.bak ", "", "dist/"}}});
  auto db = Db::open(home / "folders/f/.zorvane/metadata.db").value();
  auto stmt = db.prepare("SELECT v FROM kv WHERE k = 'extra_globs'");
  ASSERT_TRUE(stmt->step().value());
  // The patterns are stored as sent, joined by line breaks, so the empty one leaves two breaks in
  // a row. Trimming and dropping blanks happen on reading.
  EXPECT_EQ(stmt->column_text(0), " *.bak \n\ndist/");
  EXPECT_EQ(ok("get_repo_globs", {{"repoId", repo["id"]}}), Json::array({"*.bak", "dist/"}));
}

// The names are chosen to catch patterns that match too much: the same file name in a subfolder,
// and a bracketed name that read as a pattern would match a1.txt.
TEST_F(Folders, UntrackFileForgetsExactlyThatFile) {
  const auto dir = folder("f");
  write_file(dir / "notes.txt", "root notes");
  write_file(dir / "sub/notes.txt", "sub notes");
  write_file(dir / "a[1].txt", "bracket");
  write_file(dir / "a1.txt", "plain");
  const Json repo = add(dir.string());
  const Json id = repo["id"];
  std::filesystem::remove(dir / "notes.txt");
  // Version 2 records the deletion of notes.txt, which gives untrack_file a trash row to clear
  // besides the rows of version 1.
  ok("take_snapshot", {{"repoId", id}, {"message", ""}, {"includeLarge", false}});  // trash record

  ok("untrack_file", {{"repoId", id}, {"path", "notes.txt"}});
  ok("untrack_file", {{"repoId", id}, {"path", "a[1].txt"}});
  ok("untrack_file", {{"repoId", id}, {"path", "a[1].txt"}});
  // The leading slash ties the pattern to the top of the folder, so sub/notes.txt stays tracked,
  // and the escaped brackets match themselves. Untracking the same file twice adds its pattern
  // once.
  EXPECT_EQ(ok("get_repo_globs", {{"repoId", id}}), Json::array({"/notes.txt", "/a\\[1\\].txt"}));

  auto db = Db::open(dir / ".zorvane/metadata.db").value();
  // UNION ALL keeps both counts as rows of their own. A plain UNION would merge two zeros into one
  // row, and the second step would find nothing.
  auto rows = db.prepare(
      "SELECT COUNT(*) FROM version_files WHERE path IN ('notes.txt', 'a[1].txt') UNION ALL "
      "SELECT COUNT(*) FROM trash WHERE path = 'notes.txt'");
  ASSERT_TRUE(rows->step().value());
  EXPECT_EQ(rows->column_int64(0), 0);
  ASSERT_TRUE(rows->step().value());
  EXPECT_EQ(rows->column_int64(0), 0);

  // Later snapshots neither record the untracked files nor drop the others.
  write_file(dir / "notes.txt", "back again");
  write_file(dir / "a[1].txt", "changed");
  write_file(dir / "sub/notes.txt", "sub changed");
  const Json r = ok("take_snapshot", {{"repoId", id}, {"message", "m"}, {"includeLarge", false}});
  // Only sub/notes.txt counts, as modified. The new notes.txt is ignored, and a[1].txt is not
  // reported as deleted because its earlier rows are gone. This is version 3, after the first
  // snapshot and the one that recorded the deletion.
  EXPECT_EQ(
      r.dump(),
      R"({"created":true,"seq":3,"added":0,"modified":1,"deleted":0,"renamed":0,"reason":""})");
}

TEST_F(Folders, CommandsOnAnUnknownFolder) {
  const Json unknown = "no-such-id";
  // Apart from the id the arguments are well formed, so the failed lookup is what each command has
  // to report.
  const std::vector<std::pair<std::string, Json>> calls = {
      {"remove_repo", {{"repoId", unknown}, {"deleteData", false}}},
      {"set_repo_paused", {{"repoId", unknown}, {"paused", true}}},
      {"take_snapshot", {{"repoId", unknown}, {"message", ""}, {"includeLarge", false}}},
      {"get_repo_globs", {{"repoId", unknown}}},
      {"set_repo_globs", {{"repoId", unknown}, {"globs", Json::array()}}},
      {"untrack_file", {{"repoId", unknown}, {"path", "a"}}},
  };
  for (const auto& [command, args] : calls) {
    EXPECT_EQ(error(command, args), "版本库不存在: Query returned no rows") << command;
  }
}

TEST_F(Folders, DesktopOnlyCommandsWithoutADesktop) {
  // The command succeeds with a null result. ok() returns null after a failure too, so it is the
  // exit code check inside it that tells the two apart.
  EXPECT_EQ(ok("browse_folder"), nullptr);
}

}  // namespace
}  // namespace zorvane
