// Present draws through the present program (filtering, sharp downscale, gamma, scanlines), the
// bezel and image-overlay draws, the hold captures and the post-effect mask source.
#include <SDL3/SDL.h>

#include <cmath>

#include "render_gl/gl_backend.h"
#include "render_gl/gl_hires.h"
#include "render_gl/gl_wide.h"
#include "render_gl/gl_helpers.h"
#include "render_gl/gl_pgxp.h"
#include "render_gl/gl_present.h"
#include "render_gl/gl_threaded.h"

// A location of -1 means the linked program has no such active uniform. The draws test for it
// before setting a value, so a shader variant without one of these uniforms still works.
GlPresentUniforms g_gl_present_u = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
GlPresentDrawInfo g_gl_present_draw_info;

namespace {
// The overlay texture of `gl_draw_image_overlay`.
GLuint s_overlay;
// Size of the storage behind s_overlay. It decides between updating the texels in place and
// allocating again, so it must go back to zero whenever the texture name is dropped.
int s_overlay_w, s_overlay_h;

// The post-effect mask source of the picture just drawn.
struct PostSource {
  GLuint renderbuffer;
  // Corners x0, y0, x1, y1 in texels of the surface, not native units and not a width and height.
  int rect[4];
  int texel_w, texel_h;
  // The other fields mean something only while this is 1. Clearing it alone is enough to withdraw
  // the record.
  int found;
} s_post_source;

// Acts on the texture bound to the active unit, so the caller binds first.
void set_filter(GLenum filter) {
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GLint(filter));
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GLint(filter));
}

// Leaves no vertex array and no program bound, so all uniforms have to be set before this call,
// and a following draw has to select the program again.
void draw_triangle() {
  g_gl.BindVertexArray(g_glb.present_vao);
  glDrawArrays(GL_TRIANGLES, 0, 3);
  g_gl.BindVertexArray(0);
  g_gl.UseProgram(0);
}
}  // namespace

// Locations belong to one link of the program, so this has to run again after each new link.
void gl_present_lookup_uniforms() {
  const GLuint p = g_glb.present_program;
  GlPresentUniforms& u = g_gl_present_u;
  u.tex = g_gl.GetUniformLocation(p, "u_tex");
  u.gamma = g_gl.GetUniformLocation(p, "u_gamma");
  u.sharp = g_gl.GetUniformLocation(p, "u_sharp");
  u.tex_size = g_gl.GetUniformLocation(p, "u_tex_size");
  u.sharp_scale = g_gl.GetUniformLocation(p, "u_sharp_scale");
  u.uv_rect = g_gl.GetUniformLocation(p, "u_uv_rect");
  u.scanline = g_gl.GetUniformLocation(p, "u_scanline");
  u.scanline_strength = g_gl.GetUniformLocation(p, "u_scanline_strength");
  u.scanline_lines = g_gl.GetUniformLocation(p, "u_scanline_lines");
  u.scanline_scale = g_gl.GetUniformLocation(p, "u_scanline_scale");
  u.chroma = g_gl.GetUniformLocation(p, "u_chroma");
}

// Deletes nothing: the names are simply zeroed. Zero then makes the next overlay draw or capture
// create new objects, where a stale name would refer to nothing or to some unrelated object of the
// next context.
void gl_present_forget() {
  g_gl_present_u = GlPresentUniforms{-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
  // The names went with the context.
  s_overlay = 0;
  s_overlay_w = s_overlay_h = 0;
  s_post_source = PostSource{};
  g_glpres.hold = GlHold{};
  g_glpres.bezel = 0;
}

// The program must be current. Uniform values persist in a program between draws, so the off case
// writes 0 explicitly; otherwise a bezel or overlay would inherit the scanlines of the picture
// before it. Callers turn the effect off by passing zero line counts.
void gl_set_scanline_uniforms(GLint u_scanline, GLint u_strength, GLint u_lines, GLint u_scale, int source_lines,
                              int dest_height, int lines_value) {
  if (u_scanline < 0) return;
  if (!g_glpres.scanlines || lines_value <= 0 || source_lines <= 0 || dest_height <= 0) {
    g_gl.Uniform1i(u_scanline, 0);
    return;
  }
  g_gl.Uniform1i(u_scanline, 1);
  if (u_strength >= 0) g_gl.Uniform1f(u_strength, g_glpres.scanline_strength);
  if (u_lines >= 0) g_gl.Uniform1f(u_lines, float(lines_value));
  // Window pixels per source line: 240 lines shown 960 pixels high give 4.
  if (u_scale >= 0) g_gl.Uniform1f(u_scale, float(dest_height) / float(source_lines));
}

// Source rectangle and texture size are in native units, and v is the number of surface texels per
// native pixel. Scissor, blending and clearing are left as they are, so the caller prepares the
// window first.
void gl_present_draw(GLuint texture, int sx, int sy, int sw, int sh, int linear, int tex_w, int tex_h,
                     const GlViewport& vp, int flip, int gamma_on, int v) {
  const GlPresentUniforms& u = g_gl_present_u;
  g_gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
  glViewport(vp.x, vp.y, vp.w, vp.h);
  g_gl.ActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, texture);
  // A picture drawn well below its surface size averages its texels instead of skipping them.
  bool sharp = false;
  // Either axis is enough. For example, 320 pixels at scale 4 are 1280 texels; in a 960 pixel
  // viewport that is 1.33 texels per pixel, above 1.25, so the sharp path runs. At 1280 pixels the
  // ratio is 1 and it does not.
  if (v > 1 && vp.w > 0 && vp.h > 0)
    sharp = double(sw) * v / vp.w > 1.25 || double(sh) * v / vp.h > 1.25;
  // The sharp path forces linear filtering even when the caller asked for nearest.
  const bool filtered = linear || sharp;
  set_filter(filtered ? GL_LINEAR : GL_NEAREST);
  g_gl.UseProgram(g_glb.present_program);
  if (u.tex >= 0) g_gl.Uniform1i(u.tex, 0);
  if (u.gamma >= 0) g_gl.Uniform1f(u.gamma, gamma_on ? g_glpres.gamma : 1.0f);
  if (sharp) {
    if (u.sharp >= 0) g_gl.Uniform1i(u.sharp, 3);
    // In surface texels: a native width of 1024 at scale 4 is passed as 4096.
    if (u.tex_size >= 0) g_gl.Uniform2f(u.tex_size, float(tex_w) * v, float(tex_h) * v);
    // The inverse of the ratio tested above, window pixels per surface texel: 960 / 1280 gives
    // 0.75.
    if (u.sharp_scale >= 0)
      g_gl.Uniform2f(u.sharp_scale, float(vp.w) / (float(sw) * v), float(vp.h) / (float(sh) * v));
  } else if (u.sharp >= 0) {
    g_gl.Uniform1i(u.sharp, 0);
  }
  if (u.chroma >= 0) g_gl.Uniform1i(u.chroma, 0);
  // Scanlines appear only on flipped draws; the others pass zero lines, which switches them off.
  gl_set_scanline_uniforms(u.scanline, u.scanline_strength, u.scanline_lines, u.scanline_scale, flip ? sh : 0, vp.h,
                           flip ? tex_h : 0);
  // Half a surface texel, expressed in native pixels: 0.125 at scale 4, 0.5 at scale 1. Pulling
  // the edges in by this much keeps linear filtering from blending in texels that lie outside the
  // rectangle.
  const float p = v >= 2 ? 0.5f / float(v) : 0.5f;
  const float tw = float(tex_w > 0 ? tex_w : 1), th = float(tex_h > 0 ? tex_h : 1);
  const float lo = (float(sy) + p) / th, hi = (float(sy + sh) - p) / th;
  // The second value is the texture row shown at the top of the viewport. With flip that is the
  // first row, sy; without it the last, for surfaces whose rows run bottom up.
  const float uv[4] = {(float(sx) + p) / tw, flip ? lo : hi, (float(sx + sw) - p) / tw, flip ? hi : lo};
  if (u.uv_rect >= 0) g_gl.Uniform4f(u.uv_rect, uv[0], uv[1], uv[2], uv[3]);
  g_gl_present_draw_info = GlPresentDrawInfo{sharp ? 3 : 0, filtered ? 1 : 0, {uv[0], uv[1], uv[2], uv[3]}};
  draw_triangle();
}

// Blending is off, so the artwork's alpha does not mix it with what the window already holds.
// Gamma is fixed at 1 and scanlines are off, so the picture settings leave the artwork unchanged.
void gl_present_texture(int width, int height) {
  const GlPresentUniforms& u = g_gl_present_u;
  g_gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
  glDisable(GL_SCISSOR_TEST);
  glDisable(GL_BLEND);
  glViewport(0, 0, width, height);
  g_gl.ActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, g_glpres.bezel);
  g_gl.UseProgram(g_glb.present_program);
  if (u.tex >= 0) g_gl.Uniform1i(u.tex, 0);
  if (u.gamma >= 0) g_gl.Uniform1f(u.gamma, 1.0f);
  if (u.sharp >= 0) g_gl.Uniform1i(u.sharp, 0);
  if (u.chroma >= 0) g_gl.Uniform1i(u.chroma, 0);
  if (u.uv_rect >= 0) g_gl.Uniform4f(u.uv_rect, 0.0f, 0.0f, 1.0f, 1.0f);
  gl_set_scanline_uniforms(u.scanline, u.scanline_strength, u.scanline_lines, u.scanline_scale, 0, 0, 0);
  draw_triangle();
}

void gl_draw_image_overlay(const uint32_t* pixels, int image_w, int image_h, int target_w, int target_h,
                           int target_x, int target_y, int window_w, int window_h) {
  if (!pixels || image_w <= 0 || image_h <= 0 || target_w <= 0 || target_h <= 0 || !g_glb.present_program ||
      window_w <= 0 || window_h <= 0)
    return;
  g_gl.ActiveTexture(GL_TEXTURE0);
  // Both branches must leave the overlay texture bound on unit 0, because the upload and the draw
  // below use that binding.
  if (!s_overlay)
    gl_new_texture(&s_overlay);
  else
    glBindTexture(GL_TEXTURE_2D, s_overlay);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  // Same size: the storage is reused and only its texels are replaced.
  if (image_w == s_overlay_w && image_h == s_overlay_h) {
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, image_w, image_h, GL_BGRA, GL_UNSIGNED_BYTE, pixels);
  } else {
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, image_w, image_h, 0, GL_BGRA, GL_UNSIGNED_BYTE, pixels);
    s_overlay_w = image_w;
    s_overlay_h = image_h;
  }
  int w = target_w, h = target_h;
  // Limits the rectangle to the right and bottom window edges; if nothing remains, nothing is
  // drawn, though the texture has already been updated.
  if (target_x + w > window_w) w = window_w - target_x;
  if (target_y + h > window_h) h = window_h - target_y;
  if (w < 1 || h < 1) return;
  g_gl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
  glDisable(GL_SCISSOR_TEST);
  glDisable(GL_STENCIL_TEST);
  glDisable(GL_DEPTH_TEST);
  glDisable(GL_BLEND);
  g_gl.BlendEquationSeparate(GL_FUNC_ADD, GL_FUNC_ADD);
  // GL measures the viewport from the bottom edge, the target from the top. In a 720 pixel high
  // window, a target at y 20 that is 100 high starts at 720 - 20 - 100 = 600.
  glViewport(target_x, window_h - target_y - h, w, h);
  const GlPresentUniforms& u = g_gl_present_u;
  g_gl.UseProgram(g_glb.present_program);
  if (u.tex >= 0) g_gl.Uniform1i(u.tex, 0);
  if (u.gamma >= 0) g_gl.Uniform1f(u.gamma, 1.0f);
  if (u.sharp >= 0) g_gl.Uniform1i(u.sharp, 0);
  if (u.chroma >= 0) g_gl.Uniform1i(u.chroma, 0);
  gl_set_scanline_uniforms(u.scanline, u.scanline_strength, u.scanline_lines, u.scanline_scale, 0, 0, 0);
  // Image row 0 at the top of the rectangle.
  if (u.uv_rect >= 0) g_gl.Uniform4f(u.uv_rect, 0.0f, 0.0f, 1.0f, 1.0f);
  draw_triangle();
}

// ---- Captures -------------------------------------------------------------------------------------

void gl_capture_target(int w, int h) {
  GlHold& hold = g_glpres.hold;
  if (w < 1) w = 1;
  if (h < 1) h = 1;
  g_gl.ActiveTexture(GL_TEXTURE0);
  if (!hold.texture) {
    gl_new_texture(&hold.texture);
    g_gl.GenFramebuffers(1, &hold.framebuffer);
    hold.width = hold.height = 0;
  }
  // An unchanged size keeps the storage and returns without binding the texture, so callers must
  // bind it themselves.
  if (w == hold.width && h == hold.height) return;
  glBindTexture(GL_TEXTURE_2D, hold.texture);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
  // No mipmaps are allocated, and the default minifying filter would need them for the texture to
  // be complete.
  set_filter(GL_NEAREST);
  g_gl.BindFramebuffer(GL_FRAMEBUFFER, hold.framebuffer);
  g_gl.FramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, hold.texture, 0);
  g_gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
  hold.width = w;
  hold.height = h;
}

void gl_capture_fit(int w, int h, int four_three, int* out_w, int* out_h) {
  *out_w = w;
  *out_h = h;
  // Unless the high-resolution window is in use, the capture keeps the full source size.
  if (!g_glb.hires_window || !g_glb.window) return;
  int ww = 0, wh = 0;
  SDL_GetWindowSizeInPixels(g_glb.window, &ww, &wh);
  if (ww <= 0 || wh <= 0) return;
  int fw = ww, fh = wh;
  if (four_three) {
    // Full width first, then limited by height: a 1920 x 1080 window gives 1440 lines, too many,
    // so the fit becomes 1440 x 1080.
    fh = ww * 3 / 4;
    if (fh > wh) fh = wh, fw = wh * 4 / 3;
  } else {
    const GlViewport vp = gl_letterbox_fit(ww, wh, g_glpres.aspect_w, g_glpres.aspect_h);
    fw = vp.w, fh = vp.h;
  }
  // The smaller area wins, so a capture is never larger than its source. With a 1440 x 1080 fit, a
  // 2560 x 1920 source is reduced, while 1280 x 960 stays as it is. The 64-bit product avoids
  // overflow.
  if (int64_t(fw) * fh < int64_t(w) * h) *out_w = fw, *out_h = fh;
}

// Returns `linear` unchanged on every path, so the result does not tell whether anything was
// captured. An early return leaves the previous hold in place.
int gl_capture_rect(GLuint framebuffer, int x, int y, int w, int h, int four_three, int linear) {
  if (!g_glb.context || !framebuffer || w <= 0 || h <= 0) return linear;
  const int s = g_glb.effective_scale < 1 ? 1 : g_glb.effective_scale;
  int cw = 0, ch = 0;
  gl_capture_fit(w * s, h * s, four_three, &cw, &ch);
  gl_capture_target(cw, ch);
  GlHold& hold = g_glpres.hold;
  const bool same = cw == w * s && ch == h * s;
  g_gl.BindFramebuffer(GL_READ_FRAMEBUFFER, framebuffer);
  g_gl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, hold.framebuffer);
  // The scissor rectangle would clip the blit too.
  glDisable(GL_SCISSOR_TEST);
  // Equal sizes copy texel for texel with nearest; the caller's filter matters only when the
  // capture is reduced.
  g_gl.BlitFramebuffer(x * s, y * s, (x + w) * s, (y + h) * s, 0, 0, cw, ch, GL_COLOR_BUFFER_BIT,
                       same ? GL_NEAREST : linear ? GL_LINEAR : GL_NEAREST);
  g_gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
  hold.kind = 2;
  hold.four_three = four_three != 0;
  hold.linear = linear != 0;
  return linear;
}

// Must run before the swap, since the back buffer's contents are not defined afterwards.
void gl_capture_window() {
  if (!g_glb.context || !g_glb.window) return;
  int w = 0, h = 0;
  SDL_GetWindowSizeInPixels(g_glb.window, &w, &h);
  if (w <= 0 || h <= 0) return;
  gl_capture_target(w, h);
  GlHold& hold = g_glpres.hold;
  // The copy below reads from the current read buffer, so this has to come first.
  gl_read_window_buffer();
  g_gl.ActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, hold.texture);
  glCopyTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, 0, 0, w, h);
  glBindTexture(GL_TEXTURE_2D, 0);
  hold.kind = 1;
  hold.four_three = 0;
  hold.linear = 0;
}

// ---- Post-effect mask source ----------------------------------------------------------------------

void gl_texture_subrect(GLuint texture, int x, int y, int w, int h, int out[4], int native_w, int native_h,
                        int* texel_w, int* texel_h) {
  GLint tw = 0, th = 0;
  glBindTexture(GL_TEXTURE_2D, texture);
  glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &tw);
  glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &th);
  glBindTexture(GL_TEXTURE_2D, 0);
  const float sx = float(tw) / float(native_w), sy = float(th) / float(native_h);
  out[0] = int(std::lrintf(float(x) * sx));
  out[1] = int(std::lrintf(float(y) * sy));
  // The far edge is rounded from x + w rather than from a rounded width, so neighbouring
  // rectangles meet without a gap.
  out[2] = int(std::lrintf(float(x + w) * sx));
  out[3] = int(std::lrintf(float(y + h) * sy));
  if (texel_w) *texel_w = tw;
  if (texel_h) *texel_h = th;
}

void gl_post_source_lookup(GLuint framebuffer, GLuint texture, int x, int y, int w, int h, int native_w,
                           int native_h) {
  // Cleared first, so every early return reports no source instead of the previous picture's.
  s_post_source.found = 0;
  if (!g_gl_pgxp.bloom_marking || !framebuffer || !texture || native_w <= 0 || native_h <= 0) return;
  s_post_source.renderbuffer = 0;
  // The framebuffer name identifies the surface: VRAM first, then the high-resolution tiles and
  // the wide surfaces. No match, or a surface without a renderbuffer, leaves 0 and records
  // nothing.
  if (framebuffer == g_glb.vram.framebuffer) {
    s_post_source.renderbuffer = g_glb.vram.renderbuffer;
  } else {
    for (int i = 0; i < g_gl_hires.count; ++i)
      if (g_gl_hires.tiles[i].framebuffer == framebuffer) s_post_source.renderbuffer = g_gl_hires.tiles[i].depth_stencil;
    for (const GlWideSurface& ws : g_gl_wide.slots)
      if (ws.framebuffer && ws.framebuffer == framebuffer) s_post_source.renderbuffer = ws.renderbuffer;
  }
  if (!s_post_source.renderbuffer) return;
  gl_texture_subrect(texture, x, y, w, h, s_post_source.rect, native_w, native_h, &s_post_source.texel_w,
                     &s_post_source.texel_h);
  s_post_source.found = 1;
}

int gl_post_source_get(GLuint* renderbuffer, int* width, int* height, int rect[4]) {
  // The outputs are left untouched in this case, so callers must check the result before using
  // them.
  if (!s_post_source.found) return 0;
  *renderbuffer = s_post_source.renderbuffer;
  *width = s_post_source.texel_w;
  *height = s_post_source.texel_h;
  for (int i = 0; i < 4; ++i) rect[i] = s_post_source.rect[i];
  return 1;
}

void gl_post_source_clear() { s_post_source.found = 0; }
