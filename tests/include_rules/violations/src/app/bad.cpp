// Breaks the rules: app/ reaches up into commands/.
#include "commands/dispatch.h"
#include "store/vault.h"
