// Rumble step and wheel force feedback.
#include "host/rumble.h"

#include <SDL3/SDL.h>

#include <cstdio>
#include <cstdlib>

#include "config/env_table.h"
#include "host/pad_input.h"
#include "spu_sio/pad.h"

namespace {

bool sdl_send(SDL_Gamepad* pad, uint16_t low, uint16_t high, uint32_t ms) { return SDL_RumbleGamepad(pad, low, high, ms); }

int sdl_open(int, WheelForceFeedback* ffb, SDL_Gamepad* pad) {
  return wheel_ffb_open(ffb, pad ? SDL_GetGamepadJoystick(pad) : nullptr);
}
void sdl_sink(int, ForceFeedbackSink* sink, WheelForceFeedback* ffb) { wheel_ffb_sink(sink, ffb); }
const WheelFfbBackend kSdlBackend = {sdl_open, sdl_sink};

// The frame step reaches the wheel and the rumble motors only through these two pointers. They are
// never null, because the setters turn null into the SDL default.
const WheelFfbBackend* s_backend = &kSdlBackend;
bool (*s_send)(SDL_Gamepad*, uint16_t, uint16_t, uint32_t) = sdl_send;
bool s_reverse;
// Counts calls of rumble_frame_step and is the clock against which debug pulses are aged.
uint64_t s_frame;

struct Pulse {
  uint8_t small, large, active;
  uint64_t frame;
};
Pulse s_pulse[kPadSlots];

bool trace_on() {
  // -1 means the variable has not been read yet. Later changes to the environment have no effect.
  static int cached = -1;
  if (cached < 0) {
    cached = env_flag(EnvVar::PSX_RUMBLE_TRACE);
  }
  return cached == 1;
}

// The direction is fixed to the first axis, so the sign of level alone decides which way the wheel
// is pushed.
SDL_HapticEffect constant_effect(uint32_t length, int16_t level) {
  SDL_HapticEffect e{};
  e.type = SDL_HAPTIC_CONSTANT;
  e.constant.type = SDL_HAPTIC_CONSTANT;
  e.constant.direction.type = SDL_HAPTIC_CARTESIAN;
  e.constant.direction.dir[0] = 1;
  e.constant.length = length;
  e.constant.level = level;
  return e;
}

// Both sides get the same coefficient, which makes the pull symmetric around the centre, and full
// saturation so that the coefficient alone sets the strength.
SDL_HapticEffect spring_effect(uint32_t length, int16_t coefficient) {
  SDL_HapticEffect e{};
  e.type = SDL_HAPTIC_SPRING;
  e.condition.type = SDL_HAPTIC_SPRING;
  e.condition.direction.type = SDL_HAPTIC_CARTESIAN;
  e.condition.length = length;
  e.condition.right_sat[0] = e.condition.left_sat[0] = 0xFFFF;
  e.condition.right_coeff[0] = e.condition.left_coeff[0] = coefficient;
  return e;
}

}  // namespace

int wheel_ffb_open(WheelForceFeedback* ffb, SDL_Joystick* joystick) {
  if (!ffb) return 0;
  *ffb = WheelForceFeedback{};
  if (!joystick) return 0;
  if (!(SDL_WasInit(SDL_INIT_HAPTIC) & SDL_INIT_HAPTIC) && !SDL_InitSubSystem(SDL_INIT_HAPTIC)) return 0;
  SDL_Haptic* h = SDL_OpenHapticFromJoystick(joystick);
  if (!h) return 0;
  const uint32_t features = SDL_GetHapticFeatures(h);
  if (features & SDL_HAPTIC_CONSTANT) {
    // The effect is created at level 0 and not run. wheel_ffb_apply later updates this same effect
    // with the real level and length.
    SDL_HapticEffect e = constant_effect(120, 0);
    ffb->constant_effect = SDL_CreateHapticEffect(h, &e);
  }
  if (features & SDL_HAPTIC_SPRING) {
    SDL_HapticEffect e = spring_effect(120, 0);
    ffb->spring_effect = SDL_CreateHapticEffect(h, &e);
  }
  // A negative id marks an effect that does not exist. One usable effect is enough to keep the
  // device; with neither, it is closed again and ffb->device is not set.
  if (ffb->constant_effect < 0 && ffb->spring_effect < 0) {
    SDL_CloseHaptic(h);
    return 0;
  }
  ffb->device = h;
  return 1;
}

void wheel_ffb_close(WheelForceFeedback* ffb) {
  if (!ffb) return;
  if (ffb->device) {
    // The effects are stopped while the handle is still valid, since SDL_CloseHaptic frees it.
    SDL_StopHapticEffects(ffb->device);
    SDL_CloseHaptic(ffb->device);
  }
  *ffb = WheelForceFeedback{};
}

void wheel_ffb_sink(ForceFeedbackSink* sink, WheelForceFeedback* ffb) {
  if (!sink) return;
  sink->ffb = ffb;
  sink->apply = wheel_ffb_apply;
  sink->stop = wheel_ffb_stop;
}

// The two effects are handled independently, so a wheel with only one of them still responds to
// its half of values. A nonzero value runs its effect once for length_ms, so it fades out by
// itself unless the caller repeats the call in time.
void wheel_ffb_apply(WheelForceFeedback* ffb, const int16_t values[2], uint32_t length_ms) {
  if (!ffb || !values || !ffb->device) return;
  if (ffb->constant_effect >= 0) {
    SDL_HapticEffect e = constant_effect(length_ms, values[0]);
    if (values[0] != 0) {
      // The effect runs only after a successful update; otherwise it would play with its previous
      // level.
      if (SDL_UpdateHapticEffect(ffb->device, ffb->constant_effect, &e)) SDL_RunHapticEffect(ffb->device, ffb->constant_effect, 1);
    } else {
      SDL_StopHapticEffect(ffb->device, ffb->constant_effect);
    }
  }
  if (ffb->spring_effect >= 0) {
    SDL_HapticEffect e = spring_effect(length_ms, values[1]);
    if (values[1] != 0) {
      if (SDL_UpdateHapticEffect(ffb->device, ffb->spring_effect, &e)) SDL_RunHapticEffect(ffb->device, ffb->spring_effect, 1);
    } else {
      SDL_StopHapticEffect(ffb->device, ffb->spring_effect);
    }
  }
}

void wheel_ffb_stop(WheelForceFeedback* ffb) {
  if (ffb && ffb->device) SDL_StopHapticEffects(ffb->device);
}

void rumble_set_ffb_backend(const WheelFfbBackend* backend) { s_backend = backend ? backend : &kSdlBackend; }
void rumble_set_sender(bool (*send)(SDL_Gamepad*, uint16_t, uint16_t, uint32_t)) { s_send = send ? send : sdl_send; }
void rumble_set_reverse(bool on) { s_reverse = on; }

void rumble_debug_pulse(int port, uint8_t small, uint8_t large) {
  if (port < 0 || port >= kPadSlots) return;
  // The frame step advances s_frame before it looks at pulses, so one stamped 100 is seen in
  // frames 101 to 108 and ignored from 109 on. The active flag tells a pulse from an empty entry.
  s_pulse[port] = Pulse{small, large, 1, s_frame};
}

void rumble_reset() {
  s_frame = 0;
  for (Pulse& p : s_pulse) p = Pulse{};
}

void pad_ffb_stop(int slot) {
  if (slot < 0 || slot >= kPadSlots) return;
  PadForceFeedback& f = g_pad_slots[slot].ffb;
  if (f.playing) {
    ForceFeedbackSink sink{};
    // The stop goes through the backend's sink, so a replaced backend sees it too. The device
    // stays open and haptic_initialised stays set, which lets force feedback resume without
    // another open.
    s_backend->sink(slot, &sink, &f.wheel);
    if (sink.stop) sink.stop(sink.ffb);
    f.playing = 0;
  }
  f.last_constant = 0;
  f.last_spring = 0;
}

bool rumble_trace_enabled() { return trace_on(); }

void rumble_frame_step() {
  const bool trace = trace_on();
  ++s_frame;
  for (int port = 0; port < kPadSlots; ++port) {
    PadSlot& S = g_pad_slots[port];
    PadForceFeedback& f = S.ffb;
    SDL_Gamepad* pad = S.pad.load();
    const int slot = port + 1;
    // JogCon force feedback.
    const bool ffb = jogcon_ffb_enabled() && pad_get_mode((uint32_t)port) == kPadJogCon;
    uint8_t command = 0, strength = 0;
    if (ffb) {
      pad_get_jog_motor((uint32_t)port, &command, &strength);
      if (!f.haptic_initialised && pad) {
        // Set before the open, so a slot without a usable wheel is tried once and not every frame.
        // Without a gamepad the attempt waits until one is there.
        f.haptic_initialised = 1;
        if (s_backend->open(port, &f.wheel, pad))
          std::printf("corvael runtime: EXPERIMENTAL JogCon force feedback on slot %d (constant %s, spring %s)\n", slot,
                      f.wheel.constant_effect >= 0 ? "yes" : "no", f.wheel.spring_effect >= 0 ? "yes" : "no");
      }
    }
    const int16_t prev_constant = f.last_constant;
    const uint16_t prev_spring = f.last_spring;
    ForceFeedbackSink sink{};
    s_backend->sink(port, &sink, &f.wheel);
    int16_t constant = 0;
    uint16_t spring = 0;
    const int m = command & 0xF;
    // Scales the low four bits to the full signed 16-bit range: 15 gives 32767 and 8 gives 17475.
    // The negated value fits in int16_t as well.
    const int force = (strength & 0xF) * 32767 / 15;
    if (ffb && m != 0 && force != 0) {
      // Commands 1 and 2 push in opposite directions; any other nonzero command becomes a spring.
      // s_reverse swaps the directions of the push and leaves the spring alone.
      if (m == 1 || m == 2) {
        int c = m == 1 ? force : -force;
        if (s_reverse) c = -c;
        constant = (int16_t)c;
      } else {
        spring = (uint16_t)force;
      }
      const int16_t values[2] = {constant, (int16_t)spring};
      // The 120 ms length outlasts a frame at usual rates, so the repeated call keeps the force
      // continuous, yet it ends by itself if the frame step stops running.
      if (sink.apply) sink.apply(sink.ffb, values, 120);
      f.playing = 1;
    } else if (f.playing) {
      if (sink.stop) sink.stop(sink.ffb);
      f.playing = 0;
    }
    f.last_constant = constant;
    f.last_spring = spring;
    if (trace && (constant != prev_constant || spring != prev_spring))
      std::printf("corvael ffb: slot=%d jogcon cmd=%u strength=%u constant=%d spring=%u host=%s\n", slot, command,
                  strength, constant, spring, f.wheel.device ? "wheel" : "none");

    // Rumble.
    uint8_t small = 0, large = 0;
    pad_get_rumble((uint32_t)port, &small, &large);
    const Pulse& p = s_pulse[port];
    // A pulse set between two frames rumbles the 8 frames that follow.
    if (p.active && s_frame - p.frame <= 8) {
      // A pulse can only add to what the game asks for: it switches the small motor on or raises
      // the large one, and never weakens either.
      if (p.small && !small) small = 255;
      if (p.large > large) large = p.large;
    }
    const bool small_on = small != 0;
    PadRumble& R = S.rumble;
    const bool changed = small_on != (R.last_small != 0) || large != R.last_large;
    if (pad) {
      // Each command lasts 100 ms, so running motors are refreshed every frame even when nothing
      // changed. When both go to zero, a single command with duration 0 stops them at once. The
      // first step after sent was 0 stays silent if the motors are off.
      bool send = false, traced = false;
      uint32_t duration = 100;
      if (!R.sent) {
        send = small_on || large;
        traced = true;
      } else if (!changed) {
        send = small_on || large;
      } else {
        send = true;
        duration = small_on || large ? 100 : 0;
        traced = true;
      }
      if (send) {
        // Multiplying by 257 spreads 0..255 over 0..65535 exactly: 255 becomes 65535 and 128
        // becomes 32896. The small motor has no levels and is either off or at full strength.
        if (!s_send(pad, (uint16_t)(large * 257), small_on ? 0xFFFF : 0, duration)) {
          // A refusing controller would fail on every refresh, so the message is printed once
          // while the flag stays set.
          if (!R.rejection_logged) {
            std::fprintf(stderr, "corvael runtime: controller for slot %d rejected rumble: %s\n", slot, SDL_GetError());
            R.rejection_logged = 1;
          }
        }
        S.rumble_state.store(duration ? 1u : 0u);
      }
      if (trace && traced) std::printf("corvael rumble: slot=%d small=%u large=%u\n", slot, small_on ? 255u : 0u, large);
    } else if (trace && (!R.sent || changed)) {
      std::printf("corvael rumble: slot=%d small=%u large=%u host=none\n", slot, small_on ? 255u : 0u, large);
    }
    R.last_small = small_on ? 255 : 0;
    R.last_large = large;
    R.sent = 1;
  }
}
