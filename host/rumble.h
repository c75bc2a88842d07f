#pragma once
// Rumble and wheel force feedback: once per frame the two motors of every emulated pad port go to
// SDL_RumbleGamepad on the slot's gamepad, and with the JogCon option on, an emulated JogCon's
// motor commands drive a host wheel's haptic device (a constant-force and a spring effect).
// PSX_RUMBLE_TRACE prints every change. Main thread only.
#include <cstdint>

struct SDL_Gamepad;
struct SDL_Joystick;
struct WheelForceFeedback;

// Handed to the frame step: the wheel and its two operations.
struct ForceFeedbackSink {
  WheelForceFeedback* ffb;
  void (*apply)(WheelForceFeedback* ffb, const int16_t values[2], uint32_t length_ms);
  void (*stop)(WheelForceFeedback* ffb);
};

// Opens the joystick's haptic device with its effects; 1 when at least one effect exists.
int wheel_ffb_open(WheelForceFeedback* ffb, SDL_Joystick* joystick);
void wheel_ffb_close(WheelForceFeedback* ffb);
void wheel_ffb_sink(ForceFeedbackSink* sink, WheelForceFeedback* ffb);
// values[0] constant level, values[1] spring coefficient; a zero value stops its effect.
void wheel_ffb_apply(WheelForceFeedback* ffb, const int16_t values[2], uint32_t length_ms);
void wheel_ffb_stop(WheelForceFeedback* ffb);

// Where the frame step opens and drives a wheel (the SDL haptic code by default; tests record).
struct WheelFfbBackend {
  int (*open)(int slot, WheelForceFeedback* ffb, SDL_Gamepad* pad);
  void (*sink)(int slot, ForceFeedbackSink* sink, WheelForceFeedback* ffb);
};
void rumble_set_ffb_backend(const WheelFfbBackend* backend);  // null: the SDL one
// The rumble call (SDL_RumbleGamepad by default).
void rumble_set_sender(bool (*send)(SDL_Gamepad* pad, uint16_t low, uint16_t high, uint32_t ms));

// Reverses the JogCon's constant force (game configuration).
void rumble_set_reverse(bool on);
// A debug pulse: the slot rumbles with these values for 8 frames from now.
void rumble_debug_pulse(int port, uint8_t small, uint8_t large);

void rumble_frame_step();
// PSX_RUMBLE_TRACE (read once): headless runs take the rumble step only with it.
bool rumble_trace_enabled();
// Stops a slot's running force feedback and clears its force values.
void pad_ffb_stop(int slot);
void rumble_reset();
