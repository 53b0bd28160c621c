// Breaks the rules: the platform seam reaches into the store.
#include "platform/os.h"
#include "store/vault.h"
