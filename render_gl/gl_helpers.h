#pragma once
// GL resource helpers: programs, framebuffers, growing and (re)creating surfaces within the GPU
// dimension limit, the mask-bit stencil rebuild, rectangle blits, full-screen passes, generation
// texture sets, and reading effect and shader source text. Failures come back as a 0 result and
// at most one log line; nothing here throws.
//
// IMPORTANT: only the thread that owns the GL context calls the GL helpers; the source loaders
// touch no GL and may run anywhere.
#include <cstddef>
#include <cstdint>

#include "render_gl/gl_funcs.h"

// Creates a texture, bound on the active unit, with nearest filtering and clamped wraps.
void gl_new_texture(GLuint* texture);
GLuint gl_compile_shader(GLenum stage, const char* source);
// `dual_source`: bind `frag` to colour 0 index 0 and `blend_factor` to colour 0 index 1.
GLuint gl_link_program(const char* vertex_source, const char* fragment_source, int dual_source);
// Creates a framebuffer with `texture` as colour (and `renderbuffer` as depth-stencil when not 0).
// 1 complete; the name stays in *fbo either way.
int gl_check_fbo(GLuint* fbo, GLuint texture, GLuint renderbuffer);
// Grows a GL_RGBA8 texture to at least wanted_w x wanted_h within the GPU dimension limit; never
// shrinks. 1 large enough, 0 refused (logged once per *once_flag).
int gl_refuse_oversize(GLuint texture, int* cur_w, int* cur_h, int wanted_w, int wanted_h, const char* label,
                       int* once_flag);
// (Re)creates a texture (+ optional depth-stencil renderbuffer) and framebuffer of this size.
int gl_ensure_surface(GLuint* texture, GLuint* renderbuffer, GLuint* fbo, int* stored_w, int* stored_h, int width,
                      int height, GLenum internal_format, GLenum pixel_format, GLenum pixel_type);
// Clears the whole framebuffer to colour (0,0,0,0) and stencil 0 (write mask 0xFF), scissor off.
void gl_clear_surface(GLuint fbo);
// Rebuilds stencil bit 0 from alpha inside a rectangle of the target (target pixels).
void gl_scratch_surface(GLuint target_fbo, int target_w, int target_h, int x, int y, int w, int h);
// The same over the whole surface at once.
void gl_mask_stencil_full(GLuint target_fbo, int width, int height);
void gl_blit_rect(GLuint src_fbo, GLuint dst_fbo, int sx, int sy, int dx, int dy, int w, int h);
// The same 1:1 blit of the buffers in `mask` (colour, stencil or both).
void gl_blit_rect_mask(GLuint src_fbo, GLuint dst_fbo, int sx, int sy, int dx, int dy, int w, int h, GLbitfield mask);
// Prepares an attribute-less full-screen draw; the caller sets uniforms and draws three vertices.
void gl_begin_fullscreen_pass(GLuint program, GLuint fbo, int x, int y, int w, int h, GLuint texture);
// Keeps `count` equally sized RGBA8 textures in generation slot 0..2. 1 ready.
int gl_ensure_generation_textures(int slot, int count, int width, int height);
GLuint gl_generation_texture(int slot, int index);
// Deletes every generation texture (teardown, while the context exists).
void gl_release_generation_textures();

// The record the allocation helpers fill (read by render-pass diagnostics).
struct GlAllocDiag {
  const char* reason;
  GLenum first_pending_error;
  GLenum error_after;
  GLenum fbo_status;
  uint64_t textures_allocated;
};
extern GlAllocDiag g_gl_alloc_diag;

// Tile calls of the last gl_scratch_surface (x, y, w, h of each tile; tests and diagnostics).
struct GlStencilTileLog {
  int count;
  int tiles[16][4];
};
extern GlStencilTileLog g_gl_stencil_tiles;

// ---- Effect and shader source -----------------------------------------------------------------

constexpr size_t kPfxFileMax = 1048576;

// Reads a text file whole (at most 1 MiB). Heap text owned by the caller, or null with the error.
char* pfx_read_file(const char* path, char* err, size_t err_size);
// "line N: message" into err. Returns 0.
int pfx_format_error(char* err, size_t err_size, int line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
// A pass's shader body: "builtin:NAME" or a file (relative to `dir` unless it starts with '/').
char* pfx_load_source(const char* name, const char* dir, char* err, size_t err_size);
// A built-in preset's shader body: only "builtin:NAME" names are taken. `unused` is ignored.
char* pfx_load_builtin_source(const char* name, const char* unused, char* err, size_t err_size);
// The body of built-in shader `name` (fxaa, bloom_bright, blur, bloom_composite), or null.
const char* pfx_builtin_shader(const char* name);
