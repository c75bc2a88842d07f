// Generated frames: the redraw of a recorded real frame into the generated-frame target.
#include "render_gl/gl_fg_replay.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "framegen/fg_replay.h"
#include "gpu/renderer.h"
#include "render_gl/gl_backend.h"
#include "render_gl/gl_coherence.h"
#include "render_gl/gl_draw.h"
#include "render_gl/gl_framegen.h"
#include "render_gl/gl_helpers.h"
#include "render_gl/gl_programs.h"
#include "render_gl/gl_ring_ops.h"
#include "render_gl/gl_wide.h"

GlFgReplayStats g_gl_fg_replay;

namespace {

// Per recorded operation of the base slot: the list record it drew, -1 none.
int32_t* s_record_of = nullptr;
int s_record_capacity = 0;

bool map_records(const GlFgSlot& s) {
  if (s.offset_count > s_record_capacity) {
    int cap = s_record_capacity ? s_record_capacity : 8192;
    while (cap < s.offset_count) cap *= 2;
    auto* p = static_cast<int32_t*>(std::realloc(s_record_of, size_t(cap) * sizeof(int32_t)));
    if (!p) return false;
    s_record_of = p, s_record_capacity = cap;
  }
  for (int i = 0; i < s.offset_count; ++i) s_record_of[i] = -1;
  for (uint32_t r = 0; r < s.list.count; ++r) {
    const uint32_t op = s.list.records[r].op_index;
    if (op < uint32_t(s.offset_count) && s_record_of[op] < 0) s_record_of[op] = int32_t(r);
  }
  return true;
}

bool is_polygon(uint16_t op) { return (op >= kOpFlatTriangle && op <= kOpShadedTexturedTriangle) || op == kOpProjectedOversize; }
bool is_textured(uint16_t op) {
  return op == kOpTexturedTriangle || op == kOpShadedTexturedTriangle || op == kOpProjectedOversize;
}
// Words between two vertices of a triangle record.
int vertex_stride(uint16_t op) {
  return op == kOpFlatTriangle ? 2 : op == kOpShadedTriangle ? 3 : op == kOpTexturedTriangle ? 4 : 5;
}

bool overlaps(const int32_t a[4], int x0, int y0, int x1, int y1) {
  return x0 < a[0] + a[2] && x1 > a[0] && y0 < a[1] + a[3] && y1 > a[1];
}

// The drawing area in force (inclusive corners) overlaps the display area.
bool draw_area_overlaps(const int32_t area[4]) {
  const int* d = g_gl_draw.area;
  return overlaps(area, d[0], d[1], d[2] + 1, d[3] + 1);
}

bool has_camera_vertex(const FgVertexPlacement* pl) {
  return pl[0].state == kFgCamera || pl[1].state == kFgCamera || pl[2].state == kFgCamera;
}

struct Saved {
  GlFgDrawState draw;
  GlPrimitiveState prim;
};

void put_back(const Saved& s) {
  fg_restore_draw_state(&s.draw);
  const RendererOps& t = *gl_direct_ops_table();
  const GlPrimitiveState& p = s.prim;
  int32_t fixed[6] = {};
  if (p.precise_valid)
    for (int k = 0; k < 6; ++k) fixed[k] = int32_t(std::lround(double(p.precise_xy[k]) * 65536.0));
  t.set_pgxp_vertices(p.precise_valid, fixed[0], fixed[1], fixed[2], fixed[3], fixed[4], fixed[5]);
  t.set_dither(p.dither);
  g_gl_prim = p;
}

}  // namespace

int gl_fg_redraw(const GlFgRedraw* job, GLuint target) {
  if (!job || !job->base || !target || !g_glb.ready) return -1;
  const GlFgSlot& s = *job->base;
  // A 24-bit display reads VRAM back through the surface: no redraw while it shows.
  if (s.offset_count <= 0 || !s.commands || gl_display_24bit() || !map_records(s)) return -1;
  const RendererOps& t = *gl_direct_ops_table();
  const uint64_t start_ns = gl_fg_clock_ns();
  ++g_gl_fg_replay.frames;
  Saved saved;
  fg_snapshot_draw_state(&saved.draw);
  saved.prim = g_gl_prim;
  // The real frame's batches and the CPU writes waiting for the GPU belong to the VRAM surface.
  gl_flush_batches(kFlushSiteCaller);
  if (g_glc.queue_count > 0) gl_flush_pending_uploads();
  const GLuint surface = g_glb.vram.framebuffer;
  g_glb.vram.framebuffer = target;
  g_glc.generated_replay = 1;
  // Each batch drawn while a native-wide surface is selected is drawn again into it: the redraw
  // reaches the wide target in its place, or none (the real surfaces keep the real frame). The
  // frame starts with its own surface selected (it was presented from it) and follows its
  // recorded selections.
  GlWideState& wide = g_gl_wide;
  const GLuint wide_selected = wide.selected;
  const int wide_selected_key = wide.selected_key;
  const int wide_params[4] = {wide.params_active, wide.x_shift, wide.left_clip, wide.right_clip};
  wide.selected = job->wide_target;
  wide.selected_key = job->wide_key;
  // The frame's fills of its own native-wide surface reach the wide target; those of any other
  // surface stay out.
  wide.redraw_target = job->wide_target;
  wide.redraw_key = job->wide_key;
  wide.redrawing = 1;
  fg_restore_draw_state(&s.state);

  const int ox = s.display[0], oy = s.display[1];
  int drawn = 0, recorded_precise = 0;
  bool camera_seen[4] = {};
  for (int i = 0; i < s.offset_count; ++i) {
    const uint8_t* c = s.commands + s.offsets[i];
    uint64_t head;
    std::memcpy(&head, c, 8);
    const uint16_t op = uint16_t(head & 0xFFFF), flags = uint16_t(head >> 16);
    const uint32_t bytes = uint32_t(head >> 32);
    const GlOpCodec* codec = gl_op_codec(op);
    if (!codec || bytes < codec->payload_bytes) continue;
    uint32_t words[54];
    if (bytes > sizeof words) continue;
    std::memcpy(words, c + 8, bytes);
    switch (op) {
      case kOpDrawMode:
      case kOpMaskBits:
      case kOpTextureWindow:
      case kOpModulation:
      case kOpPerspectiveWeights:
      case kOpDrawArea:
      case kOpDrawOffset:
      case kOpWideState:
      case kOpPreciseDepths:
      case kOpDither:
        gl_run_record(op, flags, words, bytes);
        continue;
      case kOpWideSelect:
        wide.selected = int32_t(words[0]) == job->wide_key ? job->wide_target : 0;
        continue;
      case kOpWideDeselect:
        wide.selected = 0;
        continue;
      case kOpWideParams:
        gl_run_record(op, flags, words, bytes);
        continue;
      case kOpWideFillRows:
      case kOpWideFillMargins: {
        // As a VRAM fill: rows of the display's own surface, once some drawing was replayed.
        const int32_t y = int32_t(words[1]), h = int32_t(words[2]);
        if (job->reprojected || !drawn || !job->wide_target || int32_t(words[0]) != job->wide_key ||
            y >= job->area[1] + job->area[3] || y + h <= job->area[1])
          continue;
        gl_run_record(op, flags, words, bytes);
        ++g_gl_fg_replay.wide_fills;
        continue;
      }
      case kOpWideRect:
        // As a rectangle, into the wide target while it stands for the selected surface (a
        // rectangle from that surface to itself draws nothing).
        if (job->reprojected || !wide.selected || int32_t(words[0]) == job->wide_key ||
            !draw_area_overlaps(job->area))
          continue;
        gl_run_record(op, flags, words, bytes);
        ++drawn, ++g_gl_fg_replay.wide_rects;
        continue;
      case kOpPreciseVertices:
        // The replay hands each polygon its own sub-pixel positions.
        recorded_precise = words[0] != 0;
        continue;
      case kOpFill: {
        const int32_t x = int32_t(words[0]), y = int32_t(words[1]), w = int32_t(words[2]), h = int32_t(words[3]);
        if (job->reprojected || !drawn || !overlaps(job->area, x, y, x + w, y + h)) continue;
        gl_run_record(op, flags, words, bytes);
        ++g_gl_fg_replay.fills;
        continue;
      }
      default: break;
    }
    if (op >= kOpFlatRect && op <= kOpShadedLine) {
      recorded_precise = 0;
      if (job->reprojected || !draw_area_overlaps(job->area)) continue;
      gl_run_record(op, flags, words, bytes);
      t.set_perspective_weights(0, 0, 0, 0);
      ++drawn, ++g_gl_fg_replay.rects;
      continue;
    }
    if (!is_polygon(op)) continue;
    const int precise = recorded_precise;
    recorded_precise = 0;
    const int r = s_record_of[i];
    const FgCaptureRecord* rec = r >= 0 ? &s.list.records[r] : nullptr;
    const FgVertexPlacement* pl = rec && job->placements ? job->placements + 3 * size_t(r) : nullptr;
    float xs[3], ys[3];
    bool placed = false;
    if (!job->reprojected) {
      if (rec && job->predicted_x && job->predicted_y) {
        for (int k = 0; k < 3; ++k) xs[k] = job->predicted_x[3 * r + k], ys[k] = job->predicted_y[3 * r + k];
        placed = true;
      } else if (rec) {
        for (int k = 0; k < 3; ++k) xs[k] = rec->screen_x[k], ys[k] = rec->screen_y[k];
        placed = true;
      }
    } else {
      if (!rec) continue;
      const int view = pl ? fg_record_view(pl) : -1;
      if (job->moved_flat && job->moved_flat[r] && job->predicted_x && job->predicted_y) {
        for (int k = 0; k < 3; ++k) xs[k] = job->predicted_x[3 * r + k], ys[k] = job->predicted_y[3 * r + k];
        placed = true;
      } else if (pl && is_textured(op) && view >= 0 && camera_seen[view]) {
        placed = fg_object_redraw_position(rec, pl, job->f, xs, ys) != 0;
      }
      if (pl && view >= 0 && has_camera_vertex(pl)) camera_seen[view] = true;
      if (!placed) continue;
    }
    int sub_pixel = 0;
    if (placed) {
      int32_t x[3], y[3], fixed[6];
      if (!fg_redraw_vertices(xs, ys, ox, oy, x, y, fixed, &sub_pixel)) {
        ++g_gl_fg_replay.skipped;
        continue;
      }
      if (op == kOpProjectedOversize) {
        for (int k = 0; k < 3; ++k) {
          const double vx = double(xs[k]) + ox, vy = double(ys[k]) + oy;
          std::memcpy(reinterpret_cast<uint8_t*>(words) + 64 * k, &vx, 8);
          std::memcpy(reinterpret_cast<uint8_t*>(words) + 64 * k + 8, &vy, 8);
        }
        sub_pixel = 0;
      } else {
        const int stride = vertex_stride(op);
        for (int k = 0; k < 3; ++k) words[stride * k] = uint32_t(x[k]), words[stride * k + 1] = uint32_t(y[k]);
        if (sub_pixel || precise)
          t.set_pgxp_vertices(1, fixed[0], fixed[1], fixed[2], fixed[3], fixed[4], fixed[5]);
      }
    }
    gl_run_record(op, flags, words, bytes);
    t.set_pgxp_vertices(0, 0, 0, 0, 0, 0, 0);
    t.set_perspective_weights(0, 0, 0, 0);
    ++drawn, ++g_gl_fg_replay.polygons;
  }
  // What the redraw batched lands in the target.
  gl_flush_batches(kFlushSiteCaller);
  put_back(saved);
  wide.selected = wide_selected, wide.selected_key = wide_selected_key;
  wide.redrawing = 0, wide.redraw_target = 0, wide.redraw_key = -1;
  wide.params_active = wide_params[0], wide.x_shift = wide_params[1];
  wide.left_clip = wide_params[2], wide.right_clip = wide_params[3];
  g_glc.generated_replay = 0;
  g_glb.vram.framebuffer = surface;
  g_gl_fg_replay.last_ms = double(gl_fg_clock_ns() - start_ns) / 1e6;
  return drawn;
}

void gl_fg_copy_strips(GLuint source, const int32_t origin[2], GLuint target, const int32_t (*strips)[4], int n,
                       int scale) {
  if (!source || !target || !strips) return;
  for (int i = 0; i < n; ++i) {
    const int32_t* r = strips[i];
    gl_blit_rect(source, target, (r[0] - origin[0]) * scale, (r[1] - origin[1]) * scale, r[0] * scale, r[1] * scale,
                 r[2] * scale, r[3] * scale);
  }
}

void gl_fg_release_replay() {
  std::free(s_record_of);
  s_record_of = nullptr;
  s_record_capacity = 0;
}
