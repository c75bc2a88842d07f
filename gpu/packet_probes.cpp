// Packet-level widescreen probes (see packet_probes.h), in the order the packet completer runs
// them: the shaded-polygon mark, the native-wide record with margin fill and wide parameters, the
// primitive trace, the overhang count, the backdrop grid and the split-screen repeat.
#include "gpu/packet_probes.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "geometry/display_geometry.h"
#include "gpu/display_list.h"
#include "gpu/gpu_introspect.h"
#include "gpu/gpu_state.h"
#include "gpu/renderer.h"
#include "gpu/ws_services.h"

// Each packet given to gpu_probe_and_execute may change the activity mark and the renderer's wide
// parameters; primitives (0x20 to 0x7F) are also traced, tested for overhang and offered to the
// backdrop grid. Execution comes last, because the wide parameters must be in place for it. The
// probes share g_probes and notice a new frame by comparing its stamps with the current frame
// number, so a grid still open at the end of a frame is judged only when a later frame's first
// primitive arrives.
PacketProbes g_probes;

namespace {

// Rounds towards minus infinity where C++ division rounds towards zero, because grid offsets can
// be negative: -5 by 8 gives -1 here, not 0. b must not be 0.
inline int floor_div(int a, int b) {
  const int q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// The 240 fallback matters to grid_setup: a height of 0 would give a band height of 0, by which it
// then divides.
int display_height() {
  DisplayGeometry geo{};
  get_display_geometry(&geo);
  return geo.height ? static_cast<int>(geo.height) : 240;
}

bool native_wide_frame() { return ws_native_wide_active() != 0; }

// ---- 1. Shaded-polygon mark ----

void shaded_mark(uint32_t op, uint32_t frame) {
  if (frame != g_probes.mark_frame) {
    g_probes.shaded_mark = 0;
    g_probes.mark_frame = frame;
  }
  if (op >= 0x30 && op <= 0x3F) {
    g_probes.shaded_mark = 1;
    g_probes.last_3d_frame = frame;
  }
}

// ---- 2. Native-wide record, margin fill and wide parameters ----

bool display_left_known(uint32_t left) {
  const uint32_t n = g_gpu.display_area_history_count > 4 ? 4 : g_gpu.display_area_history_count;
  for (uint32_t i = 0; i < n; ++i)
    if (g_gpu.display_area_history[i] == left) return true;
  return false;
}

void packet_wide_work(uint32_t op, uint32_t frame) {
  const bool window = g_gpu_ws.vb_window_size != 0;
  // Leaving here skips renderer_wide_set_params too, so the renderer keeps the parameters of the
  // last packet that got through.
  if (!g_gpu_ws.split_columns[0] && !window) return;
  const int W = ws_split_half_width();
  // a. The wide record: extra columns, then x offset, left clip, right margin.
  int rec[5];
  ws_packet_vertex_record(rec);
  const bool wide_on = g_gpu_ws.split_columns_complete && native_wide_frame() && W <= 384;
  // b. Margin fill of the rows a displayed buffer is drawn into.
  if (op >= 0x20 && op < 0x80 && ws_mode() == 2 && ws_decide() == 0 && W <= 384 &&
      (g_gpu_ws.split_columns_complete || window)) {
    const uint32_t top = g_gpu.draw_area_top;
    bool due;
    // With a window, rows starting at this top are filled once per value of bg2d_generations;
    // otherwise once per frame, and only for a packet with a left clip or right margin.
    if (window) {
      due = top <= 511 && g_probes.fill_gen[top & 511] != g_probes.bg2d_generations + 1;
    } else {
      due = (rec[3] != 0 || rec[4] != 0) && top <= 511 && g_probes.fill_frame[top & 511] != frame + 1;
    }
    if (due && top <= 511 && display_left_known(g_gpu.draw_area_left)) {
      g_probes.fill_frame[top] = frame + 1;
      g_probes.fill_gen[top] = g_probes.bg2d_generations + 1;  // + 1: a zeroed table holds no generation
      // The key is the draw area's left edge. The bottom row is inclusive, so rows 16 to 255 make
      // a count of 240.
      renderer_wide_fill_margins(static_cast<int>(g_gpu.draw_area_left), static_cast<int>(top),
                                 static_cast<int>(g_gpu.draw_area_bottom) - static_cast<int>(top) + 1, 0, 3);
    }
  }
  // c. Wide parameters of the packet.
  int p[3] = {rec[2], rec[3], rec[4]};
  // Drops the top three address bits, so 0x80012340 and 0x00012340 compare as the same place in
  // the excluded range, whose end is exclusive.
  const uint32_t src = g_gpu.gp0_cmd_source_addr & 0x1FFFFFFF;
  int side = 0;
  const bool excluded = native_wide_frame() && g_gpu_ws.excluded_start < g_gpu_ws.excluded_end &&
                        src >= g_gpu_ws.excluded_start && src < g_gpu_ws.excluded_end;
  if (excluded || (ws_site_record(&side) && !(window && ws_draw_from_tagged_site()))) p[0] = p[1] = p[2] = 0;
  renderer_wide_set_params(wide_on ? 1 : 0, p[0], p[1], p[2]);
}

// ---- 4. Overhang count ----

void overhang(uint32_t op, uint32_t frame) {
  if (op < 0x20 || op > 0x3F || ws_draw_from_tagged_site()) return;
  // Words per vertex: the position, plus a colour if shaded, plus a texture coordinate if
  // textured. The first colour sits in the command word, so positions start at word 1: opcode 0x3C
  // has stride 3 and four vertices, at words 1, 4, 7 and 10.
  const int stride = 1 + ((op & 0x10) ? 1 : 0) + ((op & 0x04) ? 1 : 0);
  const int nv = (op & 0x08) ? 4 : 3;
  int lo = 0x7FFFFFFF, hi = static_cast<int>(0x80000000u);
  for (int k = 0; k < nv; ++k) {
    int x, y;
    ws_vertex_site_offset(g_gpu.gp0_cmd_buf[1 + k * stride], &x, &y);
    if (x < lo) lo = x;
    if (x > hi) hi = x;
  }
  const int W = ws_split_half_width();
  if (!(lo < -24 || hi > W + 24)) return;
  const int f = static_cast<int>(frame);
  // The first overhanging polygon of a frame closes the older count; ovh_prims takes it only if it
  // belongs to the frame just before, else 0.
  if (g_probes.ovh_count_frame != f) {
    g_probes.ovh_prims = g_probes.ovh_count_frame == f - 1 ? g_probes.ovh_count : 0;
    g_probes.ovh_count = 1;
    g_probes.ovh_count_frame = f;
    return;
  }
  ++g_probes.ovh_count;
  // The fourth overhanging polygon qualifies the frame, once. ws_note_overhang needs the previous
  // frame to have qualified too, so a single such frame has no effect on the decision.
  if (g_probes.ovh_count > 3 && g_probes.ovh_recorded_frame != f) {
    if (g_probes.ovh_recorded_frame == f - 1) {
      g_probes.last_ovh_frame = f;
      ws_note_overhang();  // the decision's activity test keeps such frames wide
    }
    g_probes.ovh_recorded_frame = f;
  }
}

// ---- 5. Backdrop grid ----

// The decision (ws_decide) reads the detector's veto as of its last evaluation.
void publish_veto() {
  const BackdropResults& r = g_probes.grid.res;
  ws_set_backdrop_veto(r.veto_flag, static_cast<uint32_t>(r.eval_frame), static_cast<uint32_t>(r.veto_frame));
}

// The stamps of -1000 keep a first short frame outside the six-frame veto window, and frame -1
// makes the next primitive set up a new grid.
void grid_clear() {
  BackdropGrid& g = g_probes.grid;
  std::memset(&g, 0, sizeof g);
  g.frame = -1;
  g.min_x = 0x7FFFFFFF;
  g.max_x = static_cast<int>(0x80000000u);
  g.res.last_short = -1000;
  g.res.veto_frame = -1000;
  publish_veto();
}

void grid_measure(int frame) {
  BackdropGrid& g = g_probes.grid;
  BackdropResults& r = g.res;
  if (g.count <= 0 || g.e <= 0 || g.l <= 0 || g.H <= 0) return;
  // Columns of the normal picture, rounded as grid_mark rounds a sprite from 0 to l. With l = 320
  // and e = 53, x0 is -53 and these are columns 7 to 46 of 54; the rest are margins.
  const int cw0 = std::max(0, floor_div(3 - g.x0, 8));
  const int cw1 = std::min(g.ncols, floor_div(g.l - g.x0 + 3, 8));
  // A shift by 32 would be undefined, so a full set of bands gets its mask directly.
  const uint32_t m = g.nbands > 31 ? 0xFFFFFFFFu : ((1u << g.nbands) - 1);
  int covered = 0;
  int band_cols[32] = {};
  for (int c = cw0; c < cw1; ++c) {
    const uint32_t bits = g.masks[c] & m;
    covered += std::popcount(bits);
    for (int b = 0; b < 32 && b < g.nbands; ++b)
      if (bits & (1u << b)) ++band_cols[b];
  }
  r.eval_frame = frame;
  r.rects = g.count;
  r.x_min = g.min_x;
  r.x_max = g.max_x;
  r.reveal = g.e;
  ++r.evaluations;
  const int width = cw1 > cw0 ? cw1 - cw0 : 0;
  const int cells = g.nbands * width;
  r.canon_pct = cells ? covered * 100 / cells : 0;
  // Under 90 percent coverage the sprites do not count as a backdrop, so neither the short-frame
  // history nor the veto changes.
  if (cells == 0 || covered * 100 < cells * 90) {
    r.full = r.is_short = r.left_pct = r.right_pct = 0;
    return;
  }
  r.full = 1;
  uint32_t B = 0;
  int nb = 0;
  // Margins are judged only in bands the backdrop fills across at least 90 percent of the normal
  // width, so a band it leaves open there is not held against it.
  for (int b = 0; b < 32 && b < g.nbands; ++b)
    if (band_cols[b] * 100 >= width * 90) {
      B |= 1u << b;
      ++nb;
    }
  bool uncovered = false;
  auto margin_pct = [&](int c0, int c1) {
    int got = 0, possible = 0;
    for (int c = c0; c < c1; ++c) {
      const uint32_t bits = g.masks[c] & B;
      got += std::popcount(bits);
      possible += nb;
      if (bits != B) uncovered = true;
    }
    return possible ? got * 100 / possible : 100;
  };
  r.left_pct = margin_pct(0, cw0);
  r.right_pct = margin_pct(cw1, g.ncols);
  // The two extent tests matter only when grid_setup capped the grid; an uncapped one already
  // spans both margins.
  const bool falls_short = uncovered || std::min(g.x0, g.min_x) > -g.e ||
                           std::max(g.x0 + 8 * g.ncols, g.max_x) < g.l + g.e;
  if (falls_short) {
    r.is_short = 1;
    ++r.short_frames;
    // Two short frames at most six apart set the veto: after one at 100, another at 106 does, one
    // at 107 does not. last_short must change after this test, or the frame would be compared with
    // itself.
    if (r.short_frames > 1 && frame <= r.last_short + 6) {
      r.veto_flag = 1;
      r.veto_frame = frame;
    }
    r.last_short = frame;
  } else {
    r.is_short = 0;
  }
}

void grid_evaluate(int frame) {
  grid_measure(frame);
  publish_veto();
}

void grid_setup(int frame, int e) {
  BackdropGrid& g = g_probes.grid;
  g.frame = frame;
  g.l = ws_split_half_width();
  g.H = display_height();
  g.e = e;
  const int s = g.l + 2 * e;
  // masks holds 1024 columns of 8 pixels. A wider span is cut to 8192 pixels centred on the
  // picture.
  if (s > 8192) {
    g.x0 = (g.l - 8192) / 2;
    g.ncols = 1024;
  } else {
    g.x0 = -e;
    g.ncols = (s + 7) / 8;
  }
  // Rounding up keeps the bands within the 32 bits of a mask: height 240 gives 30 bands of 8
  // lines.
  g.t = (g.H + 31) >> 5;
  g.nbands = (g.H + g.t - 1) / g.t;
  g.min_x = 0x7FFFFFFF;
  g.max_x = static_cast<int>(0x80000000u);
  g.count = 0;
  // Only the masks are cleared; res keeps the short-frame history the veto depends on.
  std::memset(g.masks, 0, sizeof g.masks);
  g.active = g.enabled = 1;
}

void grid_mark(uint32_t op) {
  BackdropGrid& g = g_probes.grid;
  if (ws_draw_from_tagged_site() || ws_draw_has_sprite_tag() || ws_packet_is_sprite_record()) return;
  int x, y, w, h;
  ws_vertex_site_offset(g_gpu.gp0_cmd_buf[1], &x, &y);
  switch ((op >> 3) & 3) {
    case 1: w = h = 1; break;
    case 2: w = h = 8; break;
    case 3: w = h = 16; break;
    default:
      // Word 3 holds the size because backdrop passes only textured rectangles, whose word 2 is
      // the texture coordinate.
      w = static_cast<int>(g_gpu.gp0_cmd_buf[3] & 0x3FF);
      h = static_cast<int>((g_gpu.gp0_cmd_buf[3] >> 16) & 0x1FF);
      break;
  }
  if (w <= 0 || h <= 0) return;
  ++g.count;
  g.min_x = std::min(g.min_x, x);
  g.max_x = std::max(g.max_x, x + w);
  const int half_t = (g.t + 1) / 2;
  // A column is marked when the sprite covers its fifth pixel, so small overlaps do not count.
  // With x0 = -53, a 16-pixel sprite at x = 0 marks columns 7 and 8.
  const int c0 = std::max(0, floor_div(x - g.x0 + 3, 8));
  const int c1 = std::min(g.ncols, floor_div(x + w - g.x0 + 3, 8));
  const int b0 = std::max(0, floor_div(y + half_t - 1, g.t));
  const int b1 = std::min(g.nbands, floor_div(y + h + half_t - 1, g.t));
  uint32_t bits = 0;
  for (int b = b0; b < b1 && b < 32; ++b) bits |= 1u << b;
  for (int c = c0; c < c1; ++c) g.masks[c] |= bits;
}

void backdrop(uint32_t op, uint32_t frame) {
  const int e = ws_wide_extra_width() / 2;
  if (ws_mode() != 2 || e <= 0) return;
  BackdropGrid& g = g_probes.grid;
  const int f = static_cast<int>(frame);
  if (g.frame != f) {
    // A frame number that went backwards makes the stored stamps meaningless, so the history is
    // dropped along with the grid.
    if (g.frame > f) {
      grid_clear();
    } else if (g.active && g.enabled) {
      grid_evaluate(g.frame);
    }
    grid_setup(f, e);
  }
  if (!g.enabled) return;
  if (op >= 0x60 && op <= 0x7F && (op & 0x04)) {
    grid_mark(op);
  } else if (op < 0x60) {
    // The first polygon or line ends the backdrop: the grid is judged at once and ignores the rest
    // of the frame.
    g.enabled = 0;
    grid_evaluate(f);
  }
}

// ---- 6. Split-screen repeat ----

bool runs_twice(uint32_t op) {
  const bool quad = (op >= 0x28 && op <= 0x2F) || (op >= 0x38 && op <= 0x3F);
  if (!quad && !(op >= 0x60 && op <= 0x7F)) return false;
  if (!ws_split_enabled() || ws_mode() == 2) return false;
  if (ws_left_view_age() > 8 || ws_right_view_age() > 8) return false;
  if (!ws_split_state_matches() || ws_draw_from_tagged_site()) return false;
  const UiGroupItem* item = ws_ui_group_record();
  return item && item->repeat;
}

}  // namespace

void gpu_probes_reset() {
  std::memset(&g_probes, 0, sizeof g_probes);
  // No packet has been seen yet, so even frame 0 has to count as new.
  g_probes.mark_frame = 0xFFFFFFFFu;
  g_probes.ovh_count_frame = g_probes.ovh_recorded_frame = g_probes.last_ovh_frame = -1000;
  g_probes.repeat_index = -1;
  grid_clear();
}

namespace {
// Runs the reset at static initialisation, since an all-zero g_probes would have repeat_index 0,
// which means a first pass.
struct ProbeDefaults {
  ProbeDefaults() { gpu_probes_reset(); }
} s_probe_defaults;
}  // namespace

// True for up to six frames after the last short frame, provided that frame itself renewed the
// veto; a later isolated short frame ends it.
int gpu_backdrop_veto() {
  const BackdropResults& r = g_probes.grid.res;
  const int f = static_cast<int>(gpu_frame_number());
  return r.veto_flag && r.veto_frame == r.last_short && f <= r.last_short + 6 ? 1 : 0;
}

void gpu_probe_and_execute(uint32_t op) {
  const uint32_t frame = gpu_frame_number();
  shaded_mark(op, frame);
  packet_wide_work(op, frame);
  if (op < 0x20 || op >= 0x80) {
    gpu_execute_command(op);
    return;
  }
  gpu_trace_primitive(op);
  overhang(op, frame);
  backdrop(op, frame);
  if (runs_twice(op)) {
    g_probes.repeat_index = 0;
    gpu_execute_command(op);
    g_probes.repeat_index = 1;
    gpu_execute_command(op);
    g_probes.repeat_index = -1;
    return;
  }
  gpu_execute_command(op);
}
