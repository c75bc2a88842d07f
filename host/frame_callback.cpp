// frame_callback and frame_handler.
#include "host/frame_callback.h"

#include "core/function_entry.h"

#include <SDL3/SDL.h>

#include <cstdio>
#include <cstdlib>

#include "core/run_loop.h"
#include "host/audio_out.h"
#include "host/cmdline.h"
#include "host/frame_pacing.h"
#include "host/present.h"
#include "host/video_setup.h"
#include "netplay/netplay_stub.h"
#include "spu_sio/pad.h"

HostFrameState g_host_frame = {0, {}, 0, {0, 0}, 0, -1, {0xFFFF, 0xFFFF}, 0};

namespace {
constexpr int kFrameHookMax = 64;
void (*s_hooks[kFrameHookMax])();
int s_hook_count;

// The host event pump until the hotkey and menu layer exists: only a quit or a window close
// ends the run. Returns false when the program must close.
bool pump_events_minimal() {
  SDL_Event ev;
  bool keep = true;
  while (SDL_PollEvent(&ev)) {
    if (ev.type == SDL_EVENT_QUIT || ev.type == SDL_EVENT_WINDOW_CLOSE_REQUESTED) keep = false;
  }
  return keep;
}
}  // namespace

void host_register_frame_hook(void (*fn)()) {
  if (!fn || s_hook_count >= kFrameHookMax) return;
  s_hooks[s_hook_count++] = fn;
}

void reset_frame_loop_state() {
  g_host_frame.frame = 0;
  g_host_frame.sample_count = 0;
  g_host_frame.current_sample = MemorySample{0, 0};
  g_host_frame.host_ticks = 0;
  g_host_frame.render_thread_tried = 0;
  g_present.re_present = 1;
}

void hold_pads_apply() {
  HostFrameState& f = g_host_frame;
  if (f.hold_ports < 0) {
    f.hold_ports = 0;
    f.hold_words[0] = f.hold_words[1] = 0xFFFF;
    if (const char* v = std::getenv("PSX_HOLD_PADS")) {
      unsigned a = 0xFFFF, b = 0xFFFF;
      const int n = std::sscanf(v, "%x,%x", &a, &b);
      f.hold_ports = n > 0 ? n : 0;
      f.hold_words[0] = uint16_t(a);
      f.hold_words[1] = uint16_t(b);
      if (f.hold_ports > 0) std::printf("corvael: PSX_HOLD_PADS %d port(s)\n", f.hold_ports);
    }
  }
  if (f.hold_ports <= 0) return;
  pad_set_buttons(0, f.hold_words[0]);
  if (f.hold_ports == 2) {
    pad_mark_connected(1);
    pad_set_buttons(1, f.hold_words[1]);
  }
}

FrameHandlerResult frame_handler() {
  HostFrameState& f = g_host_frame;
  FrameHandlerResult result{0, 0, -1};
  restore_resume_clear();
  ++f.frame;
  ++g_guest_frame;  // the guest frame number the traces and reports carry
  // Memory sample every 128th frame.
  if ((f.frame & 127) == 0) {
    const MemorySample s{uint32_t(f.frame), 0};
    f.samples[f.sample_count % kMemorySampleRing] = s;
    ++f.sample_count;
    f.current_sample = s;
  }
  const bool headless = g_host_flags.headless;
  // Input.
  if (!headless) {
    if (!pump_events_minimal()) {
      request_exit();  // jumps back to the run loop while it runs
      return FrameHandlerResult{0, 0, -1};
    }
  }
  result.netplay = netplay_active() ? 1 : 0;
  // Pads: headless runs hold both ports released; the windowed pad step belongs to the
  // controller layer.
  if (!result.netplay) {
    if (headless) {
      pad_set_buttons(0, 0xFFFF);
      pad_set_buttons(1, 0xFFFF);
    }
    hold_pads_apply();
  }
  // Audio step.
  if (g_audio_pump.mode == 0) audio_pump(0);
  for (int i = 0; i < s_hook_count; ++i) s_hooks[i]();
  display_aspect_from_window();
  if (headless) {
    result.frame_skipped = 1;
    return result;
  }
  if (g_host_window) host_refresh_update(0, 0);
  if (!result.netplay && !rb_selfcheck_active()) pacing_wait_offline();
  frame_present();
  return result;
}

void frame_callback() {
  const uint64_t t0 = SDL_GetPerformanceCounter();
  pacing_check_standard();
  const FrameHandlerResult r = frame_handler();
  if (std::getenv("PSX_RENDER_THREAD") && !g_host_frame.render_thread_tried) {
    g_host_frame.render_thread_tried = 1;
    std::printf("corvael: render thread requested but not started (needs the OpenGL backend without netplay, frame "
                "interpolation or a 24-bit display)\n");
    std::fflush(stdout);
  }
  g_host_frame.host_ticks += SDL_GetPerformanceCounter() - t0;
  if (!r.netplay) return;
  // The netplay per-frame step and its pacer wait belong to the rollback layer (not built).
}
