// The page loop and frame in a hidden window (Xvfb, llvmpipe) through the harness: the smoke
// limit and the start-up marks, the header's layout from the item dump, page forcing by the lobby,
// the commit window, keyboard and gamepad navigation, and a gamepad capture on a virtual pad.
#include <SDL3/SDL.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "host/host_ops.h"
#include "launcher/launcher_model.h"
#include "launcher_harness.h"
#include "launcher_ui/launcher_text.h"
#include <imgui.h>
#include <filesystem>
#include "modrt/launcher_ops.h"
#include "render_gl/gl_display.h"
#include <stb/stb_image.h>

namespace {

using launcher_harness::Options;

class Pages : public ::testing::Test {
 protected:
  void SetUp() override { GL_TEST_REQUIRE_DISPLAY(); }
  launcher_test::Cwd cwd;
};

TEST_F(Pages, SmokeFramesSwapThriceAndMarkInOrder) {
  Options o;
  o.smoke_frames = 3;
  launcher_harness::Run r = launcher_harness::run(cwd, o);
  EXPECT_EQ(r.frames, 3);
  EXPECT_EQ(r.result, 1) << "closed\n" << r.err;
  const char* order[] = {"mox:backend_run:begin", "mox:imgui_gl_ready", "mox:textures_loaded", "mox:fonts_built",
                         "mox:first_swap", "mox:action_requested", "mox:input_closed", "mox:backend_closed"};
  size_t last = 0;
  for (const char* mark : order) {
    const size_t at = r.mark(mark);
    ASSERT_NE(at, std::string::npos) << mark << "\n" << r.err;
    EXPECT_GT(at, last) << mark;
    last = at;
  }
  EXPECT_EQ(r.err.find("no flag sheet"), std::string::npos) << "the build made the sheet";
  EXPECT_NE(r.err.find("[mox] color emoji backend: none; flags: bundled sheet\n"), std::string::npos) << r.err;

  o.setup = [](LauncherModel* m) { m->resume_mode = 1; };
  r = launcher_harness::run(cwd, o);
  EXPECT_EQ(r.frames, 3);
  EXPECT_EQ(r.result, 0) << "a close in resume mode goes back to the game";
  EXPECT_EQ(r.out, "demo.cue");
}

TEST_F(Pages, AMissingFontFallsBackByName) {
  Options o;
  o.smoke_frames = 1;
  setenv("CORVAEL_TEST_BUILD_DIR_SAVED", std::getenv("CORVAEL_TEST_BUILD_DIR"), 1);
  setenv("CORVAEL_TEST_BUILD_DIR", cwd.at("nowhere").c_str(), 1);
  launcher_harness::Run r = launcher_harness::run(cwd, o);
  setenv("CORVAEL_TEST_BUILD_DIR", std::getenv("CORVAEL_TEST_BUILD_DIR_SAVED"), 1);
  EXPECT_EQ(r.result, 1);
  EXPECT_NE(r.err.find("[launcher] font " + cwd.at("nowhere") + "/assets/fonts/DejaVuSans.ttf not found, using the default\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("[mox] no flag sheet at assets/img/flags.png"), std::string::npos);
}

// A mod table with two enabled features, A and B.
struct Mods {
  static int count(void*) { return 2; }
  static int info(void*, int i, TamselLauncherCModFeature* out) {
    *out = TamselLauncherCModFeature{};
    std::snprintf(out->name, sizeof out->name, "%s", i == 0 ? "A" : "B");
    out->enabled = 1;
    return 1;
  }
  static ModLauncherOps table() {
    ModLauncherOps t{};
    t.mod_api_feature_count = count;
    t.mod_api_feature_info = info;
    return t;
  }
};

TEST_F(Pages, HeaderLayoutFromTheItemDump) {
  static ModLauncherOps mods = Mods::table();
  Options o;
  const std::string shot = cwd.at("dashboard.png");
  o.script = "wait:2;shot:" + shot + ";wait:0";
  o.smoke_frames = 5;
  o.setup = [](LauncherModel* m) { m->mod_host = &mods; };
  o.config = [](LauncherHostConfig* c) { c->assist_tools = 0; };  // the host's switch off
  launcher_harness::Run r = launcher_harness::run(cwd, o);
  ASSERT_EQ(r.frames, 5);
  const auto settings = r.find("Settings"), mods_button = r.find("Mods");
  ASSERT_EQ(settings.size(), 1u) << r.err;
  ASSERT_EQ(mods_button.size(), 1u);
  EXPECT_FLOAT_EQ(settings[0].width(), 110);
  EXPECT_FLOAT_EQ(settings[0].height(), 34);
  EXPECT_FLOAT_EQ(mods_button[0].x0 - settings[0].x1, 6) << "6 apart";
  EXPECT_FLOAT_EQ(mods_button[0].x1, 1100 - 24) << "right-aligned in the content region";
  EXPECT_TRUE(r.find("< Back").empty());
  EXPECT_TRUE(r.find("Assist Tools").empty()) << "offered by its switch only";
  EXPECT_TRUE(r.find("Credits").empty()) << "offered with a credits text only";
  const auto brand = r.find("brand");
  ASSERT_EQ(brand.size(), 1u) << "the build made brand_psx.tga (300 x 60)";
  EXPECT_FLOAT_EQ(brand[0].width(), 130);
  EXPECT_FLOAT_EQ(brand[0].height(), 26);
  const auto play = r.find("PLAY");
  ASSERT_EQ(play.size(), 1u);
  EXPECT_TRUE(play[0].disabled) << "no disc is selected (demo.cue does not exist here)";

  // Coarse pixel checks on the shot: the backdrop, a header button's face, the brand mark.
  int w = 0, h = 0, n = 0;
  unsigned char* px = stbi_load(shot.c_str(), &w, &h, &n, 3);
  ASSERT_NE(px, nullptr) << r.err;
  ASSERT_EQ(w, 1100);
  auto at = [&](float x, float y) { return px + ((size_t)y * w + (size_t)x) * 3; };
  const unsigned char* back = at(5, 3);
  EXPECT_LT(back[0] + back[1] + back[2], 3 * 40) << "a dark backdrop";
  const unsigned char* face = at(settings[0].x0 + 3, settings[0].y1 - 3);
  EXPECT_GT(face[0] + face[1] + face[2], back[0] + back[1] + back[2] + 15) << "the button face is lighter";
  int lit = 0;
  for (float x = brand[0].x0; x < brand[0].x1; x += 2) {
    const unsigned char* p = at(x, (brand[0].y0 + brand[0].y1) / 2);
    lit += p[0] + p[1] + p[2] > 300;
  }
  EXPECT_GT(lit, 5) << "the brand mark is drawn";
  stbi_image_free(px);
}

TEST_F(Pages, EveryHeaderButtonByItsFlag) {
  static ModLauncherOps mods = Mods::table();
  Options o;
  o.smoke_frames = 3;
  o.setup = [](LauncherModel* m) {
    m->mod_host = &mods;
    m->assist_tools_offered = 1;
    m->credits_text = "Made by us.";
  };
  launcher_harness::Run r = launcher_harness::run(cwd, o);
  const char* order[] = {"Settings", "Mods", "Assist Tools", "Credits"};
  float x = 0;
  for (const char* label : order) {
    const auto b = r.find(label);
    ASSERT_EQ(b.size(), 1u) << label;
    EXPECT_FLOAT_EQ(b[0].width(), 110) << label;
    if (x > 0) {
      EXPECT_FLOAT_EQ(b[0].x0 - x, 6) << label;
    }
    x = b[0].x1;
  }
  EXPECT_FLOAT_EQ(x, 1100 - 24);
}

TEST_F(Pages, BackButtonTargets) {
  const struct {
    int page, want;
  } cases[] = {{9, 8}, {5, 0}, {1, 0}};
  for (const auto& c : cases) {
    static int start_page;
    start_page = c.page;
    Options o;
    o.script = "wait:3;press:< Back;wait:3";
    o.setup = [](LauncherModel* m) { m->page = start_page; };
    launcher_harness::Run r = launcher_harness::run(cwd, o);
    ASSERT_FALSE(r.pages.empty());
    const auto back = r.find("< Back", 1);
    ASSERT_EQ(back.size(), 1u) << c.page;
    EXPECT_FLOAT_EQ(back[0].x1, 1076);
    EXPECT_EQ(r.pages.back(), c.want) << c.page;
  }
}

// A close that arrives with a requested play keeps the play; only a loop left without any
// action becomes "closed".
TEST_F(Pages, ACloseDoesNotOverwriteARequestedAction) {
  Options o;
  o.smoke_frames = 20;
  o.each_frame = [](LauncherModel* m, int frame) {
    if (frame == 0) {
      SDL_Event quit{};
      quit.type = SDL_EVENT_QUIT;
      SDL_PushEvent(&quit);
    }
    if (frame == 1) m->requested_action = 1;
  };
  launcher_harness::Run r = launcher_harness::run(cwd, o);
  EXPECT_EQ(r.frames, 2);
  EXPECT_EQ(r.result, 0) << "play\n" << r.err;
  EXPECT_EQ(r.out, "demo.cue");
}

TEST_F(Pages, SignInPageNamesABrowserSignIn) {
  Options o;
  o.smoke_frames = 2;
  o.setup = [](LauncherModel* m) { m->page = 9; };
  launcher_harness::Run r = launcher_harness::run(cwd, o);
  EXPECT_EQ(r.find("Browser sign-in", 1).size(), 1u);
}

// A registered flag becomes a colour glyph of the atlas on the next build; a merged symbol font
// supplies its ranges.
TEST_F(Pages, FlagsBecomeColourGlyphs) {
  static float advance = 0;
  static bool star = false;
  Options o;
  const std::string shot = cwd.at("flag.png");
  o.script = "wait:3;shot:" + shot;
  o.smoke_frames = 6;
  o.each_frame = [](LauncherModel*, int frame) {
    if (frame >= 2) {  // the placeholder drawn large enough to see, at (500, 400)
      char text[5];
      const uint32_t cp = kEmojiPlaceholderBase;
      text[0] = (char)(0xF0 | (cp >> 18));
      text[1] = (char)(0x80 | ((cp >> 12) & 0x3F));
      text[2] = (char)(0x80 | ((cp >> 6) & 0x3F));
      text[3] = (char)(0x80 | (cp & 0x3F));
      text[4] = 0;
      ImGui::GetForegroundDrawList()->AddText(ImVec2(500, 400), IM_COL32_WHITE, text);
    }
    if (frame == 0) {
      char out[1024];
      emoji_text_prepare("\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA", out, 18);  // DE: in the build's sheet
    }
    if (frame == 3) {
      const ImFontGlyph* g = ImGui::GetFontBaked()->FindGlyphNoFallback((ImWchar)kEmojiPlaceholderBase);
      advance = g ? g->AdvanceX : 0;
      star = ImGui::GetFontBaked()->FindGlyphNoFallback((ImWchar)0x2B50) != nullptr;
    }
  };
  launcher_harness::Run r = launcher_harness::run(cwd, o);
  ASSERT_EQ(emoji_glyphs().size(), 1u);
  EXPECT_TRUE(emoji_glyphs()[0].ready);
  EXPECT_EQ(emoji_glyphs()[0].width, 24) << "a 20 x 15 cell at 18 pixels";
  EXPECT_FLOAT_EQ(advance, 25) << "the glyph's advance is its width + 1";
  if (std::filesystem::exists(std::string(std::getenv("CORVAEL_TEST_BUILD_DIR")) +
                              "/assets/fonts/NotoSansSymbols2-Regular.ttf")) {
    EXPECT_TRUE(star) << "U+2B50 from the merged symbol font";
  }
  clear_emoji_glyphs();
  // The glyph is drawn in its own colours: the cell's top band is yellow.
  int w = 0, h = 0, n = 0;
  unsigned char* px = stbi_load(shot.c_str(), &w, &h, &n, 3);
  ASSERT_NE(px, nullptr) << r.err;
  int yellow = 0;
  for (int y = 398; y < 412; ++y)
    for (int x = 498; x < 530; ++x) {
      const unsigned char* p = px + ((size_t)y * w + x) * 3;
      yellow += p[0] > 200 && p[1] > 150 && p[2] < 90;
    }
  stbi_image_free(px);
  EXPECT_GT(yellow, 20);
}

int lobby_flag = 0;
int in_lobby(void*) { return lobby_flag; }

TEST_F(Pages, TheLobbyForcesItsPageAndLeavingReturnsToNetplay) {
  static HostOps host{};
  host.in_lobby = in_lobby;
  static ModLauncherOps mods = Mods::table();
  Options o;
  o.smoke_frames = 6;
  o.each_frame = [](LauncherModel* m, int frame) {
    if (frame == 0) {
      m->lobby_enabled = 1;
      m->hostops = &host;
      m->mod_host = &mods;
    }
    lobby_flag = frame < 3 ? 1 : 0;
  };
  launcher_harness::Run r = launcher_harness::run(cwd, o);
  ASSERT_EQ(r.pages.size(), 6u);
  EXPECT_EQ(r.pages[1], 7) << "in a lobby any page becomes the lobby's";
  EXPECT_EQ(r.pages[4], 3) << "leaving returns to Netplay";
  EXPECT_EQ(r.find("Mods: A +1 more", 2).size(), 1u);
}

// A commit job that takes a while: the launcher shows the commit window and closes after it.
struct SlowCommit {
  static int commit(void*, const char*) {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    return 1;
  }
  static int check(void*, const char*, const char*, int) { return 0; }
  static const char* token(void*) { return "plan"; }
};

TEST_F(Pages, ACloseDuringACommitWaitsForTheJob) {
  static ModLauncherOps mods{};
  mods.mod_api_commit = SlowCommit::commit;
  mods.commit_in_background = 1;
  mods.check_background_commit = SlowCommit::check;
  mods.background_commit_name = SlowCommit::token;
  Options o;
  o.smoke_frames = 3;
  o.setup = [](LauncherModel* m) {
    m->mod_host = &mods;
    std::snprintf(m->content_path, sizeof m->content_path, "%s", "game.cue");
  };
  launcher_harness::Run r = launcher_harness::run(cwd, o);
  EXPECT_GT(r.frames, 4) << "frames go on while the job runs";
  EXPECT_FALSE(r.find("Preparing your game...", 1).empty());
  EXPECT_FALSE(r.find("Closing when preparation finishes.").empty());
  EXPECT_EQ(r.result, 1) << "closed after the job\n" << r.err;
}

TEST_F(Pages, KeyboardReachesSettingsAndBack) {
  Options o;
  // A keyboard page switch leaves the cursor on the new page's first header button, "< Back".
  o.script = "wait:3;key:tab;wait:3;key:down;wait:3;key:up;wait:3;key:return;wait:4;key:return;wait:4";
  launcher_harness::Run r = launcher_harness::run(cwd, o);
  ASSERT_GT(r.pages.size(), 10u);
  bool reached = false;
  for (int p : r.pages) reached |= p == 1;
  EXPECT_TRUE(reached) << "Tab then Return opens Settings";
  EXPECT_EQ(r.pages.back(), 0) << "and Return on it comes back";
}

// A virtual gamepad (SDL's own): navigation and a capture.
using launcher_harness::VirtualPad;

TEST_F(Pages, AVirtualPadNavigatesAndItsDpadUpBindsInputZero) {
  static VirtualPad pad;
  static std::string before;
  Options o;
  o.smoke_frames = 40;
  o.config = [](LauncherHostConfig* c) { c->assist_tools = 0; };  // Settings is the header's last button
  // Frame 0 attaches the pad; a press arms navigation; then D-pad and A reach Settings; A on
  // "< Back" returns.
  o.each_frame = [](LauncherModel* m, int frame) {
    // From PLAY, up reaches the page body, up again the header's Settings; the new page puts the
    // cursor on its "< Back".
    const int press[][2] = {{3, SDL_GAMEPAD_BUTTON_SOUTH}, {6, SDL_GAMEPAD_BUTTON_DPAD_UP},
                            {9, SDL_GAMEPAD_BUTTON_DPAD_UP}, {12, SDL_GAMEPAD_BUTTON_SOUTH},
                            {15, SDL_GAMEPAD_BUTTON_SOUTH}};
    if (frame == 0) pad.attach();
    for (const auto& p : press) {
      if (frame == p[0]) pad.set(p[1], true);
      if (frame == p[0] + 2) pad.set(p[1], false);
    }
    if (frame == 21) {
      m->settings.port_kind[0] = 2;
      m->gamepad_instance[0] = (int32_t)pad.id;
      before = m->pad_binding_texts[0][0];
      model_begin_pad_capture(m, 0);
      pad.set(SDL_GAMEPAD_BUTTON_SOUTH, true);  // not the D-pad: refused
    }
    if (frame == 24) pad.set(SDL_GAMEPAD_BUTTON_DPAD_UP, true);
    if (frame == 26) pad.set(SDL_GAMEPAD_BUTTON_DPAD_UP, false);
    if (frame == 30 && !m->capture_active) before += "|bound:" + std::string(m->pad_binding_texts[0][0]);
  };
  launcher_harness::Run r = launcher_harness::run(cwd, o);
  pad.detach();
  ASSERT_EQ(r.frames, 40);
  bool reached = false;
  for (int i = 0; i < 20 && i < (int)r.pages.size(); ++i) reached |= r.pages[(size_t)i] == 1;
  EXPECT_TRUE(reached) << "the pad opened Settings";
  EXPECT_EQ(r.pages[20], 0) << "and came back";
  EXPECT_NE(before.find("|bound:"), std::string::npos) << "D-pad up ended the capture: " << before;
}

}  // namespace

namespace {

// Pages a new user opens with neither a lobby nor a gamepad, in the real window: the Netplay mode
// page draws without Dear ImGui's error box (its pure-red outline), the Lobby page says there is
// no lobby and offers a way back, and a gamepad player with no gamepad present reads "not
// connected".
TEST_F(Pages, WithoutALobbyOrAGamepadThePagesSayWhy) {
  Options o;
  const std::string shot = cwd.at("netplay_mode.png");
  o.script = "wait:2;view:netplay_mode;wait:4;shot:" + shot + ";wait:0";
  o.smoke_frames = 10;
  launcher_harness::Run r = launcher_harness::run(cwd, o);
  ASSERT_FALSE(r.find("NETPLAY").empty()) << r.err;
  int w = 0, h = 0, n = 0;
  unsigned char* px = stbi_load(shot.c_str(), &w, &h, &n, 3);
  ASSERT_NE(px, nullptr) << r.err;
  int red = 0;
  for (int i = 0; i < w * h; ++i) red += px[3 * i] > 200 && px[3 * i + 1] < 60 && px[3 * i + 2] < 60;
  stbi_image_free(px);
  EXPECT_LT(red, 50) << "no error box outline";

  Options lobby;
  lobby.script = "wait:2;view:lobby;wait:4";
  lobby.smoke_frames = 8;
  r = launcher_harness::run(cwd, lobby);
  EXPECT_FALSE(r.find("You are not in a lobby. Lobbies are hosted and joined from the Netplay page.").empty()) << r.err;
  EXPECT_FALSE(r.find("lobby:< Back").empty());

  Options pad;
  pad.smoke_frames = 6;
  pad.setup = [](LauncherModel* m) { m->settings.port_kind[0] = 2; };
  r = launcher_harness::run(cwd, pad);
  // Player 1 on any gamepad with none present still plays from the keyboard, and says so; its
  // source list offers the way back to any gamepad.
  EXPECT_FALSE(r.find("keyboard, no gamepad").empty()) << r.err;
  EXPECT_TRUE(r.find("not connected").empty());
  EXPECT_TRUE(r.find("connected").empty());
}

}  // namespace
