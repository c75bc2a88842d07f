// Depth reprojection: projection and motion parameters per view and the tag triangles.
#include "framegen/fg_reproject.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "framegen/fg_predict.h"

namespace {

// Turns a recorded frame into tagged triangles and condenses the camera solution into per-view
// numbers. fg_build_tag_triangles walks drawing operations and capture records side by side, lets
// push_record choose a tag for each record, and finally appends the keep triangles of stamp, which
// are meant to lie over the earlier ones, so buffer order matters. The camera tag depends on the
// fourth view parameter being nonzero, as fg_view_projection sets it for a view with usable
// vertices. When the buffer cannot grow, the failure is passed up and the list is emptied.
constexpr float kSmallViewShare = 0.15f;

// Takes corners (x0, y0, x1, y1), unlike operation rectangles, which hold a width and height.
// Inverted, empty or NaN sizes count as area 0.
float rect_area(const float r[4]) {
  const float w = r[2] - r[0], h = r[3] - r[1];
  return w > 0 && h > 0 ? w * h : 0;
}

// Room for all three vertices is made before any is copied, so the count stays a multiple of 3.
// The first 65536 slots hold 21845 triangles; the next one doubles the capacity to 131072.
bool push(FgTagBuffer* b, const FgTagVertex v[3]) {
  if (b->count + 3 > b->capacity) {
    uint32_t cap = b->capacity ? b->capacity : 65536;
    while (cap < b->count + 3) {
      // Stops the doubling well before cap could wrap around 32 bits.
      if (cap > 0x7FFFFFFFu / 2) return false;
      cap *= 2;
    }
    auto* p = static_cast<FgTagVertex*>(std::realloc(b->vertices, size_t(cap) * sizeof(FgTagVertex)));
    // The old block is still valid and still owned by the buffer here, because its pointer has not
    // been overwritten.
    if (!p) return false;
    b->vertices = p, b->capacity = cap;
  }
  std::memcpy(b->vertices + b->count, v, 3 * sizeof(FgTagVertex));
  b->count += 3;
  return true;
}

bool push_flat(FgTagBuffer* b, const float x[3], const float y[3], float wide, uint8_t tag) {
  FgTagVertex v[3];
  // Tag texels are half pixels: x = 10 with a wide offset of 4 lands at 28.
  for (int k = 0; k < 3; ++k) v[k] = {2 * (x[k] + wide), 2 * y[k], 0, float(tag), 0};
  return push(b, v);
}

bool push_rect(FgTagBuffer* b, const float r[4], float wide) {
  const float x0 = r[0], y0 = r[1], x1 = r[0] + r[2], y1 = r[1] + r[3];
  const float ax[3] = {x0, x1, x0}, ay[3] = {y0, y0, y1};
  const float bx[3] = {x1, x1, x0}, by[3] = {y0, y1, y1};
  // The two triangles share one diagonal. If only the second push fails, half a rectangle remains,
  // so the caller has to discard the list.
  return push_flat(b, ax, ay, wide, kFgTagKeep) && push_flat(b, bx, by, wide, kFgTagKeep);
}

// One vertex with an identity is enough to make a record not flat.
bool is_flat(const FgCaptureRecord& r) { return !r.vertex_id[0] && !r.vertex_id[1] && !r.vertex_id[2]; }

bool within(const FgCaptureRecord& r, float w, float h) {
  const float* x = r.screen_x;
  const float* y = r.screen_y;
  const float xw = std::fmax(x[0], std::fmax(x[1], x[2])) - std::fmin(x[0], std::fmin(x[1], x[2]));
  const float yh = std::fmax(y[0], std::fmax(y[1], y[2])) - std::fmin(y[0], std::fmin(y[1], y[2]));
  return xw <= w && yh <= h;
}

// The tag of one captured triangle of the base frame.
bool push_record(FgTagBuffer* b, const FgTagFrame& f, uint32_t i, const FgSolveResult* verdict,
                 const float params[16], float largest) {
  const FgCaptureRecord& r = f.list->records[i];
  const FgVertexPlacement* pl = f.placements ? f.placements + 3 * size_t(i) : nullptr;
  // With a largest view of 320 x 240, a view below about 11520 square pixels counts as small.
  const float small = kSmallViewShare * largest;
  if (pl && verdict) {
    // An object vertex may still follow the camera if the record barely moved by itself. Neighbour
    // and unchanged vertices rule the camera tag out, and the depth limit protects the 1 / z
    // below.
    const int self = fg_record_moved_by_itself(&r, pl);
    bool eligible = true;
    for (int k = 0; k < 3 && eligible; ++k)
      eligible = (pl[k].state == kFgCamera || (pl[k].state == kFgObject && !self)) && r.view_pos[k][2] >= 1;
    // All three vertices must agree on the view, since one triangle is moved by one camera.
    const int view = pl[0].view;
    if (eligible && view >= 0 && view < 4 && pl[1].view == view && pl[2].view == view &&
        uint32_t(view) < verdict->views && params[4 * view + 3] != 0 && verdict->view[view].ok &&
        rect_area(verdict->view[view].view_rect) >= small) {
      FgTagVertex v[3];
      for (int k = 0; k < 3; ++k)
        v[k] = {2 * (r.screen_x[k] + f.wide_offset), 2 * r.screen_y[k], 1.0f / r.view_pos[k][2], float(kFgTagCamera),
                float(view)};
      return push(b, v);
    }
  }
  // Without a verdict, largest is 0 and no view is small, so only flat records leave the still
  // tag.
  uint8_t tag = kFgTagStill;
  if (is_flat(r) || rect_area(r.view_rect) < small) tag = f.moved_flat && f.moved_flat[i] ? kFgTagOther : kFgTagKeep;
  return push_flat(b, r.screen_x, r.screen_y, f.wide_offset, tag);
}

// Tag 0 over what must stay: small rectangles, triangles of small views, small flat triangles.
bool stamp(FgTagBuffer* b, const FgTagFrame& f, float largest, bool is_base) {
  // Bigger rectangles get no stamp; those of the base frame keep their place in drawing order,
  // where later polygons can cover them.
  for (uint32_t o = 0; o < f.op_count; ++o)
    if (f.ops[o].kind == kFgTagOpRect && f.ops[o].rect[2] <= 160 && f.ops[o].rect[3] <= 120 &&
        !push_rect(b, f.ops[o].rect, f.wide_offset))
      return false;
  if (!f.list) return true;
  for (uint32_t i = 0; i < f.list->count; ++i) {
    const FgCaptureRecord& r = f.list->records[i];
    const float area = rect_area(r.view_rect);
    bool keep = area > 0 && area < kSmallViewShare * largest;
    // A flat record that moved in the base frame is not stamped, which would hide the kFgTagOther
    // that push_record gave it. One inside a small view is stamped regardless.
    if (!keep && is_flat(r) && within(r, 160, 120)) keep = !(is_base && f.moved_flat && f.moved_flat[i]);
    if (keep && !push_flat(b, r.screen_x, r.screen_y, f.wide_offset, kFgTagKeep)) return false;
  }
  return true;
}

}  // namespace

void fg_release_tags(FgTagBuffer* buffer) {
  std::free(buffer->vertices);
  *buffer = FgTagBuffer{};
}

// Solves screen = centre + position * H / z for the centre at each usable vertex and averages the
// results per view. Screen x 200 with view x 50, H 256 and z 128 gives a centre of 200 - 100 =
// 100.
void fg_view_projection(const FgCaptureList* base, const FgVertexPlacement* placements, float out[16]) {
  double sx[4] = {}, sy[4] = {}, sh[4] = {};
  uint32_t n[4] = {};
  if (base && placements)
    for (uint32_t i = 0; i < base->count; ++i) {
      const FgCaptureRecord& r = base->records[i];
      for (int k = 0; k < 3; ++k) {
        const FgVertexPlacement& p = placements[3 * size_t(i) + k];
        const float z = r.view_pos[k][2], h = r.proj_h[k];
        if (p.state != kFgCamera || p.view < 0 || p.view > 3 || !(z >= 1) || !(h > 0)) continue;
        sx[p.view] += double(r.screen_x[k]) - double(r.view_pos[k][0]) * h / z;
        sy[p.view] += double(r.screen_y[k]) - double(r.view_pos[k][1]) * h / z;
        sh[p.view] += h;
        ++n[p.view];
      }
    }
  for (int v = 0; v < 4; ++v) {
    float* o = out + 4 * v;
    if (!n[v]) {
      o[0] = 0, o[1] = 0, o[2] = 1, o[3] = 0;
      continue;
    }
    o[0] = float(sx[v] / n[v]), o[1] = float(sy[v] / n[v]), o[2] = float(sh[v] / n[v]), o[3] = 1;
  }
}

void fg_view_motion_rows(const FgSolveResult* verdict, float f, float out[48]) {
  std::memset(out, 0, 48 * sizeof(float));
  for (int v = 0; v < 4; ++v) {
    float M[9], T[3];
    if (!verdict || !fg_view_motion_at(verdict, v, M, T, f)) continue;
    for (int r = 0; r < 3; ++r) {
      float* o = out + 12 * v + 4 * r;
      o[0] = M[3 * r], o[1] = M[3 * r + 1], o[2] = M[3 * r + 2], o[3] = T[r];
    }
  }
}

float fg_largest_view_area(const FgSolveResult* verdict) {
  float a = 0;
  if (verdict)
    for (uint32_t v = 0; v < verdict->views && v < 4; ++v) a = std::fmax(a, rect_area(verdict->view[v].view_rect));
  return a;
}

int fg_record_moved_by_itself(const FgCaptureRecord* record, const FgVertexPlacement placements[3]) {
  if (!record || !placements) return 0;
  for (int k = 0; k < 3; ++k) {
    if (placements[k].state != kFgObject) continue;
    // Each axis is compared separately, so a shift of 0.4 on all three does not count. The negated
    // test makes a NaN difference count as movement.
    for (int c = 0; c < 3; ++c)
      if (!(std::fabs(placements[k].prev[c] - record->view_pos[k][c]) <= 0.5f)) return 1;
  }
  return 0;
}

int fg_build_tag_triangles(const FgTagFrame* base, const FgTagFrame* other, const FgSolveResult* verdict,
                           const float view_params[16], FgTagBuffer* out) {
  out->count = 0;
  if (!base) return 1;
  const float largest = fg_largest_view_area(verdict);
  // The cursor only moves forward, so operations and records must both be in ascending index
  // order. With polygon operations 2 and 5 and records 2, 2, 3, 5, the record of 3 is passed over.
  uint32_t cursor = 0;
  const uint32_t n = base->list ? base->list->count : 0;
  for (uint32_t o = 0; o < base->op_count; ++o) {
    const FgTagOp& op = base->ops[o];
    if (op.kind == kFgTagOpRect) {
      if (!push_rect(out, op.rect, base->wide_offset)) return out->count = 0, 0;
      continue;
    }
    while (cursor < n && base->list->records[cursor].op_index < op.index) ++cursor;
    for (; cursor < n && base->list->records[cursor].op_index == op.index; ++cursor)
      if (!push_record(out, *base, cursor, verdict, view_params, largest)) return out->count = 0, 0;
  }
  if (!stamp(out, *base, largest, true)) return out->count = 0, 0;
  if (other && other->list && !stamp(out, *other, largest, false)) return out->count = 0, 0;
  return 1;
}
