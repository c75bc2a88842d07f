// Renderer table selection and the per-slot wrappers the GPU front end calls.
#include "gpu/renderer.h"

#include <cstdio>

#include "core/start_notes.h"
#include "gpu/gpu_slots.h"

// Forwards the GPU's drawing, transfer and display calls to the back end whose table s_ops points
// to, and tells an open texture-pack session which parts of VRAM changed. renderer_select or
// renderer_set_table picks the table, and renderer_init then prepares that back end. State setters
// also store in s_cache what the reports need later, so offset, blend flag and texture window have
// to be set before the draws they apply to. Optional table slots are tested before use, and a
// missing one drops the call or answers 0.
GpuSlots g_gpu_slots;

// The OpenGL and Vulkan back ends live in their own folders and may be absent from a build; their
// table getters are weak references, null when the back end is not linked in.
extern const RendererOps* gl_get_ops_table() __attribute__((weak));
extern const RendererOps* vk_get_ops_table() __attribute__((weak));

// Never null: it starts at the software table, and the code that changes it tests the new pointer
// or falls back to that table.
static const RendererOps* s_ops = &g_soft_renderer_ops;
static int s_id = kRendererSoftware;
// Draw state as last passed through the setters, kept here so the reports can be built without
// asking the back end.
static RendererCache s_cache;

// HD-texture tracking: while a texture-pack session tracks VRAM, every change is reported to it,
// through the back end's command ring when it has one, else directly.
static void report_event(int event, int a, int b, int c, int d, int e, int f) {
  // Event kinds sent from here: 0 for an area drawn, filled or poked, 1 for pixels uploaded, 2 for
  // an upload about to start, 3 before a copy and 4 after it.
  if (!renderer_hd_tracking_active()) return;
  if (s_ops->hd_track_event) s_ops->hd_track_event(event, a, b, c, d, e, f);
  else renderer_hd_track_event(event, a, b, c, d, e, f);
}

// A textured draw of the software or Vulkan back end, for dumping (the OpenGL back end hands its
// draws to the lookup itself).
static void report_textured(int u_lo, int v_lo, int u_hi, int v_hi, int clut_x, int clut_y, int texpage) {
  if (s_id == kRendererOpenGL || !renderer_hd_dumping_active()) return;
  // Both corners are inclusive, in the order low u, low v, high u, high v.
  const int32_t box[4] = {u_lo, v_lo, u_hi, v_hi};
  renderer_hd_on_draw(uint32_t(texpage), uint32_t(clut_x), uint32_t(clut_y), box, s_cache.texture_window,
                      s_cache.semi);
}

// Takes inclusive corners before the draw offset, moves them by the offset and clips them to the
// back end's draw area, so that VRAM the draw could not reach is not reported as changed. With
// offset 0 and a right edge of 319, x 300 to 340 becomes x 300, width 20. A box wholly outside
// ends up reversed and reports nothing.
static void report_drawn_area(int x0, int y0, int x1, int y1) {
  if (!renderer_hd_tracking_active()) return;
  int l, t, r, b;
  s_ops->get_draw_area(&l, &t, &r, &b);
  x0 += s_cache.offset_x; x1 += s_cache.offset_x;
  y0 += s_cache.offset_y; y1 += s_cache.offset_y;
  if (x0 < l) x0 = l;
  if (y0 < t) y0 = t;
  if (x1 > r) x1 = r;
  if (y1 > b) y1 = b;
  if (x1 >= x0 && y1 >= y0) report_event(0, x0, y0, x1 - x0 + 1, y1 - y0 + 1, 0, 0);
}

static int min3(int a, int b, int c) { return a < b ? (a < c ? a : c) : (b < c ? b : c); }
static int max3(int a, int b, int c) { return a > b ? (a > c ? a : c) : (b > c ? b : c); }

// ---- Selection ----

void renderer_select(int id) {
  if (id == kRendererOpenGL) {
    const RendererOps* t = gl_get_ops_table ? gl_get_ops_table() : nullptr;
    // Table and id change together, because other code here decides by the id which back end is
    // active. A null table falls through to the software renderer below.
    if (t) {
      s_ops = t;
      s_id = kRendererOpenGL;
      if (start_notes()) std::printf("corvael: renderer = opengl (%s)\n", t->name);
      return;
    }
    std::printf("corvael: renderer = opengl requested but unavailable — falling back to software\n");
  } else if (id == kRendererVulkan) {
    const RendererOps* t = vk_get_ops_table ? vk_get_ops_table() : nullptr;
    if (t) {
      s_ops = t;
      s_id = kRendererVulkan;
      if (start_notes()) std::printf("corvael: renderer = vulkan (%s)\n", t->name);
      return;
    }
    std::printf("corvael: renderer = vulkan requested but unavailable — falling back to software\n");
  }
  // Reached for the software id, for an unknown id and after a failed request. No back end is
  // initialised by this function; that is left to renderer_init.
  s_ops = &g_soft_renderer_ops;
  s_id = kRendererSoftware;
}

int renderer_get_id() { return s_id; }

// Fetches the table pointer again while OpenGL stays selected. A null answer keeps the table in
// use, and other renderers are unaffected.
void renderer_refresh_gl_table() {
  if (s_id != kRendererOpenGL || !gl_get_ops_table) return;
  if (const RendererOps* t = gl_get_ops_table()) s_ops = t;
}

int renderer_has_wide_display() { return s_ops->render_wide_display != nullptr; }
const RendererOps* renderer_current() { return s_ops; }

// A null table selects the software renderer whatever id is passed, so table and id cannot
// disagree in that case.
void renderer_set_table(const RendererOps* ops, int id) {
  s_ops = ops ? ops : &g_soft_renderer_ops;
  s_id = ops ? id : kRendererSoftware;
}

// ---- Wrappers ----

void renderer_init(uint16_t* vram) {
  s_ops->init(vram);
  // Starts the cached state afresh, so an offset or texture window from before the init does not
  // leak into later reports.
  s_cache = RendererCache{};
  // Also stores the pointer in the slot table, where a session layer that installs itself later
  // can find it.
  renderer_hd_attach_vram(vram);
}
void renderer_set_scale(int scale) { s_ops->set_scale(scale); }
int renderer_get_scale() { return s_ops->get_scale(); }
void renderer_set_texture_filter(int on) { s_ops->texture_filter(on); }
int renderer_get_texture_filter() { return s_ops->get_texture_filter(); }
void renderer_set_draw_mode(int semi, int mode) {
  s_cache.semi = semi;
  s_ops->set_draw_mode(semi, mode);
}
void renderer_set_mask_bits(int set_mask, int check_mask) { s_ops->set_mask_bits(set_mask, check_mask); }
void renderer_set_texture_window(uint32_t word) {
  s_cache.texture_window = word;
  s_ops->set_texture_window(word);
}
void renderer_set_modulation(int r, int g, int b, int raw) { s_ops->set_modulation(r, g, b, raw); }
void renderer_set_pgxp_vertices(int valid, int x0, int y0, int x1, int y1, int x2, int y2) {
  if (s_ops->set_pgxp_vertices) s_ops->set_pgxp_vertices(valid, x0, y0, x1, y1, x2, y2);
}
void renderer_set_perspective_weights(int valid, float w0, float w1, float w2) {
  // The cached flag needs all three weights above zero, so 1, 0.5 and 0 clear it even with valid
  // set. The back end still gets the caller's own flag.
  s_cache.perspective_valid = valid != 0 && w0 > 0.0f && w1 > 0.0f && w2 > 0.0f;
  if (s_ops->set_perspective_weights) s_ops->set_perspective_weights(valid, w0, w1, w2);
}
void renderer_set_dither(int on) {
  if (s_ops->set_dither) s_ops->set_dither(on);
}
void renderer_fill_rect(int x, int y, int w, int h, uint16_t colour) {
  s_ops->fill(x, y, w, h, colour);
  // The rectangle is reported as passed, without the draw offset or the clip to the draw area that
  // report_drawn_area would apply.
  report_event(0, x, y, w, h, 0, 0);
}
void renderer_copy_rect(int sx, int sy, int dx, int dy, int w, int h) {
  if (!renderer_hd_tracking_active()) {
    s_ops->copy(sx, sy, dx, dy, w, h);
    return;
  }
  // Event 3 names the destination first and the source last, and must go out before the copy;
  // event 4 carries no data and only marks that the copy was issued. Without tracking the copy
  // runs alone.
  report_event(3, dx, dy, w, h, sx, sy);
  s_ops->copy(sx, sy, dx, dy, w, h);
  report_event(4, 0, 0, 0, 0, 0, 0);
}
void renderer_draw_flat_triangle(int x0, int y0, int x1, int y1, int x2, int y2, uint16_t colour) {
  s_ops->draw_flat_triangle(x0, y0, x1, y1, x2, y2, colour);
  // Reports the box around the three vertices, which is larger than the triangle itself.
  report_drawn_area(min3(x0, x1, x2), min3(y0, y1, y2), max3(x0, x1, x2), max3(y0, y1, y2));
  // Perspective weights count for one triangle, so each triangle wrapper clears the flag after
  // drawing. Rectangles and lines leave it as it is.
  s_cache.perspective_valid = 0;
}
void renderer_draw_shaded_triangle(int x0, int y0, uint32_t c0, int x1, int y1, uint32_t c1, int x2, int y2,
                                   uint32_t c2) {
  s_ops->draw_shaded_triangle(x0, y0, c0, x1, y1, c1, x2, y2, c2);
  report_drawn_area(min3(x0, x1, x2), min3(y0, y1, y2), max3(x0, x1, x2), max3(y0, y1, y2));
  s_cache.perspective_valid = 0;
}
void renderer_draw_textured_triangle(int x0, int y0, int u0, int v0, int x1, int y1, int u1, int v1, int x2,
                                     int y2, int u2, int v2, int clut_x, int clut_y, int texpage) {
  // Reported before the draw, since the draw may write over the very texels or palette it samples.
  report_textured(min3(u0, u1, u2), min3(v0, v1, v2), max3(u0, u1, u2), max3(v0, v1, v2), clut_x, clut_y, texpage);
  s_ops->draw_textured_triangle(x0, y0, u0, v0, x1, y1, u1, v1, x2, y2, u2, v2, clut_x, clut_y, texpage);
  report_drawn_area(min3(x0, x1, x2), min3(y0, y1, y2), max3(x0, x1, x2), max3(y0, y1, y2));
  s_cache.perspective_valid = 0;
}
void renderer_draw_shaded_textured_triangle(int x0, int y0, int u0, int v0, uint32_t c0, int x1, int y1, int u1,
                                            int v1, uint32_t c1, int x2, int y2, int u2, int v2, uint32_t c2,
                                            int clut_x, int clut_y, int texpage, int raw) {
  report_textured(min3(u0, u1, u2), min3(v0, v1, v2), max3(u0, u1, u2), max3(v0, v1, v2), clut_x, clut_y, texpage);
  s_ops->draw_shaded_textured_triangle(x0, y0, u0, v0, c0, x1, y1, u1, v1, c1, x2, y2, u2, v2, c2, clut_x, clut_y,
                                       texpage, raw);
  // The vertex coordinates go in without the draw offset, which report_drawn_area adds itself;
  // adding it here would count it twice.
  report_drawn_area(min3(x0, x1, x2), min3(y0, y1, y2), max3(x0, x1, x2), max3(y0, y1, y2));
  s_cache.perspective_valid = 0;
}
void renderer_draw_flat_rect(int x, int y, int w, int h, uint16_t colour) {
  s_ops->draw_flat_rect(x, y, w, h, colour);
  // The far corner is inclusive: x = 10 and w = 16 give 10 to 25, which the report turns back into
  // width 16.
  if (w > 0 && h > 0) report_drawn_area(x, y, x + w - 1, y + h - 1);
}
void renderer_draw_textured_rect(int x, int y, int w, int h, int u, int v, int clut_x, int clut_y, int texpage) {
  // An empty rectangle samples nothing and would give a box whose high corner lies below its low
  // one. The box is not wrapped at 256: u = 250 with w = 16 ends at 265.
  if (w > 0 && h > 0) report_textured(u, v, u + w - 1, v + h - 1, clut_x, clut_y, texpage);
  s_ops->draw_textured_rect(x, y, w, h, u, v, clut_x, clut_y, texpage);
  if (w > 0 && h > 0) report_drawn_area(x, y, x + w - 1, y + h - 1);
}
void renderer_draw_scaled_textured_rect(int x, int y, int w, int h, int u0, int v0, int u1, int v1, int clut_x,
                                        int clut_y, int texpage) {
  // Texture coordinates may run backwards for a mirrored sprite, so the box is sorted for the
  // report while the draw gets them in their original order.
  report_textured(u0 < u1 ? u0 : u1, v0 < v1 ? v0 : v1, u0 > u1 ? u0 : u1, v0 > v1 ? v0 : v1, clut_x, clut_y, texpage);
  s_ops->draw_scaled_textured_rect(x, y, w, h, u0, v0, u1, v1, clut_x, clut_y, texpage);
  if (w > 0 && h > 0) report_drawn_area(x, y, x + w - 1, y + h - 1);
}
void renderer_draw_flat_line(int x0, int y0, int x1, int y1, uint32_t colour) {
  s_ops->draw_flat_line(x0, y0, x1, y1, colour);
  // Both end points belong to the line, so nothing is subtracted: from x = 10 to x = 4 the report
  // covers 4 to 10, width 7.
  report_drawn_area(x0 < x1 ? x0 : x1, y0 < y1 ? y0 : y1, x0 > x1 ? x0 : x1, y0 > y1 ? y0 : y1);
}
void renderer_draw_shaded_line(int x0, int y0, uint32_t c0, int x1, int y1, uint32_t c1) {
  s_ops->draw_shaded_line(x0, y0, c0, x1, y1, c1);
  report_drawn_area(x0 < x1 ? x0 : x1, y0 < y1 ? y0 : y1, x0 > x1 ? x0 : x1, y0 > y1 ? y0 : y1);
}
int renderer_render_display(uint32_t* dst, int stride, int x, int first_row, int width, int rows) {
  return s_ops->render_display(dst, stride, x, first_row, width, rows);
}
int renderer_render_display_hires(uint32_t* dst, int stride, int x, int first_row, int width, int rows) {
  return s_ops->render_display_hires(dst, stride, x, first_row, width, rows);
}
void renderer_poke_pixel(int x, int y, uint16_t colour) {
  s_ops->poke(x, y, colour);
  // A poke is an absolute VRAM position, so it is reported as a 1 by 1 area with no offset or
  // clip.
  report_event(0, x, y, 1, 1, 0, 0);
}
uint16_t renderer_vram_read(int x, int y) { return s_ops->vram_read(x, y); }
void renderer_hd_upload_begin(int x, int y, int w, int h) {
  // Opens the back end's upload state before the session hears of the coming upload.
  // renderer_upload_rect closes it again, or renderer_hd_upload_end when no pixels follow that
  // way.
  if (s_ops->hd_upload) s_ops->hd_upload(1);
  report_event(2, x, y, w, h, 0, 0);
}
void renderer_upload_rect(int x, int y, int w, int h, const uint16_t* pixels) {
  s_ops->upload(x, y, w, h, pixels);
  report_event(1, x, y, w, h, 0, 0);
  // Closed only after the upload event, so that event still falls inside the open upload.
  if (s_ops->hd_upload) s_ops->hd_upload(0);
}
void renderer_load_vram(int x, int y, int w, int h, const uint16_t* pixels) {
  // The same upload and event as renderer_upload_rect, but the back end's upload state is left
  // alone, so an upload that is already open stays open.
  s_ops->upload(x, y, w, h, pixels);
  report_event(1, x, y, w, h, 0, 0);
}
void renderer_hd_upload_end(int open) {
  // Any nonzero value becomes 1, so this can also set the state to open; the session gets no event
  // either way.
  if (s_ops->hd_upload) s_ops->hd_upload(open ? 1 : 0);
}
// Reads VRAM without changing it, so there is nothing to report.
void renderer_transfer_out(int x, int y, int w, int h, uint16_t* dst) { s_ops->vram_transfer_out(x, y, w, h, dst); }
void renderer_set_draw_area(int left, int top, int right, int bottom) { s_ops->set_draw_area(left, top, right, bottom); }
void renderer_get_draw_area(int* left, int* top, int* right, int* bottom) {
  s_ops->get_draw_area(left, top, right, bottom);
}
void renderer_set_draw_offset(int x, int y) {
  // Stored even when the back end has no offset slot, because report_drawn_area has to add the
  // offset for all of them.
  s_cache.offset_x = x;
  s_cache.offset_y = y;
  if (s_ops->set_draw_offset) s_ops->set_draw_offset(x, y);
}
void renderer_wide_set_size(int width, int margin) {
  if (s_ops->wide_set_size) s_ops->wide_set_size(width, margin);
}
int renderer_wide_set_params(int enabled, int x_offset, int left_clip, int right_margin) {
  // 0 means the back end has no wide support or returned 0 itself; the caller cannot tell which.
  return s_ops->wide_set_params ? s_ops->wide_set_params(enabled, x_offset, left_clip, right_margin) : 0;
}
int renderer_wide_select(int key) { return s_ops->wide_select ? s_ops->wide_select(key) : 0; }
int renderer_wide_deselect() { return s_ops->wide_deselect ? s_ops->wide_deselect() : 0; }
void renderer_wide_fill_rows(int key, int first_row, int rows, uint16_t colour) {
  if (s_ops->wide_fill_rows) s_ops->wide_fill_rows(key, first_row, rows, colour);
}
void renderer_wide_fill_margins(int key, int first_row, int rows, uint16_t colour, int sides) {
  // packet_wide_work passes the draw area's left edge as the key. A back end without this slot
  // draws no margins, and the caller is not told.
  if (s_ops->wide_fill_margins) s_ops->wide_fill_margins(key, first_row, rows, colour, sides);
}
int renderer_render_wide_display(uint32_t* dst, int stride, int key, int first_row, int rows) {
  // This is the slot renderer_has_wide_display tests, so a caller can ask there first instead of
  // relying on the 0.
  return s_ops->render_wide_display ? s_ops->render_wide_display(dst, stride, key, first_row, rows) : 0;
}
int renderer_wide_dump_full(uint32_t* dst, int capacity, int* width, int* height, int key) {
  // Without the slot, dst, width and height stay untouched, so they must not be read after a 0
  // unless the caller set them beforehand.
  return s_ops->wide_dump_full ? s_ops->wide_dump_full(dst, capacity, width, height, key) : 0;
}
void renderer_set_pgxp_depths(int valid, float z0, float z1, float z2) {
  // Passed straight on and not cached, unlike the perspective weights.
  if (s_ops->set_pgxp_depths) s_ops->set_pgxp_depths(valid, z0, z1, z2);
}
void renderer_draw_wide_rect(int key, int sx, int sy, int dx, int dy, int w, int h, int r, int g, int b, int raw,
                             int mode) {
  if (s_ops->draw_wide_rect) s_ops->draw_wide_rect(key, sx, sy, dx, dy, w, h, r, g, b, raw, mode);
}
