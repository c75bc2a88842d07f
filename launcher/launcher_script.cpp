// The automation script: split once at load, one command a step, events pushed into SDL's queue.
#include "launcher/launcher_script.h"

#include <SDL3/SDL.h>

#include <GL/gl.h>
#include <stb/stb_image_write.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "launcher/launcher_model.h"
#include "launcher/launcher_platform.h"

namespace {

// Drives the launcher from a text of commands separated by semicolons, acting on the model
// directly or pushing SDL events as if a user were there. Loading copies and splits the text; then
// each step runs at most one command. Pages report their items while drawing, and
// launcher_script_step turns these into the finished frame's list, where press, focus and await
// look up their label. Steps before the model exists share the same position and wait counter, so
// a script runs on across both phases.
char script_text[2048];
// Pointers into script_text, which must therefore stay unchanged while the script runs.
const char* script_commands[64];
int script_count = 0;
int script_position = 0;
// Steps still to let pass before the next command.
int32_t script_wait = 0;
bool script_active = false;
// SDL's text event carries a pointer and not a copy, so the text must outlive the step that pushes
// it.
char script_text_buffer[256];

// The items the pages reported while the script runs: those of the frame being drawn, and those
// of the last whole frame (what `press:` and `await:` look at).
struct ScriptItem {
  std::string label;
  float x0, x, y;  // the left edge and the centre
  bool disabled;
};
std::vector<ScriptItem> items_drawing, items_drawn;

// The last whole frame's enabled item under `label`, or null.
// A label ending in '*' names every item that starts with the text before it.
const ScriptItem* drawn_item(const char* label) {
  const size_t n = std::strlen(label);
  // "Play*" finds "Play now", and a lone "*" finds the first enabled item. Where several match,
  // the one drawn first wins.
  const bool prefix = n > 0 && label[n - 1] == '*';
  for (const ScriptItem& i : items_drawn)
    if (!i.disabled && (prefix ? i.label.compare(0, n - 1, label, n - 1) == 0 : i.label == label))
      return &i;
  return nullptr;
}

// The motion event goes ahead of the button events so that the page sees the pointer over the item
// before the press. Press and release are queued together.
void click_at(LauncherPlatform* p, SDL_WindowID win, float x, float y) {
  if (!p || !p->window) return;
  SDL_WarpMouseInWindow(p->window, x, y);
  SDL_Event e{};
  e.type = SDL_EVENT_MOUSE_MOTION;
  e.motion.windowID = win;
  e.motion.x = x;
  e.motion.y = y;
  SDL_PushEvent(&e);
  for (int down = 1; down >= 0; --down) {
    SDL_Event b{};
    b.type = down ? SDL_EVENT_MOUSE_BUTTON_DOWN : SDL_EVENT_MOUSE_BUTTON_UP;
    b.button.windowID = win;
    b.button.button = 1;
    b.button.clicks = 1;
    b.button.down = down != 0;
    b.button.x = x;
    b.button.y = y;
    SDL_PushEvent(&b);
  }
}

bool starts(const char* s, const char* p) { return std::strncmp(s, p, std::strlen(p)) == 0; }

void push(SDL_Event& e) { SDL_PushEvent(&e); }

// One step: true when the script has ended.
bool step(LauncherPlatform* p, LauncherModel* m) {
  // Once an action is requested the script stands still, so it cannot disturb a launcher that is
  // already closing.
  if (!script_active || (m && m->requested_action)) return false;
  // After "wait:3" the next three steps just count down, and the fourth runs the following
  // command.
  if (script_wait > 0) {
    --script_wait;
    return false;
  }
  if (script_position >= script_count) return true;
  const char* c = script_commands[script_position];
  // These commands need no model. Others, including unknown ones, hold the script during early
  // steps and keep their place until a model is there.
  const bool any = starts(c, "size:") || starts(c, "click:") || starts(c, "key:") || starts(c, "text:") ||
                   starts(c, "wait:") || starts(c, "shot:") || std::strcmp(c, "quit") == 0;
  if (!m && !any) return false;
  // `press:LABEL`, `focus:LABEL` and `await:LABEL` hold the script until the last frame drew that
  // item enabled.
  const bool focus = starts(c, "focus:");
  const bool press = starts(c, "press:") || focus, await = starts(c, "await:");
  // "press:", "focus:" and "await:" are each six characters long, so one offset reaches the label
  // for all three.
  const ScriptItem* item = press || await ? drawn_item(c + 6) : nullptr;
  // The position has not moved yet, so the same command is tried again on the next step. There is
  // no time limit.
  if ((press || await) && !item) return false;
  ++script_position;
  const SDL_WindowID win = p && p->window ? SDL_GetWindowID(p->window) : 0;
  if (starts(c, "view:")) {
    static const struct {
      const char* name;
      int page;
    } pages[] = {{"dashboard", 0}, {"settings", 1},     {"controller", 2}, {"netplay", 3},
                 {"assist_tools", 5}, {"credits", 6}, {"lobby", 7},      {"netplay_mode", 8}};
    // An unlisted page name does nothing, but its step is still used up.
    for (const auto& e : pages)
      if (std::strcmp(c + 5, e.name) == 0) {
        model_select_page(m, e.page);
        if (e.page == 3) m->netplay_view_armed = 0;
      }
  } else if (starts(c, "player:")) {
    const int n = std::atoi(c + 7);
    // The tab is kept within 0 to 7; atoi gives 0 for text that is not a number.
    m->controller_player_tab = n < 0 ? 0 : (n > 7 ? 7 : n);
  } else if (starts(c, "capbtn:")) {
    model_begin_input_capture(m, std::atoi(c + 7));
  } else if (starts(c, "caphk:")) {
    model_begin_hotkey_capture(m, std::atoi(c + 6));
  } else if (starts(c, "size:")) {
    int w = 0, h = 0;
    if (std::sscanf(c + 5, "%dx%d", &w, &h) == 2 && w > 0 && h > 0 && p && p->window) {
      SDL_SetWindowSize(p->window, w, h);
      SDL_SyncWindow(p->window);
      // The metrics are refreshed at once so that a following "shot:" uses the new pixel size.
      platform_refresh_metrics(p);
    }
  } else if (starts(c, "click:")) {
    float x = 0, y = 0;
    if (std::sscanf(c + 6, "%f,%f", &x, &y) == 2) click_at(p, win, x, y);
  } else if (starts(c, "key:")) {
    const char* name = c + 4;
    // 27 is SDL's key value for Escape; other names go through SDL's own lookup.
    const SDL_Keycode key = std::strcmp(name, "escape") == 0 ? (SDL_Keycode)27 : SDL_GetKeyFromName(name);
    if (key == SDLK_UNKNOWN) {
      std::fprintf(stderr, "[dbg] unknown key: %s\n", name);
    } else {
      for (int down = 1; down >= 0; --down) {
        SDL_Event e{};
        e.type = down ? SDL_EVENT_KEY_DOWN : SDL_EVENT_KEY_UP;
        e.key.windowID = win;
        e.key.key = key;
        e.key.scancode = SDL_GetScancodeFromKey(key, nullptr);
        e.key.down = down != 0;
        push(e);
      }
    }
  } else if (starts(c, "text:")) {
    std::snprintf(script_text_buffer, sizeof script_text_buffer, "%s", c + 5);
    SDL_Event e{};
    e.type = SDL_EVENT_TEXT_INPUT;
    e.text.windowID = win;
    e.text.text = script_text_buffer;
    push(e);
  } else if (press) {
    std::fprintf(stderr, "[dbg] press %s\n", c + 6);
    // A field's text sits at its left, its step buttons at its right.
    click_at(p, win, focus ? item->x0 + 12 : item->x, item->y);
  } else if (await) {
    std::fprintf(stderr, "[dbg] seen %s\n", c + 6);
  } else if (starts(c, "wait:")) {
    // Zero, a negative number or text without a number gives no pause.
    script_wait = std::atoi(c + 5);
  } else if (starts(c, "shot:")) {
    if (p) launcher_script_screenshot(c + 5, p->pixel_width, p->pixel_height);
  } else if (std::strcmp(c, "quit") == 0) {
    return true;
  } else {
    std::fprintf(stderr, "[dbg] unknown command: %s\n", c);
  }
  return false;
}

}  // namespace

// A hook that supplies the script text. It has to be set before launcher_script_load, and null or
// an empty text means no script.
const char* (*launcher_script_source)() = nullptr;
bool (*launcher_script_hidden_window)() = nullptr;
bool launcher_shown_after_match = false;

void launcher_script_load() {
  // Everything is reset first, so a second load starts from its first command and does not match
  // items of an earlier run.
  script_count = script_position = 0;
  script_wait = 0;
  script_active = false;
  items_drawing.clear();
  items_drawn.clear();
  const char* v = launcher_script_source ? launcher_script_source() : nullptr;
  if (!v || !v[0]) return;
  // The text is copied because strtok_r cuts it in place. At most 2047 characters and 64 commands
  // are kept.
  std::snprintf(script_text, sizeof script_text, "%s", v);
  char* save = nullptr;
  for (char* t = strtok_r(script_text, ";", &save); t && script_count < 64; t = strtok_r(nullptr, ";", &save)) {
    while (*t == ' ') ++t;
    // Leading spaces are gone by now, so "press:A; wait:2" gives two clean commands, while a piece
    // of blanks alone is dropped. Trailing spaces stay part of the command.
    if (*t) script_commands[script_count++] = t;
  }
  if (script_count > 0) {
    std::fprintf(stderr, "[dbg] script: %d commands\n", script_count);
    script_active = true;
  }
}

bool launcher_script_active() { return script_active; }

// Stores the centre as the click point: edges at 10 and 110 give x = 60. Nothing is collected
// while no script is active, so the list does not grow in normal use.
void launcher_script_note_item(const char* label, float x0, float y0, float x1, float y1, bool disabled) {
  if (script_active && label) items_drawing.push_back({label, x0, (x0 + x1) / 2, (y0 + y1) / 2, disabled});
}

void launcher_script_step(LauncherPlatform* platform, LauncherModel* model) {
  // Call this once a frame, after drawing. A second call with nothing drawn between would leave an
  // empty list, and "press:" would find no item.
  items_drawn.swap(items_drawing);
  items_drawing.clear();
  if (step(platform, model) && model) model->requested_action = 2;
}

// Passes no model and does not touch the item lists; a true result tells the caller that the
// script has ended.
bool launcher_script_step_early(LauncherPlatform* platform) { return step(platform, nullptr); }

// Reads the framebuffer of the current GL context, so it must run on the thread that owns it, with
// the wanted frame still in the read buffer.
bool launcher_script_screenshot(const char* path, int width, int height) {
  if (width <= 0 || height <= 0) return false;
  // The cast makes the whole product a size_t, so a large image does not overflow int.
  std::vector<unsigned char> rgba((size_t)width * height * 4), rgb((size_t)width * height * 3);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      for (int k = 0; k < 3; ++k)
        rgb[((size_t)(height - 1 - y) * width + x) * 3 + k] = rgba[((size_t)y * width + x) * 4 + k];
  std::vector<unsigned char> png;
  // Encoding goes to memory first, so a failed encode does not create or empty the file.
  const int encoded = stbi_write_png_to_func(
      [](void* ctx, void* data, int size) {
        auto* v = static_cast<std::vector<unsigned char>*>(ctx);
        v->insert(v->end(), (unsigned char*)data, (unsigned char*)data + size);
      },
      &png, width, height, 3, rgb.data(), width * 3);
  FILE* f = encoded ? std::fopen(path, "wb") : nullptr;
  bool ok = f && std::fwrite(png.data(), 1, png.size(), f) == png.size();
  // Buffered bytes may be written as late as fclose, so its failure counts as a failed shot too.
  if (f && std::fclose(f) != 0) ok = false;
  if (!ok) {
    std::fprintf(stderr, "[dbg] shot FAILED -> %s\n", path);
    return false;
  }
  std::fprintf(stderr, "[dbg] shot -> %s (%dx%d)\n", path, width, height);
  return true;
}
