// Per-site widescreen hooks: the game's own clip, cull and clamp results moved outward by the
// margin M (ws_hud_margin: 0 while widening is inactive or the sites are suspended). With M <= 0
// every hook gives the result the game's instruction gives.
#include <cstdint>
#include <cstdlib>

#include "geometry/display_geometry.h"
#include "geometry/widescreen.h"

namespace {

int32_t margin() { return ws_hud_margin(); }

int64_t clamp32(int64_t v) { return v < INT32_MIN ? INT32_MIN : (v > INT32_MAX ? INT32_MAX : v); }

// n / d rounded half away from zero (d > 0).
int64_t div_round(int64_t n, int64_t d) { return n >= 0 ? (n + d / 2) / d : -((-n + d / 2) / d); }

}  // namespace

// ---- value hooks ------------------------------------------------------------------------------------------
uint32_t ws_slti_bound(uint32_t x, int32_t b) {  // lt_bound_plus
  const int32_t m = margin();
  return (int64_t)(int32_t)x < (int64_t)b + (m > 0 ? m : 0) ? 1u : 0u;
}

uint32_t ws_slti_lower(uint32_t x, int32_t b) {  // lt_bound_minus
  const int32_t m = margin();
  if (m <= 0) return (int32_t)x < b ? 1u : 0u;
  return (int64_t)(int32_t)x < (int64_t)(int16_t)b - m ? 1u : 0u;
}

uint32_t ws_sltiu_range(uint32_t a, int32_t b) {  // range16
  const int32_t m = margin();
  if (m <= 0) return (int32_t)(a & 0xFFFF) < (int32_t)(int16_t)b ? 1u : 0u;
  return (uint32_t)(uint16_t)(a + (uint32_t)m) < (uint32_t)(2 * m + (int16_t)b) ? 1u : 0u;
}

uint32_t ws_sltiu_bound(uint32_t a, int32_t b) {  // lt_bound16
  const int32_t m = margin();
  if (m <= 0) return a < (uint32_t)b ? 1u : 0u;
  return (int32_t)(int16_t)a < (int64_t)b + m ? 1u : 0u;
}

int32_t ws_depth_bound(int32_t a) {  // scale_aspect
  if (margin() <= 0) return a;
  const int64_t A = ws_aspect_w(), B = ws_aspect_h();
  return (int32_t)clamp32(div_round((int64_t)a * A * 3, B * 4));
}

int ws_bltz_taken(uint32_t x) {  // lt_neg_margin
  const int32_t m = margin();
  return (int64_t)(int32_t)x < -(int64_t)(m > 0 ? m : 0);
}

int ws_bgez_taken(uint32_t x) {  // ge_neg_margin
  const int32_t m = margin();
  return (int64_t)(int32_t)x >= -(int64_t)(m > 0 ? m : 0);
}

int32_t ws_fixed_immediate_value(int32_t a) {  // push_out
  const int32_t m = margin();
  if (m <= 0 || a == 0) return a;
  return (int32_t)clamp32(a < 0 ? (int64_t)a - m : (int64_t)a + m);
}

uint32_t ws_fixed_upper_value(uint32_t a) {  // scale_320
  const int32_t m = margin();
  if (m <= 0) return a;
  return (uint32_t)(int32_t)clamp32((int64_t)(2 * m + 320) * (int32_t)a / 320);
}

uint32_t ws_load_a_value(uint32_t v) { return (uint32_t)ws_local_viewport_width((int32_t)v); }

uint32_t ws_plane_nx_value(uint32_t a) {  // unscale_aspect
  if (margin() <= 0) return a;
  int x = 0, h = 0, wide = 0, pad = 0;
  if (ws_split_view_geometry(&x, &h, &wide, &pad) && wide > 0)
    return (uint32_t)(int32_t)clamp32(div_round((int64_t)(int32_t)a * h, wide));
  const int64_t A = ws_aspect_w(), B = ws_aspect_h();
  return (uint32_t)(int32_t)clamp32(div_round((int64_t)(int32_t)a * B * 4, A * 3));
}

uint32_t ws_xclip_load_value(uint32_t a) { return margin() > 0 ? 0x7FFFFFFFu : a; }  // no_limit

int32_t ws_clip_edge_margin() { return ws_clip_edge_width(); }

uint32_t ws_clip_edge_value(uint32_t a, int32_t b) {  // edge_bounds
  const int32_t m = margin();
  if (m <= 0) return a;
  if (a == 0) return (uint32_t)-m;
  if ((int32_t)a == b) return (uint32_t)(b + m);
  return a;
}

uint32_t ws_store_half_value(uint32_t v) {  // screen_x
  if (margin() <= 0) return v;
  const int32_t x = (int16_t)(v & 0xFFFF);
  int ox = 0, half = 0, wide = 0, pad = 0;
  const bool split = ws_split_view_geometry(&ox, &half, &wide, &pad) != 0;
  int64_t r;
  if (ws_mode() == 2 && !ws_decide()) {
    const int64_t b = split ? ox : 0, W = ws_split_half_width(), V = W + 2 * ws_extra_columns(), c = W / 2;
    r = x - (b + c);
    return (uint32_t)(b + c + (V * r + (r < 0 ? -c : c)) / W) & 0xFFFF;
  }
  if (!ws_squash_active() || (ws_mode() != 0 && ws_decide())) return v;
  int64_t c;
  if (split) {
    c = half / 2;
  } else {
    DisplayGeometry geo{};
    get_display_geometry(&geo);
    c = geo.width ? geo.width / 2 : 160;
  }
  const int64_t b = split ? ox : 0, num = ws_squash_num(), den = ws_squash_den();
  r = x - (b + c);
  return (uint32_t)(b + c + (num * r + (r < 0 ? -den / 2 : den / 2)) / den) & 0xFFFF;
}

int32_t ws_local_viewport_width(int32_t v) {
  if (!ws_split_enabled() || ws_mode() != 1 || ws_left_view_age() > 8 || ws_right_view_age() > 8 ||
      !ws_split_state_matches())
    return v;
  DisplayGeometry geo{};
  get_display_geometry(&geo);
  const int32_t W = (int32_t)geo.width;
  if (v > 0 && 2 * v == W) return (v * ws_squash_den() + ws_squash_num() - 1) / ws_squash_num();
  return v;
}

// ---- site-table hooks -----------------------------------------------------------------------------------------
int ws_site_compare_result(uint32_t pc, uint32_t insn, uint32_t vanilla, uint32_t* out) {  // flag_site
  const WsKeepSite* s = ws_keep_site(pc);
  if (!s || s->expected != insn) return 0;
  *out = margin() > 0 ? s->result : vanilla;
  return 1;
}

int ws_site_slt_override(uint32_t pc, uint32_t insn, uint32_t rs_value, uint32_t rt_value,
                         uint32_t* out) {  // compare_scale_site
  const WsScaleSite* s = ws_scale_site(pc);
  if (!s || s->expected != insn) return 0;
  const int32_t m = margin();
  if (m > 0 && s->half_extent > 0) {
    uint32_t& v = s->operand_is_rt ? rt_value : rs_value;
    v = (uint32_t)(int32_t)clamp32((int64_t)(int32_t)v * (s->half_extent + m) / s->half_extent);
  }
  *out = (insn & 63) == 0x2A ? ((int32_t)rs_value < (int32_t)rt_value) : (rs_value < rt_value);
  return 1;
}

int ws_branch_bne(uint32_t pc, uint32_t insn, uint32_t reasons, int taken) {  // flag_and_site
  const WsMaskedRejectSite* s = ws_masked_reject_site(pc);
  if (!s || s->expected != insn) return taken;
  return margin() > 0 ? (reasons & s->reject_mask) != 0 : reasons != 0;
}

// No configuration fills the precise branch sites: the vanilla result.
int ws_branch_decide(uint32_t, uint32_t, uint32_t, int taken) { return taken; }
