// From the page to the command queue: the bridge's invoke handler of the
// desktop program.
//
// A request is posted to App's command queue and the handler returns at once,
// so the GTK thread never waits for a command: the window keeps painting and
// answering while a long snapshot runs, and later requests queue up behind it
// in the order received. The reply goes back through the bridge, which hands
// it to the GTK thread. A name that no command has answers with the dispatch's
// "unknown command" message.
#pragma once

#include "desktop/bridge.h"

namespace zorvane {

class App;

// The handler; `app` must outlive every request posted through it.
Bridge::InvokeHandler command_invoker(App& app);

}  // namespace zorvane
