// Neutral stand-ins for execution services whose owners are not built yet: the system-call
// entry and return-mismatch record of the run loop, the BIOS back-end call, the fatal stops, the
// code-validity checks of the BIOS image load, the mod instruction-site tables, the lockstep
// verifier's entry hooks and the vsync-query fast path. The real code replaces these bodies (not
// wraps them); the declarations keep their names and meaning.
#pragma once

#include <cstdint>

struct CpuContext;

// ---- run loop ------------------------------------------------------------------------------
// bios_syscall_entry and record_return_mismatch live in core/bios_threads.h.
#include "core/bios_threads.h"

// ---- BIOS back end ---------------------------------------------------------------------------
// Runs the guest function at pc until it returns to ret (the current back end's dispatch_call).
void bios_backend_call(CpuContext* ctx, uint32_t pc, uint32_t ret);
// Runs the guest from pc until the dispatch returns (the current back end's dispatch).
void bios_backend_dispatch(CpuContext* ctx, uint32_t pc);

// ---- fatal stops (never return) --------------------------------------------------------------
[[noreturn]] void write_crash_line(const char* text);
[[noreturn]] void emulation_fatal(const char* text);
[[noreturn]] void guest_break_fatal(CpuContext* ctx, uint32_t code, uint32_t pc);

// ---- code-validity checks ----------------------------------------------------------------------
int must_interpret(uint32_t addr);
int game_text_page_valid(uint32_t phys);
int kernel_bless_check(uint32_t phys);
int kernel_patch_range_ends_at(uint32_t addr);
int text_image_present();

// ---- mod instruction-site tables: config/mod_sites.h ------------------------------------------
#include "config/mod_sites.h"

// ---- lockstep verifier: core/lockstep.h ------------------------------------------------------------
#include "core/lockstep.h"

// ---- data shards: clock/data_shard.h ---------------------------------------------------------------
#include "clock/data_shard.h"
