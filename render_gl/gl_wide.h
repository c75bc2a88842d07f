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
  // While a generated frame is redrawn: the fills of the surface keyed `redraw_key` reach
  // `redraw_target` in its place, and no other surface is filled.
  int redrawing = 0, redraw_key = -1;
  GLuint redraw_target = 0;
  int limit_message_shown = 0;
  uint64_t created = 0;
};
extern GlWideState g_gl_wide;

// 1 when a wide surface of `width` columns at `scale` exceeds the GPU dimension limit (0 = none);
// the message line is then written into `message`.
int gl_wide_exceeds_limit(int width, int scale, int limit, char* message, size_t size);
// The framebuffer of the surface for `key`, created when missing; 0 when none can be had.
GLuint gl_wide_surface_find(int key);
// The existing surface for `key`, or null.
GlWideSurface* gl_wide_surface_for(int key);
// 1 while the 4:3 centre of the wide surfaces is taken from VRAM: the native-wide fast path is on
// and split view, the wide output and the wide parameters are off.
int gl_wide_centre_from_vram();
// Copies VRAM columns [key, key + inner) into the centre of `surface` (inner = width - 2 margin),
// while the centre is taken from VRAM; the centre joins the surface's stencil-dirty box.
void gl_wide_seed_center(GlWideSurface& surface, int key);
// Widens surface i's stencil-dirty box by [x0, x1) x [y0, y1) (native, clamped to the surface).
void gl_wide_box_add(int i, int x0, int y0, int x1, int y1);
// Rebuilds surface i's mask stencil over its box from alpha and empties the box; with flag bit 0
// only the margin parts are rebuilt and the centre part stays in the box.
void gl_wide_box_rebuild(int i, int flags);
// Before a batch flush: the selected surface's stencil is rebuilt over its box while mask checking
// is on above scale 1 (not while the centre is taken from VRAM, nor with PSX_GL_WIDE_STENCIL_FULL=1).
void gl_wide_stencil_check();
// The wide part of the mask-stencil refresh: every existing surface is brought in line.
void gl_wide_stencil_refresh();
struct GlWideUpkeep {
  uint64_t rebuilds, partial_rebuilds, rebuild_area;
};
extern GlWideUpkeep g_gl_wide_upkeep;
// Frees every surface (set size, context loss).
void gl_wide_free_all();
// Remakes every surface at `new_scale` with its picture, depth and mask stencil carried over (a
// dynamic-resolution level step), so the displayed frame keeps its wide surface; a surface that
// cannot be made at the new scale is freed.
void gl_wide_rescale_all(int new_scale);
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
