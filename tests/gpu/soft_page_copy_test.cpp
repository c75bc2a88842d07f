// The rasteriser's texture page copies: pictures drawn while it reads its pages from the copies
// are the pictures drawn from VRAM itself, whatever writes VRAM under a page or a palette between
// two draws (each case is run with the copies on and off through the GP0 port and the whole VRAM
// compared).
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "gpu/gpu.h"
#include "gpu/gpu_state.h"
#include "gpu/renderer.h"
#include "gpu/soft_renderer.h"
#include "gpu/vram_dirty.h"

namespace {

void gp0(std::initializer_list<uint32_t> words) {
  for (uint32_t w : words) gpu_gp0_write(w);
}
uint32_t xy(int x, int y) { return (static_cast<uint32_t>(y & 0x7FF) << 16) | static_cast<uint32_t>(x & 0x7FF); }

// The pages sampled: 4-bit at x 640 (page 10), 8-bit at x 768 (page 12), 15-bit at (512, 256)
// (page 8 + 16); their palettes on line 480 at x 0 and 256.
constexpr uint32_t kPage4 = 10, kPage8 = 12 | (1u << 7), kPage15 = 8 | 16 | (2u << 7);
constexpr uint32_t kClut4 = 480u << 6, kClut8 = (480u << 6) | (256u / 16);

uint32_t s_seed;
uint32_t next_word() {
  s_seed = s_seed * 1664525u + 1013904223u;
  return s_seed;
}

// x, y, w (even), h, words from next_word(), a quarter of the halfwords 0 (transparent).
void upload(int x, int y, int w, int h) {
  gp0({0xA0000000u, xy(x, y), (static_cast<uint32_t>(h) << 16) | static_cast<uint32_t>(w)});
  for (int i = 0; i < w * h / 2; ++i) {
    uint32_t v = next_word();
    if ((v & 3) == 0) v &= 0xFFFF0000u;
    gpu_gp0_write(v);
  }
}

void textures() {
  s_seed = 4242;
  upload(640, 0, 64, 256);
  upload(768, 0, 128, 256);
  upload(512, 256, 256, 256);
  upload(0, 480, 16, 1);
  upload(256, 480, 256, 1);
}

void area(int l, int t, int r, int b) {
  gp0({0xE3000000u | (static_cast<uint32_t>(t) << 10) | static_cast<uint32_t>(l),
       0xE4000000u | (static_cast<uint32_t>(b) << 10) | static_cast<uint32_t>(r), 0xE5000000u});
}

// Each page's whole 256 x 256 texels drawn into a 128 x 128 square (two flat textured triangles, a
// shaded textured one over them, semi-transparent), then a 128 x 128 sprite of its first texels;
// squares side by side on lines 0-255, nothing drawn near a page.
void draw_pages() {
  area(0, 0, 511, 255);
  const uint32_t pages[3] = {kPage4, kPage8, kPage15}, cluts[3] = {kClut4, kClut8, 0};
  for (int i = 0; i < 3; ++i) {
    const int x = 128 * i;
    gp0({0x24808080u, xy(x, 0), (cluts[i] << 16) | 0x0000u, xy(x + 128, 0), (pages[i] << 16) | 0x00FFu,
         xy(x, 128), 0xFF00u});
    gp0({0x24808080u, xy(x + 128, 0), (cluts[i] << 16) | 0x00FFu, xy(x + 128, 128), (pages[i] << 16) | 0xFFFFu,
         xy(x, 128), 0xFF00u});
    gp0({0x36402080u, xy(x + 10, 5), (cluts[i] << 16) | 0x1010u, 0x00208040u, xy(x + 120, 30),
         (pages[i] << 16) | 0x20F0u, 0x00804020u, xy(x + 40, 125), 0xF030u});
    gp0({0xE1000000u | (pages[i] & 0x1FF) | (1u << 10), 0x64808080u, xy(x, 128), (cluts[i] << 16) | 0x0000u,
         (128u << 16) | 128u});
  }
}

struct Case {
  const char* name;
  std::function<void()> write;
};

const std::vector<Case>& cases() {
  static const std::vector<Case> k = {
      {"an upload into the 8-bit page", [] { upload(778, 20, 40, 40); }},
      {"an upload into the 8-bit palette", [] { upload(256 + 32, 480, 64, 1); }},
      {"a fill over the 4-bit page", [] { gp0({0x02123456u, xy(640, 16), (64u << 16) | 32u}); }},
      {"a copy into the 15-bit page", [] { gp0({0x80000000u, xy(0, 0), xy(600, 300), (50u << 16) | 50u}); }},
      {"a triangle drawn into the 15-bit page",
       [] {
         area(0, 0, 1023, 511);
         gp0({0x20001F00u, xy(520, 260), xy(700, 270), xy(540, 400)});
       }},
      {"a rectangle drawn into the 4-bit page",
       [] {
         area(0, 0, 1023, 511);
         gp0({0x607C00FFu, xy(650, 100), (30u << 16) | 30u});
       }},
      {"a line drawn into the 8-bit page",
       [] {
         area(0, 0, 1023, 511);
         gp0({0x40FFFFFFu, xy(770, 5), xy(890, 200)});
       }},
      {"a textured triangle drawn into the page it samples",
       [] {
         area(0, 0, 1023, 511);
         gp0({0x24808080u, xy(770, 2), (kClut8 << 16) | 0x0000u, xy(890, 4), (kPage8 << 16) | 0x00FFu, xy(772, 250),
              0xFF00u});
       }},
      {"a textured triangle reading back its own pixels, the page's second use since a write",
       [] {
         upload(778, 20, 40, 40);
         gp0({0x24808080u, xy(0, 200), (kClut8 << 16) | 0x0000u, xy(100, 200), (kPage8 << 16) | 0x00FFu,
              xy(0, 250), 0xFF00u});
         // Pixel (x, y) samples VRAM (x - 2, y - 100): from line 200 on, pixels it drew itself.
         area(0, 0, 1023, 511);
         gp0({0x24808080u, xy(770, 100), (kClut8 << 16) | 0x0000u, xy(890, 100), (kPage8 << 16) | 0x00F0u,
              xy(770, 250), 0x9600u});
       }},
      {"an upload into the 4-bit page cut short by GP1(01h)",
       [] {
         gp0({0xA0000000u, xy(650, 40), (40u << 16) | 40u});
         for (int i = 0; i < 300; ++i) gpu_gp0_write(next_word());
         gpu_gp1_write(0x01000000u);
       }},
      {"a pixel poked into the 4-bit palette", [] { renderer_poke_pixel(3, 480, 0x7C1F); }},
      {"a whole VRAM load",
       [] {
         std::vector<uint16_t> v(1024 * 512);
         for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint16_t>(next_word() >> 7);
         renderer_load_vram(0, 0, 1024, 512, v.data());
       }},
  };
  return k;
}

// VRAM (and the supersampled buffer after it) after the textures, two draws, the write and a
// third draw; write null: none.
std::vector<uint16_t> run(bool copies, const std::function<void()>* write, int scale = 1) {
  renderer_select(0);
  gpu_reset(1);
  sw_set_scale(scale);
  vram_dirty_enable(0);
  if (!copies) sw_page_copies_enable(0);
  EXPECT_EQ(sw_page_copies_enabled(), copies ? 1 : 0);
  textures();
  draw_pages();
  draw_pages();
  if (write) (*write)();
  draw_pages();
  const uint16_t* vram = get_vram_shadow();
  std::vector<uint16_t> out(vram, vram + 1024 * 512);
  if (g_sw.hires)
    out.insert(out.end(), g_sw.hires, g_sw.hires + static_cast<size_t>(g_sw.hires_width) * g_sw.hires_height);
  sw_set_scale(1);
  return out;
}

}  // namespace

TEST(SoftPageCopies, PicturesMatchVramReadsWhateverWritesThePagesBetweenDraws) {
  const std::vector<uint16_t> untouched = run(false, nullptr);
  EXPECT_EQ(run(true, nullptr), untouched);
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const std::vector<uint16_t> from_vram = run(false, &c.write);
    // The write changes what the last draw reads, so a copy that outlived it would show.
    std::vector<uint16_t> frame_untouched(untouched.begin(), untouched.begin() + 1024 * 256),
        frame_written(from_vram.begin(), from_vram.begin() + 1024 * 256);
    for (std::vector<uint16_t>* f : {&frame_untouched, &frame_written})
      for (int y = 0; y < 256; ++y)
        for (int x = 512; x < 1024; ++x) (*f)[static_cast<size_t>(y) * 1024 + x] = 0;  // the pages' lines
    EXPECT_NE(frame_written, frame_untouched);
    EXPECT_EQ(run(true, &c.write), from_vram);
  }
  // Supersampled: the second pass samples the page after the native pass drew.
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run(true, &c.write, 2), run(false, &c.write, 2));
  }
}

TEST(SoftPageCopies, OnlyTheSoftwareBackEndsOwnStartTurnsThemOn) {
  renderer_select(0);
  gpu_reset(1);
  EXPECT_EQ(sw_page_copies_enabled(), 1);
  // A GPU back end's CPU-side raster starts through sw_init, and shares VRAM with read-backs.
  sw_init(get_vram_shadow());
  EXPECT_EQ(sw_page_copies_enabled(), 0);
  gpu_reset(1);
  sw_set_vram_pointer(get_vram_shadow());
  EXPECT_EQ(sw_page_copies_enabled(), 0);
  gpu_reset(1);
}

// An 8-bit palette at column 1008 runs past column 1023 and wraps to column 0 of its own line: a
// page read from its copy (the second draw) takes the same colours as one read from VRAM.
TEST(SoftPageCopies, PaletteWrappingPastColumn1023ReadsItsOwnLine) {
  auto draw = [](bool copies) {
    renderer_select(0);
    gpu_reset(1);
    vram_dirty_enable(0);
    if (!copies) sw_page_copies_enable(0);
    s_seed = 99;
    upload(768, 0, 128, 256);
    upload(1008, 481, 16, 1);
    upload(0, 481, 240, 1);
    upload(0, 482, 240, 1);  // the next line, which a palette run on past 1023 would read
    area(0, 0, 511, 255);
    const uint32_t clut = (481u << 6) | (1008u / 16);
    for (int i = 0; i < 2; ++i)
      gp0({0x24808080u, xy(0, 0), (clut << 16) | 0x0000u, xy(256, 0), (kPage8 << 16) | 0x00FFu, xy(0, 256),
           0xFF00u});
    const uint16_t* vram = get_vram_shadow();
    std::vector<uint16_t> out;
    for (int y = 0; y < 256; ++y) out.insert(out.end(), vram + y * 1024, vram + y * 1024 + 256);
    return out;
  };
  const std::vector<uint16_t> from_vram = draw(false);
  EXPECT_EQ(draw(true), from_vram);
  int drawn = 0;
  for (uint16_t p : from_vram) drawn += p != 0;
  EXPECT_GT(drawn, 20000);
}
