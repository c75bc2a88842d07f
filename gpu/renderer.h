/*
 * Lets one set of drawing calls reach whichever back end is current. A call goes through a
 * renderer_ wrapper to the matching slot of the RendererOps table that renderer_select or
 * renderer_set_table made current. Primitives carry only their geometry, colours and texture
 * location. Blending, mask, texture window and dither arrive through separate state calls, so
 * these must be made before the primitive they are meant for.
 */
#pragma once
// The renderer operations table between the GPU front end and its back ends, and the wrappers the
// front end calls. Coordinates are VRAM pixels with the draw offset already added; colours are
// 15-bit VRAM values (bit 15 mask) unless said otherwise; clut_x is the palette X in pixels,
// texpage the 9-bit texture-page attribute.
#include <cstdint>

// Slots are known by position as well as by name. A new slot belongs at the end, with the count in
// the assertion below raised to match.
struct RendererOps {
  // 0
  const char* name;  // "software", "opengl" or "vulkan"
  // 1-12: state
  void (*init)(uint16_t* vram);
  // For a software target the scale must be at least 1, since dither_pos divides target positions
  // by it to find the native pixel: at scale 2, target column 6 takes the dither offset of native
  // column 3.
  void (*set_scale)(int scale);
  int (*get_scale)();
  // In the software rasteriser the nearest texel decides transparency: if it is 0 the result is 0.
  // Neighbours that are 0 lose their weight, and the sum is divided by what remains. A u of 10.75
  // mixes three quarters of texel 10 with a quarter of texel 11, or gives texel 10 alone if 11 is
  // 0.
  void (*texture_filter)(int on);
  int (*get_texture_filter)();
  // Modes 0 to 3 are average, add, subtract and add a quarter, each 5-bit channel limited to
  // 0..31. Back 20 with front 16 gives 18, 31, 4 and 24. For textured pixels the software
  // rasteriser blends only those whose texel has bit 15 set.
  void (*set_draw_mode)(int semi_transparent, int blend_mode);
  // The two work together in software: set_mask puts bit 15 on the pixels written, and check_mask
  // then leaves pixels having that bit untouched.
  void (*set_mask_bits)(int set_mask, int check_mask);
  // Masks and offsets count in units of 8 texels. With mask 1 and offset 1 bit 3 of u is forced
  // on, so 3 reads texel 11 and 20 reads 28.
  void (*set_texture_window)(uint32_t word);
  void (*set_modulation)(int r, int g, int b, int raw);
  void (*set_pgxp_vertices)(int valid, int x0, int y0, int x1, int y1, int x2, int y2);
  void (*set_perspective_weights)(int valid, float w0, float w1, float w2);
  // The offset is added at 8 bits, before the cut to 5. A channel of 101 becomes 12 undithered,
  // but 13 where the offset is 3 (101 + 3 = 104, over 8).
  void (*set_dither)(int on);
  // 13-23: drawing
  void (*fill)(int x, int y, int w, int h, uint16_t colour);
  void (*copy)(int src_x, int src_y, int dst_x, int dst_y, int w, int h);
  void (*draw_flat_triangle)(int x0, int y0, int x1, int y1, int x2, int y2, uint16_t colour);
  // Gouraud and line colours are 24-bit words 0xBBGGRR (interpolated and dithered at 8 bits).
  void (*draw_shaded_triangle)(int x0, int y0, uint32_t c0, int x1, int y1, uint32_t c1, int x2, int y2,
                               uint32_t c2);
  // Bits 0-3 of texpage give the page X in steps of 64, bit 4 its Y in steps of 256, and bits 7-8
  // the depth. So 0x95 is the 8-bit page at (320, 256).
  void (*draw_textured_triangle)(int x0, int y0, int u0, int v0, int x1, int y1, int u1, int v1, int x2, int y2,
                                 int u2, int v2, int clut_x, int clut_y, int texpage);
  // Vertex colours are 24-bit words 0xBBGGRR.
  void (*draw_shaded_textured_triangle)(int x0, int y0, int u0, int v0, uint32_t c0, int x1, int y1, int u1,
                                        int v1, uint32_t c1, int x2, int y2, int u2, int v2, uint32_t c2,
                                        int clut_x, int clut_y, int texpage, int raw);
  void (*draw_flat_rect)(int x, int y, int w, int h, uint16_t colour);
  void (*draw_textured_rect)(int x, int y, int w, int h, int u, int v, int clut_x, int clut_y, int texpage);
  void (*draw_scaled_textured_rect)(int x, int y, int w, int h, int u0, int v0, int u1, int v1, int clut_x,
                                    int clut_y, int texpage);
  void (*draw_flat_line)(int x0, int y0, int x1, int y1, uint32_t colour);
  void (*draw_shaded_line)(int x0, int y0, uint32_t c0, int x1, int y1, uint32_t c1);
  // 24-29: display and transfers
  int (*render_display)(uint32_t* dst, int dst_stride_bytes, int x, int first_row, int width, int rows);
  // The stride is in bytes although dst points to 32-bit pixels: a packed row of 640 pixels needs
  // 2560.
  int (*render_display_hires)(uint32_t* dst, int dst_stride_bytes, int x, int first_row, int width, int rows);
  void (*poke)(int x, int y, uint16_t colour);
  uint16_t (*vram_read)(int x, int y);
  void (*upload)(int x, int y, int w, int h, const uint16_t* pixels);
  void (*vram_transfer_out)(int x, int y, int w, int h, uint16_t* dst);
  // 30-32: draw area and offset
  void (*set_draw_area)(int left, int top, int right, int bottom);
  void (*get_draw_area)(int* left, int* top, int* right, int* bottom);
  void (*set_draw_offset)(int x, int y);
  // 33-40: native-wide buffers
  void (*wide_set_size)(int width, int margin);
  int (*wide_set_params)(int enabled, int x_offset, int left_clip, int right_margin);
  int (*wide_select)(int key);
  int (*wide_deselect)();
  void (*wide_fill_rows)(int key, int first_row, int rows, uint16_t colour);
  void (*wide_fill_margins)(int key, int first_row, int rows, uint16_t colour, int sides);
  int (*render_wide_display)(uint32_t* dst, int dst_stride_bytes, int key, int first_row, int rows);
  int (*wide_dump_full)(uint32_t* dst, int capacity_pixels, int* width, int* height, int key);
  // 41-44
  void (*set_pgxp_depths)(int valid, float z0, float z1, float z2);
  void (*hd_track_event)(int event, int a, int b, int c, int d, int e, int f);
  void (*hd_upload)(int open);
  void (*draw_wide_rect)(int key, int src_x, int src_y, int dst_x, int dst_y, int w, int h, int r, int g, int b,
                         int raw, int mode);
};
// Catches a slot added or removed, but not two slots of the same signature changing places, such
// as set_draw_mode and set_mask_bits.
static_assert(sizeof(RendererOps) == 45 * sizeof(void*), "RendererOps has 45 pointer-sized slots");

// Renderer ids.
enum RendererId { kRendererSoftware = 0, kRendererOpenGL = 1, kRendererVulkan = 2 };

// ---- Selection ----
void renderer_select(int id);
int renderer_get_id();
void renderer_refresh_gl_table();
int renderer_has_wide_display();
const RendererOps* renderer_current();
// Makes `ops` current under `id` without the selection rules (tests, back ends that swap tables).
void renderer_set_table(const RendererOps* ops, int id);

// ---- Wrappers (one per slot; absent slots are tolerated where the table may leave them null) ----
void renderer_init(uint16_t* vram);
void renderer_set_scale(int scale);
int renderer_get_scale();
void renderer_set_texture_filter(int on);
int renderer_get_texture_filter();
void renderer_set_draw_mode(int semi, int mode);
void renderer_set_mask_bits(int set_mask, int check_mask);
void renderer_set_texture_window(uint32_t word);
void renderer_set_modulation(int r, int g, int b, int raw);
void renderer_set_pgxp_vertices(int valid, int x0, int y0, int x1, int y1, int x2, int y2);
void renderer_set_perspective_weights(int valid, float w0, float w1, float w2);
void renderer_set_dither(int on);
void renderer_fill_rect(int x, int y, int w, int h, uint16_t colour);
void renderer_copy_rect(int sx, int sy, int dx, int dy, int w, int h);
void renderer_draw_flat_triangle(int x0, int y0, int x1, int y1, int x2, int y2, uint16_t colour);
void renderer_draw_shaded_triangle(int x0, int y0, uint32_t c0, int x1, int y1, uint32_t c1, int x2, int y2,
                                   uint32_t c2);
// For filtering, sw_triangle_uv_clamp drops the far texel when a coordinate varies along one
// screen axis only: u running 0 to 16 across x is held to 0..15. With valid perspective weights,
// nothing is dropped.
void renderer_draw_textured_triangle(int x0, int y0, int u0, int v0, int x1, int y1, int u1, int v1, int x2,
                                     int y2, int u2, int v2, int clut_x, int clut_y, int texpage);
void renderer_draw_shaded_textured_triangle(int x0, int y0, int u0, int v0, uint32_t c0, int x1, int y1, int u1,
                                            int v1, uint32_t c1, int x2, int y2, int u2, int v2, uint32_t c2,
                                            int clut_x, int clut_y, int texpage, int raw);
void renderer_draw_flat_rect(int x, int y, int w, int h, uint16_t colour);
// sw_rect_uv_clamp takes the end coordinate as exclusive. With u 240 and w 16 the range is
// 240..255; counting 256 would seem to cross the page and open the range to 0..255.
void renderer_draw_textured_rect(int x, int y, int w, int h, int u, int v, int clut_x, int clut_y, int texpage);
void renderer_draw_scaled_textured_rect(int x, int y, int w, int h, int u0, int v0, int u1, int v1, int clut_x,
                                        int clut_y, int texpage);
void renderer_draw_flat_line(int x0, int y0, int x1, int y1, uint32_t colour);
// The software walk plots both ends, and the last pixel takes c1 exactly. A channel going from 0
// to 255 over 10 steps is 76 at step 3. A line of zero length is one pixel.
void renderer_draw_shaded_line(int x0, int y0, uint32_t c0, int x1, int y1, uint32_t c1);
int renderer_render_display(uint32_t* dst, int stride, int x, int first_row, int width, int rows);
int renderer_render_display_hires(uint32_t* dst, int stride, int x, int first_row, int width, int rows);
// VRAM writes like this one must drop the software page copies they touch, or later primitives
// sample old texels. Pages wrap: a 15-bit page at column 960 also covers columns 0 to 191.
void renderer_poke_pixel(int x, int y, uint16_t colour);
uint16_t renderer_vram_read(int x, int y);
void renderer_hd_upload_begin(int x, int y, int w, int h);
void renderer_upload_rect(int x, int y, int w, int h, const uint16_t* pixels);
void renderer_load_vram(int x, int y, int w, int h, const uint16_t* pixels);
void renderer_hd_upload_end(int open);
void renderer_transfer_out(int x, int y, int w, int h, uint16_t* dst);
void renderer_set_draw_area(int left, int top, int right, int bottom);
void renderer_get_draw_area(int* left, int* top, int* right, int* bottom);
void renderer_set_draw_offset(int x, int y);
void renderer_wide_set_size(int width, int margin);
int renderer_wide_set_params(int enabled, int x_offset, int left_clip, int right_margin);
int renderer_wide_select(int key);
int renderer_wide_deselect();
void renderer_wide_fill_rows(int key, int first_row, int rows, uint16_t colour);
void renderer_wide_fill_margins(int key, int first_row, int rows, uint16_t colour, int sides);
int renderer_render_wide_display(uint32_t* dst, int stride, int key, int first_row, int rows);
// The capacity counts pixels, unlike the display calls' strides, which the table takes in bytes.
int renderer_wide_dump_full(uint32_t* dst, int capacity, int* width, int* height, int key);
void renderer_set_pgxp_depths(int valid, float z0, float z1, float z2);
void renderer_draw_wide_rect(int key, int sx, int sy, int dx, int dy, int w, int h, int r, int g, int b, int raw,
                             int mode);

// The values the wrappers cache for texture tracking.
struct RendererCache {
  int semi;
  uint32_t texture_window;
  // Vertices given to the drawing calls already include this offset, so adding it again would
  // shift them twice.
  int offset_x, offset_y;
  int perspective_valid;
};

// The software back end's table (soft_renderer.cpp).
extern const RendererOps g_soft_renderer_ops;
