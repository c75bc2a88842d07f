// The in-game settings menu on the real host: the built-in provider attached to the host's own
// GameMenuHostOps table, driven through the host's event pump by keys pushed into SDL's queue and
// by an SDL virtual gamepad, its requests applied by the frame's menu actions, and its ImGui form
// drawn on Mesa's llvmpipe in an Xvfb window and read back. Also the disc menu's gamepad loop.
#include <gtest/gtest.h>

#include <SDL3/SDL.h>
#include <imgui.h>
#include <imgui_impl_opengl3.h>
#include <imgui_internal.h>

#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "cdrom/cdrom.h"
#include "config/user_settings.h"
#include "host/startup.h"
#include "core/cpu_context.h"
#include "core/guest_runner.h"
#include "gpu/renderer.h"
#include "host/game_menu_host.h"
#include "host/gl_hooks.h"
#include "host/host_window.h"
#include "host/hotkeys.h"
#include "host/menu_hooks.h"
#include "host/pad_input.h"
#include "host/present.h"
#include "host/video_setup.h"
#include "savestate/disc_menu.h"
#include "savestate/menu_bridge.h"
#include "savestate/runtime_menu.h"
#include "savestate/runtime_menu_imgui.h"
#include "savestate/osd.h"
#include "savestate/osd_menus.h"
#include "support/xvfb.h"
#include "tests/host/input_support.h"

namespace {

using corvael_test::XvfbEnvironment;
// Runs during static initialisation, so the X server is registered before gtest starts the suites
// and SetUpTestSuite can already ask for its display. gtest owns the environment object and
// deletes it; the pointer kept here is never used.
const auto* const s_xvfb = ::testing::AddGlobalTestEnvironment(new XvfbEnvironment);

// The tests' switch for a running match. SetUp installs netplay_probe in both the disc change code
// and the menu host, so one assignment reaches both. Tests that then look through the host table
// call publish_menu_display_state first.
int g_netplay = 0;
int netplay_probe() { return g_netplay; }

std::string fixture(const char* name) { return std::string(GAME_MENU_FIXTURE_DIR) + "/" + name; }

using ReadPixels = void (*)(int, int, int, int, unsigned, unsigned, void*);
using ClearColor = void (*)(float, float, float, float);
using Clear = void (*)(unsigned);
using Viewport = void (*)(int, int, int, int);

// Each test starts from a reset machine with one disc, no match and no pending exit request. SDL
// lives for the whole suite, while a window and its context belong to one test. TearDown releases
// them, so a test stopped halfway by an ASSERT still leaves nothing to the next one.
class GameMenu : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Set before any context exists, because Mesa looks at it when it picks its driver.
    setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
    ASSERT_TRUE(SDL_Init(SDL_INIT_GAMEPAD)) << SDL_GetError();
    // Video is optional: without a display s_video stays false, gl_window refuses, and the tests
    // that need no window still run.
    if (!XvfbEnvironment::display().empty()) s_video = SDL_InitSubSystem(SDL_INIT_VIDEO);
  }
  static void TearDownTestSuite() { SDL_Quit(); }

  void SetUp() override {
    guest_machine_reset(&ctx_);
    cue_ = fixture("disc.cue");
    iso_ = fixture("disc.iso");
    cdrom_init(cue_.c_str());
    g_netplay = 0;
    disc_change_set_netplay_probe(netplay_probe);
    game_menu_host_reset();
    game_menu_host_set_netplay_probe(netplay_probe);
    pad_slots_reset();
    // Events left in SDL's queue by an earlier test would otherwise be handled by this test's
    // first pump.
    drain_sdl_events();
    // Passing 0 stores "no request" and returns what was stored, so the same call clears here and
    // serves in the tests as a read that also resets.
    menu_request_exit(0);
    while (get_pause_depth() > 0) pop_pause_reason();
    // Other tests in this suite set PSX_OVERLAY, and applying the render thread setting exports
    // PSX_RENDER_THREAD. Both would carry over, since the process environment is shared.
    unsetenv("PSX_OVERLAY");
    unsetenv("PSX_RENDER_THREAD");
  }
  void TearDown() override {
    // The provider goes first, while the window and context it drew with still exist. The two
    // calls cover both ways a test attaches it: start_game_menu_provider and the fixture's
    // attach().
    stop_game_menu_provider();
    menu_provider_detach(nullptr);
    release_overlay_pause();
    while (get_pause_depth() > 0) pop_pause_reason();
    menu_request_exit(0);
    // Cleared before the window is destroyed, so the host never holds a pointer to a dead window.
    g_host_window = nullptr;
    if (gl_) SDL_GL_DestroyContext(gl_);
    if (window_) SDL_DestroyWindow(window_);
    gl_ = nullptr;
    window_ = nullptr;
    // C++ has no empty arrays, so one dummy entry stands in; the count of 0 is what empties the
    // roster. The disc menu is then rebuilt so that it no longer lists the two discs.
    const char* none[] = {"x"};
    cdrom_set_disc_roster(none, 0, 0);
    build_game_menu();
    pad_slots_reset();
    cdrom_init("/nonexistent/none.cue");
  }
  // Discs count from 1: the cue is disc 1 and marked as mounted, the iso is disc 2. Menu
  // definitions are built from the roster, so call this before attach() or build_game_menu().
  void two_discs() {
    const char* roster[] = {cue_.c_str(), iso_.c_str()};
    cdrom_set_disc_roster(roster, 2, 1);
  }
  // An OpenGL 3.3 core window on llvmpipe, its context current.
  bool gl_window(int w, int h) {
    if (!s_video) return false;
    // SDL chooses the window's pixel format from these attributes, so they have to be set before
    // the window is created. After a failure further down, TearDown destroys whatever was already
    // made.
    set_gl_context_attributes();
    window_ = SDL_CreateWindow("menu", w, h, SDL_WINDOW_OPENGL);
    if (!window_) return false;
    gl_ = SDL_GL_CreateContext(window_);
    if (!gl_ || !SDL_GL_MakeCurrent(window_, gl_)) return false;
    // Looked up only once the context is current, because the addresses may depend on it.
    read_ = reinterpret_cast<ReadPixels>(SDL_GL_GetProcAddress("glReadPixels"));
    clear_color_ = reinterpret_cast<ClearColor>(SDL_GL_GetProcAddress("glClearColor"));
    clear_ = reinterpret_cast<Clear>(SDL_GL_GetProcAddress("glClear"));
    viewport_ = reinterpret_cast<Viewport>(SDL_GL_GetProcAddress("glViewport"));
    return read_ && clear_color_ && clear_ && viewport_;
  }
  // The game session the provider start expects: an OpenGL window in use.
  void as_gl_session() {
    // start_game_menu_provider refuses to attach while g_host_window is null. The backend value
    // decides whether the menu is drawn with ImGui or into the menu canvas.
    g_host_window = window_;
    g_host_video.backend = kRendererOpenGL;
  }
  void clear_white(int w, int h) {
    viewport_(0, 0, w, h);
    clear_color_(1, 1, 1, 1);
    clear_(0x4000);  // GL_COLOR_BUFFER_BIT
  }
  // RGB of a pixel, y counted from the top.
  std::vector<int> pixel(int x, int y, int h) {
    uint8_t px[4] = {};
    // OpenGL counts rows from the bottom, so y 5 in a 720-pixel window reads row 714. Nothing
    // swaps buffers between drawing and reading, so the pixels are those of the frame just drawn.
    read_(x, h - 1 - y, 1, 1, 0x1908 /* GL_RGBA */, 0x1401 /* GL_UNSIGNED_BYTE */, px);
    return {px[0], px[1], px[2]};
  }
  // Attaches the built-in provider to the host's own table.
  void attach() { ASSERT_EQ(menu_provider_attach(nullptr, nullptr, nullptr, host_game_menu_ops()), 1); }
  RuntimeMenu* menu() { return menu_provider_menu(); }
  // Enters a section and selects the entry with this label.
  void go_to(const char* section, const char* label) {
    // Both checks in this helper end only the helper, not the calling test, which goes on with
    // whatever row was selected before.
    ASSERT_EQ(runtime_menu_open_section(menu(), section), 1) << section;
    for (size_t i = 0; i < runtime_menu_entry_count(menu()); ++i) {
      RuntimeMenuRow row;
      runtime_menu_row_info(menu(), i, &row);
      if (std::strcmp(row.label, label) == 0) {
        runtime_menu_select_entry(menu(), i);
        return;
      }
    }
    FAIL() << "no row " << label;
  }
  // Button 0 is the menu toggle: it opens a closed menu and closes an open one. The kMenuButton
  // values act inside the open menu.
  void press(int button) { menu_provider_button_locked(button); }

  static inline bool s_video = false;
  CpuContext ctx_{};
  std::string cue_, iso_;
  SDL_Window* window_ = nullptr;
  SDL_GLContext gl_ = nullptr;
  ReadPixels read_ = nullptr;
  ClearColor clear_color_ = nullptr;
  Clear clear_ = nullptr;
  Viewport viewport_ = nullptr;
};

// Flattens the menu into one line a section, such as "Display: Fullscreen;", so that a single
// comparison covers names, order and number of rows.
std::vector<std::string> sections_and_rows(RuntimeMenu* m) {
  std::vector<std::string> out;
  for (size_t s = 0; s < runtime_menu_section_count(m); ++s) {
    std::string line = runtime_menu_section_name(m, s);
    line += ":";
    for (size_t i = 0; i < runtime_menu_section_item_count(m, s); ++i) {
      line += " ";
      line += runtime_menu_section_item(m, s, i)->label;
      line += ";";
    }
    out.push_back(line);
  }
  return out;
}

// ---- host table ---------------------------------------------------------------------------------

TEST_F(GameMenu, HostTableSlots) {
  const GameMenuHostOps* ops = host_game_menu_ops();
  ASSERT_EQ(ops->version, 1u);
  EXPECT_EQ(ops->reserved, nullptr);
  EXPECT_EQ(ops->needs_several_discs, 0u);
  // Exit requests: action + 1, anything else quits; each answers the one it replaced.
  EXPECT_EQ(ops->request_exit(1), 0);
  // Traced: request_exit(1) stored 2 and returned 0. The unknown action 5 stores 1, quit, and
  // returns that 2; action 2 then stores 3 and returns the 1. The final menu_request_exit(0)
  // returns the 3 and leaves nothing pending.
  EXPECT_EQ(ops->request_exit(5), 2);
  EXPECT_EQ(ops->request_exit(2), 1);
  EXPECT_EQ(menu_request_exit(0), 3);
  // One disc: no roster.
  EXPECT_EQ(ops->disc_count(), 0);
  // A single mounted disc without a roster counts as 0 discs rather than 1, has no name and cannot
  // be inserted. This is the state in which the menu has no Disc section.
  EXPECT_EQ(ops->current_disc(), 0);
  EXPECT_EQ(ops->disc_name(1), nullptr);
  EXPECT_EQ(ops->insert_disc(1), -1);
  two_discs();
  EXPECT_EQ(ops->disc_count(), 2);
  EXPECT_EQ(ops->current_disc(), 1);
  // With two discs only 1 and 2 are accepted. An answer of 0 means the request was taken, not that
  // the disc is in: the mount waits for apply_menu_requests.
  EXPECT_EQ(ops->insert_disc(0), -1);
  EXPECT_EQ(ops->insert_disc(3), -1);
  EXPECT_EQ(ops->insert_disc(2), 0);
  // The request is performed by the frame's menu actions.
  apply_menu_requests();
  EXPECT_EQ(cdrom_get_mounted_disc(), 2);
  g_netplay = 1;
  // The table answers from the published state, so the new g_netplay value shows only after this
  // call.
  publish_menu_display_state();
  EXPECT_EQ(ops->netplay_active(), 1);
  // Disc 1 is in range, so the refusal is 3, for the match, and not the -1 of a bad number.
  // Releasing a pause is still accepted in a match, while asking for one is not.
  EXPECT_EQ(ops->insert_disc(1), 3);
  EXPECT_EQ(ops->set_pause(1), 0) << "no pause in a match";
  EXPECT_EQ(ops->set_pause(0), 1);
  // The launcher's filter list as the in-game menu reads it.
  LauncherHostConfig cfg{};
  ops->refresh_launcher_host_config(&cfg);
  ASSERT_EQ(cfg.texture_filter_count, 3);
  EXPECT_STREQ(cfg.texture_filter_labels[2], "Edge-smooth 2x");
  // Position and value differ: the third label, at index 2, carries the filter value 3. Code that
  // passed the index to the host would ask for the wrong filter.
  EXPECT_EQ(cfg.texture_filter_values[2], 3);
}

TEST_F(GameMenu, ApplyMasksRestartOnlyAndNetplayDeferred) {
  const GameMenuHostOps* ops = host_game_menu_ops();
  publish_menu_display_state();
  GameMenuSettings s{};
  ops->read_settings(&s);
  GameMenuSettings changed = s;
  // Flipping the current value makes this a change whatever the starting state. The answer is a
  // mask of settings that wait for a restart, with the render thread at bit 2, so 4.
  changed.render_thread = !s.render_thread;
  EXPECT_EQ(ops->apply_settings(&changed), 1 << 2);
  changed = s;
  changed.fullscreen = s.fullscreen;
  changed.scanline_strength_pct = 40;
  EXPECT_EQ(ops->apply_settings(&changed), 0) << "live settings need no restart";
  // In a match a texture filter change waits: bit 31, a negative answer.
  g_netplay = 1;
  publish_menu_display_state();
  changed = s;
  // Nearest becomes 1 and any other filter becomes 0, so the request always differs from the
  // current state.
  changed.texture_filter = s.texture_filter ? 0 : 1;
  const int r = ops->apply_settings(&changed);
  EXPECT_LT(r, 0);
  // Bit 31 is the sign bit of the int, which is why the deferred answer is negative. Masking it
  // off shows that no restart bit came along with it.
  EXPECT_EQ(uint32_t(r) & 0x7FFFFFFFu, 0u);
}

TEST_F(GameMenu, AppliedStateReachesTheRendererAndTheSettingsFile) {
  const std::string dir = std::string(std::getenv("CORVAEL_TEST_BUILD_DIR")) + "/tests/host/game_menu_settings";
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/settings.toml";
  // Without this a file from an earlier run could supply the values read back below.
  std::filesystem::remove(path);
  g_host_settings_path = path;
  publish_menu_display_state();
  MenuDisplayState s{};
  host_game_menu_ops()->read_settings(&s);
  s.texture_filter = 7;  // outside 0..3: nearest
  s.scanline_strength_pct = 150;  // outside 0..100: the old strength stays
  s.render_thread = 1;
  EXPECT_EQ(apply_menu_display_state(&s), 1u << 2) << "the render thread needs a restart";
  EXPECT_EQ(g_host_video.texture_filter, 0);
  EXPECT_STREQ(std::getenv("PSX_RENDER_THREAD"), "1") << "the relaunched program inherits it";
  const UserSettings u = read_user_settings(path);
  EXPECT_FALSE(u.parse_failed);
  EXPECT_TRUE(u.render_thread_set && u.render_thread);
  EXPECT_EQ(u.texture_filtering, 0);
  // The file holds the strength as a fraction, so the rejected 150 percent would have appeared as
  // 1.5.
  EXPECT_LE(u.scanline_strength, 1.0);
  g_host_settings_path.clear();
  // A null state is accepted, changes nothing and reports no restart.
  EXPECT_EQ(apply_menu_display_state(nullptr), 0u);
}

// The frame-generation switch reaches the back end in an OpenGL session, and not in a match.
TEST_F(GameMenu, FrameGenerationSwitchReachesTheBackEndOutsideNetplay) {
  if (!gl_window(64, 64)) GTEST_SKIP() << "no OpenGL window";
  as_gl_session();
  // Static, so the hook can reach it without a capture. It outlives the test body, hence the
  // clear, which matters when the tests are repeated in one process.
  static std::vector<int> calls;
  calls.clear();
  HostGlHooks hooks;
  hooks.set_frame_generation = [](int on) { calls.push_back(on); };
  host_gl_install(&hooks);
  publish_menu_display_state();
  MenuDisplayState s{};
  host_game_menu_ops()->read_settings(&s);
  // Asking for the opposite of the current state makes sure there is a change to pass on. The same
  // request is applied twice, first in a match and then outside it, so only the match can account
  // for the missing call.
  const int want = s.frame_generation ? 0 : 1;
  s.frame_generation = want;
  g_netplay = 1;
  apply_menu_display_state(&s);
  EXPECT_TRUE(calls.empty()) << "a match keeps frame generation as it is";
  g_netplay = 0;
  apply_menu_display_state(&s);
  EXPECT_EQ(calls, std::vector<int>{want});
  publish_menu_display_state();
  host_game_menu_ops()->read_settings(&s);
  EXPECT_EQ(s.frame_generation, want);
  // hooks is a local variable, so it is taken out of use before it goes out of scope.
  host_gl_install(nullptr);
}

// ---- provider on the real table -----------------------------------------------------------------

TEST_F(GameMenu, DefinitionWithTwoDiscs) {
  two_discs();
  attach();
  EXPECT_EQ(sections_and_rows(menu()),
            (std::vector<std::string>{"Display: Fullscreen;",
                                      "Graphics: Linear filter; FMV filtering; Texture filtering; Render thread;",
                                      "System: Resume game; Pause in menu; Return to launcher; Quit game;",
                                      "Disc: Selected disc; Insert disc and resume;"}));
  // The texture filter choices come from the host's list: Nearest 0, Bilinear 1, Edge-smooth 2x 3.
  publish_menu_display_state();
  press(0);
  go_to("Graphics", "Texture filtering");
  RuntimeMenuRow row;
  std::vector<std::string> seen;
  for (int i = 0; i < 4; ++i) {
    // The row is read before each press, so four rounds see Nearest, Bilinear, Edge-smooth 2x and
    // Nearest again, and the fourth press then asks for Bilinear. That last step shows only in the
    // pending request.
    runtime_menu_row_info(menu(), runtime_menu_row_selected(menu()), &row);
    seen.push_back(row.value);
    press(kMenuButtonRight);
  }
  GameMenuSettings asked{};
  ASSERT_TRUE(take_pending_menu_display_state(&asked));
  EXPECT_EQ(asked.texture_filter, 1) << "the host was asked for the last value: past Edge-smooth 2x back to Nearest, then Bilinear";
  EXPECT_EQ(seen, (std::vector<std::string>{"Nearest", "Bilinear", "Edge-smooth 2x", "Nearest"}));
}

TEST_F(GameMenu, OneDiscHasNoDiscSection) {
  attach();
  EXPECT_EQ(runtime_menu_section_count(menu()), 3u);
  press(0);
  EXPECT_STREQ(runtime_menu_definition(menu())->subtitle, "");
}

TEST_F(GameMenu, F10ThroughTheHostPumpTogglesOncePausesAndResumes) {
  ASSERT_TRUE(gl_window(640, 480)) << "needs Xvfb and llvmpipe";
  as_gl_session();
  ASSERT_TRUE(start_game_menu_provider("."));
  EXPECT_EQ(attached_menu_provider(), builtin_menu_provider());
  // F10 held: one press and its key repeats.
  push_key(SDLK_F10, SDL_SCANCODE_F10, true);
  push_key(SDLK_F10, SDL_SCANCODE_F10, true, true);
  push_key(SDLK_F10, SDL_SCANCODE_F10, true, true);
  // Queued behind F10 in the same pump, so it moves the section list only if the menu takes over
  // the keyboard in the middle of that pump.
  push_key(SDLK_DOWN, SDL_SCANCODE_DOWN, true);
  ASSERT_EQ(pump_host_events(), 1);
  EXPECT_EQ(host_menu_provider_is_open(), 1);
  EXPECT_EQ(runtime_menu_current_section(menu()), 1u) << "Down moved the section list";
  // Pause in menu: the frame's menu actions push the "overlay" pause.
  apply_menu_requests();
  EXPECT_EQ(get_pause_depth(), 1);
  EXPECT_STREQ(top_pause_reason(), "overlay");
  EXPECT_EQ(get_ui_input_capture(), 1);
  // The key has to come up first, so that the next key-down is a fresh press and not another
  // repeat.
  push_key(SDLK_F10, SDL_SCANCODE_F10, false);
  push_key(SDLK_F10, SDL_SCANCODE_F10, true);
  ASSERT_EQ(pump_host_events(), 1);
  EXPECT_EQ(host_menu_provider_is_open(), 0);
  apply_menu_requests();
  EXPECT_EQ(get_pause_depth(), 0);
  // Closed, a repeat of F10 is left to the host.
  SDL_Event e{};
  e.type = SDL_EVENT_KEY_DOWN;
  e.key.key = SDLK_F10;
  e.key.repeat = true;
  EXPECT_FALSE(menu_event_filter_consumes(&e));
  stop_game_menu_provider();
  EXPECT_EQ(attached_menu_provider(), nullptr);
}

TEST_F(GameMenu, AChangedDiscIsRememberedAndShown) {
  ASSERT_TRUE(gl_window(640, 480)) << "needs Xvfb and llvmpipe";
  as_gl_session();
  two_discs();
  const std::string dir = std::string(std::getenv("CORVAEL_TEST_BUILD_DIR")) + "/tests/host/game_menu_disc";
  std::filesystem::create_directories(dir);
  g_host_settings_path = dir + "/settings.toml";
  std::filesystem::remove(g_host_settings_path);
  ASSERT_TRUE(start_game_menu_provider("."));
  EXPECT_EQ(game_menu_is_open(), 0);
  EXPECT_EQ(open_game_menu(), 0) << "the disc menu is switched off while the provider is attached";
  ASSERT_EQ(host_game_menu_ops()->insert_disc(2), 0);
  // The accepted request takes effect here: the disc is mounted, the toast is shown, and both the
  // disc's number and its path go to the settings file.
  apply_menu_requests();
  EXPECT_STREQ(osd_last_toast(), "Disc 2 inserted");
  const UserSettings u = read_user_settings(g_host_settings_path);
  EXPECT_TRUE(u.disc_selected_set);
  EXPECT_EQ(u.disc_selected, 2);
  EXPECT_EQ(u.disc_path, iso_);
  g_host_settings_path.clear();
  stop_game_menu_provider();
}

TEST_F(GameMenu, OverlayZeroAttachesNothing) {
  ASSERT_TRUE(gl_window(640, 480)) << "needs Xvfb and llvmpipe";
  as_gl_session();
  setenv("PSX_OVERLAY", "0", 1);
  EXPECT_FALSE(start_game_menu_provider("."));
  EXPECT_EQ(attached_menu_provider(), nullptr);
  EXPECT_EQ(menu_provider_menu(), nullptr) << "the table was never handed out";
  // Without a window nothing attaches either; F10 then says why nothing opens.
  unsetenv("PSX_OVERLAY");
  g_host_window = nullptr;
  EXPECT_FALSE(start_game_menu_provider("."));
  EXPECT_EQ(menu_provider_menu(), nullptr);
  // The toast explains why F10 does nothing by looking at the environment, so the variable that
  // was removed for the windowless case is set again.
  setenv("PSX_OVERLAY", "0", 1);
  push_key(SDLK_F10, SDL_SCANCODE_F10, true);
  ASSERT_EQ(pump_host_events(), 1);
  EXPECT_STREQ(osd_last_toast(), "In-game menu is off (PSX_OVERLAY=0)");
}

// The software and Vulkan presenters draw no ImGui: on them the menu is drawn with the built-in
// font into the full-screen menu canvas, which every presenter shows. F10 opens it, System ->
// "Return to launcher" (twice) asks for the launcher, and closing it empties the canvas.
TEST_F(GameMenu, SoftwarePresenterShowsTheMenuAndItsWayBackToTheLauncher) {
  if (!s_video) GTEST_SKIP() << "needs Xvfb";
  // No OpenGL flag: this window serves both passes, and only the backend value changes between
  // them.
  window_ = SDL_CreateWindow("menu", 640, 480, 0);
  ASSERT_NE(window_, nullptr) << SDL_GetError();
  for (int backend : {kRendererSoftware, kRendererVulkan}) {
    g_host_window = window_;
    g_host_video.backend = backend;
    ASSERT_TRUE(start_game_menu_provider(".")) << backend;
    const uint32_t* px = nullptr;
    int w = 0, h = 0;
    EXPECT_EQ(osd_draw_menus(&px, &w, &h), 0) << "closed: no canvas";
    push_key(SDLK_F10, SDL_SCANCODE_F10, true);
    ASSERT_EQ(pump_host_events(), 1);
    ASSERT_EQ(host_menu_provider_is_open(), 1);
    ASSERT_EQ(osd_draw_menus(&px, &w, &h), 1);
    ASSERT_EQ(w, 640);
    ASSERT_EQ(h, 480);
    // s = 2: the panel's accent outline at x 76, the title "Game menu" in accent from (92, 28).
    EXPECT_EQ(px[240 * 640 + 76], 0xFF2D7CFFu);
    // The title has 9 characters of 12 pixels each, so the scan covers 108 by 14 pixels. More than
    // 100 of them in the accent colour means glyphs were drawn there, without tying the test to
    // their exact shapes.
    int title = 0;
    for (int y = 28; y < 42; ++y)
      for (int x = 92; x < 92 + 9 * 12; ++x) title += px[y * 640 + x] == 0xFF2D7CFFu;
    EXPECT_GT(title, 100) << "the title's glyphs";
    // Sections Display, Graphics, System: into System, down to Return to launcher, accept twice.
    for (SDL_Keycode k : {SDLK_DOWN, SDLK_DOWN, SDLK_RETURN, SDLK_DOWN, SDLK_DOWN, SDLK_RETURN, SDLK_RETURN})
      push_key(k, SDL_GetScancodeFromKey(k, nullptr), true);
    // All seven keys go through one pump. Two Downs reach System, Return enters it, two Downs pass
    // Resume game and Pause in menu, and the last two Returns ask and confirm.
    ASSERT_EQ(pump_host_events(), 1);
    EXPECT_EQ(host_menu_provider_is_open(), 0);
    EXPECT_EQ(osd_draw_menus(&px, &w, &h), 0);
    EXPECT_EQ(menu_request_exit(0), 2) << "back to the launcher";
    // Stopped in each pass, so that the next one starts a fresh provider for the other backend.
    stop_game_menu_provider();
    EXPECT_EQ(osd_draw_menus(&px, &w, &h), 0);
  }
}

TEST_F(GameMenu, GamepadChordOpensOnceAndNavigates) {
  VirtualGamepad pad("menu pad");
  g_pad_slots[0].kind = kPadSlotGamepad;
  assign_gamepads();
  ASSERT_EQ(g_pad_slots[0].instance, (int32_t)pad.id);
  attach();
  // attach() goes past start_game_menu_provider, so the test itself has to connect the host pump
  // to the provider. Without this filter the pad's events would not reach the menu.
  set_menu_event_filter([](const SDL_Event* e, void*) { return menu_provider_event(nullptr, e); }, nullptr);
  // Plugging in the virtual pad queues events of its own; they are dropped so that the next pump
  // sees just the chord.
  drain_sdl_events();
  pad.button(SDL_GAMEPAD_BUTTON_BACK, true);
  pad.button(SDL_GAMEPAD_BUTTON_LEFT_STICK, true);
  ASSERT_EQ(pump_host_events(), 1);
  EXPECT_EQ(menu_provider_is_open(nullptr), 1);
  // A second stick press while both are held (the mask does not tell pads apart) does nothing.
  SDL_Event again{};
  again.type = SDL_EVENT_GAMEPAD_BUTTON_DOWN;
  again.gbutton.button = SDL_GAMEPAD_BUTTON_LEFT_STICK;
  EXPECT_EQ(menu_provider_event(nullptr, &again), 1) << "consumed while open";
  EXPECT_EQ(menu_provider_is_open(nullptr), 1);
  // Letting go of the chord must not count as a second toggle, so the menu is checked again after
  // both releases.
  pad.button(SDL_GAMEPAD_BUTTON_LEFT_STICK, false);
  pad.button(SDL_GAMEPAD_BUTTON_BACK, false);
  ASSERT_EQ(pump_host_events(), 1);
  EXPECT_EQ(menu_provider_is_open(nullptr), 1);
  // D-pad down twice, South enters System, East backs out.
  for (SDL_GamepadButton b : {SDL_GAMEPAD_BUTTON_DPAD_DOWN, SDL_GAMEPAD_BUTTON_DPAD_DOWN}) {
    pad.button(b, true);
    pad.button(b, false);
  }
  pad.button(SDL_GAMEPAD_BUTTON_SOUTH, true);
  pad.button(SDL_GAMEPAD_BUTTON_SOUTH, false);
  ASSERT_EQ(pump_host_events(), 1);
  EXPECT_EQ(runtime_menu_current_section(menu()), 2u);
  EXPECT_EQ(runtime_menu_in_section(menu()), 1);
  pad.button(SDL_GAMEPAD_BUTTON_EAST, true);
  pad.button(SDL_GAMEPAD_BUTTON_EAST, false);
  ASSERT_EQ(pump_host_events(), 1);
  EXPECT_EQ(runtime_menu_in_section(menu()), 0);
  // The filter is global and was set by hand here, so this test takes it out again.
  set_menu_event_filter(nullptr, nullptr);
}

TEST_F(GameMenu, NetplayOpenKeepsRunningAndDefersFilters) {
  g_netplay = 1;
  publish_menu_display_state();
  attach();
  press(0);
  EXPECT_STREQ(runtime_menu_message(menu()), "Online: the game keeps running");
  EXPECT_FALSE(menu_pause_while_open());
  go_to("Graphics", "Texture filtering");
  press(kMenuButtonRight);
  EXPECT_STREQ(runtime_menu_message(menu()), "Applies after the match");
  press(0);
  // The filter change waits for the end of the match and needs no relaunch, so closing leaves 0,
  // unlike the 3 that a changed render thread leaves.
  EXPECT_EQ(menu_request_exit(0), 0) << "closing asks for nothing";
}

TEST_F(GameMenu, RenderThreadNeedsAQuickRestartOnClose) {
  publish_menu_display_state();
  attach();
  press(0);
  go_to("Graphics", "Render thread");
  press(kMenuButtonAccept);
  EXPECT_STREQ(runtime_menu_message(menu()), "Applies with a quick restart when you close the menu");
  // Accepting only records the change. The relaunch is requested on closing, so several
  // restart-only changes can share one restart.
  EXPECT_EQ(menu_request_exit(0), 0);
  // The first Back leaves the Graphics section for the section list, and the second closes the
  // menu.
  press(kMenuButtonBack);
  press(kMenuButtonBack);
  EXPECT_EQ(menu_provider_is_open(nullptr), 0);
  EXPECT_EQ(menu_request_exit(0), 3) << "a relaunch for restart-only settings";
}

TEST_F(GameMenu, QuitNeedsTwoAcceptsLauncherClosesFirst) {
  attach();
  press(0);
  go_to("System", "Quit game");
  press(kMenuButtonAccept);
  EXPECT_STREQ(runtime_menu_message(menu()), "Press again to quit");
  // The first Accept only arms the row: nothing is requested and the menu stays open until the
  // second.
  EXPECT_EQ(menu_request_exit(0), 0);
  EXPECT_EQ(menu_provider_is_open(nullptr), 1);
  press(kMenuButtonAccept);
  EXPECT_EQ(menu_provider_is_open(nullptr), 0) << "closed before the quit request";
  EXPECT_EQ(menu_request_exit(0), 1);
  press(0);
  go_to("System", "Return to launcher");
  press(kMenuButtonAccept);
  press(kMenuButtonAccept);
  EXPECT_EQ(menu_request_exit(0), 2);
}

TEST_F(GameMenu, InsertDiscThroughTheMenu) {
  two_discs();
  attach();
  press(0);
  EXPECT_STREQ(runtime_menu_definition(menu())->subtitle, "Mounted: Disc 1");
  go_to("Disc", "Selected disc");
  // Right only changes the selection to disc 2. The mount needs the row below, reached with Down
  // and accepted further on.
  press(kMenuButtonRight);
  press(kMenuButtonDown);
  g_netplay = 1;
  publish_menu_display_state();
  // Entry 1 is the insert row. The menu stays open while the match begins and ends, so this shows
  // that the row follows the published state rather than the state at opening.
  EXPECT_EQ(runtime_menu_item_enabled(menu(), runtime_menu_entry(menu(), 1, nullptr, 0)), 0)
      << "disc items are disabled in a match";
  g_netplay = 0;
  publish_menu_display_state();
  press(kMenuButtonAccept);
  EXPECT_EQ(menu_provider_is_open(nullptr), 0);
  apply_menu_requests();
  EXPECT_EQ(cdrom_get_mounted_disc(), 2);
}

TEST_F(GameMenu, GamepadAliases) {
  // Letter case does not matter, and the answers are SDL's own mapping names for the buttons.
  // Unknown and empty names give null.
  EXPECT_STREQ(gamepad_button_alias("DPadUp"), "dpup");
  EXPECT_STREQ(gamepad_button_alias("LB"), "leftshoulder");
  EXPECT_STREQ(gamepad_button_alias("r3"), "rightstick");
  EXPECT_EQ(gamepad_button_alias(""), nullptr);
  EXPECT_EQ(gamepad_button_alias("triangle"), nullptr);
  // 24 characters, one more than the longest name the lookup takes.
  EXPECT_EQ(gamepad_button_alias("a-name-longer-than-23-ch"), nullptr);
}

// ---- the disc menu's gamepad loop ---------------------------------------------------------------

TEST_F(GameMenu, DiscMenuDrivenByTheGamepad) {
  VirtualGamepad pad("disc pad");
  g_pad_slots[0].kind = kPadSlotGamepad;
  assign_gamepads();
  two_discs();
  // Built after the roster is set, because the Disc section comes from it. No provider is attached
  // here, so open_game_menu is allowed to succeed.
  build_game_menu();
  ASSERT_EQ(open_game_menu(), 1);
  pad.button(SDL_GAMEPAD_BUTTON_SOUTH, true);  // held when the menu opened: does nothing
  // South enters "Disc", right picks disc 2, down selects "Insert disc and resume", South inserts.
  std::thread presser([&pad] {
    const SDL_GamepadButton steps[] = {SDL_GAMEPAD_BUTTON_SOUTH, SDL_GAMEPAD_BUTTON_DPAD_RIGHT,
                                       SDL_GAMEPAD_BUTTON_DPAD_DOWN, SDL_GAMEPAD_BUTTON_SOUTH};
    // Only the virtual state changes here; the menu loop's event polling picks it up.
    auto set = [&pad](SDL_GamepadButton b, bool down) {
      // Each state is held for 80 ms because the menu loop polls: a press and release between two
      // polls would go unseen. The first release and four press and release pairs take about 720
      // ms, far below the 10 second limit.
      SDL_SetJoystickVirtualButton(pad.joystick, b, down);
      std::this_thread::sleep_for(std::chrono::milliseconds(80));
    };
    set(SDL_GAMEPAD_BUTTON_SOUTH, false);
    for (SDL_GamepadButton b : steps) {
      set(b, true);
      set(b, false);
    }
  });
  const uint64_t t0 = SDL_GetTicks();
  std::thread stopper([&] {
    // A loop that never closes ends the test instead of hanging it.
    while (game_menu_is_open() && SDL_GetTicks() - t0 < 10000) SDL_Delay(20);
    // Runs only if the button steps failed to close the menu. The time check after the joins then
    // fails, so a forced close is not mistaken for a good run.
    if (game_menu_is_open()) close_game_menu();
  });
  // Blocks the main thread until the menu closes, which is why the presses and the time limit run
  // on threads of their own. Both are joined before the locals they refer to go away.
  run_game_menu_loop();
  presser.join();
  stopper.join();
  EXPECT_LT(SDL_GetTicks() - t0, 10000u);
  EXPECT_EQ(cdrom_get_mounted_disc(), 2);
  DiscTrayRecord log[32];
  const uint64_t n = get_disc_tray_log(log);
  ASSERT_GT(n, 0u);
  // The log is a ring of 32 records and n counts all that were written, so the newest is at (n -
  // 1) % 32; with n = 33 that is slot 0.
  EXPECT_EQ(log[(n - 1) % 32].source, uint32_t(kDiscSourceMenu));
}

// ---- ImGui on llvmpipe --------------------------------------------------------------------------

// Draws one frame of a menu in an ImGui context of the test's own and returns the menu window.
struct OwnImGui {
  ImGuiContext* ctx = nullptr;
  // Needs a current OpenGL context, so tests call gl_window first. The object is a local of the
  // test body and is therefore destroyed before TearDown deletes that context.
  OwnImGui() {
    ctx = ImGui::CreateContext();
    ImGui::SetCurrentContext(ctx);
    // No ini file is read or written, so window positions from an earlier run cannot change the
    // measured layout.
    ImGui::GetIO().IniFilename = nullptr;
    ok = ImGui_ImplOpenGL3_Init(nullptr);
  }
  ~OwnImGui() {
    // The back end keeps its data in the ImGui context, so it has to shut down before the context
    // is destroyed.
    if (ok) ImGui_ImplOpenGL3_Shutdown();
    ImGui::DestroyContext(ctx);
  }
  void frame(RuntimeMenu* m, int w, int h, float dt = 1.0f / 60) {
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = ImVec2(float(w), float(h));
    io.DeltaTime = dt;
    // This position is ImGui's way of saying there is no mouse. No widget is hovered, so colours
    // stay at their normal values.
    io.AddMousePosEvent(-FLT_MAX, -FLT_MAX);
    ImGui_ImplOpenGL3_NewFrame();
    ImGui::NewFrame();
    runtime_menu_draw_imgui(m);
    ImGui::Render();
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
  }
  bool has_window(const char* part) {
    // ImGui keeps windows in this list after they stop being drawn, so a name match alone would
    // still find the two panes in the narrow layout. Active limits the answer to the current
    // frame.
    for (ImGuiWindow* w : ctx->Windows)
      if (std::strstr(w->Name, part) && w->Active) return true;
    return false;
  }
  bool ok = false;
};

TEST_F(GameMenu, ImGuiWindowSizesAndPanes) {
  ASSERT_TRUE(gl_window(1280, 720)) << "needs Xvfb and llvmpipe";
  attach();
  press(0);
  OwnImGui ui;
  ASSERT_TRUE(ui.ok);
  ui.frame(menu(), 1280, 720);
  ui.frame(menu(), 1280, 720);
  ImGuiWindow* w = ImGui::FindWindowByName("##tamsel-runtime-ui");
  ASSERT_NE(w, nullptr);
  // The width stops at 780 and is centred: (1280 - 780) / 2 = 250. The height leaves 48 pixels
  // free: 720 - 48 = 672. At 600 by 400 both sides follow that margin, giving 552 by 352, and a
  // single content pane replaces the two.
  EXPECT_EQ(w->Size.x, 780);
  EXPECT_EQ(w->Size.y, 672);
  EXPECT_EQ(w->Pos.x, 250);
  EXPECT_TRUE(ui.has_window("##sections"));
  EXPECT_TRUE(ui.has_window("##items"));
  ui.frame(menu(), 600, 400);
  ui.frame(menu(), 600, 400);
  EXPECT_EQ(w->Size.x, 552);
  EXPECT_EQ(w->Size.y, 352);
  EXPECT_TRUE(ui.has_window("##content"));
  EXPECT_FALSE(ui.has_window("##sections"));
}

TEST_F(GameMenu, ImGuiMessageLifetimeFollowsFrameTime) {
  ASSERT_TRUE(gl_window(1280, 720)) << "needs Xvfb and llvmpipe";
  attach();
  press(0);
  OwnImGui ui;
  ASSERT_TRUE(ui.ok);
  // "Saved" lives 90 ticks: 1.5 s at 30 frames a second is 45 frames.
  go_to("Graphics", "Linear filter");
  press(kMenuButtonAccept);
  ASSERT_STREQ(runtime_menu_message(menu()), "Saved");
  ASSERT_EQ(runtime_menu_message_ticks(menu()), 90);
  // A frame of 1/30 s uses up 2 ticks, so 44 frames take 88 of the 90 and the next one takes the
  // last 2. A lifetime counted in frames would still have half its time left.
  for (int i = 0; i < 44; ++i) ui.frame(menu(), 1280, 720, 1.0f / 30);
  EXPECT_GT(runtime_menu_message_ticks(menu()), 0);
  ui.frame(menu(), 1280, 720, 1.0f / 30);
  EXPECT_EQ(runtime_menu_message_ticks(menu()), 0);
}

// The footer of the menu window at the window sizes a player meets: a confirmation ("Press again
// to quit") shows whole, in the help line's place, left of the Resume button.
TEST_F(GameMenu, ImGuiConfirmationShowsWholeBesideResume) {
  ASSERT_TRUE(gl_window(1280, 960)) << "needs Xvfb and llvmpipe";
  attach();
  press(0);
  go_to("System", "Quit game");
  press(kMenuButtonAccept);
  ASSERT_STREQ(runtime_menu_message(menu()), "Press again to quit");
  OwnImGui ui;
  ASSERT_TRUE(ui.ok);
  RuntimeMenuTheme theme{};
  runtime_menu_imgui_theme(&theme, runtime_menu_definition(menu())->platform);
  // The footer is checked through its vertices, which carry no text but do carry colour. Accent
  // stands for the message, button for the Resume button and dim for the help line, so the packed
  // values must match what the menu draws.
  const ImU32 accent = ImGui::ColorConvertFloat4ToU32(ImVec4(theme.accent[0], theme.accent[1], theme.accent[2], 1));
  const ImU32 button = ImGui::ColorConvertFloat4ToU32(ImVec4(theme.button[0], theme.button[1], theme.button[2],
                                                             theme.button[3]));
  const ImU32 dim = ImGui::ColorConvertFloat4ToU32(ImVec4(theme.dim_text[0], theme.dim_text[1], theme.dim_text[2],
                                                          theme.dim_text[3]));
  for (const auto& [w, h] : {std::pair<int, int>{640, 480}, {1280, 960}}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    ui.frame(menu(), w, h, 0);
    ui.frame(menu(), w, h, 0);
    ImGuiWindow* win = ImGui::FindWindowByName("##tamsel-runtime-ui");
    ASSERT_NE(win, nullptr);
    // The footer row: the last 60 pixels of the window.
    const float top = win->Pos.y + win->Size.y - 60;
    float message_right = 0, button_left = 1e9f;
    int message_vertices = 0, help_vertices = 0;
    for (const ImDrawVert& v : win->DrawList->VtxBuffer) {
      if (v.pos.y < top) continue;
      if (v.col == accent) {
        message_right = std::max(message_right, v.pos.x);
        ++message_vertices;
      }
      if (v.col == button) button_left = std::min(button_left, v.pos.x);
      if (v.col == dim) ++help_vertices;
    }
    // "Press again to quit" has 16 visible letters and spaces produce no geometry, so a whole
    // message is 16 quads of 4 vertices, 64 in all.
    EXPECT_EQ(message_vertices, 4 * 16) << "every glyph of the message";
    EXPECT_LT(message_right, button_left) << "the message ends before the Resume button";
    EXPECT_EQ(help_vertices, 0) << "the help line gives way to the message";
  }
}

TEST_F(GameMenu, ImGuiValueTexts) {
  attach();
  publish_menu_display_state();
  press(0);
  const RuntimeMenuItem* fs = runtime_menu_section_item(menu(), 0, 0);
  char buf[128];
  runtime_menu_imgui_value(menu(), fs, buf, sizeof buf);
  EXPECT_STREQ(buf, "Windowed");
  // Section 2, item 0 is Resume game, an action without a value, so a fixed word stands in the
  // value column.
  runtime_menu_imgui_value(menu(), runtime_menu_section_item(menu(), 2, 0), buf, sizeof buf);
  EXPECT_STREQ(buf, "OPEN");
  // A value no choice carries.
  GameMenuSettings s{};
  host_game_menu_ops()->read_settings(&s);
  // A copy of a real item turned into one that cannot match: without a value list and with a
  // minimum of 5, none of its choices stands for a filter value of 0 to 3.
  RuntimeMenuItem odd = *fs;
  odd.key = "graphics.texture_filter";
  odd.choice_values = nullptr;
  odd.minimum = 5;
  runtime_menu_imgui_value(menu(), &odd, buf, sizeof buf);
  EXPECT_STREQ(buf, "Unavailable");
}

TEST_F(GameMenu, ProviderFrameDarkensTheGameAndDrawsTheWindow) {
  ASSERT_TRUE(gl_window(1280, 720)) << "needs Xvfb and llvmpipe";
  as_gl_session();
  ASSERT_TRUE(start_game_menu_provider("."));
  host_menu_provider_set_open(1);
  for (int i = 0; i < 2; ++i) {
    // White again before each frame, because the darkening adds up: a second layer over the first
    // would take 105 down to about 43.
    clear_white(1280, 720);
    host_menu_draw_hook(1280, 720);
  }
  // Outside the window: white under black at alpha 150 is 105.
  for (int c : pixel(5, 5, 720)) EXPECT_NEAR(c, 105, 2);
  // The window spans x 250 to 1030, so 247 and 1033 lie 3 pixels outside its edges and 253 lies 3
  // inside. Together they pin down its place and width.
  for (int c : pixel(247, 360, 720)) EXPECT_NEAR(c, 105, 2);
  // Just inside the 780-pixel window's left edge: the window background.
  const std::vector<int> inside = pixel(253, 360, 720);
  EXPECT_LT(inside[0], 30);
  EXPECT_LT(inside[2], 40);
  for (int c : pixel(1033, 360, 720)) EXPECT_NEAR(c, 105, 2);
  // A closed menu draws nothing.
  host_menu_provider_set_open(0);
  clear_white(1280, 720);
  host_menu_draw_hook(1280, 720);
  for (int c : pixel(5, 5, 720)) EXPECT_EQ(c, 255);
}

// The frame on a second thread (as with the render thread) while the main thread feeds events
// and the host's slots: provider mutex first, host lock second, no deadlock.
TEST_F(GameMenu, FrameOnARenderThreadWhileEventsArrive) {
  ASSERT_TRUE(gl_window(640, 480)) << "needs Xvfb and llvmpipe";
  as_gl_session();
  ASSERT_TRUE(start_game_menu_provider("."));
  // A context can be current on only one thread at a time, so the main thread gives it up before
  // the render thread takes it.
  SDL_GL_MakeCurrent(window_, nullptr);
  host_menu_provider_set_open(1);
  std::atomic<bool> stop{false};
  std::atomic<int> frames{0};
  std::thread render([&] {
    SDL_GL_MakeCurrent(window_, gl_);
    while (!stop.load()) {
      host_menu_draw_hook(640, 480);
      frames.fetch_add(1);
    }
    SDL_GL_MakeCurrent(window_, nullptr);
  });
  SDL_Event e{};
  e.type = SDL_EVENT_KEY_DOWN;
  const SDL_Keycode keys[] = {SDLK_DOWN, SDLK_RETURN, SDLK_RIGHT, SDLK_ESCAPE};
  const uint64_t t0 = SDL_GetTicks();
  // Goes on until there have been both 400 rounds of events and 20 frames, so neither thread can
  // finish before the other has really run. The 20 second limit ends the loop if frames stop
  // coming.
  for (int i = 0; (frames.load() < 20 || i < 400) && SDL_GetTicks() - t0 < 20000; ++i) {
    e.key.key = keys[i % 4];
    menu_event_filter_consumes(&e);
    // Return and Escape can close the menu, and a closed menu draws nothing. Opening it again
    // keeps the two threads competing for the same state.
    if (!host_menu_provider_is_open()) host_menu_provider_set_open(1);
    publish_menu_display_state();
    GameMenuSettings s{};
    host_game_menu_ops()->read_settings(&s);
  }
  stop.store(true);
  render.join();
  EXPECT_GE(frames.load(), 20);
  // The render thread released the context before it ended. The main thread takes it back so that
  // TearDown can stop the provider and destroy the context here.
  SDL_GL_MakeCurrent(window_, gl_);
}

}  // namespace
