// Breaks the rules: the HTTP library below the front ends, a path without
// its directory.
#include <libsoup/soup.h>

#include "util.h"
