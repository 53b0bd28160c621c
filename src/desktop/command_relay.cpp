#include "desktop/command_relay.h"

#include "commands/dispatch.h"
#include "commands/requests.h"

namespace zorvane {

Bridge::InvokeHandler command_invoker(App& app) {
  return [&app](std::string name, Json args, Bridge::Reply reply) {
    post_command(app, name, std::move(args),
                 [name, reply = std::move(reply)](CommandOutcome outcome) {
                   if (!outcome) {
                     reply(fail(unknown_command_message(name)));
                   } else {
                     reply(std::move(*outcome));
                   }
                 });
  };
}

}  // namespace zorvane
