/*
 * Binds the App by reference into a handler that moves each request on to post_command.
 */
#include "desktop/command_relay.h"

#include "commands/requests.h"

namespace zorvane {

Bridge::InvokeHandler command_invoker(App& app) {
  return [&app](std::string name, Json args, Bridge::Reply reply) {
    post_command(app, std::move(name), std::move(args), std::move(reply));
  };
}

}  // namespace zorvane
