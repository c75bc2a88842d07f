// Whole game sessions through gamerun_probe with the test ROM as the BIOS: headless (exit status
// and exit trace) and windowed under Xvfb (a real window; the picture read back from the renderer
// as the program's screenshot PNG).
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <cstring>

#include "support/test_support.h"

namespace {

using corvael_test::env;

// Runs a shell command in dir; returns the exit status and the output.
int run_in(const std::string& dir, const std::string& command, std::string* output) {
  const std::string log = dir + "/run.log";
  const std::string full = "cd '" + dir + "' && " + command + " > '" + log + "' 2>&1";
  const int rc = std::system(full.c_str());
  *output = corvael_test::read_text(log);
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

uint32_t be32(const uint8_t* p) { return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]; }

// Reads back a PNG of the writer's shape (IHDR, one IDAT of stored blocks, filter 0 rows).
bool decode_stored_png(const std::string& path, int* w, int* h, std::vector<uint8_t>* rgb) {
  std::vector<uint8_t> f;
  if (!corvael_test::read_file(path, f) || f.size() < 33) return false;
  *w = int(be32(&f[16]));
  *h = int(be32(&f[20]));
  size_t at = 33;
  if (std::memcmp(&f[at + 4], "IDAT", 4) != 0) return false;
  const uint32_t len = be32(&f[at]);
  const uint8_t* z = &f[at + 8];
  std::vector<uint8_t> raw;
  size_t o = 2;
  for (;;) {
    const bool last = z[o] & 1;
    const uint32_t n = z[o + 1] | (z[o + 2] << 8);
    raw.insert(raw.end(), z + o + 5, z + o + 5 + n);
    o += 5 + n;
    if (last || o >= len) break;
  }
  const size_t row = size_t(*w) * 3 + 1;
  if (raw.size() != row * size_t(*h)) return false;
  rgb->clear();
  for (int y = 0; y < *h; ++y) rgb->insert(rgb->end(), raw.begin() + y * row + 1, raw.begin() + (y + 1) * row);
  return true;
}

bool on_path(const char* tool) {
  const std::string c = std::string("command -v ") + tool + " > /dev/null 2>&1";
  return std::system(c.c_str()) == 0;
}

TEST(GameRun, HeadlessGuestThatExitsEndsWithZeroAndWritesExitTrace) {
  corvael_test::TempDir dir;
  std::string out;
  const int status = run_in(dir.path(), "'" + env("GAMERUN_PROBE") + "' --headless --bios '" + env("GAMERUN_ROM") + "'", &out);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("corvael: headless frontend enabled"), std::string::npos) << out;
  EXPECT_NE(out.find("corvael runtime: executing from PC=0xBFC00000"), std::string::npos) << out;
  EXPECT_NE(out.find("corvael runtime: execution completed"), std::string::npos) << out;
  const std::string trace = corvael_test::read_text(dir.file("psx_cps_exit_trace.json"));
  ASSERT_FALSE(trace.empty()) << out;
  EXPECT_EQ(trace.rfind("{\n  \"final_pc\": \"0x00000000\",", 0), 0u) << trace;
  // 40 stack words below the final stack pointer.
  size_t words = 0;
  for (size_t at = trace.find("\"addr\""); at != std::string::npos; at = trace.find("\"addr\"", at + 1)) ++words;
  EXPECT_EQ(words, 40u);
  // Headless frames are counted but never presented.
  EXPECT_NE(out.find("probe: status=0 shots=0"), std::string::npos) << out;
}

// A --bios that does not exist is named; without the built-in BIOS to fall back on the run ends.
TEST(GameRun, MissingBiosFailsWithStatusOne) {
  corvael_test::TempDir dir;
  std::string out;
  const int status = run_in(
      dir.path(), "'" + env("GAMERUN_PROBE") + "' --headless --no-openbios --bios '" + dir.file("none.bin") + "'", &out);
  EXPECT_EQ(status, 1);
  EXPECT_NE(out.find("BIOS Not Found: The BIOS file " + dir.file("none.bin") + " does not exist.\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("corvael: no BIOS selected; exiting."), std::string::npos) << out;
}

TEST(GameRun, WindowUnderXvfbShowsTheGuestPicture) {
  if (!on_path("xvfb-run") || !on_path("Xvfb")) GTEST_SKIP() << "xvfb-run / Xvfb not installed (package xvfb)";
  corvael_test::TempDir dir;
  // The screenshot goes into the test's output folder when ctest gives one, else the temp folder.
  const std::string out_dir = env("GAMERUN_SHOT_DIR").empty() ? dir.path() : env("GAMERUN_SHOT_DIR");
  const std::string shot = out_dir + "/gamerun_window.png";
  std::string out;
  const int status = run_in(dir.path(),
                            "SDL_VIDEO_DRIVER=x11 SDL_AUDIO_DRIVER=dummy PSX_VSYNC=0 '" CORVAEL_XVFB_RUN "' -s '-screen 0 1280x1024x24' '" +
                                env("GAMERUN_PROBE") + "' --bios '" + env("GAMERUN_ROM") + "' --shot '" + shot + "'",
                            &out);
  ASSERT_EQ(status, 0) << out;
  EXPECT_NE(out.find("probe: status=0 shots=1 ok=1"), std::string::npos) << out;
  int w = 0, h = 0;
  std::vector<uint8_t> rgb;
  ASSERT_TRUE(decode_stored_png(shot, &w, &h, &rgb)) << shot;
  // The 320 x 240 display fills the 640 x 480 logical size of the window's renderer: sample the
  // red field, the blue square (64..127) and the green bar (200..231), in display coordinates.
  auto at = [&](int dx, int dy) {
    const int x = dx * w / 320, y = dy * h / 240;
    const uint8_t* p = rgb.data() + (size_t(y) * w + x) * 3;
    return (uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | p[2];
  };
  EXPECT_EQ(at(20, 20), 0xFF0000u) << "red field";
  EXPECT_EQ(at(96, 96), 0x0000FFu) << "blue square";
  EXPECT_EQ(at(160, 215), 0x00FF00u) << "green bar";
}

// The software raster's picture goes to a plain window through SDL's own software renderer, so
// no OpenGL driver enters the process; SDL_RENDER_DRIVER in the environment still chooses.
TEST(GameRun, SoftwarePresentLoadsNoOpenGlDriverUnlessTheEnvironmentAsks) {
  if (!on_path("xvfb-run") || !on_path("Xvfb")) GTEST_SKIP() << "xvfb-run / Xvfb not installed (package xvfb)";
  struct Case {
    const char* env;
    const char* expect;
  } cases[] = {
      {"", "present=software gl_driver=0"},
      {"SDL_RENDER_DRIVER=opengl ", "present=opengl gl_driver=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env);
    corvael_test::TempDir dir;
    std::string out;
    const int status = run_in(dir.path(),
                              std::string(c.env) + "SDL_VIDEO_DRIVER=x11 SDL_AUDIO_DRIVER=dummy PSX_VSYNC=0 '" CORVAEL_XVFB_RUN
                                                   "' -s '-screen 0 1280x1024x24' '" +
                                  env("GAMERUN_PROBE") + "' --bios '" + env("GAMERUN_ROM") + "'",
                              &out);
    ASSERT_EQ(status, 0) << out;
    EXPECT_NE(out.find(c.expect), std::string::npos) << out;
  }
}

}  // namespace
