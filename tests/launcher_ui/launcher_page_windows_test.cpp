// The Dashboard, Settings and Controller pages in the real launcher window (Xvfb, llvmpipe)
// through the harness: the Settings columns at 800 x 600 and 1400 x 900, every item inside the
// window at both sizes, the hotkeys section's columns, and Map All with a held button on an SDL
// virtual gamepad.
#include <SDL3/SDL.h>
#include <gtest/gtest.h>

#include <string>

#include "launcher/launcher_gamepads.h"
#include "launcher/launcher_model.h"
#include "launcher_harness.h"
#include "render_gl/gl_display.h"
#include <stb/stb_image.h>
#include "support/test_support.h"

namespace {

using launcher_harness::Item;
using launcher_harness::Options;

class PageWindows : public ::testing::Test {
 protected:
  void SetUp() override { GL_TEST_REQUIRE_DISPLAY(); }
  launcher_test::Cwd cwd;

  // The pages at a window size: the items of the last frame.
  launcher_harness::Run page_at(int page, int w, int h) {
    static int wanted;
    wanted = page;
    Options o;
    o.script = "size:" + std::to_string(w) + "x" + std::to_string(h) + ";wait:6";
    o.width = w;
    o.height = h;
    o.setup = [](LauncherModel* m) { m->page = wanted; };
    return launcher_harness::run(cwd, o);
  }
};

TEST_F(PageWindows, SettingsStacksNarrowAndUsesTwoColumnsWide) {
  // Tall windows, so that every box is on screen (a box scrolled out of view reports nothing).
  launcher_harness::Run r = page_at(1, 800, 1700);
  Item video = r.find("Window size").at(0), audio = r.find("Sample rate").at(0), hotkey = r.find("Volume up").at(0);
  EXPECT_NEAR(audio.x1, video.x1, 1) << "audio under video, both right-aligned in one column";
  EXPECT_GT(audio.y0, video.y1);
  EXPECT_GT(hotkey.y0, audio.y1) << "hotkeys under audio";
  // Hotkeys: 776 units less the box padding give two columns.
  EXPECT_NE(r.find("Fast-forward").at(0).x0, r.find("Fullscreen").back().x0);

  r = page_at(1, 1400, 1700);
  video = r.find("Window size").at(0);
  audio = r.find("Sample rate").at(0);
  hotkey = r.find("Volume up").at(0);
  EXPECT_GT(audio.x0, video.x1) << "audio beside video";
  EXPECT_LT(audio.y0, video.y1 + 200);
  EXPECT_GT(hotkey.x0, video.x1) << "hotkeys in the right column";
  EXPECT_GT(hotkey.y0, audio.y1);
}

TEST_F(PageWindows, EveryItemFitsItsWindowAtBothSizes) {
  const struct {
    int w, h;
  } sizes[] = {{800, 600}, {1400, 900}};
  for (const auto& s : sizes)
    for (int page : {0, 1, 2}) {
      launcher_harness::Run r = page_at(page, s.w, s.h);
      ASSERT_GT(r.frames, 3) << r.err;
      int checked = 0;
      for (const Item& i : r.items) {
        if (i.frame != r.frames - 1) continue;
        ++checked;
        EXPECT_LE(i.x1, s.w + 0.5f) << "page " << page << " at " << s.w << ": " << i.label << " in " << i.window;
        EXPECT_GE(i.x0, -0.5f) << i.label;
      }
      EXPECT_GT(checked, 10) << "page " << page;
    }
}

// A disabled card draws its grid and buttons at 40 % alpha (the buttons still work): on the shot
// its "New" button is darker than the enabled card's.
TEST_F(PageWindows, ADisabledCardIsDrawnFaded) {
  Options o;
  const std::string shot = cwd.at("cards.png");
  o.script = "size:1400x1000;wait:5;shot:" + shot + ";wait:1";
  o.width = 1400;
  o.height = 1000;
  o.setup = [](LauncherModel* m) {
    m->settings.card_slot_enabled[0] = 1;
    m->settings.card_slot_enabled[1] = 0;
  };
  launcher_harness::Run r = launcher_harness::run(cwd, o);
  const auto news = r.find("New");
  ASSERT_EQ(news.size(), 2u) << r.err;
  EXPECT_FLOAT_EQ(news[0].y0, news[1].y0) << "the two cards side by side";
  int w = 0, h = 0, n = 0;
  unsigned char* px = stbi_load(shot.c_str(), &w, &h, &n, 3);
  ASSERT_NE(px, nullptr) << r.err;
  auto mean = [&](const Item& i) {
    double sum = 0;
    int count = 0;
    for (int y = (int)i.y0 + 3; y < (int)i.y1 - 3; ++y)
      for (int x = (int)i.x0 + 3; x < (int)i.x0 + 12; ++x) {  // left of the label
        const unsigned char* p = px + ((size_t)y * w + x) * 3;
        sum += p[0] + p[1] + p[2];
        ++count;
      }
    return count ? sum / count : 0;
  };
  const double on = mean(news[0]), off = mean(news[1]);
  stbi_image_free(px);
  EXPECT_GT(on, off + 10) << on << " vs " << off;
}

// A hotkey clicked on the Settings page takes the next key, and config.ini's KeyMap holds it.
TEST_F(PageWindows, AHotkeyCaptureWritesConfigIni) {
  launcher_harness::Run r = page_at(1, 1100, 880);
  const auto fullscreen = r.find("Fullscreen");
  ASSERT_GE(fullscreen.size(), 2u) << "the display row and the hotkey";
  const Item hk = fullscreen.back();
  const int x = (int)((hk.x0 + hk.x1) / 2), y = (int)((hk.y0 + hk.y1) / 2);
  static int wanted = 1;
  Options o;
  o.script = "wait:4;click:" + std::to_string(x) + "," + std::to_string(y) + ";wait:3;key:F2;wait:3";
  o.setup = [](LauncherModel* m) { m->page = wanted; };
  r = launcher_harness::run(cwd, o);
  const std::string ini = corvael_test::read_text(cwd.at("config.ini"));
  EXPECT_NE(ini.find("[KeyMap]"), std::string::npos) << ini << r.err;
  EXPECT_NE(ini.find("Fullscreen = F2"), std::string::npos) << ini;
}

// Map All for a gamepad player who still holds a button: the release text until the pad is at
// rest, then the first input of the order, Up.
using launcher_harness::VirtualPad;

TEST_F(PageWindows, MapAllWithAHeldButtonWaitsForTheRelease) {
  static VirtualPad pad;
  Options o;
  o.smoke_frames = 60;
  o.each_frame = [](LauncherModel* m, int frame) {
    if (frame == 0) {
      pad.attach();
      m->page = 2;
      m->settings.port_kind[0] = 2;
    }
    if (frame == 1) pad.set(SDL_GAMEPAD_BUTTON_LEFT_STICK, true);  // no navigation meaning
    if (frame == 30) pad.set(SDL_GAMEPAD_BUTTON_LEFT_STICK, false);
  };
  // The first run finds the button, the second presses it.
  launcher_harness::Run r = launcher_harness::run(cwd, o);
  pad.detach();
  const auto map_all = r.find("Map All Bindings");
  ASSERT_EQ(map_all.size(), 1u) << "the gamepad table\n" << r.err;
  ASSERT_TRUE(r.find("Up").size() == 1) << "one binding button per input";
  const int cx = (int)((map_all[0].x0 + map_all[0].x1) / 2), cy = (int)((map_all[0].y0 + map_all[0].y1) / 2);
  o.script = "wait:2;click:" + std::to_string(cx) + "," + std::to_string(cy) + ";wait:100";
  // The scripted click moves the pointer: the pad must still count while the hidden window has
  // no focus.
  setenv("SDL_JOYSTICK_ALLOW_BACKGROUND_EVENTS", "1", 1);
  r = launcher_harness::run(cwd, o);
  unsetenv("SDL_JOYSTICK_ALLOW_BACKGROUND_EVENTS");
  pad.detach();
  const std::string release = "Release Button (Esc cancels, Backspace unbinds) \xE2\x80\x94 Map All";
  const std::string up = "Map an input to Up (Esc cancels, Backspace unbinds) \xE2\x80\x94 Map All";
  int first_release = -1, first_up = -1;
  for (const Item& i : r.items) {
    if (i.label == release && first_release < 0) first_release = i.frame;
    if (i.label == up && first_up < 0) first_up = i.frame;
  }
  ASSERT_GE(first_release, 2) << "Up came at frame " << first_up << "\n" << r.err;
  EXPECT_LT(first_release, 30) << "shown while the button is held";
  EXPECT_GE(first_up, 30) << "Up only once the pad is at rest";
  EXPECT_LT(first_up, 40);
}

}  // namespace
