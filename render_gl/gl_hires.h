#pragma once
// The high-resolution window: when the whole VRAM cannot be held at the internal scale S, the VRAM
// surface stays at 1x and only the displayed column ranges are held at S, in at most four tiles
// that span all 512 lines. Draws reach the 1x surface at once and are replayed into every tile
// they overlap (the deferred draw list, render_gl/gl_draw.h); fills and CPU uploads reach the
// tiles beside the 1x surface; the present samples the tile that holds the displayed range.
//
// A tile row y holds VRAM line y at rows y*S .. y*S+S-1, tile column c holds VRAM column
// x0 + c / S; alpha carries the mask bit and stencil bit 0 mirrors it, as in the VRAM surface.
//
// IMPORTANT: touched only by the thread that holds the GL context.
#include <cstdint>

#include "render_gl/gl_funcs.h"

struct HiresWindowTile {
  int32_t x0, x1;  // VRAM columns [x0, x1)
  GLuint texture, framebuffer, depth_stencil;
};

struct GlHiresWindow {
  int count = 0;
  HiresWindowTile tiles[4] = {};
  uint64_t windows_created = 0;
  uint64_t evictions = 0;
  int failure_reported = 0;
  int last_range[2] = {0, 0};
};
extern GlHiresWindow g_gl_hires;

// Empties the tile table and clears the counters (start-up; no GL calls).
void gl_hires_window_reset();
// Deletes every tile (teardown, while the context exists) and empties the table.
void gl_hires_window_free_all();
// 1 when window mode is on and at least one tile exists.
int gl_hires_tiles_exist();

// The tile that holds VRAM columns [x0, x1) at the window scale, creating or merging tiles when
// needed; null when window mode is off or no tile can be had (that display presents at 1x).
const HiresWindowTile* gl_hires_window_fit(int x0, int x1);
// Creates one tile for [x0, x1) and removes the tiles whose bit is set in `evict_mask`. The new
// tile, or null (nothing changed).
const HiresWindowTile* gl_hires_window(int x0, int x1, unsigned evict_mask);
// Clears VRAM columns [x, x+w), rows [y, y+h) to (r, g, b, 0) and stencil 0 in every tile that
// overlaps the columns (after the same clear on the 1x surface).
void gl_hires_window_clear(int x, int y, int w, int h, float r, float g, float b);
// Copies rows [y, y+h) of columns [x, x+w) from the 1x VRAM surface into the tiles it overlaps,
// stretched to the window scale, and rebuilds their stencil there (after a VRAM copy on the 1x
// surface).
void gl_hires_window_reseed(int x, int y, int w, int h);
// The VRAM copy in the tiles (after the same copy on the 1x surface), all coordinates wrapped:
// when one tile holds the whole source and nothing wraps, the source's detail is copied under the
// mask rules; otherwise the destination is taken from the 1x surface.
void gl_hires_window_copy(int sx, int sy, int dx, int dy, int w, int h, int set_mask, int check_mask);
// Rebuilds the mask stencil of every tile inside its part of VRAM box [x0, x1] x [y0, y1]
// (inclusive native coordinates).
void gl_hires_window_stencil(int x0, int y0, int x1, int y1);

// Prepares a copy into `tile` with the wide copy program: VRAM columns [x0, x1) fill the tile; the
// source texel of tile pixel p is p / divisor + (ox, oy). The caller sets the scissor, uploads the
// vertices and draws each pass with `u_stp_pass`.
void gl_begin_tile_copy(const HiresWindowTile& tile, GLuint texture, int divisor, int ox, int oy, int set_mask);
// After `gl_begin_tile_copy`: the VRAM rectangle [x0, x1) x [y0, y1) of the tile in its two passes
// (texels without STP under the mask rule, then those with STP setting the mask).
void gl_tile_copy_rect(const HiresWindowTile& tile, int x0, int y0, int x1, int y1, int set_mask, int check_mask);
