// Neutral answers of the hooks not built yet: the terrain-angle and aspect-cone sites and the
// x-clip rewrite keep the unmodified result (see widescreen.h).
#include "geometry/widescreen.h"

bool ws_xclip_adjust_flag = false;
uint32_t ws_xclip_bounds[2] = {0, 0};

int ws_site_addi_override(uint32_t, uint32_t, uint32_t*) { return 0; }
int ws_site_compare_override(CpuContext*, uint32_t, uint32_t, uint32_t, uint32_t*) { return 0; }

bool ws_xclip_active() { return false; }
uint32_t ws_xclip_adjust(uint32_t value, int, int32_t) {
  ws_xclip_adjust_flag = false;
  return value;
}
void ws_xclip_trace(uint32_t, uint32_t, int32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                    uint32_t, uint32_t) {}

