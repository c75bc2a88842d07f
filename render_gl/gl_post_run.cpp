// Post-processing effects at run time: the four effect slots (bloom, the user's file, fxaa,
// fxaa_hq), their lazy loading with one log line, the settings, and the passes over the picture's
// rectangle in the window.
#include <SDL3/SDL.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config/env_table.h"
#include "render_gl/gl_backend.h"
#include "render_gl/gl_helpers.h"
#include "render_gl/gl_pgxp.h"
#include "render_gl/gl_post.h"
#include "render_gl/gl_present.h"
#include "render_gl/gl_ring_ops.h"
#include "render_gl/gl_shaders.h"
#include "render_gl/gl_threaded.h"

namespace {

// The effect mask: 1 under the 3D and additive pixels of the picture, as large as the picture.
GLuint s_mask_texture, s_mask_framebuffer;
// The size the mask was last allocated for, and whether it holds a picture's marks. The flag
// outlives a run, so a run without fresh marks can reuse the last mask until the size changes.
int s_mask_w, s_mask_h, s_mask_valid;

// GL objects for one pass, matched by index with fx.passes. All zero means not built yet:
// run_effect compiles and allocates on first use.
struct PassGl {
  GLuint program;
  GLint rcp, size, org, uv_rect;
  GLint samplers[kPfxMaxInputs];
  GLint uniforms[kPfxMaxUniforms];
  // Output of a pass that is not the last; the last pass draws into the window and leaves these at
  // 0.
  GLuint texture, framebuffer;
  int w, h;
  // A copy of the picture at this pass's own size, made when an input asks for kPfxSourceDown.
  GLuint down_texture, down_framebuffer;
  int down_w, down_h;
};

// Neither flag set means not tried yet. Once failed is set it wins over loaded and stays until
// reset_slot, so a broken effect is neither retried nor logged every frame.
struct Slot {
  PostEffect fx;
  int loaded, failed;
  PassGl gl[kPfxMaxPasses];
};

// The index is also the running order, so each effect works on the picture the earlier slots left
// in the window.
Slot s_slots[4];
// Slot 1 has no preset name because it loads from s_post.path.
const char* const kPresetNames[4] = {"bloom", nullptr, "fxaa", "fxaa_hq"};

struct PostSettings {
  float bloom = 0.0f;
  float threshold = 0.55f;
  char path[1024] = "";
  // Set once the environment has supplied a path; from then on post_shader ignores its argument.
  bool env_latched = false;
};
PostSettings s_post;
GLuint s_source;  // the picture as it stands when an effect starts
int s_source_w, s_source_h;
uint64_t s_bloom_runs, s_effect_runs, s_skipped_generated;

// Without a context the names are dropped without GL calls. Zeroing the whole record makes the
// next run compile and allocate again.
void delete_gl(PassGl& g) {
  if (g_glb.context) {
    if (g.program) g_gl.DeleteProgram(g.program);
    if (g.framebuffer) g_gl.DeleteFramebuffers(1, &g.framebuffer);
    if (g.down_framebuffer) g_gl.DeleteFramebuffers(1, &g.down_framebuffer);
    if (g.texture) glDeleteTextures(1, &g.texture);
    if (g.down_texture) glDeleteTextures(1, &g.down_texture);
  }
  g = PassGl{};
}

// Returns the slot to "not tried", so the next pfx_report loads again.
void reset_slot(Slot& s) {
  for (PassGl& g : s.gl) delete_gl(g);
  pfx_free(&s.fx);
  s.loaded = s.failed = 0;
}

// Before loading, fx holds no description to ask, so the answer is false.
bool slot_uses_mask(int slot) { return s_slots[slot].loaded && s_slots[slot].fx.uses_mask; }

// Bloom-source marking is on while some active effect reads the mask.
void update_marking() {
  const int aa = get_post_aa();
  // Bloom counts by its strength alone; the other slots must also be loaded and read the mask.
  const bool on = s_post.bloom > 0.0f || (s_post.path[0] && slot_uses_mask(1)) || (aa == 1 && slot_uses_mask(2)) ||
                  (aa == 2 && slot_uses_mask(3));
  GlPgxpState& p = g_gl_pgxp;
  if (p.bloom_marking == int(on)) return;
  p.bloom_marking = on ? 1 : 0;
  // any sums up all the switches, so it must follow a change of this one. With depth, color_persp
  // and seam off, it goes from 0 to 1 when marking starts.
  p.any = (p.depth || p.color_persp || p.seam != 0 || p.bloom_marking) ? 1 : 0;
}

// (Re)creates an RGBA8 or RGBA16F texture of w x h with its framebuffer.
void ensure_target(GLuint* texture, GLuint* framebuffer, int* tw, int* th, int w, int h, int format, int filter) {
  // An unchanged size returns without binding the texture, so callers bind it themselves. Format
  // and filter are not compared: a pass keeps both until reset_slot deletes its texture.
  if (*texture && *tw == w && *th == h) return;
  if (!*texture) glGenTextures(1, texture);
  glBindTexture(GL_TEXTURE_2D, *texture);
  const GLint f = filter ? GL_NEAREST : GL_LINEAR;
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, f);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, f);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  if (format)
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA16F, w, h, 0, GL_RGBA, GL_FLOAT, nullptr);
  else
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
  // The copy of the window passes null here, since it is only copied into and sampled.
  if (framebuffer) {
    if (!*framebuffer) g_gl.GenFramebuffers(1, framebuffer);
    g_gl.DriverBindFramebuffer(GL_FRAMEBUFFER, *framebuffer);
    g_gl.FramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, *texture, 0);
  }
  *tw = w;
  *th = h;
}

// Builds the fragment shader from a fixed header, one sampler declaration per input and the pass's
// body. The body can therefore use v_uv, o, u_rcp, u_size, u_org and its samplers without
// declaring them.
bool compile_pass(const PostPass& p, PassGl& g) {
  std::string source =
      "#version 330\nin vec2 v_uv; out vec4 o;\nuniform vec2 u_rcp; uniform vec2 u_size; uniform ivec2 u_org;\n";
  for (int k = 0; k < p.input_count; ++k) source += std::string("uniform sampler2D ") + p.inputs[k].sampler + ";\n";
  source += p.shader ? p.shader : "";
  g.program = gl_link_program(kGlFullscreenVertex, source.c_str(), 0);
  if (!g.program) return false;
  // A name the linker dropped as unused gives -1, which glUniform calls ignore, so run_effect can
  // set every uniform without asking.
  g.rcp = g_gl.GetUniformLocation(g.program, "u_rcp");
  g.size = g_gl.GetUniformLocation(g.program, "u_size");
  g.org = g_gl.GetUniformLocation(g.program, "u_org");
  g.uv_rect = g_gl.GetUniformLocation(g.program, "u_uv_rect");
  for (int k = 0; k < p.input_count; ++k) g.samplers[k] = g_gl.GetUniformLocation(g.program, p.inputs[k].sampler);
  for (int k = 0; k < p.uniform_count; ++k) g.uniforms[k] = g_gl.GetUniformLocation(g.program, p.uniforms[k].name);
  return true;
}

// The pass's program must be current. Counts other than 1, 2 and 3 take the four-component call
// and read four values.
void set_uniform(GLint at, const PostUniform& u) {
  const float* v = u.values;
  switch (u.count) {
    case 1: g_gl.Uniform1f(at, v[0]); break;
    case 2: g_gl.Uniform2f(at, v[0], v[1]); break;
    case 3: g_gl.Uniform3f(at, v[0], v[1], v[2]); break;
    default: g_gl.Uniform4f(at, v[0], v[1], v[2], v[3]); break;
  }
}

// Runs one loaded effect over (x, y, w, h) of the window. False when a pass did not compile.
bool run_effect(Slot& s, int real, int x, int y, int w, int h) {
  PostEffect& fx = s.fx;
  // The full-size copy is taken at most once per effect, by the first pass that asks for it. Later
  // passes can share it because the window does not change before the last pass draws.
  bool copied = false;
  for (int i = 0; i < fx.pass_count; ++i) {
    const PostPass& p = fx.passes[i];
    PassGl& g = s.gl[i];
    const bool last = i == fx.pass_count - 1;
    // Compilation comes before the pass draws, and the window is written by the last pass alone,
    // so a failure leaves the picture as it was.
    if (!g.program && !compile_pass(p, g)) {
      std::printf("corvael: post effect '%s' pass '%s' did not compile; effect off\n", fx.name, p.name);
      s.failed = 1;
      return false;
    }
    int tw = w, th = h;
    if (!last) {
      // The scaled size is cut to whole pixels: 1280 at scale 0.25 gives 320. A result of 0 is
      // raised to 1, because a texture without area cannot be a render target.
      tw = int(float(w) * p.scale), th = int(float(h) * p.scale);
      tw = tw < 1 ? 1 : tw, th = th < 1 ? 1 : th;
      // On a frame that is not real, a pass flagged this way keeps its texture from an earlier
      // run, and later passes sample that. The size must match, since reallocating would lose the
      // contents.
      if (!real && p.generated && g.texture && g.w == tw && g.h == th) {
        ++s_skipped_generated;
        continue;
      }
      ensure_target(&g.texture, &g.framebuffer, &g.w, &g.h, tw, th, p.format, p.filter);
    }
    for (int k = 0; k < p.input_count; ++k) {
      const int src = p.inputs[k].source;
      g_gl.ActiveTexture(GLenum(GL_TEXTURE0 + k));
      if (src == kPfxSource) {
        if (!copied) {
          ensure_target(&s_source, nullptr, &s_source_w, &s_source_h, w, h, 0, 0);
          // glCopyTexSubImage2D reads from the current read buffer, so the window is selected
          // first; the copy lands in the texture bound on unit k.
          gl_read_window_buffer();
          glBindTexture(GL_TEXTURE_2D, s_source);
          glCopyTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, x, y, w, h);
          copied = true;
        }
        glBindTexture(GL_TEXTURE_2D, s_source);
      } else if (src == kPfxSourceDown) {
        ensure_target(&g.down_texture, &g.down_framebuffer, &g.down_w, &g.down_h, tw, th, 0, 0);
        gl_read_window_buffer();
        // Binding just the draw side leaves the window as the blit's source. The blit scales the w
        // x h picture to tw x th with linear filtering.
        g_gl.DriverBindFramebuffer(GL_DRAW_FRAMEBUFFER, g.down_framebuffer);
        g_gl.BlitFramebuffer(x, y, x + w, y + h, 0, 0, tw, th, GL_COLOR_BUFFER_BIT, GL_LINEAR);
        glBindTexture(GL_TEXTURE_2D, g.down_texture);
      } else if (src == kPfxMask) {
        glBindTexture(GL_TEXTURE_2D, s_mask_texture);
      } else if (src >= 0) {
        // The source is the index of another pass. It has to be an earlier one, as a later pass
        // has not drawn its texture in this run.
        glBindTexture(GL_TEXTURE_2D, s.gl[src].texture);
      }
    }
    if (last) {
      g_gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
      glViewport(x, y, w, h);
    } else {
      g_gl.DriverBindFramebuffer(GL_FRAMEBUFFER, g.framebuffer);
      glViewport(0, 0, tw, th);
    }
    g_gl.UseProgram(g.program);
    g_gl.Uniform2f(g.rcp, 1.0f / float(tw), 1.0f / float(th));
    g_gl.Uniform2f(g.size, float(tw), float(th));
    // gl_FragCoord counts from the window's corner in the last pass. With x = 160 the first
    // fragment is at 160.5, and subtracting u_org gives 0.5, as in an offscreen pass.
    g_gl.Uniform2i(g.org, last ? x : 0, last ? y : 0);
    g_gl.Uniform4f(g.uv_rect, 0.0f, 1.0f, 1.0f, 0.0f);
    for (int k = 0; k < p.input_count; ++k) g_gl.Uniform1i(g.samplers[k], k);
    for (int k = 0; k < p.uniform_count; ++k) set_uniform(g.uniforms[k], p.uniforms[k]);
    if (p.blend) {
      glEnable(GL_BLEND);
      g_gl.BlendEquationSeparate(GL_FUNC_ADD, GL_FUNC_ADD);
      // Screen blending: the result is src + dst * (1 - src) per colour channel, so 0.5 over 0.5
      // gives 0.75 and values within 0..1 cannot pass 1. The window's alpha is kept.
      g_gl.BlendFuncSeparate(GL_ONE, GL_ONE_MINUS_SRC_COLOR, GL_ZERO, GL_ONE);
    }
    g_gl.BindVertexArray(g_glb.empty_vao);
    glDrawArrays(GL_TRIANGLES, 0, 3);
    glDisable(GL_BLEND);
  }
  // Every input unit is released, so that a texture drawn into by the next run is not still bound
  // for sampling.
  for (int k = 0; k < kPfxMaxInputs; ++k) {
    g_gl.ActiveTexture(GLenum(GL_TEXTURE0 + k));
    glBindTexture(GL_TEXTURE_2D, 0);
  }
  g_gl.UseProgram(0);
  return true;
}

}  // namespace

// Loads a slot on first request and answers whether it can run. The outcome is stored in loaded or
// failed, so calling it every frame costs one load and one log line per reset.
int pfx_report(int slot) {
  if (slot < 0 || slot > 3) return 0;
  Slot& s = s_slots[slot];
  // Tested before loaded, because run_effect can fail a slot that loaded well but has a pass that
  // does not compile.
  if (s.failed) return 0;
  if (s.loaded) return 1;
  char err[256] = "";
  const int ok = slot == 1 ? pfx_load(s_post.path, &s.fx, err, sizeof err)
                           : pfx_builtin_preset(kPresetNames[slot], &s.fx, err, sizeof err);
  if (!ok) {
    std::printf("corvael: post effect '%s' not loaded: %s\n", slot == 1 ? s_post.path : "built-in", err);
    s.failed = 1;
    return 0;
  }
  if (slot == 1)
    std::printf("corvael: post shader '%s' (%d passes%s)\n", s_post.path, s.fx.pass_count,
                s.fx.uses_mask ? ", mask" : "");
  s.loaded = 1;
  return 1;
}

// Chooses the user's effect. A non-empty PSX_POST_SHADER takes precedence over the argument for
// the rest of the run; while it is unset or empty, each call looks again and then uses the
// argument.
void post_shader(const char* path) {
  gl_sync("post_shader");
  if (!s_post.env_latched) {
    if (const char* env = env_raw(EnvVar::PSX_POST_SHADER); env && *env) {
      std::snprintf(s_post.path, sizeof s_post.path, "%s", env);
      s_post.env_latched = true;
    }
  }
  if (s_post.env_latched) {
    // With the environment's path latched, repeated calls neither reload the file nor retry a
    // failed load.
    if (!s_slots[1].loaded && !s_slots[1].failed && s_post.path[0]) pfx_report(1);
    update_marking();
    return;
  }
  // The old effect and its programs go before the path changes, since pfx_report would otherwise
  // find the slot loaded and keep it.
  reset_slot(s_slots[1]);
  // A null path becomes the empty string, which turns the slot off. Paths longer than 1023
  // characters are cut.
  std::snprintf(s_post.path, sizeof s_post.path, "%s", path ? path : "");
  if (s_post.path[0]) pfx_report(1);
  // Comes after the load, because whether the effect reads the mask is known only then.
  update_marking();
}

// Can turn to 0 after a good load, when the first run finds a pass that does not compile.
int get_post_shader() {
  gl_sync("post_shader");
  return s_slots[1].loaded && !s_slots[1].failed;
}

// The environment's value goes in beside the requested strength, so the stored result may differ
// from the argument.
void set_bloom(float strength) {
  gl_sync("set_bloom");
  s_post.bloom = pfx_bloom_strength(env_raw(EnvVar::PSX_BLOOM), strength);
  update_marking();
}

float get_bloom() { return s_post.bloom; }

namespace {

// ---- The mask of 3D and additive pixels ----
// A capture record: an R8 texture as large as the marked surface, with the surface's depth-stencil
// beside it, holds 1 where stencil bit 1 is set; the effect mask is that record resampled to the
// picture's size in the window.
const char* const kMaskFillFragment = R"(#version 330 core
uniform float u_v;
out vec4 o;
void main() { o = vec4(u_v); }
)";
// Maps each target pixel to one source texel, unfiltered, so marks stay 0 or 1. u_src holds
// corners; u_dst holds left edge, width and height. Rows are flipped: with 240 source rows and
// height 960, the bottom fragment at y 0.5 gives 959.5 * 240 / 960 = 239.875, row 239.
const char* const kMaskResampleFragment = R"(#version 330 core
uniform sampler2D u_s;
uniform ivec4 u_src;
uniform ivec4 u_dst;
out vec4 o;
void main() {
  vec2 f = gl_FragCoord.xy;
  int x = u_src.x + int(floor((f.x - float(u_dst.x)) * float(u_src.z - u_src.x) / float(u_dst.y)));
  int y = u_src.y + int(floor((float(u_dst.z) - f.y) * float(u_src.w - u_src.y) / float(u_dst.z)));
  o = vec4(texelFetch(u_s, ivec2(x, y), 0).r);
}
)";

// The renderbuffer belongs to the marked surface: it is attached and compared here, and
// gl_post_forget deletes only the texture and framebuffer.
struct MaskRecord {
  GLuint renderbuffer, texture, framebuffer;
  int w, h;
};
MaskRecord s_mask_records[2];
GLuint s_fill_program, s_resample_program;
GLint s_fill_v, s_fill_uv, s_res_s, s_res_src, s_res_dst, s_res_uv;
uint64_t s_mask_captures;

// Links whichever program is still 0, so after gl_post_forget the next run links both again.
bool mask_programs() {
  if (!s_fill_program) {
    s_fill_program = gl_link_program(kGlFullscreenVertex, kMaskFillFragment, 0);
    if (s_fill_program) {
      s_fill_v = g_gl.GetUniformLocation(s_fill_program, "u_v");
      s_fill_uv = g_gl.GetUniformLocation(s_fill_program, "u_uv_rect");
    }
  }
  if (!s_resample_program) {
    s_resample_program = gl_link_program(kGlFullscreenVertex, kMaskResampleFragment, 0);
    if (s_resample_program) {
      s_res_s = g_gl.GetUniformLocation(s_resample_program, "u_s");
      s_res_src = g_gl.GetUniformLocation(s_resample_program, "u_src");
      s_res_dst = g_gl.GetUniformLocation(s_resample_program, "u_dst");
      s_res_uv = g_gl.GetUniformLocation(s_resample_program, "u_uv_rect");
    }
  }
  return s_fill_program && s_resample_program;
}

// An R8 texture of w x h (nearest, clamped) bound on the active unit.
void r8_storage(GLuint* texture, int w, int h) {
  if (!*texture) glGenTextures(1, texture);
  glBindTexture(GL_TEXTURE_2D, *texture);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_R8, w, h, 0, GL_RED, GL_UNSIGNED_BYTE, nullptr);
  glBindTexture(GL_TEXTURE_2D, 0);
}

// Turns stencil marks into texels with two draws over rect: the first writes 0 everywhere, the
// second writes 1 where the mark is set. Blending, depth, scissor and stencil tests must be off on
// entry, as gl_run_post_effect arranges.
void gl_post_mask_capture(int i, GLuint renderbuffer, int w, int h, const int rect[4]) {
  MaskRecord& r = s_mask_records[i];
  // A different surface or size needs new storage and attachments; otherwise the record is reused
  // as it is.
  if (r.renderbuffer != renderbuffer || r.w != w || r.h != h) {
    r8_storage(&r.texture, w, h);
    if (!r.framebuffer) g_gl.GenFramebuffers(1, &r.framebuffer);
    g_gl.BindFramebuffer(GL_FRAMEBUFFER, r.framebuffer);
    g_gl.FramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, r.texture, 0);
    // Attaching the surface's own depth-stencil lets the stencil test read the marks in place,
    // without copying them.
    g_gl.FramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_RENDERBUFFER, renderbuffer);
    r.renderbuffer = renderbuffer, r.w = w, r.h = h;
  }
  g_gl.BindFramebuffer(GL_FRAMEBUFFER, r.framebuffer);
  // rect holds two corners, not a size: {0, 0, 640, 480} gives a viewport of 640 x 480.
  glViewport(rect[0], rect[1], rect[2] - rect[0], rect[3] - rect[1]);
  g_gl.UseProgram(s_fill_program);
  g_gl.Uniform4f(s_fill_uv, 0.0f, 1.0f, 1.0f, 0.0f);
  g_gl.BindVertexArray(g_glb.empty_vao);
  g_gl.Uniform1f(s_fill_v, 0.0f);
  glDrawArrays(GL_TRIANGLES, 0, 3);
  glEnable(GL_STENCIL_TEST);
  // Both sides are masked with 2, so a stencil value of 3 passes and 1 does not. Keeping all
  // stencil values leaves the surface's marks intact.
  glStencilFunc(GL_EQUAL, 2, 2);
  glStencilOp(GL_KEEP, GL_KEEP, GL_KEEP);
  g_gl.Uniform1f(s_fill_v, 1.0f);
  glDrawArrays(GL_TRIANGLES, 0, 3);
  glDisable(GL_STENCIL_TEST);
  ++s_mask_captures;
}

// Draws into columns x0 to x1 of the effect mask over its full height; prepare_mask passes the
// whole width.
void gl_post_mask_resample(int i, const int src[4], int x0, int x1, int height) {
  g_gl.BindFramebuffer(GL_FRAMEBUFFER, s_mask_framebuffer);
  glViewport(x0, 0, x1 - x0, height);
  g_gl.UseProgram(s_resample_program);
  g_gl.ActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, s_mask_records[i].texture);
  g_gl.Uniform1i(s_res_s, 0);
  g_gl.Uniform4i(s_res_src, src[0], src[1], src[2], src[3]);
  // The order is left edge, width, height, as the shader reads them, and not a rectangle.
  g_gl.Uniform4i(s_res_dst, x0, x1 - x0, height, 0);
  g_gl.Uniform4f(s_res_uv, 0.0f, 1.0f, 1.0f, 0.0f);
  g_gl.BindVertexArray(g_glb.empty_vao);
  glDrawArrays(GL_TRIANGLES, 0, 3);
  glBindTexture(GL_TEXTURE_2D, 0);
}

// Once per run of the effects: 1 when a mask is available for the picture of w x h.
int prepare_mask(int fresh, int w, int h) {
  if (!mask_programs()) return 0;
  if (!s_mask_texture || s_mask_w != w || s_mask_h != h) {
    r8_storage(&s_mask_texture, w, h);
    if (!s_mask_framebuffer) g_gl.GenFramebuffers(1, &s_mask_framebuffer);
    g_gl.BindFramebuffer(GL_FRAMEBUFFER, s_mask_framebuffer);
    g_gl.FramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, s_mask_texture, 0);
    // New storage has undefined contents, so the mask is not valid until a resample has filled it.
    s_mask_w = w, s_mask_h = h, s_mask_valid = 0;
  }
  GLuint rb = 0;
  int sw = 0, sh = 0, rect[4];
  // Without fresh marks, a source or a non-empty rectangle, the previous mask stays in use, and
  // s_mask_valid tells whether there is one.
  if (fresh && gl_post_source_get(&rb, &sw, &sh, rect) && rect[2] > rect[0] && rect[3] > rect[1]) {
    gl_post_mask_capture(0, rb, sw, sh, rect);
    gl_post_mask_resample(0, rect, 0, w, h);
    s_mask_valid = 1;
  }
  g_gl.BindVertexArray(0);
  g_gl.UseProgram(0);
  g_gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
  return s_mask_valid;
}

}  // namespace

int gl_post_mask_available() { return s_mask_valid; }

uint64_t gl_post_mask_captures() { return s_mask_captures; }

// Values out of range leave a setting alone, so a strength of -1 with a threshold of 0 only reads
// the report. A null report only sets.
void bloom_debug(BloomDebugReport* report, float strength, float threshold) {
  gl_sync("bloom_debug");
  if (strength >= 0.0f && strength <= 2.0f) {
    s_post.bloom = strength;
    update_marking();
  }
  if (threshold > 0.0f) s_post.threshold = threshold;
  if (report) {
    *report = BloomDebugReport{};
    report->strength = s_post.bloom;
    report->threshold = s_post.threshold;
    report->runs = s_bloom_runs;
    report->skipped_generated = s_skipped_generated;
  }
}

// Runs the active slots in order over the part of the picture inside the window, preparing the
// mask at most once, and puts the changed enables and viewport back.
void gl_run_post_effect(int fresh_mask, int real_frame, int x, int y, int w, int h) {
  if (!g_glb.context) return;
  int ww = 0, wh = 0;
  if (g_glb.window) SDL_GetWindowSizeInPixels(g_glb.window, &ww, &wh);
  // The size shrinks by the hidden part before the origin moves: x = -20 with w = 400 becomes x =
  // 0 with w = 380.
  if (x < 0) w += x, x = 0;
  if (y < 0) h += y, y = 0;
  if (x + w > ww) w = ww - x;
  if (y + h > wh) h = wh - y;
  // Also ends the run when there is no window, since clipping against a size of 0 leaves nothing.
  if (w <= 7 || h <= 7) return;
  const GLboolean blend = glIsEnabled(GL_BLEND), depth = glIsEnabled(GL_DEPTH_TEST),
                  scissor = glIsEnabled(GL_SCISSOR_TEST), stencil = glIsEnabled(GL_STENCIL_TEST);
  GLint viewport[4];
  glGetIntegerv(GL_VIEWPORT, viewport);
  // Any of these left on could reject or mix the effects' pixels; the scissor would also cut the
  // blit that shrinks the picture.
  glDisable(GL_BLEND);
  glDisable(GL_DEPTH_TEST);
  glDisable(GL_SCISSOR_TEST);
  glDisable(GL_STENCIL_TEST);
  const int aa = get_post_aa();
  // -1 means not asked yet, so the first slot that needs the mask prepares it and the others reuse
  // the answer.
  int mask_state = -1;
  for (int slot = 0; slot < 4; ++slot) {
    if (slot == 0 && !(s_post.bloom > 0.0f)) continue;
    if (slot == 1 && !s_post.path[0]) continue;
    // Both antialiasing slots run on real frames alone, and the mode selects one of them; bloom
    // and the user's effect have no such limit.
    if (slot == 2 && !(aa == 1 && real_frame)) continue;
    if (slot == 3 && !(aa == 2 && real_frame)) continue;
    if (!pfx_report(slot)) continue;
    Slot& s = s_slots[slot];
    // The mask of 3D and additive pixels, once a run; an effect without one waits.
    if (s.fx.uses_mask) {
      if (mask_state < 0) mask_state = prepare_mask(fresh_mask, w, h);
      // The slot is skipped without being marked failed, so it runs as soon as a mask exists.
      if (!mask_state) continue;
    }
    if (slot == 0) {
      // Set on every run, so new settings take effect without loading or compiling again.
      pfx_set_uniform(&s.fx, "u_strength", 1, &s_post.bloom);
      pfx_set_uniform(&s.fx, "u_thr", 1, &s_post.threshold);
    }
    if (!run_effect(s, real_frame, x, y, w, h)) continue;
    ++s_effect_runs;
    if (slot == 0) ++s_bloom_runs;
    if (slot >= 2) ++g_gl_pgxp.post_aa_passes;
  }
  // All four are off by now, so only those that were on before need a call.
  if (blend) glEnable(GL_BLEND);
  if (depth) glEnable(GL_DEPTH_TEST);
  if (scissor) glEnable(GL_SCISSOR_TEST);
  if (stencil) glEnable(GL_STENCIL_TEST);
  gl_post_source_clear();
  glViewport(viewport[0], viewport[1], viewport[2], viewport[3]);
  g_gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
  g_gl.ActiveTexture(GL_TEXTURE0);
}

uint64_t gl_post_effect_runs() { return s_effect_runs; }

// Drops the GL objects but keeps the settings, counters and loaded descriptions, so the next run
// rebuilds its programs without reading the effects again. With no context, the names are just
// zeroed.
void gl_post_forget() {
  for (Slot& s : s_slots) {
    for (PassGl& g : s.gl) delete_gl(g);
  }
  if (s_source && g_glb.context) glDeleteTextures(1, &s_source);
  s_source = 0;
  if (g_glb.context) {
    for (MaskRecord& r : s_mask_records) {
      if (r.framebuffer) g_gl.DeleteFramebuffers(1, &r.framebuffer);
      if (r.texture) glDeleteTextures(1, &r.texture);
    }
    if (s_mask_framebuffer) g_gl.DeleteFramebuffers(1, &s_mask_framebuffer);
    if (s_mask_texture) glDeleteTextures(1, &s_mask_texture);
    if (s_fill_program) g_gl.DeleteProgram(s_fill_program);
    if (s_resample_program) g_gl.DeleteProgram(s_resample_program);
  }
  for (MaskRecord& r : s_mask_records) r = MaskRecord{};
  s_mask_texture = s_mask_framebuffer = s_fill_program = s_resample_program = 0;
  // The sizes are cleared with the names, so no old size is taken for an existing texture.
  s_mask_w = s_mask_h = s_mask_valid = 0;
  s_source_w = s_source_h = 0;
}
