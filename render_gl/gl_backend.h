#pragma once
// The OpenGL 3.3 core back end of the renderer operations table: the context on the host window,
// the internal scale within the GPU's limits and a memory budget, the VRAM surfaces, the built-in
// programs, and the table published to the GPU front end (slot 0 "opengl").
//
// The GPU surfaces are the VRAM authority; the software raster runs beside them at 1x and keeps the
// CPU copy the authority in dual raster (netplay), HD texture mode and while the display is in
// 24-bit colour (render_gl/gl_coherence.h). The host presents the displayed area straight from
// the VRAM surface (render_gl/gl_present.h); only 24-bit frames are composed on the CPU.
//
// IMPORTANT: `GlBackendState` is touched only by the thread that owns the GL context: the main
// thread, or in threaded mode the render thread, which hands the context to the main thread while
// a synchronisation parks it (render_gl/gl_ring.h).
#include <cstdint>

#include "render_gl/gl_funcs.h"

struct RendererOps;
struct SDL_Window;
struct SDL_GLContextState;

// Clamp reasons of the scale sizing.
enum : unsigned {
  kGlClampTextureLimit = 1u << 0,
  kGlClampMemoryBudget = 1u << 1,
  kGlClampCeiling = 1u << 2,
};

struct GlSurface {
  GLuint texture = 0;
  GLuint renderbuffer = 0;  // depth-stencil, 0 when the surface has none
  GLuint framebuffer = 0;
  int width = 0, height = 0;
};

struct GlBackendState {
  SDL_Window* window = nullptr;
  SDL_GLContextState* context = nullptr;
  int ready = 0;
  int requested_scale = 1;  // 1..32
  int vram_scale = 1;       // scale of the full-VRAM surface
  int effective_scale = 1;  // scale of the displayed area
  int allocated_scale = 0;
  int alloc_retries = 0;
  unsigned clamp_reasons = 0;
  int dim_limit = 0;        // largest surface side, 0 = none
  uint64_t budget = 0;      // bytes the VRAM surface must fit, 0 = none
  int hires_window = 0;
  int dynres_wish = 0;
  int dynres_ceiling = 0;
  int dynres_pending = 0;       // a level to apply after the next present, 0 = none
  int render_pass_active = 0;   // a render pass is replaying (scale changes wait for the present)
  int swap_interval = 1;
  int threaded = 0;
  int dual_raster = 0;
  int hd_mode = 0, hd_pending = 0, hd_upload_open = 0;
  int texture_filter = 0;   // 0..3
  uint32_t frame_counter = 0;  // the host's frame number (coherence events)
  uint16_t* cpu_vram = nullptr;
  uint16_t* current_vram = nullptr;
  uint32_t* staging = nullptr;  // 1024 x 512 colour pixels
  int present_tex_w = 0, present_tex_h = 0;

  // Surfaces.
  GlSurface vram;             // 1024*s x 512*s RGBA8 + depth-stencil
  GlSurface raw_vram;         // 1024 x 512 R16UI
  GLuint native_colour = 0;   // 1024 x 512 RGBA8, no framebuffer
  GlSurface scratch;          // copy/stencil scratch
  int scratch_refused_logged = 0;
  GlSurface hires_scratch;    // 64 x 64 in high-resolution window mode
  int hires_scratch_refused_logged = 0;
  GLuint present_texture = 0;
  GLuint temporal_textures[3] = {0, 0, 0};

  // Programs.
  GLuint present_program = 0, temporal_program = 0;
  GLuint untextured_program = 0, textured_program = 0, copy_program = 0, wide_copy_program = 0;
  // The textured program without the filters, LOD and HD replacement: batches that sample only
  // nearest texels draw with it (0 = not built; the full program draws everything).
  GLuint textured_nearest_program = 0;
  GLuint readback_program = 0, stencil_program = 0;

  // Vertex arrays and buffers.
  GLuint flat_vao = 0, flat_vbo = 0;
  GLuint textured_vao = 0, textured_vbo = 0;
  GLuint copy_vao = 0, copy_vbo = 0;
  GLuint present_vao = 0;  // attribute-less: the present path
  GLuint empty_vao = 0;    // attribute-less: the resource helpers

  // Shift of the displayed-area surfaces (effective scale).
  float display_shift = 0.0f;
};
extern GlBackendState g_glb;

// ---- Life cycle ----------------------------------------------------------------------------------

// Creates the context on `window`, compiles the programs, sizes the scale and makes the surfaces.
// 1 ready, 0 failed (no context is left behind).
int gl_create_context(SDL_Window* window);
const RendererOps* gl_get_ops_table();
// The table that runs every operation at once on the calling thread.
const RendererOps* gl_direct_ops_table();
int gl_is_threaded();
void gl_shutdown();
void gl_destroy_context();

// The dynamic-resolution wish, handed in before `gl_create_context`; afterwards on arms the
// feature and off returns to the ceiling after the next present. The ceiling, or the wish before
// the context exists (0 when nothing is armed).
int set_dynamic_resolution(int on);

// ---- Scale sizing ---------------------------------------------------------------------------------

struct GlScaleLimits {
  int max_texture, max_renderbuffer, max_viewport_w, max_viewport_h;
};
struct GlScaleChoice {
  int dim_limit;
  uint64_t budget;
  int full_vram_scale;  // the largest full-VRAM scale that fits
  int window_scale;     // the largest high-resolution window scale that fits, 0 = none
  int vram_scale;
  int effective_scale;
  int hires_window;
  unsigned reasons;
  char message[320];  // the line to print ("" when none)
};
// `PSX_GL_VRAM_BUDGET_MB` text (null = unset) to bytes; 0 means no budget.
uint64_t gl_parse_vram_budget(const char* text);
// `PSX_GL_MAX_DIM` text to a limit, 0 when unset or not positive.
int gl_parse_max_dim(const char* text);
// `PSX_GL_HIRES_WINDOW` text: 1 forced, -1 forbidden, 0 automatic.
int gl_parse_hires_window(const char* text);
// The sizing of the internal scale from a request, the GL limits and the three environment texts
// (null = unset). Pure: prints nothing.
GlScaleChoice gl_size_internal_scale(int requested, const GlScaleLimits& limits, const char* max_dim_text,
                                     const char* budget_text, const char* hires_text);

// ---- Test hooks -----------------------------------------------------------------------------------

// When set, start-up asks it before allocating the VRAM surface at scale s; nonzero makes that
// allocation fail as a driver would.
extern int (*g_gl_test_fail_vram_alloc)(int scale);
// When set, replaces the GL limits read at start-up.
extern const GlScaleLimits* g_gl_test_limits;
// Forgets the cached scale environment texts, so that the next start-up reads them again.
void gl_test_reread_environment();
