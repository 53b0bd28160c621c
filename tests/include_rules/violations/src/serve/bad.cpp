// Breaks the rules: one front end reaches into another.
#include <libsoup/soup.h>

#include "desktop/bridge.h"
