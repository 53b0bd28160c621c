// Breaks the rules: the store reaches up into app/ and into the toolkit.
#include <gtk/gtk.h>

#include "app/app.h"
#include "common/json.h"
