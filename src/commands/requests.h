// Running a command: the request path every front end shares. A request is
// posted to App's command queue (app/command_queue.h) as a task that runs
// the dispatch (commands/dispatch.h) on the command thread and hands the
// outcome to the caller's callback there.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "common/json.h"
#include "common/result.h"

namespace zorvane {

class App;

// What dispatch answers: nothing for a command nobody handles, else its
// result or its failure message.
using CommandOutcome = std::optional<Result<Json>>;
using CommandReply = std::function<void(CommandOutcome)>;

// Posts one command of the dispatch table; `reply` gets its outcome on the
// command thread, or kStoppingMessage when the queue stops before its turn.
void post_command(App& app, std::string name, Json arguments, CommandReply reply);

// Posts a command and waits for its outcome (zorvane-cli, tests). Never call
// it on the command thread itself.
CommandOutcome run_command(App& app, std::string name, Json arguments);

}  // namespace zorvane
