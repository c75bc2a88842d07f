// The page loop until the launcher pages exist: one Dear ImGui window with the disc, Browse, Play
// and Quit over the launcher's background colour, and the file browser's modal. Each frame takes SDL's events, draws, lets the
// automation script step (a shot reads the finished frame) and swaps.
#include <SDL3/SDL.h>

#include <GL/gl.h>
#include <imgui.h>
#include <imgui_impl_opengl3.h>

#include "launcher/launcher_browser.h"
#include "launcher/launcher_model.h"
#include "launcher/launcher_platform.h"
#include "launcher/launcher_script.h"
#include "launcher/launcher_theme.h"
#include "launcher/launcher_window.h"

namespace {

// The keys the browser's text fields need.
ImGuiKey imgui_key(SDL_Keycode k) {
  // Keys that give ImGuiKey_None are not forwarded by take_event; typed characters arrive
  // separately as SDL_EVENT_TEXT_INPUT.
  switch (k) {
    case SDLK_RETURN: return ImGuiKey_Enter;
    case SDLK_KP_ENTER: return ImGuiKey_KeypadEnter;
    case SDLK_BACKSPACE: return ImGuiKey_Backspace;
    case SDLK_DELETE: return ImGuiKey_Delete;
    case SDLK_TAB: return ImGuiKey_Tab;
    case SDLK_LEFT: return ImGuiKey_LeftArrow;
    case SDLK_RIGHT: return ImGuiKey_RightArrow;
    case SDLK_UP: return ImGuiKey_UpArrow;
    case SDLK_DOWN: return ImGuiKey_DownArrow;
    case SDLK_HOME: return ImGuiKey_Home;
    case SDLK_END: return ImGuiKey_End;
    default: return ImGuiKey_None;
  }
}

// Feeds ImGui's input queue by hand and turns window events into requests. A non-zero
// requested_action ends the loop in backend_run: 1 is Play, 2 is Quit.
void take_event(const SDL_Event& e, LauncherPlatform* p, LauncherModel* m) {
  ImGuiIO& io = ImGui::GetIO();
  switch (e.type) {
    case SDL_EVENT_QUIT:
    case SDL_EVENT_WINDOW_CLOSE_REQUESTED: m->requested_action = 2; break;
    case SDL_EVENT_WINDOW_PIXEL_SIZE_CHANGED:
    case SDL_EVENT_WINDOW_RESIZED:
    case SDL_EVENT_WINDOW_DISPLAY_SCALE_CHANGED: platform_refresh_metrics(p); break;
    case SDL_EVENT_MOUSE_MOTION: io.AddMousePosEvent(e.motion.x, e.motion.y); break;
    case SDL_EVENT_MOUSE_BUTTON_DOWN:
    case SDL_EVENT_MOUSE_BUTTON_UP:
      // The position goes first so that the click lands where the button event happened, even if
      // no motion event came before it.
      io.AddMousePosEvent(e.button.x, e.button.y);
      // SDL counts left 1, middle 2, right 3, while ImGui counts left 0, right 1, middle 2; so
      // SDL's 3 becomes 1 and its 2 stays 2. Side buttons are dropped.
      if (e.button.button >= 1 && e.button.button <= 3)
        io.AddMouseButtonEvent(e.button.button == 1 ? 0 : (e.button.button == 3 ? 1 : 2), e.button.down);
      break;
    case SDL_EVENT_MOUSE_WHEEL: io.AddMouseWheelEvent(e.wheel.x, e.wheel.y); break;
    case SDL_EVENT_TEXT_INPUT: io.AddInputCharactersUTF8(e.text.text); break;
    case SDL_EVENT_KEY_DOWN:
    case SDL_EVENT_KEY_UP:
      // While the file browser is open, Escape must not quit the launcher. The key has no entry in
      // imgui_key, so ImGui does not receive it from here.
      if (e.key.key == SDLK_ESCAPE && e.key.down && !builtin_picker_state().active) m->requested_action = 2;
      if (imgui_key(e.key.key) != ImGuiKey_None) io.AddKeyEvent(imgui_key(e.key.key), e.key.down);
      break;
    default: break;
  }
}

void draw(LauncherPlatform* p, LauncherModel* m, const LauncherTheme& theme) {
  int w = 0, h = 0;
  SDL_GetWindowSize(p->window, &w, &h);
  ImGuiIO& io = ImGui::GetIO();
  io.DisplaySize = ImVec2((float)w, (float)h);
  // Layout and mouse positions use window units, and this scale maps them to pixels: a 1280-wide
  // window with 2560 pixels gives 2. A zero-sized window gets 1 instead of a division by zero.
  io.DisplayFramebufferScale = ImVec2(w > 0 ? (float)p->pixel_width / w : 1.0f, h > 0 ? (float)p->pixel_height / h : 1.0f);
  // The display size and scale must be set before ImGui::NewFrame, which reads them for the new
  // frame.
  ImGui_ImplOpenGL3_NewFrame();
  ImGui::NewFrame();
  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(ImVec2(440, 140));
  ImGui::Begin("##launcher", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings);
  const char* disc = model_selected_content_path(m);
  ImGui::Text("Disc: %s", disc && disc[0] ? disc : "none");
  ImGui::SetCursorPos(ImVec2(20, 60));
  if (ImGui::Button("Play", ImVec2(120, 40))) m->requested_action = 1;
  ImGui::SetCursorPos(ImVec2(160, 60));
  if (ImGui::Button("Quit", ImVec2(120, 40))) m->requested_action = 2;
  ImGui::SetCursorPos(ImVec2(300, 60));
  if (ImGui::Button("Browse", ImVec2(120, 40))) request_game_file_picker(m);
  ImGui::End();
  // Drawn after End, so the modals are windows of their own and not part of the launcher panel,
  // but before Render, which closes the frame.
  draw_builtin_picker_modal(theme);
  draw_picker_warning_modal(theme);
  ImGui::Render();
  // The viewport is in pixels, unlike the layout above. The clear has to come before the draw
  // data, or it would wipe the interface.
  glViewport(0, 0, p->pixel_width, p->pixel_height);
  glClearColor(10 / 255.0f, 12 / 255.0f, 20 / 255.0f, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT);
  ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
}

}  // namespace

// Runs until an action is requested and returns it. An action already set on entry skips the loop
// and is returned at once. The caller's ImGui context is remembered and made current again at the
// end.
int backend_run(LauncherPlatform* platform, LauncherModel* model, LauncherTheme* theme) {
  IMGUI_CHECKVERSION();
  ImGuiContext* previous = ImGui::GetCurrentContext();
  ImGuiContext* ctx = ImGui::CreateContext();
  ImGui::SetCurrentContext(ctx);
  // Without a file name ImGui neither reads nor writes its imgui.ini in the working directory.
  ImGui::GetIO().IniFilename = nullptr;
  ImGui_ImplOpenGL3_Init("#version 330 core");
  launcher_script_load();
  // SDL sends text input events only while text input is started for the window.
  SDL_StartTextInput(platform->window);
  while (!model->requested_action) {
    SDL_Event e;
    while (SDL_PollEvent(&e)) take_event(e, platform, model);
    // Leaves before another frame is drawn or the script takes another step.
    if (model->requested_action) break;
    draw(platform, model, *theme);
    launcher_script_step(platform, model);
    platform_swap(platform);
    // The 16 ms pause holds the loop to about 60 frames a second even when the swap does not wait;
    // a running script goes without it.
    if (!launcher_script_active()) SDL_Delay(16);
  }
  SDL_StopTextInput(platform->window);
  // The OpenGL back end keeps its data in the current ImGui context, so it must shut down before
  // that context is destroyed.
  ImGui_ImplOpenGL3_Shutdown();
  ImGui::DestroyContext(ctx);
  ImGui::SetCurrentContext(previous);
  return model->requested_action;
}
