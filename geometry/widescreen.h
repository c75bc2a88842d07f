#pragma once
// Widescreen services used by the interpreter and the bus.
//
// The site tables, the margin and the decision are in widescreen_sites.h and widescreen_mode.h;
// the hooks below move a listed instruction's result outward by the margin (and give the plain
// result while the margin is 0). The interpreter reaches them by the names of its own rows.
#include <cstddef>
#include <cstdint>

#include "geometry/widescreen_frame.h"
#include "geometry/widescreen_mode.h"
#include "geometry/widescreen_sites.h"

struct CpuContext;

// ---- state ---------------------------------------------------------------------------------
int ws_hud_margin();   // horizontal margin in guest pixels; > 0 while widening applies
// Automatic clip-site detection ("auto_screen_x") is on.
inline bool ws_sites_enabled() { return ws_auto_screen_x() != 0; }
// Margin-derived bias for bias and range sites; 0 when no widening applies.
inline int32_t ws_bias_value() { return ws_hook_activation_margin(); }

// ---- site predicates: non-zero when pc (masked to 29 bits) is on the named list ---------------
inline int ws_site_plus_bias(uint32_t pc) { return ws_is_bias_site(pc); }
inline int ws_site_minus_bias(uint32_t pc) { return ws_is_bias_lower_site(pc); }
inline int ws_site_negsub(uint32_t pc) { return ws_find_negsub_site(pc).found; }
inline int ws_site_depth(uint32_t pc) { return ws_is_depth_site(pc); }
inline int ws_site_slti_lower(uint32_t pc) { return ws_is_slti_lower_site(pc); }
inline int ws_site_slti(uint32_t pc) { return ws_is_slti_site(pc); }
inline int ws_site_vxrange(uint32_t pc) { return ws_is_vxrange_site(pc); }
inline int ws_site_range(uint32_t pc) { return ws_is_range_site(pc); }
inline int ws_site_branch_keep(uint32_t pc) { return ws_find_branch_keep_site(pc).found; }
inline int ws_site_bltz(uint32_t pc) { return ws_is_bltz_site(pc); }
inline int ws_site_bgez(uint32_t pc) { return ws_is_bgez_site(pc); }
inline int ws_site_plane_nx(uint32_t pc) { return ws_is_plane_nx_site(pc); }
inline int ws_site_xclip_load(uint32_t pc) { return ws_is_xclip_load_site(pc); }
inline int ws_site_clip_edge(uint32_t pc) { return ws_is_clip_edge_x_load_site(pc); }
inline int ws_site_load_a(uint32_t pc) { return ws_is_local_viewport_width_site(pc); }
inline int ws_site_store_half(uint32_t pc) { return ws_is_backdrop_x_site(pc); }
inline int ws_site_fixed_immediate(uint32_t pc, uint32_t insn) { return ws_is_signed_x_bound_site(pc, insn); }
inline int ws_is_clip_immediate(uint16_t imm) { return ws_is_screen_width_imm(imm); }

// ---- per-site hooks: the game's own bound moved outward by M; vanilla while M <= 0 ------------
uint32_t ws_hook_screen_x(uint32_t x);                 // 16-bit x of a 2D element
int ws_hook_lt_neg_margin(uint32_t x);                 // x < -M
int ws_hook_ge_neg_margin(uint32_t x);                 // x >= -M
uint32_t ws_hook_lt_bound_plus(uint32_t x, int32_t b); // x < b + M
uint32_t ws_hook_lt_bound_minus(uint32_t x, int32_t b);// x < (int16)b - M
uint32_t ws_hook_lt_bound16(uint32_t a, int32_t b);    // (int16)a < b + M
uint32_t ws_hook_range16(uint32_t a, int32_t b);       // -M <= a < b + M on 16 bits
uint32_t ws_hook_no_limit(uint32_t a);
int32_t ws_hook_push_out(int32_t a);
uint32_t ws_hook_scale_320(uint32_t a);
uint32_t ws_hook_edge_bounds(uint32_t a, int32_t b);
int32_t ws_hook_scale_aspect(int32_t a);
uint32_t ws_hook_unscale_aspect(uint32_t a);
int ws_hook_terrain_angle(int angle);
// Compiled code only.
uint32_t ws_hook_select_flag(uint32_t a, uint32_t flag);
uint32_t ws_hook_and_flags(uint32_t a, uint32_t b);
int32_t ws_hook_scale_extent(int32_t a, int32_t b);

// Site-table hooks: found by (pc masked to 29 bits, instruction word); 0 when the site is not
// listed, else 1 with the answer in `out` (ws_flag_and_site answers the branch decision itself).
int ws_flag_site(uint32_t pc, uint32_t insn, uint32_t vanilla, uint32_t* out);
int ws_compare_scale_site(uint32_t pc, uint32_t insn, uint32_t rs_value, uint32_t rt_value, uint32_t* out);
int ws_flag_and_site(uint32_t pc, uint32_t insn, uint32_t reasons, int fallback);
int ws_terrain_angle_site(uint32_t pc, uint32_t insn, uint32_t* out);
int ws_aspect_cone_site(CpuContext* ctx, uint32_t pc, uint32_t insn, uint32_t vanilla, uint32_t* out);
int ws_precise_branch_site(uint32_t pc, uint32_t insn, uint32_t operand, int vanilla);
// 1 reject (cull), 0 keep; vanilla_reject when the site is not listed or M <= 0.
int ws_aspect_cone_check(uint32_t site, int vanilla_reject, uint32_t object, int32_t px, int32_t py, int32_t pz);
// A backdrop edge moved outward by ceil(|magnitude| M / W) (auto_backdrop, mode 2, widened frame);
// logged unless ws_xclip_adjust_flag was raised just before the call (it is cleared).
uint32_t ws_signed_x_bound(uint32_t value, int is_right_edge, int32_t magnitude);
uint32_t ws_signed_x_log_count();

// The counter records (WsTerrainAngleStats, WsAspectConeStats) are in widescreen_mode.h.
WsTerrainAngleStats ws_terrain_angle_stats();
WsAspectConeStats ws_aspect_cone_stats();
// Counters, cone cache and log back to start-up values (tests).
void ws_hooks_reset();

// ---- the interpreter's names of the hooks ----------------------------------------------------
inline int ws_site_addi_override(uint32_t pc, uint32_t insn, uint32_t* out) {
  return ws_terrain_angle_site(pc, insn, out);
}
inline int ws_site_slt_override(uint32_t pc, uint32_t insn, uint32_t rs_value, uint32_t rt_value, uint32_t* out) {
  return ws_compare_scale_site(pc, insn, rs_value, rt_value, out);
}
inline int ws_site_compare_override(CpuContext* ctx, uint32_t pc, uint32_t insn, uint32_t computed, uint32_t* out) {
  return ws_aspect_cone_site(ctx, pc, insn, computed, out);
}
inline int ws_site_compare_result(uint32_t pc, uint32_t insn, uint32_t computed, uint32_t* out) {
  return ws_flag_site(pc, insn, computed, out);
}
inline int32_t ws_fixed_immediate_value(int32_t imm) { return ws_hook_push_out(imm); }
inline uint32_t ws_fixed_upper_value(uint32_t upper) { return ws_hook_scale_320(upper); }
inline int32_t ws_depth_bound(int32_t imm) { return ws_hook_scale_aspect(imm); }
inline uint32_t ws_slti_lower(uint32_t rs_value, int32_t imm) { return ws_hook_lt_bound_minus(rs_value, imm); }
inline uint32_t ws_slti_bound(uint32_t rs_value, int32_t imm) { return ws_hook_lt_bound_plus(rs_value, imm); }
inline uint32_t ws_sltiu_range(uint32_t rs_value, int32_t imm) { return ws_hook_range16(rs_value, imm); }
inline uint32_t ws_sltiu_bound(uint32_t rs_value, int32_t imm) { return ws_hook_lt_bound16(rs_value, imm); }
// The local-viewport width rewrite of a listed LW (split view in mode 1).
int32_t ws_local_viewport_width(int32_t v);
inline uint32_t ws_load_a_value(uint32_t value) { return (uint32_t)ws_local_viewport_width((int32_t)value); }
inline uint32_t ws_plane_nx_value(uint32_t value) { return ws_hook_unscale_aspect(value); }
inline uint32_t ws_xclip_load_value(uint32_t value) { return ws_hook_no_limit(value); }
inline uint32_t ws_clip_edge_value(uint32_t value, int32_t width) { return ws_hook_edge_bounds(value, width); }
inline int32_t ws_clip_edge_margin() { return ws_clip_edge_width(); }
inline uint32_t ws_store_half_value(uint32_t value) { return ws_hook_screen_x(value); }

// ---- branches ---------------------------------------------------------------------------------
inline int ws_bltz_taken(uint32_t rs_value) { return ws_hook_lt_neg_margin(rs_value); }
inline int ws_bgez_taken(uint32_t rs_value) { return ws_hook_ge_neg_margin(rs_value); }
inline int ws_branch_bne(uint32_t pc, uint32_t insn, uint32_t rs_value, int taken) {
  return ws_flag_and_site(pc, insn, rs_value, taken);
}
inline int ws_branch_decide(uint32_t pc, uint32_t insn, uint32_t rs_value, int taken) {
  return ws_precise_branch_site(pc, insn, rs_value, taken);
}

// ---- code-window tests --------------------------------------------------------------------------
// The window holds an SLTI/SLTIU against a screen width and one against a screen height.
int ws_interp_check_store_site(const uint32_t* words, uint32_t count);
// The BLTZ at `index` is a screen-edge clip test: an SLTI/SLTIU against a screen width follows it,
// or it tests an ADDU sum whose SUBU difference of the same registers is compared so soon after.
int ws_bltz_window_test(const uint32_t* words, uint32_t count, uint32_t index);

// Appends printf output to buf (len bytes used) only when all of it fits and `keep` bytes (at least
// 1, for the terminator) stay free after it; false (nothing appended) otherwise.
bool ws_json_append(char* buf, size_t size, size_t keep, size_t* len, const char* fmt, ...)
    __attribute__((format(printf, 5, 6)));

// ---- backdrop evaluation ring (debug server) ----------------------------------------------------
void ws_backdrop_log(uint32_t pc, int kind, int window, uint32_t input, uint32_t result, int32_t ext, int32_t cam,
                     int32_t cnt, uint32_t base, uint32_t dl);
// "\"seq\":..,\"n\":..,\"ents\":[...]" of the last entries, oldest first, cut to fit `size` and
// always closed; returns the length written (0 when not even the head fits).
int ws_backdrop_ring_json(char* buf, size_t size);

// ---- backdrop edges (x-clip sites found by the clip-site analysis) ----------------------------------
extern bool ws_xclip_adjust_flag;   // raised by the interpreter just before ws_xclip_adjust
// Bound pair set by the interpreter: [0] lower = r20, [1] upper = r20 + word + 1024.
extern uint32_t ws_xclip_bounds[2];
inline bool ws_xclip_active() { return ws_auto_backdrop_active() != 0; }
inline uint32_t ws_xclip_adjust(uint32_t value, int upper_side, int32_t delta) {
  return ws_signed_x_bound(value, upper_side, delta);
}
inline void ws_xclip_trace(uint32_t pc, uint32_t kind, int32_t delta, uint32_t value, uint32_t new_value,
                           uint32_t r23_low, uint32_t scratch_half, uint32_t byte_r16_3, uint32_t r20, uint32_t r16) {
  ws_backdrop_log(pc, (int)kind, delta, value, new_value, (int32_t)r23_low, (int32_t)scratch_half,
                  (int32_t)byte_r16_3, r20, r16);
}
