// Neutral save-state services (see savestate_stub.h).
#include "savestate/savestate_stub.h"

void savestate_run_deferred_save(CpuContext*) {}
void savestate_run_requests(CpuContext*, uint32_t) {}
void rewind_safe_point_step(CpuContext*, uint32_t) {}
