// The command dispatch: the one entry through which the interface, the
// desktop bridge and `zorvane-cli call` reach the back end.
//
// The table lists all commands of the interface with their arguments in
// decoding order. A request names a command exactly; its arguments are
// decoded before the body runs, and the body answers with a JSON result or
// one message string. A command whose body is not part of this build is not
// handled at all, exactly like a name that is not in the table.
// dispatch runs the body on the calling thread; callers run requests one at a
// time (the command thread of the desktop, or the CLI process).
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "commands/args.h"
#include "common/json.h"
#include "common/result.h"

namespace zorvane {

class App;

using CommandBody = Result<Json> (*)(App& app, const Args& args);

struct CommandSpec {
  std::string_view name;
  std::vector<ArgSpec> args;
  CommandBody body;  // null: not part of this build
};

const std::vector<CommandSpec>& command_table();

// Handles one request. Nothing when the command is unknown (or not built);
// otherwise its result or its failure message.
std::optional<Result<Json>> dispatch(App& app, std::string_view command, const Json& arguments);

// Whether dispatch handles the command (it is in the table and built).
bool handles(std::string_view command);

// The message for a request that nobody handles.
std::string unknown_command_message(std::string_view command);

}  // namespace zorvane
