// Uniform setters, draw-state helpers and the drawing-state slots of the primitive programs.
#include "render_gl/gl_programs.h"

#include <cstddef>

#include "gpu/soft_renderer.h"
#include "render_gl/gl_backend.h"

GlPrimitiveState g_gl_prim;
GlQuality g_gl_quality = {1, 0, 0, 0};
GlPrimitiveUniforms g_gl_uniforms;

namespace {
// Gives -1 for a missing program as well as for a name the program does not use, so callers test
// only the location.
GLint loc(GLuint program, const char* name) { return program ? g_gl.GetUniformLocation(program, name) : -1; }

// Sets one uniform of `program` with the previous program binding restored afterwards.
template <typename Fn>
void with_program(GLuint program, Fn fn) {
  if (!program) return;
  GLint previous = 0;
  // Uniform calls act on the current program. Restoring the previous one lets setters run in the
  // middle of drawing without changing what the next draw uses.
  glGetIntegerv(GL_CURRENT_PROGRAM, &previous);
  g_gl.UseProgram(program);
  fn();
  g_gl.UseProgram(GLuint(previous));
}

void set_int(GLuint program, GLint* cache, const char* name, int value) {
  if (!program) return;
  // -1 means not looked up yet. A name the program lacks stays at -1, so it is looked up again on
  // each call and then skipped.
  if (*cache == -1) *cache = loc(program, name);
  if (*cache < 0) return;
  with_program(program, [&] { g_gl.Uniform1i(*cache, value); });
}
}  // namespace

// Half a scaled pixel less 1/64: scale 1 gives 0.484375, scale 4 gives 0.109375 and scale 32 gives
// 0. Scales below 1 count as 1.
float gl_shift_for_scale(int scale) { return 0.5f / float(scale < 1 ? 1 : scale) - 1.0f / 64.0f; }

void gl_reset_uniform_cache() {
  // Treats the struct as a flat array, so each of its fields has to be a `GLint`. Run it when
  // programs are replaced, as locations belong to one linked program.
  GLint* p = reinterpret_cast<GLint*>(&g_gl_uniforms);
  for (size_t i = 0; i < sizeof g_gl_uniforms / sizeof(GLint); ++i) p[i] = -1;
}

// Looks up the locations for the programs that exist now, then gives the uniforms a neutral start:
// scale 1, centre and offset 0, half width 512. A program that is 0 gets -1 locations and its
// setup is skipped.
void gl_init_primitive_uniforms(float shift) {
  GlPrimitiveUniforms& u = g_gl_uniforms;
  const GLuint t = g_glb.textured_program, f = g_glb.untextured_program, c = g_glb.copy_program,
               w = g_glb.wide_copy_program, r = g_glb.readback_program;
  u.tex_vram = loc(t, "u_vram");
  u.tex_palette = loc(t, "u_palette");
  u.tex_hd = loc(t, "u_hd_texture");
  u.tex_semipass = loc(t, "u_semipass");
  u.tex_semimode = loc(t, "u_semimode");
  u.tex_maskset = loc(t, "u_maskset");
  u.tex_aniso = loc(t, "u_aniso");
  u.tex_accurate = loc(t, "u_accurate");
  u.tex_dither = loc(t, "u_dither");
  u.tex_bcls = loc(t, "u_bcls");
  u.tex_shift = loc(t, "u_shift");
  u.tex_xoff = loc(t, "u_xoff");
  u.tex_xhalf = loc(t, "u_xhalf");
  u.tex_xscale = loc(t, "u_xscale");
  u.tex_xcenter = loc(t, "u_xcenter");
  u.tex_zbias = loc(t, "u_zbias");
  u.flat_bcls = loc(f, "u_bcls");
  u.flat_badd = loc(f, "u_badd");
  u.flat_dither = loc(f, "u_dither");
  u.flat_accurate = loc(f, "u_accurate");
  u.flat_shift = loc(f, "u_shift");
  u.flat_xoff = loc(f, "u_xoff");
  u.flat_xhalf = loc(f, "u_xhalf");
  u.flat_xscale = loc(f, "u_xscale");
  u.flat_xcenter = loc(f, "u_xcenter");
  u.flat_zbias = loc(f, "u_zbias");
  u.copy_src = loc(c, "u_src");
  u.copy_stp_pass = loc(c, "u_stp_pass");
  u.copy_maskset = loc(c, "u_maskset");
  u.copy_src_div = loc(c, "u_src_div");
  u.copy_src_off = loc(c, "u_src_off");
  u.copy_shift = loc(c, "u_shift");
  u.wide_src = loc(w, "u_src");
  u.wide_stp_pass = loc(w, "u_stp_pass");
  u.wide_maskset = loc(w, "u_maskset");
  u.wide_src_div = loc(w, "u_src_div");
  u.wide_src_off = loc(w, "u_src_off");
  u.wide_shift = loc(w, "u_shift");
  u.wide_xoff = loc(w, "u_xoff");
  u.wide_xhalf = loc(w, "u_xhalf");
  u.readback_hr = loc(r, "u_hr");
  u.readback_scale = loc(r, "u_scale");

  auto f1 = [](GLint l, float v) {
    if (l >= 0) g_gl.Uniform1f(l, v);
  };
  with_program(t, [&] {
    f1(u.tex_xscale, 1.0f);
    f1(u.tex_xcenter, 0.0f);
    f1(u.tex_xoff, 0.0f);
    f1(u.tex_xhalf, 512.0f);
    f1(u.tex_shift, shift);
    // Sampler units 0, 1 and 2 must agree with the units used in `gl_bind_primitive_textures`.
    if (u.tex_vram >= 0) g_gl.Uniform1i(u.tex_vram, 0);
    if (u.tex_palette >= 0) g_gl.Uniform1i(u.tex_palette, 1);
    if (u.tex_hd >= 0) g_gl.Uniform1i(u.tex_hd, 2);
  });
  with_program(f, [&] {
    f1(u.flat_xscale, 1.0f);
    f1(u.flat_xcenter, 0.0f);
    f1(u.flat_xoff, 0.0f);
    f1(u.flat_xhalf, 512.0f);
    f1(u.flat_shift, shift);
  });
  with_program(c, [&] { f1(u.copy_shift, shift); });
  with_program(w, [&] {
    f1(u.wide_shift, shift);
    f1(u.wide_xoff, 0.0f);
    f1(u.wide_xhalf, 512.0f);
  });
}

void gl_set_aniso_uniform() {
  set_int(g_glb.textured_program, &g_gl_uniforms.tex_aniso, "u_aniso", g_gl_quality.aniso);
}

void gl_set_accurate_uniform() {
  set_int(g_glb.textured_program, &g_gl_uniforms.tex_accurate, "u_accurate", g_gl_quality.accurate);
  if (g_glb.textured_program)
    set_int(g_glb.untextured_program, &g_gl_uniforms.flat_accurate, "u_accurate", g_gl_quality.accurate);
}

void gl_set_dither_uniform() {
  set_int(g_glb.textured_program, &g_gl_uniforms.tex_dither, "u_dither", g_gl_quality.dither);
  set_int(g_glb.untextured_program, &g_gl_uniforms.flat_dither, "u_dither", g_gl_quality.dither);
}

// Sets the blending for one of four modes: average, add, subtract from the target, and add a
// quarter. Only the low two bits count, so 7 acts as 3. In all four the alpha factors are one and
// zero, so the target takes the source's alpha unblended.
void gl_set_blend_mode(int mode) {
  glEnable(GL_BLEND);
  const bool accurate = g_gl_quality.accurate != 0;
  switch (mode & 3) {
    case 0: {
      // 128/255 is an exact 8-bit level, while 0.5 falls between 127 and 128. Both terms use this
      // constant, so the accurate weights add up to slightly more than 1.
      const float k = accurate ? 128.0f / 255.0f : 0.5f;
      g_gl.BlendEquationSeparate(GL_FUNC_ADD, GL_FUNC_ADD);
      g_gl.BlendColor(k, k, k, k);
      g_gl.BlendFuncSeparate(GL_CONSTANT_ALPHA, GL_CONSTANT_ALPHA, GL_ONE, GL_ZERO);
      break;
    }
    case 1:
      g_gl.BlendEquationSeparate(GL_FUNC_ADD, GL_FUNC_ADD);
      g_gl.BlendFuncSeparate(GL_ONE, GL_ONE, GL_ONE, GL_ZERO);
      break;
    case 2:
      // Reverse subtract computes target minus source. The alpha equation stays an addition,
      // otherwise alpha would be subtracted too.
      g_gl.BlendEquationSeparate(GL_FUNC_REVERSE_SUBTRACT, GL_FUNC_ADD);
      g_gl.BlendFuncSeparate(GL_ONE, GL_ONE, GL_ONE, GL_ZERO);
      break;
    default: {
      const float k = accurate ? 64.0f / 255.0f : 0.25f;
      g_gl.BlendEquationSeparate(GL_FUNC_ADD, GL_FUNC_ADD);
      g_gl.BlendColor(k, k, k, k);
      // Only the source is scaled; the target keeps its full weight. With k = 0.25, a source of
      // 0.8 over 0.5 gives 0.7.
      g_gl.BlendFuncSeparate(GL_CONSTANT_ALPHA, GL_ONE, GL_ONE, GL_ZERO);
      break;
    }
  }
}

// Prepares the untextured program and the blend and stencil state. A negative `mode` means opaque;
// 0 and above select a blend mode.
void gl_set_mask_state(int mode, int set_mask, int check_mask) {
  const GLuint f = g_glb.untextured_program;
  if (f) {
    if (g_gl_uniforms.flat_bcls == -1) g_gl_uniforms.flat_bcls = loc(f, "u_bcls");
    if (g_gl_uniforms.flat_badd == -1) g_gl_uniforms.flat_badd = loc(f, "u_badd");
    with_program(f, [&] {
      // Both switches are put back to 0, so a value left by an earlier draw does not carry over.
      if (g_gl_uniforms.flat_bcls >= 0) g_gl.Uniform1i(g_gl_uniforms.flat_bcls, 0);
      if (g_gl_uniforms.flat_badd >= 0) g_gl.Uniform1i(g_gl_uniforms.flat_badd, 0);
    });
  }
  glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
  if (mode < 0)
    glDisable(GL_BLEND);
  else
    gl_set_blend_mode(mode);
  gl_set_mask_stencil(set_mask, check_mask);
}

// Keeps the mask bit in stencil bit 0; the write mask of 1 leaves the other stencil bits alone.
void gl_set_mask_stencil(int set_mask, int check_mask) {
  glEnable(GL_STENCIL_TEST);
  glStencilMask(1);
  if (check_mask) {
    glStencilFunc(GL_EQUAL, 0, 1);
    // The test passes only where the bit is 0, so inverting turns it into 1. Replace would write
    // the reference value, which has to be 0 here for the comparison.
    glStencilOp(GL_KEEP, GL_KEEP, set_mask ? GL_INVERT : GL_KEEP);
  } else {
    glStencilFunc(GL_ALWAYS, set_mask ? 1 : 0, 1);
    // Every pixel passes and takes the new bit, so drawing with `set_mask` 0 also clears bits set
    // earlier.
    glStencilOp(GL_KEEP, GL_KEEP, GL_REPLACE);
  }
}

// The textured program must be current, because the sampler uniforms at the end go to whatever
// program is in use. A zero `hd_texture` is replaced by `native_colour`, so unit 2 still has a
// texture.
void gl_bind_primitive_textures(GLuint vram_texture, GLuint palette_texture, GLuint hd_texture) {
  GlPrimitiveUniforms& u = g_gl_uniforms;
  g_gl.ActiveTexture(GL_TEXTURE1);
  glBindTexture(GL_TEXTURE_2D, palette_texture);
  g_gl.ActiveTexture(GL_TEXTURE2);
  glBindTexture(GL_TEXTURE_2D, hd_texture ? hd_texture : g_glb.native_colour);
  // Unit 0 is bound last and so stays the active unit for later texture calls.
  g_gl.ActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, vram_texture);
  if (u.tex_vram >= 0) g_gl.Uniform1i(u.tex_vram, 0);
  if (u.tex_palette >= 0) g_gl.Uniform1i(u.tex_palette, 1);
  if (u.tex_hd >= 0) g_gl.Uniform1i(u.tex_hd, 2);
}

void gl_bind_vram_target(int clip) {
  const int s = g_glb.vram_scale;
  g_gl.BindFramebuffer(GL_FRAMEBUFFER, g_glb.vram.framebuffer);
  glViewport(0, 0, 1024 * s, 512 * s);
  glEnable(GL_SCISSOR_TEST);
  // Without `clip` the scissor test is on but its rectangle is left as it was; the caller has to
  // set one.
  if (!clip) return;
  int x0, y0, x1, y1;
  sw_get_draw_area(&x0, &y0, &x1, &y1);
  // The area's edges are inclusive: 0 to 319 is 320 wide, or 640 at scale 2. A reversed area
  // becomes 0 and draws nothing; a negative size would be a GL error that leaves the old rectangle
  // in force.
  const int w = x1 - x0 + 1 > 0 ? x1 - x0 + 1 : 0, h = y1 - y0 + 1 > 0 ? y1 - y0 + 1 : 0;
  glScissor(x0 * s, y0 * s, w * s, h * s);
}

// ---- drawing-state slots ----
// The software raster stays the authority, so every state change reaches it as well.

void gl_direct_set_draw_mode(int semi, int mode) {
  g_gl_prim.semi = semi;
  g_gl_prim.blend_mode = mode & 3;
  sw_set_draw_mode(semi, mode);
}

void gl_direct_set_texture_window(uint32_t word) {
  // Four 5-bit fields from the lowest bit up: mask x, mask y, offset x, offset y. The word 0x421
  // gives 1, 1, 1 and 0. They are stored as raw field values, without scaling.
  g_gl_prim.window_mask_x = int(word & 31);
  g_gl_prim.window_mask_y = int((word >> 5) & 31);
  g_gl_prim.window_offset_x = int((word >> 10) & 31);
  g_gl_prim.window_offset_y = int((word >> 15) & 31);
  sw_set_texture_window(word);
}

void gl_direct_set_modulation(int r, int g, int b, int raw) {
  g_gl_prim.mod_r = r;
  g_gl_prim.mod_g = g;
  g_gl_prim.mod_b = b;
  g_gl_prim.raw = raw;
  sw_set_modulation(r, g, b, raw);
}

void gl_direct_set_pgxp_vertices(int valid, int x0, int y0, int x1, int y1, int x2, int y2) {
  // When `valid` is 0 the old coordinates stay in place, so `precise_xy` means something only
  // while this flag is set.
  g_gl_prim.precise_valid = valid != 0;
  if (valid) {
    const int v[6] = {x0, y0, x1, y1, x2, y2};
    // The inputs are 16.16 fixed point: 98304 becomes 1.5.
    for (int i = 0; i < 6; ++i) g_gl_prim.precise_xy[i] = float(v[i]) * (1.0f / 65536.0f);
  }
  sw_set_pgxp_vertices(valid, x0, y0, x1, y1, x2, y2);
}

void gl_direct_set_perspective_weights(int valid, float w0, float w1, float w2) {
  // One weight that is zero, negative or NaN rejects all three here, while the software renderer
  // receives the caller's `valid` unchanged.
  g_gl_prim.weights_valid = valid && w0 > 0.0f && w1 > 0.0f && w2 > 0.0f;
  g_gl_prim.weights[0] = w0;
  g_gl_prim.weights[1] = w1;
  g_gl_prim.weights[2] = w2;
  sw_set_perspective_weights(valid, w0, w1, w2);
}

void gl_direct_set_dither(int on) {
  g_gl_prim.dither = on != 0;
  sw_set_dither(on);
}

void gl_direct_get_draw_area(int* left, int* top, int* right, int* bottom) {
  sw_get_draw_area(left, top, right, bottom);
}

void gl_direct_set_pgxp_depths(int valid, float z0, float z1, float z2) {
  // Depths are accepted only as a set: 1, 0, 2 clears the flag. The values are stored either way,
  // so the flag has to be checked before they are used.
  g_gl_prim.depths_valid = valid && z0 > 0.0f && z1 > 0.0f && z2 > 0.0f;
  g_gl_prim.depths[0] = z0;
  g_gl_prim.depths[1] = z1;
  g_gl_prim.depths[2] = z2;
}
