// Mod-selected host options.
#include "host/mod_host_options.h"

#include <cstdio>

#include "cdrom/cdrom.h"
#include "config/mod_sites.h"
#include "gpu/renderer.h"
#include "host/fast_forward.h"
#include "host/frame_pacing.h"
#include "host/gl_video.h"
#include "host/mouse_capture.h"
#include "savestate/rewind.h"
#include "savestate/slots.h"

// Keeps the choices of a mod plan in one shared state, g_host_options, and passes them on to the
// pacing, video, controller and disc code. The setters check their arguments before they write
// anything. The two rate setters also write g_pacing at once, while load acceleration, controller
// modes and disc speed wait in the state. apply_mod_host_options resets those waiting values, runs
// the registered hook so that the setters can fill them again, then hands on load acceleration and
// controller modes. apply_disc_speed hands on the disc choice afterwards.
HostOptionState g_host_options;

namespace {
void (*s_rebuild_hooks)();

// Zero is a selection of its own (uncapped, or the display's refresh), so only 1 to 59 and values
// above 1000 are refused.
bool rate_valid(unsigned rate) { return rate == 0 || (rate >= 60 && rate <= 1000); }

// Does no checking, so callers pass constants or a pair that display_aspect_valid accepted. It
// also ends adaptive mode, which matters for the order of calls in apply_netplay_viewport_aspect.
void select_fixed_aspect(int num, int den) {
  HostOptionState& o = g_host_options;
  o.fixed_aspect_num = num;
  o.fixed_aspect_den = den;
  o.adaptive_aspect = false;
  std::printf("corvael: mod selected fixed display aspect %u:%u\n", unsigned(num), unsigned(den));
}
}  // namespace

bool display_aspect_valid(unsigned num, unsigned den) {
  // The ratio is compared by cross-multiplying, without rounding: 4:3 gives 12 >= 12 and passes,
  // 5:4 gives 15 >= 16 and fails. The range tests come first and keep the products too small to
  // wrap.
  return num >= 1 && num <= 99 && den >= 1 && den <= 99 && num * 3 >= den * 4;
}

int host_set_fixed_display_aspect(unsigned num, unsigned den) {
  if (!display_aspect_valid(num, den)) {
    std::fprintf(stderr, "corvael: mod rejected invalid display aspect %u:%u\n", num, den);
    return 0;
  }
  select_fixed_aspect(int(num), int(den));
  return 1;
}

// 0:0 is accepted and means no upper limit. A single zero, such as 0:9, is refused by
// display_aspect_valid. The fixed aspect is left alone because it serves as the initial shape.
int host_set_adaptive_display_aspect(unsigned num, unsigned den) {
  HostOptionState& o = g_host_options;
  if (!(num == 0 && den == 0) && !display_aspect_valid(num, den)) {
    std::fprintf(stderr, "corvael: mod rejected invalid adaptive display aspect %u:%u\n", num, den);
    return 0;
  }
  o.adaptive_aspect = true;
  o.adaptive_num = int(num);
  o.adaptive_den = int(den);
  if (num)
    std::printf("corvael: mod selected adaptive display aspect (initial %d:%d, range 4:3 through %u:%u)\n",
                o.fixed_aspect_num, o.fixed_aspect_den, num, den);
  else
    std::printf("corvael: mod selected adaptive display aspect (initial %d:%d, fit to window, no upper aspect "
                "limit)\n",
                o.fixed_aspect_num, o.fixed_aspect_den);
  return 1;
}

// Only stores the pair. apply_mod_host_options passes it to load_accel_configure after the hook
// has run, and clears it before, so a choice has to be made inside the hook to take effect there.
int host_set_load_acceleration(unsigned multiplier, unsigned release_frames) {
  if (multiplier > 1024 || release_frames > 60) {
    std::fprintf(stderr, "corvael: mod rejected load acceleration (multiplier %u, release frames %u)\n", multiplier,
                 release_frames);
    return 0;
  }
  g_host_options.load_accel_multiplier = int(multiplier);
  g_host_options.load_accel_release = int(release_frames);
  return 1;
}

int host_set_disc_speed(unsigned divisor, unsigned instant_budget) {
  HostOptionState& o = g_host_options;
  // A real divisor drops the budget argument: (4, 100) stores 4 and -1, which leaves the game's
  // own budget in force in apply_disc_speed.
  if (divisor >= 1 && divisor <= 1024) {
    o.disc_speed_divisor = int(divisor);
    o.disc_instant_budget = -1;
    return 1;
  }
  // Divisor 0 means instant reads and needs a budget of 1 to 256, so (0, 0) is refused.
  if (divisor == 0 && instant_budget >= 1 && instant_budget <= 256) {
    o.disc_speed_divisor = 0;
    o.disc_instant_budget = int(instant_budget);
    return 1;
  }
  std::fprintf(stderr, "corvael: mod rejected disc speed (divisor %u, instant budget %u)\n", divisor, instant_budget);
  return 0;
}

int host_set_bezel_artwork(const char* path) {
  if (!path || !path[0]) {
    std::fprintf(stderr, "corvael: mod rejected empty bezel artwork path\n");
    return 0;
  }
  // The string is copied into the state, so the caller's buffer need not outlive the call.
  g_host_options.bezel_path = path;
  g_host_options.requested_renderer = kRendererOpenGL;
  std::printf("corvael: mod selected bezel artwork %s\n", path);
  return 1;
}

int host_set_native_vblank_rate(unsigned rate) {
  if (!rate_valid(rate)) {
    std::fprintf(stderr, "corvael: mod rejected invalid native VBlank rate %u FPS\n", rate);
    return 0;
  }
  HostOptionState& o = g_host_options;
  // Tells the next apply_mod_host_options that the intervals were replaced and have to be restored
  // from the snapshot.
  o.native_vblank = true;
  if (rate == 0) {
    o.pacing_interval_ms = o.guest_interval_ms = 0;
    o.vsync_mode = 0;
    std::printf("corvael: mod selected uncapped native guest VBlank pacing\n");
  } else {
    // 60 gives 16.6667 ms and 120 gives 8.3333 ms. The guest and the pacing get the same interval,
    // so the guest itself runs at the chosen rate.
    o.pacing_interval_ms = o.guest_interval_ms = 1000.0 / rate;
    // At 60 the current vsync mode is kept; at any other rate, as when uncapped, it is switched
    // off.
    if (rate != 60) o.vsync_mode = 0;
    std::printf("corvael: mod selected native guest VBlank pacing at %u FPS (%.4f ms/frame)\n", rate,
                o.pacing_interval_ms);
  }
  g_pacing.pacing_interval_ms = o.pacing_interval_ms;
  g_pacing.guest_interval_ms = o.guest_interval_ms;
  g_pacing.vsync_mode = o.vsync_mode;
  return 1;
}

// Changes presentation only: unlike host_set_native_vblank_rate it leaves both intervals
// untouched. Rate 0 is stored as it is and stands for the display's refresh rate.
int host_set_interpolated_frame_rate(unsigned rate) {
  if (!rate_valid(rate)) {
    std::fprintf(stderr, "corvael: mod rejected invalid interpolated frame rate %u FPS\n", rate);
    return 0;
  }
  HostOptionState& o = g_host_options;
  o.interpolated_rate = int(rate);
  o.frame_interpolation = true;
  o.requested_renderer = kRendererOpenGL;
  o.vsync_mode = 0;
  g_pacing.frame_interpolation = 1;
  g_pacing.vsync_mode = 0;
  if (rate)
    std::printf("corvael: mod selected presentation-only temporal blending at %u presents/s; guest timing remains "
                "stock (no motion vectors)\n",
                rate);
  else
    std::printf("corvael: mod selected display-refresh presentation-only temporal blending; guest timing remains "
                "stock (no motion vectors)\n");
  // Called last, once the state and g_pacing both hold the new values.
  gl_video_interpolation_changed();
  return 1;
}

int set_frame_interpolation_blend(unsigned blend) {
  static const char* const kNames[3] = {"linear crossfade", "motion-adaptive clarity",
                                        "hold (render passes supply in-between frames)"};
  // This bound also protects the kNames lookup below, so a further blend needs a name in that
  // table as well.
  if (blend > 2) {
    std::fprintf(stderr, "corvael: mod rejected invalid frame-interpolation blend %u\n", blend);
    return 0;
  }
  g_host_options.interpolation_blend = int(blend);
  std::printf("corvael: frame-interpolation blend = %s\n", kNames[blend]);
  gl_video_interpolation_changed();
  return 1;
}

int host_set_frame_interpolation_source(unsigned source) {
  if (source > 1) {
    std::fprintf(stderr, "corvael: mod rejected invalid frame-interpolation source %u\n", source);
    return 0;
  }
  g_host_options.interpolation_source = int(source);
  std::printf("corvael: frame-interpolation source = %s\n", source ? "guest frame flips" : "every guest VBlank");
  gl_video_interpolation_changed();
  return 1;
}

int host_set_auto_skip_fmv(int value) {
  if (value < 0 || value > 1) {
    std::fprintf(stderr, "corvael: mod rejected invalid auto-skip-FMV value %d\n", value);
    return 0;
  }
  g_host_options.auto_skip_fmv = value;
  std::printf("corvael: mod %s automatic FMV skipping\n", value ? "enabled" : "disabled");
  return 1;
}

// Recorded per player and copied into the caller's array by apply_mod_host_options. Only 1 and 2
// can be stored, which leaves -1 free to mean no override.
int host_set_controller_mode_override(unsigned player, int mode) {
  if (player > 3 || (mode != 1 && mode != 2)) {
    std::fprintf(stderr, "corvael: mod rejected controller-mode override (player %u, mode %u)\n", player,
                 unsigned(mode));
    return 0;
  }
  g_host_options.controller_mode_override[player] = mode;
  return 1;
}

int host_set_controller_presentation_policy(unsigned player, ControllerPresentationFn fn, int initial_mode,
                                            bool flag) {
  if (player > 3 || !fn || (initial_mode != 1 && initial_mode != 2)) {
    std::fprintf(stderr, "corvael: mod rejected controller-presentation policy (player %u, initial mode %u)\n",
                 player, unsigned(initial_mode));
    return 0;
  }
  g_host_options.presentation[player] = ControllerPresentationPolicy{fn, initial_mode, flag};
  // With the flag set the answer is 3, so a caller should test for non-zero and not compare with
  // 1.
  return 1 | (flag ? 2 : 0);
}

// There is one slot: a later call replaces the earlier hook.
void set_mod_host_option_hooks(void (*rebuild)()) { s_rebuild_hooks = rebuild; }

void set_netplay_viewport(const std::string& viewport, const std::string& aspect) {
  HostOptionState& o = g_host_options;
  o.netplay_split_view = viewport == "vertical_split" ? 1 : 0;
  // The match is exact and case-sensitive; any other text gives 0, which leaves the display aspect
  // alone.
  o.netplay_viewport_aspect = aspect == "16:9" ? 1 : aspect == "21:9" ? 2 : aspect == "adaptive" ? 3 : aspect == "fixed" ? 4 : 0;
}

void apply_netplay_viewport_aspect(bool netplay) {
  HostOptionState& o = g_host_options;
  if (!netplay || o.netplay_split_view != 1 || o.netplay_viewport_aspect == 0) return;
  switch (o.netplay_viewport_aspect) {
    case 1: select_fixed_aspect(16, 9); break;
    case 2: select_fixed_aspect(21, 9); break;
    case 3:
      // The fixed aspect has to come first, because select_fixed_aspect clears adaptive mode. In
      // the reverse order the adaptive choice would be lost.
      select_fixed_aspect(16, 9);
      host_set_adaptive_display_aspect(21, 9);
      break;
    case 4: {
      // Cross-multiplied so that an equal ratio counts too: 21:9 gives 189 and 189, 7:3 gives 63
      // and 63, but 16:9 gives 144 against 189 and falls back to 16:9.
      const bool wide21 = o.fixed_aspect_num * 9 == o.fixed_aspect_den * 21;
      host_set_fixed_display_aspect(wide21 ? 21 : 16, 9);
      break;
    }
    default: break;
  }
}

// The order is reset, hook, check, hand on. Anything reset after the hook would wipe out what the
// plan had just selected.
int apply_mod_host_options(int controller_modes[4], bool netplay) {
  HostOptionState& o = g_host_options;
  // Mod-facing hooks and the game-mode bans.
  for (int& m : o.controller_mode_override) m = -1;
  rewind_set_mode_disabled(0);
  savestate_set_mode_disabled(0);
  // Option state back to the user's values.
  o.load_accel_multiplier = o.load_accel_release = -1;
  for (ControllerPresentationPolicy& p : o.presentation) p = ControllerPresentationPolicy{};
  g_turbo_audio_sink = o.turbo_audio_sink_default;
  o.disc_speed_divisor = o.disc_instant_budget = -1;
  load_accel_configure(false, 0, 6);
  mouse_capture_shutdown();
  // Pacing: the user's values, saved once per process.
  PacingSnapshot& snap = o.snapshot;
  // The snapshot is taken before the hook first runs from here, so that the plan's choices are not
  // saved as the user's. Later calls restore these same values.
  if (!snap.taken) {
    snap = PacingSnapshot{true,
                          g_pacing.vsync_mode,
                          o.frame_interpolation,
                          o.interpolated_rate,
                          o.auto_skip_fmv,
                          g_pacing.pacing_interval_ms,
                          g_pacing.guest_interval_ms};
  } else {
    o.vsync_mode = g_pacing.vsync_mode = snap.vsync_mode;
    o.frame_interpolation = snap.frame_interpolation;
    g_pacing.frame_interpolation = snap.frame_interpolation ? 1 : 0;
    o.interpolated_rate = snap.interpolated_rate;
    o.auto_skip_fmv = snap.auto_skip_fmv;
    // The intervals are put back only if a plan replaced them; otherwise the current ones stand.
    // The flag must therefore be read before it is cleared below.
    if (o.native_vblank) {
      o.pacing_interval_ms = g_pacing.pacing_interval_ms = snap.pacing_interval_ms;
      o.guest_interval_ms = g_pacing.guest_interval_ms = snap.guest_interval_ms;
    }
  }
  o.native_vblank = false;
  o.texture_filter_override = -1;
  renderer_set_texture_filter(o.configured_texture_filter);
  o.adaptive_aspect = false;
  o.adaptive_num = 16;
  o.adaptive_den = 9;
  o.bezel_path.clear();
  o.interpolation_blend = o.interpolation_source = 0;
  // The immediate selectors start at level 0; in a match a plug-in may not raise one.
  mod_levels_reset(netplay);
  // The plan selects again.
  if (s_rebuild_hooks) s_rebuild_hooks();
  // Can only be asked after the hook, which is where a level may be raised. On this failure the
  // caller's controller modes are untouched and load acceleration stays off as configured above.
  if (!mod_levels_accepted()) {
    std::fprintf(stderr, "corvael: immediate-selector enhancements are offline-only\n");
    return 0;
  }
  // Runs after the hook, so the match's aspect replaces one the plan chose.
  if (netplay) apply_netplay_viewport_aspect(true);
  for (int p = 0; p < 4; ++p)
    if (o.controller_mode_override[p] >= 0 && controller_modes) controller_modes[p] = o.controller_mode_override[p];
  // Zero counts as a selection (uncapped); only -1 means that none was made.
  if (o.load_accel_multiplier >= 0) {
    load_accel_configure(true, o.load_accel_multiplier, o.load_accel_release);
    // Replaces the default set above: a multiplier of 2 turns the sink on, while 0 and 1 turn it
    // off even when the default is on.
    g_turbo_audio_sink = o.load_accel_multiplier > 1;
    if (o.load_accel_multiplier)
      std::printf("corvael: mod selected %dx load acceleration (%d release frames)\n", o.load_accel_multiplier,
                  o.load_accel_release);
    else
      std::printf("corvael: mod selected uncapped load acceleration (%d release frames)\n", o.load_accel_release);
  }
  return 1;
}

int disc_speed_divisor(const std::string& speed) {
  if (speed == "instant") return 0;
  if (speed == "4x") return 4;
  if (speed == "2x") return 2;
  return 1;
}

// A mod's divisor and budget are replaced independently. With "4x" from the game and a mod's (0,
// 64), the result is divisor 0 and budget 64; with a mod's (2, 0), it is divisor 2 and the game's
// budget.
int apply_disc_speed(bool has_speed, const std::string& speed, int instant_budget) {
  int divisor = has_speed ? disc_speed_divisor(speed) : 1;
  int budget = instant_budget;
  const HostOptionState& o = g_host_options;
  if (o.disc_speed_divisor >= 0) divisor = o.disc_speed_divisor;
  if (o.disc_instant_budget > 0) budget = o.disc_instant_budget;
  cdrom_set_base_speed_divisor(divisor);
  // A budget of zero or less becomes 32, so the drive is given a positive rate even when the
  // divisor makes no use of it.
  cdrom_set_instant_rate(budget > 0 ? budget : 32);
  if (divisor != 1)
    std::printf("corvael: disc speed divisor=%d (applied post-BIOS, instant budget %d/frame)\n", divisor,
                int(cdrom_get_instant_rate()));
  return divisor;
}
