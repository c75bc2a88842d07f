// The widescreen answers that still come from GpuWsSettings (see ws_services.h).
#include "gpu/ws_services.h"

#include <atomic>

#include "core/bus.h"
#include "geometry/display_geometry.h"
#include "gpu/gpu_state.h"

// Holds the settings record and answers questions from it: what the backdrop stretch did in the
// last finished frame, whether the current packet starts inside the configured vertex-buffer
// window and carries a marker word, and how a vertex word splits into x and y. The vertex split
// asks the packet test only when a window size is set, so under the reset settings x keeps its
// 11-bit reading.
GpuWsSettings g_gpu_ws;

namespace {

// One writer at a time (the drawing thread); the debug server reads the finished frame.
struct StretchCounts {
  std::atomic<uint32_t> frame{0}, applied{0}, prims{0};
  std::atomic<int32_t> base{0};
  std::atomic<uint32_t> last_applied{0}, last_prims{0};
  std::atomic<int32_t> last_base{0};
};
StretchCounts s_stretch;

}  // namespace

void ws_stretch_count(uint32_t frame, bool stretched, int base) {
  constexpr auto r = std::memory_order_relaxed;
  StretchCounts& c = s_stretch;
  // The first draw with a new frame number moves the running totals to the last_ fields before
  // clearing them, so a frame's counts become readable only once a later frame draws.
  if (c.frame.load(r) != frame) {
    c.last_applied.store(c.applied.load(r), r);
    c.last_prims.store(c.prims.load(r), r);
    c.last_base.store(c.base.load(r), r);
    c.applied.store(0, r);
    c.prims.store(0, r);
    c.frame.store(frame, r);
  }
  c.prims.store(c.prims.load(r) + 1, r);
  if (stretched) c.applied.store(c.applied.load(r) + 1, r);
  c.base.store(base, r);
}

WsStretchFrame ws_stretch_last_frame() {
  constexpr auto r = std::memory_order_relaxed;
  return WsStretchFrame{s_stretch.last_applied.load(r), s_stretch.last_prims.load(r), s_stretch.last_base.load(r)};
}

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
  // The order matters: src < base is ruled out before src - base is taken, so the unsigned
  // difference cannot wrap.
  if (g_gpu.gp0_cmd_source_addr == 0xFFFFFFFFu || src < base || src - base >= g_gpu_ws.vb_window_size) return 0;
  // A configured window may reach outside RAM: read without side effects, 0 there.
  const uint32_t marker = ws_peek_state_word(src + 24) & 0x7FFFFFFF;
  return marker == 0x58364247u || marker == 0x58364248u ? 1 : 0;
}

void ws_vertex_site_offset(uint32_t word, int* x, int* y) {
  *x = static_cast<int32_t>(word << 21) >> 21;
  *y = static_cast<int32_t>((word >> 16) << 21) >> 21;
  // A low half of 0x0400 reads as -1024 from 11 bits but as 1024 here.
  if (g_gpu_ws.vb_window_size && ws_packet_is_sprite_record()) *x = static_cast<int16_t>(word & 0xFFFF);
}
