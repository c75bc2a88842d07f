// Software rasteriser, rectangles: the clip, flat fills and the textured sprite rows (four
// pixels at a time, flips and supersampling), each built for any x86-64, for AVX2 and for AVX-512.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <type_traits>
#include <utility>

#include "gpu/soft_raster_internal.h"
#include "gpu/soft_renderer.h"
#include "gpu/vram_dirty.h"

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

// The colours (cp) and draw lanes (texel not 0) of the n texels (1..8) of texel row tv from texel
// column tu, su (+1 or -1) at a time; dv: the dither offsets of the pixels they go to.
struct RectTexels {
  __m128i mod_r, mod_g, mod_b, steps0, steps1;
  explicit RectTexels(int su)
      : mod_r(_mm_set1_epi16(g_sw.mod_r)),
        mod_g(_mm_set1_epi16(g_sw.mod_g)),
        mod_b(_mm_set1_epi16(g_sw.mod_b)),
        steps0(su > 0 ? _mm_set_epi32(3, 2, 1, 0) : _mm_set_epi32(-3, -2, -1, 0)),
        steps1(su > 0 ? _mm_set_epi32(7, 6, 5, 4) : _mm_set_epi32(-7, -6, -5, -4)) {}
  template <bool Dither, bool Raw>
  SW_INLINE void take(const TexelSource& src, int tu, __m128i tv, int n, __m128i dv, __m128i& cp,
                                   __m128i& draw) const {
    const __m128i base = _mm_set1_epi32(tu);
    const __m128i u0 = _mm_add_epi32(base, steps0), u1 = _mm_add_epi32(base, steps1);
    const __m128i lanes = lanes16(n);
    const __m128i tex = _mm_and_si128(texels8(src, u0, u1, tv, tv), lanes);
    cp = tex;
    if constexpr (!Raw) cp = modulate8<Dither>(tex, mod_r, mod_g, mod_b, dv);
    draw = _mm_andnot_si128(_mm_cmpeq_epi16(tex, _mm_setzero_si128()), lanes);
  }
};

// The n lanes from c and draw (the rest not drawn) into the pixels from x of row; drew as put8's.
template <bool Plain>
SW_INLINE inline void textured_rect_put(uint16_t* row, int width, const PixelRules& rules, int x, int n,
                                                     const uint16_t* c, const uint16_t* draw, int& drew) {
  auto run = [&](auto whole) SW_INLINE {
    for (int i = 0; i < n; i += 8) {
      const __m128i cp = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c + i));
      const __m128i d = _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(draw + i)),
                                      lanes16(n - i < 8 ? n - i : 8));
      put8<true, decltype(whole)::value, Plain>(row, width, rules, x + i, drew, cp, d);
    }
  };
  if (x + n + 7 <= width) {
    run(std::true_type{});
  } else {
    run(std::false_type{});
  }
}

// The unfiltered rows of raster_textured_rect, one inner loop per combination of plain pixel
// rules, dithering and raw texels. The texel column of the first pixel is u_first, sub_first
// pixels into its texel; then one texel on every s pixels, su (+1 or -1) at a time; row yy takes
// texel row v + sv * ((yy - y) / s).
//
// On a supersampled target (s > 1) the s rows of a texel row, and the s pixels of a texel in each,
// have the same colour: a texel row's colours are worked out once a texel, in pieces of
// kRectPiece texels, widened s times and drawn into each of its rows. That holds for the dither
// offsets too when the rectangle starts on a native pixel (x and y multiples of s), which the
// caller sees to.
constexpr int kRectPiece = 128;

template <bool Plain, bool Dither, bool Raw>
SW_INLINE inline void textured_rect_rows_body(const RasterTarget& t, const RectClip& c,
                                                           const PixelRules& rules, const TexelSource& src, int y,
                                                           int v, int u_first, int sub_first, int su, int sv, int s) {
  const int width = t.width;
  uint16_t* const pixels = t.pixels;
  const RectTexels fetch8(su);
  if (s == 1) {
    const bool whole_row = c.x1 + 7 <= width;
    for (int yy = c.y0; yy < c.y1; ++yy) {
      uint16_t* const row = pixels + static_cast<intptr_t>(yy) * width;
      const __m128i tv = _mm_set1_epi32((v + sv * (yy - y)) & 255);
      // The pattern repeats every four pixels, and the chunks are eight apart.
      const __m128i dv = Dither ? DitherFixed(yy, c.x0, 1).at(0) : _mm_setzero_si128();
      int drew = 0;
      auto chunk = [&](int xx, auto whole) SW_INLINE {
        const int n = c.x1 - xx < 8 ? c.x1 - xx : 8;
        __m128i cp, draw;
        fetch8.take<Dither, Raw>(src, u_first + su * (xx - c.x0), tv, n, dv, cp, draw);
        put8<true, decltype(whole)::value, Plain>(row, width, rules, xx, drew, cp, draw);
      };
      if (whole_row) {
        for (int xx = c.x0; xx < c.x1; xx += 8) chunk(xx, std::true_type{});
      } else {
        for (int xx = c.x0; xx < c.x1; xx += 8) chunk(xx, std::false_type{});
      }
      if (rules.dirty && drew != 0) vram_dirty_mark_line(static_cast<unsigned>(yy));
    }
    return;
  }
  alignas(16) uint16_t colours[kRectPiece + 8], draws[kRectPiece + 8];
  alignas(16) uint16_t wide_c[kRectPiece * kDitherScales + 8], wide_d[kRectPiece * kDitherScales + 8];
  // Texel column k covers the pixels from x_texels + k s (the first one only from c.x0).
  const int x_texels = c.x0 - sub_first;
  const int texels = (c.x1 - x_texels + s - 1) / s;
  for (int yy = c.y0; yy < c.y1;) {
    const int j = (yy - y) / s;
    const int rows_end = y + (j + 1) * s < c.y1 ? y + (j + 1) * s : c.y1;
    const int tv = (v + sv * j) & 255;
    for (int k = 0; k < texels; k += kRectPiece) {
      const int n = texels - k < kRectPiece ? texels - k : kRectPiece;
      {
        const __m128i tv4 = _mm_set1_epi32(tv);
        // The texels' native dither row and columns: the pattern repeats every four texels.
        const __m128i dv = Dither ? DitherFixed(dither_pos(yy, s), x_texels / s + k, 1).at(0) : _mm_setzero_si128();
        for (int i = 0; i < n; i += 8) {
          __m128i cp, draw;
          fetch8.take<Dither, Raw>(src, u_first + su * (k + i), tv4, n - i < 8 ? n - i : 8, dv, cp, draw);
          _mm_store_si128(reinterpret_cast<__m128i*>(colours + i), cp);
          _mm_store_si128(reinterpret_cast<__m128i*>(draws + i), draw);
        }
      }
      // Each texel s pixels wide.
      const int wn = n * s;
      if (s == 2 || s == 4) {
        for (int i = 0; i < n; i += 8) {
          const __m128i cv = _mm_load_si128(reinterpret_cast<const __m128i*>(colours + i));
          const __m128i dv = _mm_load_si128(reinterpret_cast<const __m128i*>(draws + i));
          const __m128i pairs[4] = {_mm_unpacklo_epi16(cv, cv), _mm_unpackhi_epi16(cv, cv),
                                    _mm_unpacklo_epi16(dv, dv), _mm_unpackhi_epi16(dv, dv)};
          if (s == 2) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(wide_c + 2 * i), pairs[0]);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(wide_c + 2 * i + 8), pairs[1]);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(wide_d + 2 * i), pairs[2]);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(wide_d + 2 * i + 8), pairs[3]);
          } else {
            for (int h = 0; h < 2; ++h) {
              _mm_storeu_si128(reinterpret_cast<__m128i*>(wide_c + 4 * i + 16 * h),
                               _mm_unpacklo_epi32(pairs[h], pairs[h]));
              _mm_storeu_si128(reinterpret_cast<__m128i*>(wide_c + 4 * i + 16 * h + 8),
                               _mm_unpackhi_epi32(pairs[h], pairs[h]));
              _mm_storeu_si128(reinterpret_cast<__m128i*>(wide_d + 4 * i + 16 * h),
                               _mm_unpacklo_epi32(pairs[2 + h], pairs[2 + h]));
              _mm_storeu_si128(reinterpret_cast<__m128i*>(wide_d + 4 * i + 16 * h + 8),
                               _mm_unpackhi_epi32(pairs[2 + h], pairs[2 + h]));
            }
          }
        }
      } else {
        for (int i = 0; i < wn; ++i) {
          wide_c[i] = colours[i / s];
          wide_d[i] = draws[i / s];
        }
      }
      // The pixels of these texels within the clip.
      const int px0 = x_texels + k * s > c.x0 ? x_texels + k * s : c.x0;
      const int px1 = x_texels + k * s + wn < c.x1 ? x_texels + k * s + wn : c.x1;
      const int skip = px0 - (x_texels + k * s);
      for (int r = yy; r < rows_end; ++r) {
        int drew = 0;
        textured_rect_put<Plain>(pixels + static_cast<intptr_t>(r) * width, width, rules, px0, px1 - px0,
                                 wide_c + skip, wide_d + skip, drew);
        if (rules.dirty && drew != 0) vram_dirty_mark_line(static_cast<unsigned>(r));
      }
    }
    yy = rows_end;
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
template <bool Plain, bool Dither, bool Raw>
[[gnu::target(SW_AVX512_TARGET)]] void textured_rect_rows_avx512(const RasterTarget& t, const RectClip& c,
                                                                 const PixelRules& rules, const TexelSource& src,
                                                                 int y, int v, int u_first, int sub_first, int su,
                                                                 int sv, int s) {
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
  // The rows' loops; the pixel at a time for the filter, and for a dithered rectangle on a
  // supersampled target that does not start on a native pixel (none of the passes draws one).
  if (!filtered && (s == 1 || !dither || (x % s == 0 && y % s == 0))) {
    const bool raw = g_sw.raw_texture != 0;
    auto run = [&](auto plain, auto dithered, auto raw_texels) {
      constexpr bool kPlain = decltype(plain)::value, kDither = decltype(dithered)::value,
                     kRaw = decltype(raw_texels)::value;
      if (s_span_loops == kSpanLoopsAvx512) {
        textured_rect_rows_avx512<kPlain, kDither, kRaw>(t, c, rules, src, y, v, u_first, sub_first, su, sv, s);
      } else if (s_span_loops == kSpanLoopsAvx2) {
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
