// Shared helpers for the tests: temporary directories, running zorvane-cli
// as a separate process with its own environment, and reading files.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "app/event_hub.h"
#include "common/json.h"
#include "store/registry.h"

namespace zorvane::testing {

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

struct ProcessResult {
  int exit_code = -1;   // -1 when the process did not exit normally
  long max_rss_kb = 0;  // the process's peak resident memory, KiB
  std::string out;
  std::string err;
  // The last line of standard error, without its line break.
  std::string last_err_line() const;
};

// Runs a program with exactly the given environment (nothing inherited).
ProcessResult run_process(const std::vector<std::string>& argv,
                          const std::map<std::string, std::string>& env);

// A program running in the background with its output going to files.
class BackgroundProcess {
 public:
  BackgroundProcess(const std::vector<std::string>& argv,
                    const std::map<std::string, std::string>& env,
                    const std::filesystem::path& out_file, const std::filesystem::path& err_file);
  ~BackgroundProcess();  // kills it if still running
  // Sends a signal and waits; the exit code, or -1 if it did not exit normally.
  int stop(int signal);
  int pid() const { return pid_; }

 private:
  int pid_ = -1;
};

// The environment zorvane-cli runs with in tests.
std::map<std::string, std::string> cli_env(const std::filesystem::path& data_home);

// Runs zorvane-cli with XDG_DATA_HOME pointing at `data_home`.
ProcessResult run_cli(const std::vector<std::string>& args, const std::filesystem::path& data_home);

// A test with a scratch directory, HOME inside it (so the user's own Git
// configuration never leaks in), and one folder record at dir/folder.
class FolderTest : public ::testing::Test {
 protected:
  FolderTest();
  std::filesystem::path at(const std::string& rel) const {
    return std::filesystem::path(repo.path) / rel;
  }

  TempDir dir;
  RepoRecord repo;
};

// A folder at home/folder with two files ("a.txt" = "a1", "keep.txt"),
// registered through zorvane-cli (no automatic snapshots), and helpers that
// run commands on it as separate processes.
class CliFolderTest : public ::testing::Test {
 protected:
  void SetUp() override;
  std::filesystem::path folder() const { return home / "folder"; }
  // Runs a command (repoId filled in) expecting success; its result.
  Json ok(const std::string& command, Json args = Json::object());
  // Runs a command expecting failure; the message.
  std::string error(const std::string& command, Json args);
  Json snap();
  // Runs SQL on the folder's metadata database.
  void sql(const std::string& statement);
  // The messages of all versions, newest first.
  std::vector<std::string> messages();

  TempDir home;
  Json id;
};

// Records the names of the events a hub delivers, in order; the progress of
// running work ("work-progress") only when `with_work` says so.
class EventLog {
 public:
  explicit EventLog(EventHub& hub, bool with_work = false)
      : subscription_(hub.subscribe([this, with_work](const Event& event) {
          if (event.work && !with_work) return;
          std::lock_guard lock(mutex_);
          names_.push_back(event.name);
          arrived_.notify_all();
        })) {}
  // The events so far, after waiting up to `limit` for at least `count`.
  std::vector<std::string> wait_for(std::size_t count,
                                    std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    arrived_.wait_for(lock, limit, [&] { return names_.size() >= count; });
    return names_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<std::string> names_;
  Subscription subscription_;  // last: stops before the rest goes
};

std::string read_file(const std::filesystem::path& file);
void write_file(const std::filesystem::path& file, const std::string& content);

}  // namespace zorvane::testing
