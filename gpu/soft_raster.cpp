// Software rasteriser: texel fetch, the per-pixel rules, and the triangle, rectangle and line
// walks. Triangles follow the console's fill convention (top-left edges in, bottom-right out)
// with 32.32 fixed-point edges; attributes are interpolated in single precision and truncated.
//
// Colours are worked at 8 bits a channel, as the console does: Gouraud colours are interpolated
// from the 8-bit vertex colours, modulation multiplies a 5-bit texel channel by the 8-bit colour
// and divides by 16, and only the pixel written is cut to 5 bits. With dithering on (GP0(E1h)
// bit 9), Gouraud-shaded and modulated polygons and all lines add the console's 4x4 dither offset
// of the pixel's VRAM position first and saturate to 0..255; rectangles are never dithered.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <type_traits>
#include <utility>

#include <emmintrin.h>

#include "gpu/soft_renderer.h"
#include "gpu/vram_dirty.h"

namespace {

inline int clamp255(int v) { return v < 0 ? 0 : (v > 255 ? 255 : v); }

// The span loops are built twice: for any x86-64, and with AVX2's encodings (three-operand
// forms, fewer register copies) for the processors that have it, chosen once. Both do the same
// single-precision operations (products and sums are never fused), so the pixels are the same.
bool s_avx2 = __builtin_cpu_supports("avx2");

// The console's dither offsets, by VRAM line and column (each taken modulo 4).
constexpr int8_t kDither[4][4] = {{-4, 0, -3, 1}, {2, -2, 3, -1}, {-3, 1, -4, 0}, {3, -1, 2, -2}};

// Dithered 5-bit channel by offset (d + 4) and 8-bit value 0..511: (v + d) saturated to 0..255,
// divided by 8.
struct DitherLut {
  uint8_t v[8][512];
  constexpr DitherLut() : v() {
    for (int d = 0; d < 8; ++d)
      for (int i = 0; i < 512; ++i) {
        const int e = i + d - 4;
        v[d][i] = static_cast<uint8_t>((e < 0 ? 0 : (e > 255 ? 255 : e)) >> 3);
      }
  }
};
alignas(64) constexpr DitherLut kDitherLut;

// One 8-bit-a-channel colour (channels 0..511; a modulated channel may exceed 255) as the 15-bit
// pixel: with Dither the offset d is added first; either way saturated to 0..255 and divided by 8.
template <bool Dither>
inline uint16_t pack8(int r, int g, int b, int d) {
  if constexpr (Dither) {
    const uint8_t* l = kDitherLut.v[d + 4];
    return static_cast<uint16_t>(l[r] | (l[g] << 5) | (l[b] << 10));
  } else {
    (void)d;
    r = r > 255 ? 255 : r;
    g = g > 255 ? 255 : g;
    b = b > 255 ? 255 : b;
  }
  return static_cast<uint16_t>((r >> 3) | ((g >> 3) << 5) | ((b >> 3) << 10));
}

// Span work eight pixels at a time. Each lane does what a pixel at a time does, in the same
// single-precision operations (the IEEE division, product and sum of a lane give the same value
// as the scalar ones, and truncation is the same), so the pixels are the same bits.

// The span fractions (x + i - left) / span of eight pixels from x (in two vectors of four), then
// of the eight after them, and so on. The numerators are whole numbers far below 2^24, which
// single precision holds and adds exactly, so stepping them by 4 gives the same values as
// converting each.
struct SpanFraction {
  __m128 pos, span;
  SpanFraction(int x, int left, int width)
      : pos(_mm_cvtepi32_ps(_mm_add_epi32(_mm_set1_epi32(x - left), _mm_set_epi32(3, 2, 1, 0)))),
        span(_mm_set1_ps(static_cast<float>(width))) {}
  void take(__m128& lo, __m128& hi) {
    const __m128 next = _mm_add_ps(pos, _mm_set1_ps(4.0f));
    lo = _mm_div_ps(pos, span);
    hi = _mm_div_ps(next, span);
    pos = _mm_add_ps(next, _mm_set1_ps(4.0f));
  }
};

// For each lane L + (R - L) * f (SpanLerp) and L + (int)((float)(R - L) * f) (SpanLerpInt), with
// L and R - L broadcast once for a whole span.
struct SpanLerp {
  __m128 l, d;
  SpanLerp(float lo, float hi) : l(_mm_set1_ps(lo)), d(_mm_set1_ps(hi - lo)) {}
  SpanLerp(__m128 lo, __m128 diff) : l(lo), d(diff) {}  // L and R - L already in every lane
  __m128 at(__m128 f) const { return _mm_add_ps(l, _mm_mul_ps(d, f)); }
};
struct SpanLerpInt {
  __m128i l;
  __m128 d;
  SpanLerpInt(int lo, int hi) : l(_mm_set1_epi32(lo)), d(_mm_set1_ps(static_cast<float>(hi - lo))) {}
  SpanLerpInt(__m128i lo, __m128 diff) : l(lo), d(diff) {}  // L and float(R - L) already in every lane
  __m128i at(__m128 f) const { return _mm_add_epi32(l, _mm_cvttps_epi32(_mm_mul_ps(d, f))); }
};

// Lane I of v in every lane.
template <int I>
inline __m128 lane(__m128 v) { return _mm_shuffle_ps(v, v, _MM_SHUFFLE(I, I, I, I)); }
template <int I>
inline __m128i lane(__m128i v) { return _mm_shuffle_epi32(v, _MM_SHUFFLE(I, I, I, I)); }
// a where sel is all ones, else b.
inline __m128 select(__m128 sel, __m128 a, __m128 b) { return _mm_or_ps(_mm_and_ps(sel, a), _mm_andnot_ps(sel, b)); }
inline __m128i select(__m128i sel, __m128i a, __m128i b) {
  return _mm_or_si128(_mm_and_si128(sel, a), _mm_andnot_si128(sel, b));
}

inline __m128i clamp255_16(__m128i v) {
  return _mm_min_epi16(_mm_max_epi16(v, _mm_setzero_si128()), _mm_set1_epi16(255));
}

// pack8 of eight pixels in 16-bit lanes: channels r, g, b (each within -255..511)
// saturated to 0..255, with Dither the offsets dv (dither_span8, dither_step8) added and saturated again, then cut
// to 15 bits. (A channel above 255 gives 31 either way, as the table does.) NonNegative: the
// channels are 0..511, so only the top needs the limit.
template <bool Dither, bool NonNegative = false>
inline __m128i pack8_16(__m128i r, __m128i g, __m128i b, __m128i dv) {
  if constexpr (NonNegative) {
    const __m128i top = _mm_set1_epi16(255);
    r = _mm_min_epi16(r, top);
    g = _mm_min_epi16(g, top);
    b = _mm_min_epi16(b, top);
  } else {
    r = clamp255_16(r);
    g = clamp255_16(g);
    b = clamp255_16(b);
  }
  if constexpr (Dither) {
    r = clamp255_16(_mm_add_epi16(r, dv));
    g = clamp255_16(_mm_add_epi16(g, dv));
    b = clamp255_16(_mm_add_epi16(b, dv));
  } else {
    (void)dv;
  }
  return _mm_or_si128(_mm_or_si128(_mm_srli_epi16(r, 3), _mm_slli_epi16(_mm_srli_epi16(g, 3), 5)),
                      _mm_slli_epi16(_mm_srli_epi16(b, 3), 10));
}

// modulate of eight texels by the 8-bit channels mr, mg, mb (16-bit lanes, 0..255): each 5-bit
// texel channel times its colour (at most 31 x 255, within 16 bits) over 16, then pack8; the
// texels' bit 15 is kept.
template <bool Dither>
inline __m128i modulate8(__m128i t, __m128i mr, __m128i mg, __m128i mb, __m128i dv) {
  const __m128i five = _mm_set1_epi16(31);
  const __m128i r = _mm_srli_epi16(_mm_mullo_epi16(_mm_and_si128(t, five), mr), 4);
  const __m128i g = _mm_srli_epi16(_mm_mullo_epi16(_mm_and_si128(_mm_srli_epi16(t, 5), five), mg), 4);
  const __m128i b = _mm_srli_epi16(_mm_mullo_epi16(_mm_and_si128(_mm_srli_epi16(t, 10), five), mb), 4);
  return _mm_or_si128(pack8_16<Dither, true>(r, g, b, dv), _mm_and_si128(t, _mm_set1_epi16(static_cast<short>(0x8000))));
}

// The dither row and column of a target pixel: its native VRAM position, so that a supersampled
// buffer shows the console's pattern enlarged.
inline int dither_pos(int p, int scale) { return scale == 1 ? p : p / scale; }

// Steps the dither column along a span without a division per pixel.
struct DitherColumn {
  int col, sub, scale;
  DitherColumn(int x, int s) : col(dither_pos(x, s) & 3), sub(s == 1 ? 0 : x % s), scale(s) {}
  void next() {
    if (++sub == scale) {
      sub = 0;
      col = (col + 1) & 3;
    }
  }
  // The table entry for pixel x of the span, then one pixel on. At scale 1 the column is x
  // itself, so no counter is kept.
  int take(const int8_t* drow, int x) {
    if (scale == 1) return drow[x & 3];
    const int d = drow[col];
    next();
    return d;
  }
};

// The dither offsets of eight pixels from x at scale 1: the column is x itself, and a span walked
// eight pixels at a time keeps x & 3, so one vector serves the whole span. (Lanes past the span
// get offsets too; they are never drawn.)
inline __m128i dither_span8(const int8_t* drow, int x) {
  const short d0 = drow[x & 3], d1 = drow[(x + 1) & 3], d2 = drow[(x + 2) & 3], d3 = drow[(x + 3) & 3];
  return _mm_set_epi16(d3, d2, d1, d0, d3, d2, d1, d0);
}

// The dither offsets of the n pixels from x (DitherColumn at x), in 16-bit lanes 0-7.
inline __m128i dither_step8(const int8_t* drow, DitherColumn& dc, int x, int n) {
  alignas(16) int16_t d[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  for (int i = 0; i < n; ++i) d[i] = static_cast<int16_t>(dc.take(drow, x + i));
  return _mm_load_si128(reinterpret_cast<const __m128i*>(d));
}

inline uint16_t blend(uint16_t b, uint16_t f, uint32_t mode) {
  const int br = b & 31, bg = (b >> 5) & 31, bb = (b >> 10) & 31;
  const int fr = f & 31, fg = (f >> 5) & 31, fb = (f >> 10) & 31;
  int r, g, bl;
  switch (mode) {
    case 0: r = (br + fr) >> 1; g = (bg + fg) >> 1; bl = (bb + fb) >> 1; break;
    case 1: r = br + fr; g = bg + fg; bl = bb + fb; break;
    case 2: r = br - fr; g = bg - fg; bl = bb - fb; break;
    default: r = br + (fr >> 2); g = bg + (fg >> 2); bl = bb + (fb >> 2); break;
  }
  r = r < 0 ? 0 : (r > 31 ? 31 : r);
  g = g < 0 ? 0 : (g > 31 ? 31 : g);
  bl = bl < 0 ? 0 : (bl > 31 ? 31 : bl);
  return static_cast<uint16_t>(r | (g << 5) | (bl << 10));
}

}  // namespace

uint16_t sw_blend(uint16_t back, uint16_t front, uint32_t mode) { return blend(back, front, mode); }

int sw_span_loops_avx2(int on) {
  s_avx2 = on != 0 && __builtin_cpu_supports("avx2");
  return s_avx2 ? 1 : 0;
}

namespace {

// The pixel rules. `c` is the flat colour as given, or for textured pixels the modulated colour
// with the texel's bit 15. PixelRules holds the drawing state they read, taken once per primitive
// (nothing a primitive draws changes it).
struct PixelRules {
  bool check_mask, semi, dirty;
  bool plain;  // neither the mask test nor blending: pixels are plain stores
  uint32_t blend_mode;
  uint16_t set_bit;
};

inline PixelRules pixel_rules(const RasterTarget& t) {
  PixelRules r;
  r.check_mask = g_sw.check_mask != 0;
  r.semi = g_sw.semi_enabled != 0;
  r.blend_mode = g_sw.blend_mode;
  r.set_bit = g_sw.set_mask ? 0x8000 : 0;
  r.dirty = t.pixels == g_sw.vram && g_vram_dirty.enabled;
  r.plain = !r.check_mask && !r.semi;
  return r;
}

template <bool Textured>
inline void put_pixel(const RasterTarget& t, const PixelRules& k, int x, int y, uint16_t c) {
  uint16_t* p = t.pixels + static_cast<intptr_t>(y) * t.width + x;
  uint16_t out = c;
  // The old pixel is read only where a rule looks at it (an opaque pixel without the mask test
  // is a plain store).
  if (k.check_mask || k.semi) {
    const uint16_t dst = *p;
    if (k.check_mask && (dst & 0x8000)) return;
    if (k.semi && (!Textured || (c & 0x8000))) {
      out = blend(dst, c, k.blend_mode);
      if (Textured) out |= static_cast<uint16_t>(c & 0x8000);
    }
  }
  *p = static_cast<uint16_t>(out | k.set_bit);
  if (k.dirty) vram_dirty_mark_line(static_cast<unsigned>(y));
}

// Modulation: each 5-bit texel channel times the 8-bit colour channel, over 16 (128 is neutral),
// then cut to the 15-bit pixel; the texel's bit 15 is kept.
template <bool Dither>
inline uint16_t modulate(uint16_t texel, int mr, int mg, int mb, int d) {
  const int r = ((texel & 31) * mr) >> 4, g = (((texel >> 5) & 31) * mg) >> 4, b = (((texel >> 10) & 31) * mb) >> 4;
  return static_cast<uint16_t>(pack8<Dither>(r, g, b, d) | (texel & 0x8000));
}

inline uint16_t vram_at(int x, int y) { return g_sw.vram[((y & 511) << 10) | (x & 1023)]; }

inline float sample_offset(const RasterTarget& t) { return 0.5f / static_cast<float>(t.scale > 1 ? t.scale : 1) - 1.0f / 64.0f; }

// ---- Texture page copies ----
// A page's 256 x 256 texels lie on 256 VRAM lines 2 KiB apart, which share a handful of
// first-level cache sets, so a primitive sampling it all over misses on most texels. A copy holds
// the page line after line: palette indices (4- and 8-bit pages, one byte a texel) or the 15-bit
// texels, 64 or 128 KiB in a row. Palettes are still read from VRAM (one short line each), so a
// palette change needs nothing. A copy is dropped whenever anything writes VRAM under its page:
// drawing (the native pass), fills, copies, uploads, pokes, a new VRAM pointer or reset; a
// primitive that draws into the page it samples reads VRAM itself, as its own pixels may become
// its texels. A copy is made when a page is asked for a second time since it was last dropped,
// so that a page drawn into between each use is never copied for nothing.
//
// IMPORTANT: only the software back end turns copies on (sw_page_copies_enable). The GPU back
// ends share this VRAM with their read-backs, which write it behind the rasteriser's back.

struct PageCopy {
  uint32_t tag;    // the page's key + 1 (see page_key); 0 = slot free
  uint32_t wants;  // primitives that asked for the page since the copy was last dropped
  uint32_t used;   // s_copy_clock at the last request
  bool built;      // data holds the page as VRAM has it now
  uint8_t* data;   // 64 KiB of indices or 128 KiB of texels; allocated when first built
};

constexpr int kPageCopies = 8;
PageCopy s_copies[kPageCopies];
uint32_t s_copy_clock;
bool s_copies_on;
bool s_copies_built;  // some copy is built (writes skip the search otherwise)

// Page bits 0-3 x / 64, bit 4 y / 256, bits 7-8 depth (3 reads as 15-bit).
inline int page_depth(unsigned page) {
  const int d = static_cast<int>((page >> 7) & 3);
  return d > 2 ? 2 : d;
}
inline uint32_t page_key(unsigned page) { return (page & 31) | (static_cast<uint32_t>(page_depth(page)) << 5); }

// Whether [a, a + aw) and [b, b + bw), each taken modulo m (widths 1..m), share a value.
inline bool spans_meet(int a, int aw, int b, int bw, int m) {
  if (aw >= m || bw >= m) return true;
  return ((b - a) & (m - 1)) < aw || ((a - b) & (m - 1)) < bw;
}

// Whether VRAM rectangle (x, y, w, h) (wrapping) covers part of the page with key k.
inline bool rect_meets_page(uint32_t k, int x, int y, int w, int h) {
  const int px = static_cast<int>(k & 15) * 64, py = static_cast<int>((k >> 4) & 1) * 256;
  const int pw = 64 << (k >> 5);
  return spans_meet(px, pw, x & 1023, w, 1024) && spans_meet(py, 256, y & 511, h, 512);
}

void build_copy(PageCopy& c, uint32_t k) {
  if (!c.data) {
    c.data = static_cast<uint8_t*>(std::malloc(256 * 256 * sizeof(uint16_t)));
    if (!c.data) return;
  }
  const int px = static_cast<int>(k & 15) * 64, py = static_cast<int>((k >> 4) & 1) * 256;
  const int depth = static_cast<int>(k >> 5);
  for (int v = 0; v < 256; ++v) {
    const uint16_t* r = g_sw.vram + ((py + v) << 10);  // py + v < 512
    if (depth == 2) {
      uint16_t* out = reinterpret_cast<uint16_t*>(c.data) + (v << 8);
      for (int u = 0; u < 256; ++u) out[u] = r[(px + u) & 1023];
    } else if (depth == 1) {
      uint8_t* out = c.data + (v << 8);
      for (int u = 0; u < 256; u += 2) {
        const uint16_t w = r[(px + u / 2) & 1023];
        out[u] = static_cast<uint8_t>(w);
        out[u + 1] = static_cast<uint8_t>(w >> 8);
      }
    } else {
      uint8_t* out = c.data + (v << 8);
      for (int u = 0; u < 256; u += 4) {
        const uint16_t w = r[(px + u / 4) & 1023];
        out[u] = w & 15;
        out[u + 1] = (w >> 4) & 15;
        out[u + 2] = (w >> 8) & 15;
        out[u + 3] = static_cast<uint8_t>(w >> 12);
      }
    }
  }
  c.built = true;
  s_copies_built = true;
}

// The copy of the page a primitive samples, or null (it reads VRAM then). written: the native
// VRAM rectangle the primitive draws into (x, y, w, h; w = 0 when it draws nothing there).
const uint8_t* page_copy(unsigned page, const int written[4]) {
  if (!s_copies_on || !g_sw.vram) return nullptr;
  const uint32_t k = page_key(page);
  if (written[2] > 0 && rect_meets_page(k, written[0], written[1], written[2], written[3])) return nullptr;
  PageCopy* victim = &s_copies[0];
  for (PageCopy& c : s_copies) {
    if (c.tag == k + 1) {
      c.used = ++s_copy_clock;
      if (!c.built && ++c.wants >= 2) build_copy(c, k);
      return c.built ? c.data : nullptr;
    }
    if (c.tag == 0 || (victim->tag != 0 && c.used < victim->used)) victim = &c;
  }
  victim->tag = k + 1;
  victim->wants = 1;
  victim->built = false;
  victim->used = ++s_copy_clock;
  return nullptr;
}

// A primitive drawing into target t within columns [x0, x1) and rows [y0, y1): when t is native
// VRAM, drops the page copies under that rectangle and gives it in out (x, y, w, h), else w = 0.
inline void note_vram_write(const RasterTarget& t, int x0, int y0, int x1, int y1, int out[4]) {
  out[0] = out[1] = out[2] = out[3] = 0;
  if (t.pixels != g_sw.vram || x0 >= x1 || y0 >= y1) return;
  out[0] = x0;
  out[1] = y0;
  out[2] = x1 - x0;
  out[3] = y1 - y0;
  sw_page_copies_forget(x0, y0, out[2], out[3]);
}

// Where a page's texels and its palette lie, and the texture window, taken once per primitive.
struct TexelSource {
  const uint16_t* page_rows;  // VRAM at the page's first row
  const uint16_t* clut;       // VRAM at the palette's row
  const uint8_t* indices;     // the page's copy of palette indices (4-, 8-bit), or null
  const uint16_t* texels;     // the page's copy of 15-bit texels, or null
  const uint16_t* palette;    // with indices, the palette's first colour when no index wraps past
                              // VRAM column 1023 (else null)
  int page_x, palette_x, mode, page_y;
  int and_u, or_u, and_v, or_v;  // the texture window: u = (u & and_u) | or_u
};

// copy: the page's copy (page_copy) or null.
inline TexelSource texel_source(unsigned page, int palette_x, int palette_line, const uint8_t* copy = nullptr) {
  TexelSource s;
  const int mx = static_cast<int>(g_sw.window_mask_x), my = static_cast<int>(g_sw.window_mask_y);
  s.and_u = ~(mx * 8);
  s.or_u = (mx & static_cast<int>(g_sw.window_offset_x)) * 8;
  s.and_v = ~(my * 8);
  s.or_v = (my & static_cast<int>(g_sw.window_offset_y)) * 8;
  s.page_x = static_cast<int>(page & 15) * 64;
  s.page_y = static_cast<int>((page >> 4) & 1) * 256;
  s.page_rows = g_sw.vram;
  s.mode = static_cast<int>((page >> 7) & 3);
  s.clut = g_sw.vram + ((palette_line & 511) << 10);
  s.palette_x = palette_x;
  s.indices = nullptr;
  s.texels = nullptr;
  s.palette = nullptr;
  if (copy) {
    if (page_depth(page) == 2) {
      s.texels = reinterpret_cast<const uint16_t*>(copy);
    } else {
      s.indices = copy;
      const int last = page_depth(page) == 0 ? 15 : 255;
      if (palette_x >= 0 && palette_x + last <= 1023) s.palette = s.clut + palette_x;
    }
  }
  return s;
}

// u and v: 0..255.
[[gnu::always_inline]] inline uint16_t texel_at(const TexelSource& s, int u, int v) {
  u = (u & s.and_u) | s.or_u;
  v = (v & s.and_v) | s.or_v;
  if (s.indices) return s.clut[(s.palette_x + s.indices[(v << 8) | u]) & 1023];
  if (s.texels) return s.texels[(v << 8) | u];
  const uint16_t* r = s.page_rows + (((v + s.page_y) & 511) << 10);
  switch (s.mode) {
    case 0: {
      const uint16_t word = r[(s.page_x + u / 4) & 1023];
      return s.clut[(s.palette_x + ((word >> ((u & 3) * 4)) & 15)) & 1023];
    }
    case 1: {
      const uint16_t word = r[(s.page_x + u / 2) & 1023];
      return s.clut[(s.palette_x + ((word >> ((u & 1) * 8)) & 255)) & 1023];
    }
    default:
      return r[(s.page_x + u) & 1023];
  }
}

// Fetches the texel for (u, v) in texel units, filtered or not.
[[gnu::always_inline]] inline uint16_t fetch(const TexelSource& src, bool filtered, float u, float v, unsigned page, int px, int pl,
                      float offset) {
  if (filtered) return sw_fetch_texel_filtered(page, px, pl, u + offset, v + offset);
  return texel_at(src, static_cast<int>(u) & 255, static_cast<int>(v) & 255);
}

// ---- Four pixels at a time ----

// blend of eight pixels (16-bit lanes), channel by channel as blend does.
[[gnu::always_inline]] inline __m128i blend8(__m128i b, __m128i f, uint32_t mode) {
  const __m128i five = _mm_set1_epi16(31);
  const __m128i br = _mm_and_si128(b, five), bg = _mm_and_si128(_mm_srli_epi16(b, 5), five),
                bb = _mm_and_si128(_mm_srli_epi16(b, 10), five);
  __m128i fr = _mm_and_si128(f, five), fg = _mm_and_si128(_mm_srli_epi16(f, 5), five),
          fb = _mm_and_si128(_mm_srli_epi16(f, 10), five);
  __m128i r, g, bl;
  switch (mode) {
    case 0:
      r = _mm_srli_epi16(_mm_add_epi16(br, fr), 1);
      g = _mm_srli_epi16(_mm_add_epi16(bg, fg), 1);
      bl = _mm_srli_epi16(_mm_add_epi16(bb, fb), 1);
      break;
    case 2:
      r = _mm_subs_epu16(br, fr);
      g = _mm_subs_epu16(bg, fg);
      bl = _mm_subs_epu16(bb, fb);
      break;
    default:
      if (mode == 3) {
        fr = _mm_srli_epi16(fr, 2);
        fg = _mm_srli_epi16(fg, 2);
        fb = _mm_srli_epi16(fb, 2);
      }
      r = _mm_min_epi16(_mm_add_epi16(br, fr), five);
      g = _mm_min_epi16(_mm_add_epi16(bg, fg), five);
      bl = _mm_min_epi16(_mm_add_epi16(bb, fb), five);
      break;
  }
  return _mm_or_si128(_mm_or_si128(r, _mm_slli_epi16(g, 5)), _mm_slli_epi16(bl, 10));
}

// put_pixel for the pixels x .. x + 7 of a row (16-bit lanes 0-7 of c), each lane only where
// draw has it (0xFFFF); lanes past the span must be 0 in draw. row: the target's row; width: the
// target's width (callers keep both in locals, as the stores here may alias the target). drew
// collects the lanes written, so that the caller marks the row's VRAM line once. Whole: the eight
// pixels lie within the row (pixels past the span are written back as they were). Plain: the
// primitive has neither the mask test nor blending (PixelRules::plain), so a pixel is a store
// and nothing here tests a rule.
template <bool Textured, bool Whole, bool Plain>
[[gnu::always_inline]] inline void put8(uint16_t* row, int width, const PixelRules& k, int x, __m128i& drew,
                                        __m128i c, __m128i draw) {
  uint16_t* p = row + x;
  const __m128i set_bit = _mm_set1_epi16(static_cast<short>(k.set_bit));
  if constexpr (Plain && Whole) {
    const __m128i dst = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i out = _mm_or_si128(c, set_bit);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm_or_si128(_mm_and_si128(draw, out), _mm_andnot_si128(draw, dst)));
    drew = _mm_or_si128(drew, draw);
    return;
  }
  const bool whole = Whole || x + 8 <= width;
  alignas(16) uint16_t tail[8];
  if (!whole) {
    for (int i = 0; i < 8; ++i) tail[i] = x + i < width ? p[i] : 0;
  }
  const __m128i dst = _mm_loadu_si128(reinterpret_cast<const __m128i*>(whole ? p : tail));
  __m128i out = c;
  if (!Plain) {
    if (k.check_mask) draw = _mm_andnot_si128(_mm_srai_epi16(dst, 15), draw);
    if (k.semi) {
      __m128i blended = blend8(dst, c, k.blend_mode);
      if (Textured) {
        const __m128i bit15 = _mm_and_si128(c, _mm_set1_epi16(static_cast<short>(0x8000)));
        const __m128i sel = _mm_srai_epi16(c, 15);
        blended = _mm_or_si128(blended, bit15);
        out = _mm_or_si128(_mm_and_si128(sel, blended), _mm_andnot_si128(sel, c));
      } else {
        out = blended;
      }
    }
  }
  out = _mm_or_si128(out, set_bit);
  out = _mm_or_si128(_mm_and_si128(draw, out), _mm_andnot_si128(draw, dst));
  if (whole) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), out);
  } else {
    _mm_store_si128(reinterpret_cast<__m128i*>(tail), out);
    for (int i = 0; i < 8 && x + i < width; ++i) p[i] = tail[i];
  }
  drew = _mm_or_si128(drew, draw);
}

// Whether some lane of drew (put8) was written.
inline bool any_drawn(__m128i drew) { return _mm_movemask_epi8(drew) != 0; }

// Lanes 0 .. n-1 all ones (16-bit lanes), the rest 0 (n 0..8).
struct LaneMasks {
  alignas(16) uint16_t m[9][8];
  constexpr LaneMasks() : m() {
    for (int n = 0; n <= 8; ++n)
      for (int i = 0; i < 8; ++i) m[n][i] = i < n ? 0xFFFF : 0;
  }
};
alignas(16) constexpr LaneMasks kLanes16;
inline __m128i lanes16(int n) { return _mm_load_si128(reinterpret_cast<const __m128i*>(kLanes16.m[n])); }

// Eight 16-bit lanes, lane i = f(i) (inserted in place: no store of the lanes to reload).
template <class F>
[[gnu::always_inline]] inline __m128i gather8(F f) {
  __m128i t = _mm_cvtsi32_si128(f(0));
  t = _mm_insert_epi16(t, f(1), 1);
  t = _mm_insert_epi16(t, f(2), 2);
  t = _mm_insert_epi16(t, f(3), 3);
  t = _mm_insert_epi16(t, f(4), 4);
  t = _mm_insert_epi16(t, f(5), 5);
  t = _mm_insert_epi16(t, f(6), 6);
  t = _mm_insert_epi16(t, f(7), 7);
  return t;
}

// The texels at (u, v) of eight lanes (u and v 0..255 in 32-bit lanes, pixels 0-3 in u0 and v0,
// 4-7 in u1 and v1), in 16-bit lanes 0-7.
[[gnu::always_inline]] inline __m128i texels8(const TexelSource& s, __m128i u0, __m128i u1, __m128i v0, __m128i v1) {
  alignas(16) int32_t uu[8], vv[8];
  if (s.indices || s.texels) {
    const __m128i and_u = _mm_set1_epi32(s.and_u), or_u = _mm_set1_epi32(s.or_u);
    const __m128i and_v = _mm_set1_epi32(s.and_v), or_v = _mm_set1_epi32(s.or_v);
    u0 = _mm_or_si128(_mm_and_si128(u0, and_u), or_u);
    u1 = _mm_or_si128(_mm_and_si128(u1, and_u), or_u);
    v0 = _mm_or_si128(_mm_and_si128(v0, and_v), or_v);
    v1 = _mm_or_si128(_mm_and_si128(v1, and_v), or_v);
    _mm_store_si128(reinterpret_cast<__m128i*>(uu), _mm_or_si128(_mm_slli_epi32(v0, 8), u0));
    _mm_store_si128(reinterpret_cast<__m128i*>(uu + 4), _mm_or_si128(_mm_slli_epi32(v1, 8), u1));
    if (s.palette) {
      const uint16_t* pal = s.palette;
      const uint8_t* ix = s.indices;
      return gather8([&](int i) __attribute__((always_inline)) { return pal[ix[uu[i]]]; });
    } else if (s.indices) {
      const uint16_t* clut = s.clut;
      const int px = s.palette_x;
      const uint8_t* ix = s.indices;
      return gather8([&](int i) __attribute__((always_inline)) { return clut[(px + ix[uu[i]]) & 1023]; });
    } else {
      return gather8([&](int i) __attribute__((always_inline)) { return s.texels[uu[i]]; });
    }
  }
  _mm_store_si128(reinterpret_cast<__m128i*>(uu), u0);
  _mm_store_si128(reinterpret_cast<__m128i*>(uu + 4), u1);
  _mm_store_si128(reinterpret_cast<__m128i*>(vv), v0);
  _mm_store_si128(reinterpret_cast<__m128i*>(vv + 4), v1);
  return gather8([&](int i) __attribute__((always_inline)) { return texel_at(s, uu[i], vv[i]); });
}

}  // namespace

void sw_plot_pixel(const RasterTarget& t, int x, int y, uint16_t colour) {
  put_pixel<false>(t, pixel_rules(t), x, y, colour);
}

// ---- Texture page copies ----

void sw_page_copies_forget(int x, int y, int w, int h) {
  if (!s_copies_built || w <= 0 || h <= 0) return;
  bool any = false;
  for (PageCopy& c : s_copies) {
    if (!c.built) continue;
    if (rect_meets_page(c.tag - 1, x, y, w, h)) {
      c.built = false;
      c.wants = 0;
    } else {
      any = true;
    }
  }
  s_copies_built = any;
}

void sw_page_copies_forget_all() {
  for (PageCopy& c : s_copies) {
    c.built = false;
    c.wants = 0;
  }
  s_copies_built = false;
}

void sw_page_copies_enable(int on) {
  sw_page_copies_forget_all();
  s_copies_on = on != 0;
}

int sw_page_copies_enabled() { return s_copies_on ? 1 : 0; }

// ---- Texel fetch ----

uint16_t sw_fetch_texel(int u, int v, unsigned page, int palette_x, int palette_line) {
  return texel_at(texel_source(page, palette_x, palette_line), u, v);
}

uint16_t sw_fetch_texel_filtered(unsigned page, int palette_x, int palette_line, float u, float v) {
  const float fu = std::floor(u), fv = std::floor(v);
  const int du = static_cast<int>((u - fu) * 256.0f) - 128;
  const int dv = static_cast<int>((v - fv) * 256.0f) - 128;
  const int su = du >= 0 ? 1 : -1, sv = dv >= 0 ? 1 : -1;
  const int a = std::abs(du) > 128 ? 128 : std::abs(du);
  const int b = std::abs(dv) > 128 ? 128 : std::abs(dv);
  const int iu = static_cast<int>(fu), iv = static_cast<int>(fv);
  int u0 = iu & 255, v0 = iv & 255, u1 = (iu + su) & 255, v1 = (iv + sv) & 255;
  if (g_sw.window_mask_x == 0 && g_sw.window_mask_y == 0) {
    auto cl = [](int x, int lo, int hi) { return x < lo ? lo : (x > hi ? hi : x); };
    u0 = cl(u0, g_sw.clamp_u_min, g_sw.clamp_u_max);
    u1 = cl(u1, g_sw.clamp_u_min, g_sw.clamp_u_max);
    v0 = cl(v0, g_sw.clamp_v_min, g_sw.clamp_v_max);
    v1 = cl(v1, g_sw.clamp_v_min, g_sw.clamp_v_max);
  }
  const uint16_t t00 = sw_fetch_texel(u0, v0, page, palette_x, palette_line);
  if (t00 == 0) return 0;
  const uint16_t t10 = sw_fetch_texel(u1, v0, page, palette_x, palette_line);
  const uint16_t t01 = sw_fetch_texel(u0, v1, page, palette_x, palette_line);
  const uint16_t t11 = sw_fetch_texel(u1, v1, page, palette_x, palette_line);
  const uint16_t tex[4] = {t00, t10, t01, t11};
  int w[4] = {(256 - a) * (256 - b), a * (256 - b), (256 - a) * b, a * b};
  int m = 0, mask_w = 0;
  int sum[3] = {0, 0, 0};
  for (int i = 0; i < 4; ++i) {
    if (tex[i] == 0) w[i] = 0;
    m += w[i];
    sum[0] += w[i] * (tex[i] & 31);
    sum[1] += w[i] * ((tex[i] >> 5) & 31);
    sum[2] += w[i] * ((tex[i] >> 10) & 31);
    if (tex[i] & 0x8000) mask_w += w[i];
  }
  uint16_t out = static_cast<uint16_t>((sum[0] / m) | ((sum[1] / m) << 5) | ((sum[2] / m) << 10));
  if (2 * mask_w >= m) out |= 0x8000;
  return out;
}

static void clamp_axis(int lo, int hi, int grow, int32_t* out_lo, int32_t* out_hi) {
  if (grow > 0 && lo < hi) --hi;
  if (grow < 0 && lo < hi) ++lo;
  if ((lo >> 8) != (hi >> 8)) {
    *out_lo = 0;
    *out_hi = 255;
  } else {
    *out_lo = lo & 255;
    *out_hi = hi & 255;
  }
}

void sw_rect_uv_clamp(int u, int v, int w, int h) {
  clamp_axis(u < u + w ? u : u + w, u > u + w ? u : u + w, w, &g_sw.clamp_u_min, &g_sw.clamp_u_max);
  clamp_axis(v < v + h ? v : v + h, v > v + h ? v : v + h, h, &g_sw.clamp_v_min, &g_sw.clamp_v_max);
}

void sw_triangle_uv_clamp(const int x[3], const int y[3], const int u[3], const int v[3]) {
  const int64_t cross = static_cast<int64_t>(y[2] - y[0]) * (x[1] - x[0]) - static_cast<int64_t>(x[2] - x[0]) * (y[1] - y[0]);
  const int* coords[2] = {u, v};
  int32_t* lo_out[2] = {&g_sw.clamp_u_min, &g_sw.clamp_v_min};
  int32_t* hi_out[2] = {&g_sw.clamp_u_max, &g_sw.clamp_v_max};
  for (int axis = 0; axis < 2; ++axis) {
    const int* c = coords[axis];
    int lo = c[0], hi = c[0];
    for (int i = 1; i < 3; ++i) {
      if (c[i] < lo) lo = c[i];
      if (c[i] > hi) hi = c[i];
    }
    int g = 0;
    if (!g_sw.weights_valid && cross != 0) {
      const int64_t gx = static_cast<int64_t>(c[0]) * (y[1] - y[2]) + static_cast<int64_t>(c[1]) * (y[2] - y[0]) +
                         static_cast<int64_t>(c[2]) * (y[0] - y[1]);
      const int64_t gy = static_cast<int64_t>(c[0]) * (x[2] - x[1]) + static_cast<int64_t>(c[1]) * (x[0] - x[2]) +
                         static_cast<int64_t>(c[2]) * (x[1] - x[0]);
      int64_t gr = gx == 0 ? gy : (gy == 0 ? gx : 0);
      if (cross < 0) gr = -gr;
      g = gr > 0 ? 1 : (gr < 0 ? -1 : 0);
    }
    clamp_axis(lo, hi, g, lo_out[axis], hi_out[axis]);
  }
}

// ---- Triangles ----

namespace {

enum class Kind { Flat, Shaded, Textured, ShadedTextured };

// Float attributes: 0 u, 1 v, 2-4 r g b (shaded textured), 5 w, 6 u*w, 7 v*w (perspective).
constexpr int kAttrs = 8;

struct TriVertex {
  int x, y;
  float a[kAttrs];
  int c[3];  // Gouraud channels (8-bit)
};

inline int64_t edge_step(int xa, int ya, int xc, int yc) {
  const int64_t n = yc - ya;
  if (n <= 0) return 0;
  int64_t d = static_cast<int64_t>(xc - xa) * (int64_t{1} << 32);
  if (d > 0) d += n - 1;
  if (d < 0) d -= n - 1;
  return d / n;
}

// An edge's column dy rows below its top x0: x0 + ((step * dy + kEdgeRound) >> 32). The walk keeps
// step * dy + kEdgeRound in an EdgeWalk and adds step once a row, which gives the same sums.
constexpr int64_t kEdgeRound = 0xFFFFF800ll;

struct EdgeWalk {
  int x0;
  int64_t step, acc;
  EdgeWalk(int top_x, int64_t s, int dy) : x0(top_x), step(s), acc(s * dy + kEdgeRound) {}
  int x() const { return x0 + static_cast<int>(acc >> 32); }
  void next() { acc += step; }
};

struct TriParams {
  uint16_t colour;  // flat
  unsigned page;
  int palette_x, palette_line;
  bool raw;
  bool perspective;
};

// One triangle with one inner span loop for its kind, its dithering and whether its pixel rules
// are plain stores (Plain: neither the mask test nor blending), all chosen before the first span.
// The rows above the middle vertex and those from it on are two loops, so that a row does not ask
// which short edge it is on.
template <Kind K, bool Dither, bool Plain>
[[gnu::always_inline]] inline void raster_triangle_body(const RasterTarget& t, TriVertex v0, TriVertex v1,
                                                        TriVertex v2, const TriParams& p) {
  // Sort by y: top, middle, bottom.
  if (v1.y < v0.y) std::swap(v0, v1);
  if (v2.y < v1.y) std::swap(v1, v2);
  if (v1.y < v0.y) std::swap(v0, v1);
  const TriVertex& T = v0;
  const TriVertex& M = v1;
  const TriVertex& B = v2;
  if (T.y == B.y) return;

  const int64_t step_tb = edge_step(T.x, T.y, B.x, B.y);
  const int64_t step_tm = edge_step(T.x, T.y, M.x, M.y);
  const int64_t step_mb = edge_step(M.x, M.y, B.x, B.y);

  int row_lo = T.y, row_hi = B.y - 1;
  const int clip_top = t.clip_top > 0 ? t.clip_top : 0;
  const int clip_bottom = t.clip_bottom < t.height - 1 ? t.clip_bottom : t.height - 1;
  if (row_lo < clip_top) row_lo = clip_top;
  if (row_hi > clip_bottom) row_hi = clip_bottom;
  const int clip_l = t.clip_left > 0 ? t.clip_left : 0;
  const int clip_r = t.clip_right + 1 < t.width ? t.clip_right + 1 : t.width;  // exclusive

  constexpr bool kTex = K == Kind::Textured || K == Kind::ShadedTextured;
  const float offset = kTex ? sample_offset(t) : 0.0f;
  const float len_tb = static_cast<float>(B.y - T.y);
  const int ds = t.scale > 0 ? t.scale : 1;
  const PixelRules rules = pixel_rules(t);
  const int width = t.width;
  uint16_t* const pixels = t.pixels;
  const bool filtered = g_sw.filter_effective != 0;
  // The columns drawn lie between the vertices' (one more each side for the edges' rounding).
  int written[4];
  {
    const int lo = std::min({T.x, M.x, B.x}) - 1, hi = std::max({T.x, M.x, B.x}) + 2;
    note_vram_write(t, lo > clip_l ? lo : clip_l, row_lo, hi < clip_r ? hi : clip_r, row_hi + 1, written);
  }
  const TexelSource src =
      texel_source(p.page, p.palette_x, p.palette_line, kTex && !filtered ? page_copy(p.page, written) : nullptr);
  [[maybe_unused]] const bool simple = !p.perspective && !filtered && !p.raw;
  [[maybe_unused]] const __m128i mod_r = _mm_set1_epi16(g_sw.mod_r), mod_g = _mm_set1_epi16(g_sw.mod_g),
                                 mod_b = _mm_set1_epi16(g_sw.mod_b);
  [[maybe_unused]] const __m128i flat = _mm_set1_epi16(static_cast<short>(p.colour));

  // The attributes' differences along the long edge (T to B) and the short ones (T to M, M to B),
  // as the rows below would take them.
  [[maybe_unused]] float dc_tb[3], dc_tm[3], dc_mb[3], da_tb[kAttrs], da_tm[kAttrs], da_mb[kAttrs];
  if constexpr (K == Kind::Shaded) {
    for (int i = 0; i < 3; ++i) {
      dc_tb[i] = static_cast<float>(B.c[i] - T.c[i]);
      dc_tm[i] = static_cast<float>(M.c[i] - T.c[i]);
      dc_mb[i] = static_cast<float>(B.c[i] - M.c[i]);
    }
  } else if constexpr (kTex) {
    for (int i = 0; i < kAttrs; ++i) {
      da_tb[i] = B.a[i] - T.a[i];
      da_tm[i] = M.a[i] - T.a[i];
      da_mb[i] = B.a[i] - M.a[i];
    }
  }

  // The attributes as vectors, so that a row takes its edges' values in a few operations (each
  // lane the same single-precision sum and product as one attribute alone): Gouraud channels
  // r, g, b in lanes 0-2; texture attributes 0-3 and 4-7 in two vectors. Per edge: the top
  // vertex's values (base0, base1) and the edge's differences (d0, d1).
  struct EdgeAttrs {
    __m128 base0, base1, d0, d1;
  };
  auto edge_attrs = [&](const TriVertex& top, [[maybe_unused]] const float* dc, [[maybe_unused]] const float* da) {
    EdgeAttrs e{_mm_setzero_ps(), _mm_setzero_ps(), _mm_setzero_ps(), _mm_setzero_ps()};
    if constexpr (K == Kind::Shaded) {
      e.base0 = _mm_castsi128_ps(_mm_setr_epi32(top.c[0], top.c[1], top.c[2], 0));
      e.d0 = _mm_setr_ps(dc[0], dc[1], dc[2], 0.0f);
    } else if constexpr (kTex) {
      e.base0 = _mm_loadu_ps(top.a);
      e.base1 = _mm_loadu_ps(top.a + 4);
      e.d0 = _mm_loadu_ps(da);
      e.d1 = _mm_loadu_ps(da + 4);
    }
    return e;
  };
  [[maybe_unused]] EdgeAttrs a_tb{}, a_tm{}, a_mb{};
  if constexpr (K == Kind::Shaded) {
    a_tb = edge_attrs(T, dc_tb, nullptr);
    a_tm = edge_attrs(T, dc_tm, nullptr);
    a_mb = edge_attrs(M, dc_mb, nullptr);
  } else if constexpr (kTex) {
    a_tb = edge_attrs(T, nullptr, da_tb);
    a_tm = edge_attrs(T, nullptr, da_tm);
    a_mb = edge_attrs(M, nullptr, da_mb);
  }

  // The span of row y from the long edge's column xl and the short edge's xs, at fraction ts along
  // the short edge, whose attributes are a_s.
  auto do_row = [&](int y, int xl, int xs, float ts, [[maybe_unused]] const EdgeAttrs& a_s)
                    __attribute__((always_inline)) {
    const int left = xl < xs ? xl : xs;
    const int right = xl < xs ? xs : xl;
    if (right <= left) return;
    const int x_begin = left > clip_l ? left : clip_l;
    const int x_end = right < clip_r ? right : clip_r;
    if (x_begin >= x_end) return;
    uint16_t* const row = pixels + static_cast<intptr_t>(y) * width;
    // Every chunk of eight from x_begin lies within the row: pixels past the span are written back.
    const bool whole_row = x_end + 7 <= width;
    __m128i drew = _mm_setzero_si128();
    auto span = [&](auto chunk) __attribute__((always_inline)) {
      if (whole_row) {
        for (int x = x_begin; x < x_end; x += 8) chunk(x, x_end - x < 8 ? x_end - x : 8, std::true_type{});
      } else {
        for (int x = x_begin; x < x_end; x += 8) chunk(x, x_end - x < 8 ? x_end - x : 8, std::false_type{});
      }
    };
    if constexpr (K == Kind::Flat) {
      span([&](int x, int n, auto whole) __attribute__((always_inline)) {
        put8<false, decltype(whole)::value, Plain>(row, width, rules, x, drew, flat, lanes16(n));
      });
    } else {
      const int8_t* drow = kDither[dither_pos(y, ds) & 3];
      const float tl = static_cast<float>(y - T.y) / len_tb;
      const bool long_is_left = xl < xs;
      SpanFraction frac(x_begin, left, right - left);
      DitherColumn dc(x_begin, ds);
      __m128i dv = Dither && ds == 1 ? dither_span8(drow, x_begin) : _mm_setzero_si128();
      if constexpr (K == Kind::Shaded) {
        // cA + int(float(cB - cA) * t) on each edge, channel by channel.
        const __m128i cl = _mm_add_epi32(_mm_castps_si128(a_tb.base0),
                                         _mm_cvttps_epi32(_mm_mul_ps(a_tb.d0, _mm_set1_ps(tl))));
        const __m128i cs = _mm_add_epi32(_mm_castps_si128(a_s.base0),
                                         _mm_cvttps_epi32(_mm_mul_ps(a_s.d0, _mm_set1_ps(ts))));
        const __m128i sel = _mm_set1_epi32(long_is_left ? -1 : 0);
        const __m128i L = select(sel, cl, cs), R = select(sel, cs, cl);
        const __m128 D = _mm_cvtepi32_ps(_mm_sub_epi32(R, L));
        const SpanLerpInt lr(lane<0>(L), lane<0>(D)), lg(lane<1>(L), lane<1>(D)), lb(lane<2>(L), lane<2>(D));
        span([&](int x, int n, auto whole) __attribute__((always_inline)) {
          if (Dither && ds != 1) dv = dither_step8(drow, dc, x, n);
          __m128 f0, f1;
          frac.take(f0, f1);
          const __m128i r = _mm_packs_epi32(lr.at(f0), lr.at(f1)), g = _mm_packs_epi32(lg.at(f0), lg.at(f1)),
                        b = _mm_packs_epi32(lb.at(f0), lb.at(f1));
          const __m128i px = pack8_16<Dither>(r, g, b, dv);
          put8<false, decltype(whole)::value, Plain>(row, width, rules, x, drew, px, lanes16(n));
        });
      } else {
        // a + (b - a) * t on each edge, attribute by attribute (lanes the attributes don't use
        // carry values nothing reads).
        const __m128 tl4 = _mm_set1_ps(tl), ts4 = _mm_set1_ps(ts);
        const __m128 sel = _mm_castsi128_ps(_mm_set1_epi32(long_is_left ? -1 : 0));
        const __m128 al0 = _mm_add_ps(a_tb.base0, _mm_mul_ps(a_tb.d0, tl4)),
                     as0 = _mm_add_ps(a_s.base0, _mm_mul_ps(a_s.d0, ts4));
        const __m128 L0 = select(sel, al0, as0), D0 = _mm_sub_ps(select(sel, as0, al0), L0);
        __m128 L1 = _mm_setzero_ps(), D1 = _mm_setzero_ps();
        if (K == Kind::ShadedTextured || p.perspective) {
          const __m128 al1 = _mm_add_ps(a_tb.base1, _mm_mul_ps(a_tb.d1, tl4)),
                       as1 = _mm_add_ps(a_s.base1, _mm_mul_ps(a_s.d1, ts4));
          L1 = select(sel, al1, as1);
          D1 = _mm_sub_ps(select(sel, as1, al1), L1);
        }
        const SpanLerp lu(lane<0>(L0), lane<0>(D0)), lv(lane<1>(L0), lane<1>(D0));
        const SpanLerp lc[3] = {SpanLerp(lane<2>(L0), lane<2>(D0)), SpanLerp(lane<3>(L0), lane<3>(D0)),
                                SpanLerp(lane<0>(L1), lane<0>(D1))};
        // Perspective: w, u * w and v * w (attributes 5-7).
        const SpanLerp lw(lane<1>(L1), lane<1>(D1)), luw(lane<2>(L1), lane<2>(D1)), lvw(lane<3>(L1), lane<3>(D1));
        // simple: neither perspective, filtering nor raw texels (the common case, without their
        // tests in the loop).
        auto chunk = [&](int x0, int n, auto whole, auto simple_kind) __attribute__((always_inline)) {
          constexpr bool kSimple = decltype(simple_kind)::value;
          __m128 f[2];
          frac.take(f[0], f[1]);
          __m128 u4[2] = {lu.at(f[0]), lu.at(f[1])};
          __m128 v4[2] = {lv.at(f[0]), lv.at(f[1])};
          if (!kSimple && p.perspective) {
            for (int h = 0; h < 2; ++h) {
              const __m128 w = lw.at(f[h]);
              // Lanes where w is too small keep the affine coordinates.
              const __m128 use = _mm_cmpgt_ps(w, _mm_set1_ps(1e-12f));
              const __m128 pu = _mm_div_ps(luw.at(f[h]), w);
              const __m128 pv = _mm_div_ps(lvw.at(f[h]), w);
              u4[h] = _mm_or_ps(_mm_and_ps(use, pu), _mm_andnot_ps(use, u4[h]));
              v4[h] = _mm_or_ps(_mm_and_ps(use, pv), _mm_andnot_ps(use, v4[h]));
            }
          }
          if (Dither && ds != 1) dv = dither_step8(drow, dc, x0, n);
          const __m128i lanes = lanes16(n);
          __m128i tex;
          if (!kSimple && filtered) [[unlikely]] {
            alignas(16) float us[8], vs[8];
            _mm_store_ps(us, u4[0]);
            _mm_store_ps(us + 4, u4[1]);
            _mm_store_ps(vs, v4[0]);
            _mm_store_ps(vs + 4, v4[1]);
            alignas(16) uint16_t tx[8] = {0, 0, 0, 0, 0, 0, 0, 0};
            for (int i = 0; i < n; ++i)
              tx[i] = fetch(src, true, us[i], vs[i], p.page, p.palette_x, p.palette_line, offset);
            tex = _mm_load_si128(reinterpret_cast<const __m128i*>(tx));
          } else {
            // Every lane reads a texel (its u and v are 0..255 whatever they are); those past
            // the span are dropped.
            const __m128i m255 = _mm_set1_epi32(255);
            tex = _mm_and_si128(texels8(src, _mm_and_si128(_mm_cvttps_epi32(u4[0]), m255),
                                        _mm_and_si128(_mm_cvttps_epi32(u4[1]), m255),
                                        _mm_and_si128(_mm_cvttps_epi32(v4[0]), m255),
                                        _mm_and_si128(_mm_cvttps_epi32(v4[1]), m255)),
                                lanes);
          }
          __m128i c = tex;
          if (kSimple || !p.raw) {
            if constexpr (K == Kind::Textured) {
              c = modulate8<Dither>(tex, mod_r, mod_g, mod_b, dv);
            } else {
              __m128i m[3];
              for (int k = 0; k < 3; ++k)
                m[k] = clamp255_16(
                    _mm_packs_epi32(_mm_cvttps_epi32(lc[k].at(f[0])), _mm_cvttps_epi32(lc[k].at(f[1]))));
              c = modulate8<Dither>(tex, m[0], m[1], m[2], dv);
            }
          }
          put8<true, decltype(whole)::value, Plain>(row, width, rules, x0, drew, c,
                                                    _mm_andnot_si128(_mm_cmpeq_epi16(tex, _mm_setzero_si128()), lanes));
        };
        if (simple) {
          span([&](int x, int n, auto whole) __attribute__((always_inline)) { chunk(x, n, whole, std::true_type{}); });
        } else {
          span([&](int x, int n, auto whole) __attribute__((always_inline)) { chunk(x, n, whole, std::false_type{}); });
        }
      }
    }
    if (rules.dirty && any_drawn(drew)) vram_dirty_mark_line(static_cast<unsigned>(y));
  };

  EdgeWalk e_tb(T.x, step_tb, row_lo - T.y);
  int y = row_lo;
  {
    // Rows above the middle vertex (none when the top edge is flat).
    EdgeWalk e_tm(T.x, step_tm, row_lo - T.y);
    const int end = row_hi < M.y - 1 ? row_hi : M.y - 1;
    const float len = static_cast<float>(M.y - T.y);
    for (; y <= end; ++y, e_tb.next(), e_tm.next())
      do_row(y, e_tb.x(), e_tm.x(), static_cast<float>(y - T.y) / len, a_tm);
  }
  if (y <= row_hi) {
    EdgeWalk e_mb(M.x, step_mb, y - M.y);
    const float len = static_cast<float>(B.y - M.y);
    for (; y <= row_hi; ++y, e_tb.next(), e_mb.next())
      do_row(y, e_tb.x(), e_mb.x(), static_cast<float>(y - M.y) / len, a_mb);
  }
}

template <Kind K, bool Dither, bool Plain>
void raster_triangle(const RasterTarget& t, const TriVertex& v0, const TriVertex& v1, const TriVertex& v2,
                     const TriParams& p) {
  raster_triangle_body<K, Dither, Plain>(t, v0, v1, v2, p);
}
template <Kind K, bool Dither, bool Plain>
[[gnu::target("avx2")]] void raster_triangle_avx2(const RasterTarget& t, const TriVertex& v0, const TriVertex& v1,
                                                  const TriVertex& v2, const TriParams& p) {
  raster_triangle_body<K, Dither, Plain>(t, v0, v1, v2, p);
}

// raster_triangle with its pixel rules chosen: plain stores or the general rules.
template <Kind K, bool Dither>
void raster_triangle_ruled(const RasterTarget& t, const TriVertex& v0, const TriVertex& v1, const TriVertex& v2,
                           const TriParams& p) {
  const bool plain = !g_sw.check_mask && !g_sw.semi_enabled;
  if (s_avx2) {
    if (plain) {
      raster_triangle_avx2<K, Dither, true>(t, v0, v1, v2, p);
    } else {
      raster_triangle_avx2<K, Dither, false>(t, v0, v1, v2, p);
    }
  } else if (plain) {
    raster_triangle<K, Dither, true>(t, v0, v1, v2, p);
  } else {
    raster_triangle<K, Dither, false>(t, v0, v1, v2, p);
  }
}

inline TriVertex tv(int x, int y) {
  TriVertex v{};
  v.x = x;
  v.y = y;
  return v;
}

inline TriVertex tv_tex(int x, int y, int u, int vv, float w) {
  TriVertex r = tv(x, y);
  r.a[0] = static_cast<float>(u);
  r.a[1] = static_cast<float>(vv);
  r.a[5] = w;
  r.a[6] = static_cast<float>(u) * w;
  r.a[7] = static_cast<float>(vv) * w;
  return r;
}

}  // namespace

void raster_flat_triangle(const RasterTarget& t, int x0, int y0, int x1, int y1, int x2, int y2, uint16_t colour) {
  TriParams p{};
  p.colour = colour;
  raster_triangle_ruled<Kind::Flat, false>(t, tv(x0, y0), tv(x1, y1), tv(x2, y2), p);
}

void raster_shaded_triangle(const RasterTarget& t, int x0, int y0, uint32_t c0, int x1, int y1, uint32_t c1, int x2,
                            int y2, uint32_t c2) {
  TriVertex v[3] = {tv(x0, y0), tv(x1, y1), tv(x2, y2)};
  const uint32_t c[3] = {c0, c1, c2};
  for (int i = 0; i < 3; ++i) {
    v[i].c[0] = static_cast<int>(c[i] & 0xFF);
    v[i].c[1] = static_cast<int>((c[i] >> 8) & 0xFF);
    v[i].c[2] = static_cast<int>((c[i] >> 16) & 0xFF);
  }
  if (g_sw.dither) {
    raster_triangle_ruled<Kind::Shaded, true>(t, v[0], v[1], v[2], TriParams{});
  } else {
    raster_triangle_ruled<Kind::Shaded, false>(t, v[0], v[1], v[2], TriParams{});
  }
}

void raster_textured_triangle(const RasterTarget& t, int x0, int y0, int u0, int v0, int x1, int y1, int u1, int v1,
                              int x2, int y2, int u2, int v2, float w0, float w1, float w2, int palette_x,
                              int palette_line, unsigned page, bool perspective) {
  TriParams p{};
  p.page = page;
  p.palette_x = palette_x;
  p.palette_line = palette_line;
  p.raw = g_sw.raw_texture != 0;
  p.perspective = perspective;
  const TriVertex a = tv_tex(x0, y0, u0, v0, w0), b = tv_tex(x1, y1, u1, v1, w1), c = tv_tex(x2, y2, u2, v2, w2);
  if (g_sw.dither && !p.raw) {
    raster_triangle_ruled<Kind::Textured, true>(t, a, b, c, p);
  } else {
    raster_triangle_ruled<Kind::Textured, false>(t, a, b, c, p);
  }
}

void raster_shaded_textured_triangle(const RasterTarget& t, int x0, int y0, int u0, int v0, int x1, int y1, int u1,
                                     int v1, int x2, int y2, int u2, int v2, float w0, float w1, float w2,
                                     const int rgb[3][3], int palette_x, int palette_line, unsigned page, int raw,
                                     bool perspective) {
  TriVertex v[3] = {tv_tex(x0, y0, u0, v0, w0), tv_tex(x1, y1, u1, v1, w1), tv_tex(x2, y2, u2, v2, w2)};
  for (int i = 0; i < 3; ++i)
    for (int k = 0; k < 3; ++k) v[i].a[2 + k] = static_cast<float>(rgb[i][k]);
  TriParams p{};
  p.page = page;
  p.palette_x = palette_x;
  p.palette_line = palette_line;
  p.raw = raw != 0;
  p.perspective = perspective;
  if (g_sw.dither && !p.raw) {
    raster_triangle_ruled<Kind::ShadedTextured, true>(t, v[0], v[1], v[2], p);
  } else {
    raster_triangle_ruled<Kind::ShadedTextured, false>(t, v[0], v[1], v[2], p);
  }
}

// ---- Rectangles ----

namespace {

struct RectClip {
  int x0, x1, y0, y1;  // inclusive-exclusive
  bool empty;
};

inline RectClip clip_rect(const RasterTarget& t, int x, int y, int w, int h) {
  RectClip c;
  c.x0 = x;
  c.x1 = x + w;
  c.y0 = y;
  c.y1 = y + h;
  const int l = t.clip_left > 0 ? t.clip_left : 0;
  const int tp = t.clip_top > 0 ? t.clip_top : 0;
  const int r = t.clip_right + 1 < t.width ? t.clip_right + 1 : t.width;
  const int b = t.clip_bottom + 1 < t.height ? t.clip_bottom + 1 : t.height;
  if (c.x0 < l) c.x0 = l;
  if (c.y0 < tp) c.y0 = tp;
  if (c.x1 > r) c.x1 = r;
  if (c.y1 > b) c.y1 = b;
  c.empty = w <= 0 || h <= 0 || c.x0 >= c.x1 || c.y0 >= c.y1;
  return c;
}

// Rectangle commands are never dithered; `dither` is set only for a textured polygon the front end
// draws as a rectangle (page bit 9) while dithering is on.
inline void textured_put(const RasterTarget& t, const PixelRules& rules, int x, int y, uint16_t texel, bool dither) {
  if (texel == 0) return;
  uint16_t c;
  if (g_sw.raw_texture) {
    c = texel;
  } else if (dither) {
    const int s = t.scale > 0 ? t.scale : 1;
    c = modulate<true>(texel, g_sw.mod_r, g_sw.mod_g, g_sw.mod_b, kDither[dither_pos(y, s) & 3][dither_pos(x, s) & 3]);
  } else {
    c = modulate<false>(texel, g_sw.mod_r, g_sw.mod_g, g_sw.mod_b, 0);
  }
  put_pixel<true>(t, rules, x, y, c);
}

inline bool rect_dithered(unsigned page) { return ((page >> 9) & 1) != 0 && g_sw.dither != 0; }

}  // namespace

void raster_flat_rect(const RasterTarget& t, int x, int y, int w, int h, uint16_t colour) {
  const RectClip c = clip_rect(t, x, y, w, h);
  if (c.empty) return;
  int written[4];
  note_vram_write(t, c.x0, c.y0, c.x1, c.y1, written);
  const PixelRules rules = pixel_rules(t);
  for (int yy = c.y0; yy < c.y1; ++yy)
    for (int xx = c.x0; xx < c.x1; ++xx) put_pixel<false>(t, rules, xx, yy, colour);
}

namespace {

// The unfiltered rows of raster_textured_rect, one inner loop per combination of plain pixel
// rules, dithering and raw texels. The texel column of the first pixel is u_first, sub_first
// pixels into its texel; then one texel on every s pixels, su (+1 or -1) at a time.
template <bool Plain, bool Dither, bool Raw>
[[gnu::always_inline]] inline void textured_rect_rows_body(const RasterTarget& t, const RectClip& c,
                                                           const PixelRules& rules, const TexelSource& src, int y,
                                                           int v, int u_first, int sub_first, int su, int sv, int s) {
  const __m128i mod_r = _mm_set1_epi16(g_sw.mod_r), mod_g = _mm_set1_epi16(g_sw.mod_g),
                mod_b = _mm_set1_epi16(g_sw.mod_b);
  const int width = t.width;
  uint16_t* const pixels = t.pixels;
  const __m128i steps0 = su > 0 ? _mm_set_epi32(3, 2, 1, 0) : _mm_set_epi32(-3, -2, -1, 0);
  const __m128i steps1 = su > 0 ? _mm_set_epi32(7, 6, 5, 4) : _mm_set_epi32(-7, -6, -5, -4);
  const __m128i m255 = _mm_set1_epi32(255);
  const bool whole_row = c.x1 + 7 <= width;
  for (int yy = c.y0; yy < c.y1; ++yy) {
    uint16_t* const row = pixels + static_cast<intptr_t>(yy) * width;
    const __m128i tv = _mm_set1_epi32((v + sv * ((yy - y) / s)) & 255);
    const int8_t* drow = kDither[dither_pos(yy, s) & 3];
    [[maybe_unused]] const __m128i dv1 = Dither && s == 1 ? dither_span8(drow, c.x0) : _mm_setzero_si128();
    int tu = u_first, sub = sub_first;
    __m128i drew = _mm_setzero_si128();
    auto chunk = [&](int xx, auto whole) __attribute__((always_inline)) {
      const int n = c.x1 - xx < 8 ? c.x1 - xx : 8;
      __m128i u0, u1;
      [[maybe_unused]] __m128i dv = dv1;
      if (s == 1) {
        // One texel a pixel: the columns tu, tu + su, ... (lanes past the span are dropped).
        const __m128i base = _mm_set1_epi32(tu);
        u0 = _mm_and_si128(_mm_add_epi32(base, steps0), m255);
        u1 = _mm_and_si128(_mm_add_epi32(base, steps1), m255);
        tu += su * n;
      } else {
        alignas(16) int32_t us[8] = {0, 0, 0, 0, 0, 0, 0, 0};
        alignas(16) int16_t d[8] = {0, 0, 0, 0, 0, 0, 0, 0};
        for (int i = 0; i < n; ++i) {
          us[i] = tu & 255;
          if (Dither) d[i] = drow[dither_pos(xx + i, s) & 3];
          if (++sub == s) {
            sub = 0;
            tu += su;
          }
        }
        u0 = _mm_load_si128(reinterpret_cast<const __m128i*>(us));
        u1 = _mm_load_si128(reinterpret_cast<const __m128i*>(us + 4));
        if (Dither) dv = _mm_load_si128(reinterpret_cast<const __m128i*>(d));
      }
      const __m128i lanes = lanes16(n);
      const __m128i tex = _mm_and_si128(texels8(src, u0, u1, tv, tv), lanes);
      __m128i cp = tex;
      if constexpr (!Raw) cp = modulate8<Dither>(tex, mod_r, mod_g, mod_b, dv);
      put8<true, decltype(whole)::value, Plain>(row, width, rules, xx, drew, cp,
                                                _mm_andnot_si128(_mm_cmpeq_epi16(tex, _mm_setzero_si128()), lanes));
    };
    if (whole_row) {
      for (int xx = c.x0; xx < c.x1; xx += 8) chunk(xx, std::true_type{});
    } else {
      for (int xx = c.x0; xx < c.x1; xx += 8) chunk(xx, std::false_type{});
    }
    if (rules.dirty && any_drawn(drew)) vram_dirty_mark_line(static_cast<unsigned>(yy));
  }
}

template <bool Plain, bool Dither, bool Raw>
void textured_rect_rows(const RasterTarget& t, const RectClip& c, const PixelRules& rules, const TexelSource& src,
                        int y, int v, int u_first, int sub_first, int su, int sv, int s) {
  textured_rect_rows_body<Plain, Dither, Raw>(t, c, rules, src, y, v, u_first, sub_first, su, sv, s);
}
template <bool Plain, bool Dither, bool Raw>
[[gnu::target("avx2")]] void textured_rect_rows_avx2(const RasterTarget& t, const RectClip& c,
                                                     const PixelRules& rules, const TexelSource& src, int y, int v,
                                                     int u_first, int sub_first, int su, int sv, int s) {
  textured_rect_rows_body<Plain, Dither, Raw>(t, c, rules, src, y, v, u_first, sub_first, su, sv, s);
}

}  // namespace

void raster_textured_rect(const RasterTarget& t, int x, int y, int w, int h, int u, int v, int palette_x,
                          int palette_line, unsigned page) {
  const RectClip c = clip_rect(t, x, y, w, h);
  if (c.empty) return;
  const int s = t.scale > 0 ? t.scale : 1;
  const float o = sample_offset(t);
  const bool dither = rect_dithered(page);
  // Page bits 12 and 13 (GP0(E1h)'s rectangle flips): the texture coordinate runs down instead.
  const int su = (page >> 12) & 1 ? -1 : 1;
  const int sv = (page >> 13) & 1 ? -1 : 1;
  const PixelRules rules = pixel_rules(t);
  const bool filtered = g_sw.filter_effective != 0;
  int written[4];
  note_vram_write(t, c.x0, c.y0, c.x1, c.y1, written);
  const TexelSource src = texel_source(page, palette_x, palette_line, filtered ? nullptr : page_copy(page, written));
  // The texel column of the first pixel, (c.x0 - x) / s texels in (c.x0 >= x), then one texel
  // on every s pixels.
  const int u_first = u + su * ((c.x0 - x) / s), sub_first = (c.x0 - x) % s;
  if (!filtered) {
    const bool raw = g_sw.raw_texture != 0;
    auto run = [&](auto plain, auto dithered, auto raw_texels) {
      constexpr bool kPlain = decltype(plain)::value, kDither = decltype(dithered)::value,
                     kRaw = decltype(raw_texels)::value;
      if (s_avx2) {
        textured_rect_rows_avx2<kPlain, kDither, kRaw>(t, c, rules, src, y, v, u_first, sub_first, su, sv, s);
      } else {
        textured_rect_rows<kPlain, kDither, kRaw>(t, c, rules, src, y, v, u_first, sub_first, su, sv, s);
      }
    };
    auto pick_raw = [&](auto plain, auto dithered) {
      if (raw) {
        run(plain, dithered, std::true_type{});
      } else {
        run(plain, dithered, std::false_type{});
      }
    };
    auto pick_dither = [&](auto plain) {
      if (dither) {
        pick_raw(plain, std::true_type{});
      } else {
        pick_raw(plain, std::false_type{});
      }
    };
    if (rules.plain) {
      pick_dither(std::true_type{});
    } else {
      pick_dither(std::false_type{});
    }
    return;
  }
  for (int yy = c.y0; yy < c.y1; ++yy) {
    const int tv = v + sv * ((yy - y) / s);
    int tu = u_first, sub = sub_first;
    for (int xx = c.x0; xx < c.x1; ++xx) {
      uint16_t texel;
      if (filtered) {
        texel = sw_fetch_texel_filtered(page, palette_x, palette_line, static_cast<float>(tu) + o,
                                        static_cast<float>(tv) + o);
      } else {
        texel = texel_at(src, tu & 255, tv & 255);
      }
      textured_put(t, rules, xx, yy, texel, dither);
      if (++sub == s) {
        sub = 0;
        tu += su;
      }
    }
  }
}

void raster_scaled_textured_rect(const RasterTarget& t, int x, int y, int w, int h, int u0, int v0, int u1, int v1,
                                 int palette_x, int palette_line, unsigned page) {
  const RectClip c = clip_rect(t, x, y, w, h);
  if (c.empty) return;
  const float o = sample_offset(t);
  const bool dither = rect_dithered(page);
  const PixelRules rules = pixel_rules(t);
  int written[4];
  note_vram_write(t, c.x0, c.y0, c.x1, c.y1, written);
  const TexelSource src =
      texel_source(page, palette_x, palette_line, g_sw.filter_effective ? nullptr : page_copy(page, written));
  for (int yy = c.y0; yy < c.y1; ++yy) {
    const int i = yy - y;
    for (int xx = c.x0; xx < c.x1; ++xx) {
      const int j = xx - x;
      uint16_t texel;
      if (g_sw.filter_effective) {
        const float fu = static_cast<float>(u1 - u0) * static_cast<float>(j) / static_cast<float>(w) + static_cast<float>(u0) + o;
        const float fv = static_cast<float>(v1 - v0) * static_cast<float>(i) / static_cast<float>(h) + static_cast<float>(v0) + o;
        texel = sw_fetch_texel_filtered(page, palette_x, palette_line, fu, fv);
      } else {
        const int uu = static_cast<int>((u0 + static_cast<int64_t>(u1 - u0) * j / w)) & 255;
        const int vv = static_cast<int>((v0 + static_cast<int64_t>(v1 - v0) * i / h)) & 255;
        texel = texel_at(src, uu, vv);
      }
      textured_put(t, rules, xx, yy, texel, dither);
    }
  }
}

// ---- Lines ----

void raster_line_walk(int x0, int y0, uint32_t c0, int x1, int y1, uint32_t c1, bool shaded,
                      void (*plot)(int x, int y, uint32_t colour)) {
  const int dx = std::abs(x1 - x0), dy = std::abs(y1 - y0);
  const int sx = x0 < x1 ? 1 : -1, sy = y0 < y1 ? 1 : -1;
  int err = dx - dy;
  int x = x0, y = y0;
  const int d = (dx > dy ? dx : dy) > 0 ? (dx > dy ? dx : dy) : 1;
  const int r0 = static_cast<int>(c0 & 0xFF), g0 = static_cast<int>((c0 >> 8) & 0xFF),
            b0 = static_cast<int>((c0 >> 16) & 0xFF);
  const int dr = static_cast<int>(c1 & 0xFF) - r0, dg = static_cast<int>((c1 >> 8) & 0xFF) - g0,
            db = static_cast<int>((c1 >> 16) & 0xFF) - b0;
  for (int k = 0;; ++k) {
    uint32_t colour = c0 & 0xFFFFFF;
    if (shaded) {
      if (x == x1 && y == y1) {
        colour = c1 & 0xFFFFFF;
      } else {
        colour = static_cast<uint32_t>((r0 + k * dr / d) | ((g0 + k * dg / d) << 8) | ((b0 + k * db / d) << 16));
      }
    }
    plot(x, y, colour);
    if (x == x1 && y == y1) return;
    const int e2 = 2 * err;
    if (e2 >= -dy) {
      err -= dy;
      x += sx;
    }
    if (e2 <= dx) {
      err += dx;
      y += sy;
    }
  }
}

uint16_t sw_line_colour15(uint32_t colour, int x, int y) {
  const int r = static_cast<int>(colour & 0xFF), g = static_cast<int>((colour >> 8) & 0xFF),
            b = static_cast<int>((colour >> 16) & 0xFF);
  if (g_sw.dither) return pack8<true>(r, g, b, kDither[y & 3][x & 3]);
  return pack8<false>(r, g, b, 0);
}
