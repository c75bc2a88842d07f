#include "modrt/modrt_stub.h"

int mod_guard_active() { return 0; }
