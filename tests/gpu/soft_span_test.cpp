// The rasteriser's span loops: each primitive kind has its own inner loop for each combination of
// dithering and plain or general pixel rules, and textured ones read their texels from page copies
// or VRAM as the page and palette allow. Every combination of the features that choose a loop or
// change what it does (dithering, semi-transparency and its four modes, the two mask bits, texture
// depth, raw texels, the texture window, the palette wrapping past column 1023, supersampling) is
// drawn through the GP0 port, spans of every width from 1 to past 60 pixels, some ending at the
// target's right edge, over a background with and without mask bits; the pictures (VRAM, the
// supersampled buffer and the dirty-line map) are compared with digests of the pictures the
// per-pixel rasteriser drew before the span loops.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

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

uint32_t s_seed;
uint32_t next_word() {
  s_seed = s_seed * 1664525u + 1013904223u;
  return s_seed;
}
int rnd(int n) { return static_cast<int>((next_word() >> 8) % static_cast<uint32_t>(n)); }

// x, y, w (even), h: words from next_word(), one halfword in eight 0 (transparent as a texel).
void upload(int x, int y, int w, int h) {
  gp0({0xA0000000u, xy(x, y), (static_cast<uint32_t>(h) << 16) | static_cast<uint32_t>(w)});
  for (int i = 0; i < w * h / 2; ++i) {
    uint32_t v = next_word();
    if ((v & 7) == 0) v &= 0xFFFF0000u;
    gpu_gp0_write(v);
  }
}

// Pages on lines 256-511, drawing on lines 0-255: the 4-bit page at x 640 (page 10 + 16), the
// 8-bit one at x 768 (12 + 16), the 15-bit one at x 256 (4 + 16). Palettes on line 480: the 4-bit
// one at x 0, the 8-bit one at x 16; on line 481 one at x 1008, whose entries wrap to column 0.
constexpr uint32_t kPages[3] = {10 | 16, 12 | 16 | (1u << 7), 4 | 16 | (2u << 7)};
constexpr uint32_t kCluts[3] = {480u << 6, (480u << 6) | 1u, 0};
constexpr uint32_t kWrapClut = (481u << 6) | (1008u / 16);

void scene_setup() {
  s_seed = 9191;
  upload(0, 0, 1024, 256);  // the background: random pixels, half with bit 15
  upload(640, 256, 64, 256);
  upload(768, 256, 128, 256);
  upload(256, 256, 256, 256);
  upload(0, 480, 256, 2);
  upload(1008, 481, 16, 1);
  gp0({0xE3000000u, 0xE4000000u | (255u << 10) | 1023u, 0xE5000000u});
}

// Quad: an axis-aligned textured quad, which is drawn as a rectangle (dithered like a polygon;
// every third one stretches its texture). FlippedSprite: a sprite with the rectangle flips
// (GP0(E1h) bits 12 and 13) chosen at random. WideSprite: a sprite 100 to 299 pixels wide.
enum class Prim { Flat, Shaded, Textured, ShadedTextured, Sprite, FlatRect, Quad, FlippedSprite, WideSprite };

// One primitive of kind k at a random place and size (every fourth one near the right edge),
// semi-transparent when semi, raw texels when raw, on page index depth with the wrapping palette
// when wrap; page_bits: the texture page's semi-transparency mode bits; dither: GP0(E1h) bit 9.
void draw(Prim k, bool semi, bool raw, int depth, bool wrap, uint32_t page_bits, bool dither) {
  const int w = k == Prim::WideSprite ? 100 + rnd(200) : 1 + rnd(64), h = 1 + rnd(24);
  // Vertex x is 11 bits signed (1024 is -1024): the rightmost spans end on columns 1016-1023.
  const int x = rnd(4) == 0 ? 1023 - w - rnd(8) : rnd(1000), y = rnd(240);
  const uint32_t colour = next_word() & 0xFFFFFF;
  const uint32_t semi_bit = semi ? 0x02000000u : 0u, raw_bit = raw ? 0x01000000u : 0u;
  const uint32_t clut = wrap && depth == 1 ? kWrapClut : kCluts[depth], page = kPages[depth] | page_bits;
  const uint32_t u = static_cast<uint32_t>(rnd(256)), v = static_cast<uint32_t>(rnd(256));
  auto uv = [](uint32_t uu, uint32_t vv) { return (vv & 255) << 8 | (uu & 255); };
  switch (k) {
    case Prim::Flat:
      gp0({0x20000000u | semi_bit | colour, xy(x, y), xy(x + w, y + rnd(4)), xy(x + rnd(w + 1), y + h)});
      break;
    case Prim::Shaded:
      gp0({0x30000000u | semi_bit | colour, xy(x, y), next_word() & 0xFFFFFF, xy(x + w, y + rnd(4)),
           next_word() & 0xFFFFFF, xy(x + rnd(w + 1), y + h)});
      break;
    case Prim::Textured:
      gp0({0x24000000u | semi_bit | raw_bit | colour, xy(x, y), (clut << 16) | uv(u, v), xy(x + w, y + rnd(4)),
           (page << 16) | uv(u + w, v + 3), xy(x + rnd(w + 1), y + h), uv(u + 5, v + h)});
      break;
    case Prim::ShadedTextured:
      gp0({0x34000000u | semi_bit | raw_bit | colour, xy(x, y), (clut << 16) | uv(u, v), next_word() & 0xFFFFFF,
           xy(x + w, y + rnd(4)), (page << 16) | uv(u + w, v + 3), next_word() & 0xFFFFFF,
           xy(x + rnd(w + 1), y + h), uv(u + 5, v + h)});
      break;
    case Prim::Sprite:
    case Prim::WideSprite:
      gp0({0xE1000000u | (page & 0x1FF) | (dither ? 1u << 9 : 0u), 0x64000000u | semi_bit | raw_bit | colour,
           xy(x, y), (clut << 16) | uv(u, v), (static_cast<uint32_t>(h) << 16) | static_cast<uint32_t>(w)});
      break;
    case Prim::FlippedSprite:
      gp0({0xE1000000u | (page & 0x1FF) | (dither ? 1u << 9 : 0u) | (static_cast<uint32_t>(rnd(4)) << 12),
           0x64000000u | semi_bit | raw_bit | colour, xy(x, y), (clut << 16) | uv(u, v),
           (static_cast<uint32_t>(h) << 16) | static_cast<uint32_t>(w)});
      break;
    case Prim::Quad: {
      const uint32_t qu = static_cast<uint32_t>(rnd(256 - w)), qv = static_cast<uint32_t>(rnd(256 - h));
      const uint32_t ru = qu + static_cast<uint32_t>(w) + (rnd(3) == 0 ? 1u + static_cast<uint32_t>(rnd(8)) : 0u);
      gp0({0x2C000000u | semi_bit | raw_bit | colour, xy(x, y), (clut << 16) | uv(qu, qv), xy(x + w, y),
           (page << 16) | uv(ru, qv), xy(x, y + h), uv(qu, qv + h), xy(x + w, y + h), uv(ru, qv + h)});
      break;
    }
    case Prim::FlatRect:
      gp0({0x60000000u | semi_bit | colour, xy(x, y), (static_cast<uint32_t>(h) << 16) | static_cast<uint32_t>(w)});
      break;
  }
}

uint64_t digest(uint64_t h, const uint16_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001B3ull;
  return h;
}

// The pictures after every combination of the features for kind k, dithering and scale.
uint64_t run(Prim k, bool dither, int scale) {
  renderer_select(0);
  gpu_reset(1);
  sw_set_scale(scale);
  vram_dirty_enable(1);
  scene_setup();
  vram_dirty_clear();
  const bool textured = k != Prim::Flat && k != Prim::Shaded && k != Prim::FlatRect;
  for (int mode = 0; mode < 5; ++mode) {  // 4: opaque
    for (int mask = 0; mask < 4; ++mask) {
      gp0({0xE6000000u | static_cast<uint32_t>(mask)});
      for (int depth = 0; depth < (textured ? 3 : 1); ++depth) {
        for (int variant = 0; variant < (textured ? 4 : 1); ++variant) {
          const bool raw = (variant & 1) != 0, window = (variant & 2) != 0;
          // The texture window: masks 3 and 2 (units of 8 texels), offsets 1 and 1.
          gp0({0xE2000000u | (window ? 3u | (2u << 5) | (1u << 10) | (1u << 15) : 0u)});
          const uint32_t page_bits = mode < 4 ? static_cast<uint32_t>(mode) << 5 : 0u;
          gp0({0xE1000000u | page_bits | (dither ? 1u << 9 : 0u)});
          for (int i = 0; i < 6; ++i) draw(k, mode < 4, raw, depth, i % 2 == 1, page_bits, dither);
        }
      }
    }
  }
  uint64_t h = 0xCBF29CE484222325ull;
  h = digest(h, get_vram_shadow(), 1024 * 512);
  if (g_sw.hires) h = digest(h, g_sw.hires, static_cast<size_t>(g_sw.hires_width) * g_sw.hires_height);
  const uint64_t* bits = vram_dirty_bits();
  for (int i = 0; i < 512 / 64; ++i) h = (h ^ bits[i]) * 0x100000001B3ull;
  vram_dirty_enable(0);
  sw_set_scale(1);
  return h;
}

struct Row {
  Prim kind;
  const char* name;
  bool dither;
  int scale;
  uint64_t golden;
};

}  // namespace

TEST(SoftSpans, EveryFeatureCombinationDrawsThePicturesOfThePerPixelRasteriser) {
  // Digests recorded with the rasteriser as it was before its span loops were chosen per
  // primitive (one pixel, then four at a time, every pixel rule tested in the loop).
  const Row rows[] = {
      {Prim::Flat, "flat triangles", false, 1, 0xe2a1cd26d82bee52ull},
      {Prim::Flat, "flat triangles", true, 2, 0x51dd806cc634c4a2ull},
      {Prim::Shaded, "Gouraud triangles", false, 1, 0x9e15d44431f58fb0ull},
      {Prim::Shaded, "Gouraud triangles", true, 1, 0xb406b0aab0ab6889ull},
      {Prim::Shaded, "Gouraud triangles", false, 2, 0x6e3280d141c8c27full},
      {Prim::Shaded, "Gouraud triangles", true, 2, 0x47eba73c29dc20e8ull},
      {Prim::Textured, "textured triangles", false, 1, 0x0b5042c9a66c5da3ull},
      {Prim::Textured, "textured triangles", true, 1, 0xc003fd6bdab0ff47ull},
      {Prim::Textured, "textured triangles", true, 2, 0xcec7f1707a68d403ull},
      {Prim::ShadedTextured, "shaded textured triangles", false, 1, 0x25680dc7e049747cull},
      {Prim::ShadedTextured, "shaded textured triangles", true, 1, 0x63322ce486ca895aull},
      {Prim::ShadedTextured, "shaded textured triangles", false, 2, 0x75d6f9280aba91a2ull},
      {Prim::ShadedTextured, "shaded textured triangles", true, 2, 0xc80cdac6669d9fe1ull},
      {Prim::Sprite, "sprites", false, 1, 0x095f0ad85710d7f4ull},
      {Prim::Sprite, "sprites", true, 1, 0x095f0ad85710d7f4ull},
      {Prim::Sprite, "sprites", false, 2, 0xb7c9151b2ebbbf10ull},
      {Prim::FlatRect, "flat rectangles", false, 1, 0x31206d4aee89c076ull},
      {Prim::FlatRect, "flat rectangles", true, 2, 0xfe4686506a01d90eull},
  };
  // Recorded with the span loops of the table above, for the dither pattern at supersampling 3
  // and 4 and the rectangle rows' supersampled, flipped and dithered forms.
  const Row more[] = {
      {Prim::Shaded, "Gouraud triangles", true, 3, 0xe1af499640147cceull},
      {Prim::Textured, "textured triangles", true, 4, 0xca490bdfc3454e3dull},
      {Prim::ShadedTextured, "shaded textured triangles", true, 3, 0x4808a2985d1cb1ffull},
      {Prim::Sprite, "sprites", false, 3, 0xcb76a778b77406dfull},
      {Prim::FlippedSprite, "flipped sprites", false, 1, 0x10d7a80719c958c1ull},
      {Prim::FlippedSprite, "flipped sprites", false, 2, 0x04f1d2f79d4dc7e9ull},
      {Prim::FlippedSprite, "flipped sprites", false, 4, 0x1e80bc31d4e0ed21ull},
      {Prim::Quad, "quads drawn as rectangles", false, 2, 0x73b18bdc815237bbull},
      {Prim::Quad, "quads drawn as rectangles", true, 1, 0xb29ad1d684a32d12ull},
      {Prim::Quad, "quads drawn as rectangles", true, 2, 0xd614b410e9e5988eull},
      {Prim::Quad, "quads drawn as rectangles", true, 3, 0x6ed215f923410de0ull},
      {Prim::Quad, "quads drawn as rectangles", true, 4, 0x5c247cf0c4dc286aull},
      {Prim::WideSprite, "wide sprites", false, 1, 0xda962048e7dc6f80ull},
      {Prim::WideSprite, "wide sprites", false, 2, 0x9aec89a1c49ea2ccull},
      {Prim::WideSprite, "wide sprites", false, 3, 0x8b91ca836e19b42full},
  };
  // Each with the span loops for any x86-64 and, where the processor has them, those built for
  // AVX2 and for AVX-512.
  const int best = sw_span_loops(2);
  for (int loops = 0; loops <= best; ++loops) {
    sw_span_loops(loops);
    const char* build = loops == 0 ? "" : (loops == 1 ? ", AVX2 span loops" : ", AVX-512 span loops");
    auto check = [build](const Row& r) {
      const uint64_t h = run(r.kind, r.dither, r.scale);
      if (std::getenv("SOFT_SPANS_PRINT")) std::printf("0x%016llxull\n", static_cast<unsigned long long>(h));
      EXPECT_EQ(h, r.golden) << r.name << ", dithering " << (r.dither ? "on" : "off") << ", supersampling "
                             << r.scale << build;
    };
    for (const Row& r : rows) check(r);
    for (const Row& r : more) check(r);
  }
  sw_span_loops(best);
}
