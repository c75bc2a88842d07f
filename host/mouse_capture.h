#pragma once
// The mouse-capture controller: captures the mouse into the game window on behalf of a local
// mouse policy. No policy is ever registered in this system, so nothing is captured; what it does
// is keep key and mouse-button events that player 1's bindings hold back from the game.
// Main thread only.
#include <cstdint>

union SDL_Event;
struct SDL_Window;

bool mouse_capture_has_policy();
void mouse_capture_reset();
void mouse_capture_release();
// Per-frame update: the game window and whether the UI is idle (may capture); 0 releases.
void mouse_capture_set_window(SDL_Window* window, int allow);
void mouse_capture_pad_input(int a, int b, uint16_t buttons, uint8_t* stick_x, uint8_t* stick_y);
// True when the event is a key or mouse-button event player 1's bindings hold back.
bool mouse_capture_event(const SDL_Event* event);
void mouse_capture_shutdown();
void mouse_policy_update(int enable, int relative, uint32_t flags, uint8_t stick_x, uint8_t stick_y);
