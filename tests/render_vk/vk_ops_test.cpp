// The "vulkan" operations table on lavapipe: one display list replayed into the software table
// (the reference for exact pixels, dither off) and into the Vulkan table at scale 1, compared word
// for word; and the batching, coherence, presentation and widescreen rules one by one.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "gpu/gpu.h"
#include "gpu/renderer.h"
#include "gpu/soft_renderer.h"
#include "render_vk/vk_backend.h"
#include "host/video_vulkan.h"
#include "savestate/osd.h"
#include "support/osd_status_check.h"
#include "tests/render_vk/vk_fixture.h"

namespace {

using vk_fixture::VkDevice;
using vk_fixture::XvfbEnvironment;

constexpr uint16_t rgb15(int r, int g, int b) { return uint16_t(r | g << 5 | b << 10); }

// Texture pages: 4-bit at (512, 0) with its palette on line 500, 8-bit at (640, 0) with its
// palette on line 501, 15-bit at (768, 0); 64 x 64 texels each.
constexpr int kPage4 = 8, kPage8 = 10 | 1 << 7, kPage15 = 12 | 2 << 7;

void upload_textures(const RendererOps& r) {
  std::vector<uint16_t> words(64 * 64);
  for (int v = 0; v < 64; ++v)
    for (int w = 0; w < 16; ++w) {
      uint16_t word = 0;
      for (int k = 0; k < 4; ++k) word |= uint16_t(((w * 4 + k + v) & 15) << (4 * k));
      words[size_t(v) * 16 + size_t(w)] = word;
    }
  r.upload(512, 0, 16, 64, words.data());
  for (int v = 0; v < 64; ++v)
    for (int w = 0; w < 32; ++w)
      words[size_t(v) * 32 + size_t(w)] = uint16_t(((w * 2 + v * 3) & 255) | ((w * 2 + 1 + v * 5) & 255) << 8);
  r.upload(640, 0, 32, 64, words.data());
  for (int v = 0; v < 64; ++v)
    for (int u = 0; u < 64; ++u)
      words[size_t(v) * 64 + size_t(u)] =
          (u + v) % 9 == 0 ? 0 : uint16_t(rgb15(u & 31, v & 31, (u * v) & 31) | ((u / 8 + v / 8) % 2 ? 0x8000 : 0));
  r.upload(768, 0, 64, 64, words.data());
  uint16_t clut4[16];
  for (int i = 0; i < 16; ++i) clut4[i] = rgb15(2 * i, 31 - 2 * i, (7 * i) & 31);
  clut4[0] = 0;        // transparent
  clut4[15] = 0x8000;  // black with the mask bit
  clut4[7] |= 0x8000;
  r.upload(0, 500, 16, 1, clut4);
  uint16_t clut8[256];
  for (int i = 0; i < 256; ++i) clut8[i] = uint16_t(rgb15(i & 31, (i >> 3) & 31, (31 - i) & 31) | (i % 5 == 0 ? 0x8000 : 0));
  clut8[0] = 0;
  r.upload(0, 501, 256, 1, clut8);
}

// One step of the display list, drawn into its own cell; exact steps must agree word for word.
struct Step {
  const char* name;
  int x0, y0, x1, y1;  // the cell it draws into (inclusive)
  int budget;  // percent of the cell's words that may differ by more than one colour step; 0 exact
  std::function<void(const RendererOps&)> draw;
};

std::vector<Step> display_list() {
  std::vector<Step> s;
  const auto cell = [](int i, int* x, int* y) {
    *x = (i % 8) * 64;
    *y = (i / 8) * 64;
  };
  int i = 0, x = 0, y = 0;
  const auto next = [&] {
    cell(i++, &x, &y);
  };
  const auto plain = [](const RendererOps& r) {
    r.set_draw_mode(0, 0);
    r.set_mask_bits(0, 0);
    r.set_texture_window(0);
    r.set_modulation(128, 128, 128, 0);
  };
  next();
  s.push_back({"fill", x, y, x + 63, y + 63, 0, [=](const RendererOps& r) {
                 r.fill(x, y, 64, 64, rgb15(3, 9, 27));
                 r.fill(x + 8, y + 8, 20, 13, 0x8000 | rgb15(31, 0, 0));
               }});
  next();
  s.push_back({"flat rectangles", x, y, x + 63, y + 63, 0, [=](const RendererOps& r) {
                 r.fill(x, y, 64, 64, rgb15(20, 20, 20));
                 r.draw_flat_rect(x + 2, y + 2, 30, 20, 0x7FFF);
                 r.draw_flat_rect(x + 33, y + 40, 1, 1, rgb15(1, 2, 3));
               }});
  for (int mode = 0; mode < 4; ++mode) {
    next();
    s.push_back({"semi-transparent rectangles", x, y, x + 63, y + 63, 0, [=](const RendererOps& r) {
                   for (int k = 0; k < 8; ++k) r.fill(x + 8 * k, y, 8, 64, rgb15(4 * k, 31 - 4 * k, 17));
                   r.set_draw_mode(1, mode);
                   r.draw_flat_rect(x, y + 4, 64, 20, rgb15(9, 30, 3));
                   r.draw_flat_rect(x, y + 30, 64, 20, rgb15(31, 1, 16));
                   plain(r);
                 }});
  }
  next();
  s.push_back({"mask set and check", x, y, x + 63, y + 63, 0, [=](const RendererOps& r) {
                 r.fill(x, y, 64, 64, 0);
                 r.set_mask_bits(1, 0);
                 r.draw_flat_rect(x, y, 32, 32, rgb15(31, 31, 0));
                 r.set_mask_bits(0, 1);
                 r.draw_flat_rect(x + 16, y + 16, 32, 32, rgb15(0, 31, 31));
                 r.set_mask_bits(1, 1);
                 r.draw_flat_rect(x + 40, y, 24, 64, rgb15(5, 5, 5));
                 plain(r);
               }});
  for (int depth = 0; depth < 3; ++depth) {
    next();
    const int page = depth == 0 ? kPage4 : depth == 1 ? kPage8 : kPage15;
    const int clut_y = depth == 0 ? 500 : 501;
    s.push_back({"textured rectangles", x, y, x + 63, y + 63, 0, [=](const RendererOps& r) {
                   r.fill(x, y, 64, 64, rgb15(10, 0, 10));
                   r.draw_textured_rect(x, y, 30, 30, 3, 5, 0, clut_y, page);
                   r.set_modulation(200, 90, 40, 0);
                   r.draw_textured_rect(x + 32, y, 32, 30, 0, 0, 0, clut_y, page);
                   r.set_modulation(60, 60, 60, 1);
                   r.draw_textured_rect(x, y + 32, 30, 32, 7, 1, 0, clut_y, page);
                   r.set_modulation(128, 128, 128, 0);
                   r.set_texture_window(2 | 1 << 5 | 1 << 10 | 1 << 15);  // 16-texel repeat, offset 8
                   r.draw_textured_rect(x + 32, y + 32, 32, 32, 0, 0, 0, clut_y, page);
                   plain(r);
                 }});
  }
  for (int mode = 0; mode < 4; ++mode) {
    next();
    s.push_back({"semi-transparent texels", x, y, x + 63, y + 63, 0, [=](const RendererOps& r) {
                   for (int k = 0; k < 8; ++k) r.fill(x + 8 * k, y, 8, 64, rgb15(31 - 4 * k, 4 * k, 12));
                   r.set_draw_mode(1, mode);
                   r.draw_textured_rect(x, y, 64, 30, 0, 0, 0, 0, kPage15);
                   r.draw_textured_rect(x, y + 32, 64, 30, 0, 0, 0, 500, kPage4);
                   plain(r);
                 }});
  }
  next();
  s.push_back({"copies", x, y, x + 63, y + 63, 0, [=](const RendererOps& r) {
                 r.copy(768, 0, x, y, 24, 24);            // from the 15-bit page
                 r.copy(x, y, x + 30, y + 2, 24, 24);     // beside it
                 r.copy(x, y, x + 4, y + 30, 24, 20);     // overlapping to the right
                 r.copy(x + 4, y + 30, x + 4, y + 36, 24, 20);  // overlapping downwards
                 r.set_mask_bits(0, 1);
                 r.copy(768, 8, x + 40, y + 40, 24, 24);  // over a patch with mask bits
                 plain(r);
               }});
  next();
  s.push_back({"uploads and pixel writes", x, y, x + 63, y + 63, 0, [=](const RendererOps& r) {
                 std::vector<uint16_t> w(40 * 30);
                 for (size_t k = 0; k < w.size(); ++k) w[k] = uint16_t(k * 2654435761u >> 16);
                 r.draw_flat_rect(x, y, 64, 64, rgb15(7, 7, 7));
                 r.upload(x + 3, y + 3, 40, 30, w.data());
                 r.draw_flat_rect(x + 20, y + 20, 30, 30, rgb15(30, 2, 2));
                 for (int k = 0; k < 20; ++k) r.poke(x + 50 + k % 10, y + 40 + k / 10, uint16_t(0x8000 | k * 999));
                 r.draw_flat_rect(x + 48, y + 38, 8, 8, rgb15(2, 30, 2));
               }});
  // Triangles and lines: their edges follow different rasterisation rules, hence a budget.
  next();
  s.push_back({"flat and shaded triangles", x, y, x + 63, y + 63, 6, [=](const RendererOps& r) {
                 r.fill(x, y, 64, 64, 0);
                 r.draw_flat_triangle(x + 2, y + 2, x + 60, y + 10, x + 20, y + 50, 0x7FFF);
                 r.draw_shaded_triangle(x + 10, y + 60, 0x0000FF, x + 62, y + 30, 0x00FF00, x + 40, y + 63, 0xFF0000);
               }});
  for (int depth = 0; depth < 3; ++depth) {
    next();
    const int page = depth == 0 ? kPage4 : depth == 1 ? kPage8 : kPage15;
    const int clut_y = depth == 0 ? 500 : 501;
    s.push_back({"textured triangles", x, y, x + 63, y + 63, 10, [=](const RendererOps& r) {
                   r.fill(x, y, 64, 64, rgb15(0, 10, 10));
                   r.draw_textured_triangle(x, y, 0, 0, x + 63, y, 63, 0, x, y + 63, 0, 63, 0, clut_y, page);
                   r.draw_shaded_textured_triangle(x + 63, y + 2, 60, 2, 0x808080, x + 63, y + 63, 60, 60, 0x4080C0,
                                                   x + 5, y + 63, 5, 60, 0xFF2020, 0, clut_y, page, 0);
                 }});
  }
  next();
  s.push_back({"lines", x, y, x + 63, y + 63, 6, [=](const RendererOps& r) {
                 r.fill(x, y, 64, 64, 0);
                 r.draw_flat_line(x + 1, y + 1, x + 60, y + 20, 0xFFFFFF);
                 r.draw_flat_line(x + 5, y + 30, x + 60, y + 30, 0x00FF00);
                 r.draw_shaded_line(x + 10, y + 62, 0x0000FF, x + 12, y + 35, 0xFF0000);
               }});
  return s;
}

class VkOps : public VkDevice {
 protected:
  // The software table's VRAM after the whole list.
  std::vector<uint16_t> software_result(const std::vector<Step>& list) {
    std::vector<uint16_t> vram(1024 * 512, 0);
    const RendererOps& r = g_soft_renderer_ops;
    r.init(vram.data());
    r.set_scale(1);
    r.set_dither(0);
    upload_textures(r);
    for (const Step& st : list) st.draw(r);
    return vram;
  }
  const RendererOps& vk() { return *vk_get_ops_table(); }
  bool up(int scale = 1) {
    vk_set_scale(scale);
    vk().init(vram_.data());
    return vk_init(window_);
  }
  uint16_t at(int x, int y) { return vram_[size_t(y) * 1024 + size_t(x)]; }
};

// Words that differ by at most one step in each colour channel, with the same mask bit: the
// GPU interpolates shaded colours in floating point where the software raster steps in fixed point.
bool near(uint16_t a, uint16_t b) {
  if ((a ^ b) & 0x8000) return false;
  for (int sh = 0; sh < 15; sh += 5) {
    const int d = int((a >> sh) & 31) - int((b >> sh) & 31);
    if (d < -1 || d > 1) return false;
  }
  return true;
}

// Exact cells agree word for word. In triangle and line cells a word may be one colour step off,
// and at most 6% of the cell's words (10% for textured triangles) may differ further: edge pixels
// of the two rasterisation rules, and texels where the two texel-coordinate interpolations round
// to neighbouring texels. At scale 4 the pack pass reads each block's top-left pixel, which samples
// where scale 1 does, so the same holds.
TEST_F(VkOps, DisplayListMatchesTheSoftwareRenderer) {
  const std::vector<Step> list = display_list();
  const std::vector<uint16_t> want = software_result(list);
  for (int scale : {1, 4}) {
    SCOPED_TRACE("scale " + std::to_string(scale));
    std::fill(vram_.begin(), vram_.end(), 0);
    ASSERT_TRUE(up(scale)) << log();
    upload_textures(vk());
    for (const Step& st : list) st.draw(vk());
    vk_download_vram();
    for (const Step& st : list) {
      int bad = 0, far = 0, first_x = -1, first_y = -1;
      for (int y = st.y0; y <= st.y1; ++y)
        for (int x = st.x0; x <= st.x1; ++x) {
          const uint16_t g = at(x, y), w = want[size_t(y) * 1024 + size_t(x)];
          if (g != w && bad++ == 0) first_x = x, first_y = y;
          far += !near(g, w);
        }
      const int area = (st.x1 - st.x0 + 1) * (st.y1 - st.y0 + 1);
      if (st.budget == 0)
        EXPECT_EQ(bad, 0) << st.name << " at (" << st.x0 << "," << st.y0 << "): first at (" << first_x << ","
                          << first_y << ") " << std::hex << at(first_x, first_y) << " want "
                          << want[size_t(first_y) * 1024 + size_t(first_x)];
      else
        EXPECT_LE(far, area * st.budget / 100)
            << st.name << " at (" << st.x0 << "," << st.y0 << "), " << bad << " differ";
    }
    // Outside the cells (textures, palettes, untouched VRAM) everything agrees.
    int bad = 0;
    for (int y = 0; y < 512; ++y)
      for (int x = 512; x < 1024; ++x) bad += at(x, y) != want[size_t(y) * 1024 + size_t(x)];
    EXPECT_EQ(bad, 0);
    vk_shutdown();
  }
}

// Dithering on (GP0(E1h) bit 9): Gouraud-shaded and modulated textured polygons and all lines get
// the console's 4x4 offsets by VRAM position, flat polygons, raw texels and rectangles none. The
// colours sit where the offsets change the 5-bit result at most positions, so a renderer that
// does not dither misses over half of the pixels; the Vulkan table matches the software one
// within the edge budget, at scale 1 and 4 (the pattern follows VRAM pixels, not target pixels).
TEST_F(VkOps, DitheringMatchesTheSoftwareRenderer) {
  const uint32_t odd = 0xC28341;  // 8-bit channels 65, 131, 194
  struct Cell {
    const char* name;
    int effect;  // at least this many words differ between the software table's dithered and plain results
    std::function<void(const RendererOps&, int, int)> draw;
  };
  const Cell cells[] = {
      {"shaded triangle", 1000,
       [=](const RendererOps& r, int x, int y) {
         r.draw_shaded_triangle(x, y, odd, x + 63, y, odd, x, y + 63, odd);
         r.draw_shaded_triangle(x + 63, y + 1, odd, x + 63, y + 63, 0xC28342, x + 1, y + 63, odd);
       }},
      {"lines", 300,
       [=](const RendererOps& r, int x, int y) {
         for (int k = 0; k < 16; ++k) r.draw_flat_line(x, y + 4 * k, x + 63, y + 4 * k + 2, odd);
         r.draw_shaded_line(x + 2, y + 63, odd, x + 60, y + 1, odd);
       }},
      {"modulated textured triangle", 1000,
       [=](const RendererOps& r, int x, int y) {
         r.set_modulation(0x41, 0x83, 0xC2, 0);
         r.draw_textured_triangle(x, y, 0, 0, x + 63, y, 63, 0, x, y + 63, 0, 63, 0, 0, kPage15);
         r.draw_shaded_textured_triangle(x + 63, y + 1, 63, 1, 0x9070B0, x + 63, y + 63, 63, 63, 0x9070B0, x + 1,
                                         y + 63, 1, 63, 0x9070B0, 0, 0, kPage15, 0);
         r.set_modulation(128, 128, 128, 0);
       }},
      {"flat triangle", 0,
       [=](const RendererOps& r, int x, int y) { r.draw_flat_triangle(x, y, x + 63, y, x, y + 63, rgb15(8, 16, 24)); }},
      {"raw textured triangle", 0,
       [=](const RendererOps& r, int x, int y) {
         r.set_modulation(0x41, 0x83, 0xC2, 1);
         r.draw_textured_triangle(x, y, 0, 0, x + 63, y, 63, 0, x, y + 63, 0, 63, 0, 0, kPage15);
         r.set_modulation(128, 128, 128, 0);
       }},
      {"modulated rectangle", 0,
       [=](const RendererOps& r, int x, int y) {
         r.set_modulation(0x41, 0x83, 0xC2, 0);
         r.draw_textured_rect(x, y, 64, 64, 0, 0, 0, 0, kPage15);
         r.set_modulation(128, 128, 128, 0);
       }},
  };
  const auto draw_all = [&](const RendererOps& r, int dither) {
    upload_textures(r);
    r.set_dither(dither);
    for (size_t i = 0; i < std::size(cells); ++i) {
      const int x = int(i) * 64, y = 64;
      r.fill(x, y, 64, 64, 0);
      cells[i].draw(r, x, y);
    }
    r.set_dither(0);
  };
  std::vector<std::vector<uint16_t>> soft(2, std::vector<uint16_t>(1024 * 512, 0));
  for (int dither = 0; dither < 2; ++dither) {
    const RendererOps& r = g_soft_renderer_ops;
    r.init(soft[size_t(dither)].data());
    r.set_scale(1);
    draw_all(r, dither);
  }
  const auto differing = [](const std::vector<uint16_t>& a, const std::vector<uint16_t>& b, int cell) {
    int n = 0;
    for (int y = 64; y < 128; ++y)
      for (int x = cell * 64; x < cell * 64 + 64; ++x) n += a[size_t(y) * 1024 + size_t(x)] != b[size_t(y) * 1024 + size_t(x)];
    return n;
  };
  for (size_t i = 0; i < std::size(cells); ++i) {
    const int effect = differing(soft[0], soft[1], int(i));
    if (cells[i].effect) EXPECT_GT(effect, cells[i].effect) << cells[i].name << ": the fixture shows no dithering";
    else EXPECT_EQ(effect, 0) << cells[i].name;
  }
  for (int scale : {1, 4}) {
    SCOPED_TRACE("scale " + std::to_string(scale));
    std::fill(vram_.begin(), vram_.end(), 0);
    ASSERT_TRUE(up(scale)) << log();
    draw_all(vk(), 1);
    vk_download_vram();
    for (size_t i = 0; i < std::size(cells); ++i)
      EXPECT_LE(differing(vram_, soft[1], int(i)), 64 * 64 * 6 / 100) << cells[i].name;
    vk_shutdown();
  }
}

// The flat 0x7FFF triangle packs back to 0x7FFF inside; palette entry 0x8000 draws black with the
// mask bit; a line of no length draws nothing.
TEST_F(VkOps, SinglePixelRules) {
  ASSERT_TRUE(up()) << log();
  upload_textures(vk());
  vk().draw_flat_triangle(0, 0, 40, 0, 0, 40, 0x7FFF);
  // 4-bit texel 15 is at u = 15 - v on row v; palette entry 15 is 0x8000.
  vk().draw_textured_rect(100, 0, 16, 1, 0, 0, 0, 500, kPage4);
  vk().draw_flat_line(5, 50, 5, 50, 0xFFFFFF);
  EXPECT_EQ(vk_read_pixel(10, 10), 0x7FFF);
  EXPECT_EQ(vk_read_pixel(115, 0), 0x8000);
  EXPECT_EQ(vk_read_pixel(100, 0), 0) << "palette entry 0 is transparent";
  EXPECT_EQ(vk_read_pixel(5, 50), 0);
}

TEST_F(VkOps, MirroredScaledRectangleClampsAndShifts) {
  int u0 = 16, u1 = 0, lo, hi;
  vk_rect_axis_clamp(&u0, &u1, &lo, &hi);
  EXPECT_EQ(lo, 1);
  EXPECT_EQ(hi, 16);
  EXPECT_EQ(u0, 17);
  EXPECT_EQ(u1, 1);
  u0 = 0, u1 = 16;
  vk_rect_axis_clamp(&u0, &u1, &lo, &hi);
  EXPECT_EQ(lo, 0);
  EXPECT_EQ(hi, 15);
  EXPECT_EQ(u0, 0);
  // Drawn: columns show texels 16 down to 1 of a 15-bit row whose texel u holds u + 1.
  ASSERT_TRUE(up()) << log();
  std::vector<uint16_t> row(64);
  for (int u = 0; u < 64; ++u) row[size_t(u)] = uint16_t(u + 1);
  vk().upload(768, 100, 64, 1, row.data());
  vk().draw_scaled_textured_rect(0, 0, 16, 1, 16, 100, 0, 101, 0, 0, kPage15);
  for (int x = 0; x < 16; ++x) EXPECT_EQ(vk_read_pixel(x, 0), uint16_t(17 - x)) << x;
  // A triangle whose u falls along x and does not change along y: u + 1 at every vertex.
  const int xs[3] = {0, 10, 0}, ys[3] = {0, 0, 10};
  int u[3] = {10, 0, 10}, v[3] = {0, 0, 10}, clamp[4];
  vk_triangle_clamp(xs, ys, u, v, false, clamp);
  EXPECT_EQ(u[0], 11);
  EXPECT_EQ(u[1], 1);
  EXPECT_EQ(clamp[0], 1) << "clamp minimum raised by one";
  EXPECT_EQ(clamp[2], 10);
}

TEST_F(VkOps, OpaqueTexturedTrianglesShareABatchSemiTransparentOnesDoNot) {
  ASSERT_TRUE(up()) << log();
  upload_textures(vk());
  vk_present_display(0, 0, 320, 240, false, false);  // everything before is drawn
  const auto two = [&] {
    vk().draw_textured_triangle(0, 0, 0, 0, 20, 0, 20, 0, 0, 20, 0, 20, 0, 500, kPage4);
    vk().draw_textured_triangle(30, 0, 0, 0, 50, 0, 20, 0, 30, 20, 0, 20, 0, 500, kPage4);
    vk_flush_both();
  };
  uint32_t before = g_vk.timing.tex;
  two();
  EXPECT_EQ(g_vk.timing.tex - before, 1u);
  vk().set_draw_mode(1, 0);
  before = g_vk.timing.tex;
  two();
  EXPECT_EQ(g_vk.timing.tex - before, 2u);
  // A draw-area call with the same values flushes nothing; a changed one flushes.
  vk().set_draw_mode(0, 0);
  vk().draw_textured_triangle(0, 0, 0, 0, 20, 0, 20, 0, 0, 20, 0, 20, 0, 500, kPage4);
  before = g_vk.timing.tex;
  vk().set_draw_area(0, 0, 1023, 511);
  EXPECT_EQ(g_vk.timing.tex, before);
  vk().set_draw_area(0, 0, 1023, 510);
  EXPECT_EQ(g_vk.timing.tex, before + 1);
}

TEST_F(VkOps, DirtyRectanglesMergeAndWrap) {
  ASSERT_TRUE(up()) << log();
  vk_submit_wait();
  const auto list = [] { return std::vector<VkDirtyRect>(g_vk.dirty, g_vk.dirty + g_vk.dirty_count); };
  vk_mark_dirty(10, 10, 19, 19);
  vk_mark_dirty(20, 10, 29, 19);
  ASSERT_EQ(g_vk.dirty_count, 1);
  EXPECT_EQ(list()[0].x0, 10);
  EXPECT_EQ(list()[0].x1, 29);
  g_vk.dirty_count = 0;
  vk_mark_dirty(10, 10, 19, 19);
  vk_mark_dirty(20, 11, 29, 19);
  EXPECT_EQ(g_vk.dirty_count, 2);
  g_vk.dirty_count = 0;
  std::vector<uint16_t> words(64, 0x1234);
  vk().upload(1020, 508, 8, 8, words.data());
  ASSERT_EQ(g_vk.dirty_count, 4);
  const int want[4][4] = {{1020, 508, 1023, 511}, {0, 508, 3, 511}, {1020, 0, 1023, 3}, {0, 0, 3, 3}};
  for (int k = 0; k < 4; ++k) {
    bool found = false;
    for (const VkDirtyRect& r : list())
      found |= r.x0 == want[k][0] && r.y0 == want[k][1] && r.x1 == want[k][2] && r.y1 == want[k][3];
    EXPECT_TRUE(found) << k;
  }
  // The 65th separate rectangle uploads the first 64 before it is added.
  g_vk.dirty_count = 0;
  for (int k = 0; k < 64; ++k) vk_mark_dirty(k * 4, 100, k * 4 + 1, 100);
  EXPECT_EQ(g_vk.dirty_count, 64);
  const uint32_t uploads = g_vk.timing.upload;
  vk_mark_dirty(0, 200, 0, 200);
  EXPECT_EQ(g_vk.dirty_count, 1);
  EXPECT_EQ(g_vk.timing.upload, uploads + 1);
}

// When the second staging buffer of an upload is refused, its rectangles stay pending and reach
// the GPU with the next upload.
TEST_F(VkOps, RefusedUploadStagingKeepsTheRectanglesPending) {
  ASSERT_TRUE(up()) << log();
  vk_submit_wait();
  const uint16_t word = rgb15(1, 2, 3);
  vk().poke(7, 7, word);
  g_vk.staging_refuse_second = true;
  vk_upload_dirty();
  vk_upload_dirty();
  EXPECT_EQ(g_vk.dirty_count, 1);
  EXPECT_EQ(count(log(), "corvael: vulkan: upload staging unavailable"), 1) << log();
  g_vk.staging_refuse_second = false;
  vram_[7 * 1024 + 7] = 0;  // the CPU side forgets; the GPU must have it after the next upload
  vk().poke(7, 7, word);
  vram_[7 * 1024 + 7] = 0;
  g_vk.readback_pending = true;
  EXPECT_EQ(vk_read_pixel(7, 7), 0) << "the GPU holds what the CPU side held at upload time";
  vk().poke(8, 7, word);
  EXPECT_EQ(vk_read_pixel(8, 7), word);
}

// In 24-bit mode an upload the size of the displayed picture is a video frame: the host shows it
// from the CPU side, so it is not marked for the GPU; leaving the mode drops what was pending.
TEST_F(VkOps, VideoFramesIn24BitModeStayOnTheCpuSide) {
  gpu_reset(1);
  gpu_gp1_write(0x08000011);  // 320 pixels wide, 24-bit colour
  ASSERT_TRUE(up()) << log();
  vk_submit_wait();
  std::vector<uint16_t> words(480 * 240, 0x1234);
  vk().upload(0, 0, 480, 240, words.data());
  EXPECT_EQ(g_vk.dirty_count, 0);
  vk().upload(600, 300, 16, 16, words.data());
  EXPECT_EQ(g_vk.dirty_count, 1);
  gpu_gp1_write(0x08000001);
  vk().poke(700, 400, 1);
  ASSERT_EQ(g_vk.dirty_count, 1);
  EXPECT_EQ(g_vk.dirty[0].x0, 700);
  gpu_reset(1);
}

TEST_F(VkOps, NetplayKeepsTheCpuSideVramAuthoritative) {
  ASSERT_TRUE(up()) << log();
  vk().draw_flat_rect(0, 0, 8, 8, 0x7FFF);
  g_vk.netplay_override = 1;
  EXPECT_EQ(vk_read_pixel(2, 2), 0);
  EXPECT_FALSE(g_vk.readback_pending);
  g_vk.netplay_override = 0;
  vk().draw_flat_rect(0, 0, 8, 8, 0x7FFF);
  EXPECT_EQ(vk_read_pixel(2, 2), 0x7FFF);
  // Reads wrap at the VRAM edges as the software raster does.
  vram_[3 * 1024 + 5] = 0x4321;
  EXPECT_EQ(vk_read_pixel(1024 + 5, 512 + 3), 0x4321);
  uint16_t out[2] = {};
  vk_transfer_out(1023, 3, 2, 1, out);
  EXPECT_EQ(out[1], vram_[3 * 1024]);
}

TEST(VkPresentRules, AspectFitAndCanvasClip) {
  const VkDestRect a = vk_aspect_fit(1920, 1080, 4, 3);
  EXPECT_EQ(a.x0, 240);
  EXPECT_EQ(a.y0, 0);
  EXPECT_EQ(a.x1, 1680);
  EXPECT_EQ(a.y1, 1080);
  const VkDestRect b = vk_aspect_fit(1280, 1024, 4, 3);
  EXPECT_EQ(b.x0, 0);
  EXPECT_EQ(b.y0, 32);
  EXPECT_EQ(b.x1, 1280);
  EXPECT_EQ(b.y1, 992);
  // A canvas wider than the image at x = 8 copies W - 8 columns; one taller than the image at a
  // negative row loses its top rows instead of being copied to a negative row.
  const VkCanvasCopy wide = vk_canvas_clip(640, 480, 700, 10, 8, 8);
  EXPECT_EQ(wide.width, 632);
  const VkCanvasCopy tall = vk_canvas_clip(640, 480, 100, 600, 270, 480 - 600);
  EXPECT_EQ(tall.y, 0);
  EXPECT_EQ(tall.src_y, 120);
  EXPECT_EQ(tall.height, 480);
  const VkCanvasCopy faded = vk_canvas_clip(640, 480, 100, 50, 270, 480);
  EXPECT_EQ(faded.height, 0);
}

TEST_F(VkOps, TimingJsonKeepsTheLastRecordsAndItsBracket) {
  char buf[8192];
  EXPECT_EQ(vk_timing_json(buf, sizeof buf, 10), 2);
  EXPECT_STREQ(buf, "[]");
  ASSERT_TRUE(up()) << log();
  for (int k = 0; k < 300; ++k) vk_present_clear();
  const int n = vk_timing_json(buf, sizeof buf, 10);
  const std::string text(buf, size_t(n));
  EXPECT_EQ(text.rfind("[{\"f\":290,", 0), 0u) << text;
  EXPECT_NE(text.find(",{\"f\":299,"), std::string::npos) << text;
  EXPECT_EQ(count(text, "{\"f\":"), 10);
  EXPECT_EQ(text.back(), ']');
  // A buffer too small for the worst record still ends with the bracket, inside its bounds.
  char small[300];
  std::memset(small, 'x', sizeof small);
  const int m = vk_timing_json(small, 300, 10);
  EXPECT_LT(m, 300);
  EXPECT_EQ(small[m - 1], ']');
  EXPECT_EQ(small[m], '\0');
}

// The presented picture on a 1920 x 1080 window, grabbed from the X server: white in columns
// 240..1679 and black outside; a 320 x 224 CPU frame on 1280 x 960 keeps its line proportion.
class VkPresent : public VkOps {
 protected:
  VkPresent() { window_w_ = 1920, window_h_ = 1080; }
};

// The root window's pixels as 0xRRGGBB, from xwd's dump (a big-endian header of 25 words, the
// colour table, then the rows).
bool grab_root(std::vector<uint32_t>* px, int* w, int* h, const std::string& path) {
  const int rc = std::system(("xwd -root -silent -display " + XvfbEnvironment::display() + " > " + path).c_str());
  const std::string d = corvael_test::read_text(path);
  if (rc != 0 || d.size() < 100) {
    ADD_FAILURE() << "xwd: status " << rc << ", " << d.size() << " bytes";
    return false;
  }
  const auto be = [&](size_t o) {
    return uint32_t(uint8_t(d[o])) << 24 | uint32_t(uint8_t(d[o + 1])) << 16 | uint32_t(uint8_t(d[o + 2])) << 8 |
           uint8_t(d[o + 3]);
  };
  const uint32_t header = be(0), width = be(16), height = be(20), byte_order = be(28), bpp = be(44),
                 bpl = be(48), ncolors = be(76);
  const size_t base = header + size_t(ncolors) * 12;
  if ((bpp != 32 && bpp != 24) || d.size() < base + size_t(bpl) * height) {
    ADD_FAILURE() << "xwd: " << bpp << " bits a pixel, " << d.size() << " bytes for " << width << "x" << height;
    return false;
  }
  *w = int(width), *h = int(height);
  px->assign(size_t(width) * height, 0);
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x) {
      const size_t o = base + size_t(y) * bpl + size_t(x) * (bpp / 8);
      const auto b = [&](size_t k) { return uint32_t(uint8_t(d[o + k])); };
      // Least significant byte first unless the dump says otherwise; 24 bits are packed.
      const uint32_t v = bpp == 24 ? (byte_order ? b(0) << 16 | b(1) << 8 | b(2) : b(0) | b(1) << 8 | b(2) << 16)
                                   : (byte_order ? be(o) : b(0) | b(1) << 8 | b(2) << 16 | b(3) << 24);
      (*px)[size_t(y) * width + x] = v & 0xFFFFFF;
    }
  return true;
}

TEST_F(VkPresent, PictureLandsInItsAspectRectangle) {
  if (std::system("command -v xwd > /dev/null 2>&1") != 0) GTEST_SKIP() << "xwd not installed (package x11-apps)";
  ASSERT_TRUE(up()) << log();
  ASSERT_EQ(g_vk.swapchain_extent.width, 1920u);
  vk().fill(0, 0, 320, 240, 0x7FFF);
  for (int k = 0; k < 3; ++k) vk_present_display(0, 0, 320, 240, false, true);
  vk_submit_wait();
  g_vk.fn.vkDeviceWaitIdle(g_vk.device);
  std::vector<uint32_t> px;
  int w = 0, h = 0;
  int wx = 0, wy = 0;
  SDL_GetWindowPosition(window_, &wx, &wy);
  const auto at = [&](int x, int y) { return px[size_t(wy + y) * size_t(w) + size_t(wx + x)]; };
  // The X server shows the picture some time after the queue went idle: grab until its centre is
  // there (a generous limit, for a machine with every core busy).
  bool shown = false;
  for (int tries = 0; tries < 200 && !shown; ++tries) {
    if (tries) SDL_Delay(50);
    ASSERT_TRUE(grab_root(&px, &w, &h, dir_.file("grab.xwd")));
    ASSERT_GE(w, wx + 1920);
    ASSERT_GE(h, wy + 1080);
    shown = at(960, 540) == 0xF8F8F8u;
  }
  ASSERT_TRUE(shown) << "the presented picture did not reach the screen";
  for (int y : {0, 540, 1079}) {
    EXPECT_EQ(at(239, y), 0u) << y;
    EXPECT_EQ(at(240, y), 0xF8F8F8u) << y;
    EXPECT_EQ(at(1679, y), 0xF8F8F8u) << y;
    EXPECT_EQ(at(1680, y), 0u) << y;
  }
}

class VkPresent4x3 : public VkOps {
 protected:
  VkPresent4x3() { window_w_ = 1280, window_h_ = 960; }
};

TEST_F(VkPresent4x3, ShortCpuFrameKeepsItsLineProportion) {
  ASSERT_TRUE(up()) << log();
  std::vector<uint32_t> frame(320 * 224, 0xFF808080u);
  vk_present_cpu_frame(frame.data(), 320, 224, false, true);
  const VkDestRect d = vk_last_destination();
  EXPECT_EQ(d.x0, 0);
  EXPECT_EQ(d.y0, 32);
  EXPECT_EQ(d.x1, 1280);
  EXPECT_EQ(d.y1, 928);
}

// The refused-card line (63 characters, a canvas of 1,016 x 24) over a black picture, placed by
// the host's canvas source and read from the screen: shown whole, every glyph at one size both
// ways, at 640 x 480 (half size), 1280 x 960 (its own size) and in a window made narrower
// (560 x 480).
class VkStatusLine : public VkOps, public testing::WithParamInterface<corvael_test::StatusOutput> {
 protected:
  VkStatusLine() { window_w_ = GetParam().width, window_h_ = GetParam().height; }
};

TEST_P(VkStatusLine, ShowsWholeWithEveryGlyphAtOneSize) {
  if (std::system("command -v xwd > /dev/null 2>&1") != 0) GTEST_SKIP() << "xwd not installed (package x11-apps)";
  const int W = GetParam().width, H = GetParam().height;
  ASSERT_TRUE(up()) << log();
  osd_reset();
  osd_show_toast(corvael_test::kLongStatusLine, 60000);
  g_vk.canvas_source = video_vulkan_layer_canvases;
  vk().fill(0, 0, 320, 240, 0);
  for (int k = 0; k < 3; ++k) vk_present_display(0, 0, 320, 240, false, true);
  vk_submit_wait();
  g_vk.fn.vkDeviceWaitIdle(g_vk.device);
  const uint32_t* canvas = nullptr;
  int cw = 0, ch = 0;
  ASSERT_EQ(osd_compose_status(&canvas, &cw, &ch), 1);
  int wx = 0, wy = 0;
  SDL_GetWindowPosition(window_, &wx, &wy);
  // The X server shows the picture some time after the queue went idle: grab until the canvas is
  // there (a generous limit, for a machine with every core busy).
  std::vector<uint32_t> px(size_t(W) * H);
  for (int tries = 0; tries < 200; ++tries) {
    if (tries) SDL_Delay(50);
    std::vector<uint32_t> root;
    int rw = 0, rh = 0;
    ASSERT_TRUE(grab_root(&root, &rw, &rh, dir_.file("grab.xwd")));
    ASSERT_GE(rw, wx + W);
    ASSERT_GE(rh, wy + H);
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) px[size_t(y) * W + x] = root[size_t(wy + y) * rw + size_t(wx + x)];
    if (corvael_test::find_status_canvas(px, W, H, canvas, cw, ch).differing == 0) break;
  }
  corvael_test::expect_long_status_line(px, GetParam(), canvas, cw, ch);
  osd_reset();
}

INSTANTIATE_TEST_SUITE_P(Windows, VkStatusLine, testing::ValuesIn(corvael_test::kStatusOutputs));

TEST_F(VkOps, WideBuffersKeyedByDisplayOrigin) {
  ASSERT_TRUE(up()) << log();
  const RendererOps& r = vk();
  r.wide_set_size(432, 56);
  for (int key = 0; key < 4; ++key) EXPECT_EQ(r.wide_select(key * 320), key);
  EXPECT_EQ(r.wide_select(1000), -1) << "a fifth key";
  EXPECT_EQ(g_vk.wide_selected, -1);
  r.wide_set_size(432, 40);  // a new margin keeps the buffers
  EXPECT_NE(g_vk.wide[3].colour.image, VK_NULL_HANDLE);
  r.wide_set_size(400, 40);  // a new width destroys them
  for (const VkWideBuffer& w : g_vk.wide) EXPECT_EQ(w.colour.image, VK_NULL_HANDLE);

  // W 432, M 56, key 0: a flat rectangle x 0, w 320 covers the shown width and fills the buffer
  // from column 0 to 432; w 319 is drawn only at its shifted position (from column 56).
  r.wide_set_size(432, 56);
  std::vector<uint32_t> rows(432 * 4);
  const auto row_of = [&](int y) {
    EXPECT_EQ(r.render_wide_display(rows.data(), 432 * 4, 0, y, 1), 432);
    return std::vector<uint32_t>(rows.begin(), rows.begin() + 432);
  };
  ASSERT_EQ(r.wide_select(0), 0);
  r.draw_flat_rect(0, 10, 320, 4, 0x7FFF);
  r.draw_flat_rect(0, 20, 319, 4, 0x7FFF);
  std::vector<uint32_t> full = row_of(11), part = row_of(21);
  EXPECT_EQ(full[0], 0xFFF8F8F8u);
  EXPECT_EQ(full[431], 0xFFF8F8F8u);
  EXPECT_EQ(part[55], 0xFF000000u);
  EXPECT_EQ(part[56], 0xFFF8F8F8u);
  EXPECT_EQ(part[56 + 318], 0xFFF8F8F8u);
  EXPECT_EQ(part[56 + 319], 0xFF000000u);
  EXPECT_EQ(vk_read_pixel(100, 11), 0x7FFF) << "the VRAM image has the rectangle too";
  // The whole surface (the debug server's wide_full): every line, as the display read gives them.
  ASSERT_NE(r.wide_dump_full, nullptr);
  std::vector<uint32_t> all(432 * 512);
  int w = 0, h = 0;
  ASSERT_EQ(r.wide_dump_full(all.data(), int(all.size()), &w, &h, 0), 432 * 512);
  EXPECT_EQ(w, 432);
  EXPECT_EQ(h, 512);
  EXPECT_EQ(std::vector<uint32_t>(all.begin() + 21 * 432, all.begin() + 22 * 432), part);
  EXPECT_EQ(r.wide_dump_full(all.data(), 432 * 100, &w, &h, 0), 432 * 100) << "as many lines as fit";
  EXPECT_EQ(h, 100);
  EXPECT_EQ(r.wide_dump_full(all.data(), int(all.size()), &w, &h, 5), 0) << "no surface of that key";
  EXPECT_TRUE(vk_present_wide(0, 0, 240, false));
  EXPECT_FALSE(vk_present_wide(5, 0, 240, false));
}

}  // namespace
