// The in-game menu's host table, its display states and the provider start.
#include "host/game_menu_host.h"

#include <SDL3/SDL.h>

#include <atomic>
#include <cassert>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "config/env_table.h"
#include "config/user_settings.h"
#include "core/start_notes.h"
#include "gpu/renderer.h"
#include "host/cmdline.h"
#include "host/frame_callback.h"
#include "host/gl_hooks.h"
#include "host/host_window.h"
#include "host/hotkeys.h"
#include "host/introspection.h"
#include "host/present.h"
#include "host/quality_preset.h"
#include "host/startup.h"
#include "host/video_setup.h"
#include "netplay/netplay_entry.h"
#include "render_gl/gl_present.h"
#include "savestate/disc_menu.h"
#include "savestate/osd.h"
#include "savestate/osd_menus.h"

// The software drawer of a provider's menu, for presenters without ImGui (null: it has none).
OsdMenuSource soft_menu_source(const MenuProvider* p);

namespace {

// Guards the display states, their flags and s_netplay below. It is not recursive, so a function
// that takes it must not be called by a thread already holding it; publish_menu_display_state
// builds its state first and locks afterwards for this reason.
std::mutex s_menu_mutex;
// Per thread, so another thread holding the lock does not trip the assertion in
// provider_call_check.
thread_local bool t_menu_lock_held = false;

// The menu lock; marks the thread so that a provider call under it is caught in debug builds.
struct MenuLock {
  MenuLock() {
    s_menu_mutex.lock();
    t_menu_lock_held = true;
  }
  ~MenuLock() {
    t_menu_lock_held = false;
    s_menu_mutex.unlock();
  }
  MenuLock(const MenuLock&) = delete;
  MenuLock& operator=(const MenuLock&) = delete;
};

// A provider takes its own lock first and then calls into this table, which takes the menu lock:
// calling the provider while holding the menu lock would invert that order.
inline void provider_call_check() { assert(!t_menu_lock_held && "provider called under the host's menu lock"); }

// Under the menu lock.
bool s_netplay;
// s_current is what the menu reads, s_startup the first state ever built, kept to tell which
// changes differ from the start, and s_pending the menu's latest request until it is taken.
MenuDisplayState s_current{}, s_startup{}, s_pending{};
bool s_have_startup, s_have_current, s_pending_flag;

// Live values the host keeps for settings it cannot read back from their owners.
struct LiveSettings {
  // Set by live_init; the other fields are not meaningful before that.
  bool init;
  int32_t fmv_filter, smooth, dynres, framegen, interpolation, resolution;
  int32_t render_thread, present_thread;
};
LiveSettings s_live;

// Atomic and outside the menu lock, so the pause flag and the attached provider can be read
// without locking.
std::atomic<bool> s_pause_while_open{false};
std::atomic<const MenuProvider*> s_attached{nullptr};
bool s_default_selected;
std::string s_data_dir;
// Called before taking the menu lock; its answer is cached in s_netplay for the table slots.
int (*s_netplay_probe)() = netplay_active;


// Fills the values once. Later calls must not reload them, or they would undo what
// apply_menu_display_state has changed since.
void live_init() {
  if (s_live.init) return;
  s_live.init = true;
  s_live.fmv_filter = g_host_video.fmv_filter;
  s_live.render_thread = env_flag(EnvVar::PSX_RENDER_THREAD) ? 1 : 0;
  s_live.present_thread = env_flag(EnvVar::PSX_PRESENT_THREAD) ? 1 : 0;
  s_live.framegen = host_framegen_request().requested;
}

bool gl_window_in_use() { return g_host_window && g_host_video.backend == kRendererOpenGL; }

// ---- table slots --------------------------------------------------------------------------------

int host_menu_set_pause(int on) {
  if (on) {
    {
      MenuLock lock;
      // A pause is refused during a match, and the caller learns of it from the 0. Clearing the
      // pause is accepted at any time.
      if (s_netplay) return 0;
    }
    s_pause_while_open.store(true);
    return 1;
  }
  s_pause_while_open.store(false);
  return 1;
}

int host_menu_netplay_active() {
  MenuLock lock;
  return s_netplay ? 1 : 0;
}

void host_menu_read_settings(GameMenuSettings* out) {
  if (!out) return;
  MenuLock lock;
  *out = s_current;
}

// Call with the menu lock held. A tail bit survives only if the new value differs from both the
// startup and the current one, so going back to the startup value reports no change.
uint32_t change_mask_locked(const MenuDisplayState& next) {
  uint32_t mask = diff_display_state_tail(&s_startup, &next) & diff_display_state_tail(&s_current, &next);
  // The same four settings that apply_menu_display_state holds back during a match: texture
  // filter, movie filter, dynamic resolution and frame generation. Bit 31 tells the menu that one
  // of them was changed.
  const uint32_t deferred = (1u << 1) | (1u << 2) | (1u << 5) | (1u << 6);
  if (s_netplay && (diff_display_state(&s_current, &next) & deferred)) mask |= 1u << 31;
  return mask;
}

// Only records the request; nothing is applied here. There is a single slot, so a second request
// before take_pending_menu_display_state replaces the first.
int host_menu_apply_settings(const GameMenuSettings* s) {
  if (!s) return 0;
  MenuLock lock;
  s_pending = *s;
  s_pending_flag = true;
  return int(change_mask_locked(*s));
}

int host_menu_reload_bindings() { return menu_request_bindings_reload(); }

// Shifts codes 0 to 2 up by one, so 2 becomes 3; any other code is sent as 1. Zero is therefore
// never passed on.
int host_menu_request_exit(int code) { return menu_request_exit(code >= 0 && code <= 2 ? code + 1 : 1); }

int host_menu_disc_count() { return get_disc_count_if_multi(); }
int host_menu_current_disc() { return get_mounted_disc_if_multi(); }
const char* host_menu_disc_name(int n) { return get_disc_path_if_multi(n); }

// Disc numbers start at 1. Returns -1 for a number out of range, 3 during a match, and 0 once the
// change has been requested, which does not yet mean it has happened.
int host_menu_insert_disc(int n) {
  if (n < 1 || n > get_disc_count_if_multi()) return -1;
  {
    MenuLock lock;
    if (s_netplay) return 3;
  }
  menu_request_disc(n);
  return 0;
}

// Filled by position, so the entries must stay in the order GameMenuHostOps declares them. The
// provider is given a pointer to this table at attach.
const GameMenuHostOps s_ops = {
    1,
    host_menu_set_pause,
    host_menu_netplay_active,
    host_menu_read_settings,
    host_menu_apply_settings,
    nullptr,  // mod changes: the launcher's pages only
    host_menu_reload_bindings,
    host_menu_request_exit,
    host_menu_disc_count,
    host_menu_current_disc,
    host_menu_disc_name,
    host_menu_insert_disc,
    refresh_launcher_host_config,
    nullptr,  // settings form: the launcher's pages only
    nullptr,
    nullptr,
    0,
};

// ---- hooks --------------------------------------------------------------------------------------

int filter_hook(const SDL_Event* event, void*) {
  // Loaded once into a local, so the test and the call use the same provider even if s_attached
  // changes in between.
  const MenuProvider* p = s_attached.load();
  if (!p || !p->event) return 0;
  provider_call_check();
  return p->event(p->user_data, event);
}

void frame_hook(int width, int height, void*) {
  const MenuProvider* p = s_attached.load();
  if (!p || !p->frame) return;
  provider_call_check();
  p->frame(p->user_data, width, height);
}

// A changed disc is remembered in the user's settings, so the next start mounts it.
void disc_inserted(void*, int disc, const char* path) {
  if (!g_host_settings_path.empty()) {
    UserSettings u = read_user_settings(g_host_settings_path);
    // Writing after a failed parse would replace the user's file with one that holds little more
    // than the disc.
    if (!u.parse_failed) {
      u.disc_selected_set = true;
      u.disc_selected = disc;
      // Without a path only the disc number is updated, and the stored path stays as it was.
      if (path && path[0]) {
        u.disc_path_set = true;
        u.disc_path = path;
      }
      write_user_settings(g_host_settings_path, u);
    }
  }
  char text[48];
  std::snprintf(text, sizeof text, "Disc %d inserted", disc);
  osd_show_toast(text, 2500);
}

}  // namespace

const GameMenuHostOps* host_game_menu_ops() { return &s_ops; }

// Gathers the state from its owners, and from s_live where the host keeps the value itself. Takes
// no lock, so callers can build the state before locking.
void read_menu_display_state(MenuDisplayState* st) {
  if (!st) return;
  live_init();
  MenuDisplayState s{};
  s.fullscreen = g_window_mode;
  s.texture_filter = g_host_video.texture_filter;
  s.fmv_filter = s_live.fmv_filter;
  float strength = 0.0f;
  s.scanlines = host_get_scanlines(&strength);
  // Rounded, not truncated, so that a strength stored just under a whole percent does not lose a
  // point.
  s.scanline_strength_pct = int32_t(std::lround(strength * 100.0f));
  s.smooth_presentation = s_live.smooth;
  s.dynamic_resolution = s_live.dynres;
  s.frame_generation = s_live.framegen;
  s.frame_interpolation = s_live.interpolation;
  s.internal_resolution = s_live.resolution;
  s.internal_scale = g_host_video.internal_scale;
  s.render_thread = s_live.render_thread;
  s.present_thread = s_live.present_thread;
  *st = s;
}

// Reads the state and, the first time, also keeps it as the startup state. That must happen before
// any change is applied, or later comparisons would start from changed values.
void build_menu_display_state(MenuDisplayState* st) {
  if (!st) return;
  read_menu_display_state(st);
  const MenuDisplayState& s = *st;
  MenuLock lock;
  if (!s_have_startup) {
    s_startup = s;
    s_have_startup = true;
  }
}

void publish_menu_display_state() {
  MenuDisplayState s;
  build_menu_display_state(&s);
  // Probed before the lock is taken, so the probe does not run under it.
  const bool netplay = s_netplay_probe && s_netplay_probe() != 0;
  MenuLock lock;
  s_current = s;
  s_have_current = true;
  s_netplay = netplay;
}

// Hands over the pending request once; a second call returns false until the menu asks again. A
// null `out` discards the request.
bool take_pending_menu_display_state(MenuDisplayState* out) {
  MenuLock lock;
  if (!s_pending_flag) return false;
  if (out) *out = s_pending;
  s_pending_flag = false;
  return true;
}

// Applies what differs from the present state, saves the new values and returns the tail
// differences from startup, with bit 3 added when a match held something back. The change bits are
// 0 fullscreen, 1 texture filter, 2 movie filter, 3 scanlines, 4 smoothing, 5 dynamic resolution
// and 6 frame generation.
uint32_t apply_menu_display_state(const MenuDisplayState* st) {
  if (!st) return 0;
  MenuDisplayState cur;
  build_menu_display_state(&cur);
  const MenuDisplayState& n = *st;
  const uint32_t changed = diff_display_state(&cur, &n);
  // Asks the probe directly and not s_netplay, which is only as fresh as the last publish.
  const bool netplay = s_netplay_probe && s_netplay_probe() != 0;
  uint32_t result = 0;
  // A match keeps every setting that changes what the peers compute; presentation still applies.
  if (netplay && (changed & ~((1u << 0) | (1u << 3) | (1u << 4)))) result |= 1u << 3;
  if ((changed & (1u << 0)) && g_host_window) {
    // A failure is shown to the user but does not stop the remaining settings from being applied.
    if (set_window_fullscreen_mode(g_host_window, n.fullscreen) != 0) osd_show_toast("Fullscreen change failed", 1500);
  }
  if (!netplay && (changed & (1u << 1))) {
    // An unknown filter number falls back to 0, here and in the saved settings.
    const int f = n.texture_filter >= 0 && n.texture_filter <= 3 ? n.texture_filter : 0;
    g_host_video.texture_filter = f;
    renderer_set_texture_filter(f);
  }
  if (!netplay && (changed & (1u << 2))) {
    // Both copies are set: s_live feeds the menu's state, and live_init has already run and will
    // not pick up the host's value again.
    s_live.fmv_filter = g_host_video.fmv_filter = n.fmv_filter;
    if (gl_window_in_use()) set_fmv_filter(n.fmv_filter);
  }
  if (changed & (1u << 3)) {
    const int32_t pct = n.scanline_strength_pct;
    // A percentage from 0 to 100 becomes a fraction, so 35 is passed as 0.35; anything else is
    // passed as -1.
    host_set_scanlines(n.scanlines ? 1 : 0, pct >= 0 && pct <= 100 ? float(pct) / 100.0f : -1.0f);
  }
  if (changed & (1u << 4)) s_live.smooth = n.smooth_presentation ? 1 : 0;
  if (!netplay && (changed & (1u << 5))) s_live.dynres = n.dynamic_resolution ? 1 : 0;
  if (!netplay && (changed & (1u << 6)) && gl_window_in_use()) {
    s_live.framegen = n.frame_generation ? 1 : 0;
    // The function pointer may be null, so it is tested before the call.
    if (host_gl().set_frame_generation) host_gl().set_frame_generation(s_live.framegen);
  }
  // Restart-only settings take effect in the relaunched program, which inherits the environment.
  if (n.render_thread != cur.render_thread) setenv("PSX_RENDER_THREAD", n.render_thread ? "1" : "0", 1);
  if (n.present_thread != cur.present_thread) setenv("PSX_PRESENT_THREAD", n.present_thread ? "1" : "0", 1);
  // The user's settings file keeps the new values; a file that cannot be read or parsed is left
  // alone (never replaced by one holding only these keys).
  if (!g_host_settings_path.empty()) {
    UserSettings u = read_user_settings(g_host_settings_path);
    if (!u.parse_failed) {
      // The _set flags mark which keys hold a value; they go with the assignments below and should
      // be extended together with them.
      u.fullscreen_set = u.texture_filtering_set = u.fmv_filter_set = u.scanlines_set = true;
      u.scanline_strength_set = u.dynamic_resolution_set = u.frame_generation_set = true;
      u.frame_interpolation_set = u.render_thread_set = u.present_thread_set = true;
      u.fullscreen = n.fullscreen;
      u.texture_filtering = n.texture_filter >= 0 && n.texture_filter <= 3 ? n.texture_filter : 0;
      u.fmv_filter = n.fmv_filter;
      u.scanlines = n.scanlines != 0;
      float strength = 0.0f;
      // Read back from the host after the change above, so the file gets the strength in force and
      // not the raw percentage from the menu.
      host_get_scanlines(&strength);
      u.scanline_strength = strength;
      u.dynamic_resolution = n.dynamic_resolution != 0;
      u.frame_generation = n.frame_generation != 0;
      u.frame_interpolation = n.frame_interpolation != 0;
      // Zero leaves the resolution already in the file alone.
      if (n.internal_resolution != 0) {
        u.internal_resolution_set = true;
        u.internal_resolution = n.internal_resolution;
      }
      u.render_thread = n.render_thread != 0;
      u.present_thread = n.present_thread != 0;
      save_settings_with_preset(g_host_settings_path, u);
    }
  }
  MenuDisplayState start;
  {
    // Copied under the lock and compared after it. The build near the top has made sure that a
    // startup state exists.
    MenuLock lock;
    start = s_startup;
  }
  return result | diff_display_state_tail(&start, &n);
}

bool menu_pause_while_open() { return s_pause_while_open.load(); }
void menu_pause_while_open_clear() { s_pause_while_open.store(false); }

// Attaches a registered provider or, failing that, the default one. Returns true if one is already
// attached, and false without a provider, a window or a way to draw it, when headless, or when
// PSX_OVERLAY starts with '0'.
bool start_game_menu_provider(const char* data_directory) {
  if (s_attached.load()) return true;
  const char* overlay = env_raw(EnvVar::PSX_OVERLAY);
  const MenuProvider* p = get_menu_provider();
  s_default_selected = false;
  if (!p) {
    p = default_menu_provider();
    s_default_selected = p != nullptr;
  }
  if (!p) return false;
  if (!g_host_window || g_host_flags.headless || (overlay && overlay[0] == '0')) return false;
  // The OpenGL presenter draws the provider's own frame; the software and Vulkan presenters show
  // the built-in menu's software drawing where they show the other full-screen menus.
  const bool gl = gl_window_in_use();
  const OsdMenuSource soft = gl ? nullptr : soft_menu_source(p);
  if (!gl && !soft) return false;
  s_data_dir = data_directory && data_directory[0] ? data_directory : ".";
  // Must precede attach: the provider may read the settings through the table as soon as it has
  // it, and would otherwise get an empty state.
  publish_menu_display_state();
  if (!p->attach) return false;
  provider_call_check();
  // SDL returns the context current on the calling thread, so with OpenGL this has to run on the
  // thread that owns it. A refusal returns before any hook is installed.
  if (!p->attach(p->user_data, g_host_window, gl ? SDL_GL_GetCurrentContext() : nullptr, &s_ops)) return false;
  // Stored before the hooks are set, since they do nothing while it is null.
  s_attached.store(p);
  set_menu_event_filter(filter_hook, nullptr);
  if (gl) host_set_menu_draw_callback(frame_hook, nullptr);
  else osd_set_settings_menu_source(soft);
  set_disc_change_observer(disc_inserted, nullptr);
  // Switched off while a provider is attached; stop_game_menu_provider turns it on again.
  set_game_menu_enabled(0);
  if (start_notes()) std::printf("corvael: in-game menu ready (%s)\n", p->name ? p->name : "provider");
  std::fflush(stdout);
  return true;
}

// Undoes the start. The hooks, input capture and pause are released first and s_attached is
// cleared before detach, so no hook can reach a provider that is being taken down.
void stop_game_menu_provider() {
  const MenuProvider* p = s_attached.load();
  if (!p) return;
  host_set_menu_draw_callback(nullptr, nullptr);
  osd_set_settings_menu_source(nullptr);
  set_menu_event_filter(nullptr, nullptr);
  set_disc_change_observer(nullptr, nullptr);
  set_ui_input_capture(false);
  release_overlay_pause();
  s_attached.store(nullptr);
  provider_call_check();
  if (p->detach) p->detach(p->user_data);
  set_game_menu_enabled(1);
}

const MenuProvider* attached_menu_provider() { return s_attached.load(); }
int menu_provider_default_selected() { return s_default_selected ? 1 : 0; }

// Returns 0 both for a closed menu and when no provider is attached or it has no such call.
int host_menu_provider_is_open() {
  const MenuProvider* p = s_attached.load();
  if (!p || !p->is_open) return 0;
  provider_call_check();
  return p->is_open(p->user_data);
}

void host_menu_provider_set_open(int open) {
  const MenuProvider* p = s_attached.load();
  if (!p || !p->set_open) return;
  provider_call_check();
  p->set_open(p->user_data, open);
}

// Null restores the real netplay_active.
void game_menu_host_set_netplay_probe(int (*probe)()) { s_netplay_probe = probe ? probe : netplay_active; }

// Clears the states and live values, so the next build records a new startup state. An attached
// provider stays attached, and the probe is kept.
void game_menu_host_reset() {
  MenuLock lock;
  s_have_startup = s_have_current = s_pending_flag = false;
  s_current = s_startup = s_pending = MenuDisplayState{};
  s_netplay = false;
  s_live = LiveSettings{};
  s_pause_while_open.store(false);
}

#if CORVAEL_MENU_UI
#include "savestate/menu_bridge.h"
const MenuProvider* default_menu_provider() { return builtin_menu_provider(); }
// The built-in menu alone has a software drawer, so any other provider is turned down by
// start_game_menu_provider outside OpenGL.
OsdMenuSource soft_menu_source(const MenuProvider* p) { return p == builtin_menu_provider() ? menu_provider_draw_soft : nullptr; }
#else
// Without the menu UI there is no default, so the start succeeds only with a registered provider
// under OpenGL.
const MenuProvider* default_menu_provider() { return nullptr; }
OsdMenuSource soft_menu_source(const MenuProvider*) { return nullptr; }
#endif
