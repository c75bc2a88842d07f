// Generated frames in the OpenGL back end: the renderer's side of the generated-frame timer (real
// frames received and waiting, the ceiling, the end of a plan) and the draw and present of one
// generated frame: the depth reprojection of the real frame, or the newer real picture, in the
// generated-frame target, the recorded frame redrawn over it at the predicted positions and the
// edge strips of the newer picture, presented into the window like a real frame.
#include <SDL3/SDL.h>

#include <atomic>
#include <cstring>

#include "framegen/fg_predict.h"
#include "framegen/fg_replay.h"
#include "hdtex/session.h"
#include "render_gl/gl_backend.h"
#include "render_gl/gl_draw.h"
#include "render_gl/gl_fg_replay.h"
#include "render_gl/gl_fg_reproject.h"
#include "render_gl/gl_framegen.h"
#include "render_gl/gl_helpers.h"
#include "render_gl/gl_hires.h"
#include "render_gl/gl_post.h"
#include "render_gl/gl_present.h"
#include "render_gl/gl_ring.h"
#include "render_gl/gl_wide.h"

GlFgGenTarget g_gl_fg_gen;

namespace {

void clamp_lines(const int32_t d[4], int* y0, int* y1) {
  *y0 = d[1] > 0 ? d[1] : 0;
  *y1 = d[1] + d[3] < 512 ? d[1] + d[3] : 512;
}

bool same_area(const GlFgSlot& a, const GlFgSlot& b) {
  int ay0, ay1, by0, by1;
  clamp_lines(a.display, &ay0, &ay1);
  clamp_lines(b.display, &by0, &by1);
  return a.display[0] == b.display[0] && a.display[2] == b.display[2] && ay0 == by0 && ay1 == by1;
}

bool kept_picture_of(int slot) {
  const GlFgKept& k = g_gl_fg_kept;
  for (int i = 0; i < 2; ++i)
    if (k.framebuffer[i] && k.slot_plus1[i] == slot + 1) return true;
  return false;
}

uint64_t host_frames() { return gl_frames_received(); }
int host_backlog() { return gl_ring_frames_queued(); }
void host_lower_ceiling(int n, uint64_t now_ns) { fg_lower_ceiling(&g_gl_fg_plan.ceiling, n, double(now_ns) / 1e9); }
void host_plan_ended() {
  g_gl_fg_plan.cycle_target = g_fg_plan.next_frame;
  gl_fg_close_cycle();
}

// The picture of the generated frame in the target before the redraw: the depth reprojection
// (1) or the newer real picture (0).
// A native-wide picture (`wide`) fills the wide target from column 0, the margin included.
int base_picture(const FgPlan* plan, float f, int base, int other, int x, int y0, int w, int h, int s, bool wide) {
  GlFgPlanner& p = g_gl_fg_plan;
  const GLuint target = wide ? g_gl_fg_gen.wide_framebuffer : g_gl_fg_gen.framebuffer;
  const int tx = wide ? 0 : x, tw = wide ? g_gl_fg_gen.wide_width : w;
  const float offset = wide ? g_gl_fg.slots[base].wide_margin : 0;
  // The reprojection programs are built on first use (a failed build turns the method to redraw).
  if (g_gl_fg.method == 1 && !plan->base_is_older && p.verdict_ok && kept_picture_of(base) &&
      gl_build_reprojection_shaders() && fg_render_generated(f, offset, base, other, target, tx, y0, tw, h, s))
    return 1;
  if (wide)
    gl_fg_copy_wide_picture(x, y0, h, target, y0);
  else
    gl_blit_rect(g_glb.vram.framebuffer, target, x * s, y0 * s, x * s, y0 * s, w * s, h * s);
  return 0;
}

// The target's mask bits are the surface's; its depth starts clear, as a real frame's does.
void prepare_depth_stencil(GLuint source, GLuint target, int x, int y0, int w, int h, int s) {
  gl_blit_rect_mask(source, target, x * s, y0 * s, x * s, y0 * s, w * s, h * s, GL_STENCIL_BUFFER_BIT);
  GLboolean depth_mask = GL_TRUE;
  glGetBooleanv(GL_DEPTH_WRITEMASK, &depth_mask);
  g_gl.BindFramebuffer(GL_FRAMEBUFFER, target);
  glEnable(GL_SCISSOR_TEST);
  glScissor(x * s, y0 * s, w * s, h * s);
  glDepthMask(GL_TRUE);
  glClearDepth(1.0);
  glClear(GL_DEPTH_BUFFER_BIT);
  glDepthMask(depth_mask);
  glDisable(GL_SCISSOR_TEST);
  g_gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
}

// The kept picture of a slot and its console origin, or the surface it was presented from (`wide`:
// a native-wide surface, the area in its columns).
GLuint newer_picture(int slot, int x, int y0, int w, int h, int s, bool wide, int32_t origin[2]) {
  const GlFgKept& k = g_gl_fg_kept;
  for (int i = 0; i < 2; ++i)
    if (k.framebuffer[i] && k.slot_plus1[i] == slot + 1 && k.width[i] == w * s && k.height[i] == h * s) {
      origin[0] = x, origin[1] = y0;
      return k.framebuffer[i];
    }
  origin[0] = origin[1] = 0;
  if (wide) {
    const GlWideSurface* surface = gl_wide_surface_for(g_gl_fg.slots[slot].display[0]);
    return surface && surface->scale == s ? surface->framebuffer : 0;
  }
  return g_glb.vram.framebuffer;
}

float s_margins[16];

// The redraw of the base frame over the picture, then the edge strips from the newer picture.
// In the high-resolution window (`tile`: the tile that holds the display) the redraw's tile replay
// reaches the generated-frame tile in its place, and the strips come from the real tile; a
// native-wide picture there is redrawn into the wide target alone, at the window scale `s`.
void redraw(int reprojected, float f, const GlFgSlot& base, const GlFgSlot* other, int ni,
            const int32_t area[4], int s, bool wide, const HiresWindowTile* tile) {
  GlFgPlanner& p = g_gl_fg_plan;
  const FgCaptureList* list = &base.list;
  const FgCaptureList* other_list = other && other->complete ? &other->list : nullptr;
  std::memset(s_margins, 0, sizeof s_margins);
  GlFgRedraw job{};
  job.base = &base;
  job.reprojected = reprojected;
  job.f = f;
  std::memcpy(job.area, area, sizeof job.area);
  const bool placed = p.placements && p.predicted_x && p.predicted_y && list->count > 0 && p.work_capacity >= list->count;
  if (placed) job.placements = p.placements;
  if (!reprojected && placed) {
    g_gl_fg_services.build_reprojection(list, &p.solve, p.placements, p.predicted_x, p.predicted_y, s_margins, f);
    fg_interpolate_flat_prims(list, other_list, p.predicted_x, p.predicted_y, 1 - f, 24);
    job.predicted_x = p.predicted_x, job.predicted_y = p.predicted_y;
  } else if (reprojected && placed && g_gl_fg_rp.marks_list == list && g_gl_fg_rp.mark_count == list->count) {
    for (uint32_t r = 0; r < list->count; ++r)
      for (int k = 0; k < 3; ++k)
        p.predicted_x[3 * r + k] = list->records[r].screen_x[k], p.predicted_y[3 * r + k] = list->records[r].screen_y[k];
    fg_interpolate_flat_prims(list, other_list, p.predicted_x, p.predicted_y, 1 - f, 24);
    job.predicted_x = p.predicted_x, job.predicted_y = p.predicted_y;
    job.moved_flat = g_gl_fg_rp.marks;
  }
  if (wide) job.wide_target = g_gl_fg_gen.wide_framebuffer, job.wide_key = base.display[0];
  hd_set_generated_frame(1);
  if (tile) {
    const HiresWindowTile real = *tile;
    // The real frame's queued draws reach the real tiles first.
    gl_drawlist_flush();
    GlHiresWindow& h = g_gl_hires;
    const int count = h.count;
    HiresWindowTile tiles[4];
    std::memcpy(tiles, h.tiles, sizeof tiles);
    h.count = 1;
    h.tiles[0] = HiresWindowTile{real.x0, real.x1, g_gl_fg_gen.tile_texture, g_gl_fg_gen.tile_framebuffer,
                                 g_gl_fg_gen.tile_renderbuffer};
    gl_fg_redraw(&job, g_gl_fg_gen.framebuffer);
    gl_drawlist_flush();
    h.count = count;
    std::memcpy(h.tiles, tiles, sizeof tiles);
    hd_set_generated_frame(0);
    int32_t strips[16][4];
    const int n = fg_edge_strips(&p.solve, s_margins, base.display[0], base.display[1], 0, area, strips);
    const int S = g_gl_fg_gen.tile_scale;
    for (int i = 0; i < n; ++i) {
      const int32_t* r = strips[i];
      gl_blit_rect(real.framebuffer, g_gl_fg_gen.tile_framebuffer, (r[0] - real.x0) * S, r[1] * S, (r[0] - real.x0) * S,
                   r[1] * S, r[2] * S, r[3] * S);
    }
    return;
  }
  if (g_glb.hires_window) {
    // The real frame's queued draws reach the real tiles first; the redraw reaches none of them
    // (it reaches the wide target at the window scale, and its VRAM half the 1x target).
    gl_drawlist_flush();
    GlHiresWindow& h = g_gl_hires;
    const int count = h.count;
    h.count = 0;
    gl_fg_redraw(&job, g_gl_fg_gen.framebuffer);
    gl_drawlist_flush();
    h.count = count;
  } else {
    gl_fg_redraw(&job, g_gl_fg_gen.framebuffer);
  }
  hd_set_generated_frame(0);
  // The strips in the columns of the picture shown: the wide target's start a margin left of the
  // display (the solved views of a native-wide frame reach into the margins).
  const GLuint shown = wide ? g_gl_fg_gen.wide_framebuffer : g_gl_fg_gen.framebuffer;
  const int32_t wide_area[4] = {0, area[1], g_gl_fg_gen.wide_width, area[3]};
  const int32_t* strip_area = wide ? wide_area : area;
  int32_t strips[16][4];
  const int n = fg_edge_strips(&p.solve, s_margins, wide ? 0 : base.display[0], base.display[1],
                               wide ? base.wide_margin : 0, strip_area, strips);
  if (n > 0) {
    int32_t origin[2];
    const GLuint source = newer_picture(ni, strip_area[0], strip_area[1], strip_area[2], strip_area[3], s, wide, origin);
    gl_fg_copy_strips(source, origin, shown, strips, n, s);
  }
}

GLuint make_target(GLuint* texture, GLuint* renderbuffer, GLuint* framebuffer, int w, int h) {
  gl_new_texture(texture);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
  glBindTexture(GL_TEXTURE_2D, 0);
  // Depth and mask stencil for the redraw, as the VRAM surface has them.
  g_gl.GenRenderbuffers(1, renderbuffer);
  g_gl.BindRenderbuffer(GL_RENDERBUFFER, *renderbuffer);
  g_gl.RenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH24_STENCIL8, w, h);
  g_gl.BindRenderbuffer(GL_RENDERBUFFER, 0);
  return gl_check_fbo(framebuffer, *texture, *renderbuffer) ? *framebuffer : 0;
}

void release_wide_target(GlFgGenTarget& t) {
  if (g_glb.context) {
    if (t.wide_framebuffer) g_gl.DeleteFramebuffers(1, &t.wide_framebuffer);
    if (t.wide_texture) glDeleteTextures(1, &t.wide_texture);
    if (t.wide_renderbuffer) g_gl.DeleteRenderbuffers(1, &t.wide_renderbuffer);
  }
  t.wide_framebuffer = t.wide_texture = t.wide_renderbuffer = 0;
  t.wide_scale = t.wide_width = 0;
}

void release_tile_target(GlFgGenTarget& t) {
  if (g_glb.context) {
    if (t.tile_framebuffer) g_gl.DeleteFramebuffers(1, &t.tile_framebuffer);
    if (t.tile_texture) glDeleteTextures(1, &t.tile_texture);
    if (t.tile_renderbuffer) g_gl.DeleteRenderbuffers(1, &t.tile_renderbuffer);
  }
  t.tile_framebuffer = t.tile_texture = t.tile_renderbuffer = 0;
  t.tile_scale = t.tile_columns = 0;
}

// The window tile that holds VRAM columns [x0, x1), or null.
const HiresWindowTile* tile_holding(int x0, int x1) {
  for (int i = 0; i < g_gl_hires.count; ++i) {
    const HiresWindowTile& t = g_gl_hires.tiles[i];
    if (t.framebuffer && t.x0 <= x0 && x1 <= t.x1) return &t;
  }
  return nullptr;
}

// The generated-frame tile of `columns` VRAM columns at the window scale: 1 when it exists.
int ensure_tile_target(int columns, int scale) {
  GlFgGenTarget& t = g_gl_fg_gen;
  if (t.tile_framebuffer && t.tile_columns == columns && t.tile_scale == scale) return 1;
  release_tile_target(t);
  if (!make_target(&t.tile_texture, &t.tile_renderbuffer, &t.tile_framebuffer, columns * scale, 512 * scale)) {
    release_tile_target(t);
    return 0;
  }
  t.tile_columns = columns, t.tile_scale = scale;
  return 1;
}

}  // namespace

int gl_ensure_gen_target(int wide_width, int wide_scale) {
  const int s = g_glb.vram_scale < 1 ? 1 : g_glb.vram_scale;
  GlFgGenTarget& t = g_gl_fg_gen;
  if (!t.framebuffer || t.scale != s) {
    gl_release_gen_target();
    if (!make_target(&t.texture, &t.renderbuffer, &t.framebuffer, 1024 * s, 512 * s)) {
      gl_release_gen_target();
      return 0;
    }
    t.scale = s;
  }
  if (wide_width <= 0) return 1;
  // The redraw reaches the wide target at the scale of the native-wide surfaces: the VRAM surface's,
  // or the window scale in the high-resolution window.
  const int ws = wide_scale;
  if (ws < 1 || (!g_glb.hires_window && ws != s)) return 0;
  if (t.wide_framebuffer && t.wide_scale == ws && t.wide_width == wide_width) return 1;
  release_wide_target(t);
  if (!make_target(&t.wide_texture, &t.wide_renderbuffer, &t.wide_framebuffer, wide_width * ws, 512 * ws)) {
    release_wide_target(t);
    return 0;
  }
  t.wide_scale = ws, t.wide_width = wide_width;
  return 1;
}

void gl_release_gen_target() {
  GlFgGenTarget& t = g_gl_fg_gen;
  if (g_glb.context) {
    if (t.framebuffer) g_gl.DeleteFramebuffers(1, &t.framebuffer);
    if (t.texture) glDeleteTextures(1, &t.texture);
    if (t.renderbuffer) g_gl.DeleteRenderbuffers(1, &t.renderbuffer);
  }
  release_wide_target(t);
  release_tile_target(t);
  t = GlFgGenTarget{};
  gl_fg_release_replay();
}

void gl_fg_install_timer_host() {
  g_fg_timer_host.frames_received = host_frames;
  g_fg_timer_host.backlog = host_backlog;
  g_fg_timer_host.lower_ceiling = host_lower_ceiling;
  g_fg_timer_host.draw_present = gl_fg_draw_generated;
  g_fg_timer_host.plan_ended = host_plan_ended;
}

int gl_fg_draw_generated(const FgPlan* plan, double phase, uint64_t now_ns) {
  GlFrameGen& f = g_gl_fg;
  GlFgPlanner& p = g_gl_fg_plan;
  GlBackendState& b = g_glb;
  const int oi = p.cycle_slots[0], ni = p.cycle_slots[1];
  if (oi < 0 || oi > 3 || ni < 0 || ni > 3 || !b.context || !b.ready || !b.window || !f.enabled) return 0;
  const GlFgSlot& older = f.slots[oi];
  const GlFgSlot& newer = f.slots[ni];
  // A game that flips between two buffers shows each real frame at another origin: only the base
  // picture must be where the newer one is.
  const GlFgSlot& base_slot = plan->base_is_older ? older : newer;
  if (!older.complete || !newer.complete || !same_area(base_slot, newer)) return 0;
  const uint64_t cpu_start = gl_fg_clock_ns();
  // What the real frame has batched so far lands in the surface first.
  gl_flush_batches(kFlushSiteCaller);
  gl_gpu_timer_pause();
  const int timed = gl_fg_gen_query_begin();
  int x = newer.display[0], w = newer.display[2], y0, y1;
  clamp_lines(newer.display, &y0, &y1);
  const int s = b.vram_scale < 1 ? 1 : b.vram_scale;
  // A picture presented from a native-wide surface is drawn into the wide target, at its width,
  // while the surfaces still have the width captured with the newer frame.
  const bool wide = newer.wide != 0;
  const GlWideSurface* wide_surface = wide ? gl_wide_surface_for(x) : nullptr;
  // The wide picture's scale: the VRAM surface's, or the window scale in the high-resolution window.
  const int ws = wide_surface ? gl_fg_wide_scale(x) : s;
  const bool wide_ok = !wide || (wide_surface && (ws == s || b.hires_window) && g_gl_wide.width > 0 &&
                                 float(g_gl_wide.width) == newer.wide_width);
  const bool drawn = w > 0 && y1 > y0 && g_glb.vram.framebuffer && wide_ok &&
                     gl_ensure_gen_target(wide ? g_gl_wide.width : 0, ws);
  // In the high-resolution window the tile that holds the display has the picture at the window
  // scale: the generated frame is drawn into a tile of its own (without one, the 1x picture shows).
  const HiresWindowTile* tile = drawn && b.hires_window && !wide ? tile_holding(x, x + w) : nullptr;
  const int tile_scale = b.effective_scale < 1 ? 1 : b.effective_scale;
  if (tile && !ensure_tile_target(tile->x1 - tile->x0, tile_scale)) tile = nullptr;
  if (drawn) {
    const int base = plan->base_is_older ? oi : ni, other = plan->base_is_older ? ni : oi;
    const float fraction = float(plan->base_is_older ? 1 - phase : phase);
    const int reprojected = tile ? 0 : base_picture(plan, fraction, base, other, x, y0, w, y1 - y0, wide ? ws : s, wide);
    if (tile) {
      // The newer picture at the window scale, and the 1x picture the redraw's VRAM half reaches.
      gl_blit_rect(g_glb.vram.framebuffer, g_gl_fg_gen.framebuffer, x * s, y0 * s, x * s, y0 * s, w * s,
                   (y1 - y0) * s);
      gl_blit_rect(tile->framebuffer, g_gl_fg_gen.tile_framebuffer, (x - tile->x0) * tile_scale, y0 * tile_scale,
                   (x - tile->x0) * tile_scale, y0 * tile_scale, w * tile_scale, (y1 - y0) * tile_scale);
      prepare_depth_stencil(tile->framebuffer, g_gl_fg_gen.tile_framebuffer, x - tile->x0, y0, w, y1 - y0,
                            tile_scale);
    }
    if (!g_glb.hires_window || tile || wide) {
      prepare_depth_stencil(g_glb.vram.framebuffer, g_gl_fg_gen.framebuffer, x, y0, w, y1 - y0, s);
      if (wide)
        prepare_depth_stencil(wide_surface->framebuffer, g_gl_fg_gen.wide_framebuffer, 0, y0, g_gl_wide.width,
                              y1 - y0, ws);
      const int32_t area[4] = {x, y0, w, y1 - y0};
      redraw(reprojected, fraction, f.slots[base], &f.slots[other], ni, area, wide ? ws : s, wide, tile);
    }
  }
  GlViewport vp{};
  if (drawn) {
    // The planned present's own filter and 4:3 choice (a display-area present record; a
    // native-wide one carries the filter in bit 0 of its flags).
    int linear = 0, four_three = 0;
    const GlFgPresentCopy& c = g_gl_fg_present_copy;
    const uint32_t* words = reinterpret_cast<const uint32_t*>(c.bytes);
    if (c.op == 31 && c.used >= 24) linear = int(words[4]), four_three = int(words[5]);
    if (c.op == 32 && c.used >= 16) linear = int(words[3] & 1);
    int dw = 0, dh = 0;
    SDL_GetWindowSizeInPixels(b.window, &dw, &dh);
    vp = gl_letterbox_fit(dw, dh, four_three ? 4 : g_glpres.aspect_w, four_three ? 3 : g_glpres.aspect_h);
    gl_present_bind_window(dw, dh, true);
    if (wide)
      gl_present_draw(g_gl_fg_gen.wide_texture, 0, y0, g_gl_wide.width, y1 - y0, linear, g_gl_wide.width, 512, vp, 1,
                      1, ws);
    else if (tile)
      gl_present_draw(g_gl_fg_gen.tile_texture, x - tile->x0, y0, w, y1 - y0, linear,
                      g_gl_fg_gen.tile_columns, 512, vp, 1, 1, tile_scale);
    else
      gl_present_draw(g_gl_fg_gen.texture, x, y0, w, y1 - y0, linear, 1024, 512, vp, 1, 1, s);
    gl_run_post_effect(0, 0, vp.x, vp.y, vp.w, vp.h);
  }
  const uint64_t cpu_ns = gl_fg_clock_ns() - cpu_start;
  if (timed) gl_fg_gen_query_end(cpu_ns);
  gl_gpu_timer_begin();
  if (!drawn) return 0;
  gl_set_generated_present(1);
  gl_present_shots();
  gl_set_generated_present(0);
  std::atomic_ref<uint64_t>(f.generated_shown).fetch_add(1, std::memory_order_relaxed);
  p.last_generated_ns = now_ns;
  return 1;
}
