#include "app/command_queue.h"

#include <future>

#include "commands/dispatch.h"

namespace zorvane {

CommandQueue::CommandQueue(App& app) : app_(app), thread_([this] { loop(); }) {}

CommandQueue::~CommandQueue() {
  stop();
}

void CommandQueue::post_command(std::string name, Json arguments, CommandReply reply) {
  auto shared_reply = std::make_shared<CommandReply>(std::move(reply));
  enqueue(Task{
      [this, name = std::move(name), arguments = std::move(arguments), shared_reply] {
        (*shared_reply)(dispatch(app_, name, arguments));
      },
      [shared_reply] { (*shared_reply)(Result<Json>(fail(kStoppingMessage))); },
  });
}

void CommandQueue::post(std::function<void()> task) {
  enqueue(Task{std::move(task), nullptr});
}

CommandOutcome CommandQueue::run_command(std::string name, Json arguments) {
  std::promise<CommandOutcome> promise;
  auto answer = promise.get_future();
  post_command(std::move(name), std::move(arguments),
               [&promise](CommandOutcome outcome) { promise.set_value(std::move(outcome)); });
  return answer.get();
}

void CommandQueue::wait_idle() {
  std::promise<void> promise;
  auto done = promise.get_future();
  enqueue(Task{[&promise] { promise.set_value(); }, [&promise] { promise.set_value(); }});
  done.wait();
}

void CommandQueue::enqueue(Task task) {
  {
    std::lock_guard lock(mutex_);
    if (!stopping_) {
      tasks_.push_back(std::move(task));
      wake_.notify_one();
      return;
    }
  }
  if (task.cancel) task.cancel();
}

void CommandQueue::loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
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
    std::lock_guard lock(mutex_);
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
