// Widescreen site tables (see widescreen_sites.h).
#include "geometry/widescreen_sites.h"
#include "geometry/geom_pass_internal.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "geometry/widescreen.h"
#include "geometry/widescreen_mode.h"

namespace {

// Drops the top three address bits, so the cached, uncached and physical views of a word compare
// equal: 0x80012340, 0xA0012340 and 0x00012340 all become 0x00012340. Addresses pass through here
// both when stored and when looked up; doing only one of the two would make lookups miss.
constexpr uint32_t phys(uint32_t a) { return a & 0x1FFFFFFFu; }

// The first n entries are physical addresses in ascending order, which the binary search relies
// on. Entries past n are leftovers from an earlier list and must not be read.
struct SiteList {
  uint32_t v[kWsSiteCap];
  int n;
};

// Lower-bound search; the position of the first entry not below `a`.
int lower_bound(const SiteList& l, uint32_t a) {
  return (int)(std::lower_bound(l.v, l.v + l.n, a) - l.v);
}

// The empty check comes first so that an unconfigured list costs one comparison per query. The
// bound check before reading v[i] matters as well: an address above all entries gives i == n.
int list_has(const SiteList& l, uint32_t address) {
  if (l.n == 0) return 0;
  const uint32_t a = phys(address);
  const int i = lower_bound(l, a);
  return i < l.n && l.v[i] == a;
}

// The index is the place in the sorted list, not in the configuration, and it is filled in on a
// miss too. With {0x100, 0x200}, looking up 0x180 gives found 0 and index 1, so callers must test
// the hit before using the index.
WsSiteHit list_find(const SiteList& l, uint32_t address) {
  const uint32_t a = phys(address);
  const int i = lower_bound(l, a);
  return WsSiteHit{i < l.n && l.v[i] == a ? 1 : 0, i};
}

// Replaces the list and returns how many distinct addresses it now holds. The old content is
// dropped first, so a null pointer or a negative count leaves the list empty.
int store_site_list(SiteList& l, const uint32_t* values, int count, const char* name) {
  l.n = 0;
  if (count < 0 || !values) return 0;
  // The cut happens before sorting, so the sites that survive are the first ones in configuration
  // order, not the lowest addresses.
  if (count > kWsSiteCap) {
    std::fprintf(stderr,
                 "[widescreen] %s: %d sites exceed the interpreter cap of %d; sites past the cap stay "
                 "vanilla in interpreted code\n",
                 name, count, kWsSiteCap);
    count = kWsSiteCap;
  }
  // Masking has to come before the sort and the duplicate removal. 0x80012340 and 0x00012340 then
  // become equal neighbours and collapse into one entry; sorted unmasked, they could end up far
  // apart and both stay.
  for (int i = 0; i < count; ++i) l.v[i] = phys(values[i]);
  std::sort(l.v, l.v + count);
  l.n = (int)(std::unique(l.v, l.v + count) - l.v);
  return l.n;
}

int clamp_count(int count, int cap) { return count <= 0 ? 0 : (count > cap ? cap : count); }

// All configuration and switches of this file live in one object so that a reset is a single call.
// It must stay plain data, because set_defaults() clears it with memset; a member with a
// constructor or owned memory would break that.
struct SiteTables {
  SiteList bias, bias_lower, range, slti, slti_lower, negsub, vxrange, depth, plane_nx, xclip_load, bltz,
      bgez, branch_keep, clip_edge;
  int clip_edge_width;

  WsMaskedRejectSite masked[kWsSiteCap];
  int masked_n;
  WsKeepSite keep[kWsSiteCap];
  int keep_n;
  WsScaleSite scale[kWsSiteCap];
  int scale_n;
  WsAngleSite angle[kWsSiteCap];
  int angle_n;
  WsAspectConeSite cone[kWsSiteCap];
  int cone_n;
  // Each address table's entries sorted by address (configuration order among equal ones), so a
  // lookup is one binary search.
  uint16_t masked_ix[kWsSiteCap], keep_ix[kWsSiteCap], scale_ix[kWsSiteCap], angle_ix[kWsSiteCap],
      cone_ix[kWsSiteCap];
  WsAspectConeTable cone_table;
  // Parallel arrays: sxb_word[i] is the instruction word expected at sxb_addr[i].
  uint32_t sxb_addr[64], sxb_word[64];
  int sxb_n;
  uint32_t lvw[16];
  int lvw_n;
  uint32_t backdrop_x[16];
  int backdrop_x_n;
  uint32_t w_imms[8], h_imms[8];
  int w_n, h_n;
  uint32_t state_addr;
  uint32_t state_values[16];
  int state_n;

  int full_2d, gte_game_mode, precise_nclip, clear_reveal, auto_ui_squash, auto_ui_anchor, hud_squash;
  int auto_screen_x, auto_backdrop, guard_px, activation_guard_px, split_native, margin_override;
  // backdrop_edge carries two settings in one int: 0 is off, -2 is the plain on flag, and other
  // values are a margin given by ws_set_backdrop_margin().
  int suspended, render_pass, backdrop_edge;
  uint32_t auto_ui_version;

  WsBg2dParams bg2d;
  int bg2d_refill, bg2d_linked;

  WsIntCallback gate_cb, phase_cb, override_cb;
};

SiteTables g_sites;

// The memset turns off every list, switch and callback; what follows are the values whose start-up
// state is not zero. margin_override is one of them because 0 is a valid margin there.
void set_defaults() {
  std::memset(&g_sites, 0, sizeof g_sites);
  g_sites.clip_edge_width = 320;
  g_sites.w_imms[0] = 320;
  g_sites.w_imms[1] = 321;
  g_sites.w_n = 2;
  g_sites.h_imms[0] = 224;
  g_sites.h_imms[1] = 241;
  g_sites.h_n = 2;
  g_sites.margin_override = -1;
  g_sites.bg2d = WsBg2dParams{0x800971F8u, 0x800A21B8u, 0x800CD338u, 0x8008EC10u, 64, 3, 84, 1000};
  g_sites.bg2d_refill = 1;
  g_sites.bg2d_linked = 1;
}

// Runs during static initialisation, before main(). Another file's static constructor must not
// call the setters, since its values could be overwritten by these defaults, depending on link
// order.
struct Init {
  Init() { set_defaults(); }
} s_init;

// Linear search for the tables of at most 16 entries, which are kept in configuration order and
// never sorted. The stored addresses are already masked, so only the argument is masked here.
int small_has(const uint32_t* t, int n, uint32_t address) {
  const uint32_t a = phys(address);
  for (int i = 0; i < n; ++i)
    if (t[i] == a) return 1;
  return 0;
}

// Sorts indices instead of the entries, which leaves the table itself in configuration order. The
// stable sort keeps equal addresses in that order: for entries at 0x200, 0x100, 0x200 the index
// becomes 1, 0, 2, and a lookup of 0x200 returns entry 0. It must be rebuilt after every change to
// the table.
template <typename T>
void index_table(const T* t, int n, uint16_t* ix) {
  for (int i = 0; i < n; ++i) ix[i] = (uint16_t)i;
  std::stable_sort(ix, ix + n, [t](uint16_t a, uint16_t b) { return t[a].address < t[b].address; });
}

// The first configured entry for the address.
template <typename T>
T* table_find(T* t, const uint16_t* ix, int n, uint32_t address) {
  // The search runs over the index array, so `it` points at an index and needs a second step to
  // reach the entry. The end check must come before that step, as an empty table gives it == ix +
  // n.
  const uint32_t a = phys(address);
  const uint16_t* it = std::lower_bound(ix, ix + n, a, [t](uint16_t i, uint32_t v) { return t[i].address < v; });
  return it != ix + n && t[*it].address == a ? &t[*it] : nullptr;
}

int clamp_px(int px) { return px < 0 ? 0 : (px > 256 ? 256 : px); }

// Call this after the new values are stored, so that the refresh works from the finished state.
// The setters that replace several lists call it once, at the end.
void changed() { ws_refresh_interp_switch(); }

}  // namespace

// ---- sorted lists -----------------------------------------------------------------------------------
int ws_set_site_lists(const uint32_t* bias, int bias_count, const uint32_t* slti, int slti_count,
                      const uint32_t* range, int range_count) {
  // Only the bias count is returned; the sizes of the other two lists are not reported to the
  // caller.
  const int n = store_site_list(g_sites.bias, bias, bias_count, "bias_sites");
  store_site_list(g_sites.slti, slti, slti_count, "slti_sites");
  store_site_list(g_sites.range, range, range_count, "range_sites");
  changed();
  return n;
}

int ws_set_bias_lower_sites(const uint32_t* list, int count) {
  // Repeated values may stay: the lower-bound search finds the first of them.
  SiteList& l = g_sites.bias_lower;
  // Unlike store_site_list(), the cut at the cap prints nothing, and the returned count includes
  // repeated addresses.
  l.n = list ? clamp_count(count, kWsSiteCap) : 0;
  for (int i = 0; i < l.n; ++i) l.v[i] = phys(list[i]);
  std::sort(l.v, l.v + l.n);
  changed();
  return l.n;
}

// Stamps out one setter per list: store, refresh, return the number of distinct sites kept. `name`
// appears only in the message about exceeding the cap.
#define WS_LIST_SETTER(fn, member, name)              \
  int fn(const uint32_t* list, int count) {           \
    const int n = store_site_list(g_sites.member, list, count, name); \
    changed();                                        \
    return n;                                         \
  }
WS_LIST_SETTER(ws_set_slti_lower_sites, slti_lower, "slti_lower_sites")
WS_LIST_SETTER(ws_set_negsub_sites, negsub, "negsub_sites")
WS_LIST_SETTER(ws_set_vxrange_sites, vxrange, "vxrange_sites")
WS_LIST_SETTER(ws_set_depth_sites, depth, "depth_sites")
WS_LIST_SETTER(ws_set_plane_nx_sites, plane_nx, "plane_nx_sites")
WS_LIST_SETTER(ws_set_xclip_load_sites, xclip_load, "xclip_load_sites")
#undef WS_LIST_SETTER

int ws_set_branch_site_lists(const uint32_t* bltz, int bltz_count, const uint32_t* bgez, int bgez_count,
                             const uint32_t* branch_keep, int branch_keep_count) {
  const int n = store_site_list(g_sites.bltz, bltz, bltz_count, "bltz_sites");
  store_site_list(g_sites.bgez, bgez, bgez_count, "bgez_sites");
  store_site_list(g_sites.branch_keep, branch_keep, branch_keep_count, "branch_keep_sites");
  changed();
  return n;
}

int ws_set_clip_edge_sites(const uint32_t* list, int count, int width) {
  const int n = store_site_list(g_sites.clip_edge, list, count, "clip_edge_x_load_sites");
  // The fallback is resolved once, here, and stored as a number. Changing the screen widths
  // afterwards does not move the clip edge until this setter runs again.
  if (width >= 1 && width <= 1024) g_sites.clip_edge_width = width;
  else g_sites.clip_edge_width = g_sites.w_n > 0 ? (int)g_sites.w_imms[0] : 320;
  changed();
  return n;
}

int ws_is_bias_site(uint32_t a) { return list_has(g_sites.bias, a); }
int ws_is_bias_lower_site(uint32_t a) { return list_has(g_sites.bias_lower, a); }
int ws_is_slti_site(uint32_t a) { return list_has(g_sites.slti, a); }
int ws_is_slti_lower_site(uint32_t a) { return list_has(g_sites.slti_lower, a); }
int ws_is_vxrange_site(uint32_t a) { return list_has(g_sites.vxrange, a); }
int ws_is_depth_site(uint32_t a) { return list_has(g_sites.depth, a); }
int ws_is_range_site(uint32_t a) { return list_has(g_sites.range, a); }
int ws_is_plane_nx_site(uint32_t a) { return list_has(g_sites.plane_nx, a); }
int ws_is_xclip_load_site(uint32_t a) { return list_has(g_sites.xclip_load, a); }
int ws_is_bltz_site(uint32_t a) { return list_has(g_sites.bltz, a); }
int ws_is_bgez_site(uint32_t a) { return list_has(g_sites.bgez, a); }
int ws_is_clip_edge_x_load_site(uint32_t a) { return list_has(g_sites.clip_edge, a); }
WsSiteHit ws_find_negsub_site(uint32_t a) { return list_find(g_sites.negsub, a); }
WsSiteHit ws_find_branch_keep_site(uint32_t a) { return list_find(g_sites.branch_keep, a); }
int ws_clip_edge_width() { return g_sites.clip_edge_width; }

// ---- address tables ---------------------------------------------------------------------------------
int ws_set_masked_reject_sites(const uint32_t* addresses, const uint32_t* expected, const uint32_t* masks,
                               int count) {
  g_sites.masked_n = 0;
  // The unsigned comparison also catches negative counts, since -1 becomes 0xFFFFFFFF. An
  // oversized table is dropped whole here, whereas the other address tables are cut at their cap.
  if ((uint32_t)count > (uint32_t)kWsSiteCap) {
    // The configuration reader refuses such a file; a caller that gets here anyway loses the
    // table, not the run.
    std::fprintf(stderr, "corvael: invalid masked reject site count %d\n", count);
    changed();
    return 0;
  }
  if (addresses && expected && masks)
    for (int i = 0; i < count; ++i)
      g_sites.masked[i] = WsMaskedRejectSite{phys(addresses[i]), expected[i], masks[i]};
  g_sites.masked_n = (addresses && expected && masks) ? count : 0;
  index_table(g_sites.masked, g_sites.masked_n, g_sites.masked_ix);
  changed();
  return g_sites.masked_n;
}

int ws_set_keep_sites(const uint32_t* addresses, const uint32_t* expected, const uint32_t* results, int count) {
  // A null in any of the arrays empties the table instead of storing half-filled entries. The
  // result is reduced to 0 or 1 in the loop, so users of the record can rely on those two values.
  const int n = (addresses && expected && results) ? clamp_count(count, kWsSiteCap) : 0;
  for (int i = 0; i < n; ++i) g_sites.keep[i] = WsKeepSite{phys(addresses[i]), expected[i], results[i] ? 1u : 0u};
  g_sites.keep_n = n;
  index_table(g_sites.keep, n, g_sites.keep_ix);
  changed();
  return n;
}

int ws_set_scale_sites(const uint32_t* addresses, const uint32_t* expected, const int32_t* operand_is_rt,
                       const int32_t* half_extents, int count) {
  const int n = (addresses && expected && operand_is_rt && half_extents) ? clamp_count(count, kWsSiteCap) : 0;
  for (int i = 0; i < n; ++i)
    g_sites.scale[i] = WsScaleSite{phys(addresses[i]), expected[i], operand_is_rt[i] ? 1 : 0, half_extents[i]};
  g_sites.scale_n = n;
  index_table(g_sites.scale, n, g_sites.scale_ix);
  changed();
  return n;
}

int ws_set_angle_sites(const uint32_t* addresses, const uint32_t* expected, int count) {
  const int n = (addresses && expected) ? clamp_count(count, kWsSiteCap) : 0;
  for (int i = 0; i < n; ++i) g_sites.angle[i] = WsAngleSite{phys(addresses[i]), expected[i]};
  g_sites.angle_n = n;
  index_table(g_sites.angle, n, g_sites.angle_ix);
  changed();
  return n;
}

int ws_set_aspect_cone_sites(const WsAspectConeSite* sites, const int32_t* regs, int count,
                             const WsAspectConeTable* table) {
  // Stored before the sites because their default registers are read from it just below. A null
  // table clears it, which makes all four defaults register 0.
  g_sites.cone_table = table ? *table : WsAspectConeTable{};
  const int n = sites ? clamp_count(count, kWsSiteCap) : 0;
  const int32_t defaults[4] = {g_sites.cone_table.object_reg, g_sites.cone_table.x_reg, g_sites.cone_table.y_reg,
                               g_sites.cone_table.z_reg};
  for (int i = 0; i < n; ++i) {
    WsAspectConeSite s = sites[i];
    s.address = phys(s.address);
    uint8_t* r[4] = {&s.object_reg, &s.x_reg, &s.y_reg, &s.z_reg};
    for (int k = 0; k < 4; ++k) {
      // With `regs` given, a negative entry takes the table's register: -1 for x with a table
      // x_reg of 5 stores 5. Without `regs`, the site's own bytes are used and the defaults never
      // apply. The mask keeps the number within the 32 CPU registers, so 33 is stored as 1.
      const int32_t v = regs ? regs[4 * i + k] : (int32_t)*r[k];
      *r[k] = (uint8_t)((v < 0 ? defaults[k] : v) & 31);
    }
    // Counters that came in with the caller's record are discarded, so each installation starts
    // its statistics from zero.
    s.calls = s.keeps = s.rejects = 0;
    s.outcomes = WsAspectConeOutcomes{};
    g_sites.cone[i] = s;
  }
  g_sites.cone_n = n;
  index_table(g_sites.cone, n, g_sites.cone_ix);
  changed();
  return n;
}

int ws_set_signed_x_bound_sites(const uint32_t* addresses, const uint32_t* expected, int count) {
  const int n = (addresses && expected) ? clamp_count(count, 64) : 0;
  for (int i = 0; i < n; ++i) {
    g_sites.sxb_addr[i] = phys(addresses[i]);
    g_sites.sxb_word[i] = expected[i];
  }
  g_sites.sxb_n = n;
  changed();
  return n;
}

int ws_set_local_viewport_width_sites(const uint32_t* addresses, int count) {
  const int n = addresses ? clamp_count(count, 16) : 0;
  for (int i = 0; i < n; ++i) g_sites.lvw[i] = phys(addresses[i]);
  g_sites.lvw_n = n;
  changed();
  return n;
}

int ws_set_backdrop_x_sites(const uint32_t* addresses, int count) {
  const int n = addresses ? clamp_count(count, 16) : 0;
  for (int i = 0; i < n; ++i) g_sites.backdrop_x[i] = phys(addresses[i]);
  g_sites.backdrop_x_n = n;
  changed();
  return n;
}

void ws_set_screen_imms(const uint32_t* widths, int n_w, const uint32_t* heights, int n_h) {
  // A null or empty list keeps the widths already in place, where the site setters would empty
  // theirs. That is how a game that lists no widths keeps 320 and 321. The order matters too: the
  // first width is the clip-edge fallback.
  if (widths && n_w > 0) {
    g_sites.w_n = n_w > 8 ? 8 : n_w;
    std::memcpy(g_sites.w_imms, widths, sizeof(uint32_t) * (size_t)g_sites.w_n);
  }
  if (heights && n_h > 0) {
    g_sites.h_n = n_h > 8 ? 8 : n_h;
    std::memcpy(g_sites.h_imms, heights, sizeof(uint32_t) * (size_t)g_sites.h_n);
  }
}

// The address is kept as given, without masking. Address 0 or an empty value list both mean "not
// configured" to ws_gameplay_state_matches().
int ws_set_gameplay_state(uint32_t address, const uint32_t* values, int count) {
  const int n = values ? clamp_count(count, 16) : 0;
  g_sites.state_addr = address;
  for (int i = 0; i < n; ++i) g_sites.state_values[i] = values[i];
  g_sites.state_n = n;
  return n;
}

const WsMaskedRejectSite* ws_masked_reject_site(uint32_t a) {
  return table_find(g_sites.masked, g_sites.masked_ix, g_sites.masked_n, a);
}
const WsKeepSite* ws_keep_site(uint32_t a) { return table_find(g_sites.keep, g_sites.keep_ix, g_sites.keep_n, a); }
const WsScaleSite* ws_scale_site(uint32_t a) { return table_find(g_sites.scale, g_sites.scale_ix, g_sites.scale_n, a); }
const WsAngleSite* ws_angle_site(uint32_t a) { return table_find(g_sites.angle, g_sites.angle_ix, g_sites.angle_n, a); }
// Returns the live record, not a copy, and not const because it also carries the site's counters.
// The pointer refers to a slot that the next ws_set_aspect_cone_sites() call overwrites, so do not
// hold it across a reconfiguration.
WsAspectConeSite* ws_aspect_cone_record(uint32_t a) {
  return table_find(g_sites.cone, g_sites.cone_ix, g_sites.cone_n, a);
}
const WsAspectConeTable* ws_aspect_cone_table() { return &g_sites.cone_table; }

// Both the address and the instruction word have to match, so a listed address counts only while
// the expected instruction is there. The scan goes on after a mismatched word, which lets one
// address be listed with several words.
int ws_is_signed_x_bound_site(uint32_t address, uint32_t instruction) {
  const uint32_t a = phys(address);
  for (int i = 0; i < g_sites.sxb_n; ++i)
    if (g_sites.sxb_addr[i] == a && g_sites.sxb_word[i] == instruction) return 1;
  return 0;
}
int ws_is_local_viewport_width_site(uint32_t a) { return small_has(g_sites.lvw, g_sites.lvw_n, a); }
int ws_is_backdrop_x_site(uint32_t a) { return small_has(g_sites.backdrop_x, g_sites.backdrop_x_n, a); }

int ws_is_screen_width_imm(uint32_t value) {
  for (int i = 0; i < g_sites.w_n; ++i)
    if (g_sites.w_imms[i] == value) return 1;
  return 0;
}
int ws_is_screen_height_imm(uint32_t value) {
  for (int i = 0; i < g_sites.h_n; ++i)
    if (g_sites.h_imms[i] == value) return 1;
  return 0;
}

int ws_get_aspect_cone_site(uint32_t address, WsAspectConeSite* out) {
  const WsAspectConeSite* s = ws_aspect_cone_record(address);
  if (!s) return 0;
  if (out) {
    *out = *s;
    // Sets the top bit in the caller's copy only, turning the stored 0x00012340 into 0x80012340.
    // The table entry must stay masked, or the lookups would no longer find it.
    out->address |= 0x80000000u;
  }
  return 1;
}

uint32_t ws_gameplay_state_addr() { return g_sites.state_addr; }

// A result of 0 has two meanings, and `configured` tells them apart: 0 there means no rule exists,
// 1 means the current state word is not among the listed values. The word is read only when a rule
// exists.
int ws_gameplay_state_matches(int* configured) {
  const bool on = g_sites.state_addr != 0 && g_sites.state_n != 0;
  if (configured) *configured = on;
  if (!on) return 0;
  const uint32_t v = ws_peek_state_word(g_sites.state_addr);
  for (int i = 0; i < g_sites.state_n; ++i)
    if (g_sites.state_values[i] == v) return 1;
  return 0;
}

// ---- switches -----------------------------------------------------------------------------------------
void ws_set_full_2d(int on) { g_sites.full_2d = on != 0; }
void ws_set_gte_game_mode(int on) { g_sites.gte_game_mode = on != 0; }
// PGXP memory tracking follows this switch together with the precision settings; the precision
// tracker reads ws_precise_nclip() when it decides.
void ws_set_precise_nclip(int on) { g_sites.precise_nclip = on != 0; }
void ws_set_clear_reveal(int on) { g_sites.clear_reveal = on != 0; }
void ws_set_auto_ui_squash(int on) {
  g_sites.auto_ui_squash = on != 0;
  ++g_sites.auto_ui_version;  // the UI range table starts over
}
void ws_set_auto_ui_anchor(int in_place) { g_sites.auto_ui_anchor = in_place != 0; }
void ws_set_hud_squash(int proportional) { g_sites.hud_squash = proportional != 0; }
void ws_set_auto_sites(int screen_x, int backdrop) {
  g_sites.auto_screen_x = screen_x != 0;
  g_sites.auto_backdrop = backdrop != 0;
  changed();
}
void ws_set_guard_pixels(int px) { g_sites.guard_px = clamp_px(px); }
void ws_set_activation_guard_pixels(int px) { g_sites.activation_guard_px = clamp_px(px); }
void ws_set_split_native(int on) { g_sites.split_native = on != 0; }
// Every negative value is folded to -1, the start-up value, while 0 is kept as a real margin.
void ws_set_margin_override(int margin) {
  g_sites.margin_override = margin < 0 ? -1 : margin;
  changed();
}
void ws_suspend_sites(int on) { g_sites.suspended = on != 0; }
void ws_set_render_pass_sites(int on) { g_sites.render_pass = on != 0; }
int ws_render_pass_sites() { return g_sites.render_pass; }
int ws_get_site_suspension() { return g_sites.suspended; }
void ws_set_backdrop_edge(int on) { g_sites.backdrop_edge = on ? -2 : 0; }
void ws_set_backdrop_margin(int margin) { g_sites.backdrop_edge = margin; }
// Sets the flag and returns its previous state, so a caller can put it back afterwards. Only the
// on flag reads as 1: a margin from ws_set_backdrop_margin() other than -2 returns 0 and is
// replaced.
int ws_set_override_flag(int flag) {
  const int was = g_sites.backdrop_edge == -2 ? 1 : 0;
  ws_set_backdrop_edge(flag);
  return was;
}

int ws_full_2d() { return g_sites.full_2d; }
int ws_gte_game_mode() { return g_sites.gte_game_mode; }
int ws_precise_nclip() { return g_sites.precise_nclip; }
int ws_auto_ui_squash() { return g_sites.auto_ui_squash; }
int ws_auto_ui_anchor() { return g_sites.auto_ui_anchor; }
int ws_hud_squash() { return g_sites.hud_squash; }
int ws_auto_screen_x() { return g_sites.auto_screen_x; }
int ws_auto_backdrop() { return g_sites.auto_backdrop; }
int ws_guard_pixels() { return g_sites.guard_px; }
int ws_activation_guard_pixels() { return g_sites.activation_guard_px; }
int ws_split_native() { return g_sites.split_native; }
int ws_margin_override() { return g_sites.margin_override; }
int ws_backdrop_edge() { return g_sites.backdrop_edge; }
// The render-pass switch outranks the suspension: with both set the sites stay active, and
// clearing the switch brings the suspension back without setting it again.
int ws_sites_suspended() { return g_sites.suspended && !g_sites.render_pass; }

void ws_set_bg2d(const WsBg2dParams* params) {
  if (!params) return;
  g_sites.bg2d = *params;
}
void ws_set_bg2d_refill(int on) { g_sites.bg2d_refill = on != 0; }
int ws_get_bg2d_refill() { return g_sites.bg2d_refill; }
void ws_set_bg2d_linked(int on) { g_sites.bg2d_linked = on != 0; }

void ws_set_gate_callback(WsIntCallback fn) { g_sites.gate_cb = fn; }
// A new phase source also resets the decision hold, after the callback is stored.
void ws_set_phase_callback(WsIntCallback fn) {
  g_sites.phase_cb = fn;
  ws_decision_hold_reset();
}
void ws_set_decision_override(WsIntCallback fn) { g_sites.override_cb = fn; }
WsIntCallback ws_gate_callback() { return g_sites.gate_cb; }
WsIntCallback ws_phase_callback() { return g_sites.phase_cb; }
WsIntCallback ws_decision_override() { return g_sites.override_cb; }

// The counts are never negative, so the OR is non-zero exactly when at least one list has an entry
// or one of the two automatic switches is on. Any new site table has to be added here, or a game
// using only that table reports no sites. Screen sizes and the gameplay state do not count as
// sites.
int ws_sites_listed() {
  const SiteTables& t = g_sites;
  return t.bias.n | t.bias_lower.n | t.range.n | t.slti.n | t.slti_lower.n | t.negsub.n | t.vxrange.n |
                 t.depth.n | t.plane_nx.n | t.xclip_load.n | t.bltz.n | t.bgez.n | t.branch_keep.n |
                 t.clip_edge.n | t.masked_n | t.keep_n | t.scale_n | t.angle_n | t.cone_n | t.sxb_n | t.lvw_n |
                 t.backdrop_x_n | t.auto_screen_x | t.auto_backdrop
             ? 1
             : 0;
}

void ws_sites_reset() {
  set_defaults();
  changed();
}

// ---- render passes ----------------------------------------------------------------------------------------
// The tables are configuration; only the run-time values can change while a pass runs.
namespace {
struct SitesPassCopy {
  int suspended, render_pass, margin_override;
  WsIntCallback gate_cb, phase_cb, override_cb;
};
// A single slot, so passes cannot nest: a second save before the restore overwrites the first
// one's values.
SitesPassCopy g_sites_pass;
}  // namespace

void ws_sites_pass_save() {
  g_sites_pass = {g_sites.suspended,    g_sites.render_pass, g_sites.margin_override,
                  g_sites.gate_cb,      g_sites.phase_cb,    g_sites.override_cb};
}

// Needs a preceding ws_sites_pass_save(); the untouched slot is all zero and would set the margin
// override to 0 instead of -1. The fields are assigned directly, so restoring the phase callback
// does not reset the decision hold as its setter does.
void ws_sites_pass_restore() {
  const SitesPassCopy& c = g_sites_pass;
  g_sites.suspended = c.suspended;
  g_sites.render_pass = c.render_pass;
  g_sites.margin_override = c.margin_override;
  g_sites.gate_cb = c.gate_cb;
  g_sites.phase_cb = c.phase_cb;
  g_sites.override_cb = c.override_cb;
}
