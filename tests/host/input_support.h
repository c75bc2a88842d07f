// SDL virtual gamepads for the input tests: attach, press, move, record rumble.
#pragma once

#include <SDL3/SDL.h>

#include <string>
#include <vector>

struct VirtualGamepad {
  SDL_JoystickID id = 0;
  SDL_Joystick* joystick = nullptr;
  std::vector<std::pair<uint16_t, uint16_t>> rumble;  // what the device was asked to do

  // A gamepad named `name`; the same name, vendor and product give the same GUID.
  explicit VirtualGamepad(const char* name, uint16_t vendor = 0x1209, uint16_t product = 0x0C0A) {
    SDL_VirtualJoystickDesc d;
    SDL_INIT_INTERFACE(&d);
    d.type = SDL_JOYSTICK_TYPE_GAMEPAD;
    d.naxes = SDL_GAMEPAD_AXIS_COUNT;
    d.nbuttons = SDL_GAMEPAD_BUTTON_COUNT;
    d.vendor_id = vendor;
    d.product_id = product;
    d.name = name;
    d.userdata = this;
    d.Rumble = [](void* user, Uint16 low, Uint16 high) {
      static_cast<VirtualGamepad*>(user)->rumble.emplace_back(low, high);
      return true;
    };
    id = SDL_AttachVirtualJoystick(&d);
    joystick = SDL_OpenJoystick(id);
    SDL_UpdateJoysticks();
  }
  ~VirtualGamepad() { unplug(); }
  void unplug() {
    if (!id) return;
    if (joystick) SDL_CloseJoystick(joystick);
    SDL_DetachVirtualJoystick(id);
    SDL_UpdateJoysticks();
    id = 0;
    joystick = nullptr;
  }
  void button(SDL_GamepadButton b, bool down) {
    SDL_SetJoystickVirtualButton(joystick, b, down);
    SDL_UpdateJoysticks();
  }
  void axis(SDL_GamepadAxis a, int16_t v) {
    SDL_SetJoystickVirtualAxis(joystick, a, v);
    SDL_UpdateJoysticks();
  }
  std::string guid() const {
    char buf[33];
    SDL_GUIDToString(SDL_GetJoystickGUIDForID(id), buf, sizeof buf);
    return buf;
  }
};

// Drops every pending SDL event.
inline void drain_sdl_events() {
  SDL_Event e;
  while (SDL_PollEvent(&e)) {
  }
}

inline void push_key(SDL_Keycode key, SDL_Scancode scan, bool down, bool repeat = false, SDL_Keymod mod = 0) {
  SDL_Event e{};
  e.type = down ? SDL_EVENT_KEY_DOWN : SDL_EVENT_KEY_UP;
  e.key.key = key;
  e.key.scancode = scan;
  e.key.mod = mod;
  e.key.down = down;
  e.key.repeat = repeat;
  SDL_PushEvent(&e);
}
