// Primitive drawing into the VRAM surface, the direct table's side: the drawing slots of the
// table, the HD replacement texture cache, and VRAM seeding and read-back.
#include "render_gl/gl_draw.h"
#include "render_gl/gl_draw_internal.h"

#include <cstring>
#include <vector>

#include "hdtex/session.h"

namespace {

// These flags vouch for the precise position, weight, depth and texture coordinate arrays of a
// single triangle. Each triangle slot clears them at its end, also when GL is not ready, since
// values left valid would be applied to the next triangle's corners.
void clear_one_shot() {
  g_gl_prim.precise_valid = 0;
  g_gl_prim.weights_valid = 0;
  g_gl_prim.depths_valid = 0;
  g_gl_prim.uv_valid = 0;
}

// Turns the semi-transparency state into one number: -1 for an opaque primitive, else the blend
// mode. The drawing code tests for blend < 0, so mode 0 still counts as semi-transparent.
int blend_argument() { return g_gl_prim.semi ? g_gl_prim.blend_mode : -1; }

// Red sits in the low five bits, and bit 15 is ignored. Each channel is scaled by 8, not stretched
// to full range: 31 gives 248 / 255, about 0.973, not 1.0.
void rgb15(uint32_t c, float out[3]) {
  out[0] = float((c & 31) * 8) / 255.0f;
  out[1] = float(((c >> 5) & 31) * 8) / 255.0f;
  out[2] = float(((c >> 10) & 31) * 8) / 255.0f;
}

void rgb24(uint32_t c, float out[3]) {
  out[0] = float(c & 0xFF) / 255.0f;
  out[1] = float((c >> 8) & 0xFF) / 255.0f;
  out[2] = float((c >> 16) & 0xFF) / 255.0f;
}

}  // namespace

// ---- Table slots ----

// The software raster draws a primitive first when the CPU copy is the VRAM authority (dual
// raster, HD texture mode, a 24-bit display) or GL is not ready; the GPU surfaces are the
// authority otherwise.

namespace {
// Runs the 24-bit step, then answers -1 when the software raster stays out of this primitive,
// else the software raster's CPU-authoritative switch to restore afterwards.
int soft_begin() {
  if (g_glb.ready) gl_invalidate_present_cached();
  if (!gl_soft_raster_needed()) return -1;
  const int prev = sw_get_cpu_authoritative();
  // In HD mode the switch is forced on for the length of the software draw. The old value is
  // handed back so that soft_end can restore it; every soft_begin therefore needs its soft_end.
  if (g_glb.hd_mode) sw_set_cpu_authoritative(1);
  return prev;
}
void soft_end(int prev) {
  if (prev >= 0 && g_glb.hd_mode) sw_set_cpu_authoritative(prev);
}
}  // namespace

// The software raster goes first and the GL path second, both from the same integer corners. The
// one-shot state is cleared last because gl_draw_polygon still reads it.
void gl_direct_draw_flat_triangle(int x0, int y0, int x1, int y1, int x2, int y2, uint16_t colour) {
  const int prev = soft_begin();
  if (prev >= 0) sw_draw_flat_triangle(x0, y0, x1, y1, x2, y2, colour);
  soft_end(prev);
  if (g_glb.ready) {
    const int x[3] = {x0, x1, x2}, y[3] = {y0, y1, y2};
    float rgb[3][3];
    rgb15(colour, rgb[0]);
    std::memcpy(rgb[1], rgb[0], sizeof rgb[0]);
    std::memcpy(rgb[2], rgb[0], sizeof rgb[0]);
    gl_draw_polygon(x, y, rgb, blend_argument());
  }
  clear_one_shot();
}

void gl_direct_draw_shaded_triangle(int x0, int y0, uint32_t c0, int x1, int y1, uint32_t c1, int x2, int y2,
                                    uint32_t c2) {
  const int prev = soft_begin();
  if (prev >= 0) sw_draw_shaded_triangle(x0, y0, c0, x1, y1, c1, x2, y2, c2);
  soft_end(prev);
  if (g_glb.ready) {
    const int x[3] = {x0, x1, x2}, y[3] = {y0, y1, y2};
    float rgb[3][3];
    rgb24(c0, rgb[0]);
    rgb24(c1, rgb[1]);
    rgb24(c2, rgb[2]);
    // gl_draw_polygon adds the dither marker to a triangle's vertices only while this flag is set.
    // It goes back to 0 straight after the call, so that flat triangles and rectangles stay
    // undithered.
    g_gl_draw.shaded = 1;
    gl_draw_polygon(x, y, rgb, blend_argument());
    g_gl_draw.shaded = 0;
  }
  clear_one_shot();
}

void gl_direct_draw_textured_triangle(int x0, int y0, int u0, int v0, int x1, int y1, int u1, int v1, int x2, int y2,
                                      int u2, int v2, int clut_x, int clut_y, int page) {
  const int prev = soft_begin();
  if (prev >= 0) sw_draw_textured_triangle(x0, y0, u0, v0, x1, y1, u1, v1, x2, y2, u2, v2, clut_x, clut_y, page);
  soft_end(prev);
  if (g_glb.ready) {
    const GlPrimitiveState& p = g_gl_prim;
    const int x[3] = {x0, x1, x2}, y[3] = {y0, y1, y2}, u[3] = {u0, u1, u2}, v[3] = {v0, v1, v2};
    float rgb[3][3];
    // The modulation colour is the same at all three corners; the shaded variant below takes one
    // colour per corner instead.
    for (auto& c : rgb) c[0] = float(p.mod_r) / 255.0f, c[1] = float(p.mod_g) / 255.0f, c[2] = float(p.mod_b) / 255.0f;
    gl_draw_polygon_batch(x, y, u, v, rgb, page, clut_x, clut_y, p.raw, blend_argument(), nullptr);
  }
  clear_one_shot();
}

void gl_direct_draw_shaded_textured_triangle(int x0, int y0, int u0, int v0, uint32_t c0, int x1, int y1, int u1,
                                             int v1, uint32_t c1, int x2, int y2, int u2, int v2, uint32_t c2,
                                             int clut_x, int clut_y, int page, int raw) {
  const int prev = soft_begin();
  if (prev >= 0) sw_draw_shaded_textured_triangle(x0, y0, u0, v0, c0, x1, y1, u1, v1, c1, x2, y2, u2, v2, c2, clut_x, clut_y, page,
                                   raw);
  soft_end(prev);
  if (g_glb.ready) {
    const int x[3] = {x0, x1, x2}, y[3] = {y0, y1, y2}, u[3] = {u0, u1, u2}, v[3] = {v0, v1, v2};
    float rgb[3][3];
    rgb24(c0, rgb[0]);
    rgb24(c1, rgb[1]);
    rgb24(c2, rgb[2]);
    // The raw setting comes from the argument here, while the unshaded textured slot reads it from
    // the primitive state.
    gl_draw_polygon_batch(x, y, u, v, rgb, page, clut_x, clut_y, raw, blend_argument(), nullptr);
  }
  clear_one_shot();
}

void gl_direct_draw_flat_rect(int x, int y, int w, int h, uint16_t colour) {
  const int prev = soft_begin();
  if (prev >= 0) sw_draw_flat_rect(x, y, w, h, colour);
  soft_end(prev);
  // The software raster has already been given the rectangle at this point; an empty size ends
  // just the GL side.
  if (!g_glb.ready || w < 1 || h < 1) return;
  float rgb[3][3];
  rgb15(colour, rgb[0]);
  std::memcpy(rgb[1], rgb[0], sizeof rgb[0]);
  std::memcpy(rgb[2], rgb[0], sizeof rgb[0]);
  const int blend = blend_argument();
  // Rectangles keep the one-shot precise state of the next triangle.
  const int precise = g_gl_prim.precise_valid, depths = g_gl_prim.depths_valid;
  // With these flags left on, gl_draw_polygon would replace the rectangle's corners by the precise
  // positions meant for a triangle, and give both halves its depths.
  g_gl_prim.precise_valid = g_gl_prim.depths_valid = 0;
  // The rectangle is split along the diagonal from top right to bottom left. The two halves wind
  // in opposite directions, so face culling would drop one of them.
  const int xa[3] = {x, x + w, x}, ya[3] = {y, y, y + h};
  gl_draw_polygon(xa, ya, rgb, blend);
  const int xb[3] = {x + w, x, x + w}, yb[3] = {y, y + h, y + h};
  gl_draw_polygon(xb, yb, rgb, blend);
  g_gl_prim.precise_valid = precise;
  g_gl_prim.depths_valid = depths;
}

namespace {
// Shared GL half of both textured rectangle slots. It shelves the four one-shot flags for the
// duration of the quad and puts them back, so a triangle prepared before the rectangle still finds
// its precise data.
void sprite(int x, int y, int w, int h, int u0, int v0, int u1, int v1, int clut_x, int clut_y, int page) {
  if (!g_glb.ready || w <= 0 || h <= 0) return;
  const int precise = g_gl_prim.precise_valid, depths = g_gl_prim.depths_valid, weights = g_gl_prim.weights_valid,
            uv = g_gl_prim.uv_valid;
  g_gl_prim.precise_valid = g_gl_prim.depths_valid = g_gl_prim.weights_valid = g_gl_prim.uv_valid = 0;
  // While this is set, gl_draw_polygon_batch leaves dithering off unless page bit 9 is set.
  g_gl_draw.rect = 1;
  gl_draw_sprite_quad(x, y, w, h, u0, v0, u1, v1, clut_x, clut_y, page, blend_argument());
  g_gl_draw.rect = 0;
  g_gl_prim.precise_valid = precise;
  g_gl_prim.depths_valid = depths;
  g_gl_prim.weights_valid = weights;
  g_gl_prim.uv_valid = uv;
}
}  // namespace

void gl_direct_draw_textured_rect(int x, int y, int w, int h, int u, int v, int clut_x, int clut_y, int page) {
  const int prev = soft_begin();
  if (prev >= 0) sw_draw_textured_rect(x, y, w, h, u, v, clut_x, clut_y, page);
  soft_end(prev);
  // Page bits 12 and 13 flip the rectangle's texture in x and y: the coordinate runs down.
  const int u1 = (page >> 12) & 1 ? u - w : u + w, v1 = (page >> 13) & 1 ? v - h : v + h;
  // The end coordinates lie one step past the last texel, in the direction of travel. With u = 15,
  // w = 16 and the x flip, u1 is -1, and gl_sprite_axis turns this into a run from 16 down to 0
  // with sample bounds 0 to 15.
  sprite(x, y, w, h, u, v, u1, v1, clut_x, clut_y, page);
}

// Here the caller supplies both ends of the texture range, so the page's flip bits are not
// consulted on the GL side; a mirrored axis is one whose end lies below its start.
void gl_direct_draw_scaled_textured_rect(int x, int y, int w, int h, int u0, int v0, int u1, int v1, int clut_x,
                                         int clut_y, int page) {
  const int prev = soft_begin();
  if (prev >= 0) sw_draw_scaled_textured_rect(x, y, w, h, u0, v0, u1, v1, clut_x, clut_y, page);
  soft_end(prev);
  sprite(x, y, w, h, u0, v0, u1, v1, clut_x, clut_y, page);
}

// The colour is 24-bit here, unlike the 15-bit colour of flat triangles and rectangles. The line
// slots do not clear the one-shot flags.
void gl_direct_draw_flat_line(int x0, int y0, int x1, int y1, uint32_t colour) {
  const int prev = soft_begin();
  if (prev >= 0) sw_draw_flat_line(x0, y0, x1, y1, colour);
  soft_end(prev);
  if (!g_glb.ready) return;
  float c[3];
  rgb24(colour, c);
  gl_draw_line(x0, y0, x1, y1, c, c, blend_argument());
}

void gl_direct_draw_shaded_line(int x0, int y0, uint32_t c0, int x1, int y1, uint32_t c1) {
  const int prev = soft_begin();
  if (prev >= 0) sw_draw_shaded_line(x0, y0, c0, x1, y1, c1);
  soft_end(prev);
  if (!g_glb.ready) return;
  float a[3], b[3];
  rgb24(c0, a);
  rgb24(c1, b);
  g_gl_draw.shaded = 1;
  gl_draw_line(x0, y0, x1, y1, a, b, blend_argument());
  g_gl_draw.shaded = 0;
}

namespace {

// ---- HD replacement cache ----
struct HdEntry {
  // A texture name of 0 marks a free slot. The two keys together identify an image, and a larger
  // stamp means a more recent use.
  uint64_t key1, key2, stamp;
  GLuint texture;
  uint64_t bytes;
  int width, height;
};
// Upper limit for the summed size of the cached images, in bytes: 128 MiB.
constexpr uint64_t kHdBudget = 134217728;
HdEntry s_hd[256];
// The total must equal the sum of the bytes fields of the occupied slots; insertion, eviction and
// clearing each keep it so. The use counter just grows and supplies the stamps.
uint64_t s_hd_uses = 0, s_hd_total = 0;

void hd_evict(HdEntry& e) {
  // Queued triangles refer to the texture by name, so they are submitted before the name is
  // deleted.
  gl_flush_batches(kFlushSiteHdCache);
  gl_drawlist_flush();
  // Without a context there is nothing to delete through, and the slot is simply forgotten.
  if (e.texture && g_glb.context) glDeleteTextures(1, &e.texture);
  s_hd_total -= e.bytes;
  e = HdEntry{};
}

}  // namespace

// ---- HD replacement textures ----

int gl_hd_admits(const void* pixels, int width, int height, int stride, int native_w, int native_h, int dim_limit) {
  if (!pixels || width <= 0 || height <= 0 || native_w <= 0 || native_h <= 0) return 0;
  // Rows must be tightly packed RGBA, because the upload uses a row length of 0. The 64-bit
  // product keeps a huge width from overflowing into a match.
  if (int64_t(stride) != int64_t(width) * 4) return 0;
  const int side = width > height ? width : height;
  // A limit of 0 means the GPU reported none.
  if (dim_limit > 0 && side > dim_limit) return 0;
  // An image larger than the whole budget could not fit even in an empty cache. 8192 by 4096 is
  // exactly 128 MiB and passes; 8192 by 8192 is refused.
  return uint64_t(height) * uint64_t(stride) <= kHdBudget ? 1 : 0;
}

GLuint gl_hd_cache_get(uint64_t key1, uint64_t key2, const void* pixels, int width, int height, int stride,
                       int native_w, int native_h) {
  // A hit renews the stamp and returns without looking at the pixels, so changed content needs a
  // different key pair to be uploaded.
  for (HdEntry& e : s_hd)
    if (e.texture && e.key1 == key1 && e.key2 == key2) {
      e.stamp = ++s_hd_uses;
      return e.texture;
    }
  if (!gl_hd_admits(pixels, width, height, stride, native_w, native_h, g_glb.dim_limit)) return 0;
  const uint64_t size = uint64_t(height) * uint64_t(stride);
  HdEntry* slot = nullptr;
  for (HdEntry& e : s_hd)
    if (!e.texture) {
      slot = &e;
      break;
    }
  // Evicts the least recently used image until there is both a free slot and room in the budget.
  // Since the size was admitted above, this ends at the latest with an empty cache.
  while (!slot || s_hd_total + size > kHdBudget) {
    HdEntry* oldest = nullptr;
    for (HdEntry& e : s_hd)
      if (e.texture && (!oldest || e.stamp < oldest->stamp)) oldest = &e;
    if (!oldest) break;
    hd_evict(*oldest);
    hd_count_gl_texture(1);
    slot = oldest;
  }
  if (!slot) return 0;
  // Old errors are cleared first, so that the check after the upload speaks for this texture
  // alone.
  gl_drain_errors();
  GLuint tex = 0;
  // The work is done on unit 2, which leaves the texture bound to unit 0 untouched; unit 0 is made
  // active again before returning.
  g_gl.ActiveTexture(GL_TEXTURE2);
  glGenTextures(1, &tex);
  glBindTexture(GL_TEXTURE_2D, tex);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, pixels);
  g_gl.ActiveTexture(GL_TEXTURE0);
  // On a failed upload the slot stays free and the total unchanged, and the caller gets 0. Images
  // evicted to make room are not brought back.
  if (glGetError() != GL_NO_ERROR) {
    glDeleteTextures(1, &tex);
    return 0;
  }
  *slot = HdEntry{key1, key2, ++s_hd_uses, tex, size, width, height};
  s_hd_total += size;
  return tex;
}

// Reports whether an image is cached, without renewing its stamp or uploading anything. Either
// size pointer may be null.
int gl_hd_cache_lookup(uint64_t key1, uint64_t key2, int* width, int* height) {
  for (const HdEntry& e : s_hd)
    if (e.texture && e.key1 == key1 && e.key2 == key2) {
      if (width) *width = e.width;
      if (height) *height = e.height;
      return 1;
    }
  return 0;
}

uint64_t gl_hd_cache_bytes() { return s_hd_total; }

// Empties every slot. Queued draws go out first for the same reason as in hd_evict.
void clear_hd_texture_cache() {
  gl_flush_batches(kFlushSiteHdCache);
  gl_drawlist_flush();
  for (HdEntry& e : s_hd) {
    if (e.texture && g_glb.context) glDeleteTextures(1, &e.texture);
    e = HdEntry{};
  }
  s_hd_total = 0;
  // The textured batch must not keep the name of a deleted texture, since GL may hand that name
  // out again and the batch comparison would then take it for a match.
  g_gl_textured.hd = 0;
}

// ---- VRAM seeding and read-back ----

void gl_seed_vram(int x, int y, int w, int h, const uint16_t* words) {
  // The rectangle is clipped to the VRAM (no wrapping).
  const int x0 = x < 0 ? 0 : x, y0 = y < 0 ? 0 : y;
  const int x1 = x + w > 1024 ? 1024 : x + w, y1 = y + h > 512 ? 512 : y + h;
  if (x1 <= x0 || y1 <= y0) return;
  const int cw = x1 - x0, ch = y1 - y0;
  std::vector<uint16_t> rect(size_t(cw) * size_t(ch));
  // The source keeps its full width w as row step, and the clipped part is skipped. With x = -4
  // and w = 8, x0 is 0 and x1 is 4, so each row is read from its fifth word on.
  for (int j = 0; j < ch; ++j)
    for (int i = 0; i < cw; ++i) rect[size_t(j) * cw + i] = words[size_t(j + y0 - y) * w + size_t(i + x0 - x)];
  // The CPU copy is written even when GL is not ready.
  if (uint16_t* cpu = g_glb.cpu_vram)
    for (int j = 0; j < ch; ++j) std::memcpy(cpu + (y0 + j) * 1024 + x0, &rect[size_t(j) * cw], size_t(cw) * 2);
  if (!g_glb.ready) return;
  // Primitives queued before the seeding must land first, or they would be drawn over the new
  // contents.
  gl_flush_batches(kFlushSiteCaller);
  // Rows of an odd number of 16-bit words are not a multiple of four bytes, so GL's default
  // alignment of 4 would skew them.
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  glBindTexture(GL_TEXTURE_2D, g_glb.raw_vram.texture);
  glTexSubImage2D(GL_TEXTURE_2D, 0, x0, y0, cw, ch, GL_RED_INTEGER, GL_UNSIGNED_SHORT, rect.data());
  const int s = g_glb.vram_scale;
  const bool accurate = g_gl_quality.accurate != 0;
  // Accurate mode maps 31 to 248, the other mode to 255; 16 becomes 128 or 132. In both cases the
  // upper five bits give back the original value, which gl_pack_vram_rect relies on.
  auto expand = [&](int k) { return uint8_t(accurate ? k * 8 : (k * 255 + 15) / 31); };
  const size_t sw = size_t(cw) * s, sh = size_t(ch) * s;
  std::vector<uint8_t> rgba(sw * sh * 4);
  // Each VRAM word fills a block of s by s pixels in the scaled surface.
  for (size_t j = 0; j < sh; ++j)
    for (size_t i = 0; i < sw; ++i) {
      const uint16_t c = rect[(j / s) * cw + i / s];
      uint8_t* p = &rgba[(j * sw + i) * 4];
      p[0] = expand(c & 31);
      p[1] = expand((c >> 5) & 31);
      p[2] = expand((c >> 10) & 31);
      // Bit 15, the mask bit, is kept in alpha.
      p[3] = c & 0x8000 ? 255 : 0;
    }
  glBindTexture(GL_TEXTURE_2D, g_glb.vram.texture);
  glTexSubImage2D(GL_TEXTURE_2D, 0, x0 * s, y0 * s, GLsizei(sw), GLsizei(sh), GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  glBindTexture(GL_TEXTURE_2D, 0);
  // The upload changed the mask bits in alpha behind the stencil's back, so the stencil is rebuilt
  // for the whole surface and can be marked as in line again.
  gl_mask_stencil_full(g_glb.vram.framebuffer, g_glb.vram.width, g_glb.vram.height);
  g_gl_draw.stencil_out_of_line = 0;
}

void gl_pack_vram_surface(uint16_t* out) { gl_pack_vram_rect(0, 0, 1024, 512, out); }

void gl_pack_vram_rect(int x, int y, int w, int h, uint16_t* out) {
  // A rectangle that leaves the VRAM is refused, not clipped, and the output stays untouched.
  if (!g_glb.ready || x < 0 || y < 0 || w <= 0 || h <= 0 || x + w > 1024 || y + h > 512) return;
  // Brings queued primitives into the surface before it is read.
  gl_flush_batches(kFlushSiteCaller);
  const int s = g_glb.vram_scale;
  const size_t W = size_t(w) * s, H = size_t(h) * s;
  std::vector<uint8_t> rgba(W * H * 4);
  g_gl.BindFramebuffer(GL_READ_FRAMEBUFFER, g_glb.vram.framebuffer);
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  glReadPixels(x * s, y * s, GLsizei(W), GLsizei(H), GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
  g_gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
  for (int j = 0; j < h; ++j)
    for (int i = 0; i < w; ++i) {
      // Takes the first sub-pixel of each scaled block; the others are dropped, so detail finer
      // than a VRAM pixel does not survive.
      const uint8_t* p = &rgba[(size_t(j) * s * W + size_t(i) * s) * 4];
      // The output is addressed as a full VRAM image of 1024 words per row, not as a packed
      // rectangle: the word for (x, y) goes to index y * 1024 + x.
      out[(y + j) * 1024 + x + i] =
          uint16_t((p[0] >> 3) | ((p[1] >> 3) << 5) | ((p[2] >> 3) << 10) | (p[3] >= 128 ? 0x8000 : 0));
    }
}
