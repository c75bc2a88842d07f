// Launcher input routing and binding capture.
#include "launcher_ui/launcher_input.h"

#include <SDL3/SDL.h>

#include <bit>
#include <cstring>

#include "launcher/launcher_gamepads.h"
#include "launcher/launcher_model.h"
#include "launcher/launcher_platform.h"
#include "launcher_ui/launcher_commit_job.h"

bool (*launcher_imgui_event_sink)(const SDL_Event* event) = nullptr;
bool gamepad_nav_armed = false;
LauncherGamepadInfo launcher_pad_table[8];
int launcher_pad_count = 0;

namespace {

// Gamepad axes run from -32768 to 32767, so a stick or trigger has to pass about 61 % of its
// travel before it binds. Drift or a light touch stays below that.
constexpr int kStickLimit = 19999;

void to_imgui(const SDL_Event* e) {
  if (launcher_imgui_event_sink) launcher_imgui_event_sink(e);
}

// A null model counts as no capture. The routing below relies on this: past its any_capture test
// it uses m without another null check.
bool any_capture(const LauncherModel* m) {
  return m && (m->capture_active || m->hotkey_capture_active || m->camera_capture_active);
}

void end_all(LauncherModel* m) {
  model_end_capture(m);
  model_end_hotkey_capture(m);
  model_end_camera_capture(m);
}

// After a stored or cleared binding: the next input of Map All, or the end.
void end_step(LauncherModel* m) {
  if (m->map_all_active)
    model_map_all_next(m);
  else
    model_end_capture(m);
}

int player(const LauncherModel* m) {
  // The tab is 0-based and clamped here, while the binding setters are called with p + 1. A tab of
  // -1 gives player 0, and one past the end gives the last player.
  const int p = m->controller_player_tab;
  return p < 0 ? 0 : (p >= kLauncherPlayers ? kLauncherPlayers - 1 : p);
}

// Rewrites the event in place, so it has to run once per event and before any consumer reads it.
// With 2880 pixels over 1440 logical units r is 2, and x 600 becomes 300. For the wheel only the
// pointer position is scaled, not the scroll amount.
void scale_mouse(SDL_Event* e, const LauncherPlatform* w) {
  if (!w || w->logical_width <= 0 || w->pixel_width <= 0) return;
  const float r = (float)w->pixel_width / (float)w->logical_width;
  if (r == 1.0f || r <= 0) return;
  switch (e->type) {
    case SDL_EVENT_MOUSE_MOTION:
      e->motion.x /= r;
      e->motion.y /= r;
      e->motion.xrel /= r;
      e->motion.yrel /= r;
      break;
    case SDL_EVENT_MOUSE_BUTTON_DOWN:
    case SDL_EVENT_MOUSE_BUTTON_UP:
      e->button.x /= r;
      e->button.y /= r;
      break;
    case SDL_EVENT_MOUSE_WHEEL:
      e->wheel.mouse_x /= r;
      e->wheel.mouse_y /= r;
      break;
    default: break;
  }
}

void hotkey_key(const SDL_KeyboardEvent& k, LauncherModel* m) {
  if (k.key == SDLK_ESCAPE) {
    end_all(m);
  } else if (k.key == SDLK_BACKSPACE) {
    if (!k.repeat) {
      launcher_set_hotkey(m, m->hotkey_capture_index, 0, 0);
      model_end_hotkey_capture(m);
    }
  } else if (!(k.scancode >= 224 && k.scancode <= 231)) {
    launcher_set_hotkey(m, m->hotkey_capture_index, (int32_t)k.key, (uint32_t)k.mod);
    model_end_hotkey_capture(m);
  }
}

void capture_key(const SDL_KeyboardEvent& k, LauncherModel* m) {
  const int p = player(m);
  if (k.key == SDLK_ESCAPE) {
    end_all(m);
    return;
  }
  // Only a fresh press clears the binding. A repeat goes on to the checks below, where Map All
  // drops it, so holding Backspace clears one input and not the whole run.
  if (k.key == SDLK_BACKSPACE && !k.repeat) {
    if (m->capture_pad) {
      if (m->capture_shortcut)
        model_capture_store_pad(m, 0);
      else
        launcher_set_pad_binding(m, p + 1, m->capture_index, 0, 0, 0);
    } else if (m->capture_shortcut) {
      model_capture_store_key(m, 0);
    } else {
      launcher_set_keybind(m, p + 1, m->capture_index, m->capture_slot, 0);
    }
    end_step(m);
    return;
  }
  if (m->capture_pad) return;  // keys are ignored for a gamepad target
  // Map All arms the next input while the key just stored is still down. Its repeats would
  // otherwise fill the inputs that follow.
  if (k.repeat && m->map_all_active) return;
  if (m->capture_shortcut)
    model_capture_store_key(m, (int)k.scancode);
  else
    launcher_set_keybind(m, p + 1, m->capture_index, m->capture_slot, (int32_t)k.scancode);
  end_step(m);
}

// The flag drops only once the pad is at rest, so a button still held from the previous step
// cannot bind the next input as well.
void release_wait(LauncherModel* m, uint32_t pad) {
  if (launcher_gamepad_at_rest(pad)) m->capture_release_wait = 0;
}

// A D-pad input (0..3) takes only its own D-pad button; every other input refuses the D-pad.
bool button_fits(int input, int button) {
  // The test relies on SDL numbering its D-pad buttons up, down, left, right without a gap: input
  // 2 accepts only DPAD_UP + 2, which is left.
  if (input >= 0 && input <= 3) return button == SDL_GAMEPAD_BUTTON_DPAD_UP + input;
  return button < SDL_GAMEPAD_BUTTON_DPAD_UP || button > SDL_GAMEPAD_BUTTON_DPAD_RIGHT;
}

void capture_pad_event(const SDL_Event* e, LauncherModel* m) {
  const bool button_down = e->type == SDL_EVENT_GAMEPAD_BUTTON_DOWN;
  const bool button_up = e->type == SDL_EVENT_GAMEPAD_BUTTON_UP;
  const bool axis = e->type == SDL_EVENT_GAMEPAD_AXIS_MOTION;
  if (!button_down && !button_up && !axis) return;
  const uint32_t which = axis ? e->gaxis.which : e->gbutton.which;
  if (m->capture_shortcut) {  // a host shortcut: any pad
    if (button_down) {
      // The button of this event is added to the queried state, so the chord contains it whatever
      // the state reports. The & 31 keeps the shift within the 32-bit mask.
      const uint32_t mask = launcher_gamepad_buttons(which) | (1u << (e->gbutton.button & 31));
      if (std::popcount(mask) >= 2) {
        // Two or more held buttons are stored as one chord code above 1000. Buttons 4 and 9 give
        // the mask 16 + 512 = 528 and the code 1528.
        model_capture_store_pad(m, 1000 + (int)mask);
      } else if (std::strcmp(launcher_pad_button_name(e->gbutton.button), "select") != 0) {
        model_capture_store_pad(m, model_pad_code(m, m->capture_index, e->gbutton.button));
      } else {
        return;  // Select alone keeps waiting
      }
      model_end_capture(m);
    } else if (axis && (e->gaxis.value < -kStickLimit || e->gaxis.value > kStickLimit)) {
      // Each axis has two codes, the even one for the negative direction. Axis 1 gives 102 when
      // pushed negative and 103 when pushed positive.
      model_capture_store_pad(m, 100 + 2 * e->gaxis.axis + (e->gaxis.value > 0 ? 1 : 0));
      model_end_capture(m);
    }
    return;
  }
  const int p = player(m);
  const uint32_t seat = launcher_seat_pad(m, p);
  if (!seat || which != seat) return;
  // While the wait lasts, events only serve to test for rest. The event that ends it is used up
  // too and binds nothing.
  if (m->capture_release_wait) {
    release_wait(m, seat);
    return;
  }
  const int input = m->capture_index;
  if (button_down) {
    if (!button_fits(input, e->gbutton.button)) return;
    launcher_set_pad_binding(m, p + 1, input, 1, e->gbutton.button, 0);
    end_step(m);
  } else if (axis && (e->gaxis.value < -kStickLimit || e->gaxis.value > kStickLimit)) {
    const bool trigger = e->gaxis.axis == SDL_GAMEPAD_AXIS_LEFT_TRIGGER || e->gaxis.axis == SDL_GAMEPAD_AXIS_RIGHT_TRIGGER;
    // A trigger may be bound to any input, but a stick axis only to inputs 16 to 23, so nudging a
    // stick cannot take over a button.
    if (!trigger && (input < 16 || input > 23)) return;
    launcher_set_pad_binding(m, p + 1, input, 2, e->gaxis.axis, e->gaxis.value < 0 ? -1 : 1);
    end_step(m);
  }
}

}  // namespace

const char* launcher_pad_button_name(int button) {
  const char* n = SDL_GetGamepadStringForButton((SDL_GamepadButton)button);
  if (!n || !n[0]) return "button";
  if (std::strcmp(n, "back") == 0) return "select";
  if (std::strcmp(n, "leftstick") == 0) return "l3";
  if (std::strcmp(n, "rightstick") == 0) return "r3";
  return n;
}

uint32_t launcher_seat_pad(const LauncherModel* m, int p) {
  if (!m || p < 0 || p >= kLauncherPlayers) return 0;
  // A set instance id wins. Otherwise the saved identifier is looked up in this frame's scan, and
  // if several pads share it the first one is taken.
  if (m->gamepad_instance[p]) return (uint32_t)m->gamepad_instance[p];
  const char* id = m->settings.gamepad_identifier[p];
  if (m->settings.port_kind[p] != 2 || !id[0]) return 0;
  for (int k = 0; k < launcher_pad_count && k < 8; ++k)
    if (std::strcmp(launcher_pad_table[k].guid, id) == 0) return launcher_pad_table[k].instance_id;
  return 0;
}

void route_launcher_event(SDL_Event* e, LauncherModCommitJob* job, LauncherPlatform* w, LauncherModel* m) {
  scale_mouse(e, w);
  const bool close = e->type == SDL_EVENT_QUIT || e->type == SDL_EVENT_WINDOW_CLOSE_REQUESTED;
  // A running job comes before everything else: a close request is only noted in the job, and no
  // capture sees the event.
  if (job) {
    if (close) job->close_when_done = true;
    to_imgui(e);
    return;
  }
  if (close) {
    if (w) w->close_requested = 1;
    if (!any_capture(m)) to_imgui(e);
    return;
  }
  if (!any_capture(m)) {
    if (e->type == SDL_EVENT_JOYSTICK_BUTTON_DOWN || e->type == SDL_EVENT_GAMEPAD_BUTTON_DOWN) gamepad_nav_armed = true;
    to_imgui(e);
    return;
  }
  if (!m->capture_active) {  // hotkey (or camera) capture: keys only
    if (e->type == SDL_EVENT_KEY_DOWN) {
      if (m->hotkey_capture_active)
        hotkey_key(e->key, m);
      else if (e->key.key == SDLK_ESCAPE)
        end_all(m);
    }
    return;
  }
  switch (e->type) {
    case SDL_EVENT_KEY_DOWN: capture_key(e->key, m); break;
    case SDL_EVENT_MOUSE_BUTTON_DOWN:
      if (!m->capture_pad && !m->capture_shortcut && e->button.button >= 1 && e->button.button <= 5) {
        // Mouse buttons share the keybind value with scancodes. Adding 0x200 puts buttons 1 to 5
        // at 513 to 517, above SDL's scancode range, so the two cannot collide.
        launcher_set_keybind(m, player(m) + 1, m->capture_index, m->capture_slot, 0x200 + e->button.button);
        end_step(m);
      }
      break;
    default:
      if (m->capture_pad) capture_pad_event(e, m);
      break;
  }
}

void poll_pad_capture(LauncherModel* m) {
  if (!m || !m->capture_active || !m->capture_pad || m->capture_shortcut) return;
  const int p = player(m);
  const uint32_t seat = launcher_seat_pad(m, p);
  if (!seat) return;
  if (m->capture_release_wait) {
    release_wait(m, seat);
    if (m->capture_release_wait) return;
  }
  const int input = m->capture_index;
  // Only the D-pad inputs 0 to 3 of the "psx" family are polled. The state is read directly, so a
  // direction binds even if no button event for it was routed.
  if (input < 0 || input > 3 || !m->family || std::strcmp(m->family->id, "psx") != 0) return;
  const int button = SDL_GAMEPAD_BUTTON_DPAD_UP + input;
  if (launcher_gamepad_buttons(seat) & (1u << button)) {
    launcher_set_pad_binding(m, p + 1, input, 1, button, 0);
    end_step(m);
  }
}
