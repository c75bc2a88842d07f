#pragma once
// Per-title widescreen site tables: the guest instructions whose results change when the picture
// is widened, the address tables the per-site hooks read, and the switches of game.toml.
//
// Every address is kept as its 29-bit physical form (AND 0x1FFFFFFF), so the KSEG0, KSEG1 and
// KUSEG forms of one instruction are one entry. Tables are written at start-up, before the guest
// runs, and only read afterwards (emulation thread).
#include <cstdint>

constexpr int kWsSiteCap = 256;

// ---- sorted site lists --------------------------------------------------------------------------
// Each setter returns the number of entries stored. Over 256 entries: one warning, the first 256
// (in the given order) are kept.
int ws_set_site_lists(const uint32_t* bias, int bias_count, const uint32_t* slti, int slti_count,
                      const uint32_t* range, int range_count);
int ws_set_bias_lower_sites(const uint32_t* list, int count);
int ws_set_slti_lower_sites(const uint32_t* list, int count);
int ws_set_negsub_sites(const uint32_t* list, int count);
int ws_set_vxrange_sites(const uint32_t* list, int count);
int ws_set_depth_sites(const uint32_t* list, int count);
int ws_set_plane_nx_sites(const uint32_t* list, int count);
int ws_set_xclip_load_sites(const uint32_t* list, int count);
int ws_set_branch_site_lists(const uint32_t* bltz, int bltz_count, const uint32_t* bgez, int bgez_count,
                             const uint32_t* branch_keep, int branch_keep_count);
// width 0 (or out of 1..1024): the first screen-width immediate, else 320.
int ws_set_clip_edge_sites(const uint32_t* list, int count, int width);

int ws_is_bias_site(uint32_t address);
int ws_is_bias_lower_site(uint32_t address);
int ws_is_slti_site(uint32_t address);
int ws_is_slti_lower_site(uint32_t address);
int ws_is_vxrange_site(uint32_t address);
int ws_is_depth_site(uint32_t address);
int ws_is_range_site(uint32_t address);
int ws_is_plane_nx_site(uint32_t address);
int ws_is_xclip_load_site(uint32_t address);
int ws_is_bltz_site(uint32_t address);
int ws_is_bgez_site(uint32_t address);
int ws_is_clip_edge_x_load_site(uint32_t address);
struct WsSiteHit {
  int found;
  int position;
};
WsSiteHit ws_find_negsub_site(uint32_t address);
WsSiteHit ws_find_branch_keep_site(uint32_t address);
int ws_clip_edge_width();

// ---- address tables (configuration order, linear search) ------------------------------------------
struct WsMaskedRejectSite {
  uint32_t address, expected, reject_mask;
};
struct WsKeepSite {
  uint32_t address, expected, result;
};
struct WsScaleSite {
  uint32_t address, expected;
  int32_t operand_is_rt, half_extent;
};
struct WsAngleSite {
  uint32_t address, expected;
};
// How the per-site hook decided, one counter per outcome (the table's counters, per site).
struct WsAspectConeOutcomes {
  uint64_t identity_43, vanilla_keep, visible_keep, guard_keep, hysteresis_keep, outside_reject, queue_reject;
};
struct WsAspectConeSite {
  uint32_t address, expected, cos_threshold;
  uint8_t object_reg, x_reg, y_reg, z_reg;
  int32_t queue_check;
  uint64_t calls, keeps, rejects;  // counted by the per-site hook
  WsAspectConeOutcomes outcomes;
};
// Table-level values of the aspect-cone sites.
struct WsAspectConeTable {
  int32_t object_reg, x_reg, y_reg, z_reg;  // used for a site register of -1
  uint32_t forward_addr, object_type_offset;
  int32_t hysteresis_px, queue_reserve;
  uint32_t queue_count_addrs[3], queue_type_masks[3], queue_caps[3];  // each all zero when absent
};

// A count above 256 (also a negative one, taken unsigned) is refused with a message and leaves the
// table empty; the run goes on.
int ws_set_masked_reject_sites(const uint32_t* addresses, const uint32_t* expected, const uint32_t* masks,
                               int count);
int ws_set_keep_sites(const uint32_t* addresses, const uint32_t* expected, const uint32_t* results, int count);
int ws_set_scale_sites(const uint32_t* addresses, const uint32_t* expected, const int32_t* operand_is_rt,
                       const int32_t* half_extents, int count);
int ws_set_angle_sites(const uint32_t* addresses, const uint32_t* expected, int count);
// Register entries of -1 take the table-level register. Clears the cone records' counters.
int ws_set_aspect_cone_sites(const WsAspectConeSite* sites, const int32_t* regs /* 4 per site */, int count,
                             const WsAspectConeTable* table);
int ws_set_signed_x_bound_sites(const uint32_t* addresses, const uint32_t* expected, int count);
int ws_set_local_viewport_width_sites(const uint32_t* addresses, int count);
int ws_set_backdrop_x_sites(const uint32_t* addresses, int count);
// A list is replaced only when its pointer is non-null and its count positive; at most 8 kept.
void ws_set_screen_imms(const uint32_t* widths, int n_w, const uint32_t* heights, int n_h);
int ws_set_gameplay_state(uint32_t address, const uint32_t* values, int count);

const WsMaskedRejectSite* ws_masked_reject_site(uint32_t address);
const WsKeepSite* ws_keep_site(uint32_t address);
const WsScaleSite* ws_scale_site(uint32_t address);
const WsAngleSite* ws_angle_site(uint32_t address);
WsAspectConeSite* ws_aspect_cone_record(uint32_t address);
const WsAspectConeTable* ws_aspect_cone_table();
int ws_is_signed_x_bound_site(uint32_t address, uint32_t instruction);
int ws_is_local_viewport_width_site(uint32_t address);
int ws_is_backdrop_x_site(uint32_t address);
int ws_is_screen_width_imm(uint32_t value);
int ws_is_screen_height_imm(uint32_t value);
// Debug view: copies the record (address with bit 31 set); 0 when the address is not configured.
int ws_get_aspect_cone_site(uint32_t address, WsAspectConeSite* out);
// The gameplay-state word and its accepted values (count 0 = not configured).
uint32_t ws_gameplay_state_addr();
int ws_gameplay_state_matches(int* configured);

// ---- switches -------------------------------------------------------------------------------------
void ws_set_full_2d(int on);
void ws_set_gte_game_mode(int on);
void ws_set_precise_nclip(int on);
void ws_set_clear_reveal(int on);
void ws_set_auto_ui_squash(int on);
void ws_set_auto_ui_anchor(int in_place);
void ws_set_hud_squash(int proportional);
void ws_set_auto_sites(int screen_x, int backdrop);
void ws_set_guard_pixels(int px);             // clamped to 0..256
void ws_set_activation_guard_pixels(int px);  // clamped to 0..256
void ws_set_split_native(int on);
void ws_set_margin_override(int margin);      // -1 = none
void ws_suspend_sites(int on);
void ws_set_render_pass_sites(int on);
int ws_render_pass_sites();
int ws_get_site_suspension();
void ws_set_backdrop_edge(int on);
// The backdrop margin word itself: -2 adaptive, other negative values whole-row, 0 off, positive
// widen-cols (the debug server sets it).
void ws_set_backdrop_margin(int margin);
// The mod interface's override flag: the backdrop margin word becomes -2 (on) or 0 (off); returns
// whether it was -2 before.
int ws_set_override_flag(int flag);

int ws_full_2d();
int ws_gte_game_mode();
int ws_precise_nclip();
int ws_auto_ui_squash();
int ws_auto_ui_anchor();
int ws_hud_squash();
int ws_auto_screen_x();
int ws_auto_backdrop();
int ws_guard_pixels();
int ws_activation_guard_pixels();
int ws_split_native();
int ws_margin_override();
int ws_backdrop_edge();
// True while the suspension is on and no render pass lifted it: every hook answers vanilla.
int ws_sites_suspended();

// ---- [widescreen.bg2d] --------------------------------------------------------------------------
struct WsBg2dParams {
  uint32_t layer_base, ring_base, map_size_addr, layer_stride_addr;
  uint32_t ring_cols, layer_count, layer_struct_stride, packet_cap;
};
void ws_set_bg2d(const WsBg2dParams* params);
void ws_set_bg2d_refill(int on);
int ws_get_bg2d_refill();
void ws_set_bg2d_linked(int on);

// ---- mod callbacks (null = none) ------------------------------------------------------------------
using WsIntCallback = int (*)();
void ws_set_gate_callback(WsIntCallback fn);
void ws_set_phase_callback(WsIntCallback fn);   // also clears the decision's hold state
void ws_set_decision_override(WsIntCallback fn);
WsIntCallback ws_gate_callback();
WsIntCallback ws_phase_callback();
WsIntCallback ws_decision_override();

// Whether anything is listed for the interpreter to consult.
int ws_sites_listed();
// Back to "nothing configured" (tests and a fresh boot).
void ws_sites_reset();
