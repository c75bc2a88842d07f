// Neutral save-state services (see savestate_stub.h).
#include "savestate/savestate_stub.h"

void savestate_run_deferred_save(CpuContext*) {}
void savestate_run_requests(CpuContext*, uint32_t) {}
void rewind_safe_point_step(CpuContext*, uint32_t) {}

namespace {
int32_t s_disc_suffix;
}
void savestate_set_disc_suffix(int32_t disc) { s_disc_suffix = disc; }
int32_t savestate_get_disc_suffix() { return s_disc_suffix; }
