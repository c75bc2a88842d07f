// Software rasteriser, triangles: the console's fill convention (top-left edges in, bottom-right
// out) with 32.32 fixed-point edges, one span loop per kind (flat, Gouraud, textured, both),
// dithering and pixel rules, each built for any x86-64, for AVX2 and for AVX-512, and the entry
// points.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <type_traits>
#include <utility>

#include "gpu/soft_raster_internal.h"
#include "gpu/soft_renderer.h"
#include "gpu/vram_dirty.h"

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

// Dithering off, on with the offsets of a span's first chunk for all (DitherFixed: supersampling 1
// and 2), or on with the offsets stepped from chunk to chunk (DitherStepped: the other scales).
// Each is a loop of its own: one loop that chose between the last two would be compiled worse.
enum class Dith { Off, Fixed, Stepped };

// The attributes as vectors, so that a row takes its edges' values in a few operations (each
// lane the same single-precision sum and product as one attribute alone): Gouraud channels
// r, g, b in lanes 0-2; texture attributes 0-3 and 4-7 in two vectors. Per edge: the top
// vertex's values (base0, base1) and the edge's differences (d0, d1).
struct EdgeAttrs {
  __m128 base0, base1, d0, d1;
};

// The attributes of a triangle's long edge (T to B) and its short ones (T to M, M to B).
template <Kind K>
SW_INLINE inline void triangle_edge_attrs(const TriVertex& T, const TriVertex& M, const TriVertex& B,
                                          EdgeAttrs& a_tb, EdgeAttrs& a_tm, EdgeAttrs& a_mb) {
  constexpr bool kTex = K == Kind::Textured || K == Kind::ShadedTextured;
  // The attributes' differences along the long edge (T to B) and the short ones (T to M, M to B),
  // as the rows take them.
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
  if constexpr (K == Kind::Shaded) {
    a_tb = edge_attrs(T, dc_tb, nullptr);
    a_tm = edge_attrs(T, dc_tm, nullptr);
    a_mb = edge_attrs(M, dc_mb, nullptr);
  } else if constexpr (kTex) {
    a_tb = edge_attrs(T, nullptr, da_tb);
    a_tm = edge_attrs(T, nullptr, da_tm);
    a_mb = edge_attrs(M, nullptr, da_mb);
  }
}

// Perspective: u and v from w, u * w and v * w in the lanes where w is not too small (the
// others keep the affine coordinates).
SW_INLINE inline void perspective_uv(const SpanLerp& lw, const SpanLerp& luw, const SpanLerp& lvw, const __m128 f[2],
                                     __m128 u4[2], __m128 v4[2]) {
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

// The n texels of a chunk filtered, one at a time (the lanes past them are 0).
SW_INLINE inline __m128i filtered_texels8(const TexelSource& src, const TriParams& p, float offset, const __m128 u4[2],
                                          const __m128 v4[2], int n) {
  alignas(16) float us[8], vs[8];
  _mm_store_ps(us, u4[0]);
  _mm_store_ps(us + 4, u4[1]);
  _mm_store_ps(vs, v4[0]);
  _mm_store_ps(vs + 4, v4[1]);
  alignas(16) uint16_t tx[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  for (int i = 0; i < n; ++i)
    tx[i] = fetch(src, true, us[i], vs[i], p.page, p.palette_x, p.palette_line, offset);
  return _mm_load_si128(reinterpret_cast<const __m128i*>(tx));
}

// One triangle with one inner span loop for its kind, its dithering and whether its pixel rules
// are plain stores (Plain: neither the mask test nor blending), all chosen before the first span.
// The rows above the middle vertex and those from it on are two loops, so that a row does not ask
// which short edge it is on.
template <Kind K, Dith DK, bool Plain>
SW_INLINE inline void raster_triangle_body(const RasterTarget& t, TriVertex v0, TriVertex v1,
                                                        TriVertex v2, const TriParams& p) {
  constexpr bool Dither = DK != Dith::Off;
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

  [[maybe_unused]] EdgeAttrs a_tb{}, a_tm{}, a_mb{};
  triangle_edge_attrs<K>(T, M, B, a_tb, a_tm, a_mb);

  // The span of row y from the long edge's column xl and the short edge's xs, at fraction ts along
  // the short edge, whose attributes are a_s.
  auto do_row = [&](int y, int xl, int xs, float ts, [[maybe_unused]] const EdgeAttrs& a_s)
                    SW_INLINE {
    const int left = xl < xs ? xl : xs;
    const int right = xl < xs ? xs : xl;
    if (right <= left) return;
    const int x_begin = left > clip_l ? left : clip_l;
    const int x_end = right < clip_r ? right : clip_r;
    if (x_begin >= x_end) return;
    uint16_t* const row = pixels + static_cast<intptr_t>(y) * width;
    // Every chunk of eight from x_begin lies within the row: pixels past the span are written back.
    const bool whole_row = x_end + 7 <= width;
    int drew = 0;
    // The chunks of eight from x_begin, with the dither offsets of each (dither.at(x)).
    auto span = [&](auto chunk) SW_INLINE {
      auto run = [&](auto& dither) SW_INLINE {
        if (whole_row) {
          for (int x = x_begin; x < x_end; x += 8) chunk(x, x_end - x < 8 ? x_end - x : 8, std::true_type{}, dither);
        } else {
          for (int x = x_begin; x < x_end; x += 8) chunk(x, x_end - x < 8 ? x_end - x : 8, std::false_type{}, dither);
        }
      };
      if constexpr (DK == Dith::Off) {
        NoDither d;
        run(d);
      } else if constexpr (DK == Dith::Fixed) {
        DitherFixed d(y, x_begin, ds);
        run(d);
      } else {
        DitherStepped d(y, x_begin, ds);
        run(d);
      }
    };
    if constexpr (K == Kind::Flat) {
      span([&](int x, int n, auto whole, auto&) SW_INLINE {
        put8<false, decltype(whole)::value, Plain>(row, width, rules, x, drew, flat, lanes16(n));
      });
    } else {
      const float tl = static_cast<float>(y - T.y) / len_tb;
      const bool long_is_left = xl < xs;
      SpanFraction frac(x_begin, left, right - left);
      if constexpr (K == Kind::Shaded) {
        // cA + int(float(cB - cA) * t) on each edge, channel by channel.
        const __m128i cl = _mm_add_epi32(_mm_castps_si128(a_tb.base0),
                                         _mm_cvttps_epi32(_mm_mul_ps(a_tb.d0, _mm_set1_ps(tl))));
        const __m128i cs = _mm_add_epi32(_mm_castps_si128(a_s.base0),
                                         _mm_cvttps_epi32(_mm_mul_ps(a_s.d0, _mm_set1_ps(ts))));
        const __m128i L = long_is_left ? cl : cs, R = long_is_left ? cs : cl;
        const __m128 D = _mm_cvtepi32_ps(_mm_sub_epi32(R, L));
        const SpanLerpInt lr(lane<0>(L), lane<0>(D)), lg(lane<1>(L), lane<1>(D)), lb(lane<2>(L), lane<2>(D));
        span([&](int x, int n, auto whole, auto& dither) SW_INLINE {
          const __m128i dv = dither.at(x);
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
        const __m128 al0 = _mm_add_ps(a_tb.base0, _mm_mul_ps(a_tb.d0, tl4)),
                     as0 = _mm_add_ps(a_s.base0, _mm_mul_ps(a_s.d0, ts4));
        const __m128 L0 = long_is_left ? al0 : as0, D0 = _mm_sub_ps(long_is_left ? as0 : al0, L0);
        __m128 L1 = _mm_setzero_ps(), D1 = _mm_setzero_ps();
        if (K == Kind::ShadedTextured || p.perspective) {
          const __m128 al1 = _mm_add_ps(a_tb.base1, _mm_mul_ps(a_tb.d1, tl4)),
                       as1 = _mm_add_ps(a_s.base1, _mm_mul_ps(a_s.d1, ts4));
          L1 = long_is_left ? al1 : as1;
          D1 = _mm_sub_ps(long_is_left ? as1 : al1, L1);
        }
        const SpanLerp lu(lane<0>(L0), lane<0>(D0)), lv(lane<1>(L0), lane<1>(D0));
        const SpanLerp lc[3] = {SpanLerp(lane<2>(L0), lane<2>(D0)), SpanLerp(lane<3>(L0), lane<3>(D0)),
                                SpanLerp(lane<0>(L1), lane<0>(D1))};
        // Perspective: w, u * w and v * w (attributes 5-7).
        const SpanLerp lw(lane<1>(L1), lane<1>(D1)), luw(lane<2>(L1), lane<2>(D1)), lvw(lane<3>(L1), lane<3>(D1));
        // simple: neither perspective, filtering nor raw texels (the common case, without their
        // tests in the loop).
        auto chunk = [&](int x0, int n, auto whole, auto simple_kind, auto& dither) SW_INLINE {
          constexpr bool kSimple = decltype(simple_kind)::value;
          __m128 f[2];
          frac.take(f[0], f[1]);
          __m128 u4[2] = {lu.at(f[0]), lu.at(f[1])};
          __m128 v4[2] = {lv.at(f[0]), lv.at(f[1])};
          if (!kSimple && p.perspective) {
            perspective_uv(lw, luw, lvw, f, u4, v4);
          }
          const __m128i dv = dither.at(x0);
          const __m128i lanes = lanes16(n);
          __m128i tex;
          if (!kSimple && filtered) [[unlikely]] {
            tex = filtered_texels8(src, p, offset, u4, v4, n);
          } else {
            // Every lane reads a texel (its u and v are taken modulo 256 whatever they are);
            // those past the span are dropped.
            tex = _mm_and_si128(texels8(src, _mm_cvttps_epi32(u4[0]), _mm_cvttps_epi32(u4[1]),
                                        _mm_cvttps_epi32(v4[0]), _mm_cvttps_epi32(v4[1])),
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
          span([&](int x, int n, auto whole, auto& dither) SW_INLINE {
            chunk(x, n, whole, std::true_type{}, dither);
          });
        } else {
          span([&](int x, int n, auto whole, auto& dither) SW_INLINE {
            chunk(x, n, whole, std::false_type{}, dither);
          });
        }
      }
    }
    if (rules.dirty && drew != 0) vram_dirty_mark_line(static_cast<unsigned>(y));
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

template <Kind K, Dith DK, bool Plain>
void raster_triangle(const RasterTarget& t, const TriVertex& v0, const TriVertex& v1, const TriVertex& v2,
                     const TriParams& p) {
  raster_triangle_body<K, DK, Plain>(t, v0, v1, v2, p);
}
template <Kind K, Dith DK, bool Plain>
[[gnu::target("avx2")]] void raster_triangle_avx2(const RasterTarget& t, const TriVertex& v0, const TriVertex& v1,
                                                  const TriVertex& v2, const TriParams& p) {
  raster_triangle_body<K, DK, Plain>(t, v0, v1, v2, p);
}
template <Kind K, Dith DK, bool Plain>
[[gnu::target(SW_AVX512_TARGET)]] void raster_triangle_avx512(const RasterTarget& t, const TriVertex& v0,
                                                              const TriVertex& v1, const TriVertex& v2,
                                                              const TriParams& p) {
  raster_triangle_body<K, DK, Plain>(t, v0, v1, v2, p);
}

// raster_triangle with its pixel rules chosen (plain stores or the general rules) and, with
// Dither, the dither offsets' loop for the target's scale.
template <Kind K, Dith DK>
void raster_triangle_ruled(const RasterTarget& t, const TriVertex& v0, const TriVertex& v1, const TriVertex& v2,
                           const TriParams& p) {
  const bool plain = !g_sw.check_mask && !g_sw.semi_enabled;
  if (s_span_loops == kSpanLoopsAvx512) {
    if (plain) {
      raster_triangle_avx512<K, DK, true>(t, v0, v1, v2, p);
    } else {
      raster_triangle_avx512<K, DK, false>(t, v0, v1, v2, p);
    }
  } else if (s_span_loops == kSpanLoopsAvx2) {
    if (plain) {
      raster_triangle_avx2<K, DK, true>(t, v0, v1, v2, p);
    } else {
      raster_triangle_avx2<K, DK, false>(t, v0, v1, v2, p);
    }
  } else if (plain) {
    raster_triangle<K, DK, true>(t, v0, v1, v2, p);
  } else {
    raster_triangle<K, DK, false>(t, v0, v1, v2, p);
  }
}
template <Kind K, bool Dither>
void raster_triangle_ruled(const RasterTarget& t, const TriVertex& v0, const TriVertex& v1, const TriVertex& v2,
                           const TriParams& p) {
  if constexpr (!Dither) {
    raster_triangle_ruled<K, Dith::Off>(t, v0, v1, v2, p);
  } else if (dither_fixed(t.scale > 0 ? t.scale : 1)) {
    raster_triangle_ruled<K, Dith::Fixed>(t, v0, v1, v2, p);
  } else {
    raster_triangle_ruled<K, Dith::Stepped>(t, v0, v1, v2, p);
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
