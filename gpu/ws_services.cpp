// The widescreen answers that still come from GpuWsSettings (see ws_services.h).
#include "gpu/ws_services.h"

#include "core/bus.h"
#include "geometry/display_geometry.h"
#include "gpu/gpu_state.h"

GpuWsSettings g_gpu_ws;

void gpu_ws_settings_reset() {
  g_gpu_ws = GpuWsSettings{};
  g_gpu_ws.backdrop_stretch_on = 1;
}

namespace {
struct WsDefaults {
  WsDefaults() { gpu_ws_settings_reset(); }
} s_defaults;
}  // namespace

int ws_packet_is_sprite_record() {
  if (!g_gpu_ws.vb_window_size) return 0;
  const uint32_t src = g_gpu.gp0_cmd_source_addr & 0x1FFFFFFF, base = g_gpu_ws.vb_window_base & 0x1FFFFFFF;
  if (g_gpu.gp0_cmd_source_addr == 0xFFFFFFFFu || src < base || src - base >= g_gpu_ws.vb_window_size) return 0;
  // A configured window may reach outside RAM: read without side effects, 0 there.
  const uint32_t marker = ws_peek_state_word(src + 24) & 0x7FFFFFFF;
  return marker == 0x58364247u || marker == 0x58364248u ? 1 : 0;
}

void ws_vertex_site_offset(uint32_t word, int* x, int* y) {
  *x = static_cast<int32_t>(word << 21) >> 21;
  *y = static_cast<int32_t>((word >> 16) << 21) >> 21;
  if (g_gpu_ws.vb_window_size && ws_packet_is_sprite_record()) *x = static_cast<int16_t>(word & 0xFFFF);
}
