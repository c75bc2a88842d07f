#pragma once
// Frame pacing: the guest frame interval (NTSC 59.94 Hz, PAL 50 Hz), the host panel refresh and
// the sync-to-panel rule (within 2 % of the guest rate the pacer follows the panel), the vsync
// decision (with the rule that distrusts driver vsync under WSL), the offline pacing wait, and the
// two optional frame blends of the software present path (60 FPS smoothing, PSX_FRAME_BLEND).
//
// IMPORTANT: main thread only.
#include <cstdint>

#include "host/frame_pacer.h"

constexpr double kNtscFrameIntervalMs = 1000.0 / 59.94;  // 16.683350016683352
constexpr double kPalFrameIntervalMs = 20.0;

struct HostPacing {
  double guest_interval_ms;    // 1000 / 59.94 or 20.0
  double pacing_interval_ms;   // what the pacer waits per frame; 0 or less: no pacing
  double host_refresh_hz;      // current refresh of the window's display (0 = unknown)
  double host_max_refresh_hz;
  uint32_t last_display;
  uint64_t last_refresh_check;  // SDL ms, never 0 once set
  uint32_t seen_standard_changes;
  int pacing_override;          // standard changes are only counted while set
  int vsync_mode;               // -1 adaptive, 0 off, 1 on, 2 off with frame generation
  int wsl_distrust;             // -1 undecided, 0 trust, 1 distrust
  int netplay_vsync_off;
  int slow_present_vsync_drop;
  int frame_interpolation;
  int low_latency_input;
  int smooth60;
  FramePacer pacer;
  uint64_t blend_paced_seen;  // temporal blending's paced frames at the last pacing wait
};
extern HostPacing g_pacing;

// Power-on pacing values (NTSC, vsync mode 1, low-latency input on).
void pacing_reset();

// Retimes pacing when the guest switched between NTSC and PAL (first step of every frame).
void pacing_check_standard();
// Re-reads the display refresh. force bit 0 forces a retiming; always != 0 skips the 1 s throttle.
void host_refresh_update(int force, int always);

// The line host_refresh_update prints for a refresh and guest interval, and the pacing interval
// it chooses. Returns 0 refresh unknown, 1 guest interval unknown, 2 synced to the panel,
// 3 panel does not match.
int pacing_choose(double host_refresh_hz, double guest_interval_ms, double* pacing_interval_ms);

int vsync_swap_interval();
void vsync_apply();
int vsync_paces_guest();
int wsl_vsync_distrusted();
// Nonzero when the driver's vsync is not trusted (then unchanged frames are presented anyway).
int distrust_driver_vsync();
int wsl_probe_proc_version();

// 1000 / the host refresh, 0 when unknown.
double host_refresh_interval_ms();

// The offline pacing wait of the frame handler (pacer, then the latency mark). No wait when
// temporal blending's presents waited out the last frame: the pacer takes up from now.
void pacing_wait_offline();

// 60 FPS smoothing of 30 FPS games (see the frame handler).
void smooth60_filter(uint32_t* pixels, int width, int height, int cpu_frame);
int smooth60_set_enabled(int flag);
void smooth60_reset();
// PSX_FRAME_BLEND: blends the frame with the previous one when the sizes match.
void frame_blend_apply(uint32_t* pixels, int count);
int frame_blend_enabled();
