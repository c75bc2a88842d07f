// VBlank step of the GPU and the frame hook that runs the host's per-frame routine.
#include "clock/sched.h"
#include "gpu/gpu.h"
#include "gpu/gpu_internal.h"
#include "gpu/gpu_introspect.h"
#include "gpu/gpu_state.h"
#include "core/mod_slots.h"

namespace {

struct FrameHookState {
  FrameCallback callback;
  int pending;      // guest frames waiting for the next safe point
  bool running;     // re-entry flag: set while frame_hook runs callbacks
};
FrameHookState s_hook;

// Guest code addresses of the hosted game at which a netplay frame must not run.
constexpr uint32_t kDeferPc[2] = {0x8006CD54u, 0x800768C8u};

}  // namespace

const int& g_frame_hook_pending_count = s_hook.pending;

void gpu_set_frame_callback(FrameCallback fn) { s_hook.callback = fn; }

// IMPORTANT: the clock calls this from inside its VBlank check, in the middle of a guest
// instruction stream; the host frame work (input, pacing, presentation) must not run here. The
// frame is left pending and the next safe point runs it through frame_hook. The clock has already
// set I_STAT bit 0 before calling.
void gpu_vblank() {
  GpuState& g = g_gpu;
  g.lcf ^= 1;
  if (g.vertical_interlace == 1) g.interlace_field = 1 - g.lcf;
  g.display_settling = g.display_settle_count > 0 ? 1 : 0;
  if (g.display_settle_count > 0) --g.display_settle_count;
  if (g.doff_count != 0) {
    g.last_doff_count = g.doff_count;
    g.last_doff_min = g.doff_min;
    g.last_doff_max = g.doff_max;
  }
  g.doff_min = 0x7FFFFFFF;
  g.doff_max = static_cast<int32_t>(0x80000001u);
  g.doff_count = 0;
  g.gpustat_reads = 0;
  gpu_frame_advance();
  run_mod_frame_callbacks();
  if (!s_hook.callback) return;
  if (gpu_netplay_active()) {
    // At most one frame is ever pending in a match: the rollback layer paces by frames.
    if (s_hook.pending <= 0) s_hook.pending = 1;
  } else {
    ++s_hook.pending;
  }
}

void gpu_vblank_hook() { gpu_vblank(); }

void frame_hook() {
  if (s_hook.running || s_hook.pending < 1 || sched_in_interrupt()) return;
  if (gpu_netplay_active()) {
    uint32_t pc = sched_get_hint_pc();
    if (pc == 0) pc = sched_get_block_pc();
    if (pc == kDeferPc[0] || pc == kDeferPc[1]) return;
  }
  s_hook.running = true;
  for (;;) {
    if (!s_hook.callback) break;
    if (s_hook.pending < 1) {
      s_hook.running = false;
      return;
    }
    --s_hook.pending;
    s_hook.callback();
  }
  if (s_hook.pending > 0) s_hook.pending = 0;
  s_hook.running = false;
}

void reset_pending_frames() {
  s_hook.pending = 0;
  s_hook.running = false;
}

int frame_hook_request() {
  const int previous = s_hook.pending;
  if (previous <= 0) s_hook.pending = 1;
  return previous;
}

void frame_hook_release() { s_hook.running = false; }
