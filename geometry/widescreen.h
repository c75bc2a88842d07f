#pragma once
// Widescreen services used by the interpreter and the bus.
//
// The site tables, the margin and the decision are in widescreen_sites.h and widescreen_mode.h;
// the hooks below move a listed instruction's result outward by the margin (and give the plain
// result while the margin is 0). The terrain-angle and aspect-cone sites and the x-clip rewrite
// still keep the plain result.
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

// ---- overrides: write the replacement through `out` and return non-zero when they apply -----
// (`out` holds the computed result on entry.)
int ws_site_addi_override(uint32_t pc, uint32_t insn, uint32_t* out);
int ws_site_slt_override(uint32_t pc, uint32_t insn, uint32_t rs_value, uint32_t rt_value,
                         uint32_t* out);
int ws_site_compare_override(CpuContext* ctx, uint32_t pc, uint32_t insn, uint32_t computed,
                             uint32_t* out);
int ws_site_compare_result(uint32_t pc, uint32_t insn, uint32_t computed, uint32_t* out);

// ---- value hooks: return the replacement value ----------------------------------------------
int32_t ws_fixed_immediate_value(int32_t imm);
uint32_t ws_fixed_upper_value(uint32_t upper);   // imm << 16
int32_t ws_depth_bound(int32_t imm);
uint32_t ws_slti_lower(uint32_t rs_value, int32_t imm);   // 0/1, signed compare
uint32_t ws_slti_bound(uint32_t rs_value, int32_t imm);   // 0/1, signed compare
uint32_t ws_sltiu_range(uint32_t rs_value, int32_t imm);  // 0/1, unsigned compare
uint32_t ws_sltiu_bound(uint32_t rs_value, int32_t imm);  // 0/1, unsigned compare
uint32_t ws_load_a_value(uint32_t value);
uint32_t ws_plane_nx_value(uint32_t value);
uint32_t ws_xclip_load_value(uint32_t value);
uint32_t ws_clip_edge_value(uint32_t value, int32_t margin);
int32_t ws_clip_edge_margin();
uint32_t ws_store_half_value(uint32_t value);
// The local-viewport width rewrite of a listed LW (split view in mode 1).
int32_t ws_local_viewport_width(int32_t v);

// ---- branches ---------------------------------------------------------------------------------
int ws_bltz_taken(uint32_t rs_value);   // plain rs < 0 when no widening applies
int ws_bgez_taken(uint32_t rs_value);   // plain rs >= 0 when no widening applies
int ws_branch_bne(uint32_t pc, uint32_t insn, uint32_t rs_value, int taken);
int ws_branch_decide(uint32_t pc, uint32_t insn, uint32_t rs_value, int taken);

// ---- code-window tests --------------------------------------------------------------------------
// The window holds an SLTI/SLTIU against a screen width and one against a screen height.
int ws_interp_check_store_site(const uint32_t* words, uint32_t count);
// The BLTZ at `index` is a screen-edge clip test: an SLTI/SLTIU against a screen width follows it,
// or it tests an ADDU sum whose SUBU difference of the same registers is compared so soon after.
int ws_bltz_window_test(const uint32_t* words, uint32_t count, uint32_t index);

// ---- backdrop evaluation ring (debug server) ----------------------------------------------------
void ws_backdrop_log(uint32_t pc, int kind, int window, uint32_t input, uint32_t result, int32_t ext, int32_t cam,
                     int32_t cnt, uint32_t base, uint32_t dl);
// "\"seq\":..,\"n\":..,\"ents\":[...]" of the last entries, oldest first, cut to fit `size` and
// always closed; returns the length written (0 when not even the head fits).
int ws_backdrop_ring_json(char* buf, size_t size);

// ---- x-clip ---------------------------------------------------------------------------------------
bool ws_xclip_active();
// Returns the x-clip value moved outward by the margin; reads and clears ws_xclip_adjust_flag.
uint32_t ws_xclip_adjust(uint32_t value, int upper_side, int32_t delta);
extern bool ws_xclip_adjust_flag;   // raised by the interpreter just before ws_xclip_adjust
void ws_xclip_trace(uint32_t pc, uint32_t kind, int32_t delta, uint32_t value, uint32_t new_value,
                    uint32_t r23_low, uint32_t scratch_half, uint32_t byte_r16_3, uint32_t r20,
                    uint32_t r16);
// Bound pair set by the interpreter: [0] lower = r20, [1] upper = r20 + word + 1024.
extern uint32_t ws_xclip_bounds[2];

