#pragma once
// Packet-level widescreen probes: work the packet completer does before a draw packet runs that
// looks at the stream of packets as a whole: frame activity marks, the 2D backdrop coverage grid of
// native-wide frames, the margin fill of displayed rows, the native-wide parameters of each packet
// and the split-screen repeat of UI packets.
//
// IMPORTANT: emulation thread only; everything here is process-wide and frame-stamped.
#include <cstdint>

struct BackdropResults {
  int32_t eval_frame, rects;
  int32_t x_min, x_max;
  int32_t reveal;
  int32_t full, is_short;
  int32_t canon_pct, left_pct, right_pct;
  int32_t last_short;
  uint64_t evaluations, short_frames;
  int32_t veto_flag, veto_frame;
};

struct BackdropGrid {
  int32_t frame, active, enabled;
  int32_t l, H, e, x0, ncols, t, nbands;
  int32_t min_x, max_x, count;
  uint32_t masks[1024];
  BackdropResults res;
};

struct PacketProbes {
  // Frame activity marks
  int32_t shaded_mark;
  uint32_t mark_frame;
  uint32_t last_3d_frame;
  int32_t ovh_count, ovh_prims, ovh_count_frame;
  int32_t ovh_recorded_frame, last_ovh_frame;
  // Margin fill
  uint32_t bg2d_generations;
  uint32_t fill_frame[512], fill_gen[512];
  // Repeat index: -1 normally, 0 then 1 while a packet runs twice
  int32_t repeat_index;
  BackdropGrid grid;
};
extern PacketProbes g_probes;

// Back to the start values (frame stamps far in the past).
void gpu_probes_reset();
// Runs the probes for the packet in gp0_cmd_buf and executes it (once, or twice for split-screen
// UI); called by gpu_assemble_packet for draw packets after the packet counters.
void gpu_probe_and_execute(uint32_t op);
// "veto" as the debug server reports it.
int gpu_backdrop_veto();
