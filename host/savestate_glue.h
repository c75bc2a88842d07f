#pragma once
// Host work around a machine restore: the toasts of slot results, the host state a save-state or
// rewind load must reset (presentation, pacing holds, audio, input suppression, the renderer's GPU
// copy of VRAM), the lighter settling after a rollback restore, and the post-load probe
// (PSX_POST_LOAD_PROBE=1): one diagnostic line per frame for 300 frames after a load.
//
// IMPORTANT: main thread only, inside the safe point that loads or inside the frame handler.
#include <cstdint>

// slot is 0-based and shown 1-based; the toast stays 2,000 ms.
void host_slot_result_toast(int is_load, int slot, int ok);
// The message sink of the slot request checks: a 3,000 ms toast.
void show_savestate_toast(int kind, int slot, const char* message);
void after_savestate_load();
void settle_after_state_restore();
// End of every frame_handler call: turbo while load acceleration or the BIOS-shell skip is on,
// reached when the frame was presented.
void post_load_probe(int turbo, int reached);

// Probe read-outs and reset (tests).
struct PostLoadProbeState {
  int enabled;          // -1 not read, 0 off, 1 on
  bool active;
  int frames_remaining;
  int line;
  uint64_t skip_total, swap_total, dirty_total, gp0_total;
  uint64_t gp0_base, cycle_base, counter_base;
  uint64_t vblank_hits_base, vblank_cycles_base;
  bool stalled;
  int stalled_count;
  struct PcCount {
    uint32_t pc, count;
  } stall_pcs[8], live_pcs[8];
  int stall_count_entries, live_count_entries;
};
extern PostLoadProbeState g_post_load_probe;
void post_load_probe_reset();
