// The software rasteriser's shared pixel work (soft_raster*.cpp): the 8-bit colour packing and
// dithering, blending, the per-pixel rules, the texel source and fetch, and the four- and
// eight-pixel helpers the span loops are built from. All of it is inline so that each span loop
// is compiled whole in the file that owns it.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <type_traits>
#include <utility>

#include <emmintrin.h>

#include "gpu/soft_renderer.h"
#include "gpu/vram_dirty.h"

// The span loops are compiled with their helpers and lambdas inlined whole, for the
// rasteriser's speed. The sanitized build (CORVAEL_RASTER_FREE_INLINING, gpu/CMakeLists.txt)
// leaves inlining to the compiler: forced into every instantiation under the sanitizers, the
// triangle loops alone take a quarter of an hour to compile.
#ifdef CORVAEL_RASTER_FREE_INLINING
#define SW_INLINE
#else
#define SW_INLINE __attribute__((always_inline))
#endif

namespace sw_raster {

// The span loops' build that runs (sw_span_loops; soft_raster.cpp): for any x86-64, with AVX2's
// encodings, or with AVX-512's encodings and its 32 vector registers (fewer values kept on the
// stack in the loops that interpolate the most).
constexpr int kSpanLoopsGeneric = 0, kSpanLoopsAvx2 = 1, kSpanLoopsAvx512 = 2;
extern int s_span_loops;
#define SW_AVX512_TARGET "avx2,avx512f,avx512vl,avx512bw,avx512dq"

// The copy of the page a primitive samples, or null (it reads VRAM then). written: the native
// VRAM rectangle the primitive draws into (x, y, w, h; w = 0 when it draws nothing there).
const uint8_t* page_copy(unsigned page, const int written[4]);

// The texture page copies (soft_raster.cpp).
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
extern PageCopy s_copies[kPageCopies];
extern bool s_copies_built;  // some copy is built (writes skip the search otherwise)

}  // namespace sw_raster

namespace {

using sw_raster::kPageCopies;
using sw_raster::page_copy;
using sw_raster::PageCopy;
using sw_raster::kSpanLoopsAvx2;
using sw_raster::kSpanLoopsAvx512;
using sw_raster::s_span_loops;
using sw_raster::s_copies;
using sw_raster::s_copies_built;

inline int clamp255(int v) { return v < 0 ? 0 : (v > 255 ? 255 : v); }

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

inline __m128i clamp255_16(__m128i v) {
  return _mm_min_epi16(_mm_max_epi16(v, _mm_setzero_si128()), _mm_set1_epi16(255));
}

// pack8 of eight pixels in 16-bit lanes: channels r, g, b (each within -255..511)
// saturated to 0..255, with Dither the offsets dv (DitherFixed, DitherStepped) added and saturated again, then cut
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
// buffer shows the console's pattern enlarged (p >= 0; scales of a power of two shift).
inline int dither_pos(int p, int scale) {
  switch (scale) {
    case 1: return p;
    case 2: return p >> 1;
    case 4: return p >> 2;
    default: return p / scale;
  }
}

// The dither offsets along the rows of a target at scale s (1..kDitherScales): entry k of row r is
// the offset of a pixel whose column is k modulo 4s, kDither[r][k / s], and the 4s entries are
// followed by the first eight again, so that the eight offsets from any column load at once.
constexpr int kDitherScales = 4;
struct DitherRows {
  alignas(16) int16_t v[kDitherScales + 1][4][4 * kDitherScales + 8];
  constexpr DitherRows() : v() {
    for (int s = 1; s <= kDitherScales; ++s)
      for (int r = 0; r < 4; ++r)
        for (int k = 0; k < 4 * kDitherScales + 8; ++k) v[s][r][k] = kDither[r][(k % (4 * s)) / s];
  }
};
alignas(64) constexpr DitherRows kDitherRows;

// The dither offsets of the eight pixels from column x of a span walked eight pixels at a time,
// in 16-bit lanes 0-7 (lanes past the span get offsets too; they are never drawn), by at(x) for
// each chunk in turn. A row's pattern repeats every 4s pixels, so a chunk's offsets are eight
// entries of its row of kDitherRows from the chunk's column modulo 4s. DitherFixed: scales 1 and
// 2, whose pattern repeats within eight pixels, so that every chunk of a span has the offsets of
// the first; DitherStepped: any scale (the column modulo 4s stepped from chunk to chunk; above
// kDitherScales, which no target has, each lane's offset on its own). NoDither: offsets of 0, for
// the loops without dithering.
inline bool dither_fixed(int scale) { return scale == 1 || scale == 2; }
struct DitherFixed {
  __m128i d;
  DitherFixed(int y, int x0, int scale)
      : d(_mm_loadu_si128(reinterpret_cast<const __m128i*>(kDitherRows.v[scale][dither_pos(y, scale) & 3] +
                                                             (x0 & (4 * scale - 1))))) {}
  SW_INLINE __m128i at(int) const { return d; }
};
struct DitherStepped {
  const int16_t* row;
  int phase, period, step;  // the chunk's column modulo period; step = 8 modulo period
  int s, r;                 // the general form's scale and dither row
  DitherStepped(int y, int x0, int scale) : s(scale), r(dither_pos(y, scale) & 3) {
    const int k = scale <= kDitherScales ? scale : 1;
    row = kDitherRows.v[k][r];
    period = 4 * k;
    phase = x0 % period;
    step = 8 % period;
  }
  SW_INLINE __m128i at(int x) {
    if (s > kDitherScales) [[unlikely]] {
      alignas(16) int16_t d[8];
      for (int i = 0; i < 8; ++i) d[i] = kDither[r][((x + i) / s) & 3];
      return _mm_load_si128(reinterpret_cast<const __m128i*>(d));
    }
    const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + phase));
    phase += step;
    if (phase >= period) phase -= period;
    return d;
  }
};
struct NoDither {
  SW_INLINE __m128i at(int) const { return _mm_setzero_si128(); }
};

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

// Drops the page copies under VRAM rectangle (x, y, w, h) (sw_page_copies_forget; inline here so
// that the primitives' own writes skip the call).
inline void forget_page_copies(int x, int y, int w, int h) {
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

// A primitive drawing into target t within columns [x0, x1) and rows [y0, y1): when t is native
// VRAM, drops the page copies under that rectangle and gives it in out (x, y, w, h), else w = 0.
inline void note_vram_write(const RasterTarget& t, int x0, int y0, int x1, int y1, int out[4]) {
  out[0] = out[1] = out[2] = out[3] = 0;
  if (t.pixels != g_sw.vram || x0 >= x1 || y0 >= y1) return;
  out[0] = x0;
  out[1] = y0;
  out[2] = x1 - x0;
  out[3] = y1 - y0;
  forget_page_copies(x0, y0, out[2], out[3]);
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
SW_INLINE inline uint16_t texel_at(const TexelSource& s, int u, int v) {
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
SW_INLINE inline uint16_t fetch(const TexelSource& src, bool filtered, float u, float v, unsigned page, int px, int pl,
                      float offset) {
  if (filtered) return sw_fetch_texel_filtered(page, px, pl, u + offset, v + offset);
  return texel_at(src, static_cast<int>(u) & 255, static_cast<int>(v) & 255);
}

// ---- Four pixels at a time ----

// blend of eight pixels (16-bit lanes), channel by channel as blend does.
SW_INLINE inline __m128i blend8(__m128i b, __m128i f, uint32_t mode) {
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
// collects the lanes written (a bit mask, not a vector: a vector local would be kept in memory,
// as the pixel stores may alias it), so that the caller marks the row's VRAM line once. Whole: the eight
// pixels lie within the row (pixels past the span are written back as they were). Plain: the
// primitive has neither the mask test nor blending (PixelRules::plain), so a pixel is a store
// and nothing here tests a rule.
template <bool Textured, bool Whole, bool Plain>
SW_INLINE inline void put8(uint16_t* row, int width, const PixelRules& k, int x, int& drew,
                                        __m128i c, __m128i draw) {
  uint16_t* p = row + x;
  const __m128i set_bit = _mm_set1_epi16(static_cast<short>(k.set_bit));
  if constexpr (Plain && Whole) {
    const __m128i dst = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i out = _mm_or_si128(c, set_bit);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm_or_si128(_mm_and_si128(draw, out), _mm_andnot_si128(draw, dst)));
    drew |= _mm_movemask_epi8(draw);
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
  drew |= _mm_movemask_epi8(draw);
}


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
SW_INLINE inline __m128i gather8(F f) {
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

// The texels at (u & 255, v & 255) of eight lanes (u and v in 32-bit lanes, pixels 0-3 in u0 and
// v0, 4-7 in u1 and v1), in 16-bit lanes 0-7.
SW_INLINE inline __m128i texels8(const TexelSource& s, __m128i u0, __m128i u1, __m128i v0, __m128i v1) {
  alignas(16) int32_t uu[8], vv[8];
  if (s.indices || s.texels) {
    // The texture window's and-mask holds the 255 too.
    const __m128i and_u = _mm_set1_epi32(s.and_u & 255), or_u = _mm_set1_epi32(s.or_u);
    const __m128i and_v = _mm_set1_epi32(s.and_v & 255), or_v = _mm_set1_epi32(s.or_v);
    u0 = _mm_or_si128(_mm_and_si128(u0, and_u), or_u);
    u1 = _mm_or_si128(_mm_and_si128(u1, and_u), or_u);
    v0 = _mm_or_si128(_mm_and_si128(v0, and_v), or_v);
    v1 = _mm_or_si128(_mm_and_si128(v1, and_v), or_v);
    _mm_store_si128(reinterpret_cast<__m128i*>(uu), _mm_or_si128(_mm_slli_epi32(v0, 8), u0));
    _mm_store_si128(reinterpret_cast<__m128i*>(uu + 4), _mm_or_si128(_mm_slli_epi32(v1, 8), u1));
    if (s.palette) {
      const uint16_t* pal = s.palette;
      const uint8_t* ix = s.indices;
      return gather8([&](int i) SW_INLINE { return pal[ix[uu[i]]]; });
    } else if (s.indices) {
      const uint16_t* clut = s.clut;
      const int px = s.palette_x;
      const uint8_t* ix = s.indices;
      return gather8([&](int i) SW_INLINE { return clut[(px + ix[uu[i]]) & 1023]; });
    } else {
      return gather8([&](int i) SW_INLINE { return s.texels[uu[i]]; });
    }
  }
  const __m128i m255 = _mm_set1_epi32(255);
  _mm_store_si128(reinterpret_cast<__m128i*>(uu), _mm_and_si128(u0, m255));
  _mm_store_si128(reinterpret_cast<__m128i*>(uu + 4), _mm_and_si128(u1, m255));
  _mm_store_si128(reinterpret_cast<__m128i*>(vv), _mm_and_si128(v0, m255));
  _mm_store_si128(reinterpret_cast<__m128i*>(vv + 4), _mm_and_si128(v1, m255));
  return gather8([&](int i) SW_INLINE { return texel_at(s, uu[i], vv[i]); });
}

}  // namespace
