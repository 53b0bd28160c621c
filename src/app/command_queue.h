// The command queue: every request from every front end — a page's invoke in
// the window, an HTTP request of the local server, a tray entry, the hotkey,
// `zorvane-cli call` — is posted here and run on one command thread, one at a
// time, in the order received.
//
// Posting never blocks on the work: a long snapshot on the command thread
// keeps neither a GUI thread nor a server's accept loop waiting. The caller
// gets its answer through the callback it supplies, which runs on the
// command thread; a front end hands it on to its own thread (the desktop to
// its GTK main loop, the server to the connection) and must not do slow work
// in it. Watcher snapshots do not go through the queue; they keep their own
// threads.
//
// stop() lets the task in progress finish, answers every command still
// waiting with kStoppingMessage, runs no other task, and joins the thread.
// Posting after stop() answers the same way at once.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/json.h"
#include "common/result.h"

namespace zorvane {

class App;

inline constexpr const char* kStoppingMessage = "程序正在退出，命令未执行";

// What dispatch answers: nothing for a command nobody handles, else its
// result or its failure message.
using CommandOutcome = std::optional<Result<Json>>;
using CommandReply = std::function<void(CommandOutcome)>;

class CommandQueue {
 public:
  explicit CommandQueue(App& app);
  ~CommandQueue();  // stop()
  CommandQueue(const CommandQueue&) = delete;
  CommandQueue& operator=(const CommandQueue&) = delete;

  // Runs one command of the dispatch table; reply gets its outcome.
  void post_command(std::string name, Json arguments, CommandReply reply);

  // Runs any other work on the command thread (tray and hotkey actions, the
  // follower). Dropped without running when the queue stops first.
  void post(std::function<void()> task);

  // Posts a command and waits for its outcome (zorvane-cli, tests). Never
  // call it on the command thread itself.
  CommandOutcome run_command(std::string name, Json arguments);

  // Waits until everything posted before this call has run.
  void wait_idle();

  void stop();

 private:
  struct Task {
    std::function<void()> run;
    std::function<void()> cancel;  // answers a command that will never run
  };
  void enqueue(Task task);
  void loop();

  App& app_;
  std::mutex mutex_;  // guards tasks_ and stopping_
  std::condition_variable wake_;
  std::deque<Task> tasks_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace zorvane
