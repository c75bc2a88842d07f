#pragma once
// Native-wide surfaces: for each displayed frame buffer (keyed by its VRAM x origin) a surface of the
// wide width (margins included) x 512 lines at the internal scale, which widescreen draws reach past
// the 4:3 picture. Renderer slots 33-40 and 44 of the direct table; the recording table records 33-38
// and 44 and synchronises before 39 and 40.
//
// IMPORTANT: touched only by the thread that holds the GL context.
#include <cstddef>
#include <cstdint>

#include "render_gl/gl_funcs.h"

struct GlWideSurface {
  int key = -1;
  int scale = 0;
  GLuint texture = 0, renderbuffer = 0, framebuffer = 0;
  int box[4] = {0, 0, 0, 0};  // stencil-dirty box, half-open native
};
struct GlWideState {
  int width = 0, margin = 0;
  int params_active = 0, x_shift = 0, left_clip = 0, right_clip = 0;
  int selected_key = 0;
  GLuint selected = 0;
  GlWideSurface slots[4];
  int limit_message_shown = 0;
  uint64_t created = 0;
};
extern GlWideState g_gl_wide;

// 1 when a wide surface of `width` columns at `scale` exceeds the GPU dimension limit (0 = none);
// the message line is then written into `message`.
int gl_wide_exceeds_limit(int width, int scale, int limit, char* message, size_t size);
// The framebuffer of the surface for `key`, created when missing; 0 when none can be had.
GLuint gl_wide_surface_find(int key);
// Frees every surface (set size, context loss).
void gl_wide_free_all();
// Frees the surfaces and the program and resets the wide state (the context goes).
void gl_wide_forget();

// ---- Table slots ----
void gl_direct_wide_set_size(int width, int margin);
int gl_direct_wide_set_params(int active, int x_shift, int left_clip, int right_clip);
int gl_direct_wide_select(int key);
int gl_direct_wide_deselect();
void gl_direct_wide_fill_rows(int key, int first_row, int rows, uint16_t colour);
void gl_direct_wide_fill_margins(int key, int first_row, int rows, uint16_t colour, int sides);
int gl_direct_render_wide_display(uint32_t* dst, int stride_bytes, int key, int first_row, int rows);
int gl_direct_wide_dump_full(uint32_t* dst, int capacity, int* width, int* height, int key);
void gl_direct_draw_wide_rect(int key, int sx, int sy, int dx, int dy, int w, int h, int r, int g, int b, int raw,
                              int blend);
