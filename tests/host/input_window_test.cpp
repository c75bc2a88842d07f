// The demo in the real program, driven like a player drives it: keys typed through the X server
// (xdotool in a private Xvfb) and an SDL virtual gamepad, with no settings.toml, keybinds.ini or
// input.ini at the start. The program runs from a link in a fresh folder, so that folder is its
// data folder.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "tests/host/demo_support.h"

namespace {

using corvael_test::env;

bool on_path(const char* tool) {
  return std::system((std::string("command -v ") + tool + " > /dev/null 2>&1").c_str()) == 0;
}

int run_in(const std::string& dir, const std::string& command, std::string* output) {
  const std::string log = dir + "/run.log";
  const int rc = std::system(("cd '" + dir + "' && " + command + " > '" + log + "' 2>&1").c_str());
  *output = corvael_test::read_text(log);
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// Each line appears after the previous one.
void expect_in_order(const std::string& out, const std::vector<std::string>& lines) {
  size_t at = 0;
  for (const std::string& line : lines) {
    const size_t found = out.find(line, at);
    ASSERT_NE(found, std::string::npos) << "missing (in order): \"" << line << "\"\n" << out;
    at = found + line.size();
  }
}

std::string link_program(const corvael_test::TempDir& dir) {
  const std::string link = dir.file("corvael_probe");
  EXPECT_EQ(symlink(env("DEMO_PROBE").c_str(), link.c_str()), 0);
  return "./corvael_probe";
}

TEST(InputWindow, KeysThroughTheXServerDriveTheDemoAndInputIniAppears) {
  if (!on_path("xvfb-run") || !on_path("Xvfb")) GTEST_SKIP() << "xvfb-run / Xvfb not installed (package xvfb)";
  if (!on_path("xdotool")) GTEST_SKIP() << "xdotool not installed (package xdotool)";
  corvael_test::TempDir dir;
  const std::string program = link_program(dir);
  const std::string shot = dir.file("shot.png");
  std::string out;
  const int status = run_in(dir.path(),
                            "SDL_VIDEO_DRIVER=x11 SDL_AUDIO_DRIVER=dummy PSX_VSYNC=0 '" CORVAEL_XVFB_RUN "' -s '-screen 0 "
                            "1280x1024x24' '" + env("INPUT_WINDOW_SCRIPT") + "' " + program + " '" +
                                env("DEMO_BOOT_ROM") + "' '" + env("DEMO_DISC_CUE") + "' '" + shot + "'",
                            &out);
  ASSERT_EQ(status, 0) << out;
  expect_in_order(out, {"demo: palette 1", "demo: speed 3", "demo: speed 2", "shots=1 ok=1"});
  // The background of the shot is the second palette's (0x10, 0x20, 0x30 in 5-bit steps).
  std::vector<uint8_t> rgb;
  int w = 0, h = 0;
  ASSERT_TRUE(demo_png_read(shot, &rgb, &w, &h)) << shot;
  const uint8_t* p = &rgb[(size_t(h / 50) * w + w / 50) * 3];
  EXPECT_NEAR(p[0], 0x10, 8);
  EXPECT_NEAR(p[1], 0x21, 8);
  EXPECT_NEAR(p[2], 0x31, 8);
  // input.ini is written with the defaults, byte for byte; settings.toml is not written.
  EXPECT_EQ(corvael_test::read_text(dir.file("input.ini")),
            corvael_test::read_text(corvael_test::source_dir() + "/tests/host/data/input_default.ini"));
  EXPECT_NE(access(dir.file("keybinds.ini").c_str(), F_OK), -1);
  EXPECT_EQ(access(dir.file("settings.toml").c_str(), F_OK), -1);
}

TEST(InputWindow, VirtualGamepadSouthDoesWhatXDoes) {
  corvael_test::TempDir dir;
  const std::string program = link_program(dir);
  std::string out;
  const int status = run_in(dir.path(),
                            "SDL_VIDEO_DRIVER=offscreen SDL_AUDIO_DRIVER=dummy PSX_VSYNC=0 DEMO_VPAD_PRESS_FRAME=120 "
                            "DEMO_STOP_FRAME=200 " + program + " --no-launcher --bios '" + env("DEMO_BOOT_ROM") +
                                "' --disc '" + env("DEMO_DISC_CUE") + "'",
                            &out);
  ASSERT_EQ(status, 0) << out;
  expect_in_order(out, {"corvael runtime: opened controller for slot 1", "demo: palette 1"});
}

// Low-latency input: the South press is made in frame 120's hooks, after that frame's first pad
// sample. Read again after the pacing wait, it reaches the demo (which reads the pad right after
// each VBlank) before frame 121; without the second read only frame 121's own sample takes it.
// The key comes from settings.toml in the data folder; PSX_LOW_LATENCY_INPUT wins over it.
TEST(InputWindow, LowLatencyInputReadsThePadAgainAfterThePacingWait) {
  struct Case {
    const char* settings;  // settings.toml, or null for none
    const char* env;
    int seen_before;  // the vpad frame line the demo's "palette 1" comes before
  };
  const Case cases[] = {
      {nullptr, "", 121},                                                  // on by default
      {"[video]\nlow_latency_input = false\n", "", 122},                  // off: one frame later
      {"[video]\nlow_latency_input = false\n", "PSX_LOW_LATENCY_INPUT=1 ", 121},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.settings ? c.settings : "(no settings.toml)") + c.env);
    corvael_test::TempDir dir;
    const std::string program = link_program(dir);
    if (c.settings) corvael_test::write_file(dir.file("settings.toml"), std::string(c.settings));
    std::string out;
    const int status = run_in(dir.path(),
                              std::string("SDL_VIDEO_DRIVER=offscreen SDL_AUDIO_DRIVER=dummy PSX_VSYNC=0 ") + c.env +
                                  "DEMO_VPAD_PRESS_FRAME=120 DEMO_STOP_FRAME=130 " + program + " --no-launcher --bios '" +
                                  env("DEMO_BOOT_ROM") + "' --disc '" + env("DEMO_DISC_CUE") + "'",
                              &out);
    ASSERT_EQ(status, 0) << out;
    const std::string frame = "demo_probe: vpad frame ";
    expect_in_order(out, {"corvael runtime: opened controller for slot 1", frame + std::to_string(c.seen_before - 1),
                          "demo: palette 1", frame + std::to_string(c.seen_before)});
  }
}

}  // namespace
