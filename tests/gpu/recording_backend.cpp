/*
 * Stands in for a renderer that draws nothing: most entries of the table flatten their arguments
 * to ints and append them, under the entry's own name, to one shared log. Two filters copy
 * matching entries out of that log. Queries leave no entry and answer from constants, the last
 * draw area set or the VRAM shadow. Nothing here empties the log or zeroes the read counter, so a
 * test clears them before the calls it wants to count.
 */
#include "recording_backend.h"

#include <initializer_list>

#include "gpu/gpu_state.h"

std::vector<RecordedCall> g_recorded;
int g_recorded_vram_reads;

namespace {
// Left, top, right and bottom, both ends included, starting as the whole 1024 x 512 VRAM. Clearing
// the log does not reset it, so an area set by one test is still there in the next.
int s_area[4] = {0, 0, 1023, 511};
// The braced int list refuses narrowing, which is why 32-bit colours and words are cast at the
// calls while 16-bit ones go in as they are. A word with its top bit set is therefore logged as a
// negative int.
void rec(const char* op, std::initializer_list<int> a) { g_recorded.push_back({op, std::vector<int>(a)}); }
}  // namespace

// Matches the whole name and returns copies, which stay valid after the log is cleared. The result
// is empty when nothing matched, so check that before taking back().
std::vector<RecordedCall> recorded(const std::string& op) {
  std::vector<RecordedCall> out;
  for (const auto& c : g_recorded)
    if (c.op == op) out.push_back(c);
  return out;
}

std::vector<RecordedCall> recorded_draws() {
  std::vector<RecordedCall> out;
  // A search limited to position 0 is a prefix test: "draw_flat_rect" passes, while
  // "set_draw_area" has "draw_" at position 4 and is left out.
  for (const auto& c : g_recorded)
    if (c.op.rfind("draw_", 0) == 0 || c.op == "fill" || c.op == "copy") out.push_back(c);
  return out;
}

const RendererOps g_recording_ops = {
    .name = "recording",
    .init = [](uint16_t*) { rec("init", {}); },
    .set_scale = [](int s) { rec("set_scale", {s}); },
    .get_scale = []() { return 1; },
    .texture_filter = [](int on) { rec("texture_filter", {on}); },
    .get_texture_filter = []() { return 0; },
    .set_draw_mode = [](int s, int m) { rec("set_draw_mode", {s, m}); },
    .set_mask_bits = [](int s, int c) { rec("set_mask_bits", {s, c}); },
    .set_texture_window = [](uint32_t w) { rec("set_texture_window", {static_cast<int>(w)}); },
    .set_modulation = [](int r, int g, int b, int raw) { rec("set_modulation", {r, g, b, raw}); },
    .set_pgxp_vertices = [](int valid, int x0, int y0, int x1, int y1, int x2,
                            int y2) { rec("set_pgxp_vertices", {valid, x0, y0, x1, y1, x2, y2}); },
    .set_perspective_weights = nullptr,
    .set_dither = [](int on) { rec("set_dither", {on}); },
    .fill = [](int x, int y, int w, int h, uint16_t c) { rec("fill", {x, y, w, h, c}); },
    .copy = [](int sx, int sy, int dx, int dy, int w, int h) { rec("copy", {sx, sy, dx, dy, w, h}); },
    .draw_flat_triangle = [](int x0, int y0, int x1, int y1, int x2, int y2,
                             uint16_t c) { rec("draw_flat_triangle", {x0, y0, x1, y1, x2, y2, c}); },
    .draw_shaded_triangle = [](int x0, int y0, uint32_t c0, int x1, int y1, uint32_t c1, int x2, int y2,
                               uint32_t c2) {
      // Three values per vertex, so the colours are args 2, 5 and 8.
      rec("draw_shaded_triangle", {x0, y0, static_cast<int>(c0), x1, y1, static_cast<int>(c1), x2, y2,
                                   static_cast<int>(c2)});
    },
    .draw_textured_triangle =
        [](int x0, int y0, int u0, int v0, int x1, int y1, int u1, int v1, int x2, int y2, int u2, int v2, int cx,
           int cy, int tp) { rec("draw_textured_triangle", {x0, y0, u0, v0, x1, y1, u1, v1, x2, y2, u2, v2, cx, cy, tp}); },
    .draw_shaded_textured_triangle =
        [](int x0, int y0, int u0, int v0, uint32_t c0, int x1, int y1, int u1, int v1, uint32_t c1, int x2, int y2,
           int u2, int v2, uint32_t c2, int cx, int cy, int tp, int raw) {
          // Five values per vertex: the colours are args 4, 9 and 14, and cx, cy, tp and raw
          // follow as 15 to 18.
          rec("draw_shaded_textured_triangle",
              {x0, y0, u0, v0, static_cast<int>(c0), x1, y1, u1, v1, static_cast<int>(c1), x2, y2, u2, v2,
               static_cast<int>(c2), cx, cy, tp, raw});
        },
    .draw_flat_rect = [](int x, int y, int w, int h, uint16_t c) { rec("draw_flat_rect", {x, y, w, h, c}); },
    .draw_textured_rect = [](int x, int y, int w, int h, int u, int v, int cx, int cy,
                             int tp) { rec("draw_textured_rect", {x, y, w, h, u, v, cx, cy, tp}); },
    .draw_scaled_textured_rect =
        [](int x, int y, int w, int h, int u0, int v0, int u1, int v1, int cx, int cy, int tp) {
          rec("draw_scaled_textured_rect", {x, y, w, h, u0, v0, u1, v1, cx, cy, tp});
        },
    .draw_flat_line = [](int x0, int y0, int x1, int y1, uint32_t c) {
      rec("draw_flat_line", {x0, y0, x1, y1, static_cast<int>(c)});
    },
    .draw_shaded_line = [](int x0, int y0, uint32_t c0, int x1, int y1,
                           uint32_t c1) {
      rec("draw_shaded_line", {x0, y0, static_cast<int>(c0), x1, y1, static_cast<int>(c1)});
    },
    .render_display = [](uint32_t*, int, int, int, int, int) { return 0; },
    .render_display_hires = [](uint32_t*, int, int, int, int, int) { return 0; },
    .poke = [](int x, int y, uint16_t c) { rec("poke", {x, y, c}); },
    .vram_read = [](int x, int y) -> uint16_t {
      ++g_recorded_vram_reads;
      return get_vram_shadow()[(y & 511) * 1024 + (x & 1023)]; },
    .upload = [](int x, int y, int w, int h, const uint16_t*) { rec("upload", {x, y, w, h}); },
    .vram_transfer_out = [](int, int, int, int, uint16_t*) {},
    .set_draw_area = [](int l, int t, int r, int b) {
      s_area[0] = l; s_area[1] = t; s_area[2] = r; s_area[3] = b;
      rec("set_draw_area", {l, t, r, b});
    },
    .get_draw_area = [](int* l, int* t, int* r, int* b) { *l = s_area[0]; *t = s_area[1]; *r = s_area[2]; *b = s_area[3]; },
    .set_draw_offset = [](int x, int y) { rec("set_draw_offset", {x, y}); },
    .wide_set_size = [](int w, int m) { rec("wide_set_size", {w, m}); },
    .wide_set_params = [](int e, int o, int l, int r) {
      rec("wide_set_params", {e, o, l, r});
      // The answer is 1 whatever the arguments, so these tests do not exercise a refusal.
      return 1;
    },
    .wide_select = [](int key) {
      rec("wide_select", {key});
      return 1;
    },
    .wide_deselect = [] {
      rec("wide_deselect", {});
      return 1;
    },
    .wide_fill_rows = nullptr,
    .wide_fill_margins = [](int key, int y, int h, uint16_t c, int sides) {
      rec("wide_fill_margins", {key, y, h, c, sides});
    },
    .render_wide_display = nullptr,
    .wide_dump_full = nullptr,
    .set_pgxp_depths = nullptr,
    .hd_track_event = nullptr,
    .hd_upload = [](int open) { rec("hd_upload", {open}); },
    .draw_wide_rect = nullptr,
};
