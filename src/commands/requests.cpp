#include "commands/requests.h"

#include <future>
#include <memory>

#include "app/app.h"
#include "app/command_queue.h"
#include "commands/dispatch.h"

namespace zorvane {

void post_command(App& app, std::string name, Json arguments, CommandReply reply) {
  // Cancelling cannot wait behind the work it cancels: it runs at once, on
  // the caller's thread (it only asks the work tracker, which any thread
  // may).
  if (name == kCancelCommand) {
    auto outcome = dispatch(app, name, arguments);
    reply(outcome ? std::move(*outcome) : fail(unknown_command_message(name)));
    return;
  }
  // Shared by the task and its cancel, exactly one of which runs.
  auto shared_reply = std::make_shared<CommandReply>(std::move(reply));
  app.queue().post(
      [&app, name = std::move(name), arguments = std::move(arguments), shared_reply] {
        auto outcome = dispatch(app, name, arguments);
        (*shared_reply)(outcome ? std::move(*outcome) : fail(unknown_command_message(name)));
      },
      [shared_reply] { (*shared_reply)(fail(kStoppingMessage)); });
}

Result<Json> run_command(App& app, std::string name, Json arguments) {
  std::promise<Result<Json>> promise;
  auto answer = promise.get_future();
  post_command(app, std::move(name), std::move(arguments),
               [&promise](Result<Json> answered) { promise.set_value(std::move(answered)); });
  return answer.get();
}

}  // namespace zorvane
