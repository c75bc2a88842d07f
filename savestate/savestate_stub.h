#pragma once
#include <cstdint>
// Neutral stand-ins for the save-state services the core calls until save states land.
struct CpuContext;

// Writes a save requested before the game was entered (none can be requested yet).
void savestate_run_deferred_save(CpuContext* ctx);
// Safe-point services: pending save/load requests and the rewind capture step (none pending).
void savestate_run_requests(CpuContext* ctx, uint32_t pc);
void rewind_safe_point_step(CpuContext* ctx, uint32_t pc);
// Slot names of multi-disc games carry the disc number (0 = no suffix). Kept for the save-state
// layer to read; nothing else happens yet.
void savestate_set_disc_suffix(int32_t disc);
int32_t savestate_get_disc_suffix();
