// Neutral mod entry hooks.
#include "modrt/modrt_stub.h"

uint32_t mod_entry_hooks_enabled;
int run_mod_entry_hooks(CpuContext*, uint32_t) { return 0; }
int mod_guard_active() { return 0; }
