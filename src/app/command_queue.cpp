/*
 * Runs posted tasks one at a time on a single thread, which stays in loop() from construction
 * until stop(). mutex_ guards the deque and the stopping flag, but tasks and cancels run with it
 * released, so either may call post().
 */
#include "app/command_queue.h"

#include <future>

namespace zorvane {

// thread_ is the last member, so everything loop() touches is constructed before the thread
// starts.
CommandQueue::CommandQueue() : thread_([this] { loop(); }) {}

CommandQueue::~CommandQueue() {
  stop();
}

void CommandQueue::wait_idle() {
  std::promise<void> promise;
  auto done = promise.get_future();
  // Either outcome sets the promise; without the cancel, a stopped queue would leave done.wait()
  // blocked forever.
  post([&promise] { promise.set_value(); }, [&promise] { promise.set_value(); });
  done.wait();
}

void CommandQueue::post(std::function<void()> run, std::function<void()> cancel) {
  Task task{std::move(run), std::move(cancel)};
  {
    MutexLock lock(mutex_);
    if (!stopping_) {
      tasks_.push_back(std::move(task));
      wake_.notify_one();
      return;
    }
  }
  if (task.cancel) task.cancel();
}

void CommandQueue::loop() {
  MutexLock lock(mutex_);
  for (;;) {
    while (!stopping_ && tasks_.empty()) wake_.wait(mutex_);
    if (stopping_) return;
    Task task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task.run();
    lock.lock();
  }
}

void CommandQueue::stop() {
  std::deque<Task> left;
  {
    MutexLock lock(mutex_);
    if (stopping_ && !thread_.joinable()) return;
    stopping_ = true;
    left.swap(tasks_);
  }
  wake_.notify_all();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  for (Task& task : left) {
    if (task.cancel) task.cancel();
  }
}

}  // namespace zorvane
