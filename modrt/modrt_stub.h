#pragma once
// Neutral stand-ins for the mod runtime: no entry hooks are registered and no mod guard is ever
// active.
#include <cstdint>

struct CpuContext;

// Nonzero while entry hooks exist; the dispatcher calls run_mod_entry_hooks only then.
extern uint32_t mod_entry_hooks_enabled;
int run_mod_entry_hooks(CpuContext* ctx, uint32_t pc);
int mod_guard_active();
