// The in-game settings menu in the real program on the OpenGL renderer (llvmpipe in a private Xvfb):
// F10 typed through the X server opens it over the game, which pauses, and Escape closes it.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

using corvael_test::env;

bool on_path(const char* tool) {
  return std::system((std::string("command -v ") + tool + " > /dev/null 2>&1").c_str()) == 0;
}

uint32_t be32(const std::vector<uint8_t>& b, size_t at) {
  return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}

// A 24/32-bit ZPixmap window dump (xwd) as red, green, blue rows; empty when it is not one.
struct Dump {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> rgb;
  const uint8_t* at(uint32_t x, uint32_t y) const { return &rgb[(size_t(y) * width + x) * 3]; }
};

Dump read_dump(const std::string& path) {
  Dump d;
  std::vector<uint8_t> b;
  if (!corvael_test::read_file(path, b) || b.size() < 100) return d;
  const uint32_t header = be32(b, 0), width = be32(b, 16), height = be32(b, 20), byte_order = be32(b, 28);
  const uint32_t bpp = be32(b, 44), line = be32(b, 48), ncolors = be32(b, 76);
  const size_t data = size_t(header) + size_t(ncolors) * 12;
  if (bpp != 32 || data + size_t(line) * height > b.size()) return d;
  d.width = width, d.height = height;
  d.rgb.resize(size_t(width) * height * 3);
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x) {
      const uint8_t* p = &b[data + size_t(y) * line + size_t(x) * 4];
      uint8_t* q = &d.rgb[(size_t(y) * width + x) * 3];
      // Least significant byte first: blue, green, red.
      q[0] = byte_order == 0 ? p[2] : p[1], q[1] = byte_order == 0 ? p[1] : p[2], q[2] = byte_order == 0 ? p[0] : p[3];
    }
  return d;
}

// Pixels of a window dump in the menu's accent blue (46, 125, 255).
long accent_pixels(const std::string& path) {
  const Dump d = read_dump(path);
  if (d.rgb.empty()) return -1;
  long n = 0;
  for (uint32_t y = 0; y < d.height; ++y)
    for (uint32_t x = 0; x < d.width; ++x) {
      const uint8_t* p = d.at(x, y);
      if (std::abs(p[0] - 46) < 24 && std::abs(p[1] - 125) < 24 && p[2] > 220) ++n;
    }
  return n;
}

TEST(MenuWindow, F10OpensTheMenuOverThePausedGameAndEscapeClosesIt) {
  if (!on_path("xvfb-run") || !on_path("Xvfb") || !on_path("xdotool") || !on_path("xwd")) {
    if (std::getenv("CI")) FAIL() << "xvfb-run, Xvfb, xdotool and xwd are needed";
    GTEST_SKIP() << "xvfb-run / Xvfb / xdotool / xwd not installed";
  }
  corvael_test::TempDir dir;
  const std::string before = dir.file("before.xwd"), open = dir.file("open.xwd"), log = dir.file("run.log");
  const std::string command = "cd '" + dir.path() + "' && ln -s '" + env("DEMO_PROBE") +
                              "' corvael_probe && SDL_VIDEO_DRIVER=x11 SDL_AUDIO_DRIVER=dummy PSX_VSYNC=0 "
                              "LIBGL_ALWAYS_SOFTWARE=1 '" CORVAEL_XVFB_RUN "' -s '-screen 0 1280x1024x24' '" +
                              env("MENU_WINDOW_SCRIPT") + "' ./corvael_probe '" + env("DEMO_BOOT_ROM") + "' '" +
                              env("DEMO_DISC_CUE") + "' '" + before + "' '" + open + "' > '" + log + "' 2>&1";
  const int rc = std::system(command.c_str());
  const std::string out = corvael_test::read_text(log);
  ASSERT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << out;
  EXPECT_NE(out.find("corvael: in-game menu ready (tamsel-ui)"), std::string::npos) << out;
  EXPECT_NE(out.find("menu_window: paused=1"), std::string::npos) << out;
  EXPECT_NE(out.find("demo_probe: status=0"), std::string::npos) << "the game ran on after the menu closed\n" << out;
  const long shown = accent_pixels(open), plain = accent_pixels(before);
  ASSERT_GE(plain, 0) << before;
  ASSERT_GE(shown, 0) << open;
  EXPECT_GT(shown, plain + 60) << "the menu title in its accent colour";
}

// How strongly a window dump's rows alternate in brightness: the sum over the rows of a row's
// distance from the mean of its two neighbours (row means of red + green + blue). The presenter's
// scanlines darken every source line's last rows, which a plain scaled picture never does.
double row_ripple(const std::string& path) {
  const Dump d = read_dump(path);
  if (d.rgb.empty() || d.height < 3) return -1;
  std::vector<double> mean(d.height);
  for (uint32_t y = 0; y < d.height; ++y) {
    double sum = 0;
    for (uint32_t x = 0; x < d.width; ++x) sum += d.at(x, y)[0] + d.at(x, y)[1] + d.at(x, y)[2];
    mean[y] = sum / d.width;
  }
  double ripple = 0;
  for (uint32_t y = 1; y + 1 < d.height; ++y) ripple += std::abs(mean[y] - (mean[y - 1] + mean[y + 1]) / 2);
  return ripple;
}

// F6 in the real program on OpenGL: the picture gets its scanlines, and a second F6 takes them off.
TEST(MenuWindow, F6TogglesTheScanlinesInThePicture) {
  if (!on_path("xvfb-run") || !on_path("Xvfb") || !on_path("xdotool") || !on_path("xwd")) {
    if (std::getenv("CI")) FAIL() << "xvfb-run, Xvfb, xdotool and xwd are needed";
    GTEST_SKIP() << "xvfb-run / Xvfb / xdotool / xwd not installed";
  }
  corvael_test::TempDir dir;
  const std::string before = dir.file("before.xwd"), on = dir.file("on.xwd"), off = dir.file("off.xwd"),
                    log = dir.file("run.log");
  const std::string command = "cd '" + dir.path() + "' && ln -s '" + env("DEMO_PROBE") +
                              "' corvael_probe && SDL_VIDEO_DRIVER=x11 SDL_AUDIO_DRIVER=dummy PSX_VSYNC=0 "
                              "LIBGL_ALWAYS_SOFTWARE=1 HOME='" + dir.path() + "' '" CORVAEL_XVFB_RUN
                              "' -s '-screen 0 1280x1024x24' '" + env("SCANLINES_WINDOW_SCRIPT") +
                              "' ./corvael_probe '" + env("DEMO_BOOT_ROM") + "' '" + env("DEMO_DISC_CUE") + "' '" +
                              before + "' '" + on + "' '" + off + "' > '" + log + "' 2>&1";
  const int rc = std::system(command.c_str());
  const std::string out = corvael_test::read_text(log);
  ASSERT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << out;
  const double plain = row_ripple(before), lined = row_ripple(on), again = row_ripple(off);
  ASSERT_GE(plain, 0) << before;
  ASSERT_GE(lined, 0) << on;
  ASSERT_GE(again, 0) << off;
  EXPECT_GT(lined, plain * 3 + 100) << "scanlines after the first F6 (ripple " << plain << " -> " << lined << ")";
  EXPECT_LT(again * 3, lined) << "none after the second F6 (ripple " << lined << " -> " << again << ")";
}

// "Return to launcher" in a run started without the launcher, on each renderer (the software and
// Vulkan presenters draw the menu with the built-in font): the program starts again and its
// launcher comes up.
TEST(MenuWindow, ReturnToLauncherStartsTheLauncherOnEveryRenderer) {
  if (!on_path("xvfb-run") || !on_path("Xvfb") || !on_path("xdotool")) {
    if (std::getenv("CI")) FAIL() << "xvfb-run, Xvfb and xdotool are needed";
    GTEST_SKIP() << "xvfb-run / Xvfb / xdotool not installed";
  }
  for (const char* renderer : {"opengl", "software", "vulkan"}) {
    corvael_test::TempDir dir;
    const std::string log = dir.file("run.log");
    const std::string command = "cd '" + dir.path() + "' && ln -s '" + env("DEMO_PROBE") +
                                "' corvael_probe && SDL_VIDEO_DRIVER=x11 SDL_AUDIO_DRIVER=dummy PSX_VSYNC=0 "
                                "LIBGL_ALWAYS_SOFTWARE=1 '" CORVAEL_XVFB_RUN "' -s '-screen 0 1280x1024x24' '" +
                                env("MENU_RETURN_SCRIPT") + "' ./corvael_probe '" + env("DEMO_BOOT_ROM") + "' '" +
                                env("DEMO_DISC_CUE") + "' " + renderer + " > '" + log + "' 2>&1";
    const int rc = std::system(command.c_str());
    const std::string out = corvael_test::read_text(log);
    ASSERT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << renderer << "\n" << out;
    const size_t back = out.find("corvael: in-game menu -> frontend loop\n");
    ASSERT_NE(back, std::string::npos) << renderer << "\n" << out;
    EXPECT_NE(out.find("corvael: returning to the launcher\n", back), std::string::npos) << renderer << "\n" << out;
    EXPECT_NE(out.find("corvael: main() entered\n", back), std::string::npos)
        << renderer << ": the program started again\n" << out;
  }
}

}  // namespace
