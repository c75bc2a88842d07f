// Software renderer: the native-wide buffer set (RendererOps slots 33-40 and 44) and the pieces
// every drawing operation uses for its native-wide pass.
//
// A buffer is s W x 512 s pixels (s the supersampling factor); VRAM x = key lands at column s m,
// so the console's picture sits between the two margins. Buffers come into being on first use of
// a key and are never evicted: a fifth key gets none.
#include <cmath>
#include <cstdlib>

#include "gpu/gpu_introspect.h"
#include "gpu/soft_renderer.h"
#include "gpu/ws_services.h"

namespace {

WideBufferSet& W() { return g_sw.wide; }

// Widens 5 bits to 8 by repeating the top bits in the low ones, so 31 becomes 255 and 16 becomes
// 132. Red moves from the low bits to bits 16-23, alpha is opaque and bit 15 is dropped.
inline uint32_t expand(uint16_t p) {
  const uint32_t r = p & 31, g = (p >> 5) & 31, b = (p >> 10) & 31;
  return 0xFF000000u | (((r << 3) | (r >> 2)) << 16) | (((g << 3) | (g >> 2)) << 8) | ((b << 3) | (b >> 2));
}

inline int buf_w() { return g_sw.scale * W().width; }
inline int buf_h() { return 512 * g_sw.scale; }

// A slot is in use when its buffer pointer is set. The key alone can't tell, since an unused slot
// may still hold 0, which is also a valid key.
uint16_t* find(int key) {
  if (W().width <= 0) return nullptr;
  for (int i = 0; i < kWideBuffers; ++i)
    if (W().buffers[i] && W().keys[i] == key) return W().buffers[i];
  return nullptr;
}

uint16_t* find_or_alloc(int key) {
  if (W().width <= 0) return nullptr;
  if (uint16_t* b = find(key)) return b;
  for (int i = 0; i < kWideBuffers; ++i) {
    if (W().buffers[i]) continue;
    // The size is fixed here from the current scale and width, but later indexing recomputes both,
    // so a buffer must not outlive a change of either. The zero fill matters too:
    // sw_draw_wide_rect skips pixels that are 0.
    auto* b = static_cast<uint16_t*>(std::calloc(static_cast<size_t>(buf_w()) * buf_h(), sizeof(uint16_t)));
    if (!b) return nullptr;
    W().buffers[i] = b;
    W().keys[i] = key;
    return b;
  }
  return nullptr;
}

// y and h are native rows, but x0 and x1 are supersampled columns, x1 exclusive. Rows are clamped
// (scale 2, y -1, h 3 fills rows 0 to 3); columns are not, so callers must keep them within
// 0..buf_w().
void fill_span(uint16_t* b, int y, int h, int x0, int x1, uint16_t colour) {
  const int s = g_sw.scale;
  const int r0 = s * y < 0 ? 0 : s * y;
  const int r1 = s * (y + h) > buf_h() ? buf_h() : s * (y + h);
  for (int r = r0; r < r1; ++r) {
    uint16_t* row = b + static_cast<intptr_t>(r) * buf_w();
    for (int c = x0; c < x1; ++c) row[c] = colour;
  }
}

}  // namespace

void sw_wide_free_all() {
  for (int i = 0; i < kWideBuffers; ++i) {
    std::free(W().buffers[i]);
    W().buffers[i] = nullptr;
    W().keys[i] = -1;
  }
  // The selection points into one of the buffers just freed. With it null, sw_wide_target returns
  // false until the next sw_wide_select.
  W().selected = nullptr;
}

int sw_wide_width() { return W().width; }

void sw_wide_set_size(int width, int margin) {
  if (width <= 0) {
    sw_wide_free_all();
    W().width = W().margin = 0;
    return;
  }
  // The width sets the row pitch, so old contents can't be kept across a change. A new margin
  // alone keeps the buffers.
  if (width != W().width) sw_wide_free_all();
  W().width = width;
  W().margin = margin;
}

// Disabling zeroes the three values, so the clip and shift code can use them without testing
// enabled.
int sw_wide_set_params(int enabled, int offset, int left_clip, int right_margin) {
  W().enabled = enabled;
  W().offset = enabled ? offset : 0;
  W().left_clip = enabled ? left_clip : 0;
  W().right_margin = enabled ? right_margin : 0;
  return 1;
}

int sw_wide_select(int key) {
  // Stored even when no buffer can be had; drawing then finds selected null and skips its wide
  // pass.
  W().selected_key = key;
  W().selected = find_or_alloc(key);
  return W().selected ? 1 : 0;
}

int sw_wide_deselect() {
  W().selected = nullptr;
  return 1;
}

void sw_wide_fill_rows(int key, int y, int h, uint16_t colour) {
  if (uint16_t* b = find_or_alloc(key)) fill_span(b, y, h, 0, buf_w(), colour);
}

void sw_wide_fill_margins(int key, int y, int h, uint16_t colour, int flags) {
  uint16_t* b = find_or_alloc(key);
  if (!b) return;
  const int f = g_sw.scale * W().margin;
  // Does nothing without a margin or when the two strips would meet. With scale 1, width 426 and
  // margin 53 they cover columns 0-52 and 373-425.
  if (f <= 0 || 2 * f >= buf_w()) return;
  if (flags & 1) fill_span(b, y, h, 0, f, colour);
  if (flags & 2) fill_span(b, y, h, buf_w() - f, buf_w(), colour);
}

int sw_render_wide_display(uint32_t* out, int pitch, int key, int y, int h) {
  const uint16_t* b = find(key);
  if (!b || !out || h <= 0) return 0;
  const int s = g_sw.scale;
  for (int r = 0; r < s * h; ++r) {
    int src = s * y + r;
    // Rows beyond the buffer repeat its first or last row. The pitch below is in bytes.
    src = src < 0 ? 0 : (src >= buf_h() ? buf_h() - 1 : src);
    uint32_t* o = reinterpret_cast<uint32_t*>(reinterpret_cast<uint8_t*>(out) + static_cast<intptr_t>(r) * pitch);
    const uint16_t* row = b + static_cast<intptr_t>(src) * buf_w();
    for (int c = 0; c < buf_w(); ++c) o[c] = expand(row[c]);
  }
  return buf_w() * s * h;
}

int sw_wide_dump_full(uint32_t* out, int capacity, int* out_w, int* out_h, int key) {
  const uint16_t* b = find(key);
  const int64_t need = static_cast<int64_t>(buf_w()) * buf_h();
  // capacity counts pixels. On failure out_w and out_h are left untouched.
  if (!b || !out || capacity < need) return 0;
  for (int64_t i = 0; i < need; ++i) out[i] = expand(b[i]);
  if (out_w) *out_w = buf_w();
  if (out_h) *out_h = buf_h();
  return static_cast<int>(need);
}

bool sw_wide_target(RasterTarget* t) {
  if (!W().selected || W().width <= 0) return false;
  const int s = g_sw.scale;
  *t = RasterTarget{W().selected,
                    buf_w(),
                    buf_h(),
                    s,
                    s * W().left_clip,
                    s * g_sw.area_top,
                    s * (W().width - W().right_margin) - 1,
                    s * (g_sw.area_bottom + 1) - 1};
  return true;
}

// In native pixels, so callers multiply by the scale. With offset 0, margin 53 and key 320 the
// shift is -267, taking x 320 to column 53.
int sw_wide_shift() { return W().offset + W().margin - W().selected_key; }

int SwWideStretch::x(int v) const {
  return static_cast<int>(std::lround((static_cast<float>(v) - centre) * factor + centre));
}

SwWideStretch sw_wide_stretch() {
  SwWideStretch st{false, 1.0f, 0.0f};
  const int D = W().width - 2 * W().margin;
  // The test on D also guards the division below.
  if (g_gpu_ws.backdrop_stretch_on && W().width > 0 && ws_draw_has_sprite_tag() && D > 0) {
    st.on = true;
    // Without a set percentage the display is stretched to the full width: width 400 and margin 40
    // give 400 / 320 = 1.25. About centre 160, x 0 then moves to -40 and 320 to 360.
    st.factor = g_gpu_ws.backdrop_stretch_pct > 0 ? static_cast<float>(g_gpu_ws.backdrop_stretch_pct) / 100.0f
                                                   : static_cast<float>(W().width) / static_cast<float>(D);
    st.centre = static_cast<float>(W().selected_key) + static_cast<float>(D) * 0.5f;
  }
  // Reported whether or not the stretch applies, so each call counts once.
  if (W().width > 0) ws_stretch_count(gpu_frame_number(), st.on, W().selected_key);
  return st;
}

void sw_draw_wide_rect(int key, int sx, int sy, int dx, int dy, int w, int h, int r, int g, int b, int raw, int mode) {
  const uint16_t* src = find(key);
  RasterTarget t;
  // The source must already exist and differ from the selected buffer, as drawing would otherwise
  // read back its own output. These exits come before the blend state is changed; any later one
  // would have to restore it.
  if (!src || !sw_wide_target(&t) || src == W().selected || w <= 0 || h <= 0) return;
  const int saved_semi = g_sw.semi_enabled;
  const uint32_t saved_mode = g_sw.blend_mode;
  if (mode >= 0) {
    g_sw.semi_enabled = 1;
    g_sw.blend_mode = static_cast<uint32_t>(mode) & 3;
  } else {
    g_sw.semi_enabled = 0;
  }
  const int s = g_sw.scale;
  // Each side is shifted by its own buffer's key: the source by the key argument, the destination
  // by the selected one.
  const int src_col0 = s * (sx + W().margin + W().offset - key);
  const int dst_col0 = s * (dx + sw_wide_shift());
  for (int i = 0; i < s * h; ++i) {
    const int srow = s * sy + i, drow = s * dy + i;
    if (srow < 0 || srow >= buf_h() || drow < 0 || drow >= t.height || drow < t.clip_top || drow > t.clip_bottom)
      continue;
    for (int j = 0; j < s * w; ++j) {
      const int scol = src_col0 + j, dcol = dst_col0 + j;
      if (scol < 0 || scol >= buf_w() || dcol < 0 || dcol >= t.width || dcol < t.clip_left || dcol > t.clip_right)
        continue;
      const uint16_t texel = src[static_cast<intptr_t>(srow) * buf_w() + scol];
      // Only a value of 0 is transparent; 0x8000, black with the mask bit, is drawn.
      if (texel == 0) continue;
      uint16_t* d = t.pixels + static_cast<intptr_t>(drow) * t.width + dcol;
      if (g_sw.check_mask && (*d & 0x8000)) continue;
      uint16_t c;
      if (raw) {
        c = texel & 0x7FFF;
      } else {
        const int ch[3] = {r, g, b};
        int o[3];
        for (int k = 0; k < 3; ++k) {
          const int tc = (texel >> (5 * k)) & 31;
          // A channel of 128 becomes 16, and 16 * tc >> 4 leaves the texel unchanged. Brighter
          // values can overflow, 255 with texel 31 giving 60, hence the clamp.
          const int v = ((ch[k] >> 3) * tc) >> 4;
          o[k] = v > 31 ? 31 : v;
        }
        c = static_cast<uint16_t>(o[0] | (o[1] << 5) | (o[2] << 10));
      }
      // Blending applies to every drawn texel, whatever its bit 15. The store then sets bit 15
      // regardless of set_mask, so with check_mask on later rectangles skip this pixel.
      if (g_sw.semi_enabled) c = sw_blend(*d, c, g_sw.blend_mode);
      *d = static_cast<uint16_t>(c | 0x8000);
    }
  }
  g_sw.semi_enabled = saved_semi;
  g_sw.blend_mode = saved_mode;
}
