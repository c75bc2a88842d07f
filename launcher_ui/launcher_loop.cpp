// The launcher's page loop (backend_run): the Dear ImGui context and its SDL3 and OpenGL 3 back
// ends, the pictures and fonts, the event pump with its capture routing, one launcher frame per
// iteration, the "Preparing game" window while a mod commit runs, and the result.
#include <SDL3/SDL.h>

#include <GL/gl.h>
#include <imgui.h>
#include <imgui_impl_opengl3.h>
#include <imgui_impl_sdl3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config/env_table.h"
#include "launcher/launcher_gamepads.h"
#include "launcher/launcher_content.h"
#include "launcher/launcher_model.h"
#include "launcher/launcher_platform.h"
#include "launcher/launcher_script.h"
#include "launcher/launcher_theme.h"
#include "launcher/launcher_window.h"
#include "launcher_ui/launcher_assets.h"
#include "launcher_ui/launcher_commit_job.h"
#include "launcher_ui/launcher_frame.h"
#include "launcher_ui/launcher_input.h"
#include "launcher_ui/launcher_moderation.h"
#include "launcher_ui/launcher_text.h"
#include "launcher_ui/launcher_widgets.h"
#include "modrt/launcher_ops.h"

namespace {

// Runs one launcher session: backend_run builds the ImGui context, loops over events, frame and
// present, tears everything down and returns the requested action. The loop ends through the
// model's requested_action or the window's close_requested, and both wait while a commit job is
// running. A job starts after a frame has been built and is checked at the top of later passes;
// meanwhile the waiting window replaces the launcher pages and the gamepads are not polled.
// Pictures, fonts and the flag sheet are found through launcher_asset_path, so an asset base must
// be set before backend_run starts.
std::string asset_base_override;

bool imgui_sink(const SDL_Event* e) { return ImGui_ImplSDL3_ProcessEvent(e); }

// A running automation script sees the items each frame draws (a test's own hook comes first).
void script_items(const LauncherItemRecord& r) { launcher_script_note_item(r.label, r.x0, r.y0, r.x1, r.y1, r.disabled); }

LauncherTexture load_pad_picture(const char* path) {
  unsigned char header[18] = {};
  bool depth32 = false;
  if (FILE* f = std::fopen(path, "rb")) {
    // Byte 16 of a TGA header is the pixel depth. A 32-bit picture is loaded as it is; another
    // depth, a header cut short or a file that does not open goes to the keyed loader.
    depth32 = std::fread(header, 1, sizeof header, f) == sizeof header && header[16] == 32;
    std::fclose(f);
  }
  return depth32 ? launcher_texture_load(path) : launcher_texture_load_keyed(path, 24);
}

// A picture under "assets/img/".
std::string img(const char* name) { return launcher_asset_path((std::string("assets/img/") + name).c_str()); }

void load_pictures(const LauncherModel* m) {
  boxart_picture = launcher_texture_load(img("boxart.tga").c_str());
  const FamilyDescriptor* f = m->family;
  // The tests run from the family to its first character, so a null family, a null name and an
  // empty name all end at pad.tga. The analog and digital pictures below have no such fallback and
  // stay unloaded.
  const char* pad = f && f->pad_pictures[0] && f->pad_pictures[0][0] ? f->pad_pictures[0] : "pad.tga";
  pad_picture = load_pad_picture(img(pad).c_str());
  if (f && f->pad_pictures[1] && f->pad_pictures[1][0]) pad_analog_picture = load_pad_picture(img(f->pad_pictures[1]).c_str());
  if (f && f->pad_pictures[2] && f->pad_pictures[2][0]) pad_digital_picture = load_pad_picture(img(f->pad_pictures[2]).c_str());
  // Just the first two characters count, so an id such as "psx" picks brand_psx.tga; a null family
  // or id picks the other mark.
  const char* brand = f && f->id && std::strncmp(f->id, "ps", 2) == 0 ? "brand_psx.tga" : "brand_mark.tga";
  brand_picture = launcher_texture_load(img(brand).c_str());
  verdict_ok_picture = launcher_texture_load(img("verdict_ok.tga").c_str());
  verdict_warn_picture = launcher_texture_load(img("verdict_warn.tga").c_str());
  verdict_bad_picture = launcher_texture_load(img("verdict_bad.tga").c_str());
  verdict_none_picture = launcher_texture_load(img("verdict_none.tga").c_str());
  memcard_picture = launcher_texture_load(img("memcard.tga").c_str());
}

// The textures belong to the GL context, so this must run while it is still current. Each handle
// is emptied after the release, so nothing keeps pointing at a freed texture.
void free_pictures() {
  for (LauncherTexture* t : {&boxart_picture, &pad_picture, &pad_analog_picture, &pad_digital_picture, &brand_picture,
                             &wordmark_picture, &verdict_ok_picture, &verdict_warn_picture, &verdict_bad_picture,
                             &verdict_none_picture, &memcard_picture}) {
    launcher_texture_free(t);
    *t = LauncherTexture{};
  }
}

void draw_commit_window(const LauncherTheme& t, const LauncherModCommitJob& job) {
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  draw_launcher_backdrop(vp->Pos.x, vp->Pos.y, vp->Size.x, vp->Size.y);
  ImGui::SetNextWindowPos(ImVec2(vp->Pos.x + vp->Size.x / 2, vp->Pos.y + vp->Size.y / 2), ImGuiCond_Always,
                          ImVec2(0.5f, 0.5f));
  ImGui::SetNextWindowSize(ImVec2(420, 0));
  ImGui::PushStyleColor(ImGuiCol_WindowBg, ImVec4(t.background.r, t.background.g, t.background.b, t.background.a));
  ImGui::Begin("Preparing game##launch_commit", nullptr,
               ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoCollapse |
                   ImGuiWindowFlags_NoSavedSettings);
  ImGui::TextUnformatted(ui_text("Preparing your game..."));
  launcher_note_item("Preparing your game...");
  // A negative fraction makes ImGui draw a moving bar without a known end, and the clock drives
  // the movement.
  ImGui::ProgressBar(-1.0f * (float)ImGui::GetTime(), ImVec2(-1, 12), "");
  ImGui::PushTextWrapPos(0);
  const char* note = job.close_when_done ? "Closing when preparation finishes."
                                         : "Checking and preparing your selected content. Please wait.";
  ImGui::TextUnformatted(ui_text(note));
  launcher_note_item(note);
  ImGui::PopTextWrapPos();
  ImGui::End();
  ImGui::PopStyleColor();
}

// The conditions of the automatic preparation check that the frame can see.
bool auto_prepare_allowed(const LauncherModel* m, const LauncherPlatform* w) {
  // Preparation must not start when the launcher is about to leave, is busy or is in resume mode.
  if (m->requested_action || w->close_requested || m->job_busy || m->resume_mode) return false;
  if (m->page == 3 || m->page == 7 || m->page == 8 || m->page == 9) return false;
  // A widget being used or a popup open at any level holds the check back, so that the waiting
  // window does not cut into the user's input.
  if (ImGui::IsAnyItemActive() || ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId | ImGuiPopupFlags_AnyPopupLevel))
    return false;
  const char* path = model_selected_content_path(m);
  return path && path[0];
}

}  // namespace

// Null clears the override, and paths then start at SDL's base path again.
void launcher_set_asset_base(const char* dir) { asset_base_override = dir ? dir : ""; }

// Backslashes become slashes first, so "C:\pics\a.tga" is recognised as absolute and returned as
// "C:/pics/a.tga". With the base "/opt/app", "assets/img/pad.tga" becomes
// "/opt/app/assets/img/pad.tga". A null or empty path yields the base itself with its closing
// slash, which backend_run uses as the program's folder.
std::string launcher_asset_path(const char* path) {
  std::string p = path ? path : "";
  for (char& c : p)
    if (c == '\\') c = '/';
  const bool absolute = (!p.empty() && p[0] == '/') || (p.size() > 2 && p[1] == ':' && p[2] == '/');
  if (absolute) return p;
  std::string base = asset_base_override;
  if (base.empty()) {
    const char* b = SDL_GetBasePath();
    base = b ? b : "";
  }
  if (!base.empty() && base.back() != '/') base += '/';
  return base + p;
}

int backend_run(LauncherPlatform* w, LauncherModel* m, LauncherTheme* theme_in) {
  boot_timing_mark("mox:backend_run:begin");
  LauncherModCommitJob job;
  // The job is a local of this function, so the shared pointer to it is cleared again before the
  // return. The theme pointer set below follows the same rule.
  active_commit_job = &job;
  const LauncherTheme theme = theme_in ? *theme_in : build_launcher_theme("psx");

  IMGUI_CHECKVERSION();
  // A context the caller may have had is remembered and made current again at the end.
  ImGuiContext* previous = ImGui::GetCurrentContext();
  ImGuiContext* ctx = ImGui::CreateContext();
  ImGui::SetCurrentContext(ctx);
  ImGuiIO& io = ImGui::GetIO();
  io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
  // Without a file name ImGui neither reads nor writes its window layout on disk.
  io.IniFilename = nullptr;
  gamepad_nav_armed = false;
  const char* nav_always = env_raw(EnvVar::QDV_NAV_ALWAYS);
  if (nav_always && nav_always[0] == '1') io.ConfigNavCursorVisibleAlways = true;

  current_launcher_theme = &theme;
  ImGui_ImplSDL3_InitForOpenGL(w->window, w->gl_context);
  ImGui_ImplOpenGL3_Init("#version 330");
  launcher_imgui_event_sink = imgui_sink;
  boot_timing_mark("mox:imgui_gl_ready");

  load_pictures(m);
  if (!load_flag_sheet(launcher_asset_path("assets/img/flags.png").c_str()))
    std::fprintf(stderr, "[mox] no flag sheet at assets/img/flags.png; flags fall back to the emoji provider\n");
  boot_timing_mark("mox:textures_loaded");

  const std::string fonts[4] = {launcher_asset_path(kLauncherFontText), launcher_asset_path(kLauncherFontJapanese),
                                launcher_asset_path(kLauncherFontSymbols), launcher_asset_path(kLauncherFontEmoji)};
  launcher_script_load();
  // The script's hook is installed just when no other hook is present, and the flag makes the
  // teardown remove no hook but this one.
  const bool script_hook = launcher_script_active() && !launcher_item_hook;
  if (script_hook) launcher_item_hook = script_items;
  // The moderation list lives in the user's data folder; a list an older launcher kept beside the
  // program (which may be read-only) is taken over once.
  if (m->data_dir[0]) open_moderation_list(m->data_dir, launcher_asset_path("").c_str());
  const char* smoke_text = env_raw(EnvVar::QDV_SMOKE_FRAMES);
  const long smoke = smoke_text ? std::strtol(smoke_text, nullptr, 10) : 0;
  long frames = 0;
  int frame_index = 0;
  float font_scale = 0;
  bool swapped = false;

  for (;;) {
    // 1. Exit and job checks.
    if (job.running && job.done.load(std::memory_order_acquire)) {
      // The acquire load of `done` and the join come before the job's results are read, so what
      // the worker wrote is visible here.
      job.join();
      job.running = false;
      // Closing outranks the result: a job that succeeded with play_when_done set still does not
      // start the game.
      if (job.close_when_done || w->close_requested) {
        w->close_requested = 1;
        break;
      }
      if (job.ok) {
        m->mod_status[0] = 0;
        if (job.play_when_done) {
          m->requested_action = 1;
          break;
        }
      } else {
        // A failed job keeps the launcher open, with the error as the mod status and page 4
        // selected.
        copy_text_bounded(m->mod_status, sizeof m->mod_status, job.error);
        model_select_page(m, 4);
      }
    }
    if ((m->requested_action || w->close_requested) && !job.running) break;
    // 2. The smoke-frame limit.
    if (smoke > 0 && ++frames > smoke) {
      // The count rises before the test, so with a limit of 3 the fourth pass leaves and three
      // frames have been drawn. During a job the frames go on until it ends.
      if (!job.running) {
        w->close_requested = 1;
        break;
      }
      job.close_when_done = true;
    }
    // 3. Events: wait at most one 60 Hz frame for the first.
    SDL_Event e;
    // When the wait times out the pass still draws, so the progress bar moves and the job is
    // checked without any input. After a first event the whole queue is emptied before the frame.
    if (SDL_WaitEventTimeout(&e, 16)) {
      do route_launcher_event(&e, job.running ? &job : nullptr, w, m);
      while (SDL_PollEvent(&e));
    }
    // 4. Sizes and fonts.
    platform_refresh_metrics(w);
    // font_scale starts at 0, so the first pass builds the fonts. The build must come before the
    // new frame begins, because the frame uses the atlas.
    if (w->ui_scale != font_scale || emoji_glyphs_changed()) {
      build_launcher_fonts(theme, fonts[0].c_str(), fonts[1].c_str(), fonts[2].c_str(), fonts[3].c_str(), w->ui_scale);
      font_scale = w->ui_scale;
      if (!swapped) boot_timing_mark("mox:fonts_built");
    }
    // 5. Gamepads and the held-button capture.
    if (!job.running) {
      launcher_pad_count = launcher_refresh_gamepads(launcher_pad_table, 8, m->gyro_switch);
      launcher_assign_gamepads(m, launcher_pad_table, launcher_pad_count);
      poll_pad_capture(m);
    }
    // 6. Gamepad navigation only once armed and while nothing captures.
    ImGui_ImplOpenGL3_NewFrame();
    // During a capture a pad press is meant for the binding; with navigation left on it would move
    // the focus as well.
    const bool capturing = m->capture_active || m->hotkey_capture_active || m->camera_capture_active;
    if (!job.running && !capturing && gamepad_nav_armed)
      io.ConfigFlags |= ImGuiConfigFlags_NavEnableGamepad;
    else
      io.ConfigFlags &= ~ImGuiConfigFlags_NavEnableGamepad;
    ImGui_ImplSDL3_NewFrame();
    // 7. A scaled UI: ImGui works in logical units.
    const float r = w->logical_width > 0 ? (float)w->pixel_width / (float)w->logical_width : 1.0f;
    // The SDL back end has just filled in the display size, so these values must be set after its
    // NewFrame and before ImGui's. With 2560 pixels over 1280 logical units r is 2: the layout
    // works in 1280 units and is drawn at twice the size.
    if (w->window && r != 1.0f && w->logical_width > 0 && w->logical_height > 0) {
      if (SDL_GetWindowFlags(w->window) & SDL_WINDOW_MINIMIZED) {
        io.DisplaySize = ImVec2(0, 0);
      } else {
        io.DisplaySize = ImVec2((float)w->logical_width, (float)w->logical_height);
        io.DisplayFramebufferScale = ImVec2(r, r);
      }
      const char* driver = SDL_GetCurrentVideoDriver();
      // This position is queued after those from the events and so is the one that counts. A
      // pointer at 900 on the desktop over a window at 100 gives (900 - 100) / 2 = 400 logical
      // units.
      if (driver && std::strncmp(driver, "x11", 3) == 0 && SDL_GetMouseFocus() == w->window) {
        float gx = 0, gy = 0;
        int wx = 0, wy = 0;
        SDL_GetGlobalMouseState(&gx, &gy);
        SDL_GetWindowPosition(w->window, &wx, &wy);
        io.AddMousePosEvent((gx - (float)wx) / r, (gy - (float)wy) / r);
      }
    }
    // 8, 9. The frame.
    ImGui::NewFrame();
    if (job.running)
      draw_commit_window(theme, job);
    else
      draw_launcher_frame(m, theme, w->logical_width);
    // The hook runs before Render, so it can still add to the frame; its index starts at 0.
    if (launcher_frame_hook) launcher_frame_hook(m, frame_index);
    ++frame_index;
    ImGui::Render();
    // 10. Job start.
    const auto* mods = static_cast<const ModLauncherOps*>(m->mod_host);
    if (!job.running && mod_table_offers_preparation(mods) && auto_prepare_allowed(m, w))
      launcher_auto_prepare(&job, m, mods, model_selected_content_path(m));
    if (job.start_requested) {
      // A close asked for in the same pass does not stop the job from starting; it turns into a
      // close when the job is done.
      if (w->close_requested) job.close_when_done = true;
      job.start();
    }
    // 11. Draw.
    glViewport(0, 0, w->pixel_width, w->pixel_height);
    glClearColor(theme.background.r, theme.background.g, theme.background.b, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    // 12. The automation script: its end closes, or closes once a running job ends.
    const int before = m->requested_action;
    launcher_script_step(w, m);
    // Left in place, the script's action 2 could be overwritten with 1 by a job that succeeds with
    // play_when_done set. Turning it into close_when_done makes the close win.
    if (job.running && before == 0 && m->requested_action == 2) {
      m->requested_action = 0;
      job.close_when_done = true;
    }
    // 13. Present.
    platform_swap(w);
    if (!swapped) {
      swapped = true;
      boot_timing_mark("mox:first_swap");
    }
  }

  boot_timing_mark("mox:action_requested");
  launcher_close_gamepads();
  boot_timing_mark("mox:input_closed");
  // The order matters: textures go while the GL context is in use, the event sink is cleared
  // before the SDL back end it calls shuts down, and both back ends close before their ImGui
  // context is destroyed.
  free_pictures();
  unload_flag_sheet();
  launcher_imgui_event_sink = nullptr;
  ImGui_ImplOpenGL3_Shutdown();
  ImGui_ImplSDL3_Shutdown();
  ImGui::DestroyContext(ctx);
  ImGui::SetCurrentContext(previous);
  current_launcher_theme = nullptr;
  if (script_hook) launcher_item_hook = nullptr;
  boot_timing_mark("mox:backend_closed");

  // Only a loop left without an action becomes "closed": a requested play (1) or relaunch (3)
  // stands. A close in resume mode goes back to the game.
  if (m->requested_action == 0) {
    if (w->close_requested && m->resume_mode) {
      commit_for_play(m);
      m->requested_action = 1;
    } else {
      m->requested_action = 2;
    }
  }
  // The pads are synced for a play or a relaunch; a plain close skips this.
  if (m->requested_action == 1 || m->requested_action == 3) launcher_sync_gamepads(m, launcher_pad_table, launcher_pad_count);
  active_commit_job = nullptr;
  job.join();
  return m->requested_action;
}
