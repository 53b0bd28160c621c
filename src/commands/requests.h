// Running a command: the request path every front end shares. A request is
// posted to App's command queue (app/command_queue.h) as a task that runs
// the dispatch (commands/dispatch.h) on the command thread and hands the
// answer to the caller's callback there: the command's result, or one
// message — its failure, the dispatch's unknown-command message for a name
// nobody handles, or kStoppingMessage when the queue stops before its turn.
#pragma once

#include <functional>
#include <string>

#include "common/json.h"
#include "common/result.h"

namespace zorvane {

class App;

using CommandReply = std::function<void(Result<Json>)>;

// The one command that does not queue: it asks running work to stop.
inline constexpr const char* kCancelCommand = "cancel_work";

// Posts one command; `reply` gets its answer on the command thread (for
// kCancelCommand: at once, on the calling thread).
void post_command(App& app, std::string name, Json arguments, CommandReply reply);

// Posts a command and waits for its answer (zorvane-cli, tests). Never call
// it on the command thread itself.
Result<Json> run_command(App& app, std::string name, Json arguments);

}  // namespace zorvane
