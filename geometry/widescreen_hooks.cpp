// Per-site widescreen hooks: the game's own clip, cull and clamp results moved outward by the
// margin M (ws_hud_margin: 0 while widening is inactive or the sites are suspended). With M <= 0
// every hook gives the result the game's instruction gives.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "geometry/display_geometry.h"
#include "geometry/geom_pass_internal.h"
#include "geometry/widescreen.h"
#include "geometry/widescreen_perspective.h"
#include "core/cpu_context.h"

namespace {

int32_t margin() { return ws_hud_margin(); }

// Saturates instead of wrapping, so a scaled value past the 32-bit range keeps its sign when it is
// cast back to int32_t.
int64_t clamp32(int64_t v) { return v < INT32_MIN ? INT32_MIN : (v > INT32_MAX ? INT32_MAX : v); }

// n / d rounded half away from zero (d > 0).
int64_t div_round(int64_t n, int64_t d) { return n >= 0 ? (n + d / 2) / d : -((-n + d / 2) / d); }

}  // namespace

// ---- value hooks ------------------------------------------------------------------------------------------
uint32_t ws_hook_lt_bound_plus(uint32_t x, int32_t b) {
  // The sum is formed in 64 bits, so a bound near INT32_MAX cannot wrap to a negative one. With M
  // = 53 and b = 320, x = 330 gives 330 < 373, hence 1, where the plain compare gives 0.
  const int32_t m = margin();
  return (int64_t)(int32_t)x < (int64_t)b + (m > 0 ? m : 0) ? 1u : 0u;
}

// Moves a lower bound outward. With a margin, b is read as a signed halfword, so 0xFFF0 counts as
// -16 and at M = 50 x must be below -66; without one, b is compared at full width.
uint32_t ws_hook_lt_bound_minus(uint32_t x, int32_t b) {
  const int32_t m = margin();
  if (m <= 0) return (int32_t)x < b ? 1u : 0u;
  return (int64_t)(int32_t)x < (int64_t)(int16_t)b - m ? 1u : 0u;
}

// One unsigned halfword compare covers both edges, because adding M wraps values left of -M to
// large numbers. With M = 53 and b = 320 the limit is 426: a = -53 becomes 0 and passes, a = -54
// becomes 65535 and fails, a = 372 becomes 425 and passes, a = 373 fails.
uint32_t ws_hook_range16(uint32_t a, int32_t b) {
  const int32_t m = margin();
  if (m <= 0) return (int32_t)(a & 0xFFFF) < (int32_t)(int16_t)b ? 1u : 0u;
  return (uint32_t)(uint16_t)(a + (uint32_t)m) < (uint32_t)(2 * m + (int16_t)b) ? 1u : 0u;
}

// Without a margin the compare is unsigned and a negative a fails as a huge number. With one, a is
// read as a signed halfword, so -16 passes a bound of 320.
uint32_t ws_hook_lt_bound16(uint32_t a, int32_t b) {
  const int32_t m = margin();
  if (m <= 0) return a < (uint32_t)b ? 1u : 0u;
  return (int32_t)(int16_t)a < (int64_t)b + m ? 1u : 0u;
}

// Multiplies by the aspect relative to 4:3, that is 3A / 4B. At 16:9, 300 becomes 300 * 48 / 36 =
// 400. The margin serves purely as the on/off switch here; its size does not enter the result.
int32_t ws_hook_scale_aspect(int32_t a) {
  if (margin() <= 0) return a;
  const int64_t A = ws_aspect_w(), B = ws_aspect_h();
  return (int32_t)clamp32(div_round((int64_t)a * A * 3, B * 4));
}

// With no margin this is x < 0, the plain sign test.
int ws_hook_lt_neg_margin(uint32_t x) {
  const int32_t m = margin();
  return (int64_t)(int32_t)x < -(int64_t)(m > 0 ? m : 0);
}

// Exact complement of ws_hook_lt_neg_margin for the same margin. Both must treat a margin of 0 or
// less alike, or a value could pass both tests or neither.
int ws_hook_ge_neg_margin(uint32_t x) {
  const int32_t m = margin();
  return (int64_t)(int32_t)x >= -(int64_t)(m > 0 ? m : 0);
}

// Moves a value away from zero by M: at M = 53, 10 becomes 63 and -10 becomes -63. Zero has no
// side to move to and stays.
int32_t ws_hook_push_out(int32_t a) {
  const int32_t m = margin();
  if (m <= 0 || a == 0) return a;
  return (int32_t)clamp32(a < 0 ? (int64_t)a - m : (int64_t)a + m);
}

// Stretches by the widened width over 320, dropping the fraction. At M = 53 the ratio is 426 /
// 320, so 160 becomes 213.
uint32_t ws_hook_scale_320(uint32_t a) {
  const int32_t m = margin();
  if (m <= 0) return a;
  return (uint32_t)(int32_t)clamp32((int64_t)(2 * m + 320) * (int32_t)a / 320);
}

// Inverse of ws_hook_scale_aspect: at 16:9, 400 goes back to 300. When the split view widens its
// halves, the ratio is the half's own width over its widened width instead.
uint32_t ws_hook_unscale_aspect(uint32_t a) {
  if (margin() <= 0) return a;
  int x = 0, h = 0, wide = 0, pad = 0;
  if (ws_split_view_geometry(&x, &h, &wide, &pad) && wide > 0)
    return (uint32_t)(int32_t)clamp32(div_round((int64_t)(int32_t)a * h, wide));
  const int64_t A = ws_aspect_w(), B = ws_aspect_h();
  return (uint32_t)(int32_t)clamp32(div_round((int64_t)(int32_t)a * B * 4, A * 3));
}

// 0x7FFFFFFF is the largest signed value, so it acts as a huge positive limit in signed and
// unsigned compares alike.
uint32_t ws_hook_no_limit(uint32_t a) { return margin() > 0 ? 0x7FFFFFFFu : a; }

// Replaces two exact values and passes the rest through: 0 becomes -M and b becomes b + M. Zero is
// tested first, so with b = 0 the result is -M.
uint32_t ws_hook_edge_bounds(uint32_t a, int32_t b) {
  const int32_t m = margin();
  if (m <= 0) return a;
  if (a == 0) return (uint32_t)-m;
  if ((int32_t)a == b) return (uint32_t)(b + m);
  return a;
}

// Moves an x coordinate, held in the low halfword, about the centre of the picture or split half.
// Wide frames in mode 2 stretch it outward, squashed frames pull it inward, and native frames
// return v unchanged.
uint32_t ws_hook_screen_x(uint32_t v) {
  const int32_t x = (int16_t)(v & 0xFFFF);
  int ox = 0, half = 0, wide = 0, pad = 0;
  const bool split = ws_split_view_geometry(&ox, &half, &wide, &pad) != 0;
  int64_t r;
  if (ws_mode() == 2 && !ws_decide()) {
    // Scales by V / W about the centre. With W = 320 and 53 extra columns V is 426, so x = 0 is
    // 160 left of centre, becomes -213 after rounding, and ends at -53, returned as 0xFFCB.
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
  // The division truncates toward zero, so half the divisor is added with the sign of r to round
  // evenly on both sides. With a 3/4 squash and centre 160, x = 0 moves to 40 and x = 320 to 280.
  const int64_t b = split ? ox : 0, num = ws_squash_num(), den = ws_squash_den();
  r = x - (b + c);
  return (uint32_t)(b + c + (num * r + (r < 0 ? -den / 2 : den / 2)) / den) & 0xFFFF;
}

// Widens a viewport that is exactly half the display so that the later squash brings it back to
// size. Needs mode 1, split view enabled, both views seen within 8 frames and a matching state
// word.
int32_t ws_local_viewport_width(int32_t v) {
  if (!ws_split_enabled() || ws_mode() != 1 || ws_left_view_age() > 8 || ws_right_view_age() > 8 ||
      !ws_split_state_matches())
    return v;
  DisplayGeometry geo{};
  get_display_geometry(&geo);
  const int32_t W = (int32_t)geo.width;
  // Rounds up, so the squashed viewport cannot fall short of its half: with a 3/4 squash, 160
  // becomes (640 + 2) / 3 = 214. Other widths pass through.
  if (v > 0 && 2 * v == W) return (v * ws_squash_den() + ws_squash_num() - 1) / ws_squash_num();
  return v;
}

// ---- site-table hooks -----------------------------------------------------------------------------------------
int ws_flag_site(uint32_t pc, uint32_t insn, uint32_t vanilla, uint32_t* out) {
  // The table is keyed by address, so the instruction word must match too; other code loaded at
  // the same address then gets 0 and *out stays untouched. The other site hooks here rely on the
  // same check.
  const WsKeepSite* s = ws_keep_site(pc);
  if (!s || s->expected != insn) return 0;
  *out = margin() > 0 ? s->result : vanilla;
  return 1;
}

// Redoes a set-less-than after scaling one operand by (half_extent + M) / half_extent. With a half
// extent of 160 and M = 53, an operand of 160 is compared as 213. The operands are copies, so the
// guest registers keep their values.
int ws_compare_scale_site(uint32_t pc, uint32_t insn, uint32_t rs_value, uint32_t rt_value, uint32_t* out) {
  const WsScaleSite* s = ws_scale_site(pc);
  if (!s || s->expected != insn) return 0;
  const int32_t m = margin();
  // A half extent of 0 or less would make the scale meaningless or divide by zero, so the operands
  // are then compared as they are.
  if (m > 0 && s->half_extent > 0) {
    uint32_t& v = s->operand_is_rt ? rt_value : rs_value;
    v = (uint32_t)(int32_t)clamp32((int64_t)(int32_t)v * (s->half_extent + m) / s->half_extent);
  }
  *out = (insn & 63) == 0x2A ? ((int32_t)rs_value < (int32_t)rt_value) : (rs_value < rt_value);
  return 1;
}

// With a margin, a rejection counts if one of its reasons is in reject_mask. For a mask of 4,
// reasons 5 still rejects while reasons 1 does not; without a margin both do. An unlisted site
// gets its own outcome back.
int ws_flag_and_site(uint32_t pc, uint32_t insn, uint32_t reasons, int taken) {
  const WsMaskedRejectSite* s = ws_masked_reject_site(pc);
  if (!s || s->expected != insn) return taken;
  return margin() > 0 ? (reasons & s->reject_mask) != 0 : reasons != 0;
}

// No configuration fills the precise branch sites: the vanilla result.
int ws_precise_branch_site(uint32_t, uint32_t, uint32_t, int vanilla) { return vanilla; }

// ---- compiled-code value hooks -------------------------------------------------------------------------
uint32_t ws_hook_select_flag(uint32_t a, uint32_t flag) { return margin() > 0 ? (flag != 0) : a; }
// With a margin, just the bits named by b count: a = 5 and b = 2 gives 0, where the unmasked test
// gives 1.
uint32_t ws_hook_and_flags(uint32_t a, uint32_t b) { return margin() > 0 ? (a & b) != 0 : a != 0; }
// Scales an extent in proportion to a half width b, dropping the fraction: a = 100, b = 160 and M
// = 53 gives 133. The b <= 0 test protects the division.
int32_t ws_hook_scale_extent(int32_t a, int32_t b) {
  const int32_t m = margin();
  if (m <= 0 || b <= 0) return a;
  return (int32_t)clamp32((int64_t)a * (b + m) / b);
}

// ---- terrain angle -------------------------------------------------------------------------------------------
namespace {
WsTerrainAngleStats g_angle;

// Both the direct hook and the site hook come through here, so the call count and the two maxima
// cover both. The maxima only grow until ws_hooks_reset or a pass restore.
int terrain_angle(int angle) {
  const int32_t m = margin();
  ++g_angle.calls;
  if (m <= 0) ++g_angle.identity_43;
  const int out = m > 0 ? fov_widen_angle(angle, m) : angle;
  if (angle > g_angle.max_vanilla) g_angle.max_vanilla = angle;
  if (out > g_angle.max_widened) g_angle.max_widened = out;
  return out;
}
}  // namespace

int ws_hook_terrain_angle(int angle) { return terrain_angle(angle); }

// The angle comes from the instruction's own immediate, sign-extended from its low halfword, so
// 0xFF00 is -256.
int ws_terrain_angle_site(uint32_t pc, uint32_t insn, uint32_t* out) {
  const WsAngleSite* s = ws_angle_site(pc);
  if (!s || s->expected != insn) return 0;
  *out = (uint32_t)terrain_angle((int16_t)(insn & 0xFFFF));
  return 1;
}

WsTerrainAngleStats ws_terrain_angle_stats() { return g_angle; }

// ---- aspect cone ---------------------------------------------------------------------------------------------
namespace {

// The last outcome for one site and object pair. kept is what the hysteresis step of
// ws_aspect_cone_check reads on the next call; frame is the last use and decides which slot is
// recycled.
struct ConeSlot {
  uint32_t site, object, frame;
  uint8_t kept, used;
};
// Must stay a power of two, because probe positions are masked with kConeSlots - 1.
constexpr uint32_t kConeSlots = 512;
ConeSlot g_cone[kConeSlots];
// Lets calls without a margin clear the table once instead of on each call.
bool g_cone_in_use;
WsAspectConeStats g_cone_stats;

// Side-effect-free signed halfword of RAM or the scratchpad; false elsewhere.
bool peek16(uint32_t address, int32_t* out) {
  // Reads the aligned word and picks the half by address bit 1. The address is checked first
  // because ws_peek_state_word answers 0 for an invalid one, which would look like real data.
  if (!ws_state_address_valid(address & ~3u)) return false;
  const uint32_t w = ws_peek_state_word(address & ~3u);
  *out = (int16_t)((address & 2) ? (w >> 16) : (w & 0xFFFF));
  return true;
}

bool peek8(uint32_t address, uint32_t* out) {
  if (!ws_state_address_valid(address & ~3u)) return false;
  *out = (ws_peek_state_word(address & ~3u) >> (8 * (address & 3))) & 0xFF;
  return true;
}

// Finds or creates the slot of a pair by probing eight neighbours from the hash; the mask wraps
// the probe at the end of the table. A slot is returned in every case.
ConeSlot& cone_slot(uint32_t site, uint32_t object, uint32_t now) {
  const uint32_t h = ((object / 4) * 0x9E3779B1u) ^ ((site / 4) * 0x85EBCA77u);
  ConeSlot* oldest = nullptr;
  // All eight are searched for a match before one is reused. A match can lie behind a free or
  // expired slot, and stopping there would create a duplicate with its kept mark lost.
  for (uint32_t i = 0; i < 8; ++i) {
    ConeSlot& c = g_cone[(h + i) & (kConeSlots - 1)];
    if (c.used && c.site == site && c.object == object) {
      c.frame = now;
      return c;
    }
  }
  for (uint32_t i = 0; i < 8; ++i) {
    ConeSlot& c = g_cone[(h + i) & (kConeSlots - 1)];
    // The unsigned difference stays right when the frame counter wraps. A slot untouched for more
    // than 120 frames may be taken over by another pair.
    if (!c.used || now - c.frame > 120) {
      c = ConeSlot{site, object, now, 0, 1};
      return c;
    }
    // The signed difference orders frames correctly across a counter wrap. The least recently used
    // of the eight is evicted when none is free or expired.
    if (!oldest || (int32_t)(c.frame - oldest->frame) < 0) oldest = &c;
  }
  *oldest = ConeSlot{site, object, now, 0, 1};
  return *oldest;
}

// Each outcome is counted for the whole table and for its site.
int keep(ConeSlot& c, uint64_t* counter, uint64_t* site_counter) {
  c.kept = 1;
  ++*counter;
  ++*site_counter;
  return 0;
}

// Returns 1 for reject and keep returns 0, the same sense as vanilla_reject. Clearing kept means
// the pair must re-enter the plain margin cone, or be kept by the game, before hysteresis helps it
// again.
int reject(ConeSlot& c, uint64_t* counter, uint64_t* site_counter) {
  c.kept = 0;
  ++*counter;
  ++*site_counter;
  return 1;
}

}  // namespace

// Turns some of the game's rejections into keeps and lets its keeps stand. A rejected object is
// tested against three growing cones: the first keeps it outright, the other two keep it unless
// its queue is nearly full.
int ws_aspect_cone_check(uint32_t site, int vanilla_reject, uint32_t object, int32_t px, int32_t py, int32_t pz) {
  WsAspectConeSite* s = ws_aspect_cone_record(site);
  if (!s) return vanilla_reject;
  const WsAspectConeTable* t = ws_aspect_cone_table();
  ++g_cone_stats.calls;
  ++s->calls;
  const int32_t m = margin();
  if (m <= 0) {
    ++g_cone_stats.identity_43;
    ++s->outcomes.identity_43;
    // Forgets earlier outcomes while widening is off, so a stale kept mark cannot trigger
    // hysteresis when the margin returns.
    if (g_cone_in_use) {
      std::memset(g_cone, 0, sizeof g_cone);
      g_cone_in_use = false;
    }
    return vanilla_reject;
  }
  for (int q = 0; q < 3; ++q) {
    int32_t n;
    if (t->queue_count_addrs[q] && peek16(t->queue_count_addrs[q], &n) && n > g_cone_stats.queue_highwater[q])
      g_cone_stats.queue_highwater[q] = n;
  }
  g_cone_in_use = true;
  // The slot is taken before the game's own keep is honoured, so an object the game kept gets the
  // hysteresis allowance once the game begins to reject it.
  ConeSlot& c = cone_slot(s->address, object, ws_frame());
  WsAspectConeOutcomes& o = s->outcomes;
  if (!vanilla_reject) return keep(c, &g_cone_stats.vanilla_keep, &o.vanilla_keep);
  int32_t fwd[3];
  for (int k = 0; k < 3; ++k)
    if (!peek16(t->forward_addr + 2 * (uint32_t)k, &fwd[k])) return vanilla_reject;  // no readable view
  const int32_t cosine = (int32_t)s->cos_threshold;
  auto inside = [&](int32_t widen) { return fov_cone_test(px, py, pz, fwd[0], fwd[1], fwd[2], cosine, widen) != 0; };
  const int32_t guard = ws_guard_pixels();
  // With M = 53 and a guard of 8 this cone is widened by 45 pixels, the next by 53, and the last
  // by 53 plus the hysteresis. The floor of 0 stops a large guard from narrowing the game's cone.
  if (inside(m - guard > 0 ? m - guard : 0)) {
    ++s->keeps;
    return keep(c, &g_cone_stats.visible_keep, &o.visible_keep);
  }
  // Remembers which counters to raise, because the queue check below can still turn this keep into
  // a rejection.
  uint64_t *soft, *site_soft;
  if (inside(m)) {
    soft = &g_cone_stats.guard_keep;
    site_soft = &o.guard_keep;
  } else if (c.kept && inside(m + t->hysteresis_px)) {
    soft = &g_cone_stats.hysteresis_keep;
    site_soft = &o.hysteresis_keep;
  } else {
    ++s->rejects;
    return reject(c, &g_cone_stats.outside_reject, &o.outside_reject);
  }
  if (s->queue_check) {
    // Without an object there is no type to look up, so a keep in the guard or hysteresis band is
    // refused.
    if (object == 0) {
      ++s->rejects;
      return reject(c, &g_cone_stats.queue_reject, &o.queue_reject);
    }
    uint32_t type;
    // The masks have 32 bits, so a larger type would be an undefined shift. An unreadable or
    // larger type skips the queue check and the object is kept.
    if (peek8(object + t->object_type_offset, &type) && type <= 31) {
      for (int q = 0; q < 3; ++q) {
        if (!(t->queue_type_masks[q] & (1u << type))) continue;
        int32_t count;
        const int32_t cap = (int32_t)t->queue_caps[q];
        // Rejects once the queue has eaten into its reserve: with a cap of 64 and a reserve of 8,
        // 55 entries still pass and 56 do not. A zero cap or an unreadable count imposes no limit,
        // and the first queue that lists the type decides.
        if (cap != 0 && t->queue_count_addrs[q] && peek16(t->queue_count_addrs[q], &count) &&
            (t->queue_reserve >= cap || count >= cap - t->queue_reserve)) {
          ++s->rejects;
          return reject(c, &g_cone_stats.queue_reject, &o.queue_reject);
        }
        break;
      }
    }
  }
  ++s->keeps;
  return keep(c, soft, site_soft);
}

int ws_aspect_cone_site(CpuContext* ctx, uint32_t pc, uint32_t insn, uint32_t vanilla, uint32_t* out) {
  const WsAspectConeSite* s = ws_aspect_cone_record(pc);
  // A zero on either side skips the instruction compare, so a caller without the instruction word
  // can still use the site.
  if (!s || !ctx || (insn != 0 && s->expected != 0 && s->expected != insn)) return 0;
  const uint32_t* r = ctx->gpr;
  *out = (uint32_t)ws_aspect_cone_check(pc, vanilla != 0, r[s->object_reg & 31], (int16_t)r[s->x_reg & 31],
                                        (int16_t)r[s->y_reg & 31], (int16_t)r[s->z_reg & 31]);
  return 1;
}

WsAspectConeStats ws_aspect_cone_stats() { return g_cone_stats; }

// ---- signed x bounds -------------------------------------------------------------------------------------------
bool ws_xclip_adjust_flag = false;
uint32_t ws_xclip_bounds[2] = {0, 0};

namespace {
struct SignedXEntry {
  uint32_t frame, value, result;
  int32_t right, magnitude;
};
constexpr uint32_t kSignedXRing = 512;
SignedXEntry g_sx_ring[kSignedXRing];
uint32_t g_sx_seq;
}  // namespace

// Widens one edge of an x range in proportion to magnitude, then clamps it to 0 to 0x7FFF. The
// adjust flag is used up by each call: it suppresses the log entry for this call alone, not the
// adjustment.
uint32_t ws_signed_x_bound(uint32_t value, int is_right_edge, int32_t magnitude) {
  const bool quiet = ws_xclip_adjust_flag;
  ws_xclip_adjust_flag = false;
  uint32_t result = value;
  if (ws_auto_backdrop() && ws_mode() == 2 && !ws_decide() && ws_backdrop_edge() == -2) {
    const int64_t m = margin(), W = ws_split_half_width();
    int64_t e = 0;
    if (m > 0 && W > 0 && magnitude != 0 && magnitude != INT32_MIN) {
      // Rounds up so the edge does not fall short. With magnitude 100, M = 53 and W = 320 the
      // shift is 17, so a value of 200 becomes 183 as a left edge and 217 as a right edge.
      e = ((int64_t)std::llabs(magnitude) * m + W - 1) / W;
      if (e > 0x3FFF) e = 0x3FFF;
    }
    int64_t v = (int64_t)(int32_t)value + (is_right_edge ? e : -e);
    result = (uint32_t)(v < 0 ? 0 : (v > 0x7FFF ? 0x7FFF : v));
  }
  if (!quiet) {
    // The low nine bits of the running count pick the slot, so the newest 512 entries survive.
    g_sx_ring[g_sx_seq & (kSignedXRing - 1)] =
        SignedXEntry{ws_frame(), value, result, is_right_edge ? 1 : 0, magnitude};
    ++g_sx_seq;
  }
  return result;
}

uint32_t ws_signed_x_log_count() { return g_sx_seq; }

void ws_hooks_reset() {
  g_angle = WsTerrainAngleStats{};
  g_cone_stats = WsAspectConeStats{};
  std::memset(g_cone, 0, sizeof g_cone);
  g_cone_in_use = false;
  g_sx_seq = 0;
  ws_xclip_adjust_flag = false;
  ws_xclip_bounds[0] = ws_xclip_bounds[1] = 0;
}

// ---- render passes ----------------------------------------------------------------------------------------
namespace {
struct HooksPassCopy {
  WsTerrainAngleStats angle;
  ConeSlot cone[kConeSlots];
  bool cone_in_use;
  WsAspectConeStats cone_stats;
  uint32_t xclip[2];
  SignedXEntry sx_ring[kSignedXRing];
  uint32_t sx_seq;
};
HooksPassCopy g_hooks_pass;
}  // namespace

// There is a single copy, so passes cannot nest: a second save replaces the first.
void ws_hooks_pass_save() {
  HooksPassCopy& c = g_hooks_pass;
  c.angle = g_angle;
  std::memcpy(c.cone, g_cone, sizeof g_cone);
  c.cone_in_use = g_cone_in_use;
  c.cone_stats = g_cone_stats;
  std::memcpy(c.xclip, ws_xclip_bounds, sizeof c.xclip);
  std::memcpy(c.sx_ring, g_sx_ring, sizeof g_sx_ring);
  c.sx_seq = g_sx_seq;
}

void ws_hooks_pass_restore() {
  const HooksPassCopy& c = g_hooks_pass;
  g_angle = c.angle;
  std::memcpy(g_cone, c.cone, sizeof g_cone);
  g_cone_in_use = c.cone_in_use;
  g_cone_stats = c.cone_stats;
  std::memcpy(ws_xclip_bounds, c.xclip, sizeof c.xclip);
  std::memcpy(g_sx_ring, c.sx_ring, sizeof g_sx_ring);
  g_sx_seq = c.sx_seq;
}
