// GL resource helpers of the back end.
#include "render_gl/gl_helpers.h"

#include <cstdio>
#include <cstring>

#include "render_gl/gl_backend.h"

// Filled in by the allocation paths below: the error pending before an allocation, the first error
// after it, the framebuffer status or a reason string.
GlAllocDiag g_gl_alloc_diag;
// Tiles of the latest gl_scratch_surface call. The count goes on past 16 but only the first 16
// rectangles are stored, so a reader has to clamp it.
GlStencilTileLog g_gl_stencil_tiles;

namespace {
// Textures of one common size. The first `count` entries are live names and the rest are zero.
struct GenerationSet {
  int width, height, count;
  GLuint textures[17];
};
GenerationSet s_generations[3];

// Uniform locations of the stencil-from-alpha program, looked up once per program.
GLuint s_stencil_program_seen;
// -1 means the program has no such uniform; the code that sets them tests for it.
GLint s_stencil_src = -1, s_stencil_off = -1;

// Runs again only when the program name changes. gl_release_generation_textures resets the
// remembered name, so a later program that reuses the number is looked up afresh.
void stencil_uniforms() {
  if (s_stencil_program_seen == g_glb.stencil_program) return;
  s_stencil_program_seen = g_glb.stencil_program;
  s_stencil_src = g_gl.GetUniformLocation(g_glb.stencil_program, "u_src");
  s_stencil_off = g_gl.GetUniformLocation(g_glb.stencil_program, "u_off");
}

// Clears the stencil (inside the scissor, when on) and sets bit 0 where the scratch copy's alpha
// is set: one stencil-from-alpha draw with colour writes off. The caller bound the target.
void stencil_from_scratch(int off_x, int off_y) {
  glDisable(GL_BLEND);
  glEnable(GL_STENCIL_TEST);
  // The write mask also governs glClear, so both the clear and the draw touch bit 0 alone and the
  // other stencil bits survive.
  glStencilMask(1);
  glClearStencil(0);
  glClear(GL_STENCIL_BUFFER_BIT);
  // The test passes everywhere with reference 1, so each fragment the program does not discard
  // writes a 1.
  glStencilFunc(GL_ALWAYS, 1, 1);
  glStencilOp(GL_KEEP, GL_KEEP, GL_REPLACE);
  glColorMask(GL_FALSE, GL_FALSE, GL_FALSE, GL_FALSE);
  stencil_uniforms();
  g_gl.UseProgram(g_glb.stencil_program);
  g_gl.ActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, g_glb.scratch.texture);
  if (s_stencil_src >= 0) g_gl.Uniform1i(s_stencil_src, 0);
  if (s_stencil_off >= 0) g_gl.Uniform2i(s_stencil_off, off_x, off_y);
  // No vertex buffer is set up: the three vertices carry no attributes, yet a core context still
  // needs a vertex array bound to draw.
  g_gl.BindVertexArray(g_glb.empty_vao);
  glDrawArrays(GL_TRIANGLES, 0, 3);
  // Colour writes come back on here, but the stencil test, the program and the vertex array stay
  // set; both callers undo those.
  glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
}
}  // namespace

// Leaves the new texture bound, which gl_ensure_surface relies on for its glTexImage2D. The
// nearest minification filter matters too: GL's default expects mipmaps, and a texture with level
// 0 alone would be incomplete.
void gl_new_texture(GLuint* texture) {
  glGenTextures(1, texture);
  glBindTexture(GL_TEXTURE_2D, *texture);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
}

GLuint gl_compile_shader(GLenum stage, const char* source) {
  const GLuint shader = g_gl.CreateShader(stage);
  if (!shader) return 0;
  g_gl.ShaderSource(shader, 1, &source, nullptr);
  g_gl.CompileShader(shader);
  GLint ok = 0;
  g_gl.GetShaderiv(shader, GL_COMPILE_STATUS, &ok);
  if (ok) return shader;
  char log[1024] = "";
  g_gl.GetShaderInfoLog(shader, sizeof log, nullptr, log);  // at most 1023 bytes and the terminator
  std::printf("corvael: GL shader compile failed: %s\n", log);
  g_gl.DeleteShader(shader);
  return 0;
}

GLuint gl_link_program(const char* vertex_source, const char* fragment_source, int dual_source) {
  const GLuint vs = gl_compile_shader(GL_VERTEX_SHADER, vertex_source);
  if (!vs) return 0;
  const GLuint fs = gl_compile_shader(GL_FRAGMENT_SHADER, fragment_source);
  if (!fs) {
    g_gl.DeleteShader(vs);
    return 0;
  }
  const GLuint program = g_gl.CreateProgram();
  g_gl.AttachShader(program, vs);
  g_gl.AttachShader(program, fs);
  // Output locations take effect at link time, so both bindings must come before LinkProgram.
  // Colour number 0 gets index 0 for the colour and index 1 for the blend factor.
  if (dual_source) {
    g_gl.BindFragDataLocationIndexed(program, 0, 0, "frag");
    g_gl.BindFragDataLocationIndexed(program, 0, 1, "blend_factor");
  }
  g_gl.LinkProgram(program);
  // A shader attached to a program is only marked for deletion, so the linked program keeps
  // working.
  g_gl.DeleteShader(vs);
  g_gl.DeleteShader(fs);
  GLint ok = 0;
  g_gl.GetProgramiv(program, GL_LINK_STATUS, &ok);
  if (ok) return program;
  char log[1024] = "";
  g_gl.GetProgramInfoLog(program, sizeof log, nullptr, log);
  std::printf("corvael: GL program link failed: %s\n", log);
  return 0;
}

// The new name is stored in *fbo even when the check fails, so the caller owns it either way and
// has to delete it.
int gl_check_fbo(GLuint* fbo, GLuint texture, GLuint renderbuffer) {
  g_gl.GenFramebuffers(1, fbo);
  g_gl.BindFramebuffer(GL_FRAMEBUFFER, *fbo);
  g_gl.FramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
  if (renderbuffer)
    g_gl.FramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_RENDERBUFFER, renderbuffer);
  const GLenum status = g_gl.CheckFramebufferStatus(GL_FRAMEBUFFER);
  g_gl_alloc_diag.fbo_status = status;
  // Zero passes through the binding wrapper, so this may bind the current present slot instead of
  // the window.
  g_gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
  if (status == GL_FRAMEBUFFER_COMPLETE) return 1;
  std::printf("corvael: GL FBO incomplete (0x%X)\n", status);
  return 0;
}

// Returns 1 when the texture already fits or could be grown, 0 when it keeps its old size. Each
// side grows separately and never shrinks: 1024x512 asked for 640x2048 becomes 1024x2048. Growing
// discards the contents.
int gl_refuse_oversize(GLuint texture, int* cur_w, int* cur_h, int wanted_w, int wanted_h, const char* label,
                       int* once_flag) {
  if (*cur_w >= wanted_w && *cur_h >= wanted_h) return 1;
  const int old_w = *cur_w, old_h = *cur_h;
  const int new_w = old_w > wanted_w ? old_w : wanted_w;
  const int new_h = old_h > wanted_h ? old_h : wanted_h;
  const int limit = g_glb.dim_limit;
  const int larger = new_w > new_h ? new_w : new_h;
  // A limit of zero or less means none is known, and the driver's answer decides.
  if ((limit <= 0 || larger <= limit) && new_w > 0 && new_h > 0) {
    // Old errors are drained first so that the glGetError below speaks for this allocation alone.
    gl_drain_errors();
    g_gl.ActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, texture);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, new_w, new_h, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    if (glGetError() == GL_NO_ERROR) {
      *cur_w = new_w;
      *cur_h = new_h;
      return 1;
    }
    // Storage is undefined after a failed allocation, so the old size is specified again to keep
    // *cur_w and *cur_h true.
    if (old_w > 0 && old_h > 0)
      glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, old_w, old_h, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    gl_drain_errors();
  }
  // The flag silences repeats of the message only; the result is 0 each time.
  if (*once_flag) return 0;
  std::printf("corvael: GL %s %dx%d refused (GPU limit %d); kept at %dx%d\n", label, new_w, new_h, limit, old_w,
              old_h);
  *once_flag = 1;
  return 0;
}

int gl_ensure_surface(GLuint* texture, GLuint* renderbuffer, GLuint* fbo, int* stored_w, int* stored_h, int width,
                      int height, GLenum internal_format, GLenum pixel_format, GLenum pixel_type) {
  // Only the size is compared, so a call with other formats at the same size keeps the existing
  // surface. Any size change, smaller included, rebuilds everything and loses the contents.
  if (*fbo && *stored_w == width && *stored_h == height) return 1;
  g_gl_alloc_diag.first_pending_error = gl_drain_errors();
  g_gl_alloc_diag.error_after = GL_NO_ERROR;
  g_gl_alloc_diag.fbo_status = 0;
  if (*fbo) g_gl.DeleteFramebuffers(1, fbo);
  if (*texture) glDeleteTextures(1, texture);
  if (renderbuffer && *renderbuffer) g_gl.DeleteRenderbuffers(1, renderbuffer);
  *fbo = 0;
  *texture = 0;
  if (renderbuffer) *renderbuffer = 0;
  ++g_gl_alloc_diag.textures_allocated;
  gl_new_texture(texture);
  glTexImage2D(GL_TEXTURE_2D, 0, GLint(internal_format), width, height, 0, pixel_format, pixel_type, nullptr);
  if (renderbuffer) {
    g_gl.GenRenderbuffers(1, renderbuffer);
    g_gl.BindRenderbuffer(GL_RENDERBUFFER, *renderbuffer);
    g_gl.RenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH24_STENCIL8, width, height);
    g_gl.BindRenderbuffer(GL_RENDERBUFFER, 0);
  }
  const int ok = gl_check_fbo(fbo, *texture, renderbuffer ? *renderbuffer : 0);
  g_gl_alloc_diag.error_after = gl_drain_errors();
  // The zero size makes the next call rebuild; the names are kept so that call can delete them.
  if (!ok) {
    *stored_w = *stored_h = 0;
    return 0;
  }
  *stored_w = width;
  *stored_h = height;
  return 1;
}

// Rebuilds stencil bit 0 of a target rectangle from the target's own alpha, tile by tile through
// the scratch texture. The rectangle is clipped first: x = -10 with w = 50 covers columns 0 to 39.
void gl_scratch_surface(GLuint target_fbo, int target_w, int target_h, int x, int y, int w, int h) {
  g_gl_stencil_tiles.count = 0;
  int x0 = x < 0 ? 0 : x, y0 = y < 0 ? 0 : y;
  int x1 = x + w > target_w ? target_w : x + w, y1 = y + h > target_h ? target_h : y + h;
  if (x1 <= x0 || y1 <= y0) return;
  const int cw = x1 - x0, ch = y1 - y0;
  // Tiles bound the scratch size: a width of 5000 is done as 2048, 2048 and 904.
  const int tile_w = cw < 2048 ? cw : 2048, tile_h = ch < 2048 ? ch : 2048;
  if (!gl_refuse_oversize(g_glb.scratch.texture, &g_glb.scratch.width, &g_glb.scratch.height, tile_w, tile_h,
                          "copy/stencil scratch", &g_glb.scratch_refused_logged))
    return;
  for (int ty = y0; ty < y1; ty += tile_h) {
    const int th = ty + tile_h > y1 ? y1 - ty : tile_h;
    for (int tx = x0; tx < x1; tx += tile_w) {
      const int tw = tx + tile_w > x1 ? x1 - tx : tile_w;
      if (g_gl_stencil_tiles.count < 16) {
        int* t = g_gl_stencil_tiles.tiles[g_gl_stencil_tiles.count];
        t[0] = tx, t[1] = ty, t[2] = tw, t[3] = th;
      }
      ++g_gl_stencil_tiles.count;
      g_gl.BindFramebuffer(GL_READ_FRAMEBUFFER, target_fbo);
      g_gl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, g_glb.scratch.framebuffer);
      // The scissor clips blits as well, and the previous tile left its own rectangle set.
      glDisable(GL_SCISSOR_TEST);
      // Each tile lands at the scratch origin, which is why the draw is given (tx, ty) as its
      // offset.
      g_gl.BlitFramebuffer(tx, ty, tx + tw, ty + th, 0, 0, tw, th, GL_COLOR_BUFFER_BIT, GL_NEAREST);
      g_gl.BindFramebuffer(GL_FRAMEBUFFER, target_fbo);
      glViewport(0, 0, target_w, target_h);
      // Confines the stencil clear and the draw to this tile; without it each tile would wipe the
      // ones before.
      glEnable(GL_SCISSOR_TEST);
      glScissor(tx, ty, tw, th);
      stencil_from_scratch(tx, ty);
    }
  }
  // Has to run while the program is still in use, since Uniform2i acts on the current program.
  if (s_stencil_off >= 0) g_gl.Uniform2i(s_stencil_off, 0, 0);
  glDisable(GL_STENCIL_TEST);
  glDisable(GL_SCISSOR_TEST);
  g_gl.BindVertexArray(0);
  g_gl.UseProgram(0);
  g_gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
}

// Same result as gl_scratch_surface for a whole target in one piece: scratch grows to the full
// size, and with the scissor off the clear covers the entire stencil.
void gl_mask_stencil_full(GLuint target_fbo, int width, int height) {
  GlSurface& s = g_glb.scratch;
  if (s.width < width || s.height < height) {
    s.width = s.width > width ? s.width : width;
    s.height = s.height > height ? s.height : height;
    glBindTexture(GL_TEXTURE_2D, s.texture);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, s.width, s.height, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
  }
  g_gl.BindFramebuffer(GL_READ_FRAMEBUFFER, target_fbo);
  g_gl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, s.framebuffer);
  glDisable(GL_SCISSOR_TEST);
  g_gl.BlitFramebuffer(0, 0, width, height, 0, 0, width, height, GL_COLOR_BUFFER_BIT, GL_NEAREST);
  g_gl.BindFramebuffer(GL_FRAMEBUFFER, target_fbo);
  glViewport(0, 0, width, height);
  stencil_from_scratch(0, 0);
  glDisable(GL_STENCIL_TEST);
  g_gl.BindVertexArray(0);
  g_gl.UseProgram(0);
  g_gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
}

// Source and destination have equal sizes, so pixels are copied one to one; nearest filtering is
// also the only kind GL accepts for depth or stencil bits.
void gl_blit_rect_mask(GLuint src_fbo, GLuint dst_fbo, int sx, int sy, int dx, int dy, int w, int h, GLbitfield mask) {
  g_gl.BindFramebuffer(GL_READ_FRAMEBUFFER, src_fbo);
  g_gl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, dst_fbo);
  glDisable(GL_SCISSOR_TEST);
  g_gl.BlitFramebuffer(sx, sy, sx + w, sy + h, dx, dy, dx + w, dy + h, mask, GL_NEAREST);
  g_gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
  g_gl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
}

void gl_blit_rect(GLuint src_fbo, GLuint dst_fbo, int sx, int sy, int dx, int dy, int w, int h) {
  gl_blit_rect_mask(src_fbo, dst_fbo, sx, sy, dx, dy, w, h, GL_COLOR_BUFFER_BIT);
}

void gl_clear_surface(GLuint fbo) {
  g_gl.BindFramebuffer(GL_FRAMEBUFFER, fbo);
  glDisable(GL_SCISSOR_TEST);
  glClearColor(0, 0, 0, 0);
  glClearStencil(0);
  // stencil_from_scratch leaves the mask at 1, which would limit this clear to bit 0.
  glStencilMask(0xFF);
  glClear(GL_COLOR_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
  g_gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
}

// Only sets state: the caller adds its uniforms, draws, and unbinds afterwards.
void gl_begin_fullscreen_pass(GLuint program, GLuint fbo, int x, int y, int w, int h, GLuint texture) {
  g_gl.BindFramebuffer(GL_FRAMEBUFFER, fbo);
  glViewport(x, y, w, h);
  glDisable(GL_SCISSOR_TEST);
  glDisable(GL_BLEND);
  glDisable(GL_STENCIL_TEST);
  glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
  g_gl.UseProgram(program);
  g_gl.ActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, texture);
  g_gl.BindVertexArray(g_glb.empty_vao);
}

// Makes sure a slot holds at least `count` textures of this size. Existing ones are kept when the
// size matches, and a larger set is not trimmed.
int gl_ensure_generation_textures(int slot, int count, int width, int height) {
  if (slot < 0 || slot > 2) return 0;
  const int64_t pixels = int64_t(width) * int64_t(height);
  if (pixels * 12 > 0) {
    // 256 MiB divided by 4 bytes a texel times 3. At 1920x1080 that is 268435456 / 24883200, so 10
    // textures pass and 11 are refused; 1280x720 gives 24, cut to 17.
    int64_t cap = 268435456 / (pixels * 4 * 3);
    if (cap > 17) cap = 17;
    if (count > cap) {
      g_gl_alloc_diag.reason = "generation_slot_cap";
      return 0;
    }
  }
  // Still needed when the pixel count is zero, as the block above is skipped then; it keeps the
  // array index in bounds.
  if (count > 17) {
    g_gl_alloc_diag.reason = "generation_slot_cap";
    return 0;
  }
  GenerationSet& g = s_generations[slot];
  if (g.width == width && g.height == height && g.count >= count) return 1;
  if (g.width != width || g.height != height) {
    if (g_glb.context && g.count > 0) glDeleteTextures(g.count, g.textures);
    std::memset(g.textures, 0, sizeof g.textures);
    g.count = 0;
    g.width = width;
    g.height = height;
  }
  // Adds only what is lacking. If a name cannot be generated, those already made stay counted and
  // a later call carries on from there.
  while (g.count < count) {
    g_gl_alloc_diag.first_pending_error = gl_drain_errors();
    g_gl_alloc_diag.reason = "generation_texture";
    GLuint t = 0;
    glGenTextures(1, &t);
    if (!t) {
      g_gl_alloc_diag.error_after = glGetError();
      return 0;
    }
    glBindTexture(GL_TEXTURE_2D, t);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, g.width, g.height, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    g_gl_alloc_diag.error_after = gl_drain_errors();
    ++g_gl_alloc_diag.textures_allocated;
    g.textures[g.count++] = t;
  }
  return 1;
}

// Returns 0 for a slot or index out of range, including an index not yet allocated.
GLuint gl_generation_texture(int slot, int index) {
  if (slot < 0 || slot > 2 || index < 0 || index >= s_generations[slot].count) return 0;
  return s_generations[slot].textures[index];
}

void gl_release_generation_textures() {
  for (GenerationSet& g : s_generations) {
    // Without a context the names are just forgotten, as there is nothing left to delete them
    // from.
    if (g_glb.context && g.count > 0) glDeleteTextures(g.count, g.textures);
    g = GenerationSet{};
  }
  s_stencil_program_seen = 0;
}
