// The built-in in-game menu provider.
#include "savestate/menu_bridge.h"

#include <SDL3/SDL.h>
#include <imgui.h>
#include <imgui_impl_opengl3.h>

#include <cfloat>
#include <cstdio>
#include <cstring>

#include "savestate/runtime_menu_imgui.h"

namespace {

// State of the one attached menu. menu is owned and destroyed on the next successful attach or on
// detach; host is borrowed and must stay valid until then. paused means that this menu's own pause
// took effect, and pause_in_menu survives a detach.
struct Bridge {
  RuntimeMenu* menu = nullptr;
  const GameMenuHostOps* host = nullptr;
  GameMenuSettings settings{};
  int32_t selected_disc = 1;
  uint8_t pause_in_menu = 1;
  uint8_t paused = 0;
  int32_t pending_restart = 0;
  char subtitle[96] = {};
  char message[160] = {};
  const char* const* filter_labels = nullptr;
  const int32_t* filter_values = nullptr;
  uint64_t filter_count = 0;
  uint32_t held_buttons = 0;
  ImGuiContext* imgui = nullptr;
  uint8_t renderer_ready = 0;
  uint64_t last_counter = 0;
};

// Guards s_bridge. It is not recursive, and menu_provider_attach calls host operations while
// holding it, so those must not call a function here that locks it.
std::mutex s_mutex;
Bridge s_bridge;

const char* const kDefaultFilterLabels[2] = {"Nearest", "Bilinear"};
const int32_t kDefaultFilterValues[2] = {0, 1};

// menu_provider_attach patches entries 0 and 2 by index and passes only the first two when there
// are fewer than two discs, so the disc entries must stay last.
RuntimeMenuItem s_extra[4] = {
    {"graphics.texture_filter", "Graphics", "Texture filtering", "Nearest, bilinear, or edge-smoothing sampling of game textures.",
     kMenuChoice, 0, 1, 1, nullptr, 0, nullptr},
    {"graphics.render_thread", "Graphics", "Render thread", "Use a second CPU thread; restarts when this menu closes.",
     kMenuToggle, 0, 1, 1, nullptr, 0, nullptr},
    {"media.disc", "Disc", "Selected disc", "Choose a disc, then Insert disc and resume.", kMenuRange, 1, 1, 1, nullptr,
     0, nullptr},
    {"media.insert", "Disc", "Insert disc and resume", "Change the disc while the game keeps running.", kMenuAction, 0,
     0, 0, nullptr, 0, nullptr},
};

bool key_is(const RuntimeMenuItem* it, const char* key) { return it && it->key && std::strcmp(it->key, key) == 0; }

int disc_count(const Bridge& b) { return b.host && b.host->disc_count ? b.host->disc_count() : 0; }

void say(Bridge& b, const char* text) {
  // The text is kept in the bridge, so the pointer handed to the menu outlives the caller's
  // string; it is cut to 159 characters.
  std::snprintf(b.message, sizeof b.message, "%s", text);
  runtime_menu_set_message(b.menu, b.message);
}

// Undoes only a pause made by pause_now, so a pause that came from elsewhere is not lifted here.
void resume_if_paused(Bridge& b) {
  if (!b.paused) return;
  if (b.host->set_pause) b.host->set_pause(0);
  b.paused = 0;
}

// The host may refuse by returning 0; paused then stays 0, the player is told, and closing sends
// no resume.
void pause_now(Bridge& b) {
  if (!b.host->set_pause) return;
  b.paused = b.host->set_pause(1) ? 1 : 0;
  if (!b.paused) say(b, "Online: the game keeps running");
}

// Answers from the bridge's copy, not from the host; 0 means the key is not handled here.
int settings_menu_get_value(void* user, const RuntimeMenuItem* it, int* out) {
  Bridge& b = *static_cast<Bridge*>(user);
  if (!it || !it->key || !out) return 0;
  if (key_is(it, "display.fullscreen")) *out = b.settings.fullscreen;
  else if (key_is(it, "graphics.linear_filter")) *out = b.settings.smooth_presentation;
  else if (key_is(it, "graphics.fmv_filter")) *out = b.settings.fmv_filter;
  else if (key_is(it, "graphics.texture_filter")) *out = b.settings.texture_filter;
  else if (key_is(it, "graphics.render_thread")) *out = b.settings.render_thread;
  else if (key_is(it, "system.pause_in_menu")) *out = b.pause_in_menu;
  else if (key_is(it, "media.disc")) *out = b.selected_disc;
  else return 0;
  return 1;
}

// Sends the whole settings block. A negative result leaves pending_restart as it was; otherwise
// the low three bits replace it, so a later change that returns 0 cancels a planned restart.
void apply_settings(Bridge& b) {
  if (!b.host->apply_settings) return;
  const int r = b.host->apply_settings(&b.settings);
  if (r < 0) {
    say(b, "Applies after the match");
    return;
  }
  b.pending_restart = r & 7;
  if (b.pending_restart) say(b, "Applies with a quick restart when you close the menu");
}

int settings_menu_set_value(void* user, const RuntimeMenuItem* it, int v) {
  Bridge& b = *static_cast<Bridge*>(user);
  if (!it || !it->key || !b.host) return 0;
  int32_t* word = nullptr;
  bool boolean = false;
  if (key_is(it, "display.fullscreen")) word = &b.settings.fullscreen;
  else if (key_is(it, "graphics.fmv_filter")) word = &b.settings.fmv_filter;
  else if (key_is(it, "graphics.texture_filter")) word = &b.settings.texture_filter;
  else if (key_is(it, "graphics.linear_filter")) word = &b.settings.smooth_presentation, boolean = true;
  else if (key_is(it, "graphics.render_thread")) word = &b.settings.render_thread, boolean = true;
  if (word) {
    *word = boolean ? (v != 0) : v;
    // The new value is already in b.settings and stays there even when the host puts it off.
    apply_settings(b);
    return 1;
  }
  if (key_is(it, "system.pause_in_menu")) {
    b.pause_in_menu = v != 0;
    // Takes effect at once in an open menu: switching it on pauses, switching it off resumes.
    if (b.pause_in_menu && runtime_menu_is_open(b.menu)) {
      if (!b.paused) pause_now(b);
    } else {
      resume_if_paused(b);
    }
    return 1;
  }
  if (key_is(it, "media.disc")) {
    // Discs count from 1. Only the choice is stored here; the disc itself changes through
    // media.insert.
    if (v < 1 || disc_count(b) < v || !b.host->disc_count) return 0;
    b.selected_disc = v;
    return 1;
  }
  return 0;
}

// Only keys starting with "media." can be disabled: they need two discs and no netplay. A host
// without netplay_active counts as offline.
int settings_menu_item_enabled(void* user, const RuntimeMenuItem* it) {
  Bridge& b = *static_cast<Bridge*>(user);
  if (!it || !it->key || std::strncmp(it->key, "media.", 6) != 0) return 1;
  if (!b.host || disc_count(b) < 2) return 0;
  return !(b.host->netplay_active && b.host->netplay_active());
}

int settings_menu_run_action(void* user, const RuntimeMenuItem* it) {
  Bridge& b = *static_cast<Bridge*>(user);
  if (!b.host || !it) return 0;
  if (key_is(it, "system.resume")) {
    runtime_menu_close(b.menu);
  } else if (key_is(it, "system.return_to_launcher")) {
    // Closed first, so that a resume or restart request made on closing comes before this exit
    // request. The codes are 1 for the launcher, 0 for quitting and 2 for a restart.
    runtime_menu_close(b.menu);
    if (b.host->request_exit) b.host->request_exit(1);
  } else if (key_is(it, "system.quit")) {
    runtime_menu_close(b.menu);
    if (b.host->request_exit) b.host->request_exit(0);
  } else if (key_is(it, "media.insert")) {
    // 0 and 3 are the values of kDiscOk and kDiscNetplay; -1 covers a host without insert_disc. On
    // failure the menu stays open to show the message.
    const int r = b.host->insert_disc ? b.host->insert_disc(b.selected_disc) : -1;
    if (r == 0) runtime_menu_close(b.menu);
    else if (r == 3) say(b, "Disc changes are unavailable in this game mode.");
    else say(b, "That disc could not be inserted.");
  }
  return 0;
}

void settings_menu_open_changed(void* user, int open) {
  Bridge& b = *static_cast<Bridge*>(user);
  if (!b.host) return;
  if (open) {
    runtime_menu_select_section(b.menu, 0);
    runtime_menu_reset_level(b.menu);
    // Read anew at each opening because apply_settings sends every field back; an old copy would
    // undo changes made elsewhere in the meantime.
    if (b.host->read_settings) b.host->read_settings(&b.settings);
    b.pending_restart = 0;
    const int current = b.host->current_disc ? b.host->current_disc() : 0;
    // A current disc of 0 still gives a valid choice, disc 1.
    b.selected_disc = current > 1 ? current : 1;
    if (disc_count(b) > 1) std::snprintf(b.subtitle, sizeof b.subtitle, "Mounted: Disc %d", current);
    else b.subtitle[0] = 0;
    if (b.pause_in_menu) pause_now(b);
    return;
  }
  // The game is resumed before a restart is requested, and pending_restart is cleared first so
  // that one closing asks only once.
  resume_if_paused(b);
  if (b.pending_restart) {
    b.pending_restart = 0;
    if (b.host->request_exit) b.host->request_exit(2);
  }
}

// Returns 1 for an event the menu keeps and 0 for one left to the caller. Runs with s_mutex held.
int menu_provider_filter_event(Bridge& b, const SDL_Event* e) {
  const bool open = runtime_menu_is_open(b.menu) != 0;
  switch (e->type) {
    case SDL_EVENT_KEY_DOWN: {
      const SDL_KeyboardEvent& k = e->key;
      // These keys are fixed here; the KeyMap bindings are not consulted. Repeats of a held key do
      // not toggle again, but an open menu still swallows them.
      const bool toggle = k.key == SDLK_F10 || (k.key == SDLK_L && (k.mod & SDL_KMOD_CTRL));
      if (toggle && !k.repeat) {
        menu_provider_button(0);
        return 1;
      }
      if (!open) return 0;
      int button = -1;
      switch (k.key) {
        case SDLK_BACKSPACE:
        case SDLK_ESCAPE: button = kMenuButtonBack; break;
        case SDLK_RETURN:
        case SDLK_SPACE:
        case SDLK_KP_ENTER: button = kMenuButtonAccept; break;
        case SDLK_UP: button = kMenuButtonUp; break;
        case SDLK_DOWN: button = kMenuButtonDown; break;
        case SDLK_LEFT: button = kMenuButtonLeft; break;
        case SDLK_RIGHT: button = kMenuButtonRight; break;
        default: break;
      }
      if (button > 0) runtime_menu_input(b.menu, button, 1, k.repeat ? 1 : 0);
      return 1;
    }
    case SDL_EVENT_KEY_UP:
    case SDL_EVENT_TEXT_INPUT:
    case SDL_EVENT_MOUSE_BUTTON_DOWN:
    case SDL_EVENT_MOUSE_BUTTON_UP:
    case SDL_EVENT_MOUSE_WHEEL:
    case SDL_EVENT_GAMEPAD_AXIS_MOTION: return open ? 1 : 0;
    case SDL_EVENT_GAMEPAD_BUTTON_DOWN: {
      const int gb = e->gbutton.button;
      // Presses are tracked while the menu is closed too, since the chord must be able to open it.
      // Buttons from 32 up get no bit, as that shift would be undefined.
      const uint32_t bit = gb < 32 ? 1u << gb : 0;
      const uint32_t chord = (1u << SDL_GAMEPAD_BUTTON_BACK) | (1u << SDL_GAMEPAD_BUTTON_LEFT_STICK);
      const uint32_t before = b.held_buttons;
      b.held_buttons |= bit;
      // Fires only on the press that completes the pair. With Back held the mask is 0x10, and the
      // stick press makes it 0x90, equal to chord; a third button then finds the chord already in
      // before.
      if ((b.held_buttons & chord) == chord && (before & chord) != chord) {
        menu_provider_button(0);
        return 1;
      }
      if (!open) return 0;
      int button = -1;
      switch (gb) {
        case SDL_GAMEPAD_BUTTON_SOUTH: button = kMenuButtonAccept; break;
        case SDL_GAMEPAD_BUTTON_EAST: button = kMenuButtonBack; break;
        case SDL_GAMEPAD_BUTTON_DPAD_UP: button = kMenuButtonUp; break;
        case SDL_GAMEPAD_BUTTON_DPAD_DOWN: button = kMenuButtonDown; break;
        case SDL_GAMEPAD_BUTTON_DPAD_LEFT: button = kMenuButtonLeft; break;
        case SDL_GAMEPAD_BUTTON_DPAD_RIGHT: button = kMenuButtonRight; break;
        default: break;
      }
      if (button > 0) runtime_menu_input(b.menu, button, 1, 0);
      return 1;
    }
    case SDL_EVENT_GAMEPAD_BUTTON_UP: {
      const int gb = e->gbutton.button;
      if (gb < 32) b.held_buttons &= ~(1u << gb);
      return open ? 1 : 0;
    }
    default: return 0;
  }
}

// Needs the OpenGL context current on the calling thread. The ImGui context found on entry is put
// back on every path that switches it, so a host with its own ImGui keeps its state.
void menu_provider_render(Bridge& b, int width, int height) {
  if (!b.menu || !runtime_menu_is_open(b.menu) || width <= 0 || height <= 0) return;
  ImGuiContext* saved = ImGui::GetCurrentContext();
  if (!b.imgui) {
    b.imgui = ImGui::CreateContext();
    ImGui::SetCurrentContext(b.imgui);
    // Keeps ImGui from reading or writing its settings file.
    ImGui::GetIO().IniFilename = nullptr;
  }
  ImGui::SetCurrentContext(b.imgui);
  if (!b.renderer_ready) {
    if (!ImGui_ImplOpenGL3_Init(nullptr)) {
      // renderer_ready stays 0, so the next frame tries again.
      ImGui::SetCurrentContext(saved);
      return;
    }
    b.renderer_ready = 1;
  }
  ImGuiIO& io = ImGui::GetIO();
  io.DisplaySize = ImVec2(float(width), float(height));
  io.DisplayFramebufferScale = ImVec2(1, 1);
  // ImGui's position for "no mouse", so no item is hovered.
  io.AddMousePosEvent(-FLT_MAX, -FLT_MAX);
  const uint64_t now = SDL_GetPerformanceCounter();
  const uint64_t freq = SDL_GetPerformanceFrequency();
  float dt = 1.0f / 60.0f;
  // Without an earlier, smaller counter value dt stays at 1/60, because ImGui needs a positive
  // time step. At 1,000,000 counts a second, 20,000 counts give 0.02.
  if (b.last_counter && b.last_counter < now && freq) dt = float(double(now - b.last_counter) / double(freq));
  b.last_counter = now;
  io.DeltaTime = dt;
  ImGui_ImplOpenGL3_NewFrame();
  ImGui::NewFrame();
  runtime_menu_draw_imgui(b.menu);
  ImGui::Render();
  ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
  ImGui::SetCurrentContext(saved);
}

// The backend keeps its data in the ImGui context, so that context must be current and the backend
// shut down before it is destroyed. The OpenGL context must be current too.
void menu_provider_shutdown_imgui(Bridge& b) {
  if (!b.imgui) return;
  ImGuiContext* saved = ImGui::GetCurrentContext();
  ImGui::SetCurrentContext(b.imgui);
  if (b.renderer_ready) ImGui_ImplOpenGL3_Shutdown();
  ImGui::DestroyContext(b.imgui);
  // Restoring the context just destroyed would leave ImGui with a dangling pointer.
  ImGui::SetCurrentContext(saved == b.imgui ? nullptr : saved);
  b.imgui = nullptr;
  b.renderer_ready = 0;
  b.last_counter = 0;
}

const GameMenuProvider s_provider = {
    1,
    "tamsel-ui",
    nullptr,
    menu_provider_attach,
    menu_provider_event,
    menu_provider_is_open,
    menu_provider_set_open,
    menu_provider_frame,
    menu_provider_detach,
};

}  // namespace

const GameMenuProvider* builtin_menu_provider() { return &s_provider; }

// The two refusals return before anything changes, so an earlier attachment survives them. Window
// and graphics context go unused: the renderer is set up at the first drawn frame.
int menu_provider_attach(void*, SDL_Window*, void*, const GameMenuHostOps* host) {
  std::lock_guard<std::mutex> lock(s_mutex);
  Bridge& b = s_bridge;
  if (!host || host->version != 1) return 0;
  if (host->needs_several_discs && !(host->disc_count && host->disc_count() >= 2)) return 0;
  b.host = host;
  runtime_menu_destroy(b.menu);
  b.menu = nullptr;
  const int n = host->disc_count ? host->disc_count() : 0;
  s_extra[2].maximum = n > 1 ? n : 1;
  b.filter_labels = kDefaultFilterLabels;
  b.filter_values = kDefaultFilterValues;
  b.filter_count = 2;
  if (host->refresh_launcher_host_config) {
    LauncherHostConfig cfg{};
    host->refresh_launcher_host_config(&cfg);
    // The host's lists replace the defaults only when labels, values and count are all there.
    // Pointers are kept, not copies, so the arrays must outlive the menu.
    if (cfg.texture_filter_labels && cfg.texture_filter_values && cfg.texture_filter_count > 0) {
      b.filter_labels = cfg.texture_filter_labels;
      b.filter_values = cfg.texture_filter_values;
      b.filter_count = cfg.texture_filter_count;
    }
  }
  s_extra[0].choice_labels = b.filter_labels;
  s_extra[0].choice_values = b.filter_values;
  s_extra[0].choice_count = b.filter_count;
  s_extra[0].maximum = int32_t(b.filter_count) - 1;

  RuntimeMenuConfig cfg{};
  cfg.head.title = "Game menu";
  cfg.head.subtitle = b.subtitle;
  cfg.head.user = &b;
  cfg.head.get_value = settings_menu_get_value;
  cfg.head.set_value = settings_menu_set_value;
  cfg.head.run_action = settings_menu_run_action;
  cfg.head.is_enabled = settings_menu_item_enabled;
  cfg.head.open_changed = settings_menu_open_changed;
  cfg.head.platform = "psx";
  cfg.head.accept_label = "Enter / Cross";
  cfg.head.back_label = "Esc / Circle";
  cfg.item_mask = 0x171021;
  cfg.extra_items = s_extra;
  cfg.extra_count = n < 2 ? 2 : 4;
  b.menu = runtime_menu_default_definition(&cfg);
  if (!b.menu) {
    // With menu null, events are passed on and the drawing functions return early.
    b.host = nullptr;
    return 0;
  }
  return 1;
}

int menu_provider_event(void*, const SDL_Event* event) {
  if (!event) return 0;
  std::lock_guard<std::mutex> lock(s_mutex);
  if (!s_bridge.menu) return 0;
  return menu_provider_filter_event(s_bridge, event);
}

int menu_provider_is_open(void*) {
  std::lock_guard<std::mutex> lock(s_mutex);
  return runtime_menu_is_open(s_bridge.menu);
}

void menu_provider_set_open(void*, int open) {
  std::lock_guard<std::mutex> lock(s_mutex);
  if (open) runtime_menu_open(s_bridge.menu);
  else runtime_menu_close(s_bridge.menu);
}

void menu_provider_frame(void*, int width, int height) {
  std::lock_guard<std::mutex> lock(s_mutex);
  menu_provider_render(s_bridge, width, height);
}

void menu_provider_detach(void*) {
  {
    // This lock must end with its block, because locking s_mutex again while holding it would
    // deadlock.
    std::lock_guard<std::mutex> lock(s_mutex);
    menu_provider_shutdown_imgui(s_bridge);
  }
  std::lock_guard<std::mutex> lock(s_mutex);
  Bridge& b = s_bridge;
  // Closed while host is still set: without one settings_menu_open_changed returns at once and
  // could not resume the game.
  runtime_menu_close(b.menu);
  runtime_menu_destroy(b.menu);
  b.menu = nullptr;
  b.host = nullptr;
  b.held_buttons = 0;
  b.paused = 0;
}

// Takes no lock, because menu_provider_filter_event calls it with s_mutex held; a caller without
// the lock needs menu_provider_button_locked.
void menu_provider_button(int button) {
  Bridge& b = s_bridge;
  if (!b.menu) return;
  if (button == kMenuButtonMenu) {
    if (runtime_menu_is_open(b.menu)) runtime_menu_close(b.menu);
    else runtime_menu_open(b.menu);
    return;
  }
  if (button >= 1 && button <= 6) runtime_menu_input(b.menu, button, 1, 0);
}

void menu_provider_button_locked(int button) {
  std::lock_guard<std::mutex> lock(s_mutex);
  menu_provider_button(button);
}

int menu_provider_draw_soft(const uint32_t** pixels, int* width, int* height) {
  constexpr int kW = 640, kH = 480;
  static uint32_t canvas[kW * kH];
  static uint64_t drawn_ms = 0;
  std::lock_guard<std::mutex> lock(s_mutex);
  if (!s_bridge.menu || !runtime_menu_is_open(s_bridge.menu)) {
    // 0 means not drawn since opening, so a reopened menu is drawn at once; a clock reading of 0
    // is stored as 1 to keep that meaning.
    drawn_ms = 0;
    return 0;
  }
  // Each drawing takes one tick of the message's life, which counts sixtieths of a second: the
  // menu is drawn again at most every 16 ms, however often the presenters ask.
  const uint64_t now = SDL_GetTicks();
  if (!drawn_ms || now - drawn_ms >= 16) {
    drawn_ms = now ? now : 1;
    for (uint32_t& p : canvas) p = 0xFF10151Cu;
    runtime_menu_draw_soft(s_bridge.menu, canvas, kW, kH, kW * 4);
  }
  // canvas is static, so the pointer stays valid after the lock is released, but a later call
  // draws over the same pixels.
  if (pixels) *pixels = canvas;
  if (width) *width = kW;
  if (height) *height = kH;
  return 1;
}

std::mutex& menu_provider_mutex() { return s_mutex; }
// Hold menu_provider_mutex while using this pointer, since attach and detach destroy the menu.
RuntimeMenu* menu_provider_menu() { return s_bridge.menu; }

// Maps short button names to the ones SDL uses in its mappings, ignoring ASCII case: "LB" becomes
// "lb" and gives "leftshoulder". A name missing from the left column, even "leftshoulder" itself,
// gives null.
const char* gamepad_button_alias(const char* alias) {
  if (!alias) return nullptr;
  const size_t n = std::strlen(alias);
  // 23 characters and the terminating zero, which the loop copies too, fill low exactly.
  if (n == 0 || n > 23) return nullptr;
  char low[24];
  for (size_t i = 0; i <= n; ++i) {
    const char c = alias[i];
    low[i] = (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
  }
  static const char* const kTable[][2] = {
      {"dpadup", "dpup"},          {"dpaddown", "dpdown"},        {"dpadleft", "dpleft"},
      {"dpadright", "dpright"},    {"a", "a"},                    {"b", "b"},
      {"x", "x"},                  {"y", "y"},                    {"back", "back"},
      {"start", "start"},          {"guide", "guide"},            {"l1", "leftshoulder"},
      {"lb", "leftshoulder"},      {"r1", "rightshoulder"},       {"rb", "rightshoulder"},
      {"l2", "lefttrigger"},       {"r2", "righttrigger"},        {"l3", "leftstick"},
      {"r3", "rightstick"},
  };
  for (const auto& row : kTable)
    if (std::strcmp(low, row[0]) == 0) return row[1];
  return nullptr;
}
