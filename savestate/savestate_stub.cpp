// Neutral save-state services (see savestate_stub.h).
#include "savestate/savestate_stub.h"

void savestate_run_deferred_save(CpuContext*) {}
