// The OpenGL back end's drawing on Mesa's llvmpipe, compared with the software renderer: one call
// list per case goes through the "opengl" table, whose drawing slots run the software raster into
// the CPU copy and GL into the VRAM surface; the VRAM surface is then packed back to 16-bit words
// (each block's top-left sub-pixel) and compared with the CPU copy. Rectangles and sprites must be
// equal; triangles and lines stay within a coverage and colour budget. Batching is checked
// through the back end's batch statistics.
#include <gtest/gtest.h>

#include <SDL3/SDL.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "gpu/renderer.h"
#include "gpu/soft_renderer.h"
#include "host/host_window.h"
#include "render_gl/gl_backend.h"
#include "render_gl/gl_coherence.h"
#include "render_gl/gl_draw.h"
#include "render_gl/gl_oversize.h"
#include "render_gl/gl_pgxp.h"
#include "render_gl/gl_programs.h"
#include "tests/render_gl/gl_display.h"

namespace {

// Texture pages and palettes of the seeded VRAM.
constexpr int kPage4 = 8, kPage8 = 9, kPage15 = 10;  // x = 512, 576, 640
// The palettes start at column 0 of rows 480 and 481, clear of the texture pages' rows 0-255 and
// of the top-left area the cases draw in, so drawing leaves them alone.
constexpr int kClut4Y = 480, kClut8Y = 481;
// The attribute word holds the page number in its low bits and the texel depth from bit 7: 0 for
// 4-bit, 1 for 8-bit, 2 for direct colour. The 8-bit page is therefore 9 + 128 = 137.
constexpr int kPage4Attr = kPage4, kPage8Attr = kPage8 | (1 << 7), kPage15Attr = kPage15 | (2 << 7);

// Neighbouring pixels differ in colour, so misplaced output shows. The mask bit is set on diagonal
// bands of 8 x 8 cells, one cell in four, which gives check-mask cases both protected and writable
// pixels. At (10, 10) the channels are 4, 28 and 24 and the cell sum is 2, so the word is 0x6384
// with the mask bit clear.
uint16_t background(int x, int y) {
  const int r = (x * 7 + y * 3) & 31, g = (x + y * 5) & 31, b = (y * 11 + x) & 31;
  const int mask = ((x / 8 + y / 8) & 3) == 0 ? 0x8000 : 0;
  return uint16_t(r | (g << 5) | (b << 10) | mask);
}

// Texels: 4-bit and 8-bit indices and direct colours; palettes with a transparent entry 0 and a few
// entries with the STP bit.
std::vector<uint16_t> seed_words() {
  std::vector<uint16_t> w(1024 * 512);
  for (int y = 0; y < 512; ++y)
    for (int x = 0; x < 1024; ++x) w[y * 1024 + x] = background(x, y);
  for (int y = 0; y < 256; ++y) {
    for (int x = 0; x < 64; ++x) {
      // One word holds four 4-bit texels, so 64 words span u = 0 to 255.
      const int u = x * 4;
      uint16_t word = 0;
      // The leftmost texel goes into the lowest four bits. At x = 1, y = 0 the texels u = 4 to 7
      // are 1, 1, 2, 2, which makes the word 0x2211.
      for (int n = 0; n < 4; ++n) word |= uint16_t((((u + n) / 3 + y / 5) & 15) << (4 * n));
      w[y * 1024 + kPage4 * 64 + x] = word;
      // Two 8-bit texels share a word, the left one in the low byte: x = 1, y = 0 gives indices 6
      // and 9, so 0x0906.
      const int i0 = ((x * 2) * 3 + y) & 255, i1 = ((x * 2 + 1) * 3 + y) & 255;
      w[y * 1024 + kPage8 * 64 + x] = uint16_t(i0 | (i1 << 8));
    }
    // Direct colour takes one word per texel, so this page is 256 words wide, four times the 4-bit
    // one.
    for (int x = 0; x < 256; ++x) {
      uint16_t c = uint16_t(((x + y) & 31) | (((x * 3) & 31) << 5) | (((y * 2) & 31) << 10));
      if ((x + y) % 7 == 0) c |= 0x8000;
      // Comes after the STP bit is set, so these texels end up as the plain word 0, which is
      // transparent. The diagonal x == y is among them.
      if ((x ^ y) % 13 == 0) c = 0;
      w[y * 1024 + kPage15 * 64 + x] = c;
    }
  }
  for (int i = 0; i < 256; ++i) {
    uint16_t c = uint16_t(((i * 5) & 31) | (((i * 9 + 3) & 31) << 5) | (((31 - i) & 31) << 10));
    // Entries 3, 7, 11 and so on carry the STP bit, so a semi-transparent sprite meets both
    // blended and opaque texels.
    if (i % 4 == 3) c |= 0x8000;
    if (i == 0) c = 0;
    // Black with the STP bit is drawn although its colour bits are zero. The test of the texel at
    // u = 5 relies on this entry.
    if (i == 6) c = 0x8000;
    // The 4-bit palette is the first 16 entries of the 8-bit one, on its own row.
    if (i < 16) w[kClut4Y * 1024 + i] = c;
    w[kClut8Y * 1024 + i] = c;
  }
  return w;
}

// Tallies of one comparison. Drawn is coverage plus both, unequal is a part of both, and far is a
// part of unequal. The fields are added to, so a comparison starts from a fresh Diff.
struct Diff {
  int drawn = 0;       // pixels either side changed
  int coverage = 0;    // pixels only one side changed
  int both = 0;        // pixels both changed
  int unequal = 0;     // of those, pixels not bit-equal
  int max_channel = 0; // largest 5-bit channel difference where both drew
  int far = 0;         // pixels both drew that differ by more than 1 in a channel, or in the mask bit
  int mask_unequal = 0;
};

// Takes three full 1024 x 512 images and judges drawing by change from the seed. A pixel written
// with the very word it already held counts as untouched, so if one side alone does that, it shows
// up as a coverage difference.
void compare(const uint16_t* gl, const uint16_t* sw, const uint16_t* seed, Diff* d) {
  for (int y = 0; y < 512; ++y)
    for (int x = 0; x < 1024; ++x) {
      const int i = y * 1024 + x;
      const uint16_t bg = seed[i];
      const bool a = gl[i] != bg, b = sw[i] != bg;
      if (!a && !b) continue;
      ++d->drawn;
      if (a != b) {
        ++d->coverage;
        continue;
      }
      ++d->both;
      if (gl[i] == sw[i]) continue;
      ++d->unequal;
      int most = 0;
      // Shifts of 0, 5 and 10 pick the three colour channels; bit 15, the mask bit, is compared
      // separately below.
      for (int s = 0; s < 15; s += 5) {
        const int ca = (gl[i] >> s) & 31, cb = (sw[i] >> s) & 31;
        most = std::max(most, std::abs(ca - cb));
      }
      d->max_channel = std::max(d->max_channel, most);
      const bool mask = ((gl[i] ^ sw[i]) & 0x8000) != 0;
      if (mask) ++d->mask_unequal;
      // A red of 10 against 11 with equal mask bits raises unequal and gives a max_channel of 1,
      // but is not far. The same colours with different mask bits are.
      if (mask || most > 1) ++d->far;
    }
}

// How the triangle and line test judges a case: equal-colour cases must match bit for bit where
// both sides drew, Gouraud ones may be 1 off per channel with equal mask bits, textured ones may
// have 3 % far pixels, and measured ones are just printed. The rectangle test does not read the
// rule and demands equality throughout.
enum Rule { kExact, kBudgetEqualColour, kBudgetGouraud, kTexturedGrid, kMeasured };

// One call list. It starts from the default state and a fresh top-left area, and has to stay
// inside that 256 x 256 area, because GL's result is read back from there alone.
struct Case {
  const char* name;
  Rule rule;
  std::function<void(const RendererOps*)> draw;
};

// Packs 8-bit channels with red in the lowest byte, as the line and shaded calls take them; flat
// rectangles and flat triangles take a 16-bit VRAM word instead.
uint32_t rgb(int r, int g, int b) { return uint32_t(r | (g << 8) | (b << 16)); }

// The default drawing state of every case.
void reset_state(const RendererOps* o) {
  o->set_draw_mode(0, 0);
  o->set_mask_bits(0, 0);
  o->set_texture_window(0);
  // 128 is the neutral factor, leaving texel colours as they are. The last argument, when 1,
  // selects raw texels without modulation.
  o->set_modulation(128, 128, 128, 0);
  o->set_dither(0);
  // The corners are inclusive, so this opens the whole 1024 x 512 VRAM.
  o->set_draw_area(0, 0, 1023, 511);
  o->set_draw_offset(0, 0);
}

// Builds the cases that must match bit for bit. The lambdas run after this function has returned,
// so they capture page, palette row and mode by value.
std::vector<Case> exact_cases() {
  std::vector<Case> c;
  c.push_back({"flat rect 1x1", kExact, [](const RendererOps* o) { o->draw_flat_rect(10, 10, 1, 1, 0x7C1F); }});
  c.push_back({"flat rect 8x8", kExact, [](const RendererOps* o) { o->draw_flat_rect(20, 10, 8, 8, 0x03E0); }});
  c.push_back({"flat rect 16x16", kExact, [](const RendererOps* o) { o->draw_flat_rect(40, 10, 16, 16, 0x1234); }});
  c.push_back({"flat rect 37x23", kExact, [](const RendererOps* o) { o->draw_flat_rect(60, 10, 37, 23, 0x5ABC); }});
  // The four blend modes in turn: average, add, subtract, and add a quarter.
  for (int mode = 0; mode < 4; ++mode)
    c.push_back({"flat rect semi-transparent", kExact, [mode](const RendererOps* o) {
                   o->set_draw_mode(1, mode);
                   o->draw_flat_rect(13, 37, 41, 29, 0x4E73);
                 }});
  c.push_back({"flat rect set-mask", kExact, [](const RendererOps* o) {
                 o->set_mask_bits(1, 0);
                 o->draw_flat_rect(5, 40, 30, 30, 0x0C63);
               }});
  // The rectangle crosses cells of the background with the mask bit set, such as the one at the
  // top left corner; those pixels must survive on both sides.
  c.push_back({"flat rect check-mask", kExact, [](const RendererOps* o) {
                 o->set_mask_bits(0, 1);
                 o->draw_flat_rect(3, 3, 60, 50, 0x2D6B);
               }});
  c.push_back({"flat rect set- and check-mask, blended", kExact, [](const RendererOps* o) {
                 o->set_mask_bits(1, 1);
                 o->set_draw_mode(1, 1);
                 o->draw_flat_rect(3, 3, 60, 50, 0x2D6B);
               }});
  // The rectangle is larger than the area on each side, so what remains is columns 20-50 and rows
  // 15-40, both ends included.
  c.push_back({"flat rect clipped by the draw area", kExact, [](const RendererOps* o) {
                 o->set_draw_area(20, 15, 50, 40);
                 o->draw_flat_rect(0, 0, 100, 100, 0x7FFF);
               }});
  const int pages[3] = {kPage4Attr, kPage8Attr, kPage15Attr};
  // Direct colour needs no palette, so its row is a plain 0.
  const int cluts[3] = {kClut4Y, kClut8Y, 0};
  // Repeats the sprite cases for 4-bit, 8-bit and direct colour, since each depth fetches its
  // texels differently.
  for (int d = 0; d < 3; ++d) {
    const int page = pages[d], cy = cluts[d];
    c.push_back({"sprite 16x16 raw", kExact, [page, cy](const RendererOps* o) {
                   o->set_modulation(128, 128, 128, 1);
                   // The arguments are x, y, width, height, then u, v, the palette's x and y, and
                   // the page attribute.
                   o->draw_textured_rect(30, 30, 16, 16, 3, 5, 0, cy, page);
                 }});
    c.push_back({"sprite 8x8 modulated", kExact, [page, cy](const RendererOps* o) {
                   o->set_modulation(200, 64, 130, 0);
                   o->draw_textured_rect(7, 9, 8, 8, 17, 2, 0, cy, page);
                 }});
    c.push_back({"sprite 1x1", kExact, [page, cy](const RendererOps* o) {
                   o->draw_textured_rect(2, 2, 1, 1, 10, 3, 0, cy, page);
                 }});
    c.push_back({"sprite 57x31 through a texture window", kExact, [page, cy](const RendererOps* o) {
                   // Four 5-bit fields in units of 8 texels: mask x 3, mask y 2, offset x 1,
                   // offset y 1. Masked coordinate bits are replaced by the offset's: u = 20 loses
                   // bits 3 and 4 and gains 8, giving 12, while v = 20 loses bit 4, giving 4.
                   o->set_texture_window(3u | (2u << 5) | (1u << 10) | (1u << 15));
                   // Factors near twice the neutral 128 push bright texels past 31, so clamping is
                   // compared too.
                   o->set_modulation(255, 255, 255, 0);
                   o->draw_textured_rect(11, 13, 57, 31, 0, 0, 0, cy, page);
                 }});
    for (int mode = 0; mode < 4; ++mode)
      c.push_back({"sprite semi-transparent", kExact, [page, cy, mode](const RendererOps* o) {
                     o->set_draw_mode(1, mode);
                     o->draw_textured_rect(21, 17, 40, 33, 1, 1, 0, cy, page);
                   }});
    // Blending while masked pixels are protected gets cases of its own, since the back end may
    // need a further pass for it, as the additive step of the batch test shows.
    for (int mode = 0; mode < 4; ++mode)
      c.push_back({"sprite semi-transparent under check-mask", kExact, [page, cy, mode](const RendererOps* o) {
                     o->set_draw_mode(1, mode);
                     o->set_mask_bits(0, 1);
                     o->draw_textured_rect(21, 17, 40, 33, 1, 1, 0, cy, page);
                   }});
    c.push_back({"sprite set-mask", kExact, [page, cy](const RendererOps* o) {
                   o->set_mask_bits(1, 0);
                   o->draw_textured_rect(4, 44, 32, 16, 40, 40, 0, cy, page);
                 }});
    c.push_back({"sprite check-mask", kExact, [page, cy](const RendererOps* o) {
                   o->set_mask_bits(0, 1);
                   o->draw_textured_rect(4, 4, 64, 48, 40, 40, 0, cy, page);
                 }});
    c.push_back({"sprite set- and check-mask", kExact, [page, cy](const RendererOps* o) {
                   o->set_mask_bits(1, 1);
                   o->draw_textured_rect(4, 4, 64, 48, 40, 40, 0, cy, page);
                 }});
    // The sprite's STP texels store their mask bit in VRAM, and the rectangle that follows must
    // spare exactly those pixels. This fails if GL does not see mask bits left by its own earlier
    // drawing.
    c.push_back({"check-mask after an opaque sprite left STP texels", kExact, [page, cy](const RendererOps* o) {
                   o->draw_textured_rect(8, 8, 48, 48, 0, 0, 0, cy, page);
                   o->set_mask_bits(0, 1);
                   o->draw_flat_rect(0, 0, 64, 64, 0x7FFF);
                 }});
    c.push_back({"sprite flipped in x and y", kExact, [page, cy](const RendererOps* o) {
                   // Bits 12 and 13 of the attribute flip the sprite in x and y.
                   o->draw_textured_rect(12, 6, 40, 30, 60, 50, 0, cy, page | (1 << 12) | (1 << 13));
                 }});
    c.push_back({"sprite from a polygon, dithered", kExact, [page, cy](const RendererOps* o) {
                   o->set_dither(1);
                   o->set_modulation(150, 90, 200, 0);
                   // Bit 9 of the attribute marks a sprite that stands for a polygon. It is the
                   // sole difference from the next case, so the pair shows whether both renderers
                   // treat dithering alike with and without it.
                   o->draw_textured_rect(12, 6, 40, 30, 5, 5, 0, cy, page | (1 << 9));
                 }});
    c.push_back({"sprite not from a polygon, dithering on", kExact, [page, cy](const RendererOps* o) {
                   o->set_dither(1);
                   o->set_modulation(150, 90, 200, 0);
                   o->draw_textured_rect(12, 6, 40, 30, 5, 5, 0, cy, page);
                 }});
    c.push_back({"scaled sprite", kExact, [page, cy](const RendererOps* o) {
                   // The differing sizes, 24 and 32, make the texture step other than one texel
                   // per pixel, which the plain sprite call does not exercise.
                   o->draw_scaled_textured_rect(30, 60, 24, 24, 8, 8, 32, 32, 0, cy, page);
                 }});
    c.push_back({"sprite clipped by the draw area", kExact, [page, cy](const RendererOps* o) {
                   o->set_draw_area(10, 12, 30, 40);
                   o->draw_textured_rect(0, 0, 64, 64, 0, 0, 0, cy, page);
                 }});
  }
  return c;
}

// Builds the cases where two rasterisers may disagree on edge pixels. Their rules limit colour
// differences where both drew, and the test limits coverage over the whole list.
std::vector<Case> budget_cases() {
  std::vector<Case> c;
  c.push_back({"flat triangle", kBudgetEqualColour,
               [](const RendererOps* o) { o->draw_flat_triangle(10, 10, 90, 20, 30, 70, 0x3DEF); }});
  // Two triangles sharing the edge from (160, 12) to (98, 60), as a quad arrives; a gap along it
  // would count as coverage.
  c.push_back({"flat quad", kBudgetEqualColour, [](const RendererOps* o) {
                 o->draw_flat_triangle(100, 10, 160, 12, 98, 60, 0x1F);
                 o->draw_flat_triangle(160, 12, 98, 60, 158, 64, 0x1F);
               }});
  for (int mode = 0; mode < 4; ++mode)
    c.push_back({"flat triangle semi-transparent", kBudgetEqualColour, [mode](const RendererOps* o) {
                   o->set_draw_mode(1, mode);
                   o->draw_flat_triangle(5, 80, 120, 90, 40, 150, 0x6318);
                 }});
  c.push_back({"flat triangle check-mask", kBudgetEqualColour, [](const RendererOps* o) {
                 o->set_mask_bits(1, 1);
                 o->draw_flat_triangle(5, 5, 120, 9, 40, 100, 0x6318);
               }});
  c.push_back({"shaded triangle", kBudgetGouraud, [](const RendererOps* o) {
                 o->draw_shaded_triangle(10, 10, rgb(255, 0, 0), 120, 30, rgb(0, 255, 0), 40, 110, rgb(0, 0, 255));
               }});
  c.push_back({"shaded triangle dithered", kBudgetGouraud, [](const RendererOps* o) {
                 o->set_dither(1);
                 o->draw_shaded_triangle(10, 10, rgb(200, 30, 90), 120, 30, rgb(20, 250, 40), 40, 110,
                                         rgb(90, 60, 230));
               }});
  c.push_back({"shaded triangle semi-transparent", kBudgetGouraud, [](const RendererOps* o) {
                 o->set_draw_mode(1, 1);
                 o->draw_shaded_triangle(10, 10, rgb(100, 0, 50), 120, 30, rgb(0, 100, 0), 40, 110, rgb(30, 30, 120));
               }});
  const int pages[3] = {kPage4Attr, kPage8Attr, kPage15Attr};
  const int cluts[3] = {kClut4Y, kClut8Y, 0};
  // Textured triangles whose edges run along rows, columns or diagonals: the software raster's
  // span interpolation then lies on the texture plane, as GL's does, up to its float rounding.
  for (int d = 0; d < 3; ++d) {
    const int page = pages[d], cy = cluts[d];
    c.push_back({"textured triangle", kTexturedGrid, [page, cy](const RendererOps* o) {
                   // Each vertex is x, y, u, v. Here 80 texels span 80 pixels both ways, so the
                   // step is exactly one texel per pixel.
                   o->draw_textured_triangle(10, 10, 0, 0, 90, 10, 80, 0, 10, 90, 0, 80, 0, cy, page);
                 }});
    c.push_back({"textured quad modulated", kTexturedGrid, [page, cy](const RendererOps* o) {
                   o->set_modulation(90, 160, 220, 0);
                   o->draw_textured_triangle(10, 10, 0, 0, 74, 10, 64, 0, 10, 74, 0, 64, 0, cy, page);
                   o->draw_textured_triangle(74, 10, 64, 0, 10, 74, 0, 64, 74, 74, 64, 64, 0, cy, page);
                 }});
    c.push_back({"textured triangle stretched", kTexturedGrid, [page, cy](const RendererOps* o) {
                   // Across, 128 texels over 64 pixels skip every other texel; down, 32 over 64
                   // show each one twice.
                   o->draw_textured_triangle(10, 10, 0, 0, 74, 10, 128, 0, 10, 74, 0, 32, 0, cy, page);
                 }});
    c.push_back({"textured triangle semi-transparent", kTexturedGrid, [page, cy](const RendererOps* o) {
                   o->set_draw_mode(1, 3);
                   o->draw_textured_triangle(10, 10, 0, 0, 90, 10, 80, 0, 10, 90, 0, 80, 0, cy, page);
                 }});
    c.push_back({"textured triangle semi-transparent, check-mask", kTexturedGrid, [page, cy](const RendererOps* o) {
                   o->set_draw_mode(1, 2);
                   o->set_mask_bits(1, 1);
                   o->draw_textured_triangle(10, 10, 0, 0, 90, 10, 80, 0, 10, 90, 0, 80, 0, cy, page);
                 }});
    c.push_back({"textured triangle in a window", kTexturedGrid, [page, cy](const RendererOps* o) {
                   // Mask 1 in both directions with offset 0 clears bit 3, so u = 8 to 15 repeats
                   // u = 0 to 7, and v likewise.
                   o->set_texture_window(1u | (1u << 5));
                   o->draw_textured_triangle(10, 10, 0, 0, 90, 10, 80, 0, 10, 90, 0, 80, 0, cy, page);
                 }});
    c.push_back({"shaded textured triangle", kTexturedGrid, [page, cy](const RendererOps* o) {
                   o->draw_shaded_textured_triangle(10, 10, 0, 0, rgb(128, 128, 128), 90, 10, 80, 0, rgb(255, 64, 0),
                                                    10, 90, 0, 80, rgb(30, 200, 128), 0, cy, page, 0);
                 }});
    // A triangle with slanted edges: the software raster interpolates between its rounded edge
    // positions and strays from the plane by up to a texel; the figures are shown, not held.
    c.push_back({"textured triangle, slanted edges", kMeasured, [page, cy](const RendererOps* o) {
                   // The mapping is still u = x - 10 and v = y - 10 at the three corners; what
                   // sets this case apart is the slant of the edges.
                   o->draw_textured_triangle(10, 10, 0, 0, 90, 14, 80, 4, 20, 80, 10, 70, 0, cy, page);
                 }});
  }
  c.push_back({"flat lines", kBudgetEqualColour, [](const RendererOps* o) {
                 o->draw_flat_line(5, 5, 100, 5, rgb(248, 0, 0));
                 o->draw_flat_line(5, 10, 5, 90, rgb(0, 248, 0));
                 o->draw_flat_line(10, 20, 110, 70, rgb(0, 0, 248));
                 o->draw_flat_line(110, 90, 10, 25, rgb(128, 128, 0));
                 // Start and end coincide, the shortest line there is.
                 o->draw_flat_line(40, 100, 40, 100, rgb(64, 64, 64));
               }});
  c.push_back({"flat lines dithered", kBudgetEqualColour, [](const RendererOps* o) {
                 o->set_dither(1);
                 o->draw_flat_line(5, 5, 100, 5, rgb(100, 37, 203));
                 o->draw_flat_line(10, 20, 110, 70, rgb(13, 250, 77));
               }});
  c.push_back({"shaded poly-line", kBudgetGouraud, [](const RendererOps* o) {
                 // Six points make five joined segments. Red and green run on across the joints:
                 // segment 0 ends at red 40 and green 215, where segment 1 begins. Blue goes from
                 // 100 to 140 within each segment.
                 const int pts[6][2] = {{10, 10}, {80, 30}, {60, 90}, {120, 95}, {121, 20}, {15, 60}};
                 for (int i = 0; i + 1 < 6; ++i)
                   o->draw_shaded_line(pts[i][0], pts[i][1], rgb(40 * i, 255 - 40 * i, 100), pts[i + 1][0],
                                       pts[i + 1][1], rgb(40 * i + 40, 215 - 40 * i, 140));
               }});
  c.push_back({"lines semi-transparent, set-mask", kBudgetEqualColour, [](const RendererOps* o) {
                 // Averaging along a line with the set mask bit: the equal-colour rule compares
                 // whole words, so bit 15 has to agree as well as the blended colour.
                 o->set_draw_mode(1, 0);
                 o->set_mask_bits(1, 0);
                 o->draw_flat_line(5, 30, 120, 33, rgb(248, 248, 248));
               }});
  return c;
}

// Gives each test its own hidden window, GL context and CPU copy at the scale in the parameter.
// The software raster writes vram_ while GL draws the same calls into its surface, and seed_ keeps
// the untouched image both are measured against.
class GlDraw : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    GL_TEST_REQUIRE_DISPLAY();
    ASSERT_TRUE(SDL_InitSubSystem(SDL_INIT_VIDEO)) << SDL_GetError();
    set_gl_context_attributes();
    window_ = SDL_CreateWindow("gl draw test", 320, 240, SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN);
    ASSERT_NE(window_, nullptr) << SDL_GetError();
    // Sized before its address goes to init and not resized afterwards, since the back end draws
    // through that pointer.
    vram_.assign(1024 * 512, 0);
    ops_ = gl_get_ops_table();
    ops_->init(vram_.data());
    // The scale is set before the context is created; the check of vram_scale below then confirms
    // that the surface really has it.
    ops_->set_scale(GetParam());
    // These settings are globals, so TearDown puts them back to 0 for whatever test runs next.
    g_gl_quality.accurate = 1;
    g_gl_quality.dither = 1;
    // The messages printed while the context is created are held back and shown if a check on it
    // fails.
    testing::internal::CaptureStdout();
    const int ok = gl_create_context(window_);
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(ok, 1) << out;
    ASSERT_EQ(g_glb.vram_scale, GetParam()) << out;
    // The software raster draws beside GL only while the CPU copy is the authority.
    set_cpu_auth_dual(1);
    seed_ = seed_words();
    // Comparisons rest on the GL surface and the CPU copy both starting out equal to seed_.
    gl_seed_vram(0, 0, 1024, 512, seed_.data());
  }
  // Also runs when SetUp skipped or failed part way, so the window may still be null here.
  void TearDown() override {
    gl_destroy_context();
    g_gl_quality.accurate = 0;
    g_gl_quality.dither = 0;
    if (window_) SDL_DestroyWindow(window_);
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
  }
  // Runs one case from the seeded VRAM and returns the comparison.
  Diff run(const Case& c) {
    // Drawing state outlives a case, so without this a mask or blend setting would leak into the
    // next one.
    reset_state(ops_);
    reseed_drawing_area();
    c.draw(ops_);
    // Cases draw only inside the top-left 256 x 256; the rest stays as seeded.
    std::vector<uint16_t> gl(seed_);
    // Packs into the full-width image at the same position, replacing the seed's words there.
    gl_pack_vram_rect(0, 0, 256, 256, gl.data());
    Diff d;
    compare(gl.data(), vram_.data(), seed_.data(), &d);
    return d;
  }

  // Every case draws inside the top-left 256 x 256; the texture pages stay as seeded.
  void reseed_drawing_area() {
    // The upload takes tightly packed rows of 256 words, so the area is copied out of the
    // 1024-word rows first.
    std::vector<uint16_t> area(256 * 256);
    for (int y = 0; y < 256; ++y)
      for (int x = 0; x < 256; ++x) area[y * 256 + x] = seed_[y * 1024 + x];
    gl_seed_vram(0, 0, 256, 256, area.data());
  }

  SDL_Window* window_ = nullptr;
  std::vector<uint16_t> vram_, seed_;
  const RendererOps* ops_ = nullptr;
};

TEST_P(GlDraw, RectanglesAndSpritesEqualTheSoftwareRenderer) {
  // Nearest-texel batches draw with the program built without the filters; the full program
  // must draw them the same (checked at scale 1: it is slow on a software rasteriser).
  const GLuint nearest = g_glb.textured_nearest_program;
  // A program name of 0 would make both rounds draw with the full program, so the first round
  // would prove nothing.
  ASSERT_NE(nearest, 0u);
  for (const char* program : {"nearest-only program", "full program"}) {
    for (const Case& c : exact_cases()) {
      const Diff d = run(c);
      // Without this a case that drew nothing on either side would pass the equality checks.
      EXPECT_GT(d.drawn, 0) << c.name << ", " << program;
      EXPECT_EQ(d.coverage, 0) << c.name << ", " << program;
      EXPECT_EQ(d.unequal, 0) << c.name << ", " << program << " (max channel difference " << d.max_channel
                              << ", mask " << d.mask_unequal << ")";
    }
    if (GetParam() != 1) break;
    // With no nearest-only program to pick, the second round draws the same cases with the full
    // program.
    g_glb.textured_nearest_program = 0;
  }
  // The checks inside the loop are EXPECTs, which do not leave the function, so this line is
  // reached even after a mismatch.
  g_glb.textured_nearest_program = nearest;
}

TEST_P(GlDraw, FourBitTexelAtUFiveAndTheTransparentWord) {
  reset_state(ops_);
  reseed_drawing_area();
  // Page row 200: every index 0 (transparent) but the texel at u = 5, which is bits 4-7 of the
  // page's second word; palette entry 6 is 0x8000, black with the STP bit, which is drawn.
  std::vector<uint16_t> row(4, 0);
  // The second word holds u = 4 to 7, so u = 5 sits in bits 4-7, and the value stored is 0x60.
  row[1] = 6u << 4;
  gl_seed_vram(kPage4 * 64, 200, 4, 1, row.data());
  ops_->draw_textured_rect(100, 100, 16, 1, 0, 200, 0, kClut4Y, kPage4Attr);
  std::vector<uint16_t> gl(1024 * 512);
  gl_pack_vram_surface(gl.data());
  for (int i = 0; i < 16; ++i) {
    // At (105, 100) the background is 0x57AB, so a texel wrongly left out is told apart from the
    // 0x8000 that should be drawn.
    const uint16_t want = i == 5 ? 0x8000 : background(100 + i, 100);
    EXPECT_EQ(gl[100 * 1024 + 100 + i], want) << "u = " << i;
    EXPECT_EQ(vram_[100 * 1024 + 100 + i], want) << "software, u = " << i;
  }
}

TEST_P(GlDraw, TrianglesAndLinesStayWithinTheBudget) {
  // Coverage is summed over the whole list and judged once at the end, so a small triangle with
  // many edge pixels does not fail alone.
  int drawn = 0, coverage = 0;
  for (const Case& c : budget_cases()) {
    const Diff d = run(c);
    EXPECT_GT(d.drawn, 0) << c.name;
    std::printf("  scale %d  %-48s drawn %5d  coverage %3d  unequal %4d  by more than 1 %4d\n", GetParam(), c.name,
                d.drawn, d.coverage, d.unequal, d.far);
    // Skips before the sums, so measured cases do not use up the coverage budget either.
    if (c.rule == kMeasured) continue;
    drawn += d.drawn;
    coverage += d.coverage;
    if (c.rule == kBudgetEqualColour) {
      EXPECT_EQ(d.unequal, 0) << c.name << " (max channel difference " << d.max_channel << ")";
    } else if (c.rule == kBudgetGouraud) {
      EXPECT_LE(d.max_channel, 1) << c.name;
      EXPECT_EQ(d.mask_unequal, 0) << c.name;
    } else {
      // Shading within 1; the software raster's float spans land a texel short now and then
      // (measured: up to 2.5 % of the pixels).
      EXPECT_LE(d.far * 100, d.both * 3) << c.name << " (" << d.far << " of " << d.both << ")";
    }
  }
  std::printf("  scale %d  coverage differs on %d of %d drawn pixels (%.3f %%)\n", GetParam(), coverage, drawn,
              100.0 * coverage / drawn);
  // For 20,000 drawn pixels this allows 100 that one side alone changed.
  EXPECT_LE(coverage * 200, drawn) << "at most 0.5 % of the drawn pixels may differ in coverage";
}

// The counter keeps running, so callers compare two readings.
uint64_t textured_flushes() {
  GlBatchDiag d{};
  batch_diag(&d);
  return d.textured_flushes;
}

// 2,730 triangles give 8,190 vertices, which stay in one pending batch. One more triangle sends
// that batch out in a single draw call and leaves its own 3 vertices waiting.
TEST_P(GlDraw, IdenticalFlatTrianglesShareABatchUpTo2730) {
  reset_state(ops_);
  // Empties the pending batches first, so the vertex count below starts from 0.
  gl_flush_batches(kFlushSiteCaller);
  const uint64_t breaks = gl_flush_site_count(0, kFlushSiteUntexturedBreak), draws = g_gl_draw.draw_calls;
  for (int i = 0; i < 2730; ++i) ops_->draw_flat_triangle(10, 10, 50, 12, 20, 40, 0x1234);
  EXPECT_EQ(g_gl_untextured.count, 8190);
  EXPECT_EQ(gl_flush_site_count(0, kFlushSiteUntexturedBreak), breaks);
  ops_->draw_flat_triangle(10, 10, 50, 12, 20, 40, 0x1234);
  EXPECT_EQ(gl_flush_site_count(0, kFlushSiteUntexturedBreak), breaks + 1) << "the 2,731st starts a new batch";
  EXPECT_EQ(g_gl_untextured.count, 3);
  EXPECT_EQ(g_gl_draw.draw_calls, draws + 1);
}

// Each step is a short call list with the number of batches and draw calls it must cost. The two
// differ where one batch takes more than one pass.
TEST_P(GlDraw, TexturedBatchesBreakOnTheirKeysOnly) {
  reset_state(ops_);
  gl_flush_batches(kFlushSiteCaller);
  // Draws the same 8-bit triangle with the given texture window, so steps vary just the state
  // under test.
  auto tri = [&](int window) {
    ops_->set_texture_window(uint32_t(window));
    ops_->draw_textured_triangle(10, 10, 0, 0, 40, 10, 30, 0, 10, 40, 0, 30, 0, kClut8Y, kPage8Attr);
  };
  struct Step {
    const char* what;
    std::function<void()> run;
    uint64_t flushes, draws;
  };
  const Step steps[] = {
      {"two semi-transparent triangles: two draws", [&] {
         // The second triangle covers the first and must blend with its result, so the two cannot
         // share a draw.
         ops_->set_draw_mode(1, 0);
         tri(0);
         tri(0);
       }, 2, 2},
      {"two opaque ones share one draw whatever the blend mode", [&] {
         ops_->set_draw_mode(0, 1);
         tri(0);
         ops_->set_draw_mode(0, 2);
         tri(0);
       }, 1, 1},
      {"check-mask off, window batching on: windows share a batch", [&] {
         set_texture_window_batching(1);
         tri(0);
         tri(1 | (1 << 5));
         // reset_state does not touch window batching, so a step that turns it on also turns it
         // off.
         set_texture_window_batching(0);
       }, 1, 1},
      {"window batching off: a window change breaks", [&] {
         tri(0);
         tri(1 | (1 << 5));
       }, 2, 2},
      {"check-mask on, window batching on: a window change breaks; opaque draws twice", [&] {
         // Two batches, one per window, at two draw calls each make the expected 4.
         set_texture_window_batching(1);
         ops_->set_mask_bits(0, 1);
         tri(0);
         tri(1 | (1 << 5));
         ops_->set_mask_bits(0, 0);
         set_texture_window_batching(0);
       }, 2, 4},
      {"an opaque triangle, then a semi-transparent one", [&] {
         tri(0);
         ops_->set_draw_mode(1, 1);
         tri(0);
       }, 2, 2},
      {"subtractive: two passes", [&] {
         // A single triangle and a single batch, yet two draw calls.
         ops_->set_draw_mode(1, 2);
         tri(0);
       }, 1, 2},
      {"additive under check-mask: two passes", [&] {
         ops_->set_mask_bits(0, 1);
         ops_->set_draw_mode(1, 1);
         tri(0);
         ops_->set_mask_bits(0, 0);
       }, 1, 2},
  };
  for (const Step& st : steps) {
    // Comes before the counters are read, so anything the state change flushes is not charged to
    // this step.
    reset_state(ops_);
    const uint64_t flushes = textured_flushes(), draws = g_gl_draw.draw_calls;
    st.run();
    // Sends out what the step left pending, so its last batch is counted in this step and not in
    // the next.
    gl_flush_batches(kFlushSiteCaller);
    EXPECT_EQ(textured_flushes() - flushes, st.flushes) << st.what;
    EXPECT_EQ(g_gl_draw.draw_calls - draws, st.draws) << st.what;
  }
  GlBatchDiag d{};
  batch_diag(&d);
  // Two steps change the window where that must split a batch: the one with window batching off
  // and the one under check-mask. The step where windows share a batch adds nothing here.
  EXPECT_GE(d.breaks[5], 2u) << "texture window";
  EXPECT_GE(d.breaks[0], 1u) << "semi-transparent after opaque";
}

// Setting a value that is already in force must leave the pending batch alone, while a real change
// that the batch cannot carry must send it out first.
TEST_P(GlDraw, DrawingStateFlushesOnlyOnChange) {
  reset_state(ops_);
  gl_flush_batches(kFlushSiteCaller);
  const uint64_t mask_site = gl_flush_site_count(0, kFlushSiteMaskBits);
  ops_->draw_flat_triangle(10, 10, 50, 12, 20, 40, 0x1234);
  ops_->set_mask_bits(1, 0);  // set-mask alone: part of the batch key, no flush here
  ops_->set_mask_bits(1, 0);
  EXPECT_EQ(gl_flush_site_count(0, kFlushSiteMaskBits), mask_site);
  EXPECT_EQ(g_gl_untextured.count, 3);
  // Check-mask goes from 0 to 1, which does flush: the three pending vertices were queued under
  // the old setting.
  ops_->set_mask_bits(1, 1);
  EXPECT_EQ(gl_flush_site_count(0, kFlushSiteMaskBits), mask_site + 1);
  EXPECT_EQ(g_gl_untextured.count, 0);
  EXPECT_EQ(gl_direct_set_mask_bits(7, 1), 1);
  // A textured primitive flushes the untextured batch before it (draw order).
  const uint64_t before = gl_flush_site_count(0, kFlushSiteBeforeTextured);
  ops_->draw_flat_triangle(10, 10, 50, 12, 20, 40, 0x1234);
  ops_->draw_textured_rect(0, 0, 8, 8, 0, 0, 0, kClut8Y, kPage8Attr);
  EXPECT_EQ(gl_flush_site_count(0, kFlushSiteBeforeTextured), before + 1);
  // The draw area requests a depth clear only when it changes while depth is in use.
  const GlPgxpState saved = g_gl_pgxp;
  // Depth use is set by hand here, without a depth-tested draw, to look at the draw area's part
  // alone.
  g_gl_pgxp.depth_in_use = 1;
  g_gl_pgxp.clear_request = 0;
  // The same rectangle reset_state set, so nothing changes and no clear may be requested.
  ops_->set_draw_area(0, 0, 1023, 511);
  EXPECT_EQ(g_gl_pgxp.clear_request, 0);
  ops_->set_draw_area(0, 0, 319, 239);
  EXPECT_EQ(g_gl_pgxp.clear_request, 1);
  EXPECT_EQ(g_gl_pgxp.clear_reason, 1);
  // Puts the whole global state back, since it was edited directly.
  g_gl_pgxp = saved;
}

// Precise vertices (16.16) and depths, as the front end hands them over before a triangle.
void precise(const RendererOps* o, const int xy[6], float z) {
  // 16.16 keeps the fraction in the low 16 bits, so pixel 10 becomes 655360. The six values are
  // three x, y pairs.
  o->set_pgxp_vertices(1, xy[0] << 16, xy[1] << 16, xy[2] << 16, xy[3] << 16, xy[4] << 16, xy[5] << 16);
  // All three corners get one depth. The drawing call uses this state up, so precise must be
  // called again before each triangle that needs it.
  o->set_pgxp_depths(1, z, z, z);
}

TEST_P(GlDraw, FarFillsAreDepthTestedAndSeamsWiden) {
  const GlPgxpState saved = g_gl_pgxp;
  reset_state(ops_);
  reseed_drawing_area();
  set_pgxp_depth(1);
  set_pgxp_seam(1);
  const uint64_t clears = g_gl_pgxp.depth_clears, seams = g_gl_pgxp.seam_expansions;
  // A nearer triangle first, then (in a later batch: the colour pass writes no depth, the pass
  // after it does) a farther one over it: the farther one stays behind.
  const int near_xy[6] = {10, 10, 90, 10, 10, 90}, far_xy[6] = {20, 20, 100, 20, 20, 100};
  precise(ops_, near_xy, 2000.0f);
  ops_->draw_flat_triangle(10, 10, 90, 10, 10, 90, 0x001F);
  EXPECT_EQ(g_gl_pgxp.depth_clears, clears + 1) << "the pending request clears before the first far fill";
  EXPECT_EQ(g_gl_prim.precise_valid, 0) << "the one-shot state went with the triangle";
  gl_flush_batches(kFlushSiteCaller);
  precise(ops_, far_xy, 3000.0f);
  ops_->draw_flat_triangle(20, 20, 100, 20, 20, 100, 0x03E0);
  // A second clear here would wipe the nearer triangle's depth and let the farther one cover it.
  EXPECT_EQ(g_gl_pgxp.depth_clears, clears + 1);
  std::vector<uint16_t> gl(seed_);
  gl_pack_vram_rect(0, 0, 256, 256, gl.data());
  EXPECT_EQ(gl[30 * 1024 + 30], 0x001F) << "inside both: the nearer colour";
  EXPECT_EQ(gl[95 * 1024 + 22], 0x03E0) << "only the farther one";
  // Seams widen far fills only above scale 1.
  EXPECT_EQ(g_gl_pgxp.seam_expansions - seams, GetParam() > 1 ? 2u : 0u);
  // A semi-transparent triangle is never a far fill.
  ops_->set_draw_mode(1, 0);
  precise(ops_, far_xy, 3000.0f);
  const uint64_t fills = g_gl_pgxp.far_fills;
  ops_->draw_flat_triangle(20, 20, 100, 20, 20, 100, 0x03E0);
  EXPECT_EQ(g_gl_pgxp.far_fills, fills);
  gl_flush_batches(kFlushSiteCaller);
  set_pgxp_depth(0);
  set_pgxp_seam(0);
  // Comes after the two setters, so whatever they changed in this state is overwritten by the
  // saved copy.
  g_gl_pgxp = saved;
}

// The cache does not depend on the scale: one context at scale 1.
// Projected oversize polygons drawn through the textured path: clipped away, one triangle, or the
// two fan triangles of a polygon crossing the left bound (which then reaches column 0).
TEST_P(GlDraw, ProjectedOversizePolygonsDrawTheirFan) {
  // Local to this test and hides the outer Case. The 24 values are three vertices of eight: x, y,
  // w, u, v and three more that stay at 1.
  struct Case {
    const char* name;
    double v[24];
    // A triangle left whole is a fan of one. Cutting off one corner leaves four vertices, and so
    // two triangles.
    uint64_t triangles;
    bool column0;
  } const cases[] = {
      {"every w below 1", {20, 20, 0.5, 0, 0, 1, 1, 1, 90, 20, 0.9, 60, 0, 1, 1, 1, 20, 90, 0.99, 0, 60, 1, 1, 1}, 0,
       false},
      {"inside", {40, 40, 2, 0, 0, 1, 1, 1, 400, 40, 2, 60, 0, 1, 1, 1, 40, 400, 2, 0, 60, 1, 1, 1}, 1, false},
      {"crossing the left bound", {-400, 40, 2, 0, 0, 1, 1, 1, 400, 40, 2, 60, 0, 1, 1, 1, 400, 400, 2, 0, 60, 1, 1, 1},
       2, true},
  };
  for (const Case& c : cases) {
    reset_state(ops_);
    reseed_drawing_area();
    // Keeps the drawing inside the area read back, although the vertices reach as far as 400.
    ops_->set_draw_area(0, 0, 255, 255);
    const uint64_t before = gl_projected_triangles();
    projected_oversize(c.v, 0x1F, 0, 480, 1, -1, 1);
    EXPECT_EQ(gl_projected_triangles() - before, c.triangles) << c.name;
    std::vector<uint16_t> gl(seed_);
    gl_pack_vram_rect(0, 0, 256, 256, gl.data());
    int changed = 0, changed0 = 0;
    for (int y = 0; y < 256; ++y)
      for (int x = 0; x < 256; ++x) {
        const bool d = gl[y * 1024 + x] != seed_[y * 1024 + x];
        changed += d;
        changed0 += d && x == 0;
      }
    EXPECT_EQ(changed > 0, c.triangles > 0) << c.name;
    // The crossing polygon's edges meet x = 0 at y = 40 and y = 220, so column 0 changes between
    // them; the inside one starts at x = 40 and leaves the column alone.
    EXPECT_EQ(changed0 > 0, c.column0) << c.name;
  }
  // A selected native-wide surface widens the bounds: its column 0 is VRAM column key - margin, so a
  // vertex at x -40 is inside with key 0 and margin 56.
  const double left40[24] = {-40, 40, 1, 0, 0, 1, 1, 1, 200, 40, 1, 60, 0, 1, 1, 1, 100, 200, 1, 0, 60, 1, 1, 1};
  for (int wide = 0; wide < 2; ++wide) {
    reset_state(ops_);
    ops_->set_draw_area(0, 0, 255, 255);
    if (wide) {
      // A width of 432 is 320 plus a margin of 56 on both sides.
      ops_->wide_set_size(432, 56);
      ASSERT_EQ(ops_->wide_select(0), 1);
    }
    const uint64_t before = gl_projected_triangles();
    projected_oversize(left40, 0x1F, 0, 480, 1, -1, 1);
    // Without the wide surface the vertex at -40 is cut off and two triangles result; with it the
    // left bound lies at -56 and the polygon stays whole.
    EXPECT_EQ(gl_projected_triangles() - before, wide ? 1u : 2u) << wide;
  }
  ops_->wide_deselect();
  ops_->wide_set_size(0, 0);
}

// A separate name for the same fixture, so that these tests can be given their own list of scales.
class GlHdCache : public GlDraw {};

TEST_P(GlHdCache, TexturesAreCachedByKeyAndTheLeastRecentlyUsedGoesFirst) {
  clear_hd_texture_cache();
  // 4 x 4 pixels of 4 bytes, so a row is 16 bytes and the image 64.
  const std::vector<uint32_t> image(16, 0xFF00FF00u);
  const GLuint first = gl_hd_cache_get(1, 1, image.data(), 4, 4, 16, 4, 4);
  ASSERT_NE(first, 0u);
  EXPECT_EQ(gl_hd_cache_get(1, 1, image.data(), 4, 4, 16, 4, 4), first) << "a hit uploads nothing";
  int w = 0, h = 0;
  EXPECT_EQ(gl_hd_cache_lookup(1, 1, &w, &h), 1);
  EXPECT_EQ(w, 4);
  EXPECT_EQ(h, 4);
  // A row length of 12 bytes does not match the 16 that four pixels take, and the call returns 0
  // without adding an entry, as the byte total below confirms.
  EXPECT_EQ(gl_hd_cache_get(9, 9, image.data(), 4, 4, 12, 4, 4), 0u) << "rows padded";
  // Fill the other 255 entries, use the first again, then one more evicts the second oldest.
  for (uint64_t k = 2; k <= 256; ++k) ASSERT_NE(gl_hd_cache_get(k, 0, image.data(), 4, 4, 16, 4, 4), 0u);
  EXPECT_EQ(gl_hd_cache_bytes(), 256u * 64u);
  // Using the first entry again makes key (2, 0) the least recently used, so that one has to go
  // when key 300 arrives.
  gl_hd_cache_get(1, 1, image.data(), 4, 4, 16, 4, 4);
  ASSERT_NE(gl_hd_cache_get(300, 0, image.data(), 4, 4, 16, 4, 4), 0u);
  EXPECT_EQ(gl_hd_cache_lookup(1, 1, nullptr, nullptr), 1);
  EXPECT_EQ(gl_hd_cache_lookup(2, 0, nullptr, nullptr), 0);
  // One entry of 64 bytes went and one came, so the total stays at 16,384.
  EXPECT_EQ(gl_hd_cache_bytes(), 256u * 64u);
  clear_hd_texture_cache();
  EXPECT_EQ(gl_hd_cache_lookup(1, 1, nullptr, nullptr), 0);
  EXPECT_EQ(gl_hd_cache_bytes(), 0u);
  EXPECT_NE(gl_hd_cache_get(1, 1, image.data(), 4, 4, 16, 4, 4), 0u) << "uploaded again after the clear";
  clear_hd_texture_cache();
}

INSTANTIATE_TEST_SUITE_P(Scale, GlHdCache, ::testing::Values(1), [](const auto& info) {
  return "x" + std::to_string(info.param);
});
// Runs the drawing tests at three scales; the suffix x1, x2 or x4 in the test name tells which one
// failed.
INSTANTIATE_TEST_SUITE_P(Scales, GlDraw, ::testing::Values(1, 2, 4), [](const auto& info) {
  return "x" + std::to_string(info.param);
});

}  // namespace
