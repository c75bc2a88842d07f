// The program with the boot ROM and the demo disc as a child process: in a real window under Xvfb
// (the window's picture as the program's screenshot, compared with a golden image within a small
// tolerance) and with SDL's disk audio driver (the first note of the tune). A failing comparison
// writes the actual picture and a difference image into the test's output folder.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "tests/host/demo_support.h"

namespace {

using corvael_test::env;

bool on_path(const char* tool) {
  const std::string c = std::string("command -v ") + tool + " > /dev/null 2>&1";
  return std::system(c.c_str()) == 0;
}

int run_in(const std::string& dir, const std::string& command, std::string* output) {
  const std::string log = dir + "/run.log";
  const int rc = std::system(("cd '" + dir + "' && " + command + " > '" + log + "' 2>&1").c_str());
  *output = corvael_test::read_text(log);
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

std::string out_dir() { return env("DEMO_OUT_DIR").empty() ? std::string(".") : env("DEMO_OUT_DIR"); }

std::string program_args(bool disc) {
  std::string a = "'" + env("DEMO_PROBE") + "' --no-launcher --bios '" + env("DEMO_BOOT_ROM") + "'";
  if (disc) a += " --disc '" + env("DEMO_DISC_CUE") + "'";
  return a;
}

TEST(DemoWindow, SpinningCubeInTheWindowMatchesTheGoldenImage) {
  if (!on_path("xvfb-run") || !on_path("Xvfb")) GTEST_SKIP() << "xvfb-run / Xvfb not installed (package xvfb)";
  corvael_test::TempDir dir;
  const std::string shot = dir.file("window.png");
  std::string out;
  // Frame 129: the boot ROM starts the demo from the disc at about frame 35.
  const int status = run_in(dir.path(),
                            "SDL_VIDEO_DRIVER=x11 SDL_AUDIO_DRIVER=dummy PSX_VSYNC=0 DEMO_SHOT='" + shot +
                                "' DEMO_SHOT_FRAME=129 DEMO_STOP_FRAME=139 '" CORVAEL_XVFB_RUN "' -s '-screen 0 1280x1024x24' " +
                                program_args(true),
                            &out);
  ASSERT_EQ(status, 0) << out;
  ASSERT_NE(out.find("shots=1 ok=1"), std::string::npos) << out;
  std::vector<uint8_t> rgb;
  int w = 0, h = 0;
  ASSERT_TRUE(demo_png_read(shot, &rgb, &w, &h)) << shot;
  const std::string golden = corvael_test::source_dir() + "/tests/host/data/demo_window.png";
  const std::string failure = demo_window_compare(rgb, w, h, golden, out_dir() + "/demo_window");
  EXPECT_EQ(failure, "");
}

TEST(DemoAudio, FirstNoteOfTheTuneIsC5) {
#ifdef CORVAEL_SANITIZED
  GTEST_SKIP() << "the audio stream needs the emulator at real-time speed; a sanitizer build is slower";
#endif
  corvael_test::TempDir dir;
  const std::string raw_path = dir.file("audio.raw");
  std::string out;
  const int status = run_in(dir.path(),
                            "SDL_VIDEO_DRIVER=offscreen SDL_AUDIO_DRIVER=disk SDL_AUDIO_DISK_OUTPUT_FILE='" + raw_path +
                                "' SDL_DISK_AUDIO_FILE='" + raw_path + "' PSX_VSYNC=0 DEMO_STOP_FRAME=100 " +
                                program_args(true),
                            &out);
  ASSERT_EQ(status, 0) << out;
  std::vector<uint8_t> raw;
  ASSERT_TRUE(corvael_test::read_file(raw_path, raw)) << out;
  // 16-bit stereo at 44,100 Hz: the left channel.
  std::vector<int> left;
  for (size_t i = 0; i + 3 < raw.size(); i += 4) left.push_back(int16_t(raw[i] | raw[i + 1] << 8));
  size_t start = 0;
  while (start < left.size() && std::abs(left[start]) < 500) ++start;
  ASSERT_LT(start + 44100 / 5, left.size()) << "no note in the first " << left.size() / 44100.0 << " s";
  // Periods between rising zero crossings over 0.2 s of the first note (a note lasts 15 frames,
  // 0.25 s). The median period is taken, so that a short gap in the stream (the host falling
  // behind real time on a loaded machine) cannot pull the figure.
  std::vector<size_t> periods;
  size_t prev = 0;
  for (size_t i = start + 1; i < start + 44100 / 5; ++i)
    if (left[i - 1] < 0 && left[i] >= 0) {
      if (prev) periods.push_back(i - prev);
      prev = i;
    }
  ASSERT_GT(periods.size(), 10u);
  std::sort(periods.begin(), periods.end());
  // Average the middle half, which holds whole-sample periods of 84 and 85 at 523 Hz.
  const size_t lo = periods.size() / 4, hi = periods.size() - periods.size() / 4;
  double sum = 0;
  for (size_t k = lo; k < hi; ++k) sum += double(periods[k]);
  const double hz = 44100.0 * double(hi - lo) / sum;
  EXPECT_NEAR(hz, 523.25, 8.0) << "first note";
}

}  // namespace
