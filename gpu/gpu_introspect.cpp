// GPU introspection: the capture tables GP0 execution fills, their accessors, the primitive-trace
// CSV, the text dump of GpuState and the correction switches.
#include "gpu/gpu_introspect.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/bus.h"
#include "core/cpu_context.h"
#include "core/debug_slots.h"
#include "gpu/gpu_state.h"
#include "gpu/renderer.h"
#include "gpu/soft_renderer.h"
#include "gpu/ws_services.h"

// Neighbours that may be absent from a build: the precision layer's shadow switch and the OpenGL
// presentation test. Weak, so that the GPU asks them only when they are linked in.
void pgxp_alloc_shadow(int on) __attribute__((weak));
void pgxp_set_projection_correction(int on) __attribute__((weak));
int ws_precision_request() __attribute__((weak));
int get_geometry_correction() __attribute__((weak));
int gl_present_gate() __attribute__((weak));

int g_gpu_quads_armed;

namespace {

// Stamped on upload, readback and primitive records alike, so entries of the three logs can be
// matched by frame.
uint32_t s_frame;

// Upload log: the first 128 CPU-to-VRAM transfers since start (never wraps).
UploadTrace s_uploads[128];
int s_upload_count;
// Index of the entry that takes the data words now arriving; -1 makes gpu_trace_upload_word drop
// them.
int s_upload_current = -1;

// Readback ring: record n of the total in slot n & 0xFF.
ReadbackTrace s_readbacks[256];
// Counts on without wrapping at 256: the slot to write next, the number of entries held and the
// oldest entry are all derived from it.
uint64_t s_readback_total;
int s_readback_current = -1;

// Quad capture.
int s_quad_count;
CapturedQuad s_quads[32];

// Primitive trace.
PrimitiveTraceRecord* s_prim_ring;
uint64_t s_prim_count;
// Also cleared when the ring cannot be allocated, so tracing then stays off until
// gpu_set_prim_trace turns it on again.
bool s_prim_enabled = true;

// Correction switches.
int s_projection_correction;
uint64_t s_projection_vertices;

// Copies guest registers by their MIPS numbers: 29 sp, 31 ra, 17-18 s1-s2, 4-5 a0-a1. `func`, `sp`
// and `s1` must not be null; the others may be, for records that have no such field. Without a CPU
// context only `func` is written, so callers clear the record first and the rest reads as zero.
void snapshot_caller(uint32_t* func, uint32_t* sp, uint32_t* ra, uint32_t* s1, uint32_t* s2, uint32_t* a0,
                     uint32_t* a1) {
  *func = current_function_pc;
  const CpuContext* c = g_current_cpu_ctx;
  if (!c) return;
  *sp = c->gpr[29];
  if (ra) *ra = c->gpr[31];
  *s1 = c->gpr[17];
  if (s2) *s2 = c->gpr[18];
  if (a0) *a0 = c->gpr[4];
  if (a1) *a1 = c->gpr[5];
}

// Lets the log getters take null for values the caller does not want. 32-bit registers and data
// words are passed as int32_t, so a value such as 0x80010000 arrives as a negative int with the
// same bits.
inline void put(int* p, int64_t v) {
  if (p) *p = static_cast<int>(v);
}

}  // namespace

// ---- frame number ----

uint32_t gpu_frame_number() { return s_frame; }
void gpu_set_frame_number(uint32_t frame) { s_frame = frame; }
void gpu_frame_advance() { ++s_frame; }

// ---- register views and counters ----

void gpu_get_display_ranges(uint32_t* x1, uint32_t* x2, uint32_t* y1, uint32_t* y2, uint32_t* hres1, uint32_t* hres2) {
  if (x1) *x1 = g_gpu.h_display_x1;
  if (x2) *x2 = g_gpu.h_display_x2;
  if (y1) *y1 = g_gpu.v_display_y1;
  if (y2) *y2 = g_gpu.v_display_y2;
  if (hres1) *hres1 = g_gpu.hres1;
  if (hres2) *hres2 = g_gpu.hres2;
}

void gpu_get_draw_env(GpuDrawEnv* out) {
  if (!out) return;
  *out = GpuDrawEnv{static_cast<int>(g_gpu.draw_area_left), static_cast<int>(g_gpu.draw_area_top),
                    static_cast<int>(g_gpu.draw_area_right), static_cast<int>(g_gpu.draw_area_bottom),
                    g_gpu.draw_offset_x, g_gpu.draw_offset_y};
}

void gpu_get_gp0_counters(uint64_t* nop, uint64_t* fill, uint64_t* draw, uint64_t* env, uint64_t* copy) {
  if (nop) *nop = g_gpu_counters.gp0_nop;
  if (fill) *fill = g_gpu_counters.gp0_fill;
  if (draw) *draw = g_gpu_counters.gp0_draw;
  if (env) *env = g_gpu_counters.gp0_env;
  if (copy) *copy = g_gpu_counters.gp0_copy;
}

// The mask keeps the index within one byte: 0x120 counts as opcode 0x20.
uint32_t gpu_opcode_count(uint32_t op) { return g_gpu_counters.opcode[op & 0xFF]; }
uint32_t gpu_packet_words(uint32_t op) { return static_cast<uint32_t>(gp0_word_count(op & 0xFF)); }

// ---- quad capture ----

void gpu_capture_quads_start() {
  g_gpu_quads_armed = 1;
  // Starts a new capture even if one is already armed; old records stay in the array until
  // overwritten, so only the first s_quad_count are meaningful.
  s_quad_count = 0;
}

int gpu_capture_quads_take(CapturedQuad** out) {
  // The array is handed out even when nothing was armed. It is static storage that the next
  // capture overwrites: use the records before arming again, and do not free them.
  if (out) *out = s_quads;
  if (!g_gpu_quads_armed) return 0;
  g_gpu_quads_armed = 0;
  return s_quad_count;
}

void gpu_trace_quad(const int x[4], const int y[4], const uint32_t colour[4]) {
  // Quads past the 32nd are dropped, so a capture holds the first ones drawn after arming.
  if (!g_gpu_quads_armed || s_quad_count >= 32) return;
  CapturedQuad& q = s_quads[s_quad_count++];
  for (int i = 0; i < 4; ++i) {
    q.x[i] = x[i];
    q.y[i] = y[i];
    // The top byte goes because in command word 0 it holds the opcode, not colour.
    q.colour[i] = colour[i] & 0xFFFFFF;
  }
}

// ---- upload log ----

void gpu_trace_upload_begin() {
  if (s_upload_count >= 128) {
    // Without this, the words of the 129th transfer would be added to the entry of the 128th.
    s_upload_current = -1;
    return;
  }
  UploadTrace& t = s_uploads[s_upload_count];
  t = UploadTrace{};
  // The transfer's rectangle must already be in g_gpu when this hook is called.
  t.x = g_gpu.vram_write_x;
  t.y = g_gpu.vram_write_y;
  t.w = g_gpu.vram_write_w;
  t.h = g_gpu.vram_write_h;
  t.frame = s_frame;
  snapshot_caller(&t.func, &t.sp, &t.ra, &t.s1, &t.s2, &t.a0, &t.a1);
  // With no CPU context `sp` is still 0, and the loop would record the words at address 0 as if
  // they were the stack.
  if (g_current_cpu_ctx) {
    // Stack words upward from the stack pointer, as far as RAM reaches.
    for (int i = 0; i < 10; ++i) {
      uint32_t v = 0;
      // The first unreadable word ends the walk; the remaining `stk` entries keep their zeros.
      if (!bus_peek32(t.sp + 4u * static_cast<uint32_t>(i), &v)) break;
      t.stk[i] = v;
    }
  }
  s_upload_current = s_upload_count++;
}

void gpu_trace_upload_word(uint32_t word) {
  if (s_upload_current < 0) return;
  UploadTrace& t = s_uploads[s_upload_current];
  // Only words 0 to 3 are stored; later ones just raise the count, so `words` can exceed the size
  // of `data`.
  if (t.words <= 3) t.data[t.words] = word;
  ++t.words;
}

int gpu_upload_log_count() { return s_upload_count; }

int gpu_upload_log_get(int i, int* x, int* y, int* w, int* h, int* fw0, int* fw1, int* words) {
  if (i < 0 || i >= s_upload_count) return 0;
  const UploadTrace& t = s_uploads[i];
  put(x, t.x), put(y, t.y), put(w, t.w), put(h, t.h);
  put(fw0, static_cast<int32_t>(t.data[0])), put(fw1, static_cast<int32_t>(t.data[1]));
  put(words, t.words);
  return 1;
}

int gpu_upload_log_get_caller(int i, int* func, int* sp, int* ra, int* s1, uint32_t (*stk)[10]) {
  if (i < 0 || i >= s_upload_count) return 0;
  const UploadTrace& t = s_uploads[i];
  put(func, static_cast<int32_t>(t.func)), put(sp, static_cast<int32_t>(t.sp));
  put(ra, static_cast<int32_t>(t.ra)), put(s1, static_cast<int32_t>(t.s1));
  if (stk) std::memcpy(*stk, t.stk, sizeof t.stk);
  return 1;
}

int gpu_upload_log_get_regs(int i, int* s2, int* a0, int* a1, int* frame) {
  if (i < 0 || i >= s_upload_count) return 0;
  const UploadTrace& t = s_uploads[i];
  put(s2, static_cast<int32_t>(t.s2)), put(a0, static_cast<int32_t>(t.a0)), put(a1, static_cast<int32_t>(t.a1));
  put(frame, static_cast<int32_t>(t.frame));
  return 1;
}

// ---- readback log ----

void gpu_trace_readback_begin() {
  // Record 256 lands in slot 0 again and replaces the oldest entry, unlike the upload log, which
  // keeps its first entries.
  ReadbackTrace& t = s_readbacks[s_readback_total & 0xFF];
  t = ReadbackTrace{};
  t.x = g_gpu.vram_read_x;
  t.y = g_gpu.vram_read_y;
  t.w = g_gpu.vram_read_w;
  t.h = g_gpu.vram_read_h;
  t.frame = s_frame;
  snapshot_caller(&t.func, &t.sp, nullptr, &t.s1, nullptr, nullptr, nullptr);
  // Once set, this never goes back to -1: each word read counts towards the readback begun last.
  s_readback_current = static_cast<int>(s_readback_total & 0xFF);
  ++s_readback_total;
}

void gpu_trace_readback_word(uint32_t word) {
  if (s_readback_current < 0) return;
  ReadbackTrace& t = s_readbacks[s_readback_current];
  if (t.reads <= 3) t.data[t.reads] = word;
  ++t.reads;
}

uint64_t gpu_readback_log_total() { return s_readback_total; }
int gpu_readback_log_count() { return s_readback_total < 256 ? static_cast<int>(s_readback_total) : 256; }

static const ReadbackTrace* readback_entry(int i) {
  if (i < 0 || i >= gpu_readback_log_count()) return nullptr;
  // Before the ring wraps, entry i sits in slot i. After that the oldest entry is in the slot to
  // be written next: with a total of 300, entry 0 is record 44, and (0 + 300) & 0xFF gives slot
  // 44.
  const uint64_t slot = s_readback_total <= 256 ? static_cast<uint64_t>(i) : (static_cast<uint64_t>(i) + s_readback_total);
  return &s_readbacks[slot & 0xFF];
}

int gpu_readback_log_get(int i, int* x, int* y, int* w, int* h, int* func, int* sp, int* s1, int* fw0, int* fw1,
                         int* reads) {
  const ReadbackTrace* t = readback_entry(i);
  if (!t) return 0;
  put(x, t->x), put(y, t->y), put(w, t->w), put(h, t->h);
  put(func, static_cast<int32_t>(t->func)), put(sp, static_cast<int32_t>(t->sp)), put(s1, static_cast<int32_t>(t->s1));
  put(fw0, static_cast<int32_t>(t->data[0])), put(fw1, static_cast<int32_t>(t->data[1]));
  put(reads, t->reads);
  return 1;
}

uint32_t gpu_readback_log_frame(int i) {
  const ReadbackTrace* t = readback_entry(i);
  // 0 also stands for an index out of range; check it against gpu_readback_log_count to tell that
  // from frame 0.
  return t ? t->frame : 0;
}

// ---- GP0 trace ring: not kept ----

uint64_t gpu_trace_ring_total() { return 0; }
uint64_t gpu_trace_ring_capacity() { return 0; }
int gpu_trace_max_words() { return 12; }
void gpu_trace_ring_range(uint32_t* oldest, uint32_t* newest) {
  if (oldest) *oldest = 0;
  if (newest) *newest = 0;
}
// Reports no records and leaves the caller's buffer untouched.
int gpu_trace_frame_get(uint32_t, void*, int) { return 0; }
void gpu_trace_mark(int) {}

// ---- primitive trace ----

void gpu_set_prim_trace(int on) { s_prim_enabled = on != 0; }
uint64_t gpu_prim_trace_count() { return s_prim_count; }

void gpu_prim_trace_release() {
  std::free(s_prim_ring);
  // Clearing the pointer makes the next traced packet allocate a new ring and, until then, the CSV
  // writer return 0. The running count is not reset.
  s_prim_ring = nullptr;
}

void gpu_trace_primitive(uint32_t op) {
  // Both tests come before the allocation, so a run without the debug server never takes the
  // memory.
  if (!s_prim_enabled || !debug_server_started()) return;
  if (!s_prim_ring) {
    s_prim_ring = static_cast<PrimitiveTraceRecord*>(std::calloc(kPrimTraceCapacity, sizeof(PrimitiveTraceRecord)));
    if (!s_prim_ring) {
      // Switching off here avoids retrying the large allocation at every draw packet.
      s_prim_enabled = false;
      return;
    }
  }
  const uint32_t* p = g_gpu.gp0_cmd_buf;
  int x, y;
  ws_vertex_site_offset(p[1], &x, &y);
  // Only polygons are scanned for their extent below; lines and rectangles keep xmin and xmax
  // equal to x.
  int xmin = x, xmax = x;
  if (op >= 0x20 && op < 0x40) {
    // Words from one vertex to the next: the vertex itself, a colour if shaded (bit 4) and a
    // texture coordinate if textured (bit 2). Opcode 0x3C, a shaded textured quad, has stride 3
    // and its vertices in words 1, 4, 7 and 10; opcode 0x20, a flat triangle, has them in words 1,
    // 2 and 3.
    const int stride = 1 + ((op & 0x10) ? 1 : 0) + ((op & 0x04) ? 1 : 0);
    const int nv = (op & 0x08) ? 4 : 3;
    for (int k = 1; k < nv; ++k) {
      int vx, vy;
      ws_vertex_site_offset(p[1 + k * stride], &vx, &vy);
      if (vx < xmin) xmin = vx;
      if (vx > xmax) xmax = vx;
    }
  }
  // The mask works as a modulo only because the capacity is a power of two; any new capacity must
  // be one too.
  PrimitiveTraceRecord& r = s_prim_ring[s_prim_count & (kPrimTraceCapacity - 1)];
  r.frame = s_frame;
  r.src_addr = g_gpu.gp0_cmd_source_addr;
  // Two halfwords of the guest's scratchpad, read as the packet is traced, so they are the values
  // of that moment and not those of the frame's end.
  r.cam_x = static_cast<int16_t>(bus_read16(0x1F800176u));
  r.cam_y = static_cast<int16_t>(bus_read16(0x1F800186u));
  r.x = static_cast<int16_t>(x);
  r.y = static_cast<int16_t>(y);
  r.xmin = static_cast<int16_t>(xmin);
  r.xmax = static_cast<int16_t>(xmax);
  r.base_x = static_cast<int16_t>(g_gpu.draw_area_left);
  r.opcode = static_cast<uint8_t>(op);
  r.tagged = static_cast<uint8_t>(ws_draw_from_tagged_site());
  ++s_prim_count;
}

long gpu_write_prim_trace_csv(uint32_t first_frame, uint32_t last_frame, const char* path) {
  // Tested before the path, so an empty trace gives 0 even when the path is null.
  if (s_prim_count == 0 || !s_prim_ring) return 0;
  if (!path) return -1;
  FILE* f = std::fopen(path, "w");
  if (!f) return -1;
  std::fputs("frame,src_addr,cam_x,cam_y,x,y,xmin,xmax,base_x,opcode,tagged\n", f);
  const uint64_t kept = s_prim_count < kPrimTraceCapacity ? s_prim_count : kPrimTraceCapacity;
  long rows = 0;
  // Runs from the oldest kept record to the newest. With a count of 0x200003 it starts at n = 3,
  // since records 0 to 2 have been overwritten.
  for (uint64_t n = s_prim_count - kept; n < s_prim_count; ++n) {
    const PrimitiveTraceRecord& r = s_prim_ring[n & (kPrimTraceCapacity - 1)];
    // Both frame limits are inclusive. If no record falls between them, the file still exists with
    // just its heading, and the result is 0.
    if (r.frame < first_frame || r.frame > last_frame) continue;
    std::fprintf(f, "%u,0x%08X,%d,%d,%d,%d,%d,%d,%d,0x%02X,%u\n", r.frame, r.src_addr, r.cam_x, r.cam_y, r.x, r.y,
                 r.xmin, r.xmax, r.base_x, r.opcode, r.tagged);
    ++rows;
  }
  std::fclose(f);
  return rows;
}

// ---- VRAM and state ----

uint16_t gpu_peek_vram_pixel(uint32_t x, uint32_t y) {
  // Outside the 1024 by 512 VRAM the answer is 0, which is also a valid pixel value. A negative
  // coordinate converted to unsigned is refused here as well.
  if (x > 1023 || y > 511) return 0;
  return renderer_vram_read(static_cast<int>(x), static_cast<int>(y));
}

namespace {

// Appends formatted pieces to a fixed buffer of at least one byte. `used` stays below `size` and
// the text stays terminated; after a cut or an error `stopped` turns all further pieces into
// no-ops, so callers need not check each one.
struct DumpOut {
  char* buf;
  size_t size, used;
  bool stopped;
  // `this` counts as argument 1 for the format check, so `fmt` is 2 and the values start at 3.
  void piece(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
    if (stopped) return;
    va_list ap;
    va_start(ap, fmt);
    const int n = std::vsnprintf(buf + used, size - used, fmt, ap);
    va_end(ap);
    if (n < 0) {
      // A formatting error discards the whole dump, not just the failing piece.
      buf[0] = '\0';
      stopped = true;
      return;
    }
    // vsnprintf returns the full length without the terminator, so an equal length does not fit
    // either: with size 10 and used 6, a piece of 4 characters keeps 3 and `used` becomes 9.
    if (static_cast<size_t>(n) >= size - used) {
      used = size - 1;  // vsnprintf cut and terminated it
      stopped = true;
      return;
    }
    used += static_cast<size_t>(n);
  }
  void field(const char* name, uint64_t v) { piece(" %s %llx", name, static_cast<unsigned long long>(v)); }
};

// Widens through 32 bits, so an offset of -1 prints as ffffffff and not as sixteen digits.
inline uint64_t zx(int32_t v) { return static_cast<uint32_t>(v); }

}  // namespace

void gpu_state_dump(char* buf, size_t size) {
  // A size of 0 leaves no room even for the terminator.
  if (!buf || size < 1) return;
  buf[0] = '\0';
  DumpOut o{buf, size, 0, false};
  const GpuState& g = g_gpu;
  o.field("texpage_x", g.texpage_x);
  o.field("texpage_y", g.texpage_y);
  o.field("semi_transparency", g.semi_transparency);
  o.field("texpage_colors", g.texpage_colors);
  o.field("dither_enabled", g.dither_enabled);
  o.field("draw_to_display", g.draw_to_display);
  o.field("texture_disable", g.texture_disable);
  o.field("texture_window_value", g.texture_window_value);
  o.field("set_mask_bit", g.set_mask_bit);
  o.field("check_mask_bit", g.check_mask_bit);
  o.field("interlace_field", g.interlace_field);
  o.field("reverse_flag", g.reverse_flag);
  o.field("draw_area_left", g.draw_area_left);
  o.field("draw_area_top", g.draw_area_top);
  o.field("draw_area_right", g.draw_area_right);
  o.field("draw_area_bottom", g.draw_area_bottom);
  o.field("draw_offset_x", zx(g.draw_offset_x));
  o.field("draw_offset_y", zx(g.draw_offset_y));
  o.field("hres1", g.hres1);
  o.field("hres2", g.hres2);
  o.field("vres", g.vres);
  o.field("video_mode", g.video_mode);
  o.field("display_depth", g.display_depth);
  o.field("vertical_interlace", g.vertical_interlace);
  o.field("display_disabled", g.display_disabled);
  o.field("irq1_flag", g.irq1_flag);
  o.field("dma_direction", g.dma_direction);
  o.field("lcf", g.lcf);
  o.field("display_area_x", g.display_area_x);
  o.field("display_area_y", g.display_area_y);
  o.field("h_display_x1", g.h_display_x1);
  o.field("h_display_x2", g.h_display_x2);
  o.field("v_display_y1", g.v_display_y1);
  o.field("v_display_y2", g.v_display_y2);
  o.field("gpuread_latch", g.gpuread_latch);
  o.field("gp0_state", g.gp0_state);
  for (int i = 0; i < 16; ++i) o.piece(" gp0_cmd_buf%d %08x", i, g.gp0_cmd_buf[i]);
  o.field("gp0_words_collected", g.gp0_words_collected);
  o.field("gp0_words_needed", g.gp0_words_needed);
  o.field("gp0_next_source_addr", g.gp0_next_source_addr);
  o.field("gp0_cmd_source_addr", g.gp0_cmd_source_addr);
  o.field("polyline_color", g.polyline_color);
  o.field("polyline_prev_x", zx(g.polyline_prev_x));
  o.field("polyline_prev_y", zx(g.polyline_prev_y));
  o.field("polyline_prev_c", g.polyline_prev_c);
  o.field("polyline_semi_trans", g.polyline_semi_trans);
  o.field("polyline_has_prev", g.polyline_has_prev);
  o.field("vram_write_x", g.vram_write_x);
  o.field("vram_write_y", g.vram_write_y);
  o.field("vram_write_w", g.vram_write_w);
  o.field("vram_write_h", g.vram_write_h);
  o.field("vram_write_col", g.vram_write_col);
  o.field("vram_write_row", g.vram_write_row);
  o.field("vram_write_remaining", g.vram_write_remaining);
  o.field("vram_read_active", g.vram_read_active);
  o.field("vram_read_x", g.vram_read_x);
  o.field("vram_read_y", g.vram_read_y);
  o.field("vram_read_w", g.vram_read_w);
  o.field("vram_read_h", g.vram_read_h);
  o.field("vram_read_col", g.vram_read_col);
  o.field("vram_read_row", g.vram_read_row);
  // The newline is the last piece, so a dump that was cut lacks it.
  o.piece("\n");
}

// ---- correction switches ----

void gpu_refresh_pgxp_shadow() {
  // An unlinked weak function has a null address; without the precision layer there is no shadow
  // to switch.
  if (!pgxp_alloc_shadow) return;
  // Texture correction needs the shadow by itself, so the other requests need not be asked.
  if (g_texcorr_gate.on) {
    pgxp_alloc_shadow(1);
    return;
  }
  // The shadow stays on while any one user wants it; a service that is not linked in counts as not
  // asking.
  const int want = (ws_precision_request ? ws_precision_request() : 0) | s_projection_correction |
                   (get_geometry_correction ? get_geometry_correction() : 0);
  pgxp_alloc_shadow(want ? 1 : 0);
}

void gpu_set_projection_correction(int on) {
  s_projection_correction = on ? 1 : 0;
  // The vertex count restarts at every call, including one that switches the feature off or
  // repeats its present value.
  s_projection_vertices = 0;
  if (pgxp_set_projection_correction) pgxp_set_projection_correction(s_projection_correction);
  // Must follow the store to s_projection_correction, which the refresh reads.
  gpu_refresh_pgxp_shadow();
}

int gpu_get_projection_correction(uint64_t* count) {
  if (count) *count = s_projection_vertices;
  return s_projection_correction;
}

void gpu_count_projection_vertices(uint64_t n) { s_projection_vertices += n; }

void gpu_set_texture_correction(int on) {
  // Set before the refresh below, which tests this gate. Switching off goes through the refresh
  // because widescreen, projection or geometry correction may still need the shadow.
  g_texcorr_gate.on = on ? 1 : 0;
  if (g_texcorr_gate.on && pgxp_alloc_shadow) {
    pgxp_alloc_shadow(1);
  } else {
    gpu_refresh_pgxp_shadow();
  }
}

int gpu_get_texture_correction() { return g_texcorr_gate.on; }

uint32_t gpu_perspective_weight_sets() { return sw_perspective_weight_count(); }

// The conditional applies to the whole && chain. The order matters: the gate is called only when
// OpenGL is the current renderer and the function is linked in; otherwise the result is 0.
int gpu_gl_present_gate() { return renderer_get_id() == kRendererOpenGL && gl_present_gate && gl_present_gate() ? 1 : 0; }
