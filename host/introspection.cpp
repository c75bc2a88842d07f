// Host introspection operations of the debug server.
#include "host/introspection.h"

#include <SDL3/SDL.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "host/dynres.h"
#include "host/gl_hooks.h"
#include "host/hotkeys.h"
#include "host/game_menu_host.h"
#include "host/menu_hooks.h"
#include "host/mod_host_options.h"
#include "host/pad_input.h"
#include "host/present.h"
#include "host/screenshot.h"
#include "host/video_setup.h"
#include "gpu/renderer.h"
#include "netplay/netplay_entry.h"
#include "render_vk/vk_backend.h"
#include "savestate/disc_menu.h"

namespace {
// The scanline setting is kept here and passed on to the GL hook, so host_get_scanlines can answer
// even when no hook is installed.
bool s_scanlines = false;
float s_strength = 0.5f;

// Ring indexed by s_transition_total modulo the ring size. The total never wraps back to the ring
// start, so with 512 slots record 600 lies in slot 88.
LoadTransitionRecord s_transitions[kLoadTransitionRing];
uint64_t s_transition_total;
// s_have_last stays false until the first note, which is therefore recorded even if all three
// flags are false.
bool s_last_read, s_last_load, s_last_turbo, s_have_last;
uint32_t s_load_run;

uint32_t window_id() { return g_host_window ? SDL_GetWindowID(g_host_window) : 0; }
}  // namespace

void host_set_scanlines(int on, float strength) {
  s_scanlines = on != 0;
  // A strength outside 0..1, or a NaN, keeps the earlier value, so a caller can pass -1 to switch
  // scanlines without changing their strength.
  if (strength >= 0.0f && strength <= 1.0f) s_strength = strength;
  if (host_gl().set_scanlines) host_gl().set_scanlines(on, s_strength);
}

int host_get_scanlines(float* strength) {
  if (strength) *strength = s_strength;
  return s_scanlines ? 1 : 0;
}

void host_set_native_wide(int on) {
  g_ws_host.wide_allowed = on != 0;
  widescreen_forget_mode();
  widescreen_aspect_update();
}
int host_get_native_wide() { return g_ws_host.wide_allowed ? 1 : 0; }

int host_set_display_aspect(unsigned num, unsigned den, int adaptive) {
  // The adaptive case returns before the check below, so the answer for a bad ratio is the other
  // setter's own.
  if (adaptive) return host_set_adaptive_display_aspect(num, den);
  // Must come before any store: a refused ratio leaves all state as it was, and den is a divisor
  // further down.
  if (!display_aspect_valid(num, den)) {
    std::fprintf(stderr, "corvael: mod rejected invalid display aspect %u:%u\n", num, den);
    return 0;
  }
  g_host_options.fixed_aspect_num = int(num);
  g_host_options.fixed_aspect_den = int(den);
  g_host_options.adaptive_aspect = false;
  g_host_video.aspect_num = int(num);
  g_host_video.aspect_den = int(den);
  std::printf("corvael: mod selected fixed display aspect %u:%u\n", num, den);
  if (host_gl().set_display_aspect) host_gl().set_display_aspect(int(num), int(den));
  if (g_sdl_present.renderer) {
    const int s = g_host_video.present_scale > 0 ? g_host_video.present_scale : 1;
    const int h = s * 480;
    // Multiplying first keeps the precision of the integer division: 16:9 at scale 2 gives 16 * 2
    // * 480 / 9 = 1706 by 960, while 16 / 9 taken first would give 1.
    const int w = int(num) * s * 480 / int(den);
    SDL_SetRenderLogicalPresentation(g_sdl_present.renderer, w, h, SDL_LOGICAL_PRESENTATION_LETTERBOX);
    g_present.logical_w = w;
  }
  if (renderer_get_id() == kRendererVulkan) vk_set_display_aspect(int(num), int(den));
  widescreen_forget_mode();
  widescreen_aspect_update();
  return 1;
}

int host_set_window_size(int w, int h) {
  if (!g_host_window || w < 64 || w > 16384 || h < 64 || h > 16384) return 0;
  SDL_SetWindowSize(g_host_window, w, h);
  return 1;
}

void host_video_info(int* preset_lines, int* lines_per_level, int* requested_scale, int* high_density, int* win_w,
                     int* win_h, int* px_w, int* px_h) {
  const DynresConfig& c = g_dynres_config;
  // With neither value configured both line counts come out as 240; a target of 0 alone reports
  // one step's worth of lines.
  const int lines = c.lines_per_step > 0 ? c.lines_per_step : 240;
  if (preset_lines) *preset_lines = c.target_lines ? c.target_lines : lines;
  if (lines_per_level) *lines_per_level = lines;
  if (requested_scale) *requested_scale = g_host_video.requested_scale;
  int w = 0, h = 0, pw = 0, ph = 0, hd = 0;
  if (g_host_window) {
    SDL_GetWindowSize(g_host_window, &w, &h);
    SDL_GetWindowSizeInPixels(g_host_window, &pw, &ph);
    hd = (SDL_GetWindowFlags(g_host_window) & SDL_WINDOW_HIGH_PIXEL_DENSITY) ? 1 : 0;
  }
  if (high_density) *high_density = hd;
  if (win_w) *win_w = w;
  if (win_h) *win_h = h;
  if (px_w) *px_w = pw;
  if (px_h) *px_h = ph;
}

int host_request_present_shot(const char* output_dir, const char* path) {
  if (!output_dir || !output_dir[0] || !path || !path[0]) return 0;
  const std::filesystem::path rel(path);
  // Joining a rooted path with operator/ would drop output_dir or part of it, so such paths are
  // refused before the join. The root checks also catch forms like "\x" on Windows, which
  // is_absolute does not.
  if (rel.is_absolute() || rel.has_root_name() || rel.has_root_directory()) return 0;
  // Compares whole components: "a/../b.png" is refused, while "a..b.png" passes.
  for (const auto& part : rel)
    if (part == "..") return 0;
  const std::string full = (std::filesystem::path(output_dir) / rel).string();
  // The comparison is >= so that the terminating null also fits within kScreenshotPathMax.
  if (full.size() >= size_t(kScreenshotPathMax)) return 0;
  return request_present_shot(full.c_str());
}

void load_transition_note(uint32_t frame, uint32_t host_ms, bool read, bool load, bool turbo) {
  // Counted before the early return, so the run grows on calls that record nothing. If load is set
  // for three calls and turbo flips on the third, that record carries load_run 3; the record that
  // ends a load carries 0.
  s_load_run = load ? s_load_run + 1 : 0;
  if (s_have_last && read == s_last_read && load == s_last_load && turbo == s_last_turbo) return;
  s_have_last = true;
  s_last_read = read;
  s_last_load = load;
  s_last_turbo = turbo;
  LoadTransitionRecord& r = s_transitions[s_transition_total % kLoadTransitionRing];
  r = LoadTransitionRecord{frame, host_ms, uint16_t(s_load_run > 65535 ? 65535 : s_load_run), uint8_t(read),
                           uint8_t(load), uint8_t(turbo)};
  ++s_transition_total;
}

uint64_t load_transition_total() { return s_transition_total; }

int load_transition_get(uint64_t seq, LoadTransitionRecord* out) {
  // Only the newest 512 records can be read. With a total of 600, sequences 88 to 599 are served
  // and 87 is refused since 600 - 87 = 513. Testing seq against the total first keeps the unsigned
  // subtraction from wrapping.
  if (!out || seq >= s_transition_total || s_transition_total - seq > kLoadTransitionRing) return 0;
  *out = s_transitions[seq % kLoadTransitionRing];
  return 1;
}

// Queues an event as if SDL had produced it. Pushing does not change SDL's own keyboard state
// array, so code that polls that array will not see this key.
int inject_key_event(const char* name, int down) {
  const SDL_Scancode sc = SDL_GetScancodeFromName(name ? name : "");
  if (sc == SDL_SCANCODE_UNKNOWN) return 0;
  SDL_Event e{};
  e.type = down ? SDL_EVENT_KEY_DOWN : SDL_EVENT_KEY_UP;
  e.key.scancode = sc;
  // The keycode is looked up for the current layout without modifiers, so handlers that read the
  // key and handlers that read the scancode agree.
  e.key.key = SDL_GetKeyFromScancode(sc, SDL_KMOD_NONE, false);
  e.key.down = down != 0;
  e.key.windowID = window_id();
  return SDL_PushEvent(&e) ? 1 : 0;
}

int inject_pad_button_event(const char* name, int down) {
  const SDL_GamepadButton b = SDL_GetGamepadButtonFromString(name ? name : "");
  if (b == SDL_GAMEPAD_BUTTON_INVALID) return 0;
  SDL_Event e{};
  e.type = down ? SDL_EVENT_GAMEPAD_BUTTON_DOWN : SDL_EVENT_GAMEPAD_BUTTON_UP;
  // The event carries the device of slot 0. A negative instance is sent as 0, an id SDL gives to
  // no joystick.
  e.gbutton.which = SDL_JoystickID(g_pad_slots[0].instance < 0 ? 0 : g_pad_slots[0].instance);
  e.gbutton.button = uint8_t(b);
  e.gbutton.down = down != 0;
  return SDL_PushEvent(&e) ? 1 : 0;
}

// Queues a motion to (x, y) first, so the pointer position is current when the wheel or button
// event arrives. A non-zero wheel scrolls by that amount; zero means a left click instead.
int inject_mouse_event(int wheel, float x, float y) {
  SDL_Event e{};
  e.type = SDL_EVENT_MOUSE_MOTION;
  e.motion.windowID = window_id();
  e.motion.x = x;
  e.motion.y = y;
  if (!SDL_PushEvent(&e)) return 0;
  if (wheel) {
    SDL_Event w{};
    w.type = SDL_EVENT_MOUSE_WHEEL;
    w.wheel.windowID = window_id();
    w.wheel.y = float(wheel);
    w.wheel.mouse_x = x;
    w.wheel.mouse_y = y;
    return SDL_PushEvent(&w) ? 1 : 0;
  }
  int ok = 0;
  // Runs with down = 1, then 0, so the press is queued ahead of its release.
  for (int down = 1; down >= 0; --down) {
    SDL_Event b{};
    b.type = down ? SDL_EVENT_MOUSE_BUTTON_DOWN : SDL_EVENT_MOUSE_BUTTON_UP;
    b.button.windowID = window_id();
    b.button.button = SDL_BUTTON_LEFT;
    b.button.down = down != 0;
    b.button.clicks = 1;
    b.button.x = x;
    b.button.y = y;
    ok = SDL_PushEvent(&b) ? 1 : 0;
  }
  return ok;
}

int debug_key_unavailable(const char*, char* buffer, size_t size) {
  if (buffer && size > 0) std::snprintf(buffer, size, "%s", "unavailable (debug tools not built)");
  return 0;
}

size_t menu_host_json(char* buffer, size_t size) {
  if (!buffer || size == 0) return 0;
  const MenuProvider* p = attached_menu_provider() ? attached_menu_provider() : get_menu_provider();
  const int open = host_menu_provider_is_open();
  // The menu's display settings; the presenter filters linearly whenever textures are filtered.
  MenuDisplayState d{};
  read_menu_display_state(&d);
  const int n = std::snprintf(
      buffer, size,
      "\"provider\":\"%s\",\"attached\":%d,\"default_selection\":%d,\"open\":%d,\"paused\":%d,\"pause_depth\":%d,"
      "\"ui_capture\":%d,\"netplay\":%d,\"texture_filter\":%d,\"fmv_filter\":%d,\"present_linear\":%d,"
      "\"fullscreen\":%d,\"render_thread\":%d,\"frame_generation\":%d,\"disc_count\":%d,\"disc_mounted\":%d",
      p && p->name ? p->name : "", p ? 1 : 0, menu_provider_default_selected(), open, overlay_pause_pushed(),
      get_pause_depth(), get_ui_input_capture(), netplay_active() ? 1 : 0, d.texture_filter, d.fmv_filter,
      g_host_video.texture_filter != 0 ? 1 : 0, d.fullscreen, gl_render_thread_running(), d.frame_generation, get_disc_count_if_multi(),
      get_mounted_disc_if_multi());
  if (n < 0) return 0;
  // snprintf returns the length the full text needs. When it was cut, the length really written is
  // size - 1: a 64-byte buffer for 300 characters reports 63.
  return size_t(n) < size ? size_t(n) : size - 1;
}
