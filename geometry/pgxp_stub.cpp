// Neutral precision-tracking entries: no shadow state is kept (see pgxp.h).
#include "geometry/pgxp.h"

#include "geometry/gte.h"

// Provides the precision-tracking entry points with empty bodies, so callers can report loads,
// stores, ALU work and GTE activity without changing anything here. The one entry that does work
// is pgxp_track_gte_store, which passes the store to the GTE.
void pgxp_hook_load(CpuContext*, uint32_t, uint32_t, uint32_t) {}
void pgxp_hook_store(CpuContext*, uint32_t, uint32_t, uint32_t) {}
void pgxp_hook_alu(CpuContext*, uint32_t, uint32_t, uint32_t, uint32_t) {}
void pgxp_hook_muldiv(CpuContext*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {}
void pgxp_hook_cop2(CpuContext*, uint32_t, uint32_t, uint32_t) {}

// The entries named here point at real empty functions, so calling through them needs no null
// test.
const PgxpCpuHooks pgxp_cpu_hooks = {
    .on_load = pgxp_hook_load,
    .on_store = pgxp_hook_store,
    .on_alu = pgxp_hook_alu,
    .on_muldiv = pgxp_hook_muldiv,
    .on_cop2_move = pgxp_hook_cop2,
};

void pgxp_track_store(uint32_t) {}
// The GTE decides (tracking suspended, register range) and forwards to pgxp_store_gte_register.
void pgxp_track_gte_store(uint32_t address, uint32_t reg) { gte_note_sxy_store(address, reg); }

void pgxp_store_gte_register(uint32_t, uint32_t) {}
void pgxp_gte_register_written(uint32_t, uint32_t) {}
void pgxp_gte_command_start(uint32_t) {}
void pgxp_suspend() {}
void pgxp_resume() {}
void pgxp_precise_mvmva(const PgxpMvmvaOp*) {}

// False matches pgxp_cache_vertex, which drops its arguments.
bool pgxp_vertex_cache_allocated() { return false; }
void pgxp_cache_vertex(uint32_t, uint32_t, int16_t, int16_t, int16_t, const GteWork*) {}
void screen_table_new_frame() {}
