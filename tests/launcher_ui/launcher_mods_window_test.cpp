// The Mods pages in the real launcher window (Xvfb, llvmpipe) over the real mod runtime: a
// package the test builds is installed through the built-in file browser, its feature switched
// on, the file it needs picked, and PLAY commits the selection; a second run removes the package.
#include <SDL3/SDL.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "launcher/launcher_browser.h"
#include "launcher/launcher_content.h"
#include "launcher/launcher_model.h"
#include "launcher_harness.h"
#include "mods/zip_builder.h"
#include "modrt/boot_selection.h"
#include "modrt/launcher_ops.h"
#include "modrt/mod_runtime.h"
#include "netplay_window.h"
#include "render_gl/gl_display.h"
#include "support/test_support.h"

namespace {

using launcher_harness::Options;
namespace nw = netplay_window;

constexpr int kFrameLimit = 900;

const char kManifest[] =
    "format_version = 9\n"
    "id = \"e2e-mod\"\n"
    "version = \"1.0.0\"\n"
    "name = \"End to end\"\n"
    "author = \"Test Bench\"\n"
    "[[author_link]]\nname = \"Test Bench\"\nurl = \"https://example.org/\"\n"
    "[[target]]\ngame_id = \"*\"\n"
    "[[feature]]\nid = \"lens\"\nname = \"Lens\"\n"
    "[[resource]]\nfeature = \"lens\"\nid = \"lens-data\"\nlabel = \"Lens data\"\nrequired = true\n"
    "file_patterns = \"*.bin\"\n";

void push_key(SDL_Keycode key) {
  int count = 0;
  SDL_Window** windows = SDL_GetWindows(&count);
  const SDL_WindowID id = windows && count > 0 ? SDL_GetWindowID(windows[0]) : 0;
  SDL_free(windows);
  for (int down = 1; down >= 0; --down) {
    SDL_Event e{};
    e.type = down ? SDL_EVENT_KEY_DOWN : SDL_EVENT_KEY_UP;
    e.key.windowID = id;
    e.key.key = key;
    e.key.scancode = SDL_GetScancodeFromKey(key, nullptr);
    e.key.down = down != 0;
    SDL_PushEvent(&e);
  }
}

void push_text(const char* text) {
  static char buffer[128];
  std::snprintf(buffer, sizeof buffer, "%s", text);
  int count = 0;
  SDL_Window** windows = SDL_GetWindows(&count);
  SDL_Event e{};
  e.type = SDL_EVENT_TEXT_INPUT;
  e.text.windowID = windows && count > 0 ? SDL_GetWindowID(windows[0]) : 0;
  SDL_free(windows);
  e.text.text = buffer;
  SDL_PushEvent(&e);
}

// Answers the built-in browser from the keyboard: the file's name into the focused name field,
// Tab to the confirm button, Return. `step` counts the frames since the browser opened.
void answer_browser(int* step, const char* name) {
  const int s = (*step)++;
  if (s == 3) push_text(name);
  if (s == 5) push_key(SDLK_TAB);
  if (s == 7) push_key(SDLK_RETURN);
}

class ModsWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    GL_TEST_REQUIRE_DISPLAY();
    old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
    setenv("HOME", cwd.at("").c_str(), 1);  // the built-in browser starts here
    setenv("TAMSEL_UI_BUILTIN_FILE_PICKER", "1", 1);
    std::string error;
    ASSERT_TRUE(load_mod_selection_at_boot(cwd.at("mods"), "tollivant", 0x80010000, "", &error)) << error;
    mods_test::ZipBuilder zip;
    zip.add("manifest.toml", kManifest);
    ASSERT_TRUE(corvael_test::write_file(cwd.at("e2e.psxmod"), zip.build()));
    ASSERT_TRUE(corvael_test::write_file(cwd.at("lens.bin"), "lens"));
  }
  void TearDown() override {
    setenv("HOME", old_home.c_str(), 1);
    unsetenv("TAMSEL_UI_BUILTIN_FILE_PICKER");
    reset_builtin_picker();
  }
  launcher_test::Cwd cwd;
  std::string old_home;
};

struct Script {
  int stage = 0, browser_step = 0, frame_limit_hit = 0;
  std::string game, status_after_install, status_after_pick;
};
Script g;

TEST_F(ModsWindow, InstallSwitchOnPickAndPlayThenRemove) {
  g = Script{};
  g.game = corvael_test::build_dir() + "/disc/corvael-demo.cue";  // a disc PLAY accepts
  Options o;
  o.content = "";
  o.smoke_frames = 100000;
  o.setup = [](LauncherModel* m) {
    nw::watch();
    m->mod_host = get_mod_launcher_ops();
    m->page = 4;
  };
  o.each_frame = [](LauncherModel* m, int frame) {
    nw::frame_done();
    if (frame > kFrameLimit) {
      g.frame_limit_hit = g.stage;
      nw::quit();
      return;
    }
    const bool browsing = builtin_picker_state().active;
    switch (g.stage) {
      case 0:  // install through the browser
        if (nw::click("Install .psxmod")) g.stage = 1;
        break;
      case 1:
        if (browsing) {
          answer_browser(&g.browser_step, "e2e.psxmod");
        } else if (g.browser_step > 0) {
          g.status_after_install = m->mod_status;
          g.browser_step = 0;
          g.stage = 2;
        }
        break;
      case 2:  // the feature on: the prompt asks for its file at once
        if (nw::click("Enable Lens")) g.stage = 3;
        break;
      case 3:
        if (browsing) {
          answer_browser(&g.browser_step, "lens.bin");
        } else if (g.browser_step > 0) {
          g.status_after_pick = m->mod_status;
          identify_content_file(m, g.game.c_str());  // the disc PLAY starts
          g.stage = 4;
        }
        break;
      case 4:
        if (nw::click("PLAY")) g.stage = 5;
        break;
      default: break;
    }
  };
  launcher_harness::Run r = launcher_harness::run(cwd, o);
  EXPECT_EQ(g.frame_limit_hit, 0) << "stuck at stage " << g.frame_limit_hit << "\n" << r.err;
  EXPECT_EQ(g.status_after_install, "Package installed. Changes apply when you press PLAY.");
  EXPECT_EQ(g.status_after_pick, "Lens data verified. Changes apply on PLAY.");
  EXPECT_EQ(r.result, 0) << r.err;
  EXPECT_EQ(r.out, g.game);
  // The commit ran: the active plan holds the package with the feature on and its file.
  const ModRuntimeState& s = mod_runtime_state();
  EXPECT_TRUE(s.active_plan.ok);
  EXPECT_EQ(s.active_plan.effective_selection.count("e2e-mod"), 1u);
  TamselLauncherCModResource res{};
  ASSERT_EQ(get_mod_launcher_ops()->mod_api_feature_resource(nullptr, "e2e-mod", "lens", 0, &res), 1);
  EXPECT_EQ(std::filesystem::path(res.path).filename(), "lens.bin");

  // A second run: Remove in the packages view empties the list.
  g = Script{};
  Options o2;
  o2.content = "";
  o2.smoke_frames = 100000;
  o2.setup = [](LauncherModel* m) {
    nw::watch();
    m->mod_host = get_mod_launcher_ops();
    m->page = 4;
  };
  o2.each_frame = [](LauncherModel* m, int frame) {
    nw::frame_done();
    g.status_after_pick = m->mod_status;
    if (frame > kFrameLimit) {
      g.frame_limit_hit = g.stage + 10;
      nw::quit();
      return;
    }
    // A package is removable once none of its features is on.
    if (g.stage == 0 && nw::click("Disable Lens")) g.stage = 1;
    else if (g.stage == 1 && nw::find("Enable Lens") && nw::click("Installed packages")) g.stage = 2;
    else if (g.stage == 2 && nw::click("Remove")) g.stage = 3;
    // The popup settles in the middle of the window a frame after it opened.
    else if (g.stage == 3 && ++g.browser_step > 4 && nw::click("Remove package")) g.stage = 4;
    else if (g.stage == 4 && nw::find("No matching packages.")) {
      g.stage = 5;
      nw::quit();
    }
  };
  launcher_harness::Run r2 = launcher_harness::run(cwd, o2);
  EXPECT_EQ(g.stage, 5) << g.status_after_pick << "\n" << r2.err;
  EXPECT_EQ(get_mod_launcher_ops()->mod_api_package_count(nullptr), 0);
}

}  // namespace
