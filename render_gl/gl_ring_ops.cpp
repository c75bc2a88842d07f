// The renderer operations as ring records: the codec table, the recording table and the executor.
#include "render_gl/gl_ring_ops.h"
#include "render_gl/gl_framegen.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>

#include "geometry/widescreen_mode.h"
#include "geometry/widescreen_tags.h"
#include "gpu/renderer.h"
#include "gpu/ws_place.h"
#include "gpu/ws_services.h"
#include "hdtex/session.h"
#include "render_gl/gl_backend.h"
#include "render_gl/gl_coherence.h"
#include "render_gl/gl_draw.h"
#include "render_gl/gl_oversize.h"
#include "render_gl/gl_temporal.h"
#include "render_gl/gl_threaded.h"
#include "render_gl/gl_wide.h"

// Turns renderer calls on the producer thread into ring records and plays them back on the render
// thread. An entry of kRecordingOps packs its arguments through record; gl_execute_record receives
// the record there and gl_run_record unpacks it into the table chosen by direct. Where recording
// does not apply, the same entry calls that table at once, and operations that return pixels
// synchronise first. Producer-side mirrors answer queries without waiting, while the s_rt_ copies
// hold what the records brought; gl_ring_ops_seed loads the mirrors from the back end.
const GlOpCodec kGlOpCodecs[] = {
    {kOpDrawMode, 8, "ii"},
    {kOpMaskBits, 8, "ii"},
    {kOpTextureWindow, 4, "u"},
    {kOpModulation, 16, "iiii"},
    {kOpPreciseVertices, 28, "iiiiiii"},
    {kOpPerspectiveWeights, 16, "ifff"},
    {kOpFill, 20, "iiiih"},
    {kOpCopy, 24, "iiiiii"},
    {kOpFlatTriangle, 28, "iiiiiih"},
    {kOpShadedTriangle, 36, "iiuiiuiiu"},
    {kOpTexturedTriangle, 60, "iiiiiiiiiiiihhh"},
    {kOpShadedTexturedTriangle, 76, "iiiiuiiiiuiiiiuhhhi"},
    {kOpFlatRect, 20, "iiiih"},
    {kOpTexturedRect, 36, "iiiiiihhh"},
    {kOpScaledTexturedRect, 44, "iiiiiiiihhh"},
    {kOpFlatLine, 20, "iiiiu"},
    {kOpShadedLine, 24, "iiuiiu"},
    {kOpPoke, 12, "iih"},
    {kOpUpload, 16, "iiii"},
    {kOpDrawArea, 16, "iiii"},
    {kOpDrawOffset, 8, "ii"},
    {kOpWideSize, 8, "ii"},
    {kOpWideParams, 16, "iiii"},
    {kOpWideSelect, 4, "i"},
    {kOpWideDeselect, 4, "i"},
    {kOpWideFillRows, 16, "iiih"},
    {kOpWideFillMargins, 20, "iiihi"},
    {kOpProjectedOversize, 216, "ddddddddddddddddddddddddddddddddddddddddddddddddhhhiii"},
    {kOpOversizeNote, 4, "i"},
    {kOpInterpReset, 4, "i"},
    {kOpWideState, 12, "iii"},
    {kOpVertexCapture, 84, "iiiiiiiiiiiiiiiiiiiii"},
    {kOpPreciseDepths, 16, "ifff"},
    {kOpHdEvent, 28, "iiiiiii"},
    {kOpDither, 4, "i"},
    {kOpWideRect, 48, "iiiiiiiiiiii"},
    {kOpFboPeek, 24, "iiiiuu"},
    {0, 0, ""},
};

// Scans up to the terminating op 0 entry, so op 0 itself and unlisted ops give null. In the
// layouts the letters i, u, f and h take one 32-bit word and d takes 8 bytes: 24 d and 6 words
// make 216. For kOpUpload the size covers the four leading words, not the pixels.
const GlOpCodec* gl_op_codec(uint16_t op) {
  for (const GlOpCodec* c = kGlOpCodecs; c->op; ++c)
    if (c->op == op) return c;
  return nullptr;
}

// When set, replaces the direct table for playback and for calls that are not recorded.
const RendererOps* g_gl_exec_table = nullptr;

int g_gl_backdrop_stretch = 1;
// Chooses which tag draw_tags sends: nonzero the sprite tag's value, 0 the tagged-site bit.
int g_gl_sprite_tag_mode = 1;
// When set, supplies the triple in place of the live widescreen state.
void (*g_gl_test_ws_triple)(int out[3]) = nullptr;

namespace {

// Producer side: the native-wide mirror, the triple last sent and the draw area.
struct WideMirror {
  // Width 0 means that no native-wide size is set, which also turns off the triple and the draw
  // tags.
  int width = 0, margin = 0;
  // -1 marks a free entry.
  int keys[4] = {-1, -1, -1, -1};
  int selected = 0;
  int params_active = 0;
};
WideMirror s_wide;
// -1 matches no live first element, which is 0 or 1 without the test hook, so the first comparison
// sends the triple.
int s_sent[3] = {-1, -1, -1};
// The producer's last requested area, unclamped; r_get_draw_area clamps it when asked.
int s_draw_area[4] = {0, 0, 1023, 511};

// Render-thread copies, written by the executor only.
int s_rt_triple[3];
// These describe the record being executed: gl_run_record sets them from its flags and drops the
// valid mark afterwards, so a later query does not pick up an old tag.
int s_rt_tags_valid, s_rt_tag_site, s_rt_sprite_tag;

void live_triple(int out[3]) {
  if (g_gl_test_ws_triple) {
    g_gl_test_ws_triple(out);
    return;
  }
  out[0] = ws_get_render_option() ? 1 : 0;
  out[1] = ws_split_view_width();
  out[2] = ws_wide_output_active() ? 1 : 0;
}

// On the render thread the same entry points must run directly, since it is the ring's consumer.
// While the ring is held that thread is parked and the producer has the context, so direct calls
// are right there too.
bool recording_applies() {
  return g_glb.threaded && !gl_on_render_thread() && gl_ring_is_running() && !gl_ring_is_held();
}

// Op 33 ahead of a record, when a native-wide width is set and the triple changed.
void send_wide_state() {
  if (s_wide.width <= 0) return;
  int t[3];
  live_triple(t);
  if (t[0] == s_sent[0] && t[1] == s_sent[1] && t[2] == s_sent[2]) return;
  std::memcpy(s_sent, t, sizeof t);
  if (void* p = gl_ring_reserve(kOpWideState, 0, 12)) {
    std::memcpy(p, t, sizeof t);
    gl_ring_commit();
  }
}

// The flags word of a draw record.
uint16_t draw_tags() {
  // 0 lacks the valid bit, which the render thread reads as no stretch. The tag is sampled here
  // because it belongs to the draw being recorded; by playback the producer may have moved on to
  // another one.
  if (s_wide.width <= 0 || !g_gl_backdrop_stretch || !g_gpu_ws.backdrop_stretch_on) return 0;
  if (g_gl_sprite_tag_mode)
    return uint16_t(kGlTagValid | ((ws_draw_has_sprite_tag() << kGlTagSpriteShift) & kGlTagSpriteMask));
  return uint16_t(kGlTagValid | (ws_draw_from_tagged_site() ? kGlTagSite : 0));
}

}  // namespace

// A result of 0 tells the caller to run the direct form. It has to be asked before reserving: it
// may itself commit a kOpWideState record, and the ring holds one reservation at a time.
int gl_can_record() {
  if (!recording_applies()) return 0;
  if (gl_display_24bit()) {
    // A 24-bit display is not recorded: the synchronisation comes first, then the caller draws
    // directly.
    gl_sync("depth24");
    return 0;
  }
  // Comes last, so the triple lands in the ring ahead of the record the caller is about to write.
  send_wide_state();
  return 1;
}

// Reads back-end state directly, so the render thread must not be changing it meanwhile. With
// reset_sent_triple 0 just the draw area is refreshed and the wide mirror stays as predicted.
void gl_ring_ops_seed(int reset_sent_triple) {
  const RendererOps& d = *gl_direct_ops_table();
  d.get_draw_area(&s_draw_area[0], &s_draw_area[1], &s_draw_area[2], &s_draw_area[3]);
  if (!reset_sent_triple) return;
  // The mirror starts from the surfaces the back end already has.
  s_wide = WideMirror{};
  s_wide.width = g_gl_wide.width;
  s_wide.margin = g_gl_wide.width > 0 ? g_gl_wide.margin : 0;
  // A slot without a framebuffer counts as free, whatever key it still carries.
  for (int k = 0; k < 4; ++k) s_wide.keys[k] = g_gl_wide.slots[k].framebuffer ? g_gl_wide.slots[k].key : -1;
  s_wide.selected = g_gl_wide.selected ? 1 : 0;
  s_wide.params_active = g_gl_wide.params_active;
  // Makes the next recorded operation send the triple again if a native-wide width is set.
  s_sent[0] = s_sent[1] = s_sent[2] = -1;
}

// The width last requested by the producer, known before the render thread has executed the
// record.
int gl_ring_wide_width() { return s_wide.width; }
int gl_ring_wide_active() { return s_wide.params_active; }

int gl_record_oversize_note(int flag) {
  if (!gl_can_record()) return 0;
  // A record that cannot be reserved drops the note.
  if (void* p = gl_ring_reserve(kOpOversizeNote, 0, 4)) {
    const int32_t word = flag;
    std::memcpy(p, &word, 4);
    gl_ring_commit();
  }
  // 1 even when the note was dropped, so the caller does not go on to the direct form.
  return 1;
}

// Writes 192 bytes of vertices (24 doubles) and then six words from offset 192, the layout
// gl_run_record reads back. Null vertices return 0 before anything is recorded.
int gl_record_projected_oversize(const double* vertices, int page, int clut_x, int clut_y, int raw, int semi,
                                 int weights) {
  if (!vertices || !gl_can_record()) return 0;
  auto* p = static_cast<uint8_t*>(gl_ring_reserve(kOpProjectedOversize, draw_tags(), 216));
  if (!p) {
    // Unlike the ordinary draws, a refused reservation is not dropped here: after the
    // synchronisation, 0 lets the caller draw it directly.
    gl_sync("projected_oversize");
    return 0;
  }
  std::memcpy(p, vertices, 192);
  // The first three values keep their low 16 bits, so -1 travels as 65535.
  const int32_t words[6] = {int32_t(uint16_t(page)), int32_t(uint16_t(clut_x)), int32_t(uint16_t(clut_y)), raw, semi,
                            weights};
  std::memcpy(p + 192, words, sizeof words);
  gl_ring_commit();
  return 1;
}

// The live option may already belong to a later frame when a record is executed, so the render
// thread answers from the triple that came through the ring.
int gl_ws_render_option() {
  if (!gl_on_render_thread()) return ws_get_render_option() ? 1 : 0;
  return s_rt_triple[0];
}
// Sets the render thread's triple without a kOpWideState record; later queries there use it until
// the next such record.
void gl_ws_set_render_triple(const int triple[3]) {
  for (int i = 0; i < 3; ++i) s_rt_triple[i] = triple[i];
}
int gl_ws_split_view_width() { return gl_on_render_thread() ? s_rt_triple[1] : ws_split_view_width(); }
int gl_ws_wide_output() {
  if (!gl_on_render_thread()) return ws_wide_output_active() ? 1 : 0;
  return s_rt_triple[2];
}

int gl_wide_stretch_class() {
  // Any of these being off gives class 0, no stretch; otherwise the class is the tag's low two
  // bits, 0 to 3.
  if (!g_gl_wide.selected || g_gl_wide.width <= 0 || !g_gl_backdrop_stretch || !g_gl_sprite_tag_mode) return 0;
  // The render thread has the producer's answer in the record's flags (none: no stretch); on the
  // emulation thread the switch and the tag are asked live.
  if (gl_on_render_thread()) return s_rt_tags_valid ? s_rt_sprite_tag & 3 : 0;
  return g_gpu_ws.backdrop_stretch_on ? ws_draw_has_sprite_tag() & 3 : 0;
}

namespace {

uint32_t word_of(int v) { return uint32_t(v); }
uint32_t word_of(unsigned v) { return v; }
uint32_t word_of(uint16_t v) { return v; }
// Copies the bits instead of converting the value: 1.0f becomes 0x3F800000, and f_at turns it back
// without loss.
uint32_t word_of(float v) {
  uint32_t w;
  std::memcpy(&w, &v, 4);
  return w;
}

// The converting constructor lets one braced list mix int, unsigned, uint16_t and float. Each
// argument becomes one word, so a list of seven makes a 28-byte payload.
struct Word {
  uint32_t w;
  template <typename T>
  Word(T v) : w(word_of(v)) {}  // NOLINT: every argument becomes one word
};

// Records the op with its words: true when recorded (or dropped by the ring), false when the
// caller runs the direct form.
bool record(uint16_t op, std::initializer_list<Word> words) {
  if (!gl_can_record()) return false;
  // The range test relies on the primitive ops being numbered together from kOpFlatTriangle to
  // kOpShadedLine. A draw op outside that range would travel without tags.
  const uint16_t flags = op >= kOpFlatTriangle && op <= kOpShadedLine ? draw_tags() : 0;
  void* p = gl_ring_reserve(op, flags, uint32_t(words.size() * 4));
  // A refused reservation still reports true: the render thread has the GL context, so the caller
  // must not fall back to a direct call on this thread.
  if (!p) return true;
  auto* out = static_cast<uint32_t*>(p);
  for (const Word& w : words) *out++ = w.w;
  gl_ring_commit();
  return true;
}

const RendererOps& direct() { return g_gl_exec_table ? *g_gl_exec_table : *gl_direct_ops_table(); }

// Operations that read or reconfigure synchronise and run directly.
template <typename R, typename... A, typename... B>
R synced(const char* reason, R (*RendererOps::*slot)(A...), B... args) {
  // The synchronisation has to come first: results read from the back end must include the records
  // committed so far, and a reconfiguration must not overlap their execution.
  gl_sync(reason);
  return (direct().*slot)(args...);
}

void r_init(uint16_t* vram) { synced("init", &RendererOps::init, vram); }
void r_set_scale(int s) { synced("set_scale", &RendererOps::set_scale, s); }
int r_get_scale() { return direct().get_scale(); }
void r_texture_filter(int on) { synced("texture_filter", &RendererOps::texture_filter, on); }
int r_get_texture_filter() { return direct().get_texture_filter(); }
// State setters go through the ring like draws, so that they take effect between the same
// primitives as in the call order. The other recorded entries below follow the same pattern of
// record first, direct call otherwise.
void r_draw_mode(int semi, int mode) {
  if (!record(kOpDrawMode, {semi, mode})) direct().set_draw_mode(semi, mode);
}
void r_mask_bits(int set, int check) {
  if (!record(kOpMaskBits, {set, check})) direct().set_mask_bits(set, check);
}
void r_texture_window(uint32_t word) {
  if (!record(kOpTextureWindow, {word})) direct().set_texture_window(word);
}
void r_modulation(int r, int g, int b, int raw) {
  if (!record(kOpModulation, {r, g, b, raw})) direct().set_modulation(r, g, b, raw);
}
void r_pgxp_vertices(int valid, int x0, int y0, int x1, int y1, int x2, int y2) {
  if (!record(kOpPreciseVertices, {valid, x0, y0, x1, y1, x2, y2}))
    direct().set_pgxp_vertices(valid, x0, y0, x1, y1, x2, y2);
}
void r_weights(int valid, float w0, float w1, float w2) {
  if (!record(kOpPerspectiveWeights, {valid, w0, w1, w2})) direct().set_perspective_weights(valid, w0, w1, w2);
}
void r_dither(int on) {
  if (!record(kOpDither, {on})) direct().set_dither(on);
}
void r_fill(int x, int y, int w, int h, uint16_t c) {
  if (!record(kOpFill, {x, y, w, h, c})) direct().fill(x, y, w, h, c);
}
void r_copy(int sx, int sy, int dx, int dy, int w, int h) {
  if (!record(kOpCopy, {sx, sy, dx, dy, w, h})) direct().copy(sx, sy, dx, dy, w, h);
}
void r_flat_triangle(int x0, int y0, int x1, int y1, int x2, int y2, uint16_t c) {
  if (!record(kOpFlatTriangle, {x0, y0, x1, y1, x2, y2, c})) direct().draw_flat_triangle(x0, y0, x1, y1, x2, y2, c);
}
void r_shaded_triangle(int x0, int y0, uint32_t c0, int x1, int y1, uint32_t c1, int x2, int y2, uint32_t c2) {
  if (!record(kOpShadedTriangle, {x0, y0, c0, x1, y1, c1, x2, y2, c2}))
    direct().draw_shaded_triangle(x0, y0, c0, x1, y1, c1, x2, y2, c2);
}
void r_textured_triangle(int x0, int y0, int u0, int v0, int x1, int y1, int u1, int v1, int x2, int y2, int u2,
                         int v2, int cx, int cy, int page) {
  // The CLUT position and page travel as 16-bit values and the codec marks them h; the direct call
  // gets the full ints.
  if (!record(kOpTexturedTriangle, {x0, y0, u0, v0, x1, y1, u1, v1, x2, y2, u2, v2, uint16_t(cx), uint16_t(cy),
                                    uint16_t(page)}))
    direct().draw_textured_triangle(x0, y0, u0, v0, x1, y1, u1, v1, x2, y2, u2, v2, cx, cy, page);
}
void r_shaded_textured_triangle(int x0, int y0, int u0, int v0, uint32_t c0, int x1, int y1, int u1, int v1,
                                uint32_t c1, int x2, int y2, int u2, int v2, uint32_t c2, int cx, int cy, int page,
                                int raw) {
  if (!record(kOpShadedTexturedTriangle, {x0, y0, u0, v0, c0, x1, y1, u1, v1, c1, x2, y2, u2, v2, c2, uint16_t(cx),
                                          uint16_t(cy), uint16_t(page), raw}))
    direct().draw_shaded_textured_triangle(x0, y0, u0, v0, c0, x1, y1, u1, v1, c1, x2, y2, u2, v2, c2, cx, cy, page,
                                           raw);
}
void r_flat_rect(int x, int y, int w, int h, uint16_t c) {
  if (!record(kOpFlatRect, {x, y, w, h, c})) direct().draw_flat_rect(x, y, w, h, c);
}
void r_textured_rect(int x, int y, int w, int h, int u, int v, int cx, int cy, int page) {
  if (!record(kOpTexturedRect, {x, y, w, h, u, v, uint16_t(cx), uint16_t(cy), uint16_t(page)}))
    direct().draw_textured_rect(x, y, w, h, u, v, cx, cy, page);
}
void r_scaled_textured_rect(int x, int y, int w, int h, int u0, int v0, int u1, int v1, int cx, int cy, int page) {
  if (!record(kOpScaledTexturedRect, {x, y, w, h, u0, v0, u1, v1, uint16_t(cx), uint16_t(cy), uint16_t(page)}))
    direct().draw_scaled_textured_rect(x, y, w, h, u0, v0, u1, v1, cx, cy, page);
}
void r_flat_line(int x0, int y0, int x1, int y1, uint32_t c) {
  if (!record(kOpFlatLine, {x0, y0, x1, y1, c})) direct().draw_flat_line(x0, y0, x1, y1, c);
}
void r_shaded_line(int x0, int y0, uint32_t c0, int x1, int y1, uint32_t c1) {
  if (!record(kOpShadedLine, {x0, y0, c0, x1, y1, c1})) direct().draw_shaded_line(x0, y0, c0, x1, y1, c1);
}
int r_render_display(uint32_t* out, int pitch, int x, int y, int w, int h) {
  return synced("render_display", &RendererOps::render_display, out, pitch, x, y, w, h);
}
int r_render_display_hires(uint32_t* out, int pitch, int x, int y, int w, int h) {
  return synced("render_display", &RendererOps::render_display_hires, out, pitch, x, y, w, h);
}
void r_poke(int x, int y, uint16_t c) {
  if (!record(kOpPoke, {x, y, c})) direct().poke(x, y, c);
}
uint16_t r_vram_read(int x, int y) { return synced("vram_read", &RendererOps::vram_read, x, y); }
void r_upload(int x, int y, int w, int h, const uint16_t* pixels) {
  if (gl_can_record()) {
    // A null pointer or an empty rectangle gives 0 pixels: the record then holds just its
    // four-word head, and the executor passes a null pointer on.
    const uint64_t n = w > 0 && h > 0 && pixels ? uint64_t(w) * uint64_t(h) : 0;
    // The length must fit the ring's 32-bit payload field. A 1024 by 512 upload needs 1,048,592
    // bytes, which a 1 MiB ring refuses and a 4 MiB ring accepts.
    void* p = n * 2 + 16 <= 0xFFFFFFFFu ? gl_ring_reserve(kOpUpload, 0, uint32_t(16 + n * 2)) : nullptr;
    if (p) {
      const int32_t head[4] = {x, y, w, h};
      std::memcpy(p, head, sizeof head);
      // The pixels are copied into the ring, because the caller may reuse its buffer before the
      // render thread gets to the record.
      if (n) std::memcpy(static_cast<uint8_t*>(p) + 16, pixels, n * 2);
      gl_ring_commit();
      return;
    }
    // Over half the ring: the upload runs directly after a synchronisation.
    gl_sync("oversize_upload");
  }
  direct().upload(x, y, w, h, pixels);
}
void r_transfer_out(int x, int y, int w, int h, uint16_t* out) {
  synced("transfer_out", &RendererOps::vram_transfer_out, x, y, w, h, out);
}
void r_draw_area(int x0, int y0, int x1, int y1) {
  // Stored on the direct path as well, so the copy is current when recording starts again.
  s_draw_area[0] = x0, s_draw_area[1] = y0, s_draw_area[2] = x1, s_draw_area[3] = y1;
  if (!record(kOpDrawArea, {x0, y0, x1, y1})) direct().set_draw_area(x0, y0, x1, y1);
}
void r_get_draw_area(int* x0, int* y0, int* x1, int* y1) {
  if (!recording_applies()) {
    direct().get_draw_area(x0, y0, x1, y1);
    return;
  }
  // The producer's copy (the render thread owns the back end's).
  const auto clamp = [](int v, int hi) { return v < 0 ? 0 : v > hi ? hi : v; };
  // Limits the answer to the 1024 by 512 VRAM: a stored right edge of 2000 reads as 1023. Null
  // outputs are skipped.
  if (x0) *x0 = clamp(s_draw_area[0], 1023);
  if (y0) *y0 = clamp(s_draw_area[1], 511);
  if (x1) *x1 = clamp(s_draw_area[2], 1023);
  if (y1) *y1 = clamp(s_draw_area[3], 511);
}
void r_draw_offset(int x, int y) {
  if (!record(kOpDrawOffset, {x, y})) direct().set_draw_offset(x, y);
}
void r_pgxp_depths(int valid, float z0, float z1, float z2) {
  if (!record(kOpPreciseDepths, {valid, z0, z1, z2})) direct().set_pgxp_depths(valid, z0, z1, z2);
}
// Slot 33 keeps the producer's native-wide mirror before it records.
void r_wide_set_size(int width, int margin) {
  // A new width discards the mirrored keys, while the same width keeps them and updates the margin
  // alone. The ready test matches the one the executor makes before it applies kOpWideSize.
  if (recording_applies() && g_glb.ready) {
    if (width < 1) {
      s_wide = WideMirror{};
    } else if (width != s_wide.width) {
      s_wide = WideMirror{};
      s_wide.width = width;
    }
    s_wide.margin = width > 0 ? margin : 0;
  }
  if (!record(kOpWideSize, {width, margin}) && direct().wide_set_size) direct().wide_set_size(width, margin);
}
// The mirror predicts the surfaces the render thread will have: a key that passes the GPU-limit test
// takes the first free mirror key. 1 when the key is (now) in the mirror.
int mirror_take(int key) {
  // A key already present succeeds without another limit test.
  for (int k : s_wide.keys)
    if (k == key) return 1;
  // Tests with the largest scale in play, at least 1, so the prediction allows for dynamic
  // resolution rising to its ceiling.
  if (s_wide.width <= 0 || gl_wide_exceeds_limit(s_wide.width, std::max({g_glb.effective_scale, g_glb.dynres_ceiling, 1}),
                                                 g_glb.dim_limit, nullptr, 0))
    return 0;
  // The comma expression stores the key and returns 1. With all four entries taken, a fifth key
  // gets 0.
  for (int& k : s_wide.keys)
    if (k < 0) return k = key, 1;
  return 0;
}
int r_wide_set_params(int active, int x_shift, int left_clip, int right_clip) {
  // Updated before recording so that gl_ring_wide_active gives the new value at once, though the
  // record has yet to run.
  if (recording_applies()) s_wide.params_active = active ? 1 : 0;
  if (!record(kOpWideParams, {active, x_shift, left_clip, right_clip}))
    return direct().wide_set_params ? direct().wide_set_params(active, x_shift, left_clip, right_clip) : 0;
  return 1;
}
int r_wide_select(int key) {
  // Must come before the record, as the mirror's prediction is the return value; the render
  // thread's own result would arrive too late.
  if (recording_applies() && g_glb.ready) s_wide.selected = mirror_take(key);
  if (!record(kOpWideSelect, {key})) return direct().wide_select ? direct().wide_select(key) : 0;
  return s_wide.selected;
}
int r_wide_deselect() {
  if (!record(kOpWideDeselect, {0})) return direct().wide_deselect ? direct().wide_deselect() : 0;
  return 1;
}
void r_wide_fill_rows(int key, int first_row, int rows, uint16_t colour) {
  // A fill may be the first use of a key, so it claims a mirror entry just as a selection does.
  if (recording_applies() && g_glb.ready) mirror_take(key);
  if (!record(kOpWideFillRows, {key, first_row, rows, uint32_t(colour)}) && direct().wide_fill_rows)
    direct().wide_fill_rows(key, first_row, rows, colour);
}
void r_wide_fill_margins(int key, int first_row, int rows, uint16_t colour, int sides) {
  // Without a margin the key is not claimed, since there is nothing at the sides to fill.
  if (recording_applies() && g_glb.ready && s_wide.margin > 0) mirror_take(key);
  if (!record(kOpWideFillMargins, {key, first_row, rows, uint32_t(colour), sides}) && direct().wide_fill_margins)
    direct().wide_fill_margins(key, first_row, rows, colour, sides);
}
int r_render_wide_display(uint32_t* dst, int stride, int key, int first_row, int rows) {
  return synced("render_wide_display", &RendererOps::render_wide_display, dst, stride, key, first_row, rows);
}
int r_wide_dump_full(uint32_t* dst, int capacity, int* width, int* height, int key) {
  return synced("wide_dump_full", &RendererOps::wide_dump_full, dst, capacity, width, height, key);
}
void r_draw_wide_rect(int key, int sx, int sy, int dx, int dy, int w, int h, int r, int g, int b, int raw, int blend) {
  if (!record(kOpWideRect, {key, sx, sy, dx, dy, w, h, r, g, b, raw, blend}) && direct().draw_wide_rect)
    direct().draw_wide_rect(key, sx, sy, dx, dy, w, h, r, g, b, raw, blend);
}
// The HD tracker hears of each VRAM change in order with the render thread's drawing.
void run_hd_event(int kind, int a, int b, int c, int d, int e, int f) {
  // Prefers the table's own hook, so a replacement table can take the events; without one they go
  // to hd_track_event.
  if (direct().hd_track_event) direct().hd_track_event(kind, a, b, c, d, e, f);
  else hd_track_event(kind, a, b, c, d, e, f);
}
void r_hd_event(int kind, int a, int b, int c, int d, int e, int f) {
  if (!record(kOpHdEvent, {kind, a, b, c, d, e, f})) run_hd_event(kind, a, b, c, d, e, f);
}

// Initialised by position, so the entries must follow the field order of RendererOps. Entries with
// the same signature could be swapped without a compile error.
const RendererOps kRecordingOps = {
    "opengl",
    r_init,
    r_set_scale,
    r_get_scale,
    r_texture_filter,
    r_get_texture_filter,
    r_draw_mode,
    r_mask_bits,
    r_texture_window,
    r_modulation,
    r_pgxp_vertices,
    r_weights,
    r_dither,
    r_fill,
    r_copy,
    r_flat_triangle,
    r_shaded_triangle,
    r_textured_triangle,
    r_shaded_textured_triangle,
    r_flat_rect,
    r_textured_rect,
    r_scaled_textured_rect,
    r_flat_line,
    r_shaded_line,
    r_render_display,
    r_render_display_hires,
    r_poke,
    r_vram_read,
    r_upload,
    r_transfer_out,
    r_draw_area,
    r_get_draw_area,
    r_draw_offset,
    r_wide_set_size,
    r_wide_set_params,
    r_wide_select,
    r_wide_deselect,
    r_wide_fill_rows,
    r_wide_fill_margins,
    r_render_wide_display,
    r_wide_dump_full,
    r_pgxp_depths,
    r_hd_event,
    nullptr,
    r_draw_wide_rect,
};

int32_t i_at(const uint32_t* w, int k) { return int32_t(w[k]); }
// Keeps the low 16 bits, the counterpart of the zero-extended word that record writes.
uint16_t h_at(const uint32_t* w, int k) { return uint16_t(w[k]); }
float f_at(const uint32_t* w, int k) {
  float f;
  std::memcpy(&f, &w[k], 4);
  return f;
}

}  // namespace

const RendererOps* gl_recording_ops_table() { return &kRecordingOps; }

void gl_execute_record(void*, const GlRingRecordHeader* header, const void* payload) {
  // A frame marker carries no renderer call: it goes to the frame-generation code and returns
  // before any timing or capture.
  if (header->op == kOpFrameMarker) {
    gl_fg_frame_marker();
    s_rt_tags_valid = 0;
    return;
  }
  // Timing is opened or resumed before the record runs, so that its GL work falls inside the
  // measured segment.
  if (!g_gl_fg_timing.open && gl_frame_timing_wanted()) gl_fg_frame_open();
  else if (g_gl_fg_timing.segment_due) gl_gpu_timer_resume();
  // Captured before execution, while the payload is still in the ring; the bytes may be
  // overwritten once the record is finished.
  if (g_gl_fg.enabled) gl_fg_capture_record(header->op, header->flags, payload, header->payload);
  gl_run_record(header->op, header->flags, payload, header->payload);
}

// Words are addressed by argument position, so an index here must change together with the
// matching list on the recording side. direct is looked up once, and the whole record uses that
// table.
void gl_run_record(uint16_t op, uint16_t flags, const void* payload, uint32_t bytes) {
  const RendererOps& t = direct();
  const auto* w = static_cast<const uint32_t*>(payload);
  const auto i = [w](int k) { return i_at(w, k); };
  const auto h = [w](int k) { return h_at(w, k); };
  const auto f = [w](int k) { return f_at(w, k); };
  // Set before the switch because the draw calls below may ask gl_wide_stretch_class, which reads
  // these values. Flags of 0 mean no stretch.
  s_rt_tags_valid = flags & kGlTagValid;
  s_rt_tag_site = (flags & kGlTagSite) ? 1 : 0;
  s_rt_sprite_tag = (flags & kGlTagSpriteMask) >> kGlTagSpriteShift;
  switch (op) {
    case kOpVertexCapture: break;
    case kOpDrawMode: t.set_draw_mode(i(0), i(1)); break;
    case kOpMaskBits: t.set_mask_bits(i(0), i(1)); break;
    case kOpTextureWindow: t.set_texture_window(w[0]); break;
    case kOpModulation: t.set_modulation(i(0), i(1), i(2), i(3)); break;
    case kOpPreciseVertices: t.set_pgxp_vertices(i(0), i(1), i(2), i(3), i(4), i(5), i(6)); break;
    case kOpPerspectiveWeights: t.set_perspective_weights(i(0), f(1), f(2), f(3)); break;
    case kOpFill: t.fill(i(0), i(1), i(2), i(3), h(4)); break;
    case kOpCopy: t.copy(i(0), i(1), i(2), i(3), i(4), i(5)); break;
    case kOpFlatTriangle: t.draw_flat_triangle(i(0), i(1), i(2), i(3), i(4), i(5), h(6)); break;
    case kOpShadedTriangle: t.draw_shaded_triangle(i(0), i(1), w[2], i(3), i(4), w[5], i(6), i(7), w[8]); break;
    case kOpTexturedTriangle:
      t.draw_textured_triangle(i(0), i(1), i(2), i(3), i(4), i(5), i(6), i(7), i(8), i(9), i(10), i(11), h(12), h(13),
                               h(14));
      break;
    case kOpShadedTexturedTriangle:
      t.draw_shaded_textured_triangle(i(0), i(1), i(2), i(3), w[4], i(5), i(6), i(7), i(8), w[9], i(10), i(11), i(12),
                                      i(13), w[14], h(15), h(16), h(17), i(18));
      break;
    case kOpFlatRect: t.draw_flat_rect(i(0), i(1), i(2), i(3), h(4)); break;
    case kOpTexturedRect: t.draw_textured_rect(i(0), i(1), i(2), i(3), i(4), i(5), h(6), h(7), h(8)); break;
    case kOpScaledTexturedRect:
      t.draw_scaled_textured_rect(i(0), i(1), i(2), i(3), i(4), i(5), i(6), i(7), h(8), h(9), h(10));
      break;
    case kOpFlatLine: t.draw_flat_line(i(0), i(1), i(2), i(3), w[4]); break;
    case kOpShadedLine: t.draw_shaded_line(i(0), i(1), w[2], i(3), i(4), w[5]); break;
    case kOpPoke: t.poke(i(0), i(1), h(2)); break;
    case kOpUpload: {
      // Repeats the recording side's conditions: a payload of just the 16-byte head means that no
      // pixels were sent.
      const bool pixels = i(2) > 0 && i(3) > 0 && bytes > 16;
      t.upload(i(0), i(1), i(2), i(3),
               pixels ? reinterpret_cast<const uint16_t*>(static_cast<const uint8_t*>(payload) + 16) : nullptr);
      break;
    }
    case kOpDrawArea: t.set_draw_area(i(0), i(1), i(2), i(3)); break;
    case kOpDrawOffset: t.set_draw_offset(i(0), i(1)); break;
    case kOpPreciseDepths:
      // Optional table entries are tested before use; where one is null the record has no effect.
      if (t.set_pgxp_depths) t.set_pgxp_depths(i(0), f(1), f(2), f(3));
      break;
    case kOpDither: t.set_dither(i(0)); break;
    case kOpProjectedOversize: {
      double v[24];
      // Copied into a local array of doubles; the six remaining words start right behind it, at
      // byte 192.
      std::memcpy(v, payload, sizeof v);
      const auto* tail = reinterpret_cast<const uint32_t*>(static_cast<const uint8_t*>(payload) + 192);
      gl_projected_oversize_direct(v, h_at(tail, 0), h_at(tail, 1), h_at(tail, 2), i_at(tail, 3), i_at(tail, 4),
                                   i_at(tail, 5));
      break;
    }
    case kOpWideSize:
      if (g_glb.ready && t.wide_set_size) t.wide_set_size(i(0), i(1));
      break;
    case kOpWideParams:
      if (t.wide_set_params) t.wide_set_params(i(0), i(1), i(2), i(3));
      break;
    case kOpWideSelect:
      if (t.wide_select) t.wide_select(i(0));
      break;
    case kOpWideDeselect:
      if (t.wide_deselect) t.wide_deselect();
      break;
    case kOpWideFillRows:
      if (t.wide_fill_rows) t.wide_fill_rows(i(0), i(1), i(2), h(3));
      break;
    case kOpWideFillMargins:
      if (t.wide_fill_margins) t.wide_fill_margins(i(0), i(1), i(2), h(3), i(4));
      break;
    case kOpWideRect:
      if (t.draw_wide_rect) t.draw_wide_rect(i(0), i(1), i(2), i(3), i(4), i(5), i(6), i(7), i(8), i(9), i(10), i(11));
      break;
    case kOpInterpReset: gl_reset_interpolation_direct(i(0)); break;
    case kOpOversizeNote: gl_note_oversize_triangle_direct(i(0)); break;
    case kOpPresentArea:
    case kOpPresentWide: gl_execute_present_record(op, payload, bytes); break;
    // Takes effect for the records behind it, which is why the producer sends it ahead of the draw
    // that needs it.
    case kOpWideState: s_rt_triple[0] = i(0), s_rt_triple[1] = i(1), s_rt_triple[2] = i(2); break;
    case kOpHdEvent: run_hd_event(i(0), i(1), i(2), i(3), i(4), i(5), i(6)); break;
    case kOpFboPeek: {
      uint16_t* out = nullptr;
      // The destination address itself travels in the last two words, so the memory it names must
      // stay valid until the record has run.
      std::memcpy(&out, static_cast<const uint8_t*>(payload) + 16, sizeof out);
      gl_fbo_peek_exec(i(0), i(1), i(2), i(3), out);
      break;
    }
    // Op 35 and ops this back end does not know do nothing.
    default: break;
  }
  // Ends the tags' life with the record, so a stretch query made between records gives 0 on the
  // render thread.
  s_rt_tags_valid = 0;
}
