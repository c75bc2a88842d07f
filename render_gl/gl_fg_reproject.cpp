// Depth reprojection: the tag image and the warp of a generated frame from the kept pictures.
#include "render_gl/gl_fg_reproject.h"

#include <SDL3/SDL.h>

#include <cstdlib>
#include <cstring>

#include "render_gl/gl_framegen.h"
#include "render_gl/gl_helpers.h"

// Slot 0 is a real slot, so "no tag image yet" has to be -1 and plain zero initialisation is not
// enough.
GlFgReprojectState g_gl_fg_rp = [] {
  GlFgReprojectState r{};
  r.tag_slot = -1;
  return r;
}();

namespace {

constexpr float kFlatLimit = 24;

// Clearing the size and the slot along with the handles makes fg_render_generated see the image as
// stale and build it again.
void delete_tag_image(GlFgReprojectState& r) {
  if (r.tag_framebuffer) g_gl.DeleteFramebuffers(1, &r.tag_framebuffer);
  if (r.tag_texture) glDeleteTextures(1, &r.tag_texture);
  r.tag_framebuffer = r.tag_texture = 0;
  r.tag_width = r.tag_height = 0;
  r.tag_slot = -1;
}

// Borrowed handles: the texture and framebuffer stay owned by g_gl_fg_kept and must not be deleted
// through this copy.
struct Picture {
  GLuint texture, framebuffer;
  int width, height;
};

// The kept picture of a capture slot.
bool picture_of(int slot, Picture* out) {
  const GlFgKept& k = g_gl_fg_kept;
  // Entries store slot + 1 so that 0 can mean empty. Slot -1 would compare equal to an empty
  // entry, so negative slots are turned away first.
  if (slot < 0) return false;
  for (int i = 0; i < 2; ++i)
    if (k.slot_plus1[i] == slot + 1 && k.framebuffer[i]) {
      *out = {k.texture[i], k.framebuffer[i], k.width[i], k.height[i]};
      return true;
    }
  return false;
}

// The command stream is plain bytes, so the word is copied out instead of read through a cast
// pointer, which could be misaligned.
int32_t word_i(const uint8_t* p, int k) {
  int32_t v;
  std::memcpy(&v, p + 4 * k, 4);
  return v;
}

// The slot's drawing operations as the tag builder reads them; the count, or -1 without memory.
int64_t collect_ops(const GlFgSlot& s, FgTagOp** ops, uint32_t* capacity) {
  // The array is sized for every recorded operation, though only some are kept, so the loop below
  // needs no bounds check. Capacity doubles from 8192: 20000 operations give 32768.
  if (uint32_t(s.offset_count) > *capacity) {
    uint32_t cap = *capacity ? *capacity : 8192;
    while (cap < uint32_t(s.offset_count)) cap *= 2;
    auto* p = static_cast<FgTagOp*>(std::realloc(*ops, size_t(cap) * sizeof(FgTagOp)));
    // A failed realloc leaves the old array valid, and the caller's pointer and capacity still
    // describe it.
    if (!p) return -1;
    *ops = p, *capacity = cap;
  }
  uint32_t n = 0;
  for (int i = 0; i < s.offset_count; ++i) {
    const uint8_t* c = s.commands + s.offsets[i];
    uint64_t head;
    std::memcpy(&head, c, 8);
    // The operation code is in the low 16 bits of the header and the payload size in the high 32;
    // the payload starts 8 bytes in.
    const uint16_t op = uint16_t(head & 0xFFFF);
    const uint32_t bytes = uint32_t(head >> 32);
    // The entry is filled in place but counted only when the operation is of a wanted kind;
    // otherwise the next one overwrites it. The index is the position among all recorded
    // operations, so it has gaps where some were passed over.
    FgTagOp& o = (*ops)[n];
    o.index = uint32_t(i);
    if ((op == 13 || op == 14 || op == 15) && bytes >= 16) {
      o.kind = kFgTagOpRect;
      // Positions become relative to the display origin: x 340 with the display at 320 gives 20.
      // Width and height stay as recorded.
      o.rect[0] = float(word_i(c + 8, 0) - s.display[0]);
      o.rect[1] = float(word_i(c + 8, 1) - s.display[1]);
      o.rect[2] = float(word_i(c + 8, 2)), o.rect[3] = float(word_i(c + 8, 3));
      ++n;
    } else if ((op >= 9 && op <= 12) || op == 28) {
      o.kind = kFgTagOpPolygon;
      // A polygon carries only its index and kind here. The array is reused between frames, so an
      // old rectangle is wiped.
      std::memset(o.rect, 0, sizeof o.rect);
      ++n;
    }
  }
  return n;
}

bool make_tag_image(GlFgReprojectState& r, int w, int h) {
  delete_tag_image(r);
  // Errors left by earlier calls are cleared first, so that the glGetError below speaks for this
  // allocation alone.
  gl_drain_errors();
  gl_new_texture(&r.tag_texture);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA32F, w, h, 0, GL_RGBA, GL_FLOAT, nullptr);
  glBindTexture(GL_TEXTURE_2D, 0);
  if (glGetError() != GL_NO_ERROR || !gl_check_fbo(&r.tag_framebuffer, r.tag_texture, 0)) {
    delete_tag_image(r);
    return false;
  }
  r.tag_width = w, r.tag_height = h;
  return true;
}

bool mark_flat(GlFgReprojectState& r, const FgCaptureList* base, const FgCaptureList* other) {
  // One mark per record of the base list. The array grows to the exact count and is kept for later
  // frames.
  if (base->count > r.mark_capacity) {
    auto* p = static_cast<uint8_t*>(std::realloc(r.marks, base->count));
    if (!p) return false;
    r.marks = p, r.mark_capacity = base->count;
  }
  fg_mark_moved_flat_prims(base, other, r.marks, kFlatLimit);
  r.mark_count = base->count;
  // Records which list the marks belong to; the list itself is not owned.
  r.marks_list = base;
  return true;
}

// Everything the warp changes, put back on every way out.
struct SavedState {
  GLint viewport[4], scissor_box[4], program, vao, array_buffer, draw_fbo, read_fbo, active, depth_func;
  GLint textures[3];
  GLboolean scissor, blend, stencil, depth, depth_mask;
  // The active unit is read before the loop, which has to switch units to query each binding.
  // Units 0 to 2 are the ones the warp binds.
  void take() {
    glGetIntegerv(GL_VIEWPORT, viewport);
    glGetIntegerv(GL_SCISSOR_BOX, scissor_box);
    glGetIntegerv(GL_CURRENT_PROGRAM, &program);
    glGetIntegerv(GL_VERTEX_ARRAY_BINDING, &vao);
    glGetIntegerv(GL_ARRAY_BUFFER_BINDING, &array_buffer);
    glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &draw_fbo);
    glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &read_fbo);
    glGetIntegerv(GL_ACTIVE_TEXTURE, &active);
    glGetIntegerv(GL_DEPTH_FUNC, &depth_func);
    for (int i = 0; i < 3; ++i) {
      g_gl.ActiveTexture(GL_TEXTURE0 + i);
      glGetIntegerv(GL_TEXTURE_BINDING_2D, &textures[i]);
    }
    g_gl.ActiveTexture(GLenum(active));
    scissor = glIsEnabled(GL_SCISSOR_TEST), blend = glIsEnabled(GL_BLEND), stencil = glIsEnabled(GL_STENCIL_TEST);
    depth = glIsEnabled(GL_DEPTH_TEST);
    glGetBooleanv(GL_DEPTH_WRITEMASK, &depth_mask);
    // Switched off here because the blit and the tag clear that follow are cut by the scissor, and
    // blending or the stencil test would alter what the passes write.
    glDisable(GL_SCISSOR_TEST);
    glDisable(GL_BLEND);
    glDisable(GL_STENCIL_TEST);
  }
  void put_back() const {
    auto set = [](GLenum cap, GLboolean on) { on ? glEnable(cap) : glDisable(cap); };
    set(GL_SCISSOR_TEST, scissor), set(GL_BLEND, blend), set(GL_STENCIL_TEST, stencil), set(GL_DEPTH_TEST, depth);
    glDepthMask(depth_mask);
    glDepthFunc(GLenum(depth_func));
    glViewport(viewport[0], viewport[1], viewport[2], viewport[3]);
    glScissor(scissor_box[0], scissor_box[1], scissor_box[2], scissor_box[3]);
    // The texture bindings go back before the active unit, since restoring them changes it.
    for (int i = 0; i < 3; ++i) {
      g_gl.ActiveTexture(GL_TEXTURE0 + i);
      glBindTexture(GL_TEXTURE_2D, GLuint(textures[i]));
    }
    g_gl.ActiveTexture(GLenum(active));
    g_gl.UseProgram(GLuint(program));
    g_gl.BindVertexArray(GLuint(vao));
    g_gl.BindBuffer(GL_ARRAY_BUFFER, GLuint(array_buffer));
    g_gl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, GLuint(draw_fbo));
    g_gl.BindFramebuffer(GL_READ_FRAMEBUFFER, GLuint(read_fbo));
  }
};

// The way out for failures after SavedState::take. The argument checks in fg_render_generated
// return before anything is saved and are not counted as fallbacks.
int refuse(const SavedState& state) {
  state.put_back();
  ++g_gl_fg_rp.fallbacks;
  return 0;
}

double ms_since(uint64_t start_ns) { return double(SDL_GetTicksNS() - start_ns) / 1e6; }

}  // namespace

// Keeps a copy of a real frame's display area for later warps. Two entries are used in turn, so
// the newest picture and the one before it remain. The rectangle is in 1x pixels and is multiplied
// by the scale; the caller's framebuffer bindings and scissor switch are restored.
int fg_save_real_image(int slot, GLuint source, int x, int y, int w, int h, int scale) {
  GlFgKept& k = g_gl_fg_kept;
  if (slot < 0 || w <= 0 || h <= 0 || scale < 1) return 0;
  const int i = k.next;
  const int pw = w * scale, ph = h * scale;
  GLint draw = 0, read = 0;
  glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &draw);
  glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &read);
  // The storage is reused while the scaled size stays the same, so a steady display costs only a
  // blit.
  if (!k.framebuffer[i] || k.width[i] != pw || k.height[i] != ph) {
    if (k.framebuffer[i]) g_gl.DeleteFramebuffers(1, &k.framebuffer[i]);
    if (k.texture[i]) glDeleteTextures(1, &k.texture[i]);
    k.framebuffer[i] = k.texture[i] = 0;
    k.width[i] = k.height[i] = 0;
    // The entry is marked empty before the allocation, so a failure cannot leave picture_of
    // finding a picture that is gone.
    k.slot_plus1[i] = 0;
    gl_drain_errors();
    gl_new_texture(&k.texture[i]);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, pw, ph, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    glBindTexture(GL_TEXTURE_2D, 0);
    const bool made = glGetError() == GL_NO_ERROR && gl_check_fbo(&k.framebuffer[i], k.texture[i], 0);
    g_gl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, GLuint(draw));
    if (!made) {
      glDeleteTextures(1, &k.texture[i]);
      k.texture[i] = 0;
      return 0;
    }
    k.width[i] = pw, k.height[i] = ph;
  }
  const GLboolean scissor = glIsEnabled(GL_SCISSOR_TEST);
  // A blit is clipped by the scissor of the draw framebuffer, so a leftover scissor would cut the
  // picture.
  glDisable(GL_SCISSOR_TEST);
  g_gl.BindFramebuffer(GL_READ_FRAMEBUFFER, source);
  g_gl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, k.framebuffer[i]);
  // Both rectangles have the same size, so this is a plain copy: at scale 2, x 320 and width 256
  // read columns 640 to 1152 into 0 to 512.
  g_gl.BlitFramebuffer(x * scale, y * scale, x * scale + pw, y * scale + ph, 0, 0, pw, ph, GL_COLOR_BUFFER_BIT,
                       GL_NEAREST);
  if (scissor) glEnable(GL_SCISSOR_TEST);
  g_gl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, GLuint(draw));
  g_gl.BindFramebuffer(GL_READ_FRAMEBUFFER, GLuint(read));
  // The scale is stored once, for the newest picture. An older one kept at another scale is caught
  // by the size test in fg_render_generated. The exclusive or flips the entry between 0 and 1.
  k.scale = scale, k.slot = slot, k.slot_plus1[i] = slot + 1, k.current = i, k.next = i ^ 1;
  // Besides counting, this number stamps the tag image, so a newly kept frame makes the old tags
  // stale even if its slot number is the same.
  ++k.kept;
  return 1;
}

// Draws one generated frame into the target in three stages: the base picture is copied in, the
// tag image is brought up to date, then the mesh and composite passes run. 1 means done; 0 means
// the caller has no warped frame, though the target may already hold the plain base picture.
int fg_render_generated(float f, float wide_offset, int base_slot, int other_slot, GLuint target, int x0, int y0,
                        int w, int h, int s) {
  GlFgReprojectState& r = g_gl_fg_rp;
  const GlReprojection& gp = g_gl_reproj;
  if (!gp.composite || !gp.class_depth || !gp.mesh || w <= 0 || h <= 0 || s < 1 || base_slot < 0 ||
      base_slot > 3)
    return 0;
  const GlFgPlanner& plan = g_gl_fg_plan;
  const FgSolveResult& verdict = plan.solve;
  const GlFgSlot& base = g_gl_fg.slots[base_slot];
  // The second frame is optional: an index out of range or equal to the base gives null, and the
  // warp goes on with the base alone.
  const GlFgSlot* other = other_slot >= 0 && other_slot < 4 && other_slot != base_slot ? &g_gl_fg.slots[other_slot]
                                                                                      : nullptr;
  // Sized for the uniform uploads further down: 4 vectors of 4 floats for the view and 12 for the
  // motion.
  float view_params[16], motion[48];
  fg_view_projection(&base.list, plan.placements, view_params);
  fg_view_motion_rows(&verdict, f, motion);

  SavedState state;
  state.take();
  // Both kept pictures share one scale: the base's must be s.
  Picture src_pic{}, prev_pic{};
  if (!picture_of(base_slot, &src_pic) || g_gl_fg_kept.scale != s || src_pic.width != w * s ||
      src_pic.height != h * s)
    return refuse(state);
  const Picture* src = &src_pic;
  const Picture* prev = other && picture_of(other_slot, &prev_pic) ? &prev_pic : nullptr;
  // A previous picture of another size is dropped, not treated as a failure; the composite is then
  // told that it has none.
  if (prev && (prev->width != w * s || prev->height != h * s)) prev = nullptr;

  g_gl.BindFramebuffer(GL_READ_FRAMEBUFFER, src->framebuffer);
  g_gl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, target);
  g_gl.BlitFramebuffer(0, 0, w * s, h * s, x0 * s, y0 * s, x0 * s + w * s, y0 * s + h * s, GL_COLOR_BUFFER_BIT,
                       GL_NEAREST);

  // The tag image, once per real frame.
  const bool fresh = r.tag_slot == base_slot && r.tag_frame == g_gl_fg_kept.kept && r.tag_width == 2 * w &&
                     r.tag_height == 2 * h && r.tag_texture;
  // The tags do not depend on f, so several generated frames made from one real frame share them
  // and only the warp runs again.
  if (!fresh) {
    const uint64_t start = SDL_GetTicksNS();
    if (r.tag_width != 2 * w || r.tag_height != 2 * h || !r.tag_texture) {
      if (!make_tag_image(r, 2 * w, 2 * h)) return refuse(state);
      fg_skip_cost_samples(&g_gl_fg_plan.stats, 3);
    }
    // An incomplete second slot lends no records or operations here, but its kept picture can
    // still serve the composite.
    const FgCaptureList* other_list = other && other->complete ? &other->list : nullptr;
    if (!mark_flat(r, &base.list, other_list)) return refuse(state);
    const int64_t n = collect_ops(base, &r.ops, &r.op_capacity);
    const int64_t on = other_list ? collect_ops(*other, &r.other_ops, &r.other_op_capacity) : 0;
    if (n < 0 || on < 0) return refuse(state);
    const FgTagFrame bf = {&base.list, plan.placements, r.marks, r.ops, uint32_t(n), wide_offset};
    // The other frame's rectangles are stamped too, at its own offset inside the widened surface.
    const float other_offset = other ? wide_offset + (other->wide_margin - base.wide_margin) : wide_offset;
    // This frame gives only its list and operations, without placements or marks. Its offset
    // follows the margin difference: an offset of 40 with margins of 50 here and 40 in the base
    // gives 50.
    const FgTagFrame of = {other_list, nullptr, nullptr, r.other_ops, uint32_t(on), other_offset};
    if (!fg_build_tag_triangles(&bf, other_list ? &of : nullptr, &verdict, view_params, &r.tags))
      return refuse(state);
    g_gl.BindFramebuffer(GL_FRAMEBUFFER, r.tag_framebuffer);
    glViewport(0, 0, 2 * w, 2 * h);
    // Without a depth test, later triangles overwrite earlier ones, so the order in the tag array
    // decides what a texel holds. Texels that no triangle covers keep the cleared zero.
    glDisable(GL_DEPTH_TEST);
    glClearColor(0, 0, 0, 0);
    glClear(GL_COLOR_BUFFER_BIT);
    if (r.tags.count) {
      g_gl.UseProgram(gp.class_depth);
      g_gl.Uniform2f(gp.depth_size, float(2 * w), float(2 * h));
      g_gl.BindVertexArray(gp.vao);
      g_gl.BindBuffer(GL_ARRAY_BUFFER, gp.vbo);
      // The buffer keeps the tag array's room (65536 vertices, doubling), so it is reallocated
      // only when that grew.
      const GLsizeiptr bytes = GLsizeiptr(r.tags.capacity) * GLsizeiptr(sizeof(FgTagVertex));
      g_gl.BufferData(GL_ARRAY_BUFFER, bytes, r.tags.vertices, GL_DYNAMIC_DRAW);
      r.vbo_vertices = r.tags.capacity;
      // The upload covers the whole capacity, but only the filled vertices are drawn.
      glDrawArrays(GL_TRIANGLES, 0, GLsizei(r.tags.count));
    }
    // Stamped last, once the image is complete, with the same values the freshness test compares.
    r.tag_slot = base_slot;
    r.tag_frame = g_gl_fg_kept.kept;
    r.tag_ms = ms_since(start);
  }

  const uint64_t warp_start = SDL_GetTicksNS();
  const GLint* mu = gp.mesh_u;  // u_z u_zsize u_zs u_grid u_size u_ox u_view u_M u_src u_srcorg u_S u_dbg
  g_gl.BindFramebuffer(GL_FRAMEBUFFER, target);
  glViewport(x0 * s, y0 * s, w * s, h * s);
  glScissor(x0 * s, y0 * s, w * s, h * s);
  // The scissor limits the depth clear as well as the drawing, so the rest of the target keeps its
  // depth.
  glEnable(GL_SCISSOR_TEST);
  // glClear writes depth only while the depth mask is on. Clearing to 1.0 with GL_LESS lets the
  // nearest surface win where warped parts overlap.
  glDepthMask(GL_TRUE);
  glClearDepth(1.0);
  glClear(GL_DEPTH_BUFFER_BIT);
  glEnable(GL_DEPTH_TEST);
  glDepthFunc(GL_LESS);
  g_gl.ActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, src->texture);
  g_gl.ActiveTexture(GL_TEXTURE1);
  glBindTexture(GL_TEXTURE_2D, r.tag_texture);
  g_gl.UseProgram(gp.mesh);
  g_gl.Uniform1i(mu[0], 1);
  // The tag image has two texels per 1x pixel in each direction, whatever the scale s.
  g_gl.Uniform2f(mu[1], float(2 * w), float(2 * h));
  g_gl.Uniform2f(mu[2], 2, 2);
  // A grid of w by h cells has one more corner than cells each way.
  g_gl.Uniform2f(mu[3], float(w + 1), float(h + 1));
  g_gl.Uniform2f(mu[4], float(w), float(h));
  g_gl.Uniform2f(mu[5], wide_offset, 0);
  g_gl.Uniform4fv(mu[6], 4, view_params);
  g_gl.Uniform4fv(mu[7], 12, motion);
  g_gl.Uniform1i(mu[8], 0);
  g_gl.Uniform2f(mu[9], 0, 0);
  g_gl.Uniform1f(mu[10], float(s));
  g_gl.Uniform1i(mu[11], gp.debug);
  g_gl.BindVertexArray(gp.empty_vao);
  // Two triangles for each 1x pixel: a 320x240 display takes 460800 vertices.
  glDrawArrays(GL_TRIANGLES, 0, GLsizei(6) * w * h);

  const GLint* cu = gp.composite_u;  // u_src u_z u_zsize u_org u_srcorg u_S u_prev u_has_prev u_dbg
  // The composite covers the area with one triangle and must not be rejected by the depth the mesh
  // left. Viewport and scissor still hold from the mesh pass.
  glDisable(GL_DEPTH_TEST);
  const bool use_prev = prev && !gp.no_prev;
  g_gl.ActiveTexture(GL_TEXTURE2);
  // Unit 2 always gets a real texture; the u_has_prev value set below tells the shader whether it
  // is the previous picture.
  glBindTexture(GL_TEXTURE_2D, use_prev ? prev->texture : src->texture);
  g_gl.UseProgram(gp.composite);
  g_gl.Uniform1i(cu[0], 0);
  g_gl.Uniform1i(cu[1], 1);
  g_gl.Uniform2f(cu[2], float(2 * w), float(2 * h));
  g_gl.Uniform2f(cu[3], float(x0 * s), float(y0 * s));
  g_gl.Uniform2f(cu[4], 0, 0);
  g_gl.Uniform1f(cu[5], float(s));
  g_gl.Uniform1i(cu[6], 2);
  g_gl.Uniform1i(cu[7], use_prev ? 1 : 0);
  g_gl.Uniform1i(cu[8], gp.debug);
  glDrawArrays(GL_TRIANGLES, 0, 3);
  // CPU time for issuing the passes; nothing here waits for the GPU to finish them.
  r.warp_ms = ms_since(warp_start);
  state.put_back();
  ++r.reprojected;
  return 1;
}

// Needs the context current, as the tag image is a GL object. The kept pictures are not released
// here.
void fg_release_reproject() {
  GlFgReprojectState& r = g_gl_fg_rp;
  delete_tag_image(r);
  fg_release_tags(&r.tags);
  std::free(r.ops);
  std::free(r.other_ops);
  std::free(r.marks);
  r.ops = r.other_ops = nullptr, r.marks = nullptr;
  // The capacities must fall to zero with the pointers, or the next frame would skip its
  // allocation and write through null.
  r.op_capacity = r.other_op_capacity = r.mark_capacity = r.mark_count = 0;
  r.marks_list = nullptr;
  r.vbo_vertices = 0;
}
