// Window tests of the netplay pages: the items the last drawn frame reported, and clicks pressed
// where an item was drawn (SDL mouse events into the launcher's window).
#pragma once

#include <SDL3/SDL.h>

#include <string>
#include <vector>

#include "launcher_ui/launcher_widgets.h"

namespace netplay_window {

struct Seen {
  std::string window, label;
  float x0, y0, x1, y1;
  bool disabled;
  float width() const { return x1 - x0; }
};

// Filled through the item hook: the items of the frame being drawn, then of the last whole frame.
inline std::vector<Seen> drawing, last_frame;
inline void (*forward)(const LauncherItemRecord&) = nullptr;

inline void on_item(const LauncherItemRecord& r) {
  drawing.push_back({r.window, r.label, r.x0, r.y0, r.x1, r.y1, r.disabled});
  if (forward) forward(r);
}

// Call from the harness's setup (frame 0): records the items from then on.
inline void watch() {
  drawing.clear();
  last_frame.clear();
  if (launcher_item_hook != on_item) forward = launcher_item_hook;
  launcher_item_hook = on_item;
}

// Call first in the harness's each_frame: the frame just drawn becomes the last frame.
inline void frame_done() {
  last_frame.swap(drawing);
  drawing.clear();
}

// The item under `label`, drawn in a window whose name starts with `window` ("" any).
inline const Seen* find(const std::string& label, const std::string& window = "") {
  for (const Seen& s : last_frame)
    if (s.label == label && s.window.rfind(window, 0) == 0) return &s;
  return nullptr;
}

inline void push_click(float x, float y) {
  int count = 0;
  SDL_Window** windows = SDL_GetWindows(&count);
  const SDL_WindowID id = windows && count > 0 ? SDL_GetWindowID(windows[0]) : 0;
  SDL_free(windows);
  SDL_Event e{};
  e.type = SDL_EVENT_MOUSE_MOTION;
  e.motion.windowID = id;
  e.motion.x = x;
  e.motion.y = y;
  SDL_PushEvent(&e);
  for (int down = 1; down >= 0; --down) {
    SDL_Event b{};
    b.type = down ? SDL_EVENT_MOUSE_BUTTON_DOWN : SDL_EVENT_MOUSE_BUTTON_UP;
    b.button.windowID = id;
    b.button.button = 1;
    b.button.clicks = 1;
    b.button.down = down != 0;
    b.button.x = x;
    b.button.y = y;
    SDL_PushEvent(&b);
  }
}

// Clicks the middle of the item last drawn under `label`; false when there is none.
inline bool click(const std::string& label, const std::string& window = "") {
  const Seen* s = find(label, window);
  if (!s || s->disabled) return false;
  push_click((s->x0 + s->x1) / 2, (s->y0 + s->y1) / 2);
  return true;
}

inline void quit() {
  SDL_Event q{};
  q.type = SDL_EVENT_QUIT;
  SDL_PushEvent(&q);
}

}  // namespace netplay_window
