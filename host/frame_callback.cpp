// frame_callback and frame_handler.
#include "host/frame_callback.h"

#include "core/function_entry.h"

#include <SDL3/SDL.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cdrom/cdrom.h"
#include "clock/mdec.h"
#include "config/env_table.h"
#include "core/bios_hle.h"
#include "core/run_loop.h"
#include "debug/frame_ring.h"
#include "debug/guest_profile.h"
#include "debug/host_timing.h"
#include "debug/input_override.h"
#include "geometry/pgxp.h"
#include "host/audio_out.h"
#include "host/cmdline.h"
#include "host/fast_forward.h"
#include "host/dynres.h"
#include "host/frame_pacing.h"
#include "host/frame_stats.h"
#include "host/hotkeys.h"
#include "host/introspection.h"
#include "host/input_mapping.h"
#include "host/keybinds.h"
#include "host/mouse_capture.h"
#include "host/netplay_glue.h"
#include "host/overlay_startup.h"
#include "host/frame_pacer.h"
#include "gpu/gpu_state.h"
#include "host/pad_input.h"
#include "host/present.h"
#include "host/rb_catchup_throttle.h"
#include "host/screenshot.h"
#include "host/savestate_glue.h"
#include "modrt/frame_services.h"
#include "modrt/input_hooks.h"
#include "savestate/disc_menu.h"
#include "host/rumble.h"
#include "host/video_setup.h"
#include "gpu/renderer.h"
#include "render_gl/gl_framegen.h"
#include "render_gl/gl_present.h"
#include "render_gl/gl_threaded.h"
#include "netplay/netplay_delay_meter.h"
#include "netplay/netplay_entry.h"
#include "netplay/rb_selfcheck.h"
#include "netplay/tvo/rb_session.h"
#include "savestate/savestate_services.h"
#include "spu_sio/pad.h"

HostFrameState g_host_frame = {0, {}, 0, {0, 0}, 0, -1, {0xFFFF, 0xFFFF}, 0};

namespace {
FrameGenRequest s_framegen;
RenderThreadRequest s_thread_request{0, 0, 3, 2};

constexpr int kFrameHookMax = 64;
void (*s_hooks[kFrameHookMax])();
int s_hook_count;

// The self-check records the pads this frame set, then takes its frame step (which, replaying,
// puts the recorded pads on the ports instead).
void selfcheck_frame() {
  if (!rb_selfcheck_active()) return;
  for (uint32_t port = 0; port < 2; ++port) {
    const int32_t buttons = pad_get_buttons(port);
    if (buttons < 0) continue;
    uint8_t axes[4] = {0x80, 0x80, 0x80, 0x80};
    pad_get_axes(port, axes);
    rb_selfcheck_record_pad(int(port), uint16_t(buttons), axes[0], axes[1], axes[2], axes[3], 0);
  }
  rb_selfcheck_step(false);
}

// 1 when the host may capture the mouse: nothing else owns input right now.
int ui_idle_probe() {
  if (g_host_flags.headless || netplay_active() || netplay_replaying() || rb_selfcheck_active()) return 0;
  if (g_savestate_menu.mode || rewind_menu_is_open() || input_suppressed() || get_ui_input_capture()) return 0;
  return 1;
}

// The REWIND strip's buttons from the keyboard while it is open: arrows seek, Return loads, Escape
// or Backspace closes.
void rewind_strip_keys() {
  if (!rewind_menu_is_open()) return;
  const bool* k = host_keyboard_state();
  if (!k) return;
  rewind_menu_input(k[SDL_SCANCODE_LEFT], k[SDL_SCANCODE_RIGHT], k[SDL_SCANCODE_RETURN] || k[SDL_SCANCODE_KP_ENTER],
                    k[SDL_SCANCODE_ESCAPE] || k[SDL_SCANCODE_BACKSPACE], SDL_GetTicks());
}

// The held fast-forward hotkey on the keyboard (keys held back by the bindings do not count) or
// on player 1's gamepad, or the toggle.
bool fast_forward_engaged() {
  if (g_fast_forward.toggled) return true;
  const bool focus = !g_host_window || (SDL_GetWindowFlags(g_host_window) & SDL_WINDOW_INPUT_FOCUS);
  if (focus) {
    static bool keys[512];
    keybinds_filter_keystate(host_keyboard_state(), keys);
    if (host_hotkey_held(1, keys, (uint32_t)SDL_GetModState())) return true;
  }
  const uint32_t code = g_pad_hotkeys.code[2];
  return code && pad_hotkey_held(2, code);
}

// Low-latency input: the players' devices are read again after the pacing wait, just before the
// guest runs the frame, so a press made during the wait reaches this frame instead of the next.
// SDL_PumpEvents refreshes the keyboard state and leaves the events queued for the next frame's
// pump; a debug client's pad override keeps the frame's pads (its words count frames down).
void repoll_pads() {
  SDL_UpdateGamepads();
  SDL_PumpEvents();
  if (debug_input_overriding()) return;
  update_pad_input();
  hold_pads_apply();
  frame_latency_restamp_input();
}

FrameHandlerResult close_requested() {
  request_exit();  // jumps back to the run loop while it runs
  return FrameHandlerResult{0, 0, -1};
}
}  // namespace

FrameGenRequest framegen_request(bool configured_on, int configured_method, const char* env_on,
                                 const char* env_method) {
  FrameGenRequest r{configured_on ? 1 : 0, configured_method == 1 ? 1 : 0};
  if (env_on) r.requested = env_on[0] && env_on[0] != '0';
  if (env_method && env_method[0]) {
    if (!std::strcmp(env_method, "reprojection"))
      r.method = 1;
    else if (!std::strcmp(env_method, "redraw"))
      r.method = 0;
    else
      std::fprintf(stderr, "corvael: PSX_FRAME_GEN_METHOD=%s ignored (redraw|reprojection)\n", env_method);
  }
  return r;
}

RenderThreadRequest render_thread_request(bool configured_thread, bool configured_present) {
  auto flag = [](EnvVar var, bool configured) {
    return env_raw(var) ? (env_flag(var) ? 1 : 0) : (configured ? 1 : 0);
  };
  auto count = [](EnvVar var, int fallback) {
    const char* v = env_raw(var);
    const int n = v && v[0] ? std::atoi(v) : 0;
    return n > 0 ? n : fallback;
  };
  return RenderThreadRequest{flag(EnvVar::PSX_RENDER_THREAD, configured_thread), flag(EnvVar::PSX_PRESENT_THREAD, configured_present),
                             count(EnvVar::PSX_PRESENT_THREAD_SLOTS, 3), count(EnvVar::PSX_RENDER_THREAD_FRAMES, 2)};
}

void host_set_render_thread_request(RenderThreadRequest request) { s_thread_request = request; }

void host_set_framegen_request(FrameGenRequest request) { s_framegen = request; }
FrameGenRequest host_framegen_request() { return s_framegen; }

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
    if (const char* v = env_raw(EnvVar::PSX_HOLD_PADS)) {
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
  pgxp_host_frame(uint32_t(f.frame));  // vertex-cache ageing and a new screen-vertex table frame
  host_frame_mark(uint32_t(f.frame), 0, 0);
  debug_frame_record();  // the debug server's frame ring (returns at once while the server is off)
  frame_latency_begin();
  // Memory sample every 128th frame.
  if ((f.frame & 127) == 0) {
    const MemorySample s{uint32_t(f.frame), 0};
    f.samples[f.sample_count % kMemorySampleRing] = s;
    ++f.sample_count;
    f.current_sample = s;
  }
  const bool headless = g_host_flags.headless;
  mouse_capture_set_window(g_host_window, ui_idle_probe());
  pad_hotkey_masks_step();
  // Input: events, menu requests, pad hotkeys and the modal loops.
  if (headless) {
    rewind_frame_step();
    if (get_pause_depth() > 0) run_paused_loop();
  } else {
    mouse_capture_set_window(g_host_window, ui_idle_probe());
    const int pump = pump_host_events();
    if (pump < 0) return close_requested();
    if (pump > 0) {
      apply_menu_requests();
      pad_hotkeys_frame();
      rewind_frame_step();
      rewind_strip_keys();
      rewind_menu_animate(SDL_GetTicks());
      if (game_menu_is_open()) run_game_menu_loop();
      if (g_savestate_menu.mode && netplay_active()) savestate_menu_pad_step();
      else if (g_savestate_menu.mode) run_savestate_menu_loop();
      if (get_pause_depth() > 0) run_paused_loop();
    }
  }
  if (host_quit_requested()) return close_requested();
  // Mods: a new frame for the controller sources, and a plug-in's disc request (acted on once).
  begin_mod_controller_frame();
  int confirm_disc = 0;
  const uint32_t mod_disc = run_mod_disc_selector(&confirm_disc);
  request_disc_change_once(int(mod_disc), confirm_disc);
  frame_latency_restamp_input();
  result.netplay = netplay_active() ? 1 : 0;
  // Pads: headless runs hold both ports released; windowed ones sample the players' devices.
  if (!result.netplay) {
    if (!rb_selfcheck_owns_pads()) {
      if (headless) {
        pad_set_buttons(0, 0xFFFF);
        pad_set_buttons(1, 0xFFFF);
      } else {
        update_pad_input();
      }
      uint16_t mashed = 0;
      if (rb_selfcheck_mash(&mashed)) pad_set_buttons(0, mashed);
    }
    hold_pads_apply();
    debug_input_apply();  // a debug client's pad overrides and input route
    selfcheck_frame();
  } else {
    // The live tick's own work (its digest and snapshot in rollback, the next tick) runs after its
    // picture is shown: below, at the frame's end.
    netplay_step_frame_start();
    rb_selfcheck_step(false);
  }
  if (!headless || rumble_trace_enabled()) rumble_frame_step();
  // Loading detection and load acceleration.
  const bool loading = guest_game_entered && cdrom_loading_active();
  const bool engaged = load_accel_step(loading, !result.netplay && !rb_selfcheck_active()) || bios_shell_skip_pending();
  set_fast_forward_active(engaged);
  load_transition_note(uint32_t(f.frame), uint32_t(SDL_GetTicks()), cdrom_data_read_active(), loading, engaged);
  // FMV skip: a frame it acts on skips the normal audio step.
  const bool fmv = !result.netplay && !rb_selfcheck_active() &&
                   fmv_skip_step(mdec_get_decode_count(), cdrom_xa_stream_active(), netplay_replaying() != 0);
  // Audio step.
  if (!fmv) {
    if (engaged && g_turbo_audio_sink) audio_pump(1);
    else if (g_audio_pump.mode == 0) audio_pump(0);
  }
  // Overlay capture and the background compile: the capture writer's frame step, then a finished
  // compile run is collected (and the shard cache rescanned).
  overlay_frame_step();
  // Hooks registered by a hook during this pass first run on the next one.
  for (int i = 0, n = s_hook_count; i < n; ++i) s_hooks[i]();
  display_aspect_from_window();
  widescreen_aspect_update();
  frame_stats_step(f.frame, netplay_replaying() != 0);
  if (headless) {
    // Nothing is shown, but the guest still keeps the console's time unless the run asks for
    // speed (--fast, PSX_FAST, fast-forward); a match keeps its own pace.
    if (!g_host_flags.fast && !fast_forward_engaged() && !result.netplay && !rb_selfcheck_active())
      pacing_wait_offline();
    result.frame_skipped = 1;
    if (result.netplay) netplay_step_frame_finish();
    frame_stats_frame_end();
    post_load_probe(engaged ? 1 : 0, 0);
    return result;
  }
  if (g_host_window) host_refresh_update(0, 0);
  bool waited = false;
  if (speedup_pacing_step(fast_forward_engaged(), g_pacing.pacing_interval_ms, &waited)) result.frame_skipped = 1;
  if (!waited && !result.netplay && !rb_selfcheck_active()) {
    pacing_wait_offline();
    if (g_pacing.low_latency_input) repoll_pads();
  }
  frame_latency_mark(1);
  int presented = 0;
  if (!result.frame_skipped) {
    if (result.netplay && rb_catchup_hold_frame()) {
      // A re-run tick: the last picture stays on screen; redrawing it would cost the re-run the
      // window's scaled copy (a tip hold, outside a re-run, still redraws it).
      if (!netplay_replaying()) present_hold_step();
    } else {
      frame_latency_mark(2);
      presented = frame_present();
      frame_latency_mark(3);
      if (result.netplay && presented) {
        netplay_delay_meter_shown();
        netplay_stall_meter_picture(netplay_picture_tick());
      }
    }
  }
  if (result.netplay) netplay_step_frame_finish();
  frame_stats_frame_end();
  post_load_probe(engaged ? 1 : 0, presented ? 1 : 0);
  return result;
}

size_t host_memory_samples_json(char* buffer, size_t size) {
  if (!buffer || size == 0) return 0;
  const HostFrameState& f = g_host_frame;
  const uint64_t held = f.sample_count < kMemorySampleRing ? f.sample_count : kMemorySampleRing;
  const uint32_t max_kb = 0;  // no figure is measured
  size_t at = 0;
  auto put = [&](int n) {
    if (n > 0) at = at + size_t(n) < size ? at + size_t(n) : size - 1;
  };
  put(std::snprintf(buffer, size, "{\"now\":{\"f\":%u,\"kb\":%u},\"max_kb\":%u,\"stride\":%u,\"count\":%u,\"samples\":[",
                    f.current_sample.frame, f.current_sample.figure, max_kb, 128u, unsigned(held)));
  for (uint64_t i = f.sample_count - held; i < f.sample_count && size - at >= 48; ++i) {
    const MemorySample& m = f.samples[i % kMemorySampleRing];
    put(std::snprintf(buffer + at, size - at, "%s{\"f\":%u,\"kb\":%u}", i + held == f.sample_count ? "" : ",",
                      m.frame, m.figure));
  }
  put(std::snprintf(buffer + at, size - at, "]}"));
  return at;
}

void frame_callback() {
  const uint64_t t0 = SDL_GetPerformanceCounter();
  pacing_check_standard();
  const FrameHandlerResult r = frame_handler();
  dynres_governor_step();
  const bool thread_wanted = s_thread_request.render_thread != 0;
  if (!thread_wanted && s_framegen.requested && !g_host_frame.render_thread_tried) {
    g_host_frame.render_thread_tried = 1;
    std::printf("corvael: Smooth motion (frame generation) needs the render thread; off ([video] render_thread = "
                "true, or PSX_RENDER_THREAD=1)\n");
    std::fflush(stdout);
  }
  if (thread_wanted && !g_host_frame.render_thread_tried) {
    g_host_frame.render_thread_tried = 1;
    gl_present_thread_config(s_thread_request.present_thread != 0, s_thread_request.slots);
    const int frames = s_thread_request.frames;
    if (g_host_video.backend == kRendererOpenGL && gl_start_threaded(frames)) {
      std::printf("corvael: render thread on (OpenGL, %d frame(s) in flight)\n", frames);
      if (s_framegen.requested) {
        frame_generation_method(s_framegen.method);
        frame_generation(1);
        std::printf("corvael: Smooth motion (frame generation) on (render thread, from surplus only)\n");
      }
    } else {
      std::printf("corvael: render thread requested but not started (needs the OpenGL backend without netplay, "
                  "frame interpolation, HD texture replacement or a 24-bit display)\n");
      if (s_framegen.requested) std::printf("corvael: Smooth motion (frame generation) needs the render thread; off\n");
    }
    std::fflush(stdout);
  }
  if (thread_wanted && s_framegen.requested) {
    const HostPacing& p = g_pacing;
    const double guest = p.guest_interval_ms > 0.0 ? 1000.0 / p.guest_interval_ms : 0.0;
    const double display =
        p.vsync_mode == 2 && p.host_max_refresh_hz > 0.0 ? p.host_max_refresh_hz : p.host_refresh_hz;
    gl_set_framegen_rates(display, guest);
  }
  gl_thread_frame_end();
  g_host_frame.host_ticks += SDL_GetPerformanceCounter() - t0;
  rb_selfcheck_present();  // a due self-check load resumes the guest from here
  if (!r.netplay) return;
  // The frame's pacing wait comes first (a machine that fell behind runs on without it), then the
  // match admits the next frame: the local pad is sampled and the inputs reach the pad ports just
  // before the guest runs, not a frame's wait earlier.
  if (!r.frame_skipped && !exit_requested() && !netplay_replaying() && !rb_tip_hold_active()) {
    static FramePacer pacer;
    if (!display_is_24bit() && netplay_catchup_cap() > 0) netplay_burst_tick();
    else if (g_pacing.pacing_interval_ms > 0.0) frame_pacer_wait(&pacer, g_pacing.pacing_interval_ms);
  }
  if (!exit_requested()) netplay_frame_wait(-1);
  flush_resume();
}
