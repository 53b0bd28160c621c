// zorvane: the desktop program — the window, the tray icon and the global
// hotkey over the same back end as zorvane-cli. See desktop/desktop_app.h.
#include "desktop/desktop_app.h"

int main(int argc, char** argv) {
  return zorvane::run_desktop(argc, argv);
}
