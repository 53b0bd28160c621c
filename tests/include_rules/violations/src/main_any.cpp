// A program's main file may include anything.
#include <gtk/gtk.h>

#include "desktop/desktop_app.h"
#include "serve/server.h"
