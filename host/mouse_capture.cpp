// Mouse capture without a policy: only the held-back filter of player 1's bindings acts.
#include "host/mouse_capture.h"

#include <SDL3/SDL.h>

#include "host/keybinds.h"

namespace {
// Decides whether a key or mouse-button event is held back from the game by player 1's bindings,
// and keeps a small window and focus record beside that. The record is one function-local instance
// that the functions reach through capture(), and mouse_capture_shutdown returns it to its
// defaults. The event filter does not use it and relies on the keybind calls alone.
struct MouseCapture {
  bool created = false;
  SDL_Window* window = nullptr;
  uint16_t buttons = 0xFFFF;
  uint8_t focused = 0, visible = 0, allowed = 0;
};
MouseCapture& capture() {
  static MouseCapture c;
  c.created = true;
  return c;
}
}  // namespace

bool mouse_capture_has_policy() { return false; }

void mouse_capture_reset() {
  MouseCapture& c = capture();
  c.window = nullptr;
  c.buttons = 0xFFFF;
  c.focused = c.visible = c.allowed = 0;
}

void mouse_capture_release() {
  MouseCapture& c = capture();
  c.focused = c.allowed = 0;
}

void mouse_capture_set_window(SDL_Window* window, int allow) {
  MouseCapture& c = capture();
  c.window = window;
  c.allowed = allow ? 1 : 0;
  // Without a policy nothing is captured.
}

void mouse_capture_pad_input(int, int, uint16_t buttons, uint8_t*, uint8_t*) {
  if (!mouse_capture_has_policy()) return;
  capture().buttons = buttons;
}

bool mouse_capture_event(const SDL_Event* e) {
  if (!e) return false;
  int32_t value = 0;
  bool release = false;
  if (e->type == SDL_EVENT_KEY_DOWN || e->type == SDL_EVENT_KEY_UP) {
    value = (int32_t)e->key.scancode;
    release = e->type == SDL_EVENT_KEY_UP;
  } else if (e->type == SDL_EVENT_MOUSE_BUTTON_DOWN || e->type == SDL_EVENT_MOUSE_BUTTON_UP) {
    if (e->button.button < 1 || e->button.button > 5) return false;
    // Buttons share one number space with keys: SDL scancodes stay below 512, so buttons 1 to 5
    // become 513 to 517 and cannot collide.
    value = 512 + e->button.button;
    release = e->type == SDL_EVENT_MOUSE_BUTTON_UP;
  } else {
    return false;
  }
  // Asked before the hold is released, so that the release event is judged by the state its press
  // left behind.
  const bool held = keybind_is_held_back(1, value) != 0;
  if (release) keybind_release_hold(1, value);
  return held;
}

void mouse_capture_shutdown() {
  MouseCapture& c = capture();
  c = MouseCapture{};
}

void mouse_policy_update(int, int, uint32_t, uint8_t, uint8_t) {}
