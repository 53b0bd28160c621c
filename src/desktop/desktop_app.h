// The desktop program: one GTK application (application id
// "com.zorvane.app") with one window, a tray icon and the global hotkey.
//
// The first start creates the window, shows it and runs start-up on the GTK
// thread: the data directory, the registry, the settings and App, the
// watchers, the hotkey (a failure is one "[shortcut] " line, and the program
// runs on), the tray. A fatal failure is shown in a dialog and written to
// standard error, and the program ends with exit code 1. Afterwards the GTK thread
// only relays: page requests, tray entries and the hotkey go to the command
// queue, and answers come back through the main loop, so the window stays
// responsive while a long snapshot runs on the command thread. A follower
// picks up folders and settings changed by other processes
// (`zorvane-cli call add_repo …`) and the page hears "repos-changed".
//
// A second start while one runs only activates the first (its window is
// shown, restored and focused) and ends; two desktop processes never watch the
// same folders. Without a session bus every start runs on its own.
//
// Closing the window hides it when closeToTray is on and a tray shows the
// icon; otherwise it ends the program (exit 0). When closeToTray is on but no
// tray host is present, a line on standard error says why the program ends
// instead of hiding. "退出 Zorvane" ends it with exit 0, SIGINT and SIGTERM
// too.
//
// The one option, --hidden (the login entry uses it), starts without showing
// the window; when no tray host shows up within ten seconds the window is
// shown after all, so the program never runs unreachable.
#pragma once

namespace zorvane {

int run_desktop(int argc, char** argv);

}  // namespace zorvane
