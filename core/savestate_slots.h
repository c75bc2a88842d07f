#pragma once
// The calls the devices make into the save-state layer (the requests and the deferred save a safe
// point runs, the rewind step) and the state their safe points test. The devices own this table
// and include nothing of the save-state layer: the layer fills it (savestate_install_slots: the
// host's start-up, the layer's configuration, a queued request, rewind's start) and until then
// every safe point finds nothing to do.
#include <cstdint>

struct CpuContext;

struct SavestateSlots {
  // The slots of the save and load waiting for the next safe point (-1: none).
  const int* pending_save;
  const int* pending_load;
  // What the rewind step reads first: the settings read, rewind on, the ring allocated.
  const int* rewind_settings_read;
  const bool* rewind_enabled;
  const bool* rewind_allocated;
  // Performs what is pending (a successful load does not return).
  void (*run_requests)(CpuContext* ctx, uint32_t hint);
  void (*rewind_step)(CpuContext* ctx, uint32_t hint);
  // The save a frontend asked for before the guest ran, made at the first function entry.
  void (*run_deferred_save)(CpuContext* ctx);
};
extern SavestateSlots g_savestate_slots;

// With neither a save nor a load waiting, savestate_run_requests returns at once and the safe
// point leaves the call out.
inline bool savestate_requests_idle() {
  return *g_savestate_slots.pending_save < 0 && *g_savestate_slots.pending_load < 0;
}
void savestate_run_requests(CpuContext* ctx, uint32_t hint);
// Whether rewind_safe_point_step would return at once: the safe point then leaves the call out.
inline bool rewind_safe_point_idle() {
  const SavestateSlots& s = g_savestate_slots;
  return *s.rewind_settings_read && (!*s.rewind_enabled || !*s.rewind_allocated);
}
void rewind_safe_point_step(CpuContext* ctx, uint32_t hint);
void savestate_run_deferred_save(CpuContext* ctx);

// The mounted disc of a multi-disc game (0: a single disc), which names the save-state slots
// ("_disc2"): the drive sets it when it mounts a disc.
extern int32_t g_savestate_disc_suffix;
inline void savestate_set_disc_suffix(int32_t disc) { g_savestate_disc_suffix = disc > 0 ? disc : 0; }
inline int32_t savestate_get_disc_suffix() { return g_savestate_disc_suffix; }
