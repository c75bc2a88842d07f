// Neutral answers of the per-site widescreen hooks (see widescreen.h).
#include "geometry/widescreen.h"

bool ws_xclip_adjust_flag = false;
uint32_t ws_xclip_bounds[2] = {0, 0};



int ws_site_addi_override(uint32_t, uint32_t, uint32_t*) { return 0; }
int ws_site_slt_override(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t*) { return 0; }
int ws_site_compare_override(CpuContext*, uint32_t, uint32_t, uint32_t, uint32_t*) { return 0; }
int ws_site_compare_result(uint32_t, uint32_t, uint32_t, uint32_t*) { return 0; }

int32_t ws_fixed_immediate_value(int32_t imm) { return imm; }
uint32_t ws_fixed_upper_value(uint32_t upper) { return upper; }
int32_t ws_depth_bound(int32_t imm) { return imm; }
uint32_t ws_slti_lower(uint32_t rs_value, int32_t imm) { return (int32_t)rs_value < imm ? 1u : 0u; }
uint32_t ws_slti_bound(uint32_t rs_value, int32_t imm) { return (int32_t)rs_value < imm ? 1u : 0u; }
uint32_t ws_sltiu_range(uint32_t rs_value, int32_t imm) { return rs_value < (uint32_t)imm ? 1u : 0u; }
uint32_t ws_sltiu_bound(uint32_t rs_value, int32_t imm) { return rs_value < (uint32_t)imm ? 1u : 0u; }
uint32_t ws_load_a_value(uint32_t value) { return value; }
uint32_t ws_plane_nx_value(uint32_t value) { return value; }
uint32_t ws_xclip_load_value(uint32_t value) { return value; }
uint32_t ws_clip_edge_value(uint32_t value, int32_t) { return value; }
int32_t ws_clip_edge_margin() { return 0; }
uint32_t ws_store_half_value(uint32_t value) { return value; }

int ws_bltz_taken(uint32_t rs_value) { return (int32_t)rs_value < 0; }
int ws_bgez_taken(uint32_t rs_value) { return (int32_t)rs_value >= 0; }
int ws_branch_bne(uint32_t, uint32_t, uint32_t, int taken) { return taken; }
int ws_branch_decide(uint32_t, uint32_t, uint32_t, int taken) { return taken; }


bool ws_xclip_active() { return false; }
uint32_t ws_xclip_adjust(uint32_t value, int, int32_t) {
  ws_xclip_adjust_flag = false;
  return value;
}
void ws_xclip_trace(uint32_t, uint32_t, int32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                    uint32_t, uint32_t) {}

