#pragma once
// Input a debug client injects: button words, sticks, triggers, pad type and connection for the
// two pads, input meant for the host's own controller layer, and an input route (a list of button
// words, each held for some frames) that plays from a chosen host frame.
//
// IMPORTANT: emulation thread only.
#include <cstdint>

constexpr uint32_t kInputRouteMax = 4096;

struct InputRouteStep {
  uint32_t frames;  // positive
  uint16_t buttons;
};

struct DebugInputOverride {
  int port1_buttons = -1;  // -1: no override; else an active-low pad word
  int port1_frames = 0;    // reads left; 0 or less: held until cleared
  int port2_buttons = -1;
  int port2_frames = 0;
  int connected[2] = {-1, -1};  // -1 automatic, 0, 1
  int pad_type = -1;            // -1 automatic, 0..2 (port 1)
  int analog_on = 0;
  uint8_t sticks[4] = {0x80, 0x80, 0x80, 0x80};  // left x, left y, right x, right y
  int triggers_on = 0;
  uint8_t triggers[2] = {0, 0};
  int host_on = 0;
  int host_buttons = -1;
  uint8_t host_sticks[4] = {0x80, 0x80, 0x80, 0x80};
  uint8_t host_lt = 0, host_rt = 0;
  InputRouteStep route[kInputRouteMax] = {};
  uint32_t route_steps = 0;
  uint32_t route_pos = 0;
  uint32_t route_remaining = 0;
  uint64_t route_start_frame = 0;
  int route_active = 0;
  int turbo = 0;
};
extern DebugInputOverride g_debug_input;

// Accessors for the pad side, one call per pad read (the port words count their frames down).
int debug_pad1_buttons();
int debug_pad2_buttons();
bool debug_pad_analog(uint32_t* sticks);  // packed, left x in the low byte
bool debug_pad_triggers(uint8_t* left, uint8_t* right);
bool debug_host_input(int* buttons, uint8_t* sticks, uint8_t* left, uint8_t* right);
int debug_pad_type();
int debug_pad_connected(int port);
bool debug_turbo_enabled();
// Back to the initial state (tests).
void debug_input_reset();
// Once per host frame after the host set the pads: hands what overrides them to the host pad ports.
// Returns at once while nothing is overridden.
void debug_input_apply();
// Whether a debug client overrides anything of the pad ports (what debug_input_apply acts on).
bool debug_input_overriding();
