#pragma once
// Neutral stand-ins for the save-state services the core calls until save states land.
struct CpuContext;

// Writes a save requested before the game was entered (none can be requested yet).
void savestate_run_deferred_save(CpuContext* ctx);
