// Frame pacing, host refresh, vsync decision and the software frame blends.
#include "host/env_number.h"
#include "host/frame_pacing.h"
#include "host/frame_stats.h"
#include "host/gl_hooks.h"

#include <SDL3/SDL.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "clock/timers.h"
#include "config/env_table.h"
#include "core/start_notes.h"
#include "gpu/renderer.h"
#include "host/screenshot.h"
#include "host/video_setup.h"
#include "netplay/netplay_entry.h"

HostPacing g_pacing;

namespace {

// A positive decimal number from the environment, else 0.
double env_positive(EnvVar var) {
  const char* v = env_raw(var);
  if (!v || !v[0]) return 0.0;
  char* end = nullptr;
  const double d = std::strtod(v, &end);
  // Trailing text makes the whole value count as unset ("60Hz" gives 0), and the negated
  // comparison also turns away NaN.
  if (!end || *end || !(d > 0.0)) return 0.0;
  return d;
}

int env_whole(EnvVar v, int fallback) {
  long long n = 0;
  return env_int(v, &n) ? int(n) : fallback;
}

// The SDL presentation renderer's vsync. The OpenGL window takes its swap interval when it
// starts (gl_video_start) and the Vulkan swapchain its present mode (video_vulkan_start).
void apply_swap_interval(int m) {
  // Every non-zero interval, -1 included, becomes plain vsync here. Without an SDL renderer there
  // is nothing to set.
  if (g_sdl_present.renderer) SDL_SetRenderVSync(g_sdl_present.renderer, m != 0 ? 1 : 0);
}

// History for smooth60_filter: prev is the last picture as the guest drew it, never a blended one,
// and hash is its sampled hash. repeat_seen means that picture has come at least twice running.
// announced outlives smooth60_reset, so the message prints once.
struct Smooth60State {
  std::vector<uint32_t> prev;
  uint64_t hash;
  int width, height;
  bool stored;
  bool repeat_seen;
  bool announced;
};
Smooth60State s_smooth;

// History for frame_blend_apply. count is the number of valid pixels in prev; 0 means no frame is
// held yet, and matches no accepted frame.
struct FrameBlendState {
  int enabled;  // -1 not read
  uint32_t prev[0x50000];
  int count;
};
FrameBlendState s_blend = {-1, {}, 0};

constexpr uint64_t kFnvBasis = 0x14650FB0739D0383ull;
constexpr uint64_t kFnvPrime = 0x100000001B3ull;

// Averages all three colour channels in one addition. Halving first leaves room for the sum, and
// the 0x7F masks drop the bit shifted in from the neighbouring channel: 0x80 and 0x40 give 0x40 +
// 0x20 = 0x60. Alpha is forced opaque.
uint32_t average(uint32_t a, uint32_t b) { return (((a >> 1) & 0x7F7F7F) + ((b >> 1) & 0x7F7F7F)) | 0xFF000000u; }

}  // namespace

void pacing_reset() {
  std::vector<uint32_t> keep;
  g_pacing = HostPacing{};
  g_pacing.guest_interval_ms = kNtscFrameIntervalMs;
  g_pacing.pacing_interval_ms = kNtscFrameIntervalMs;
  g_pacing.vsync_mode = env_whole(EnvVar::PSX_VSYNC, 1);
  g_pacing.wsl_distrust = -1;
  g_pacing.frame_interpolation = env_whole(EnvVar::PSX_FRAME_INTERPOLATION, 0);
  g_pacing.low_latency_input = env_whole(EnvVar::PSX_LOW_LATENCY_INPUT, 1);
  g_pacing.smooth60 = env_flag(EnvVar::PSX_SMOOTH_60FPS) ? 1 : 0;
  // Changes counted before the reset are taken as seen, so pacing_check_standard acts only on
  // later ones.
  g_pacing.seen_standard_changes = sched_get_standard_changes();
}

void pacing_check_standard() {
  HostPacing& p = g_pacing;
  const uint32_t changes = sched_get_standard_changes();
  if (changes == p.seen_standard_changes) return;
  // Marked as seen before the override test, so a change that arrives under an override is not
  // applied after the override ends.
  p.seen_standard_changes = changes;
  if (p.pacing_override) return;
  const bool pal = sched_is_pal() != 0;
  const double interval = pal ? kPalFrameIntervalMs : kNtscFrameIntervalMs;
  if (interval == p.guest_interval_ms) return;
  p.guest_interval_ms = interval;
  p.pacing_interval_ms = interval;
  std::printf("corvael: guest video standard %s: pacing %.2f Hz\n", pal ? "PAL" : "NTSC", pal ? 50.0 : 59.94);
  // The force bit gets past the unchanged-refresh return, since the same panel may suit the new
  // guest rate differently.
  if (g_host_window) host_refresh_update(1, 0);
  // The pacer waits the new interval from the next frame on.
}

// Returns 0 for an unknown host rate, 1 for no guest interval, 2 for a match within 2 percent and
// 3 for a mismatch. Only a match changes the interval: a 60 Hz panel is 0.06 Hz from a 59.94 Hz
// guest, inside the 1.2 Hz margin, so pacing becomes 16.667 ms. A 75 Hz panel gives 3.
int pacing_choose(double host_hz, double guest_interval_ms, double* pacing_interval_ms) {
  *pacing_interval_ms = guest_interval_ms;
  if (host_hz <= 0.0) return 0;
  if (guest_interval_ms <= 0.0) return 1;
  const double guest_rate = 1000.0 / guest_interval_ms;
  if (std::fabs(host_hz - guest_rate) <= 0.02 * guest_rate) {
    *pacing_interval_ms = 1000.0 / host_hz;
    return 2;
  }
  return 3;
}

// Called every windowed frame, so two early returns keep it cheap: `always` passes the
// once-a-second limit, bit 0 of `force` passes the unchanged-refresh test. A window moved to
// another display passes both.
void host_refresh_update(int force, int always) {
  HostPacing& p = g_pacing;
  const uint64_t now = SDL_GetTicks();
  const SDL_DisplayID display = g_host_window ? SDL_GetDisplayForWindow(g_host_window) : 0;
  if (!always && display == p.last_display && p.last_refresh_check <= now && now - p.last_refresh_check < 1000)
    return;
  p.last_refresh_check = now ? now : 1;

  const SDL_DisplayID id = display ? display : SDL_GetPrimaryDisplay();
  double refresh = 0.0, maximum = 0.0;
  const SDL_DisplayMode* mode = id ? SDL_GetCurrentDisplayMode(id) : nullptr;
  if (mode && mode->refresh_rate > 0.0f) refresh = mode->refresh_rate;
  maximum = refresh;
  if (refresh > 0.0) {
    int count = 0;
    // Only modes of the current size count towards the maximum, so a faster rate at a lower
    // resolution is ignored. The array belongs to the caller and is released with one SDL_free.
    SDL_DisplayMode** modes = SDL_GetFullscreenDisplayModes(id, &count);
    if (modes) {
      for (int i = 0; i < count; ++i)
        if (modes[i]->w == mode->w && modes[i]->h == mode->h && modes[i]->refresh_rate > maximum)
          maximum = modes[i]->refresh_rate;
      SDL_free(modes);
    }
  }
  const double env_refresh = env_positive(EnvVar::PSX_HOST_REFRESH_HZ);
  if (env_refresh > 0.0) refresh = env_refresh;
  const double env_max = env_positive(EnvVar::PSX_HOST_REFRESH_MAX_HZ);
  if (env_max > 0.0) maximum = env_max;
  // Keeps the maximum from falling below the current rate, as when the environment names 144 Hz on
  // a 60 Hz panel. It is stored before the return below, so it stays current even when the refresh
  // has not changed.
  p.host_max_refresh_hz = refresh > maximum ? refresh : maximum;

  if (display == p.last_display && !(force & 1) && std::fabs(refresh - p.host_refresh_hz) <= 0.05) return;
  p.last_display = display;
  p.host_refresh_hz = refresh;
  const double guest_rate = p.guest_interval_ms > 0.0 ? 1000.0 / p.guest_interval_ms : 0.0;
  // The call itself writes the new pacing interval; the cases only report it.
  switch (pacing_choose(refresh, p.guest_interval_ms, &p.pacing_interval_ms)) {
    case 0:
      if (start_notes()) std::printf("corvael: host refresh unknown; keeping %.2f Hz pacing\n", guest_rate);
      break;
    case 1:
      std::printf("corvael: host panel %.1f Hz does not match guest cadence; keeping %.2f Hz pacing\n", refresh, 0.0);
      break;
    case 2:
      std::printf("corvael: sync-to-host-refresh: pacing to %.1f Hz panel (%.4f ms/frame)\n", refresh,
                  p.pacing_interval_ms);
      break;
    default:
      std::printf("corvael: host panel %.1f Hz does not match guest cadence; keeping %.2f Hz pacing\n", refresh,
                  guest_rate);
      break;
  }
  // Must follow the choice above: vsync_swap_interval reads both the refresh rate and the pacing
  // interval just stored.
  apply_swap_interval(vsync_swap_interval());
}

int wsl_probe_proc_version() {
  FILE* f = std::fopen("/proc/version", "rb");
  // Systems without this file count as not WSL.
  if (!f) return 0;
  char text[512];
  const size_t n = std::fread(text, 1, sizeof text - 1, f);
  std::fclose(f);
  text[n] = 0;
  return (std::strstr(text, "Microsoft") || std::strstr(text, "microsoft") || std::strstr(text, "WSL") ||
          std::strstr(text, "wsl"))
             ? 1
             : 0;
}

// The first call decides and the answer holds until pacing_reset sets it back to -1. The trust
// flag wins over both kinds of detection.
int wsl_vsync_distrusted() {
  HostPacing& p = g_pacing;
  if (p.wsl_distrust < 0) {
    if (env_flag(EnvVar::PSX_TRUST_DRIVER_VSYNC))
      p.wsl_distrust = 0;
    else if (env_raw(EnvVar::WSL_INTEROP) || env_raw(EnvVar::WSL_DISTRO_NAME))
      p.wsl_distrust = 1;
    else
      p.wsl_distrust = wsl_probe_proc_version();
  }
  return p.wsl_distrust;
}

int vsync_swap_interval() {
  const HostPacing& p = g_pacing;
  if (p.netplay_vsync_off || p.frame_interpolation || p.slow_present_vsync_drop || netplay_active()) return 0;
  if (wsl_vsync_distrusted()) return 0;
  // A panel slower than the pacing rate would hold the guest back, so vsync needs at least 98
  // percent of it: pacing at 60 Hz needs 58.8 Hz or more. A faster panel passes.
  if (p.pacing_interval_ms > 0.0 && (p.vsync_mode == -1 || p.vsync_mode == 1) && p.host_refresh_hz > 0.0 &&
      p.host_refresh_hz >= 0.98 * (1000.0 / p.pacing_interval_ms))
    return p.vsync_mode;
  return 0;
}

int distrust_driver_vsync() { return wsl_vsync_distrusted(); }

void vsync_apply() { apply_swap_interval(vsync_swap_interval()); }

// Stricter than vsync_swap_interval: the refresh must lie within 2 percent of the guest rate on
// either side. A 120 Hz panel can have vsync on with a 60 Hz guest, yet its vsync does not pace
// the guest.
int vsync_paces_guest() {
  const HostPacing& p = g_pacing;
  if (p.vsync_mode == 0 || p.vsync_mode == 2 || p.slow_present_vsync_drop) return 0;
  if (wsl_vsync_distrusted()) return 0;
  if (!(p.pacing_interval_ms > 0.0) || p.frame_interpolation || p.netplay_vsync_off || netplay_active()) return 0;
  if (!(p.host_refresh_hz > 0.0) || !(p.guest_interval_ms > 0.0)) return 0;
  const double guest_rate = 1000.0 / p.guest_interval_ms;
  return std::fabs(p.host_refresh_hz - guest_rate) <= 0.02 * guest_rate ? 1 : 0;
}

double host_refresh_interval_ms() { return g_pacing.host_refresh_hz > 0.0 ? 1000.0 / g_pacing.host_refresh_hz : 0.0; }

void pacing_wait_offline() {
  // The frame's wait when nothing else paced it (no vsync wait, no match): the pacer sleeps out
  // the pacing interval.
  if (g_pacing.pacing_interval_ms <= 0.0) return;
  // Temporal blending paces the frames it presents: its presents waited out the last frame's
  // time, or, for a frame that came late, let this one run at once to catch up. A wait here too
  // would lay the pacer's own deadlines over the blending clock, and a blending clock left more
  // than a frame behind them would find the in-between presents of every frame past for good.
  // The pacer takes up from now, for the frames blending does not present (display off, 24-bit).
  if (g_pacing.frame_interpolation) {
    const uint64_t paced = gl_interpolation_paced();
    // A moved count means blending has paced presents since the last call. An unmoved one falls
    // through to the ordinary wait.
    if (paced != g_pacing.blend_paced_seen) {
      g_pacing.blend_paced_seen = paced;
      frame_pacer_restart(&g_pacing.pacer, g_pacing.pacing_interval_ms);
      return;
    }
  }
  const uint64_t t0 = SDL_GetPerformanceCounter();
  frame_pacer_wait(&g_pacing.pacer, g_pacing.pacing_interval_ms);
  frame_stats_add_pacing_wait(SDL_GetPerformanceCounter() - t0);
}

// ---- 60 FPS smoothing -------------------------------------------------------------------------------

int smooth60_set_enabled(int flag) {
  g_pacing.smooth60 = flag != 0;
  return g_pacing.smooth60;
}

// The pixels in prev may stay: with stored false, the next accepted frame replaces them before
// they are read.
void smooth60_reset() {
  s_smooth.hash = 0;
  s_smooth.width = s_smooth.height = 0;
  s_smooth.stored = s_smooth.repeat_seen = false;
}

// Softens the steps of a game that draws each picture more than once, by blending the first frame
// of a new picture with the old one. Frames A A B B come out as A, A, the average of A and B, then
// B. A game that changes every frame never sets repeat_seen and passes through untouched.
void smooth60_filter(uint32_t* pixels, int width, int height, int cpu_frame) {
  Smooth60State& s = s_smooth;
  if (cpu_frame != 1 || !pixels || !g_pacing.smooth60) {
    // Dropping the history here keeps a later frame from being blended with one from before the
    // gap.
    if (s.stored) smooth60_reset();
    return;
  }
  const uint64_t n = uint64_t(width) * uint64_t(height);
  if (width <= 0 || height <= 0 || n == 0) return;
  // Large pictures are sampled: 320x240 is 76,800 pixels, so the step is 18 and about 4,267 pixels
  // are read.
  const uint64_t step = n < 8192 ? 1 : (n >> 12);
  uint64_t h = kFnvBasis;
  for (uint64_t i = 0; i < n; i += step) h = (h ^ pixels[i]) * kFnvPrime;
  h = (n ^ h) * kFnvPrime;
  if (!s.stored || s.width != width || s.height != height) {
    // Sizes prev to n pixels, which the comparison, blend and copy below rely on.
    s.prev.assign(pixels, pixels + n);
    s.hash = h;
    s.width = width;
    s.height = height;
    s.stored = true;
    return;
  }
  // The hash covers only sampled pixels, so equality is confirmed on the whole picture; a
  // differing hash spares that comparison.
  if (h == s.hash && std::memcmp(pixels, s.prev.data(), n * 4) == 0) {
    s.repeat_seen = true;
    return;
  }
  if (s.repeat_seen) {
    uint64_t c = 0, total = 0, k = 0;
    for (uint64_t i = 0; i < n; i += step) {
      const uint32_t a = pixels[i], b = s.prev[i];
      const int dr = std::abs(int((a >> 16) & 0xFF) - int((b >> 16) & 0xFF));
      const int dg = std::abs(int((a >> 8) & 0xFF) - int((b >> 8) & 0xFF));
      const int db = std::abs(int(a & 0xFF) - int(b & 0xFF));
      const uint64_t d = uint64_t(dr + dg + db);
      if (d > 320) ++c;
      total += d;
      ++k;
    }
    s.repeat_seen = false;
    // Tells motion from a scene cut. The blend is refused only when more than three quarters of
    // the samples differ by over 320 and the mean difference is above 360, out of a possible 765.
    // Black to white scores 765 everywhere, so the new picture is shown as it is.
    if (3 * k >= 4 * c || 360 * k >= total) {
      s.hash = h;
      if (!s.announced) {
        s.announced = true;
        std::printf("corvael: 60 FPS smoothing active (guest timing preserved)\n");
      }
      for (uint64_t i = 0; i < n; ++i) {
        const uint32_t fresh = pixels[i];
        pixels[i] = average(fresh, s.prev[i]);
        // Keeps the unblended pixel; with the average stored instead, the next repeat of this
        // picture would look like a change.
        s.prev[i] = fresh;
      }
      return;
    }
  }
  s.hash = h;
  std::memcpy(s.prev.data(), pixels, n * 4);
}

// ---- PSX_FRAME_BLEND ----------------------------------------------------------------------------------

int frame_blend_enabled() {
  if (s_blend.enabled < 0) {
    s_blend.enabled = env_flag(EnvVar::PSX_FRAME_BLEND) ? 1 : 0;
  }
  return s_blend.enabled;
}

// Blends every frame with the one before, repeated or not: A, B, C come out as A, then the
// averages of A with B and B with C. A frame with a new pixel count is shown unblended and starts
// the history again. One above 0x50000 pixels would not fit prev, so it leaves both picture and
// history alone.
void frame_blend_apply(uint32_t* pixels, int count) {
  if (!pixels || count <= 0 || count > 0x50000) return;
  if (count == s_blend.count) {
    for (int i = 0; i < count; ++i) {
      const uint32_t fresh = pixels[i];
      pixels[i] = average(fresh, s_blend.prev[i]);
      s_blend.prev[i] = fresh;
    }
    return;
  }
  std::memcpy(s_blend.prev, pixels, size_t(count) * 4);
  s_blend.count = count;
}
