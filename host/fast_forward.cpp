// Fast forward and load acceleration.
#include "host/fast_forward.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/env_table.h"
#include "core/bus.h"
#include "host/audio_out.h"
#include "host/env_number.h"
#include "host/frame_pacing.h"
#include "savestate/savestate_services.h"
#include "spu_sio/pad.h"

FastForwardState g_fast_forward;
FmvSkipState g_fmv_skip;
LoadAccelState g_load_accel;
bool g_turbo_audio_sink;

namespace {
bool s_active;
FmvSkipConfig s_fmv;
void pacer_wait(double interval_ms) { frame_pacer_wait(&g_pacing.pacer, interval_ms); }
void (*s_wait)(double) = pacer_wait;
}  // namespace

namespace {
int s_configured_speed = 0;  // the Assist Tools speed, 0 none
}  // namespace

void fast_forward_set_configured_speed(int speed) {
  s_configured_speed = speed >= 2 && speed <= 16 ? speed : 0;
  g_fast_forward.speed = -2;
}

int fast_forward_speed() {
  if (g_fast_forward.speed != -2) return g_fast_forward.speed;
  int speed = s_configured_speed ? s_configured_speed : 4;
  const char* v = env_raw(EnvVar::PSX_FAST_FORWARD_SPEED);
  if (v && v[0]) {
    if (!std::strcmp(v, "max") || !std::strcmp(v, "MAX") || !std::strcmp(v, "0")) {
      speed = -1;
    } else {
      char* end = nullptr;
      const long n = std::strtol(v, &end, 10);
      if (!*end && n >= 2 && n <= 16) speed = (int)n;
      else env_value_ignored("PSX_FAST_FORWARD_SPEED", v, "a factor from 2 to 16, or \"max\" (or 0) for unthrottled");
    }
  }
  g_fast_forward.speed = speed;
  return speed;
}

void fast_forward_reset() { g_fast_forward = FastForwardState{}; }

void fast_forward_toggle() {
  FastForwardState& f = g_fast_forward;
  f.toggled = !f.toggled;
  if (!f.toggled) {
    osd_show_toast("Fast forward: off", 900);
    return;
  }
  const int s = fast_forward_speed();
  char text[64];
  if (s < 0) std::snprintf(text, sizeof text, "Fast forward: max (locked)");
  else std::snprintf(text, sizeof text, "Fast forward: %dx (locked)", s);
  osd_show_toast(text, 900);
}

bool is_fast_forward_active() { return s_active; }
void set_fast_forward_active(bool on) { s_active = on; }
void fast_forward_set_wait(void (*wait)(double)) { s_wait = wait ? wait : pacer_wait; }

void load_accel_configure(bool enabled, int divisor, int linger) {
  g_load_accel = LoadAccelState{};
  g_load_accel.enabled = enabled;
  g_load_accel.divisor = divisor;
  g_load_accel.linger = linger > 0 ? linger : 6;
}

bool load_accel_step(bool loading, bool allowed) {
  LoadAccelState& a = g_load_accel;
  if (!a.enabled || !allowed) {
    a.run = 0;
    a.countdown = 0;
    a.engaged = false;
    return false;
  }
  if (loading) {
    if (a.run < 0xFFFFF) ++a.run;
    if (a.run > 3 || a.countdown > 0) {
      a.engaged = true;
      a.countdown = a.linger;
    }
  } else {
    // The linger: engaged for `linger` more frames after the last loading frame.
    a.run = 0;
    a.engaged = a.countdown > 0;
    if (a.countdown > 0) --a.countdown;
  }
  return a.engaged;
}

int speedup_pacing_step(bool ff_engaged, double interval_ms, bool* normal_wait_done) {
  FastForwardState& f = g_fast_forward;
  int skipped = 0;
  bool waited = false;
  if (!ff_engaged) {
    f.held_last_frame = false;
    f.skip_counter = 0;
  } else {
    s_active = true;
    const int s = fast_forward_speed();
    const bool first = !f.held_last_frame;
    f.held_last_frame = true;
    uint32_t modulus;
    if (s < 0) {
      if (first && !f.toggled) osd_show_toast("Fast forward: max", 900);
      modulus = 4;
    } else {
      if (first && !f.toggled) {
        char text[48];
        std::snprintf(text, sizeof text, "Fast forward: %dx", s);
        osd_show_toast(text, 900);
      }
      modulus = s < 5 ? 2 : 4;
      if (interval_ms > 0) s_wait(interval_ms / s);
    }
    f.skip_counter = (f.skip_counter + 1) % modulus;
    if (f.skip_counter) skipped = 1;
    waited = true;  // presented or not, the normal wait is skipped
  }
  LoadAccelState& a = g_load_accel;
  if (a.engaged) {
    ++a.engaged_frames;
    if (a.divisor > 1 && interval_ms > 0 && !waited) {
      s_wait(interval_ms / a.divisor);
      waited = true;
    }
    a.present_counter = (a.present_counter + 1) % 30;
    if (a.present_counter) skipped = 1;
  }
  if (g_fmv_skip.acting) {
    g_fmv_skip.present_counter = (g_fmv_skip.present_counter + 1) % 30;
    if (g_fmv_skip.present_counter) skipped = 1;
  }
  if (normal_wait_done) *normal_wait_done = waited;
  return skipped;
}

void fmv_skip_configure(const FmvSkipConfig& config) {
  s_fmv = config;
  g_fmv_skip = FmvSkipState{};
}

bool fmv_skip_step(uint32_t decodes, bool xa, bool replay) {
  FmvSkipState& f = g_fmv_skip;
  bool act = false;
  if (s_fmv.enabled) {
    if (decodes != f.last_decodes) {
      f.last_decodes = decodes;
      if (xa) {
        f.hold = 4;
        act = true;
      } else if (s_fmv.no_xa) {
        f.hold = s_fmv.no_xa_hold;
        act = f.hold > 0;
      } else if (f.hold > 0) {
        --f.hold;
      }
    } else if (f.hold > 0) {
      --f.hold;
      act = f.hold > 0 && (xa || s_fmv.no_xa);
    }
  }
  if (act) {
    if (s_fmv.table) host_write16(s_fmv.table + 2u * bus_read8(s_fmv.movie_id), s_fmv.end_value);
    else pad_set_buttons(0, 0xFFF7);  // START held
    if (!replay) {
      f.faded = true;
      g_audio_pump.mode = 1;  // frozen
      f.freeze = 8;
    }
  } else if (f.faded && --f.freeze <= 0) {
    f.faded = false;
    g_audio_pump.mode = 0;
    g_audio_pump.fade_remaining = kAudioFadeFrames;
  }
  f.acting = act;
  if (act) s_active = true;
  return act;
}

void fmv_skip_get_config(int* enabled, uint32_t* table, uint32_t* movie_id, int* hold, const char** config_path) {
  if (enabled) *enabled = s_fmv.enabled ? 1 : 0;
  if (table) *table = s_fmv.table;
  if (movie_id) *movie_id = s_fmv.movie_id;
  if (hold) *hold = s_fmv.no_xa_hold;
  if (config_path) *config_path = s_fmv.config_path.empty() ? "(null)" : s_fmv.config_path.c_str();
}
