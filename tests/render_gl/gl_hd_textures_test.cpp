// HD textures on the OpenGL renderer, end to end: the demo as a child process under xvfb-run with
// a texture pack folder. Dumping writes the checker texture's PNG; a pack holding a picture of
// another colour under that name shows that colour on the cube's textured faces.
#include <gtest/gtest.h>
#include <stb_image.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "tests/render_gl/demo_run.h"
#include "tests/hdtex/hd_images.h"
#include "tests/host/demo_support.h"

namespace fs = std::filesystem;

namespace {

bool has(const std::string& out, const std::string& text) { return out.find(text) != std::string::npos; }

// The C16 dumps of the 16 x 16 checker in a pack's dumps folder.
std::vector<std::string> checker_dumps(const std::string& pack) {
  std::vector<std::string> dumps;
  for (const std::string& name : corvael_test::list_dir(pack + "/dumps"))
    if (name.rfind("texupload-C16-", 0) == 0 && name.find("-16x16-0-0-16x16.png") != std::string::npos)
      dumps.push_back(name);
  return dumps;
}

// Pixels of the screenshot within 40 of the colour on every channel.
int count_colour(const std::string& shot, uint8_t r, uint8_t g, uint8_t b) {
  std::vector<uint8_t> rgb;
  int w = 0, h = 0;
  if (!demo_png_read(shot, &rgb, &w, &h)) return -1;
  int n = 0;
  for (size_t i = 0; i + 2 < rgb.size(); i += 3)
    if (std::abs(rgb[i] - r) <= 40 && std::abs(rgb[i + 1] - g) <= 40 && std::abs(rgb[i + 2] - b) <= 40) ++n;
  return n;
}

TEST(GlHdTextures, TheCheckerIsDumpedAndItsReplacementIsDrawn) {
  REQUIRE_XVFB();
  corvael_test::TempDir dir;
  const std::string pack = dir.file("pack");
  fs::create_directories(pack);
  ASSERT_TRUE(corvael_test::write_file(pack + "/config.yaml", "DumpC16Textures: true\n"));
  const std::string shot = dir.file("dump.png");
  std::string out;
  int status = run_demo(dir,
                        "DEMO_HD_PACK='" + pack + "' DEMO_HD_REPLACE=1 DEMO_HD_DUMP=1 DEMO_HD_FLUSH_FRAME=119 DEMO_SHOT='" +
                            shot + "' DEMO_SHOT_FRAME=129 DEMO_STOP_FRAME=139",
                        "--renderer opengl", &out);
  ASSERT_EQ(status, 0) << out;
  EXPECT_TRUE(has(out, "corvael: texture pack '" + pack + "': 0 replacements, 0 ambiguous, 0 ignored")) << out;
  EXPECT_TRUE(has(out, " flush=1 dumped=1 ")) << out;
  const std::vector<std::string> dumps = checker_dumps(pack);
  ASSERT_EQ(dumps.size(), 1u) << out;
  int w = 0, h = 0, n = 0;
  uint8_t* px = stbi_load((pack + "/dumps/" + dumps[0]).c_str(), &w, &h, &n, 4);
  ASSERT_NE(px, nullptr);
  EXPECT_EQ(w, 16);
  EXPECT_EQ(h, 16);
  // The checker's two colours: white, and (4, 8, 31) in 5 bits.
  EXPECT_EQ(std::vector<uint8_t>(px, px + 4), (std::vector<uint8_t>{33, 66, 255, 255}));
  EXPECT_EQ(std::vector<uint8_t>(px + 16, px + 20), (std::vector<uint8_t>{255, 255, 255, 255}));
  stbi_image_free(px);
  // Dumping changes nothing on screen: the software golden picture.
  std::vector<uint8_t> rgb;
  ASSERT_TRUE(demo_png_read(shot, &rgb, &w, &h));
  const std::string out_dir = demo_env("DEMO_OUT_DIR").empty() ? "." : demo_env("DEMO_OUT_DIR");
  EXPECT_EQ(demo_window_compare(rgb, w, h, corvael_test::source_dir() + "/tests/host/data/demo_window.png",
                                out_dir + "/gl_hd_dump"),
            "");
  const int magenta_before = count_colour(shot, 255, 0, 255);

  // The finished picture: pure magenta under the dump's name.
  hdtest::put(pack + "/replacements/" + dumps[0], hdtest::png(64, 64, 0xFF00FFFFu));
  const std::string replaced = dir.file("replaced.png");
  status = run_demo(dir,
                    "DEMO_HD_PACK='" + pack + "' DEMO_HD_REPLACE=1 DEMO_HD_FLUSH_FRAME=129 DEMO_SHOT='" + replaced +
                        "' DEMO_SHOT_FRAME=129 DEMO_STOP_FRAME=139",
                    "--renderer opengl", &out);
  ASSERT_EQ(status, 0) << out;
  EXPECT_TRUE(has(out, "corvael: texture pack '" + pack + "': 1 replacements, 0 ambiguous, 0 ignored")) << out;
  const int magenta = count_colour(replaced, 255, 0, 255);
  EXPECT_GT(magenta, magenta_before + 2000) << out;
}

// The software renderer reports its textured draws to the session itself: the same dump.
TEST(GlHdTextures, TheSoftwareRendererDumpsTheSameChecker) {
  REQUIRE_XVFB();
  corvael_test::TempDir dir;
  const std::string pack = dir.file("pack");
  fs::create_directories(pack);
  ASSERT_TRUE(corvael_test::write_file(pack + "/config.yaml", "DumpC16Textures: true\n"));
  std::string out;
  ASSERT_EQ(run_demo(dir, "DEMO_HD_PACK='" + pack + "' DEMO_HD_DUMP=1 DEMO_HD_FLUSH_FRAME=60 DEMO_STOP_FRAME=70",
                     "--renderer software", &out),
            0)
      << out;
  EXPECT_TRUE(has(out, " flush=1 dumped=1 ")) << out;
  const std::vector<std::string> dumps = checker_dumps(pack);
  ASSERT_EQ(dumps.size(), 1u) << out;
  EXPECT_EQ(dumps[0], "texupload-C16-F9E3F2BDDAF60072-16x16-0-0-16x16.png");
}

}  // namespace
