#pragma once
// Primitive drawing into the VRAM surface: the two pending vertex batches and when they break,
// the batch flushes with their blend, mask-stencil and depth passes, the drawing-state slots
// (mask bits, draw area, draw offset), the drawing slots of the direct table, the deferred draw
// list, and the cache of HD replacement textures.
//
// IMPORTANT: everything here runs on the thread that owns the GL context.
#include <cstdint>

#include "render_gl/gl_funcs.h"
#include "render_gl/gl_programs.h"

constexpr int kGlBatchVertices = 8190;  // 2,730 triangles

struct GlUntexturedBatch {
  GlFlatVertex v[kGlBatchVertices];
  int count;
  GLenum kind;  // GL_TRIANGLES or GL_LINES
  int blend;    // -1 opaque, 0..3
  int set_mask, wide_class, depth_mode, is3d;
};

struct GlTexturedBatch {
  GlTexturedVertex v[kGlBatchVertices];
  int count;
  GLuint bank;
  int live_palette;
  GLuint hd;
  int blend_key;  // -1 opaque, 0..3, or 4 for the one-pass dual-source draw
  int set_mask, filter, wide_class;
  uint32_t window;
  int depth_mode, is3d;
  int needs_full;  // a vertex filters, uses LOD or an HD texture: the full textured program draws
};

// The drawing state the GL draws keep beside the software raster's copy.
struct GlDrawState {
  int set_mask, check_mask;
  int area[4];    // x1, y1, x2, y2 as given
  int offset[2];
  int stencil_out_of_line;
  int refresh_valid;     // stencil-refresh box (drawn since the last refresh; above scale 1)
  int refresh[4];        // x0, y0, x1, y1 inclusive
  int shaded, rect;      // set for the duration of one operation
  uint64_t textured_added, primitives_added, frame_primitives;
  uint64_t draw_calls;   // GL draws issued by the flushes (tests, benchmarks)
  uint64_t list_flushes;  // deferred-list replays into the window tiles
};
extern GlDrawState g_gl_draw;
extern GlUntexturedBatch g_gl_untextured;
extern GlTexturedBatch g_gl_textured;

// Flush sites: each place that flushes counts itself under its own identifier first.
enum GlFlushSite : uint32_t {
  kFlushSiteMaskBits = 1,
  kFlushSiteDrawArea,
  kFlushSiteDrawOffset,
  kFlushSiteTexturedBreak,
  kFlushSiteUntexturedBreak,
  kFlushSiteBeforeTextured,
  kFlushSiteBeforeUntextured,
  kFlushSiteSemiTransparent,
  kFlushSiteDepthClear,
  kFlushSiteLine,
  kFlushSitePresent,
  kFlushSiteHdCache,
  kFlushSiteCounted,
  kFlushSiteCaller,
};
struct GlFlushSiteEntry {
  uint32_t site;
  uint64_t count;
};
// 0 untextured, 1 textured.
const GlFlushSiteEntry* gl_flush_site_table(int kind);
// The count of `site` in the table of `kind` (0 when absent).
uint64_t gl_flush_site_count(int kind, uint32_t site);

void gl_flush_untextured_batch(uint32_t site);
void gl_flush_textured_batch(uint32_t site);
// Both batches (the one that holds primitives).
void gl_flush_batches(uint32_t site);

// The deferred draw list: draws queued for the high-resolution window tiles (and native-wide
// targets), replayed in bulk. Items keep the state their batch was drawn with.
struct GlDrawListItem {
  uint8_t kind;  // 1 textured (27 floats a vertex), 2 untextured (6 floats)
  int8_t blend;  // 0..4, negative for opaque
  uint8_t set_mask, check_mask;
  uint32_t textures[3];  // textured: VRAM source, palette source, HD texture
  int32_t clip[4];       // draw area x0, y0, x1, y1 (inclusive)
  uint64_t vertex_offset;
  int32_t vertex_count;
  uint32_t target;  // native-wide framebuffer, 0 = window tiles only
  int32_t x_offset;
  float stretch_scale, stretch_centre;
  int32_t scissor[4];
  uint8_t depth_class;
  uint8_t needs_full;  // textured: the full program draws it
};
// Appends an item of `count` vertices of `floats_per_vertex` floats: the check-mask flag, the clip
// box from the draw area and the kind are set, everything else is zero. Null when memory ran out
// (the list is unchanged).
GlDrawListItem* gl_drawlist_append(int kind, const float* vertices, int count, int floats_per_vertex);
int gl_drawlist_count();
// Capacities of the item array and the vertex pool (tests).
void gl_drawlist_capacity(int* items, uint64_t* floats);
// Replays every item into the window tiles it overlaps (when tiles exist) and empties the list.
void gl_drawlist_flush();
void gl_drawlist_flush_windows();
// Queues an untextured item for the window tiles when the draw area overlaps one. Returns nonzero
// only when the item was queued for a native-wide target (never: wide batches are not queued).
int gl_drawlist_queue_untextured(const GlFlatVertex* v, int count, int blend, int set_mask, int for_wide,
                                 int stretch_class);
void gl_mask_stencil_refresh();

// Drops pending batches and the per-context lookups when the context goes.
void gl_draw_forget();

// The depth-clear quad over the draw area (depth only).
void gl_draw_depth_clear_quad();

// ---- Internal drawing operations ----
// Colours are (r, g, b) in 0..1 per vertex.
void gl_draw_polygon(const int x[3], const int y[3], const float rgb[3][3], int blend);
struct GlSampleBounds {
  int u0, v0, u1, v1;
};
void gl_draw_polygon_batch(const int x[3], const int y[3], const int u[3], const int v[3], const float rgb[3][3],
                           int page, int clut_x, int clut_y, int raw, int blend, const GlSampleBounds* bounds);
void gl_draw_sprite_quad(int x, int y, int w, int h, int u0, int v0, int u1, int v1, int clut_x, int clut_y,
                         int page, int blend);
void gl_draw_line(int x0, int y0, int x1, int y1, const float rgb0[3], const float rgb1[3], int blend);
// The direct form of gl_note_oversize_triangle (the render thread runs op 29 with it).
void gl_note_oversize_triangle_direct(int flag);

// Sampling bounds of a triangle (step L): adjusts u[] and v[] in place.
GlSampleBounds gl_triangle_bounds(const int x[3], const int y[3], int u[3], int v[3], int weights_valid);
// Bounds of one rectangle axis from its start and end coordinate; *c0, *c1 become the
// coordinates to use.
void gl_sprite_axis(int* c0, int* c1, int* lo, int* hi);

// ---- Table slots ----
int gl_direct_set_mask_bits(int set_mask, int check_mask);
void gl_direct_set_draw_area(int x1, int y1, int x2, int y2);
void gl_direct_set_draw_offset(int x, int y);
void gl_direct_draw_flat_triangle(int x0, int y0, int x1, int y1, int x2, int y2, uint16_t colour);
void gl_direct_draw_shaded_triangle(int x0, int y0, uint32_t c0, int x1, int y1, uint32_t c1, int x2, int y2,
                                    uint32_t c2);
void gl_direct_draw_textured_triangle(int x0, int y0, int u0, int v0, int x1, int y1, int u1, int v1, int x2, int y2,
                                      int u2, int v2, int clut_x, int clut_y, int page);
void gl_direct_draw_shaded_textured_triangle(int x0, int y0, int u0, int v0, uint32_t c0, int x1, int y1, int u1,
                                             int v1, uint32_t c1, int x2, int y2, int u2, int v2, uint32_t c2,
                                             int clut_x, int clut_y, int page, int raw);
void gl_direct_draw_flat_rect(int x, int y, int w, int h, uint16_t colour);
void gl_direct_draw_textured_rect(int x, int y, int w, int h, int u, int v, int clut_x, int clut_y, int page);
void gl_direct_draw_scaled_textured_rect(int x, int y, int w, int h, int u0, int v0, int u1, int v1, int clut_x,
                                         int clut_y, int page);
void gl_direct_draw_flat_line(int x0, int y0, int x1, int y1, uint32_t colour);
void gl_direct_draw_shaded_line(int x0, int y0, uint32_t c0, int x1, int y1, uint32_t c1);

// ---- HD replacement textures ----
// 1 when an image of this shape may be uploaded: pixel data, positive sizes, a stride of width x 4
// bytes, the larger side within the GPU dimension limit (0 = no limit) and at most 128 MiB.
int gl_hd_admits(const void* pixels, int width, int height, int stride, int native_w, int native_h, int dim_limit);
// The texture for a composition's keys, uploading it on a miss (0 when not admitted).
GLuint gl_hd_cache_get(uint64_t key1, uint64_t key2, const void* pixels, int width, int height, int stride,
                       int native_w, int native_h);
int gl_hd_cache_lookup(uint64_t key1, uint64_t key2, int* width, int* height);
uint64_t gl_hd_cache_bytes();
void clear_hd_texture_cache();

// ---- VRAM seeding and read-back (tests, benchmarks) ----
// Writes the same 16-bit words into the CPU copy, the raw VRAM surface and the VRAM surface (with
// its mask-bit stencil).
void gl_seed_vram(int x, int y, int w, int h, const uint16_t* words);
// Packs the VRAM surface into 1024 x 512 words, each from its block's top-left sub-pixel.
void gl_pack_vram_surface(uint16_t* out);
// The same for a rectangle of native pixels; `out` has rows of 1024 words, as the CPU copy.
void gl_pack_vram_rect(int x, int y, int w, int h, uint16_t* out);
