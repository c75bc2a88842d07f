// OpenGL back end: context start-up, scale sizing, surfaces, programs, teardown and the operations
// table.
#include "render_gl/gl_backend.h"
#include "render_gl/gl_post.h"

#include <SDL3/SDL.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config/env_table.h"
#include "core/start_notes.h"
#include "gpu/gpu_slots.h"
#include "gpu/renderer.h"
#include "gpu/soft_renderer.h"
#include "render_gl/gl_coherence.h"
#include "render_gl/gl_draw.h"
#include "render_gl/gl_dynres.h"
#include "render_gl/gl_framegen.h"
#include "render_gl/gl_helpers.h"
#include "render_gl/gl_hires.h"
#include "render_gl/gl_pass.h"
#include "render_gl/gl_present.h"
#include "render_gl/gl_programs.h"
#include "render_gl/gl_ring_ops.h"
#include "render_gl/gl_settings.h"
#include "render_gl/gl_shaders.h"
#include "render_gl/gl_stereo.h"
#include "render_gl/gl_temporal.h"
#include "render_gl/gl_threaded.h"
#include "render_gl/gl_wide.h"

// Starts and stops the OpenGL back end and hands out the table of drawing operations that runs on
// it. gl_create_context works through steps that depend on each other: entry points before
// programs, limits before the scale, the scale before the surfaces, with `ready` set only once the
// surfaces exist. From the loading of the entry points on, a fatal failure leaves through
// fail_pipeline, so gl_destroy_context also tears down half-built state. The steps share g_glb,
// which teardown resets apart from a few run settings and the CPU VRAM pointer.
GlBackendState g_glb;
int (*g_gl_test_fail_vram_alloc)(int scale) = nullptr;
const GlScaleLimits* g_gl_test_limits = nullptr;

namespace {

// Environment switches of the back end, read once.
struct EnvText {
  EnvVar var;
  // Kept apart from `value` because null is a valid cached answer (variable unset) and must not
  // cause another lookup.
  int read;
  const char* value;
  const char* get() {
    if (!read) {
      read = 1;
      value = env_raw(var);
    }
    return value;
  }
};
EnvText s_env_max_dim{EnvVar::PSX_GL_MAX_DIM, 0, nullptr};
EnvText s_env_budget{EnvVar::PSX_GL_VRAM_BUDGET_MB, 0, nullptr};
EnvText s_env_hires{EnvVar::PSX_GL_HIRES_WINDOW, 0, nullptr};

}  // namespace

// Clearing `read` is enough: the next get() overwrites `value` before returning it.
void gl_test_reread_environment() { s_env_max_dim.read = s_env_budget.read = s_env_hires.read = 0; }

namespace {

// glGetString returns null on error, and the result goes to a printf %s, which must not receive
// null.
const char* gl_text(GLenum name) {
  const GLubyte* s = glGetString(name);
  return s ? reinterpret_cast<const char*>(s) : "?";
}

// The objects made so far go with the context that owns them.
int fail_pipeline() {
  std::printf("corvael: GL pipeline init failed — falling back to software renderer\n");
  // `ready` is still 0 on the paths that come here, so the read-back inside the teardown returns
  // at once and the CPU copy is left as it was.
  gl_destroy_context();
  return 0;
}

// Step 13: the VRAM surface, the scratch surface and the depth-stencil at scale s.
int allocate_vram_surfaces(int s) {
  GlBackendState& b = g_glb;
  const int w = 1024 * s, h = 512 * s;
  // The scratch surface follows the VRAM size up to scale 2 and then stops at 2048 a side: scale 3
  // gives 2048x1536, scale 4 and above 2048x2048.
  const int sw = s <= 2 ? w : 2048, sh = s <= 2 ? h : (512 * s < 2048 ? 512 * s : 2048);
  // Errors left over from earlier calls would otherwise be taken for a failed allocation by the
  // glGetError below.
  gl_drain_errors();
  gl_new_texture(&b.vram.texture);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
  gl_new_texture(&b.scratch.texture);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, sw, sh, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
  g_gl.GenRenderbuffers(1, &b.vram.renderbuffer);
  g_gl.BindRenderbuffer(GL_RENDERBUFFER, b.vram.renderbuffer);
  g_gl.RenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH24_STENCIL8, w, h);
  g_gl.BindRenderbuffer(GL_RENDERBUFFER, 0);
  bool ok = glGetError() == GL_NO_ERROR;
  // The test hook is asked only after the real allocation succeeded, so a forced failure runs the
  // same clean-up with real objects to delete.
  if (ok && g_gl_test_fail_vram_alloc && g_gl_test_fail_vram_alloc(s)) ok = false;
  if (ok) ok = gl_check_fbo(&b.vram.framebuffer, b.vram.texture, b.vram.renderbuffer) != 0;
  if (ok) ok = gl_check_fbo(&b.scratch.framebuffer, b.scratch.texture, 0) != 0;
  if (ok) ok = glGetError() == GL_NO_ERROR;
  if (ok) {
    // Sizes are recorded only on success; after a failure both surfaces are back to all zeros.
    b.vram.width = w;
    b.vram.height = h;
    b.scratch.width = sw;
    b.scratch.height = sh;
    return 1;
  }
  // A framebuffer name can still be 0 here, when the storage itself failed and gl_check_fbo was
  // not reached.
  if (b.vram.framebuffer) g_gl.DeleteFramebuffers(1, &b.vram.framebuffer);
  if (b.scratch.framebuffer) g_gl.DeleteFramebuffers(1, &b.scratch.framebuffer);
  glDeleteTextures(1, &b.vram.texture);
  glDeleteTextures(1, &b.scratch.texture);
  g_gl.DeleteRenderbuffers(1, &b.vram.renderbuffer);
  // Zeroing the names keeps the retry at a smaller scale, or a later teardown, from meeting
  // deleted objects.
  b.vram = GlSurface{};
  b.scratch = GlSurface{};
  gl_drain_errors();
  return 0;
}

void make_vertex_arrays() {
  GlBackendState& b = g_glb;
  g_gl.GenVertexArrays(1, &b.flat_vao);
  g_gl.GenBuffers(1, &b.flat_vbo);
  // The vertex array must be bound first, and its buffer before the pointer calls:
  // glVertexAttribPointer stores the currently bound GL_ARRAY_BUFFER in the current vertex array.
  g_gl.BindVertexArray(b.flat_vao);
  g_gl.BindBuffer(GL_ARRAY_BUFFER, b.flat_vbo);
  g_gl.VertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, sizeof(GlFlatVertex), reinterpret_cast<void*>(0));
  g_gl.EnableVertexAttribArray(0);
  g_gl.VertexAttribPointer(1, 4, GL_FLOAT, GL_FALSE, sizeof(GlFlatVertex), reinterpret_cast<void*>(8));
  g_gl.EnableVertexAttribArray(1);

  g_gl.GenVertexArrays(1, &b.textured_vao);
  g_gl.GenBuffers(1, &b.textured_vbo);
  g_gl.BindVertexArray(b.textured_vao);
  g_gl.BindBuffer(GL_ARRAY_BUFFER, b.textured_vbo);
  // Float counts of attributes 0 to 13, packed in this order. They add up to 27 floats, 108 bytes;
  // attribute 2 starts at byte 16 and attribute 7 at byte 56. A change to GlTexturedVertex or to
  // the shader's inputs has to be matched here.
  static const int kSizes[14] = {2, 2, 4, 2, 2, 1, 1, 4, 1, 1, 1, 4, 1, 1};
  size_t offset = 0;
  for (int i = 0; i < 14; ++i) {
    g_gl.VertexAttribPointer(GLuint(i), kSizes[i], GL_FLOAT, GL_FALSE, sizeof(GlTexturedVertex),
                             reinterpret_cast<void*>(offset));
    g_gl.EnableVertexAttribArray(GLuint(i));
    offset += size_t(kSizes[i]) * sizeof(float);
  }

  g_gl.GenVertexArrays(1, &b.copy_vao);
  g_gl.GenBuffers(1, &b.copy_vbo);
  g_gl.BindVertexArray(b.copy_vao);
  g_gl.BindBuffer(GL_ARRAY_BUFFER, b.copy_vbo);
  // The stride of 8 bytes is one x, y float pair, the layout copy_quad writes.
  g_gl.VertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 8, reinterpret_cast<void*>(0));
  g_gl.EnableVertexAttribArray(0);

  // A core profile refuses to draw with no vertex array bound, even when the shader reads no
  // attributes.
  g_gl.GenVertexArrays(1, &b.empty_vao);
  g_gl.BindVertexArray(0);
  g_gl.BindBuffer(GL_ARRAY_BUFFER, 0);
}

// ---- Operations of the direct table ----

void op_init(uint16_t* vram) {
  // The software raster gets the same memory, so what it draws is directly visible to uploads and
  // read-backs.
  g_glb.cpu_vram = vram;
  g_glb.current_vram = vram;
  sw_init(vram);
}

void op_set_scale(int scale) {
  // Only the wish is stored, held to 1..32 (0 becomes 1, 40 becomes 32); surfaces are sized from
  // it at the next gl_create_context. The software raster stays at 1x because the CPU copy has
  // native size.
  g_glb.requested_scale = scale < 1 ? 1 : scale > 32 ? 32 : scale;
  sw_set_scale(1);
}

// Reports the scale reached, which limits, the budget or allocation retries can leave below the
// requested one.
int op_get_scale() { return g_glb.effective_scale; }

void op_texture_filter(int mode) {
  // The software raster gets just off or on, so modes 1 to 3 all arrive there as 1.
  g_glb.texture_filter = mode >= 0 && mode <= 3 ? mode : 0;
  sw_set_texture_filter(mode != 0 ? 1 : 0);
}

int op_get_texture_filter() { return g_glb.texture_filter; }

void op_set_mask_bits(int set_mask, int check_mask) { gl_direct_set_mask_bits(set_mask, check_mask); }

// The drawing slots draw with GL into the VRAM surface (the software raster draws too while the CPU
// copy is the authority); the transfer slots keep both copies coherent, and the display slots
// answer from the CPU copy once the GPU-written area has been read back into it.
const RendererOps kDirectOps = {
    "opengl",
    op_init,
    op_set_scale,
    op_get_scale,
    op_texture_filter,
    op_get_texture_filter,
    gl_direct_set_draw_mode,
    op_set_mask_bits,
    gl_direct_set_texture_window,
    gl_direct_set_modulation,
    gl_direct_set_pgxp_vertices,
    gl_direct_set_perspective_weights,
    gl_direct_set_dither,
    gl_direct_fill_rect,
    gl_direct_copy_rect,
    gl_direct_draw_flat_triangle,
    gl_direct_draw_shaded_triangle,
    gl_direct_draw_textured_triangle,
    gl_direct_draw_shaded_textured_triangle,
    gl_direct_draw_flat_rect,
    gl_direct_draw_textured_rect,
    gl_direct_draw_scaled_textured_rect,
    gl_direct_draw_flat_line,
    gl_direct_draw_shaded_line,
    gl_direct_render_display,
    gl_direct_render_display_hires,
    gl_direct_poke_pixel,
    gl_direct_vram_read,
    gl_direct_upload_rect,
    gl_direct_transfer_out,
    gl_direct_set_draw_area,
    gl_direct_get_draw_area,
    gl_direct_set_draw_offset,
    gl_direct_wide_set_size,
    gl_direct_wide_set_params,
    gl_direct_wide_select,
    gl_direct_wide_deselect,
    gl_direct_wide_fill_rows,
    gl_direct_wide_fill_margins,
    gl_direct_render_wide_display,
    gl_direct_wide_dump_full,
    gl_direct_set_pgxp_depths,
    nullptr,  // HD tracking: the front end calls the hooks itself
    nullptr,
    gl_direct_draw_wide_rect,
};

}  // namespace

int set_dynamic_resolution(int on) {
  GlBackendState& b = g_glb;
  // Without a context there is nothing to synchronise or arm; the wish waits for step 18 of
  // gl_create_context.
  if (!b.context) return b.dynres_wish = on != 0;
  gl_sync("set_dynamic_resolution");
  b.dynres_wish = on != 0;
  if (!b.ready) return 0;
  if (on) {
    if (b.dynres_ceiling || b.hires_window || b.dual_raster) return b.dynres_ceiling | b.hires_window | b.dual_raster;
    // At scale 1 there is no lower step to move to, so the feature is not armed and 0 is returned.
    return b.vram_scale < 2 ? 0 : gl_dynres_arm();
  }
  if (!b.dynres_ceiling) return 0;
  // Switching off does not resize at once: the ceiling is left as the pending level, to be applied
  // after the next present.
  b.dynres_pending = b.dynres_ceiling;
  return b.dynres_ceiling;
}

// The GPU takes this table when it selects the OpenGL renderer: the back end fills its slots then.
const RendererOps* gl_get_ops_table() {
  g_gpu_slots.gl_select_texture_bank = select_texture_bank;
  g_gpu_slots.gl_note_oversize_triangle = gl_note_oversize_triangle;
  // The choice is made at the time of the call, so a pointer taken earlier does not follow a later
  // change of `threaded`.
  return g_glb.threaded ? gl_recording_ops_table() : &kDirectOps;
}
const RendererOps* gl_direct_ops_table() { return &kDirectOps; }
int gl_is_threaded() { return g_glb.threaded; }
void gl_shutdown() { gl_stop_threads(); }

int gl_create_context(SDL_Window* window) {
  GlBackendState& b = g_glb;
  // A second call starts from a full teardown, which keeps the requested scale, filter, swap
  // interval and the other run settings.
  if (b.context) gl_destroy_context();
  // 1.
  b.window = window;
  b.present_tex_w = b.present_tex_h = 0;
  // 2.
  SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
  SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, 8);
  b.context = window ? SDL_GL_CreateContext(window) : nullptr;
  if (!b.context) {
    std::printf("corvael: GL context creation failed (%s)\n", window ? SDL_GetError() : "no window");
    return 0;
  }
  if (!SDL_GL_MakeCurrent(window, b.context)) {
    std::printf("corvael: MakeCurrent failed (%s)\n", SDL_GetError());
    // Nothing but the context exists yet and the entry points are not loaded, so it is destroyed
    // directly instead of through fail_pipeline.
    SDL_GL_DestroyContext(b.context);
    b.context = nullptr;
    return 0;
  }
  // 3.
  if (!SDL_GL_SetSwapInterval(b.swap_interval) && b.swap_interval < 0) {
    // A negative interval asks for adaptive sync, which a driver may refuse. The fallback to 1 is
    // stored too, and since teardown keeps swap_interval, the next context starts with it.
    SDL_GL_SetSwapInterval(1);
    b.swap_interval = 1;
  }
  gl_swap_pace_read();
  // 4.
  glDisable(GL_DEPTH_TEST);
  glDisable(GL_CULL_FACE);
  if (start_notes())
    std::printf("corvael: OpenGL context created (%s; %s)\n", gl_text(GL_VERSION), gl_text(GL_RENDERER));
  // 5-7.
  if (gl_load_functions()) return fail_pipeline();
  gl_reset_uniform_cache();
  // 8.
  gl_new_texture(&b.present_texture);
  b.present_program = gl_link_program(kGlFullscreenVertex, kGlPresentFragment, 0);
  b.temporal_program = gl_link_program(kGlFullscreenVertex, kGlTemporalFragment, 0);
  if (!b.present_program || !b.temporal_program) return fail_pipeline();
  g_gl.GenVertexArrays(1, &b.present_vao);
  gl_present_lookup_uniforms();
  for (GLuint& t : b.temporal_textures) gl_new_texture(&t);
  // 9.
  GlScaleLimits limits{};
  if (g_gl_test_limits) {
    limits = *g_gl_test_limits;
  } else {
    // Two elements because GL_MAX_VIEWPORT_DIMS writes a width and a height; zeroing before each
    // query makes a failed one read as 0 instead of the previous answer.
    GLint v[2] = {0, 0};
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, v);
    limits.max_texture = v[0];
    v[0] = 0;
    glGetIntegerv(GL_MAX_RENDERBUFFER_SIZE, v);
    limits.max_renderbuffer = v[0];
    v[0] = v[1] = 0;
    glGetIntegerv(GL_MAX_VIEWPORT_DIMS, v);
    limits.max_viewport_w = v[0];
    limits.max_viewport_h = v[1];
  }
  gl_drain_errors();
  // The sizing only computes. Its message is printed here, and its result is still provisional,
  // since step 13 can lower the scale.
  const GlScaleChoice choice = gl_size_internal_scale(b.requested_scale, limits, s_env_max_dim.get(),
                                                      s_env_budget.get(), s_env_hires.get());
  if (choice.message[0]) std::fputs(choice.message, stdout);
  b.dim_limit = choice.dim_limit;
  b.budget = choice.budget;
  b.vram_scale = choice.vram_scale;
  b.effective_scale = choice.effective_scale;
  b.hires_window = choice.hires_window;
  b.clamp_reasons = choice.reasons;
  gl_hires_window_reset();
  b.alloc_retries = 0;
  // 10.
  b.untextured_program = gl_link_program(kGlUntexturedVertex, kGlUntexturedFragment, 0);
  b.textured_program = gl_link_program(kGlTexturedVertex, kGlTexturedFragment, 1);
  {
    std::string nearest = kGlTexturedFragment;
    // GLSL wants the #version line ahead of everything else, so the define goes in behind the
    // first newline and not at the front.
    nearest.insert(nearest.find('\n') + 1, "#define CORVAEL_NEAREST_ONLY 1\n");
    b.textured_nearest_program = gl_link_program(kGlTexturedVertex, nearest.c_str(), 1);
  }
  b.copy_program = gl_link_program(kGlCopyVertex, kGlCopyFragment, 0);
  b.wide_copy_program = gl_link_program(kGlWideCopyVertex, kGlCopyFragment, 0);
  b.readback_program = gl_link_program(kGlIndexTriangleVertex, kGlReadbackFragment, 0);
  b.stencil_program = gl_link_program(kGlIndexTriangleVertex, kGlStencilFragment, 0);
  // The nearest-only program is left out of this test on purpose: it is optional, and with 0 the
  // full textured program draws everything.
  if (!b.untextured_program || !b.textured_program || !b.copy_program || !b.wide_copy_program ||
      !b.readback_program || !b.stencil_program)
    return fail_pipeline();
  // 11.
  b.staging = static_cast<uint32_t*>(std::calloc(1024 * 512, sizeof(uint32_t)));
  // The buffer holds 1024x512 converted pixels, enough for the largest rectangle the CPU-write
  // queue can contain; gl_destroy_context frees it.
  if (!b.staging) return fail_pipeline();
  // 12.
  static const uint32_t zero_colour = 0;
  static const uint16_t zero_word = 0;
  gl_new_texture(&b.native_colour);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 1024, 512, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
  glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, &zero_colour);
  gl_new_texture(&b.raw_vram.texture);
  // An integer format keeps the 16-bit words exact, with no conversion to colour; it obliges
  // transfers to use GL_RED_INTEGER.
  glTexImage2D(GL_TEXTURE_2D, 0, GL_R16UI, 1024, 512, 0, GL_RED_INTEGER, GL_UNSIGNED_SHORT, nullptr);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 2);
  glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, 1, 1, GL_RED_INTEGER, GL_UNSIGNED_SHORT, &zero_word);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  b.raw_vram.width = 1024;
  b.raw_vram.height = 512;
  glFinish();
  gl_drain_errors();
  // 13.
  for (;;) {
    const int s = b.vram_scale;
    if (allocate_vram_surfaces(s)) break;
    // The loop ends because each failure lowers the scale by one and a failure at 1 is final. A
    // start at 8 that fails twice ends at 6 with alloc_retries at 2.
    if (s == 1) return fail_pipeline();
    std::printf("corvael: GL hr surface %dx%d (%dx) failed to allocate; retrying at %dx\n", 1024 * s, 512 * s, s,
                s - 1);
    ++b.alloc_retries;
    // Both scales drop together, since later steps derive the display shift from one and the
    // primitive shift from the other.
    b.vram_scale = s - 1;
    b.effective_scale = s - 1;
  }
  // 14.
  b.allocated_scale = b.vram_scale;
  // Unlike the window scratch below, this framebuffer is mandatory: raw refreshes render into it
  // and read-backs read from it.
  if (!gl_check_fbo(&b.raw_vram.framebuffer, b.raw_vram.texture, 0)) return fail_pipeline();
  // 15.
  if (b.hires_window) {
    gl_new_texture(&b.hires_scratch.texture);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 64, 64, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    if (gl_check_fbo(&b.hires_scratch.framebuffer, b.hires_scratch.texture, 0)) {
      b.hires_scratch.width = b.hires_scratch.height = 64;
    } else {
      // Losing the window scratch is not fatal; the surface goes back to zeros and start-up
      // continues.
      g_gl.DeleteFramebuffers(1, &b.hires_scratch.framebuffer);
      glDeleteTextures(1, &b.hires_scratch.texture);
      b.hires_scratch = GlSurface{};
    }
  }
  // 16.
  b.display_shift = gl_shift_for_scale(b.effective_scale);
  gl_init_primitive_uniforms(gl_shift_for_scale(b.vram_scale));
  gl_set_aniso_uniform();
  gl_set_accurate_uniform();
  gl_set_dither_uniform();
  make_vertex_arrays();
  // 17.
  gl_clear_surface(b.vram.framebuffer);
  // The first GPU use starts from the CPU copy.
  gl_coherence_reset();
  gl_present_startup();
  // This must follow gl_coherence_reset, which empties the queue. The first flush then uploads the
  // entire CPU copy over the cleared surface.
  gl_queue_cpu_rect(0, 0, 1023, 511);
  b.scratch_refused_logged = 0;
  b.hires_scratch_refused_logged = 0;
  // Set only now, because the coherence functions take it as proof that surfaces, programs and
  // vertex arrays exist.
  b.ready = 1;
  // 18.
  if (b.dynres_wish && b.context && !b.hires_window && !b.dual_raster && b.vram_scale > 1 && !gl_dynres_arm())
    std::printf("corvael: GL dynamic resolution unavailable (step resources failed); the scale stays %dx\n",
                b.vram_scale);
  // 19.
  if (!start_notes()) {
  } else if (b.dual_raster)
    std::printf("corvael: GL GPU pipeline ready (dual-raster, internal scale %dx%s, SW@1x authority, no FBO "
                "readback)\n",
                b.effective_scale, b.hires_window ? " windowed" : "");
  else
    std::printf("corvael: GL GPU pipeline ready (internal scale %dx%s, mask-bit stencil, texture window, GPU "
                "copy/upload)\n",
                b.effective_scale, b.hires_window ? " windowed" : "");
  if (start_notes()) std::printf("corvael: GL textured batching = %s\n", "LLE");
  return 1;
}

void gl_destroy_context() {
  GlBackendState& b = g_glb;
  // Threads stop first, so that the context can be made current on this thread for the deletions
  // below.
  gl_shutdown();
  if (b.context) {
    SDL_GL_MakeCurrent(b.window, b.context);
    // The CPU copy takes what only the GPU has.
    gl_read_back_core();
    // The modules let go of their GL objects while the context is still current and the entry
    // points are still loaded.
    clear_hd_texture_cache();
    gl_release_generation_textures();
    gl_post_forget();
    gl_wide_forget();
    gl_hires_window_free_all();
    gl_temporal_forget();
    gl_dynres_forget();
    gl_pass_forget();
    gl_stereo_forget();
    fg_delete_depth_targets();
    fg_delete_held_frame();
    gl_fg_timing_forget();
    fg_release_gl();
    fg_release_slots();
    gl_banks_forget();
    SDL_GL_DestroyContext(b.context);
    b.context = nullptr;
  }
  std::free(b.staging);
  // Settings that live for the run stay; everything tied to the context goes.
  const int requested = b.requested_scale, filter = b.texture_filter, swap = b.swap_interval, dynres = b.dynres_wish,
            dual = b.dual_raster;
  uint16_t* cpu = b.cpu_vram;
  // The reset also puts `ready`, `threaded`, `hd_mode` and the scales back to their defaults; only
  // the values saved above survive.
  b = GlBackendState{};
  b.requested_scale = requested;
  b.texture_filter = filter;
  b.swap_interval = swap;
  b.dynres_wish = dynres;
  b.dual_raster = dual;
  b.cpu_vram = cpu;
  b.current_vram = cpu;
  gl_present_forget();
  gl_draw_forget();
  gl_coherence_reset();
  gl_clear_functions();
}
