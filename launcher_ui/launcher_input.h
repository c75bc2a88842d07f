// Launcher input routing: each SDL event the page loop pumps goes to Dear ImGui, to a binding
// capture armed in the model, or nowhere. While a capture is armed no keyboard, mouse or gamepad
// event reaches Dear ImGui.
//
// IMPORTANT: main thread only.
#pragma once

#include <cstdint>

#include "launcher/launcher_bindings.h"

union SDL_Event;
struct LauncherPlatform;
struct LauncherModel;
struct LauncherModCommitJob;

// Where events for Dear ImGui go (the SDL3 back end in the page loop; tests put a counter here).
extern bool (*launcher_imgui_event_sink)(const SDL_Event* event);
// Set by the first joystick or gamepad button press that reaches Dear ImGui.
extern bool gamepad_nav_armed;
// The gamepads of this frame's scan (the page loop fills them).
extern LauncherGamepadInfo launcher_pad_table[8];
extern int launcher_pad_count;

// Routes one event. `job` is the running commit job or null. Mouse coordinates are divided by
// the window's pixel-per-logical ratio first.
void route_launcher_event(SDL_Event* event, LauncherModCommitJob* job, LauncherPlatform* window, LauncherModel* model);
// Once per frame while no commit job runs: the release wait and held D-pad buttons.
void poll_pad_capture(LauncherModel* model);
// SDL's name of a gamepad button, "back" read as "select", "leftstick" as "l3", "rightstick" as
// "r3", "button" when unnamed.
const char* launcher_pad_button_name(int button);
// The seat's gamepad instance id, 0 when it has none.
uint32_t launcher_seat_pad(const LauncherModel* model, int player);
