// The launcher entry: the launch-record hand-off and its answer file on real files, the
// remembered window size, the window's placement rule, and run_window itself in a hidden SDL
// window with GL 3.3 core on llvmpipe under Xvfb, driven by the automation script.
#include <stdlib.h>

#include <SDL3/SDL.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <stb/stb_image.h>

#include "config/atomic_file.h"
#include "host/host_ops.h"
#include "launcher/launcher_platform.h"
#include "launcher/launcher_script.h"
#include "launcher/launcher_settings.h"
#include "launcher/launcher_window.h"
#include "launcher_fixture.h"
#include "lobby/lobby_page_ops.h"
#include "render_gl/gl_display.h"

namespace fs = std::filesystem;

namespace {


// ---- answer file and hand-off ------------------------------------------------------------------

TEST(LauncherAnswer, SuccessIsExactAndRefusalsAreEscaped) {
  char out[256];
  launcher_answer_text(nullptr, out, sizeof out);
  EXPECT_STREQ(out, "{\"ok\":true}\n");
  const struct {
    const char* why;
    const char* want;
  } cases[] = {
      {"say \"no\"\\ now\nend", "{\"ok\":false,\"why\":\"say \\\"no\\\"\\\\ now end\"}\n"},
      {"caf\xc3\xa9 \xe2\x82\xac", "{\"ok\":false,\"why\":\"caf\xc3\xa9 \xe2\x82\xac\"}\n"},  // valid UTF-8 kept
      {"a\xff" "b\xc3", "{\"ok\":false,\"why\":\"a\xef\xbf\xbd" "b\xef\xbf\xbd\"}\n"},     // stray bytes: U+FFFD
      {"\xed\xa0\x80", "{\"ok\":false,\"why\":\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\"}\n"},  // a surrogate
  };
  for (const auto& c : cases) {
    launcher_answer_text(c.why, out, sizeof out);
    EXPECT_STREQ(out, c.want) << c.why;
  }
}

struct FakeHost {
  int refuse = 0;
  const char* reason = "";
  int accepted_calls = 0;
  int reset_calls = 0;
  size_t seen_length = 0;
  int settle = 1;
};
FakeHost g_host;

int fake_accept(void*, const char* text, char* why, size_t size) {
  ++g_host.accepted_calls;
  g_host.seen_length = std::strlen(text);
  std::snprintf(why, size, "%s", g_host.reason);
  return g_host.refuse;
}
int fake_launch(void*, NetplayLaunchSettings* l) {
  if (!g_host.settle) return 0;
  l->active = 1;
  l->local_slot = 2;
  l->session_id = 77;
  l->seats = 3;
  std::snprintf(l->peer, sizeof l->peer, "127.0.0.1:7000");
  return 1;
}
void fake_reset(void*) { ++g_host.reset_calls; }

class Handoff : public ::testing::Test {
 protected:
  corvael_test::TempDir dir;
  HostOps ops{};
  LauncherHostConfig cfg{};
  std::string record = (fs::path(dir.path()) / "launch.json").string();
  void SetUp() override {
    g_host = FakeHost{};
    ops.accept_launch_record = fake_accept;
    ops.launch_from_lobby = fake_launch;
    ops.reset_session = fake_reset;
    cfg.host_ops = &ops;
  }
  void write_record(size_t bytes) {
    std::ofstream f(record, std::ios::binary);
    f << std::string(bytes, 'x');
  }
  int run(LauncherSettings* s, char* out, size_t size) {
    setenv("TAMSEL_NETPLAY_LAUNCH", record.c_str(), 1);
    const int r = run_window("T", s, &cfg, "game.cue", out, size);
    EXPECT_EQ(std::getenv("TAMSEL_NETPLAY_LAUNCH"), nullptr) << "a rematch must not see the record again";
    return r;
  }
  std::string answer() { return corvael_test::read_text(record + ".status"); }
};

TEST_F(Handoff, AcceptedRecordFillsTheMatchAndAnswersOk) {
  write_record(4194304);
  LauncherSettings s{};
  char out[64] = "unchanged";
  testing::internal::CaptureStderr();
  EXPECT_EQ(run(&s, out, sizeof out), 0);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(g_host.seen_length, 4194304u) << "exactly 4 MiB is read";
  EXPECT_EQ(g_host.reset_calls, 1);
  EXPECT_EQ(s.netplay.enabled, 1);
  EXPECT_EQ(s.netplay.slot, 2);
  EXPECT_EQ(s.netplay.session_id, 77u);
  EXPECT_STREQ(s.netplay.peer, "127.0.0.1:7000");
  EXPECT_STREQ(out, "game.cue");
  EXPECT_EQ(answer(), "{\"ok\":true}\n");
  const std::string line = "netplay handoff: " + record + " -> slot 2\n";
  std::string rest = err;
  const size_t at = rest.find(line);
  EXPECT_NE(at, std::string::npos) << err;
  if (at != std::string::npos) rest.erase(at, line.size());  // the temporary folder's name may hold any digits
  EXPECT_EQ(rest.find("77"), std::string::npos) << "the session id keys the session: " << err;
  for (const auto& e : fs::directory_iterator(fs::path(record).parent_path()))  // no temporary left behind
    EXPECT_EQ(e.path().filename().string().rfind(kTemporaryPrefix, 0), std::string::npos) << e.path();
}

TEST_F(Handoff, FailuresAnswerWhyAndLeaveTheSettings) {
  struct Case {
    const char* name;
    size_t bytes;  // (size_t)-1: no file
    int refuse;
    const char* reason;
    int settle;
    bool with_ops;
    std::string want;
  };
  const std::string r = record;
  const Case cases[] = {
      {"empty", 0, 0, "", 1, true, "the launch record " + r + " is empty or too large"},
      {"too large", 4194305, 0, "", 1, true, "the launch record " + r + " is empty or too large"},
      {"missing", (size_t)-1, 0, "", 1, true, "cannot read the launch record " + r},
      {"refused", 10, 1, "bad \"seat\"", 1, true, "bad \\\"seat\\\""},
      {"refused silently", 10, 1, "", 1, true, "the game refused the launch record"},
      {"not settled", 10, 0, "", 0, true, "the game could not settle the match"},
      {"no host ops", 10, 0, "", 1, false,
       "this build of the game cannot start a match it did not negotiate itself; update the game"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(record);
    if (c.bytes != (size_t)-1) write_record(c.bytes);
    g_host.refuse = c.refuse;
    g_host.reason = c.reason;
    g_host.settle = c.settle;
    cfg.host_ops = c.with_ops ? &ops : nullptr;
    LauncherSettings s{};
    s.volume = 33;
    s.netplay.enabled = 5;
    char out[16] = "keep";
    testing::internal::CaptureStderr();
    EXPECT_EQ(run(&s, out, sizeof out), 4) << "a refused record is not a closed launcher";
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(answer(), "{\"ok\":false,\"why\":\"" + c.want + "\"}\n");
    EXPECT_NE(err.find("netplay handoff: "), std::string::npos) << err;
    EXPECT_EQ(s.netplay.enabled, 5) << "a failed hand-off leaves the caller's record";
    EXPECT_STREQ(out, "keep");
  }
}

// ---- size file and placement -------------------------------------------------------------------

TEST(LauncherWindowSize, SizeFileRules) {
  char path[1024];
  ASSERT_TRUE(launcher_window_size_file("/a/b/config.ini", path, sizeof path));
  EXPECT_STREQ(path, "/a/b/launcher-window.ini");
  ASSERT_TRUE(launcher_window_size_file("C:\\x/y\\config.ini", path, sizeof path));
  EXPECT_STREQ(path, "C:\\x/y\\launcher-window.ini");
  ASSERT_TRUE(launcher_window_size_file("config.ini", path, sizeof path));
  EXPECT_STREQ(path, "launcher-window.ini") << "no separator: the working directory";
  EXPECT_FALSE(launcher_window_size_file(nullptr, path, sizeof path));
  EXPECT_FALSE(launcher_window_size_file((std::string(1004, 'd') + "/c.ini").c_str(), path, sizeof path));

  corvael_test::TempDir dir;
  const std::string file = (fs::path(dir.path()) / "launcher-window.ini").string();
  const struct {
    const char* width;
    int want_w, want_h;
  } cases[] = {{"1200", 1200, 700}, {"199", 1100, 880}, {"1100abc", 1100, 880},
               {"1150 \r", 1150, 700}, {"16385", 1100, 880}, {"", 1100, 880}};
  for (const auto& c : cases) {
    std::ofstream(file, std::ios::binary) << "# x\nlogical_width=" << c.width << "\nlogical_height=700\n";
    int w = 0, h = 0;
    launcher_read_window_size(file.c_str(), &w, &h);
    EXPECT_EQ(w, c.want_w) << c.width;
    EXPECT_EQ(h, c.want_h) << c.width;
  }
  int w = 0, h = 0;
  launcher_read_window_size((file + ".none").c_str(), &w, &h);
  EXPECT_EQ(w * 10000 + h, 1100 * 10000 + 880);
}

TEST(LauncherWindowSize, InitialSizeFitsTheRoom) {
  const struct {
    int aw, ah, want_w, want_h;
  } cases[] = {{1000, 700, 820, 636}, {2000, 2000, 1100, 880}, {0, 0, 1100, 880}, {60, 60, 1100, 880},
               {700, 500, 545, 436}};
  for (const auto& c : cases) {
    int w = 0, h = 0;
    platform_initial_size(1100, 880, c.aw, c.ah, &w, &h);
    EXPECT_EQ(w, c.want_w) << c.aw << "x" << c.ah;
    EXPECT_EQ(h, c.want_h) << c.aw << "x" << c.ah;
  }
}

// ---- the window under Xvfb ---------------------------------------------------------------------

class Window : public ::testing::Test {
 protected:
  void SetUp() override {
    GL_TEST_REQUIRE_DISPLAY();
    setenv("QDV_TEST_HIDDEN", "1", 1);
  }
  void TearDown() override {
    for (const char* v : {"QDV_SCRIPT", "QDV_TEST_HIDDEN", "QDV_FORCE_SCALE", "QDV_FORCE_USABLE_BOUNDS"}) unsetenv(v);
  }
};

TEST_F(Window, PlacementAndForcedScale) {
  setenv("QDV_SCRIPT", "quit", 1);
  LauncherPlatform p;
  setenv("QDV_FORCE_USABLE_BOUNDS", "2000x2000", 1);
  ASSERT_TRUE(platform_open(&p, nullptr, 1100, 880));
  EXPECT_EQ(p.logical_width, 1100);
  EXPECT_EQ(p.logical_height, 880);
  platform_close(&p);
  EXPECT_EQ(p.window, nullptr);

  setenv("QDV_FORCE_USABLE_BOUNDS", "1000x700", 1);
  ASSERT_TRUE(platform_open(&p, nullptr, 1100, 880));
  EXPECT_LE(p.logical_width, 1000 - 32) << "clipped to the free room";
  EXPECT_LE(p.logical_height, 700 - 32);
  platform_close(&p);

  unsetenv("QDV_FORCE_USABLE_BOUNDS");
  ASSERT_TRUE(platform_open(&p, nullptr, 0, 300));  // a side of 0: no fitting, still a window
  platform_close(&p);
  ASSERT_TRUE(platform_open(&p, nullptr, 640, 480));
  setenv("QDV_FORCE_SCALE", "2", 1);
  platform_refresh_metrics(&p);
  EXPECT_FLOAT_EQ(p.display_scale, 2.0f);
  EXPECT_EQ(p.logical_width, p.pixel_width / 2);
  EXPECT_FLOAT_EQ(p.ui_scale, 2.0f);
  setenv("QDV_FORCE_SCALE", "5", 1);
  platform_refresh_metrics(&p);
  EXPECT_FLOAT_EQ(p.ui_scale, 1.0f) << "5 is out of range";
  EXPECT_EQ(p.logical_width, p.pixel_width);
  platform_close(&p);
}

TEST_F(Window, ScriptedRunShootsTheFrameAndClosing) {
  launcher_test::Cwd cwd;
  LauncherHostConfig cfg = launcher_test::host_config();
  const std::string config_ini = cwd.at("config.ini");
  cfg.hotkey_map_path = config_ini.c_str();
  const std::string shot = cwd.at("a.png");
  setenv("QDV_SCRIPT", ("view:settings; wait:3;shot:" + shot).c_str(), 1);
  setenv("QDV_FORCE_USABLE_BOUNDS", "2000x2000", 1);
  LauncherSettings s{};
  s.volume = 41;
  s.netplay.enabled = 1;
  char out[64] = "keep";
  testing::internal::CaptureStderr();
  const int r = run_window("Launcher test", &s, &cfg, "demo.cue", out, sizeof out);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(r, 1) << "the end of the script closes the launcher\n" << err;
  EXPECT_NE(err.find("[dbg] script: 3 commands\n"), std::string::npos) << err;
  EXPECT_NE(err.find("[dbg] shot -> " + shot + " (1100x880)"), std::string::npos) << err;
  EXPECT_EQ(s.volume, 41) << "the settings come back whole";
  EXPECT_EQ(s.netplay.enabled, 0) << "closing clears the match";
  EXPECT_STREQ(out, "keep");
  EXPECT_EQ(corvael_test::read_text(cwd.at("launcher-window.ini")),
            "# Launcher dimensions in logical UI units.\nlogical_width=1100\nlogical_height=880\n");
  int w = 0, h = 0, n = 0;
  unsigned char* px = stbi_load(shot.c_str(), &w, &h, &n, 3);
  ASSERT_NE(px, nullptr);
  EXPECT_EQ(w, 1100);
  EXPECT_EQ(h, 880);
  const unsigned char* c = px + ((size_t)3 * w + 5) * 3;  // the backdrop's top edge: the background colour
  EXPECT_NEAR(c[0], 10, 2);
  EXPECT_NEAR(c[1], 12, 2);
  EXPECT_NEAR(c[2], 20, 2);
  stbi_image_free(px);
}

TEST_F(Window, ScriptLimitsAndUnknownLines) {
  launcher_test::Cwd cwd;
  LauncherHostConfig cfg = launcher_test::host_config();
  cfg.hotkey_map_path = nullptr;
  std::string script = "key:NoSuchKeyName;frobnicate;";
  for (int i = 0; i < 68; ++i) script += "wait:0;";
  script += "quit";
  setenv("QDV_SCRIPT", script.c_str(), 1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(run_window(nullptr, nullptr, &cfg, nullptr, nullptr, 0), 1);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[dbg] script: 64 commands\n"), std::string::npos) << err;
  EXPECT_NE(err.find("[dbg] unknown key: NoSuchKeyName\n"), std::string::npos) << err;
  EXPECT_NE(err.find("[dbg] unknown command: frobnicate\n"), std::string::npos) << "the script goes on: " << err;
}

// Step by step: the page switches on the first step, the shot is taken on the sixth, the end
// asks to close one step after the last command; without a model a click runs, a view waits.
TEST_F(Window, StepsOneCommandAFrame) {
  corvael_test::TempDir dir;
  const std::string shot = (fs::path(dir.path()) / "s.png").string();
  setenv("QDV_SCRIPT", ("click:5,5;view:settings; wait:3;shot:" + shot).c_str(), 1);
  LauncherPlatform p;
  ASSERT_TRUE(platform_open(&p, nullptr, 320, 240));
  LauncherHostConfig cfg = launcher_test::host_config();
  auto m = launcher_test::model_of(cfg);
  testing::internal::CaptureStderr();
  launcher_script_load();
  EXPECT_FALSE(launcher_script_step_early(&p)) << "the click runs without a model";
  EXPECT_FALSE(launcher_script_step_early(&p)) << "the view waits for a model";
  SDL_Event e;
  int clicks = 0;
  while (SDL_PollEvent(&e))
    if (e.type == SDL_EVENT_MOUSE_BUTTON_DOWN && e.button.x == 5.0f && e.button.clicks == 1) ++clicks;
  EXPECT_EQ(clicks, 1);
  int shot_step = 0, close_step = 0;
  for (int step = 1; step <= 10 && !m->requested_action; ++step) {
    launcher_script_step(&p, m.get());
    if (step == 1) {
      EXPECT_EQ(m->page, 1);
    }
    if (!shot_step && fs::exists(shot)) shot_step = step;
    if (m->requested_action) close_step = step;
  }
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(shot_step, 6);
  EXPECT_EQ(close_step, 7);
  EXPECT_EQ(m->requested_action, 2);
  platform_close(&p);
}

}  // namespace
