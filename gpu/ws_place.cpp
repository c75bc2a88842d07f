// Widescreen placement of 2D content and the wide drawing path's limits (see ws_place.h).
#include "gpu/ws_place.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/bus.h"
#include "geometry/display_geometry.h"
#include "geometry/pgxp.h"
#include "geometry/widescreen_mode.h"
#include "gpu/display_list.h"
#include "gpu/gpu_internal.h"
#include "gpu/gpu_introspect.h"
#include "gpu/gpu_slots.h"
#include "gpu/gpu_state.h"
#include "gpu/packet_probes.h"
#include "gpu/renderer.h"
#include "gpu/ws_services.h"

namespace {

// The lowest and highest packet source address of one frame.
struct FrameRange {
  uint32_t frame, lo, hi;
  int seen;
  void add(uint32_t f, uint32_t a) {
    // A new frame number restarts the range at its first address. A frame that adds nothing leaves
    // the previous frame's range readable.
    if (!seen || frame != f) {
      seen = 1;
      frame = f;
      lo = hi = a;
    }
    if (a < lo) lo = a;
    if (a > hi) hi = a;
  }
};

struct PlaceState {
  // The frame that polygon_seen belongs to; sprite_tag_test clears the flag when the number
  // changes.
  uint32_t gate_frame;
  int polygon_seen;
  FrameRange src;
  FrameRange backdrop;  // the packets the tag test took for backdrop
  // 0 leaves the normal classification in force; other values replace it with debug_match.
  int dbg_mode;
  uint32_t dbg_lo, dbg_hi, dbg_value;
  WsPlaceCounters counters;
};
PlaceState g_place;

// All ones in the source address marks a command with no guest address, so address lookups and
// range tests must ask here first.
bool have_packet() { return g_gpu.gp0_cmd_source_addr != 0xFFFFFFFFu; }
// Mode 2 with a frame the decision widens.
bool wide_frame() { return ws_mode() == 2 && !ws_decide(); }
// Squash mode applies: the ratio is not 1:1 and the frame is not decided native.
bool squash_frame() { return ws_squash_active() && !(ws_mode() != 0 && ws_decide()); }

// Falls back to 240 lines when the display reports no height, so the full-height tests do not pass
// for everything.
int picture_height() {
  DisplayGeometry geo{};
  get_display_geometry(&geo);
  return geo.height ? (int)geo.height : 240;
}

// Squash of x around the anchor a, rounding half away from a.
int squash_x(int x, int a) {
  // Division truncates toward zero, so half the divisor is added with the sign of r. At 3/4 around
  // 0, x = 10 gives (30 + 2) / 4 = 8 and x = -10 gives -8. The 64-bit type keeps the product from
  // overflowing.
  const int64_t num = ws_squash_num(), den = ws_squash_den(), r = (int64_t)x - a;
  return (int)(a + (num * r + (r < 0 ? -den / 2 : den / 2)) / den);
}
int squash_w(int w) {
  const int64_t num = ws_squash_num(), den = ws_squash_den();
  const int64_t v = (num * w + den / 2) / den;
  // A thin element keeps at least one column: at 1/4 a width of 1 would round to 0 and vanish.
  return v < 1 ? 1 : (int)v;
}

// The element covers the whole shown picture, or is large (half the width and a quarter of the height).
bool full_or_large(int x, int y, int w, int h) {
  const int o = ws_split_view_origin_x(), V = ws_split_half_width(), H = picture_height();
  if (x <= o && x + w >= o + V && y <= 0 && y + h >= H) return true;
  // With V = 320 and H = 240, an element wider than 160 and taller than 60 counts as large.
  return w > V / 2 && h > H / 4;
}

// The proportional squash factor l = sqrt((4/3) num / den) when it is below 1 (aspects wider than 16:9).
bool proportional(double* l) {
  // The early returns leave *l unwritten, so callers may read it only after a true result. For num
  // / den = 1/2, s is 0.667 and l about 0.816.
  if (!ws_hud_squash() || ws_mode() == 2) return false;
  const double s = 4.0 / 3.0 * ws_squash_num() / ws_squash_den();
  if (s >= 1.0) return false;
  *l = std::sqrt(s);
  return *l < 1.0;
}

// Bounding box of n vertices.
struct Box {
  int lo_x, hi_x, lo_y, hi_y;
};
// Reads element 0 before the loop, so n must be at least 1. The bounds are the outermost vertex
// coordinates themselves, not one past them.
Box box_of(const int* xs, const int* ys, int n) {
  Box b{xs[0], xs[0], ys[0], ys[0]};
  for (int i = 1; i < n; ++i) {
    b.lo_x = xs[i] < b.lo_x ? xs[i] : b.lo_x;
    b.hi_x = xs[i] > b.hi_x ? xs[i] : b.hi_x;
    b.lo_y = ys[i] < b.lo_y ? ys[i] : b.lo_y;
    b.hi_y = ys[i] > b.hi_y ? ys[i] : b.hi_y;
  }
  return b;
}

// Halves move away from zero on both sides, so positions left and right of an anchor stay
// mirrored: 2.5 gives 3 and -2.5 gives -3.
int round_away(double v) { return (int)(v < 0 ? -std::floor(-v + 0.5) : std::floor(v + 0.5)); }

// A negative value means no split side; the callers add a side offset only when it is 0 or more.
int ui_side() { return g_probes.repeat_index; }

// A set sprite anchor address switches off the shift for every vertex list that comes through
// here.
int shift_of(const int* xs, int n) {
  if (ws_sprite_anchor_addr() != 0) return 0;
  // Only the horizontal extent matters, so xs also stands in for the y list.
  const Box b = box_of(xs, xs, n);
  return ws_site_shift(b.lo_x, b.hi_x - b.lo_x);
}

}  // namespace

// ---- classification -------------------------------------------------------------------------------------
void ws_note_polygon_drawn() {
  // From here on sprite_tag_test stops taking this frame's draws for backdrop, except through its
  // debug and textured-edge paths.
  g_place.polygon_seen = 1;
  ws_note_polygon();
}

void ws_packet_source_range(uint32_t* lo, uint32_t* hi) {
  if (lo) *lo = g_place.src.lo;
  if (hi) *hi = g_place.src.hi;
}

void ws_backdrop_source_range(uint32_t* lo, uint32_t* hi) {
  if (lo) *lo = g_place.backdrop.lo;
  if (hi) *hi = g_place.backdrop.hi;
}

void ws_set_debug_classification(int mode, uint32_t lo, uint32_t hi, uint32_t value) {
  g_place.dbg_mode = mode;
  // Dropping the top three address bits lets mirrored addresses compare equal: 0x80012345 becomes
  // 0x00012345. debug_match masks the packet address the same way.
  g_place.dbg_lo = lo & 0x1FFFFFFF;
  g_place.dbg_hi = hi & 0x1FFFFFFF;
  g_place.dbg_value = value & 0xFFFF;
}

void ws_get_debug_classification(int* mode, uint32_t* lo, uint32_t* hi, uint32_t* value) {
  if (mode) *mode = g_place.dbg_mode;
  if (lo) *lo = g_place.dbg_lo;
  if (hi) *hi = g_place.dbg_hi;
  if (value) *value = g_place.dbg_value;
}

namespace {
bool debug_match(uint32_t op) {
  // Textured means a polygon opcode with bit 2 set, or one of the opcodes 0x64 to 0x67.
  const bool textured = (op >= 0x20 && op <= 0x3F && (op & 4)) || (op >= 0x64 && op <= 0x67);
  const uint32_t src = g_gpu.gp0_cmd_source_addr & 0x1FFFFFFF;
  switch (g_place.dbg_mode) {
    // Both ends are inclusive, but lo must be below hi, so a range left at 0, 0 matches nothing.
    case 1: return have_packet() && g_place.dbg_lo < g_place.dbg_hi && src >= g_place.dbg_lo && src <= g_place.dbg_hi;
    // The upper half of the third packet word holds the palette selector for textured polygons and
    // sprites alike.
    case 2: return textured && (g_gpu.gp0_cmd_buf[2] >> 16) == g_place.dbg_value;
    case 3: return textured && ((g_gpu.gp0_cmd_buf[4] >> 16) & 0x1FF) == (g_place.dbg_value & 0x1FF);
    case 4: return ws_draw_from_tagged_site() != 0;
    case 5: return textured && !ws_draw_from_tagged_site();
    case 6: return textured;
    case 7: return true;
    case 8: return !textured;
    default: return false;
  }
}
}  // namespace

namespace {

int sprite_tag_test(uint32_t f);

}  // namespace

int ws_draw_has_sprite_tag() {
  const uint32_t f = ws_frame();
  // Every packet with an address enters the source range before the test, whatever the result;
  // only those with a nonzero result also enter the backdrop range.
  if (have_packet()) g_place.src.add(f, g_gpu.gp0_cmd_source_addr);
  const int tag = sprite_tag_test(f);
  if (tag && have_packet()) g_place.backdrop.add(f, g_gpu.gp0_cmd_source_addr);
  return tag;
}

namespace {

int sprite_tag_test(uint32_t f) {
  const uint32_t op = g_gpu.gp0_cmd_buf[0] >> 24;
  // A debug mode overrides all the rules below, and its matches are still counted by whether they
  // came from a tagged site.
  if (g_place.dbg_mode) {
    if (!debug_match(op)) return 0;
    ws_count_tag_match(ws_draw_from_tagged_site());
    return 1;
  }
  int scale = 0;
  // Stands before the polygon gate, so textured polygons still get 2 after the frame's first
  // polygon has been drawn.
  if (ws_textured_edges(&scale) && op >= 0x20 && op <= 0x3F && (op & 4)) return 2;
  // The first test to get this far in a new frame opens the gate. Once a polygon is noted, later
  // tests in that frame return 0, which limits backdrops to what is drawn before the polygons.
  if (g_place.gate_frame != f) {
    g_place.gate_frame = f;
    g_place.polygon_seen = 0;
  } else if (g_place.polygon_seen) {
    return 0;
  }
  return ws_phase_backdrop() ? 1 : ws_draw_from_tagged_site();
}

}  // namespace

int ws_spans_display_centre(int x0, int y0, int x1, int y1, uint32_t colour, int semi_transparent) {
  // Only the low 16 colour bits must be zero, and a semi-transparent rectangle is refused.
  if ((colour & 0xFFFF) != 0 || (semi_transparent & 1) || !wide_frame()) return 0;
  int ox = 0, half = 0, wide = 0, pad = 0;
  if (!ws_split_view_geometry(&ox, &half, &wide, &pad)) return 0;
  DisplayGeometry geo{};
  get_display_geometry(&geo);
  const int c = (int)geo.display_x + (int)geo.width / 2, d = g_gpu.draw_offset_x;
  // The bar must lie within one column of the display centre and cover the full height. For a
  // 640-wide display at x 0, c is 320, so 319 to 321 passes and 318 to 321 does not.
  return x0 + d >= c - 1 && x1 + d <= c + 1 && x0 < x1 && y0 <= 0 && y1 >= (int)geo.height;
}

// ---- squash mode ------------------------------------------------------------------------------------------
int ws_squash_sprite(int* x, int y, int w, int h) {
  // A return of 0 means the sprite is left as it is; otherwise *x is updated and the result is the
  // new width, which is at least 1.
  if (!squash_frame()) return 0;
  int32_t a = 0;
  if (!ws_site_anchor(&a)) {
    // Works on copies, since only x and the width can go back to the caller. The group rule is
    // tried after the site's own anchor and before the split into thirds.
    int sx = *x, sy = y, sw = w, sh = h;
    if (ws_squash_rect(&sx, &sy, &sw, &sh)) {
      *x = sx;
      return sw;
    }
    if (!ws_hud_sprt_squash()) return 0;
    const int64_t o = ws_split_view_origin_x(), V = ws_split_half_width();
    // t is six times the element's centre relative to o, which avoids fractions. The thirds of the
    // view pick its left edge, centre or right edge as anchor: with o = 0 and V = 320, x = 20 and
    // w = 40 give t = 240, below 640, so the anchor is 0.
    const int64_t t = 6 * (int64_t)*x + 3 * (int64_t)w - 6 * o;
    a = (int32_t)(t < 2 * V ? o : (t > 4 * V ? o + V : o + V / 2));
  }
  *x = squash_x(*x, a);
  return squash_w(w);
}

int ws_squash_rect(int* x, int* y, int* w, int* h) {
  // Every return of 0 happens before the first write, so the caller's rectangle is then unchanged.
  // Tagged sites, elements covering the picture and draws outside a UI group end this way.
  if (*w <= 0 || ws_draw_from_tagged_site()) return 0;
  if (full_or_large(*x, *y, *w, *h)) return 0;
  const UiGroupItem* g = ws_ui_group_record();
  if (!g) return 0;
  const int s = ui_side();
  double l;
  if (proportional(&l)) {
    // Height shrinks by l and width by the ratio times l. For a ratio of 1/2, an offset of 100
    // from the anchor becomes 41 across and 82 down.
    const double k = (double)ws_squash_num() / ws_squash_den() * l;
    // Both edges are rounded and the width is taken from their difference, so neighbours that
    // share an edge still meet after scaling.
    int left = g->anchor + round_away((*x - g->anchor) * k);
    int right = g->anchor + round_away((*x + *w - g->anchor) * k);
    const int top = g->v_anchor + round_away((*y - g->v_anchor) * l);
    const int bottom = g->v_anchor + round_away((*y + *h - g->v_anchor) * l);
    if (s >= 0) {
      const int off = ws_split_side_offset(s);
      left += off;
      right += off;
    }
    *x = left;
    *w = right - left < 1 ? 1 : right - left;
    *y = top;
    *h = bottom - top < 1 ? 1 : bottom - top;
  } else {
    *x = squash_x(*x, g->anchor) + (s >= 0 ? ws_split_side_offset(s) : 0);
    *w = squash_w(*w);
  }
  ++g_place.counters.transforms;
  return 1;
}

namespace {
void squash_vertices(int* xs, int* ys, int n, bool axis_quad) {
  if (ws_draw_from_tagged_site()) return;
  // Only an axis-aligned quad is exempted for its size; slanted quads and triangles go on to the
  // group test whatever they cover.
  if (n == 4 && axis_quad) {
    const Box b = box_of(xs, ys, 4);
    if (full_or_large(b.lo_x, b.lo_y, b.hi_x - b.lo_x, b.hi_y - b.lo_y)) return;
  }
  const UiGroupItem* g = ws_ui_group_record();
  if (!g) return;
  const int s = ui_side(), V = ws_split_half_width();
  double l;
  const bool prop = proportional(&l);
  const double k = prop ? (double)ws_squash_num() / ws_squash_den() * l : 0.0;
  for (int i = 0; i < n; ++i) {
    if (prop) {
      xs[i] = g->anchor + round_away((xs[i] - g->anchor) * k);
      ys[i] = g->v_anchor + round_away((ys[i] - g->v_anchor) * l);
    } else {
      xs[i] = squash_x(xs[i], g->anchor);
    }
    // Triangles and axis-aligned quads move from the view's centre to the centre of their half:
    // with V = 320, side 0 moves by 80 - 160 = -80 and side 1 by +80. Other quads use the common
    // side offset.
    if (s >= 0) xs[i] += (n == 3 || axis_quad) ? (s ? V * 3 / 4 : V / 4) - V / 2 : ws_split_side_offset(s);
  }
  ++g_place.counters.transforms;
}
}  // namespace

void ws_squash_polygon(int xs[3], int ys[3]) { squash_vertices(xs, ys, 3, false); }
void ws_adjust_quad_pair(int xs[4], int ys[4]) { squash_vertices(xs, ys, 4, is_axis_aligned_quad(xs, ys) != 0); }

// ---- native wide mode ----------------------------------------------------------------------------------------
int ws_site_shift(int min_x, int width) {
  // Returns one offset for the whole element: -E in the left third, +E in the right third, 0 in
  // the middle. The thirds use the same centre test as ws_squash_sprite.
  if (!wide_frame()) return 0;
  const int64_t E = ws_extra_columns();
  if (E <= 0) return 0;
  const uint32_t src = g_gpu.gp0_cmd_source_addr;
  // Without the corner option, only packets whose address lies in the left HUD range can move.
  const bool candidate = ws_hud_corners() || (have_packet() && ws_in_left_hud_range(src));
  if (!candidate) return 0;
  if (ws_sprite_anchor_addr() != 0 && !ws_tag_rects() && ws_draw_from_tagged_site()) return 0;
  const int64_t o = ws_split_view_origin_x(), V = ws_split_half_width();
  const int64_t t = 6 * (int64_t)min_x + 3 * (int64_t)width - 6 * o;
  return t < 2 * V ? (int)-E : (t > 4 * V ? (int)E : 0);
}

void ws_shift_rect(int xs[2]) {
  // One offset for all vertices keeps the element's shape and width; the order of the two edges
  // does not matter.
  const int d = shift_of(xs, 2);
  for (int i = 0; i < 2; ++i) xs[i] += d;
}
void ws_shift_triangle(int xs[3]) {
  const int d = shift_of(xs, 3);
  for (int i = 0; i < 3; ++i) xs[i] += d;
}
void ws_shift_vertices(int xs[4]) {
  const int d = shift_of(xs, 4);
  for (int i = 0; i < 4; ++i) xs[i] += d;
}

void ws_widen_fullscreen_rect(int* x, int y, int* w, int h) {
  if (!wide_frame()) return;
  const int E = ws_extra_columns();
  int ox = 0, half = 0, wide = 0, pad = 0;
  // Without split-view geometry the picture is taken to start at column 0.
  const int o = ws_split_view_geometry(&ox, &half, &wide, &pad) ? ox : 0;
  const int V = ws_split_half_width();
  // A rectangle covering the view grows by E on both sides: x = 0, w = 320 and E = 53 become x =
  // -53, w = 426.
  if (o >= *x && *x + *w >= o + V && y <= 0 && y + h >= picture_height()) {
    *x -= E;
    *w += 2 * E;
  }
}

void ws_widen_edges(int xs[4], int ys[4]) {
  const int64_t E = ws_extra_columns();
  if (!ws_backdrop_widening() || !wide_frame() || E <= 0) return;
  const int64_t o = ws_split_view_origin_x(), V = ws_split_half_width();
  if (V <= 0) return;
  const Box b = box_of(xs, ys, 4);
  // The quad must reach within 24 columns of both view edges and be at least 64 lines high, so
  // backdrops drawn slightly short of the edge still qualify.
  if (!(b.lo_x <= o + 24 && b.hi_x >= o + V - 24 && b.hi_y - b.lo_y >= 64)) return;
  for (int i = 0; i < 4; ++i) {
    // Each vertex must sit within 24 of a vertical and a horizontal side of the box. All four are
    // checked before any is moved, so a rejected shape stays whole.
    const bool edge_x = xs[i] - b.lo_x <= 24 || b.hi_x - xs[i] <= 24;
    const bool edge_y = ys[i] - b.lo_y <= 24 || b.hi_y - ys[i] <= 24;
    if (!edge_x || !edge_y) return;
  }
  const int64_t c = o + V / 2;
  for (int i = 0; i < 4; ++i) {
    const int64_t r = xs[i] - c;
    // Scales around the view centre by (V + 2E) / V with rounding. For o = 0, V = 320 and E = 53,
    // x = 0 becomes -53 and x = 320 becomes 373.
    xs[i] = (int)(c + (r * (V + 2 * E) + (r < 0 ? -V / 2 : V / 2)) / V);
  }
}

void ws_scale_tagged_quad(int xs[4]) {
  const float s = ws_current_quad_scale();
  if (s == 1.0f) return;
  int lo = xs[0], hi = xs[0];
  for (int i = 1; i < 4; ++i) lo = std::min(lo, xs[i]), hi = std::max(hi, xs[i]);
  // Scaling around the middle of the extent keeps the quad centred: 100 to 200 at 0.5 becomes 125
  // to 175.
  const double c = (double(lo) + double(hi)) / 2.0;
  for (int i = 0; i < 4; ++i) xs[i] = int(std::lround(c + (xs[i] - c) * double(s)));
}

// ---- wide drawing path -------------------------------------------------------------------------------------------
void ws_wide_view(int out[5]) {
  // Both sides get the same number of extra columns, or 0 when the frame is not widened.
  const int e = wide_frame() ? ws_extra_columns() : 0;
  out[0] = out[1] = e;
  out[2] = out[3] = out[4] = 0;
}

void ws_packet_vertex_record(int out[5]) { ws_wide_view(out); }

void ws_wide_clip_x(int* out_left, int* out_right) {
  const int left = (int)g_gpu.draw_area_left;
  int l = left, r = (int)g_gpu.draw_area_right;
  if (ws_mode() == 2 && !ws_decide()) {
    int x = 0;
    // Only a drawing area that is, or recently was, a displayed buffer is widened. Off-screen
    // targets keep their clip, since drawing past it would reach neighbouring VRAM.
    bool shown = ws_split_view_area_check(&x) != 0 || ws_drawing_to_display(&x) != 0;
    // At most four history entries are read, however high the count is.
    const uint32_t n = g_gpu.display_area_history_count > 4 ? 4 : g_gpu.display_area_history_count;
    for (uint32_t i = 0; i < n && !shown; ++i) shown = g_gpu.display_area_history[i] == g_gpu.draw_area_left;
    const int E = ws_extra_columns();
    if (shown && E > 0) {
      const int V = ws_split_half_width();
      // The clip can grow but never shrink. The right bound is inclusive, hence the -1: left 0, V
      // = 320 and E = 53 give -53 to 372.
      if (left - E < l) l = left - E;
      if (left + V + E - 1 > r) r = left + V + E - 1;
    }
  }
  *out_left = l;
  *out_right = r;
}

int ws_outside_wide_clip(const int xs[3], const int ys[3]) {
  int l, r;
  ws_wide_clip_x(&l, &r);
  const Box b = box_of(xs, ys, 3);
  // Clip bounds and vertex bounds are both inclusive, so a triangle that just touches a border is
  // kept.
  return b.hi_x < l || b.lo_x > r || b.hi_y < (int)g_gpu.draw_area_top || b.lo_y > (int)g_gpu.draw_area_bottom;
}

int ws_rect_outside_wide_clip(int x, int y, int w, int h) {
  if (w <= 0 || h <= 0) return 1;
  int l, r;
  ws_wide_clip_x(&l, &r);
  // x + w and y + h are one past the rectangle, so equality on those sides already means outside,
  // unlike in the triangle test.
  return l >= x + w || r < x || (int)g_gpu.draw_area_top >= y + h || (int)g_gpu.draw_area_bottom < y;
}

namespace {
// The vertex word k of the current polygon passes the precise-position test.
bool vertex_rescued(int k) {
  const uint32_t op = g_gpu.gp0_cmd_buf[0] >> 24;
  // Words per vertex: the position, plus a texel word for bit 2 and a colour word for bit 4 of the
  // opcode. For 0x34 the stride is 3, so vertex 2 is word 7.
  const int stride = ((op & 0x04) ? 2 : 1) + ((op & 0x10) ? 1 : 0);
  const int index = stride * k + 1;
  if (index >= 12) return false;
  const uint32_t word = g_gpu.gp0_cmd_buf[index];
  int x, y;
  gpu_vertex_decode(word, &x, &y);
  int32_t px, py;
  uint16_t z;
  if (!lookup_precise_depth(g_gpu.gp0_cmd_source_addr + 4u * (uint32_t)index, word, &px, &py, &z) || z == 0)
    return false;
  // The whole part of the precise y must equal the packet's y. The range ends are refused, because
  // a clamped y looks the same as a real one there.
  if (y != (py >> 16) || y == -1024 || y == 1023) return false;
  if (px < -0xFFFFFFF || px > 0xFFFFFFF) return false;
  // x must match as well, except at the ends of its range, where a precise position further out is
  // accepted as the unclamped one.
  return x == (px >> 16) || (x == -1024 && px < -0x3FF0000) || (x == 1023 && px > 0x3FEFFFF);
}
}  // namespace

int ws_fits_primitive_limits(const int xs[4], const int ys[4], int i, int j) {
  // The triangle is always vertices i, 1 and j. The result is 0 when it is within the limits or
  // all three vertices pass the precise test, and 1 when it is too large and cannot be rescued.
  if (!gpu_primitive_too_large(xs[i], ys[i], xs[1], ys[1], xs[j], ys[j])) return 0;
  if (!gpu_get_projection_correction(nullptr) || !wide_frame() || ws_extra_columns() <= 0 ||
      renderer_get_id() != kRendererOpenGL || !have_packet())
    return 1;
  return vertex_rescued(i) && vertex_rescued(1) && vertex_rescued(j) ? 0 : 1;
}

// The OpenGL back end's projected-polygon operation (vertices of eight components: homogeneous x,
// y, w, texel u, v, colour r, g, b); absent when the back end is not linked in.
constexpr int kProjComponents = 8;
// Weak, so its address is null when nothing defines it; ws_precise_wide_draw tests that before
// calling.
void projected_oversize(const double* vertices, int page, int clut_x, int clut_y, int raw, int semi, int weights)
    __attribute__((weak));

int ws_precise_wide_draw() {
  // Returns 1 once the whole polygon has been submitted and 0 when nothing was drawn. All vertices
  // are gathered first, so a missing projection never leaves half a quad drawn.
  if (!gpu_get_projection_correction(nullptr) || !wide_frame() || ws_extra_columns() < 1 ||
      renderer_get_id() != kRendererOpenGL || !projected_oversize || !have_packet())
    return 0;
  const uint32_t* w = g_gpu.gp0_cmd_buf;
  const uint32_t op = w[0] >> 24;
  const int n = (op & 0x08) ? 4 : 3;
  // Counts a texel word for every vertex, so the command must be a textured polygon.
  const int stride = (op & 0x10) ? 3 : 2;
  double v[4][kProjComponents];
  bool needed = false;
  for (int k = 0; k < n; ++k) {
    const int index = 1 + stride * k;
    if (index + 1 >= 12) return 0;
    const uint32_t word = w[index];
    float p[4];
    if (!pgxp_read_projection(g_gpu.gp0_cmd_source_addr + 4u * (uint32_t)index, word, p)) return 0;
    int x, y;
    gpu_vertex_decode(word, &x, &y);
    // One vertex at the end of the coordinate range, or with p[2] reaching p[3], is enough to send
    // the whole polygon this way.
    if (p[2] >= p[3] || x == -1024 || x == 1023 || y == -1024 || y == 1023) needed = true;
    // Homogeneous position in drawing coordinates (the draw offset scaled by w), texel, colour.
    const double z = p[2];
    // With shading, each vertex's colour word comes just before its position; otherwise all share
    // word 0. The masks below drop the command byte in the top bits.
    const uint32_t colour = (op & 0x10) ? w[index - 1] : w[0];
    const uint32_t uv = w[index + 1];
    v[k][0] = double(p[0]) + double(g_gpu.draw_offset_x) * z;
    v[k][1] = double(p[1]) + double(g_gpu.draw_offset_y) * z;
    v[k][2] = z;
    v[k][3] = double(uv & 0xFF);
    v[k][4] = double((uv >> 8) & 0xFF);
    v[k][5] = double(colour & 0xFF) / 255.0;
    v[k][6] = double((colour >> 8) & 0xFF) / 255.0;
    v[k][7] = double((colour >> 16) & 0xFF) / 255.0;
  }
  if (!needed) return 0;
  // The palette sits above the first vertex's texel and the page above the second's, which is word
  // 4 for stride 2 and word 5 for stride 3.
  const uint32_t palette = w[2] >> 16, page_word = w[1 + stride + 1] >> 16;
  const int page = int(page_word & 0x1FF);
  // The palette column counts in units of 16: 0x7812 gives x = 18 * 16 = 288 and y = 480.
  const int clut_x = int(palette & 0x3F) * 16, clut_y = int((palette >> 6) & 0x1FF);
  const int raw = (op & 0x01) ? 1 : 0;
  // -1 stands for an opaque polygon, since 0 to 3 are all valid blend modes.
  const int semi = (op & 0x02) ? int((page_word >> 5) & 3) : -1;
  double tri[3][kProjComponents];
  std::memcpy(tri, v, sizeof tri);
  projected_oversize(&tri[0][0], page, clut_x, clut_y, raw, semi, 1);
  if (n == 4) {
    std::memcpy(tri, v[1], sizeof tri);  // vertices 1, 2, 3
    projected_oversize(&tri[0][0], page, clut_x, clut_y, raw, semi, 1);
  }
  ++g_place.counters.precise_wide_draws;
  return 1;
}

namespace {
// Record layout of a triangle in the precision tracker's ring (PgxpTriRecord::data): per vertex
// x16, y16 (int32) and depth (uint16), then the command byte, the frame (uint32) and the packet's
// guest address (uint32), then per vertex its packet word (uint32), then per vertex one byte: the
// word's index in the packet (bits 0-3), the lookup result (bits 4-5: 0 none, 1 screen table,
// 2 shadow) and whether the vertex took a precise position (bit 6); little-endian, 54 bytes.
void push_triangle_record(const int32_t x16[3], const int32_t y16[3], const uint16_t z[3], const uint32_t word[3],
                          const uint8_t info[3]) {
  PgxpTriRecord r{};
  uint8_t* d = r.data;
  for (int k = 0; k < 3; ++k) {
    // Copied with memcpy because the packed fields are not aligned: the second vertex starts at
    // byte 10.
    std::memcpy(d, &x16[k], 4);
    std::memcpy(d + 4, &y16[k], 4);
    std::memcpy(d + 8, &z[k], 2);
    d += 10;
  }
  *d++ = static_cast<uint8_t>(g_gpu.gp0_cmd_buf[0] >> 24);
  const uint32_t frame = ws_frame(), address = g_gpu.gp0_cmd_source_addr;
  std::memcpy(d, &frame, 4);
  std::memcpy(d + 4, &address, 4);
  d += 8;
  for (int k = 0; k < 3; ++k, d += 4) std::memcpy(d, &word[k], 4);
  for (int k = 0; k < 3; ++k) *d++ = info[k];
  pgxp_tri_ring_push(r);
}
}  // namespace

// The OpenGL back end's frame-generation side; absent when the back end is not linked in.
int frame_generation_enabled() __attribute__((weak));
void gl_capture_vertices(const int32_t a[3], const int32_t b[9], const int32_t c[3], const int32_t x[3],
                         const int32_t y[3]) __attribute__((weak));

namespace {
// The view-space sources of the triangle's vertices, found by their packed screen positions in
// the vertex cache, go to the back end's vertex capture with the positions the triangle is drawn
// at. The cache lives exactly while the back end captures vertices.
void capture_vertices(const int index[3], const int xs[3], const int ys[3]) {
  // Both weak functions must be present before either is used; otherwise capture counts as off.
  const int want = frame_generation_enabled && gl_capture_vertices ? frame_generation_enabled() : 0;
  if (vertex_cache_allocated() != want) vertex_cache_enable(want);
  // Asks again after enabling, since the cache may still not be allocated.
  if (!want || !vertex_cache_allocated()) return;
  PgxpCacheRecord found[3][2];
  int count[3];
  for (int k = 0; k < 3; ++k) {
    const uint32_t word = index[k] >= 0 && index[k] < 12 ? g_gpu.gp0_cmd_buf[index[k]] : 0;
    count[k] = vertex_cache_lookup(word, found[k]);
  }
  // Zeroed, so a vertex with no source, or with two that cannot be told apart, is sent as zeros.
  PgxpCacheRecord chosen[3]{};
  for (int k = 0; k < 3; ++k) {
    if (count[k] == 1) chosen[k] = found[k][0];
    if (count[k] != 2) continue;
    // Two sources at this pixel: the one drawn from the call site of a vertex that has a single
    // source, else the one nearer in depth to the first such vertex.
    int first = -1, pick = -1;
    // A key shared with any single-source vertex wins; `first` is kept for the depth comparison
    // when no key matches.
    for (int j = 0; j < 3 && pick < 0; ++j) {
      if (j == k || count[j] != 1) continue;
      if (first < 0) first = j;
      for (int r = 0; r < 2 && pick < 0; ++r)
        if (found[k][r].key == found[j][0].key) pick = r;
    }
    if (pick < 0 && first >= 0) {
      const int64_t z = found[first][0].z;
      const int64_t d0 = found[k][0].z - z, d1 = found[k][1].z - z;
      // Equal distances choose source 0. With a reference depth of 1000, sources at 1100 and 950
      // are 100 and 50 away, so source 1 is taken.
      pick = (d1 < 0 ? -d1 : d1) < (d0 < 0 ? -d0 : d0) ? 1 : 0;
    }
    if (pick >= 0) chosen[k] = found[k][pick];
  }
  int32_t ids[3], view[9], h[3], x[3], y[3];
  for (int k = 0; k < 3; ++k) {
    ids[k] = static_cast<int32_t>(chosen[k].hash);
    view[3 * k] = chosen[k].x, view[3 * k + 1] = chosen[k].y, view[3 * k + 2] = chosen[k].z;
    h[k] = static_cast<int32_t>(chosen[k].h);
    x[k] = xs[k], y[k] = ys[k];
  }
  gl_capture_vertices(ids, view, h, x, y);
}
}  // namespace

void ws_wide_polygon(int i0, int i1, int i2, const int xs[3], const int ys[3]) {
  // The indices name packet words, while xs and ys are the final drawing positions, with offset
  // and placement already added.
  const int index[3] = {i0, i1, i2};
  if (renderer_get_id() == kRendererOpenGL) {
    // Native-wide placement can stretch a triangle past the console's primitive limits.
    if (ws_mode() == 2) {
      const int w = std::max({xs[0], xs[1], xs[2]}) - std::min({xs[0], xs[1], xs[2]});
      const int h = std::max({ys[0], ys[1], ys[2]}) - std::min({ys[0], ys[1], ys[2]});
      // Called with 0 as well, so an earlier oversize triangle's flag does not stay on for this
      // one.
      renderer_gl_note_oversize_triangle(w > 1023 || h > 511 ? 1 : 0);
    }
    capture_vertices(index, xs, ys);
  }
  const bool geometry = get_geometry_correction() != 0;
  const bool projection = gpu_get_projection_correction(nullptr) != 0;
  if (!geometry && !projection) return;  // the renderer never holds precise vertices here
  const bool rescue = projection && wide_frame() && ws_extra_columns() > 0;
  int32_t x16[3], y16[3];
  uint16_t z[3];
  uint32_t words[3];
  uint8_t info[3];
  int precise = 0;
  bool any = false;
  for (int k = 0; k < 3; ++k) {
    const uint32_t word = index[k] >= 0 && index[k] < 12 ? g_gpu.gp0_cmd_buf[index[k]] : 0;
    const uint32_t address = have_packet() ? g_gpu.gp0_cmd_source_addr + 4u * (uint32_t)index[k] : 0xFFFFFFFFu;
    int x, y;
    gpu_vertex_decode(word, &x, &y);
    // Whole-pixel 16.16 position, which stays in use if no precise one is found.
    x16[k] = x * 65536;
    y16[k] = y * 65536;
    z[k] = 0;
    words[k] = word;
    int result = 0;
    bool found = false;
    if (geometry) {
      int32_t px, py;
      uint16_t pz;
      if ((result = pgxp_lookup_vertex(address, word, x, y, &px, &py, &pz)) != 0) {
        x16[k] = px;
        y16[k] = py;
        z[k] = pz;
        found = true;
      }
    }
    // The lookup above compares against the packet's clamped x, so a vertex at either end of the
    // range gets a second try by depth.
    if (rescue && have_packet() && (x == -1024 || x == 1023)) {
      int32_t px, py;
      uint16_t pz;
      // Accepted only if y agrees and x lies truly beyond the clamp: below -1024.0 for a packet x
      // of -1024, or at least 1024.0 for 1023.
      if (lookup_precise_depth(address, word, &px, &py, &pz) && pz != 0 && (py >> 16) == y &&
          px >= -0xFFFFFFF && px <= 0xFFFFFFF && (x == -1024 ? px < -0x4000000 : px > 0x3FFFFFF)) {
        x16[k] = px;
        // A y already supplied by the first lookup is kept; only x and the depth are replaced.
        if (!found) y16[k] = py;
        z[k] = pz;
        found = true;
        gpu_count_projection_vertices(1);
      }
    }
    precise += found ? 1 : 0;
    any = any || found;
    // Word index 4, lookup result 2 and a precise position give 0x04 | 0x20 | 0x40 = 0x64.
    info[k] = uint8_t((index[k] & 15) | (result & 3) << 4 | (found ? 0x40 : 0));
    // The renderer draws at the caller's position: carry the offset and placement the caller added.
    x16[k] += (xs[k] - x) * 65536;
    y16[k] += (ys[k] - y) * 65536;
  }
  // Runs after the offsets are added, so the record holds the positions the triangle is drawn at.
  if (geometry) {
    pgxp_count_triangle(precise);
    push_triangle_record(x16, y16, z, words, info);
  }
  if (any) {
    // One precise vertex is enough; the others go along at their whole-pixel positions.
    renderer_set_pgxp_vertices(1, x16[0], y16[0], x16[1], y16[1], x16[2], y16[2]);
  } else {
    // Switches precise vertices off explicitly, so the previous triangle's positions are not
    // applied to this one.
    renderer_set_pgxp_vertices(0, 0, 0, 0, 0, 0, 0);
  }
}

// ---- debug server -------------------------------------------------------------------------------------------------
WsPlaceCounters ws_place_counters() { return g_place.counters; }

// Besides the counters, this clears both address ranges, the polygon gate and any debug
// classification.
void ws_place_reset() { g_place = PlaceState{}; }
