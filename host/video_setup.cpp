// Renderer choice, internal scale and the host side of a session (SDL, audio, window, software
// presentation), plus the headless paths.
#include "host/env_number.h"
#include "host/video_setup.h"
#include "host/window_icon.h"

#include <SDL3/SDL.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>

#include <climits>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/env_table.h"
#include "core/start_notes.h"
#include "framegen/host_probe.h"
#include "gpu/gpu.h"
#include "gpu/renderer.h"
#include "host/audio_out.h"
#include "host/audio_stream.h"
#include "host/cmdline.h"
#include "host/data_paths.h"
#include "host/frame_pacing.h"
#include "host/gl_video.h"
#include "host/host_window.h"
#include "host/pad_input.h"
#include "host/present.h"
#include "host/screenshot.h"
#include "host/video_vulkan.h"
#include "gpu/display_profile.h"
#include "host/introspection.h"
#include "render_gl/gl_pgxp.h"
#include "render_gl/gl_present.h"
#include "render_gl/gl_settings.h"
#include "savestate/osd.h"

// Brings up and takes down the video side of a session: renderer choice, internal scale, window,
// audio start and the buffers used for presenting. Control runs in a fixed order:
// video_select_renderer turns the options and environment variables into choices stored in
// g_host_video, then video_host_setup reads backend, scales and aspect from there to open the
// window and start OpenGL, Vulkan or SDL presentation. video_teardown releases it all and resets
// the shared state, so that a further session can begin with the same two calls. Apart from that
// path, the last functions ask a child process for the name of the OpenGL renderer.
HostVideo g_host_video;
// Created by video_host_setup; null again after video_teardown.
SDL_Window* g_host_window = nullptr;

namespace {
const char* renderer_name(int id) { return id == 2 ? "vulkan" : id == 1 ? "opengl" : "software"; }
const char* on_off(int v) { return v ? "on" : "off"; }
const char* aa_name(int mode) { return mode == 2 ? "fxaa_hq" : mode == 1 ? "fxaa" : "off"; }

// A flag variable replaces its setting when set: on unless empty or beginning with "0".
void env_setting_flag(EnvVar var, int* value) {
  if (env_raw(var)) *value = env_flag(var) ? 1 : 0;
}
// A whole-number variable replaces its setting when it parses completely; otherwise it is named.
void env_decimal(EnvVar var, int* value) {
  // The whole text must be a number: "8x" stops at the x and "" has no first character, so both
  // are refused. Overflow makes strtol return the limit of long, which the range test then
  // rejects; the same test keeps the cast to int exact. On refusal the setting stays as it was.
  const char* v = env_raw(var);
  if (!v) return;
  char* end = nullptr;
  const long n = std::strtol(v, &end, 10);
  if (v[0] && end && !*end && n >= -1000000 && n <= 1000000)
    *value = int(n);
  else
    std::printf("corvael: %s=%s not understood (a whole number)\n", env_entry(var).name, v);
}
// Works as env_decimal does, for fractions. strtod also accepts "inf" and "nan", so isfinite has
// to turn those away before they reach a setter.
void env_number(EnvVar var, float* value) {
  const char* v = env_raw(var);
  if (!v) return;
  char* end = nullptr;
  const double d = std::strtod(v, &end);
  if (v[0] && end && !*end && std::isfinite(d))
    *value = float(d);
  else
    std::printf("corvael: %s=%s not understood (a number)\n", env_entry(var).name, v);
}

// The OpenGL back end's render options: each environment variable replaces its setting, then the
// setter runs (they only store values until a context exists). The report reads the values back.
void apply_render_options(const HostVideoOptions& o) {
  // Works on copies because the options are const; a variable that is unset or not understood
  // leaves the copy at its setting.
  int depth = o.pgxp_depth, color = o.pgxp_color, seam = o.pgxp_seam, chroma = o.fmv_chroma;
  int lod = o.texture_lod, aniso = o.aniso, accurate = o.accurate_blending, dither = o.dithering;
  int batch = o.texwin_batching;
  float threshold = o.pgxp_depth_threshold;
  env_setting_flag(EnvVar::PSX_PGXP_DEPTH, &depth);
  env_setting_flag(EnvVar::PSX_PGXP_COLOR, &color);
  env_decimal(EnvVar::PSX_PGXP_SEAM, &seam);
  env_setting_flag(EnvVar::PSX_FMV_CHROMA, &chroma);
  env_decimal(EnvVar::PSX_TEXTURE_LOD, &lod);
  env_decimal(EnvVar::PSX_ANISO, &aniso);
  env_setting_flag(EnvVar::PSX_ACCURATE_BLENDING, &accurate);
  env_decimal(EnvVar::PSX_DITHERING, &dither);
  env_number(EnvVar::PSX_PGXP_DEPTH_THRESHOLD, &threshold);
  env_setting_flag(EnvVar::PSX_GL_TEXWIN_BATCH, &batch);
  set_pgxp_depth(depth);
  set_pgxp_color_perspective(color);
  set_pgxp_seam(seam);
  // The value returned is kept for the report below, which reads most other options back through
  // getters.
  const int chroma_on = fmv_chroma(chroma);
  texture_lod(lod, aniso);
  accurate_blending(accurate);
  dithering(dither);
  set_pgxp_depth_threshold(threshold);
  set_texture_window_batching(batch);
  set_fmv_filter(o.fmv_filter);
  g_host_video.fmv_filter = o.fmv_filter;

  int scan = o.scanlines;
  float strength = o.scanline_strength;
  env_setting_flag(EnvVar::PSX_SCANLINES, &scan);
  // The -1 marks "no usable value". A variable that is unset, malformed or outside 0..1 leaves the
  // configured strength alone: 0.4 is taken, while 1.5 parses but is then ignored without a
  // message.
  float env_strength = -1.0f;
  env_number(EnvVar::PSX_SCANLINE_STRENGTH, &env_strength);
  if (env_strength >= 0.0f && env_strength <= 1.0f) strength = env_strength;
  // The same pair goes to two receivers, the render options and the host's own copy, so a change
  // to one call belongs in both.
  set_scanlines(scan, strength);
  host_set_scanlines(scan, strength);

  // Only the report depends on start_notes; every setter has to run above this return.
  if (!start_notes()) return;
  std::printf("corvael: render options: dithering %s, texture LOD %s (anisotropy %dx), accurate blending %s, FMV chroma "
              "smoothing %s, PGXP depth %s (clear threshold %g), PGXP colour %s, PGXP seams %s, texture-window "
              "batching %s, FMV filter %s, scanlines %s (%.2f), post AA %s\n",
              gl_get_dithering() == 2 ? "fine" : on_off(gl_get_dithering()), on_off(gl_get_texture_lod()),
              gl_get_aniso(), on_off(gl_get_accurate_blending()), on_off(chroma_on), on_off(gl_get_pgxp_depth()),
              double(threshold), on_off(gl_get_pgxp_color_perspective()),
              gl_get_pgxp_seam() == 2 ? "wide" : gl_get_pgxp_seam() == 1 ? "fine" : "off",
              on_off(gl_get_texture_window_batching()),
              get_fmv_filter() == 3 ? "bicubic" : get_fmv_filter() == 2 ? "sharp" : get_fmv_filter() == 1 ? "bilinear"
                                                                                                      : "nearest",
              on_off(get_scanlines()), double(get_scanline_strength()), aa_name(g_host_video.aa_mode));
}
}  // namespace

// Matches exactly and case-sensitively. Null and unknown words give -1, which lets the caller tell
// a bad word from "off", which is 0.
int parse_aa_mode(const char* text) {
  if (!text) return -1;
  if (!std::strcmp(text, "off")) return 0;
  if (!std::strcmp(text, "fxaa")) return 1;
  if (!std::strcmp(text, "fxaa_hq")) return 2;
  return -1;
}

// Reads a factor in thousandths using whole numbers only, so no rounding or locale comes in:
// "1.5x" gives whole 1 and frac 500, hence 1500. The accepted range is 1000 to 4000, and out is
// written only on success. Signs, leading spaces and a bare "2." are refused.
bool parse_supersample(const char* text, int* out) {
  if (!text || !std::isdigit(static_cast<unsigned char>(text[0]))) return false;
  const char* p = text;
  long whole = 0;
  while (std::isdigit(static_cast<unsigned char>(*p))) {
    whole = whole * 10 + (*p - '0');
    // Stops long digit strings before the multiplication could overflow.
    if (whole > 100000) return false;
    ++p;
  }
  long frac = 0;
  if (*p == '.') {
    ++p;
    int digits = 0;
    if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
    while (std::isdigit(static_cast<unsigned char>(*p))) {
      // Digits after the third are read but dropped, so "2.3456" becomes 2345.
      if (digits < 3) frac = frac * 10 + (*p - '0');
      ++digits;
      ++p;
    }
    // Pads short fractions to thousandths: "1.5" arrives with frac 5 and one digit, and two more
    // rounds make it 500.
    for (; digits < 3; ++digits) frac *= 10;
  }
  if (*p == 'x' || *p == 'X') ++p;
  if (*p) return false;
  const long v = whole * 1000 + frac;
  if (v < 1000 || v > 4000) return false;
  *out = int(v);
  return true;
}

// Turns a wanted number of lines into a whole multiple of the reference height, rounding up so
// that the picture has at least that many lines unless the maximum cuts it. Target 0 means use the
// configured scale, 1 means native and -1 means the display's height. With 1080 lines and a
// reference of 240 the result is 5; with supersample 1500 the lines grow to 1620 and the result is
// 7.
int compute_internal_scale(int target, int supersample, int renderer_setting, int display_height, int reference,
                           int configured) {
  // This path returns the configured scale without an upper limit; video_select_renderer clamps it
  // afterwards.
  if (target == 0) return configured < 1 ? 1 : configured;
  const int max_scale = renderer_setting == 1 ? 32 : 4;
  const int r = reference > 0 ? reference : 240;
  if (target == 1) return 1;
  long long lines = target == -1 ? display_height : target;
  // An unknown display height (0) is not supersampled; it falls through to a scale of 1.
  if (supersample > 1000 && (target != -1 || display_height > 0)) {
    const int ss = supersample > 4000 ? 4000 : supersample;
    lines = (lines * ss + 999) / 1000;
    if (target != -1 && lines > 34560) lines = 34560;
  }
  int scale = 1;
  if (lines > r) {
    scale = int((lines + r - 1) / r);
    if (scale > max_scale) scale = max_scale;
  }
  return scale < 1 ? 1 : scale;
}

// Rounds to the nearest line: 854 wide at 16:9 gives (7686 + 8) / 16 = 480. An aspect numerator of
// 0 or less falls back to 4:3, which also avoids dividing by zero.
int compute_window_height(int width, int an, int ad) { return an > 0 ? (width * ad + an / 2) / an : width * 3 / 4; }

// Picks a width that, with the height from compute_window_height, fits the usable area. A
// configured width is raised to at least 640; otherwise the width comes from a multiple of 240
// lines. When the usable size is unknown (0), no upper limit applies and the default is the 2x
// size.
int compute_window_width(int setting, int usable_w, int usable_h, int an, int ad) {
  // A width of its own rounds up, so that k x 240 lines fit whole (16:9 at 2x is 854 x 480).
  const auto lines_width = [&](int k) { return (k * an * 240 + ad - 1) / ad; };
  int w = setting;
  if (usable_w > 0 && usable_h > 0) {
    if (setting > 0) {
      if (w < 640) w = 640;
    } else {
      // Leaves room around the window: 1080 usable lines give k = 3, so 720 lines, or 960 x 720 at
      // 4:3. Below 720 usable lines k stays 2, and the limits below shrink the window if needed.
      const int k = usable_h < 720 ? 2 : usable_h / 360;
      w = lines_width(k);
      if (w < 640) w = 640;
    }
    // These limits come after the 640 minimum, so fitting the display wins over it. A configured
    // 1600 at 4:3 would need 1200 lines; with 1040 usable it becomes 1040 * 4 / 3 = 1386.
    if (w > usable_w) w = usable_w;
    if (compute_window_height(w, an, ad) > usable_h) w = usable_h * an / ad;
  } else if (setting > 0) {
    if (w < 640) w = 640;
  } else {
    w = lines_width(2);
    if (w < 640) w = 640;
  }
  return w;
}

// Settles every choice that does not need a window. An environment variable that is understood
// wins over its option; one that is not is reported or ignored, and the option stands.
void video_select_renderer(const HostVideoOptions& o) {
  const bool headless = g_host_flags.headless && !g_host_flags.headless_opengl;
  // Plain headless runs force the software renderer, while the hidden OpenGL context keeps the
  // configured one.
  int backend = headless ? 0 : o.renderer_setting;
  const char* suffix = "";
  if (g_host_flags.headless_opengl)
    suffix = " (hidden context)";
  else if (headless && o.renderer_setting != 0)
    suffix = " (headless)";
  if (start_notes()) std::printf("corvael: renderer backend requested: %s%s\n", renderer_name(backend), suffix);
  renderer_select(backend == 2 ? 2 : backend == 1 ? 1 : 0);
  // The Vulkan back end comes up with the window (video_vulkan_start); until then, and when no
  // device comes up, its requests run on the software raster.
  if (renderer_get_id() == kRendererVulkan) renderer_select(0);

  gpu_reset_full();

  int target = o.resolution_target;
  if (const char* v = env_raw(EnvVar::PSX_INTERNAL_RESOLUTION)) {
    char* end = nullptr;
    // The number is parsed before the names are compared, but used only if the whole text was
    // digits: "1080p" matches by name, "1200" becomes 1200 lines, and "0" or a negative number is
    // refused.
    const long n = std::strtol(v, &end, 10);
    if (!std::strcmp(v, "native")) target = 1;
    else if (!std::strcmp(v, "720p")) target = 720;
    else if (!std::strcmp(v, "1080p")) target = 1080;
    else if (!std::strcmp(v, "1440p")) target = 1440;
    else if (!std::strcmp(v, "4k")) target = 2160;
    else if (!std::strcmp(v, "5k")) target = 2880;
    else if (!std::strcmp(v, "8k")) target = 4320;
    else if (!std::strcmp(v, "display")) target = -1;
    else if (v[0] && end && !*end && n > 0) target = int(n);
    else
      std::printf("corvael: PSX_INTERNAL_RESOLUTION=%s not understood (native, 720p, 1080p, 1440p, 4k, 5k, 8k, display, "
                  "or lines)\n", v);
  }
  int supersample = o.supersample;
  if (const char* v = env_raw(EnvVar::PSX_SUPERSAMPLE)) {
    int parsed = 0;
    if (parse_supersample(v, &parsed))
      supersample = parsed;
    else
      std::printf("corvael: PSX_SUPERSAMPLE=%s not understood (1.0..4.0)\n", v);
  }
  // Antialiasing switched on with a mode outside 1..2 falls back to 1 (fxaa).
  int aa = o.antialiasing ? (o.aa_mode >= 1 && o.aa_mode <= 2 ? o.aa_mode : 1) : 0;
  if (const char* v = env_raw(EnvVar::PSX_AA_MODE)) {
    const int m = parse_aa_mode(v);
    if (m >= 0)
      aa = m;
    else
      std::printf("corvael: PSX_AA_MODE=%s not understood (off, fxaa, fxaa_hq)\n", v);
  }
  // Stored before apply_render_options runs, because its report prints this field.
  g_host_video.aa_mode = aa;
  if (supersample != 1000) std::printf("corvael: supersample %.3gx on the internal-resolution target\n", supersample / 1000.0);
  int display_h = 0;
  // Only the "display" target needs the screen height. If SDL or the query fails, or the run is
  // headless, the height stays 0 and the scale becomes 1.
  if (target == -1 && !g_host_flags.headless) {
    if (SDL_InitSubSystem(SDL_INIT_VIDEO)) {
      SDL_Rect b;
      if (SDL_GetDisplayBounds(SDL_GetPrimaryDisplay(), &b)) display_h = b.h;
    }
  }
  int scale = compute_internal_scale(target, supersample, o.renderer_setting, display_h, o.reference_lines,
                                     o.internal_scale);
  const int max_scale = o.renderer_setting == 1 ? 32 : 4;
  // Takes effect only for a configured scale (target 0), since the other targets are already
  // limited in compute_internal_scale. A configured 8 becomes 4 unless the OpenGL renderer is set,
  // where up to 32 is allowed.
  if (scale > max_scale) {
    std::printf("corvael: supersampling %dx clamped to %dx (%s maximum)\n", scale, max_scale,
                renderer_name(renderer_get_id()));
    scale = max_scale;
  }
  renderer_set_scale(scale);
  // The scale asked for: the OpenGL back end takes it when its context comes up (until then it
  // reports 1x) and says so itself if it must settle for less.
  if (target != 0 && start_notes()) {
    const char* label = resolution_target_label(target);
    if (label)
      std::printf("corvael: internal resolution %s: %dx\n", label, scale > 0 ? scale : 1);
    else
      std::printf("corvael: internal resolution %d lines: %dx\n", target, scale > 0 ? scale : 1);
  }
  // The wanted scale is kept beside the one the renderer reports now, because video_host_setup
  // hands the wanted one to the Vulkan start.
  g_host_video.requested_scale = scale;
  g_host_video.internal_scale = renderer_get_scale() > 0 ? renderer_get_scale() : 1;
  // With Vulkan configured this records the software renderer for now; video_host_setup replaces
  // it after trying to start Vulkan.
  g_host_video.backend = renderer_get_id();
  int filter = o.texture_filter;
  if (long n = 0; env_integer(EnvVar::PSX_TEXTURE_FILTER, INT_MIN, INT_MAX, &n)) filter = int(n);
  renderer_set_texture_filter(filter);
  g_host_video.texture_filter = filter;
  apply_render_options(o);
  g_host_video.aspect_num = o.aspect_num > 0 ? o.aspect_num : 4;
  g_host_video.aspect_den = o.aspect_den > 0 ? o.aspect_den : 3;
  int screen = o.screen_model >= 0 && o.screen_model <= 3 ? o.screen_model : 0;
  // PSX_SCREEN (a model's name) wins over the settings; the colour reader takes it too.
  if (int named = 0; display_profile_parse(env_raw(EnvVar::PSX_SCREEN), &named)) screen = named;
  display_profile_select(uint32_t(screen));
  if (scale >= 2 || filter != 0) {
    // What is drawn: the edge-smoothing filter is the OpenGL renderer's; a renderer that does not
    // filter here draws nearest.
    const char* drawn = !filter                          ? "nearest"
                        : !renderer_get_texture_filter() ? "nearest: this renderer does not filter textures here"
                        : filter == 3 && renderer_get_id() == kRendererOpenGL ? "xbr"
                                                                              : "bilinear";
    std::printf("corvael: supersampling %dx (antialiasing %s, texture filter %s)\n", scale, aa_name(aa), drawn);
  }
  if (screen != 0)
    std::printf("corvael: screen-colour model %s\n", screen == 1 ? "crt" : screen == 2 ? "composite" : "trinitron");
}

namespace {
// Describes the pacing already held in g_pacing and changes none of it, so it is called at the end
// of a windowed setup.
void print_cadence() {
  if (!start_notes()) return;
  const HostPacing& p = g_pacing;
  // Written as a negated comparison so that a NaN interval also counts as uncapped.
  if (!(p.pacing_interval_ms > 0.0)) {
    std::printf("corvael: present cadence: uncapped (no pacer, no vsync)\n");
    return;
  }
  const bool wsl = wsl_vsync_distrusted() != 0;
  const double guest_period = p.guest_interval_ms;
  const double panel_period = p.host_refresh_hz > 0.0 ? 1000.0 / p.host_refresh_hz : 0.0;
  // Driver vsync is named only when panel and guest periods differ by at most 2%. For a 16.67 ms
  // guest frame that is about 0.33 ms: a 59.94 Hz panel (16.68 ms) passes, a 75 Hz one (13.33 ms)
  // does not.
  if (p.vsync_mode != 0 && p.vsync_mode != 2 && !wsl && !p.frame_interpolation && p.host_refresh_hz > 0.0 &&
      std::fabs(panel_period - guest_period) <= 0.02 * guest_period) {
    std::printf("corvael: present cadence: driver vsync (%.1f Hz panel; wall-clock cap %.4f ms/frame)\n",
                p.host_refresh_hz, p.pacing_interval_ms);
  } else if (p.vsync_mode != 0 && !p.frame_interpolation) {
    if (wsl)
      std::printf("corvael: present cadence: wall-clock pacer (%.4f ms/frame); driver vsync off under WSL\n",
                  p.pacing_interval_ms);
    else if (vsync_swap_interval() != 0)
      std::printf("corvael: present cadence: wall-clock pacer (%.4f ms/frame); synchronized swaps on %.0f Hz panel\n",
                  p.pacing_interval_ms, p.host_refresh_hz);
    else if (p.host_refresh_hz > 0.0)
      std::printf("corvael: present cadence: wall-clock pacer (%.4f ms/frame); driver vsync off on %.0f Hz panel\n",
                  p.pacing_interval_ms, p.host_refresh_hz);
    else
      std::printf("corvael: present cadence: wall-clock pacer (%.4f ms/frame); driver vsync off (host refresh "
                  "unknown)\n", p.pacing_interval_ms);
  } else {
    std::printf("corvael: present cadence: wall-clock pacer (%.4f ms/frame)\n", p.pacing_interval_ms);
  }
}
}  // namespace

// Returns 0 when the session can run and 1 when something essential failed. A failed call does not
// undo its earlier steps; the window, renderer and staging buffer it made stay in the globals,
// where video_teardown finds them.
int video_host_setup(const HostVideoOptions& o) {
  g_pacing.vsync_mode = o.vsync_mode;
  // Headless runs stop here, with no window and no staging buffer. Only the hidden OpenGL variant
  // can fail.
  if (g_host_flags.headless) {
    audio_out_start_headless();
    if (g_host_flags.headless_opengl) {
      if (gl_video_start_hidden() != 0) return 1;
      gl_video_effects(o.post_shader, o.bloom);
      return 0;
    }
    if (start_notes()) std::printf("corvael: headless frontend enabled\n");
    return 0;
  }
  // SDL3 has no render scale-quality hint: antialiasing is the OpenGL post AA (video_select_renderer).
  SDL_SetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, "1");
  // The joystick hints are set ahead of SDL_Init because SDL consults them when it starts its
  // joystick drivers.
  SDL_SetHint(SDL_HINT_JOYSTICK_HIDAPI, "1");
  SDL_SetHint(SDL_HINT_JOYSTICK_RAWINPUT, "0");
  SDL_SetHintWithPriority(SDL_HINT_JOYSTICK_ENHANCED_REPORTS, "1", SDL_HINT_OVERRIDE);
  SDL_SetHint(SDL_HINT_JOYSTICK_HIDAPI_XBOX, "1");
  const SDL_InitFlags want = SDL_INIT_VIDEO | SDL_INIT_GAMEPAD;
  // SDL may already be running, for instance with video alone after the display query in
  // video_select_renderer. Initialisation is skipped only if both video and gamepad are up.
  if ((SDL_WasInit(want) & want) != want) {
    if (!SDL_Init(want)) {
      std::fprintf(stderr, "SDL_Init failed: %s (without a display, --headless runs the game with no window)\n",
                   SDL_GetError());
      return 1;
    }
    g_host_video.sdl_video_up = 1;
  }
  input_session_start(o.program_path.c_str());

  audio_output_choose_device(o.audio_device.c_str());
  // The result is stored but not tested, so the window setup continues whatever it is.
  g_host_video.audio_device = audio_out_start(o.audio_rate, o.buffer_ms);

  // Window.
  const int an = g_host_video.aspect_num, ad = g_host_video.aspect_den;
  SDL_Rect usable{0, 0, 0, 0};
  // A failed query is turned into zeros, which compute_window_width takes as "size unknown".
  if (!SDL_GetDisplayUsableBounds(SDL_GetPrimaryDisplay(), &usable)) usable = SDL_Rect{0, 0, 0, 0};
  const int win_w = compute_window_width(o.window_width, usable.w, usable.h, an, ad);
  const int win_h = compute_window_height(win_w, an, ad);
  SDL_WindowFlags flags = SDL_WINDOW_RESIZABLE;
  const bool want_gl = g_host_video.backend == kRendererOpenGL;
  if (want_gl) {
    // SDL applies these attributes when it creates an OpenGL window, so they must be set before
    // SDL_CreateWindow.
    set_gl_context_attributes();
    flags |= SDL_WINDOW_OPENGL;
  }
  if (g_host_flags.hidden_window) {
    flags |= SDL_WINDOW_HIDDEN;
    g_host_flags.fullscreen = false;
  }
  const SDL_WindowFlags vulkan = video_vulkan_window_flags(o.renderer_setting);
  g_host_window = SDL_CreateWindow(o.window_title.c_str(), win_w, win_h, flags | vulkan);
  // Without a Vulkan loader SDL refuses a Vulkan window; the plain one then runs in software.
  if (!g_host_window && vulkan)
    g_host_window = SDL_CreateWindow(o.window_title.c_str(), win_w, win_h, flags);
  if (!g_host_window) {
    std::fprintf(stderr, "SDL_CreateWindow failed: %s\n", SDL_GetError());
    return 1;
  }
  set_window_icon(g_host_window, o.program_path.c_str());
  if (start_notes()) std::printf("corvael: game window %dx%d\n", win_w, win_h);
  // Mode 0 is windowed, 1 borderless, 2 exclusive. The fullscreen flag only upgrades mode 0, so a
  // configured exclusive mode is kept, and the hidden window is tested last so that it overrides
  // both. A failed switch is reported and the session goes on.
  int fs_mode = o.fullscreen_mode >= 0 && o.fullscreen_mode <= 2 ? o.fullscreen_mode : 0;
  if (g_host_flags.fullscreen && fs_mode == 0) fs_mode = 1;
  if (g_host_flags.hidden_window) fs_mode = 0;
  if (fs_mode != 0) {
    if (set_window_fullscreen_mode(g_host_window, fs_mode) != 0)
      std::fprintf(stderr, "Fullscreen setup failed: %s\n", SDL_GetError());
    else
      std::printf("corvael: window fullscreen (%s)\n", fs_mode == 2 ? "exclusive" : "borderless");
  }
  host_refresh_update(1, 1);
  // Records the back end that really came up. Anything other than Vulkan makes the code below
  // create an SDL renderer on this window.
  if (o.renderer_setting == kRendererVulkan)
    g_host_video.backend = video_vulkan_start(g_host_window, g_host_video.requested_scale, an, ad);

  // If OpenGL does not start, control falls through to SDL presentation on the same window instead
  // of failing the setup.
  if (want_gl && gl_video_start(g_host_window, vsync_swap_interval())) {
    gl_video_effects(o.post_shader, o.bloom);
    g_host_video.present_scale = 1;  // the picture is composed at 1x and scaled by the GL present
    g_host_video.staging = static_cast<uint8_t*>(std::malloc(368640));
    if (!g_host_video.staging) {
      std::fprintf(stderr, "failed to allocate %dx staging buffer\n", 1);
      return 1;
    }
    print_cadence();
    return 0;
  }

  // Software presentation (the Vulkan back end presents through its own swapchain instead).
  const bool sdl_presents = g_host_video.backend != kRendererVulkan;
  SdlPresentState& s = g_sdl_present;
  if (sdl_presents) {
    s.renderer = sw_present_renderer_create(g_host_window);
    // A first failure is retried once before the setup gives up.
    if (!s.renderer) s.renderer = sw_present_renderer_create(g_host_window);
    if (!s.renderer) {
      std::fprintf(stderr, "SDL_CreateRenderer failed: %s\n", SDL_GetError());
      return 1;
    }
    if (vsync_swap_interval() != 0) SDL_SetRenderVSync(s.renderer, 1);
  }
  const int scale = g_host_video.internal_scale < 4 ? g_host_video.internal_scale : 4;
  g_host_video.present_scale = g_host_video.internal_scale;
  int lw = 0, lh = 0;
  present_logical_size(an, ad, g_host_video.present_scale, &lw, &lh);
  g_present.logical_w = lw;
  if (sdl_presents) SDL_SetRenderLogicalPresentation(s.renderer, lw, lh, SDL_LOGICAL_PRESENTATION_LETTERBOX);
  // The buffer grows with the square of the scale, so 3x takes nine times the 1x size.
  g_host_video.staging = static_cast<uint8_t*>(std::malloc(size_t(scale) * scale * 368640));
  if (!g_host_video.staging) {
    std::fprintf(stderr, "failed to allocate %dx staging buffer\n", scale);
    return 1;
  }
  // The size check order matters: with Vulkan presenting there is no SDL renderer, and the texture
  // call is skipped.
  if (sdl_presents && sw_present_texture_ensure(640 * g_host_video.present_scale, 576 * g_host_video.present_scale) != 0) {
    std::fprintf(stderr, "SDL_CreateTexture failed: %s\n", SDL_GetError());
    return 1;
  }
  print_cadence();
  return 0;
}

// Releases graphics resources from the inside out: back ends and textures first, then the SDL
// renderer, then the window. SDL_DestroyWindow would also destroy a renderer still attached to it,
// so the renderer has to go earlier. With keep_sdl the SDL library stays up for whatever follows.
void video_teardown(bool keep_sdl) {
  video_vulkan_stop();
  audio_out_shutdown();
  gl_video_teardown();
  present_shutdown();
  osd_release_textures();
  if (g_sdl_present.renderer) SDL_DestroyRenderer(g_sdl_present.renderer);
  g_sdl_present = SdlPresentState{};
  if (g_host_window) SDL_DestroyWindow(g_host_window);
  g_host_window = nullptr;
  g_window_mode = 0;  // the next session's window starts windowed
  std::free(g_host_video.staging);
  // Clears the staging pointer just freed, along with every choice, so video_select_renderer must
  // run again before the next setup.
  g_host_video = HostVideo{};
  if (!keep_sdl) SDL_Quit();
}

// ---- the OpenGL probe of a start with no renderer chosen -------------------------------------------

int video_answer_gl_probe() {
  char gl[128];
  const bool found = probe_gl_renderer(gl, sizeof gl);
  if (found) std::printf("%s\n", gl);
  // _Exit need not flush stdio, and output to a pipe is buffered, so without this the answer could
  // be lost.
  std::fflush(stdout);
  // Out at once: the driver's threads and exit handlers have nothing left to do for anybody.
  std::_Exit(found ? 0 : 1);
}

// Runs the probe in a child, so that a crash or hang in the driver does not take this process with
// it. The child must answer as video_answer_gl_probe does, with a line on stdout and exit status
// 0. Without a program, a pipe or a successful spawn, the probe runs in this process instead. For
// a usable buffer, dst starts as an empty string, and true means that it holds a name.
bool video_probe_gl_renderer_apart(const char* program, char* dst, size_t len) {
  if (!dst || !len) return false;
  dst[0] = 0;
  int out[2];
  // Close-on-exec keeps both pipe ends out of the started program; the copy that adddup2 places on
  // stdout does not carry the flag and survives.
  if (!program || pipe2(out, O_CLOEXEC) != 0) return probe_gl_renderer(dst, len);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  char word0[] = "corvael";
  std::string word1 = kGlProbeWord;
  char* const argv[] = {word0, word1.data(), nullptr};
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, program, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write end, or read would never report the end of the output and every
  // probe would last the full 30 s.
  close(out[1]);
  if (spawned != 0) {
    close(out[0]);
    return probe_gl_renderer(dst, len);
  }
  // The answer is one line; a probe that hangs in the driver is ended after 30 s.
  std::string text;
  const uint64_t deadline = SDL_GetTicks() + 30000;
  for (;;) {
    const uint64_t now = SDL_GetTicks();
    if (now >= deadline) {
      kill(pid, SIGKILL);
      break;
    }
    pollfd p{out[0], POLLIN, 0};
    // Waits only for the time left, so signals and partial output cannot extend the deadline. A
    // timeout goes back to the top, where the child is killed.
    const int ready = poll(&p, 1, int(deadline - now));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    char buf[256];
    const ssize_t n = read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Past 4096 bytes the output is still read but thrown away, so a talkative child does not
    // block on a full pipe.
    if (text.size() < 4096) text.append(buf, size_t(n));
  }
  close(out[0]);
  int status = 0;
  // Collects the child on both ways out of the loop, so no zombie remains; an interrupted wait is
  // repeated.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child that was killed or crashed did not exit normally, so its output is discarded even if a
  // line had arrived.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
  const size_t eol = text.find('\n');
  // Keeps the first line only. If there is no newline, find returns npos and substr takes the
  // whole text.
  copy_trimmed(dst, len, text.substr(0, eol).c_str());
  return dst[0] != 0;
}

// On Linux /proc/self/exe leads to the running program itself, so the child is this same
// executable wherever it was started from.
bool video_probe_gl_renderer(char* dst, size_t len) { return video_probe_gl_renderer_apart("/proc/self/exe", dst, len); }
