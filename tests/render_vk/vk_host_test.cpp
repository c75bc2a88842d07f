// The program with the boot ROM and the demo disc as a child process in a window under Xvfb:
// `--renderer vulkan` on lavapipe (validation layer on) drawing and presenting the game, and
// without any Vulkan driver playing on in software, against the software renderer's VRAM after
// 300 frames; and the on-screen layer and window resizes on Vulkan against the OpenGL presenter.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

using corvael_test::env;

bool on_path(const char* tool) {
  return std::system((std::string("command -v ") + tool + " > /dev/null 2>&1").c_str()) == 0;
}

// Runs the demo for 300 frames with `renderer` and the extra environment; the output is returned.
std::string run_demo(const corvael_test::TempDir& dir, const std::string& renderer, const std::string& extra_env) {
  const std::string log = dir.file(renderer + ".log");
  const std::string command = "cd '" + dir.path() + "' && SDL_VIDEO_DRIVER=x11 SDL_AUDIO_DRIVER=dummy PSX_VSYNC=0 " +
                              "DEMO_STOP_FRAME=300 DEMO_VRAM_RAW='" + dir.file(renderer + ".raw") + "' " + extra_env + " '" CORVAEL_XVFB_RUN "' -s '-screen 0 1280x1024x24' '" +
                              env("DEMO_PROBE") + "' --no-launcher --bios '" + env("DEMO_BOOT_ROM") + "' --disc '" +
                              env("DEMO_DISC_CUE") + "' --renderer " + renderer + " > '" + log + "' 2>&1";
  const int rc = std::system(command.c_str());
  std::string out = corvael_test::read_text(log);
  EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << out;
  return out;
}

std::string vram_hash(const std::string& out) {
  const size_t at = out.find("vram=");
  return at == std::string::npos ? std::string() : out.substr(at + 5, 64);
}

// Words of two VRAM dumps that are more than one colour step apart (or differ in the mask bit).
int far_words(const std::string& a, const std::string& b) {
  if (a.size() != 1024 * 512 * 2 || b.size() != a.size()) return -1;
  int far = 0;
  for (size_t i = 0; i < a.size(); i += 2) {
    const int x = uint8_t(a[i]) | uint8_t(a[i + 1]) << 8, y = uint8_t(b[i]) | uint8_t(b[i + 1]) << 8;
    bool near = ((x ^ y) & 0x8000) == 0;
    for (int sh = 0; sh < 15; sh += 5) near = near && std::abs(((x >> sh) & 31) - ((y >> sh) & 31)) <= 1;
    far += !near;
  }
  return far;
}

int vulkan_lines(const std::string& out) {
  int n = 0;
  const std::string prefix = "corvael: vulkan: ";
  for (size_t at = out.find(prefix); at != std::string::npos; at = out.find(prefix, at + 1)) ++n;
  return n;
}

// The Vulkan run draws on the GPU: its VRAM may differ from the software renderer's by one colour
// step (shaded colours), and further on at most 2% of a 320 x 240 picture (edge pixels of
// triangles and lines).
TEST(VkHost, VulkanRequestDrawsLikeSoftwareAndPlaysOnWithoutADevice) {
  if (!on_path("xvfb-run") || !on_path("Xvfb")) GTEST_SKIP() << "xvfb-run / Xvfb not installed (package xvfb)";
  corvael_test::TempDir dir;
  const std::string soft = run_demo(dir, "software", "");
  const std::string hash = vram_hash(soft);
  ASSERT_EQ(hash.size(), 64u) << soft;
  const std::string soft_vram = corvael_test::read_text(dir.file("software.raw"));

  const std::string vk = run_demo(dir, "vulkan", "VK_INSTANCE_LAYERS=VK_LAYER_KHRONOS_validation");
  EXPECT_NE(vk.find("corvael: vulkan: device = llvmpipe ("), std::string::npos) << vk;
  EXPECT_NE(vk.find("corvael: vulkan: instance/device/swapchain/VRAM + raw mirror/pipelines ready\n"),
            std::string::npos)
      << vk;
  EXPECT_NE(vk.find("corvael: renderer = vulkan (vulkan)\n"), std::string::npos) << vk;
  EXPECT_EQ(vk.find("Validation Error"), std::string::npos) << vk;
  const int far = far_words(soft_vram, corvael_test::read_text(dir.file("vulkan.raw")));
  EXPECT_GE(far, 0);
  EXPECT_LE(far, 320 * 240 * 2 / 100);

  const std::string none = run_demo(dir, "vulkan", "VK_ICD_FILENAMES=/nonexistent");
  EXPECT_EQ(vulkan_lines(none), 1) << none;
  EXPECT_EQ(vram_hash(none), hash) << none;
}

// A window dump (xwd, 32-bit ZPixmap) as 0xRRGGBB pixels.
struct Dump {
  int w = 0, h = 0;
  std::vector<uint32_t> px;
  uint32_t at(int x, int y) const { return px[size_t(y) * size_t(w) + size_t(x)]; }
};

Dump read_dump(const std::string& path) {
  Dump d;
  const std::string b = corvael_test::read_text(path);
  const auto be = [&](size_t o) {
    return uint32_t(uint8_t(b[o])) << 24 | uint32_t(uint8_t(b[o + 1])) << 16 | uint32_t(uint8_t(b[o + 2])) << 8 |
           uint8_t(b[o + 3]);
  };
  if (b.size() < 100) return d;
  const uint32_t header = be(0), width = be(16), height = be(20), byte_order = be(28), bpp = be(44), line = be(48),
                 ncolors = be(76);
  const size_t data = size_t(header) + size_t(ncolors) * 12;
  if (bpp != 32 || data + size_t(line) * height > b.size()) return d;
  d.w = int(width), d.h = int(height);
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x) {
      const size_t o = data + size_t(y) * line + size_t(x) * 4;
      d.px.push_back((byte_order ? be(o) : uint32_t(uint8_t(b[o])) | uint32_t(uint8_t(b[o + 1])) << 8 |
                                               uint32_t(uint8_t(b[o + 2])) << 16) &
                     0xFFFFFF);
    }
  return d;
}

// Pixels of rows [y0, y1) where the two dumps differ by more than two steps in a channel: the
// pictures under the layer differ by a step (the renderers convert 5-bit colour apart) and by the
// frame the game was at; the layer's canvases are the same pixels in the same place or not.
int far_pixels(const Dump& a, const Dump& b, int y0, int y1) {
  if (a.w != b.w || a.h != b.h || a.px.empty()) return -1;
  int n = 0;
  for (int y = y0; y < y1; ++y)
    for (int x = 0; x < a.w; ++x)
      for (int sh = 0; sh < 24; sh += 8)
        if (std::abs(int((a.at(x, y) >> sh) & 255) - int((b.at(x, y) >> sh) & 255)) > 2) {
          ++n;
          break;
        }
  return n;
}

// Two colours no more than two steps apart in every channel.
bool near(uint32_t a, uint32_t b) {
  for (int sh = 0; sh < 24; sh += 8)
    if (std::abs(int((a >> sh) & 255) - int((b >> sh) & 255)) > 2) return false;
  return true;
}

int white_pixels(const Dump& d, int x0, int y0, int x1, int y1) {
  int n = 0;
  for (int y = y0; y < y1 && y < d.h; ++y)
    for (int x = x0; x < x1 && x < d.w; ++x) n += d.at(x, y) == 0xFFFFFF;
  return n;
}

// The first row of the rewind strip: the rows above the bottom that keep the strip's colour at its
// right edge, where no thumbnail reaches.
int strip_top(const Dump& d) {
  const uint32_t c = d.at(d.w - 4, d.h - 30);
  int y = d.h - 30;
  while (y > 0 && d.at(d.w - 4, y - 1) == c) --y;
  return y;
}

// F7, the toast after a save, F8 and F10 typed into the running game, each dumped from the
// window: every canvas of the on-screen layer is drawn on Vulkan where the OpenGL presenter draws
// it, and F10 opens the in-game menu there; the window resized to 1000 x 500 and back letterboxes
// the picture into the new size, with the SAVE STATES menu over the picture's columns.
TEST(VkHost, OnScreenLayerAndResizesMatchTheOpenGlPresenter) {
  for (const char* tool : {"xvfb-run", "Xvfb", "xdotool", "xwd"})
    if (!on_path(tool)) GTEST_SKIP() << tool << " not installed";
  corvael_test::TempDir dir;
  // Save states need the game's entry address: a game file for the demo disc.
  std::ofstream(dir.file("seeds.txt")).close();
  std::ofstream(dir.file("game.toml")) << "[game]\nname = \"Corvael Demo\"\nexe = \"DEMO.EXE\"\ndisc = \""
                                       << env("DEMO_DISC_CUE")
                                       << "\"\nload_address = \"0x80010000\"\nentry_pc = \"0x80010000\"\n"
                                          "text_size = \"0x10000\"\nstack_base = \"0x801FFFF0\"\n"
                                          "[recompiler]\nseeds = \"seeds.txt\"\n";
  Dump shots[2][3];
  std::string vk_log;
  for (int r = 0; r < 2; ++r) {
    const std::string renderer = r ? "vulkan" : "opengl", out = dir.file(renderer);
    const std::string log = dir.file(renderer + ".out");
    const std::string command =
        "mkdir -p '" + out + "' && cd '" + out + "' && ln -sf '" + env("DEMO_PROBE") +
        "' corvael_probe && SDL_VIDEO_DRIVER=x11 SDL_AUDIO_DRIVER=dummy LIBGL_ALWAYS_SOFTWARE=1 "
        "VK_INSTANCE_LAYERS=VK_LAYER_KHRONOS_validation '" CORVAEL_XVFB_RUN "' -s '-screen 0 1280x1024x24' '" +
        env("OSD_WINDOW_SCRIPT") + "' ./corvael_probe '" + env("DEMO_BOOT_ROM") + "' '" + dir.file("game.toml") +
        "' " + renderer + " '" + out + "' > '" + log + "' 2>&1";
    const int rc = std::system(command.c_str());
    const std::string text = corvael_test::read_text(log);
    ASSERT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << text;
    EXPECT_NE(text.find("corvael: renderer = " + renderer), std::string::npos) << text;
    const char* names[3] = {"f7", "saved", "f8"};
    for (int k = 0; k < 3; ++k) {
      shots[r][k] = read_dump(out + "/" + names[k] + ".xwd");
      ASSERT_EQ(shots[r][k].w, 640) << renderer << " " << names[k];
      ASSERT_EQ(shots[r][k].h, 480) << renderer << " " << names[k];
    }
    if (r) vk_log = text;
  }
  EXPECT_EQ(vk_log.find("Validation Error"), std::string::npos) << vk_log;
  // The SAVE STATES menu covers the window.
  EXPECT_EQ(far_pixels(shots[0][0], shots[1][0], 0, 480), 0);
  EXPECT_GT(far_pixels(shots[1][0], shots[1][1], 0, 480), 640 * 480 / 2) << "the menu on Vulkan";
  // The toast after the save, in the top left corner.
  EXPECT_GT(white_pixels(shots[1][1], 8, 8, 320, 40), 100);
  EXPECT_EQ(far_pixels(shots[0][1], shots[1][1], 0, 40), 0);
  // The rewind strip: its first row and its legend along the bottom.
  EXPECT_EQ(strip_top(shots[1][2]), strip_top(shots[0][2]));
  EXPECT_LT(strip_top(shots[1][2]), 400);
  EXPECT_EQ(far_pixels(shots[0][2], shots[1][2], 440, 480), 0);
  // F10 on Vulkan: the in-game menu's panel (outline at columns 76 and 563) and its title.
  const Dump f10 = read_dump(dir.file("vulkan/f10.xwd"));
  ASSERT_EQ(f10.w, 640);
  EXPECT_EQ(f10.at(76, 240), 0x2D7CFFu);
  EXPECT_EQ(f10.at(563, 240), 0x2D7CFFu);
  int title = 0;
  for (int y = 28; y < 42; ++y)
    for (int x = 92; x < 200; ++x) title += f10.at(x, y) == 0x2D7CFFu;
  EXPECT_GT(title, 100);
  for (int r = 0; r < 2; ++r) {
    const std::string renderer = r ? "vulkan" : "opengl";
    // 1000 x 500: a 4:3 picture in columns 167..832, black beside it, and the SAVE STATES menu
    // over exactly those columns (its background at both edges); back at 640 x 480 the picture
    // fills the window again.
    const Dump wide = read_dump(dir.file(renderer + "/wide.xwd")), back = read_dump(dir.file(renderer + "/back.xwd"));
    const Dump menu = read_dump(dir.file(renderer + "/wide_f7.xwd"));
    ASSERT_EQ(wide.w, 1000) << renderer;
    ASSERT_EQ(wide.h, 500) << renderer;
    ASSERT_EQ(menu.w, 1000) << renderer;
    for (int y : {100, 250, 490}) {
      EXPECT_EQ(wide.at(166, y), 0u) << renderer << " " << y;
      EXPECT_NE(wide.at(167, y), 0u) << renderer << " " << y;
      EXPECT_NE(wide.at(832, y), 0u) << renderer << " " << y;
      EXPECT_EQ(wide.at(833, y), 0u) << renderer << " " << y;
    }
    for (int y : {5, 250}) {
      EXPECT_EQ(menu.at(166, y), 0u) << renderer << " " << y;
      EXPECT_EQ(menu.at(833, y), 0u) << renderer << " " << y;
    }
    EXPECT_TRUE(near(menu.at(167, 250), 0x0F1118u)) << renderer << " " << std::hex << menu.at(167, 250);
    EXPECT_TRUE(near(menu.at(832, 250), 0x0F1118u)) << renderer << " " << std::hex << menu.at(832, 250);
    ASSERT_EQ(back.w, 640) << renderer;
    ASSERT_EQ(back.h, 480) << renderer;
    for (int y : {2, 240, 477}) {
      EXPECT_NE(back.at(2, y), 0u) << renderer << " " << y;
      EXPECT_NE(back.at(637, y), 0u) << renderer << " " << y;
    }
  }
}

}  // namespace
