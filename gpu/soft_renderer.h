#pragma once
// Software renderer: draws the console's primitives into a CPU-side VRAM with the console's own
// pixel rules. It is the "software" back end and the CPU-side raster the GPU back ends call.
//
// IMPORTANT: no lock. Callers serialise every call (the front end on the main thread; GPU back
// ends repoint it with sw_set_vram_pointer while nothing else draws).
#include <cstdint>

// The buffer-plus-clip record each drawing operation builds per buffer it draws into.
struct RasterTarget {
  uint16_t* pixels;
  int32_t width, height;  // pitch = width
  int32_t scale;          // supersampling factor of this buffer
  int32_t clip_left, clip_top, clip_right, clip_bottom;  // inclusive
};

// Native-wide buffers: copies of displayed frame buffers extended by a margin on both sides, each
// identified by its key, the VRAM x of that frame buffer; supersampled by the renderer's scale.
constexpr int kWideBuffers = 4;
struct WideBufferSet {
  int32_t width;   // W, native pixels (0 = none)
  int32_t margin;  // m on each side; the native display inside is W - 2m
  int32_t enabled, offset, left_clip, right_margin;  // native pixels
  int32_t keys[kWideBuffers];        // -1 = free once buffers have been freed
  uint16_t* buffers[kWideBuffers];   // owned, s W x 512 s, zero-filled
  int32_t selected_key;
  uint16_t* selected;                // the buffer drawing operations draw into, or null
};

struct SwRenderState {
  uint16_t* vram;  // native 1024 x 512; texels are always read from here
  int32_t scale;
  uint16_t* hires;  // supersampled buffer (owned) or null
  int32_t hires_width, hires_height;
  int32_t area_left, area_top, area_right, area_bottom;  // draw area, native, inclusive
  int32_t semi_enabled;
  uint32_t blend_mode;
  int32_t set_mask, check_mask;
  uint8_t window_mask_x, window_mask_y, window_offset_x, window_offset_y;  // units of 8 texels
  uint8_t mod_r, mod_g, mod_b;  // modulation colour, 8 bits a channel (128 = neutral)
  int32_t raw_texture;
  int32_t filter_requested, filter_effective;
  int32_t cpu_authoritative;
  int32_t pgxp_valid;
  int32_t pgxp_x[3], pgxp_y[3];  // 16.16
  int32_t weights_valid;
  float weight[3];
  uint32_t weight_sets;
  int32_t clamp_u_min, clamp_v_min, clamp_u_max, clamp_v_max;
  int32_t dither;  // GP0(E1h) bit 9: dither shaded and modulated polygons and lines
  WideBufferSet wide;
};

extern SwRenderState g_sw;

// ---- state (RendererOps slots 1-11, 30-32) ----
void sw_init(uint16_t* vram);
void sw_set_scale(int n);
int sw_get_scale();
void sw_set_texture_filter(int on);
int sw_get_texture_filter();
void sw_set_draw_mode(int semi, int mode);
void sw_set_mask_bits(int set, int check);
void sw_set_texture_window(uint32_t word);
void sw_set_modulation(int r, int g, int b, int raw);
void sw_set_dither(int on);
void sw_set_pgxp_vertices(int valid, int x0, int y0, int x1, int y1, int x2, int y2);
void sw_set_perspective_weights(int valid, float w0, float w1, float w2);
void sw_set_draw_area(int left, int top, int right, int bottom);
void sw_get_draw_area(int* left, int* top, int* right, int* bottom);
void sw_set_draw_offset(int x, int y);
void sw_set_vram_pointer(uint16_t* vram);
void sw_set_cpu_authoritative(int on);
int sw_get_cpu_authoritative();
uint32_t sw_perspective_weight_count();

// ---- drawing (slots 13-23) ----
void sw_fill_rect(int x, int y, int w, int h, uint16_t colour);
void sw_copy_rect(int sx, int sy, int dx, int dy, int w, int h);
void sw_draw_flat_triangle(int x0, int y0, int x1, int y1, int x2, int y2, uint16_t colour);
// Gouraud colours and line colours are 24-bit 0xBBGGRR.
void sw_draw_shaded_triangle(int x0, int y0, uint32_t c0, int x1, int y1, uint32_t c1, int x2, int y2, uint32_t c2);
void sw_draw_textured_triangle(int x0, int y0, int u0, int v0, int x1, int y1, int u1, int v1, int x2, int y2, int u2,
                               int v2, int clut_x, int clut_y, int page);
void sw_draw_shaded_textured_triangle(int x0, int y0, int u0, int v0, uint32_t rgb0, int x1, int y1, int u1, int v1,
                                      uint32_t rgb1, int x2, int y2, int u2, int v2, uint32_t rgb2, int clut_x,
                                      int clut_y, int page, int raw);
void sw_draw_flat_rect(int x, int y, int w, int h, uint16_t colour);
void sw_draw_textured_rect(int x, int y, int w, int h, int u, int v, int clut_x, int clut_y, int page);
void sw_draw_scaled_textured_rect(int x, int y, int w, int h, int u0, int v0, int u1, int v1, int clut_x, int clut_y,
                                  int page);
void sw_draw_flat_line(int x0, int y0, int x1, int y1, uint32_t colour);
void sw_draw_shaded_line(int x0, int y0, uint32_t c0, int x1, int y1, uint32_t c1);

// ---- transfers and display (slots 24-29) ----
int sw_render_display(uint32_t* out, int pitch, int x, int y, int w, int h);
int sw_render_display_hires(uint32_t* out, int pitch, int x, int y, int w, int h);
void sw_poke_pixel(int x, int y, uint16_t value);
uint16_t sw_read_pixel(int x, int y);
void sw_upload_rect(int x, int y, int w, int h, const uint16_t* src);
void sw_transfer_out(int x, int y, int w, int h, uint16_t* dst);

// ---- native-wide buffers (slots 33-40, 44; soft_wide.cpp) ----
void sw_wide_set_size(int width, int margin);
int sw_wide_set_params(int enabled, int offset, int left_clip, int right_margin);
int sw_wide_select(int key);
int sw_wide_deselect();
void sw_wide_fill_rows(int key, int y, int h, uint16_t colour);
void sw_wide_fill_margins(int key, int y, int h, uint16_t colour, int flags);
int sw_render_wide_display(uint32_t* out, int pitch, int key, int y, int h);
int sw_wide_dump_full(uint32_t* out, int capacity, int* out_w, int* out_h, int key);
void sw_draw_wide_rect(int key, int sx, int sy, int dx, int dy, int w, int h, int r, int g, int b, int raw, int mode);
int sw_wide_width();
void sw_wide_free_all();
// The native-wide pass of a drawing operation: the target of the selected buffer (false when none
// is selected), the x shift G = offset + m - key, and the backdrop stretch of one primitive (asks
// the widescreen layer once; widen() tells whether it applies, stretch_x moves one x).
bool sw_wide_target(RasterTarget* t);
int sw_wide_shift();
struct SwWideStretch {
  bool on;
  float factor, centre;
  int x(int v) const;
};
SwWideStretch sw_wide_stretch();

// ---- texture page copies (soft_raster.cpp) ----
// Compact copies of the texture pages in use, which the rasterisers read in place of VRAM. Every
// write to the VRAM the rasterisers read that does not go through this back end's own drawing,
// fill, copy, poke and upload calls must call sw_page_copies_forget for what it wrote, or
// sw_page_copies_forget_all. Off until sw_page_copies_enable(1); sw_init and
// sw_set_vram_pointer turn them off (the software back end's own init turns them on).
void sw_page_copies_forget(int x, int y, int w, int h);  // VRAM rectangle, wrapping
void sw_page_copies_forget_all();
void sw_page_copies_enable(int on);
int sw_page_copies_enabled();

// ---- sampling and rasterisers (soft_raster.cpp) ----
uint16_t sw_blend(uint16_t back, uint16_t front, uint32_t mode);
// The span loops' build: 0 for any x86-64, 1 with AVX2's encodings, 2 with AVX-512's; the best
// the processor has is the default, and a build above it gives that one (tests draw with each).
// Returns the build used.
int sw_span_loops(int build);
uint16_t sw_fetch_texel(int u, int v, unsigned page, int palette_x, int palette_line);
uint16_t sw_fetch_texel_filtered(unsigned page, int palette_x, int palette_line, float u, float v);
void sw_triangle_uv_clamp(const int x[3], const int y[3], const int u[3], const int v[3]);
void sw_rect_uv_clamp(int u, int v, int w, int h);

void raster_flat_triangle(const RasterTarget& t, int x0, int y0, int x1, int y1, int x2, int y2, uint16_t colour);
void raster_shaded_triangle(const RasterTarget& t, int x0, int y0, uint32_t c0, int x1, int y1, uint32_t c1, int x2,
                            int y2, uint32_t c2);
void raster_textured_triangle(const RasterTarget& t, int x0, int y0, int u0, int v0, int x1, int y1, int u1, int v1,
                              int x2, int y2, int u2, int v2, float w0, float w1, float w2, int palette_x,
                              int palette_line, unsigned page, bool perspective);
// rgb: 8-bit channels per vertex, [vertex][r, g, b].
void raster_shaded_textured_triangle(const RasterTarget& t, int x0, int y0, int u0, int v0, int x1, int y1, int u1,
                                     int v1, int x2, int y2, int u2, int v2, float w0, float w1, float w2,
                                     const int rgb[3][3], int palette_x, int palette_line, unsigned page, int raw,
                                     bool perspective);
void raster_flat_rect(const RasterTarget& t, int x, int y, int w, int h, uint16_t colour);
void raster_textured_rect(const RasterTarget& t, int x, int y, int w, int h, int u, int v, int palette_x,
                          int palette_line, unsigned page);
// Rectangle page bits beyond the 9-bit texture page: bit 9 dithers (a textured polygon drawn as a
// rectangle, while dithering is on), bits 12 and 13 mirror the texture in x and y (GP0(E1h)'s
// rectangle flips; raster_textured_rect only).
void raster_scaled_textured_rect(const RasterTarget& t, int x, int y, int w, int h, int u0, int v0, int u1, int v1,
                                 int palette_x, int palette_line, unsigned page);
// Line walk: calls plot(x, y, colour) with the 24-bit colour of every point, end points included.
void raster_line_walk(int x0, int y0, uint32_t c0, int x1, int y1, uint32_t c1, bool shaded,
                      void (*plot)(int x, int y, uint32_t colour));
// A line point's 24-bit colour as the 15-bit pixel at native VRAM position (x, y), dithered when
// dithering is on.
uint16_t sw_line_colour15(uint32_t colour, int x, int y);
// The pixel rules for one untextured pixel (lines use it directly).
void sw_plot_pixel(const RasterTarget& t, int x, int y, uint16_t colour);
