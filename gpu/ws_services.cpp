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

int ws_draw_has_sprite_tag() {
  ++g_gpu_ws.sprite_tag_queries;
  return ws_mode() == 2 && g_gpu_ws.sprite_tag ? 1 : 0;
}

int ws_packet_is_sprite_record() {
  if (!g_gpu_ws.vb_window_size) return 0;
  const uint32_t src = g_gpu.gp0_cmd_source_addr & 0x1FFFFFFF, base = g_gpu_ws.vb_window_base & 0x1FFFFFFF;
  if (g_gpu.gp0_cmd_source_addr == 0xFFFFFFFFu || src < base || src - base >= g_gpu_ws.vb_window_size) return 0;
  const uint32_t marker = bus_read32(src + 24) & 0x7FFFFFFF;
  return marker == 0x58364247u || marker == 0x58364248u ? 1 : 0;
}

void ws_vertex_site_offset(uint32_t word, int* x, int* y) {
  *x = static_cast<int32_t>(word << 21) >> 21;
  *y = static_cast<int32_t>((word >> 16) << 21) >> 21;
  if (g_gpu_ws.vb_window_size && ws_packet_is_sprite_record()) *x = static_cast<int16_t>(word & 0xFFFF);
}

void ws_packet_vertex_record(int out[5]) {
  const int e = ws_native_wide_active() ? ws_extra_columns() : 0;
  out[0] = out[1] = e;
  out[2] = out[3] = out[4] = 0;
}

namespace {
int find_root(WsUiJoinView* items, int i) {
  while (items[i].root != i) {
    items[i].root = items[items[i].root].root;
    i = items[i].root;
  }
  return i;
}
// Distance between the ranges [a, a + aw) and [b, b + bw); 0 when they overlap.
int gap(int a, int aw, int b, int bw) {
  if (a + aw <= b) return b - (a + aw);
  if (b + bw <= a) return a - (b + bw);
  return 0;
}
}  // namespace

void ws_ui_join_groups(WsUiJoinView* items, int count, int W, int dense, int in_place) {
  for (int i = 0; i < count; ++i) items[i].root = i;
  if (dense) {
    for (int i = 0; i < count; ++i) items[i].anchor = W / 2;
    return;
  }
  for (int i = 0; i < count; ++i)
    for (int j = i + 1; j < count; ++j) {
      const WsUiJoinView& a = items[i];
      const WsUiJoinView& b = items[j];
      const bool overlap_x = a.x < b.x + b.w && b.x < a.x + a.w;
      const bool join = (overlap_x && gap(a.y, a.h, b.y, b.h) <= 4) ||
                        (a.key == b.key && gap(a.x, a.w, b.x, b.w) <= 24);
      if (!join) continue;
      const int ra = find_root(items, i), rb = find_root(items, j);
      if (ra != rb) items[rb > ra ? rb : ra].root = rb > ra ? ra : rb;
    }
  for (int i = 0; i < count; ++i) items[i].root = find_root(items, i);
  for (int r = 0; r < count; ++r) {
    if (items[r].root != r) continue;
    int lo = items[r].x, hi = items[r].x + items[r].w;
    for (int i = r + 1; i < count; ++i)
      if (items[i].root == r) {
        if (items[i].x < lo) lo = items[i].x;
        if (items[i].x + items[i].w > hi) hi = items[i].x + items[i].w;
      }
    const int centre = (lo + hi) / 2;
    int anchor;
    if (in_place) {
      anchor = centre;
    } else if (centre * 3 < W) {
      anchor = 0;
    } else if (centre * 3 < 2 * W) {
      anchor = W / 2;
    } else {
      anchor = W;
    }
    for (int i = r; i < count; ++i)
      if (items[i].root == r) items[i].anchor = anchor;
  }
}

