/*
 * Starts programs as child processes, hands their output back to tests and builds the scratch
 * folders they work on. Both ways of starting one use posix_spawn with an explicit environment:
 * run_process collects output through pipes and returns after the child has ended, while
 * BackgroundProcess sends it to files and lets the child run on. The CLI fixture turns each
 * command into a separate blocking run on the same data directory. Its SetUp must register the
 * folder first, because later commands carry the id stored there.
 */
#include "testkit.h"

#include "common/sqlite.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace zorvane::testing {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "zorvane-test-XXXXXX").string();
  // mkdtemp fills in the six X characters in place, so it needs a writable buffer, and the
  // finished name is read back from it.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only directories behind; make them writable first.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // is_directory follows links, so links are excluded to keep the permission change inside this
    // tree. It has to happen before the increment, which opens the directory to descend into it.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
    }
  }
  std::filesystem::remove_all(path_, ec);
}

std::string ProcessResult::last_err_line() const {
  // Works on a copy, so err keeps its line breaks. "a\nb\n\n" is trimmed to "a\nb" and gives "b";
  // empty output gives an empty string.
  std::string text = err;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  const auto nl = text.rfind('\n');
  return nl == std::string::npos ? text : text.substr(nl + 1);
}

namespace {

// argv and envp in the form exec wants, owning their strings.
struct ExecArgs {
  ExecArgs(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
    for (const auto& a : argv) args_storage.push_back(a);
    for (const auto& [k, v] : env) env_storage.push_back(k + "=" + v);
    // Pointers are taken only once the storage vectors are complete: a later push_back could
    // reallocate them and leave earlier pointers dangling. Both pointer arrays end with the null
    // entry that exec requires.
    for (auto& a : args_storage) args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& e : env_storage) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
  std::vector<std::string> args_storage, env_storage;
  std::vector<char*> args, envp;
};

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv,
                          const std::map<std::string, std::string>& env) {
  int out_pipe[2], err_pipe[2];
  // Close-on-exec keeps the original pipe ends out of the child. The dup2 copies on descriptors 1
  // and 2 do not inherit the flag and survive.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);

  ExecArgs exec(argv, env);
  pid_t pid = 0;
  // posix_spawn does no PATH search, so argv[0] must be a usable path and argv must not be empty.
  // The parent then closes its write ends, since otherwise the reads below would never reach end
  // of file.
  const int rc =
      ::posix_spawn(&pid, exec.args[0], &actions, nullptr, exec.args.data(), exec.envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (rc != 0) throw std::runtime_error("posix_spawn failed for " + argv[0]);

  ProcessResult result;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_fds = 2;
  // Both pipes are drained together, because a child blocked on a full pipe would never finish if
  // the other were read to its end first. A closed pipe gets descriptor -1, which poll ignores.
  // Waiting for the child comes after this loop for the same reason.
  while (open_fds > 0) {
    if (::poll(fds, 2, -1) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // wait4 reports the usage of this one child, so earlier children do not affect the peak.
  result.max_rss_kb = usage.ru_maxrss;
  return result;
}

std::map<std::string, std::string> cli_env(const std::filesystem::path& data_home) {
  std::map<std::string, std::string> env = {{"XDG_DATA_HOME", data_home.string()},
                                            {"HOME", data_home.string()}};
  // Variables that are unset here stay absent from the map instead of being passed as empty
  // strings.
  if (const char* path = std::getenv("PATH")) env["PATH"] = path;
  // Sanitizer builds: the program under test reports the way the tests do.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) env[name] = value;
  }
  return env;
}

ProcessResult run_cli(const std::vector<std::string>& args,
                      const std::filesystem::path& data_home) {
  std::vector<std::string> argv = {ZORVANE_CLI_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_process(argv, cli_env(data_home));
}

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv,
                                     const std::map<std::string, std::string>& env,
                                     const std::filesystem::path& out_file,
                                     const std::filesystem::path& err_file) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The child itself opens these files, emptying any earlier content. With no pipe to fill up, it
  // can run on without the test reading its output.
  posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  ExecArgs exec(argv, env);
  pid_t pid = 0;
  const int rc =
      ::posix_spawn(&pid, exec.args[0], &actions, nullptr, exec.args.data(), exec.envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("posix_spawn failed for " + argv[0]);
  pid_ = pid;
}

BackgroundProcess::~BackgroundProcess() {
  if (pid_ > 0) stop(SIGKILL);
}

int BackgroundProcess::stop(int signal) {
  // A repeated call sends nothing and returns -1. Clearing pid_ after the wait also keeps the
  // destructor from signalling a number that the system may have given to another process.
  if (pid_ <= 0) return -1;
  ::kill(pid_, signal);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  // A child ended by the signal itself, as with SIGKILL, yields -1; one that handles the signal
  // and exits yields its own code.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

FolderTest::FolderTest() {
  ::setenv("HOME", (dir / "home").c_str(), 1);
  repo.id = "r";
  repo.name = "folder";
  repo.path = (dir / "folder").string();
  std::filesystem::create_directories(repo.path);
}

std::string read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + file.string());
  std::ostringstream ss;
  // For an empty file this insertion sets the fail state of ss, but str() still returns the empty
  // string, so only a failed open throws.
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::filesystem::path& file, const std::string& content) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << content;
  // A failed open also leaves the stream in a failed state, so this one check covers opening as
  // well as writing.
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

void CliFolderTest::SetUp() {
  std::filesystem::create_directories(folder());
  write_file(folder() / "a.txt", "a1");
  write_file(folder() / "keep.txt", "keep");
  // id is still null during this call, so ok sends no repoId with it; later calls pick up the
  // stored value.
  id = ok("add_repo", {{"path", folder().string()},
                       {"name", "f"},
                       {"autoSnapshot", false},
                       {"extraGlobs", Json::array()}})["id"];
}

Json CliFolderTest::ok(const std::string& command, Json args) {
  if (!id.is_null() && !args.contains("repoId")) args["repoId"] = id;
  auto r = run_cli({"call", command, args.dump()}, home.path());
  // A non-fatal check, since the fatal macros cannot be used in a function that returns a value.
  // After a failure the caller gets a null Json.
  EXPECT_EQ(r.exit_code, 0) << command << " " << args.dump() << ": " << r.err;
  return r.exit_code == 0 ? Json::parse(r.out) : Json();
}

std::string CliFolderTest::error(const std::string& command, Json args) {
  args["repoId"] = id;
  auto r = run_cli({"call", command, args.dump()}, home.path());
  // Exactly 1 is required, so a crash, reported as -1, does not pass for an expected error.
  EXPECT_EQ(r.exit_code, 1) << command << " " << args.dump() << ": " << r.out;
  return r.last_err_line();
}

Json CliFolderTest::snap() {
  return ok("take_snapshot", {{"message", ""}, {"includeLarge", false}});
}

void CliFolderTest::sql(const std::string& statement) {
  auto db = Db::open(folder() / ".zorvane/metadata.db").value();
  // A failed assertion leaves only this helper; the calling test goes on unless it checks for
  // fatal failures itself.
  ASSERT_TRUE(db.exec(statement.c_str()));
}

std::vector<std::string> CliFolderTest::messages() {
  std::vector<std::string> out;
  for (const auto& v : ok("list_versions", {{"filePath", nullptr}})) out.push_back(v["message"]);
  return out;
}

}  // namespace zorvane::testing
