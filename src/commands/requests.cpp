#include "commands/requests.h"

#include <future>
#include <memory>

#include "app/app.h"
#include "app/command_queue.h"
#include "commands/dispatch.h"

namespace zorvane {

void post_command(App& app, std::string name, Json arguments, CommandReply reply) {
  // Shared by the task and its cancel, exactly one of which runs.
  auto shared_reply = std::make_shared<CommandReply>(std::move(reply));
  app.queue().post([&app, name = std::move(name), arguments = std::move(arguments),
                    shared_reply] { (*shared_reply)(dispatch(app, name, arguments)); },
                   [shared_reply] { (*shared_reply)(Result<Json>(fail(kStoppingMessage))); });
}

CommandOutcome run_command(App& app, std::string name, Json arguments) {
  std::promise<CommandOutcome> promise;
  auto answer = promise.get_future();
  post_command(app, std::move(name), std::move(arguments),
               [&promise](CommandOutcome outcome) { promise.set_value(std::move(outcome)); });
  return answer.get();
}

}  // namespace zorvane
