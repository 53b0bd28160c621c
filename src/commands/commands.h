// The bodies of the commands, one per table entry, grouped by the file that
// implements them. Each takes the state and the decoded arguments and returns
// the result or one message string.
#pragma once

#include "commands/args.h"
#include "common/json.h"
#include "common/result.h"

namespace zorvane {

class App;

// settings_commands.cpp
Result<Json> cmd_get_settings(App& app, const Args& args);
Result<Json> cmd_save_settings(App& app, const Args& args);

}  // namespace zorvane
