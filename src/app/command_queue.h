// The command queue: every request from every front end — a page's invoke in
// the window, an HTTP request of the local server, a tray entry, the hotkey,
// `zorvane-cli call` — is posted here and run on one command thread, one at a
// time, in the order received.
//
// The queue runs plain tasks; it knows nothing of commands. A command is a
// task that runs the dispatch and hands its answer to the caller's callback
// (commands/requests.h), on the command thread; a front end hands it on to
// its own thread (the desktop to its GTK main loop, the server to the
// connection) and must not do slow work in it. Posting never blocks on the
// work: a long snapshot on the command thread keeps neither a GUI thread nor
// a server's accept loop waiting. Watcher snapshots do not go through the
// queue; they keep their own threads.
//
// stop() lets the task in progress finish, runs the cancel of every task
// still waiting (a command's answers kStoppingMessage) and no other task, and
// joins the thread. Posting after stop() cancels the task at once.
#pragma once

#include <deque>
#include <functional>
#include <thread>

#include "common/mutex.h"

namespace zorvane {

// What a command answers when the queue stops before its turn.
inline constexpr const char* kStoppingMessage = "程序正在退出，命令未执行";

class CommandQueue {
 public:
  CommandQueue();
  ~CommandQueue();  // stop()
  CommandQueue(const CommandQueue&) = delete;
  CommandQueue& operator=(const CommandQueue&) = delete;

  // Runs `task` on the command thread after everything posted before it.
  // When the queue stops first, the task never runs and `cancel` (if given)
  // runs instead, on the thread that stops the queue or posts: it answers
  // whoever waits for the task.
  void post(std::function<void()> task, std::function<void()> cancel = nullptr);

  // Waits until everything posted before this call has run. Never call it
  // on the command thread itself.
  void wait_idle();

  void stop();

 private:
  struct Task {
    std::function<void()> run;
    std::function<void()> cancel;  // runs instead when the task never will
  };
  void loop();

  Mutex mutex_;
  CondVar wake_;
  std::deque<Task> tasks_ GUARDED_BY(mutex_);
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::thread thread_;
};

}  // namespace zorvane
