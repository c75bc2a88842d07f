// Frame generation: the switches, the capture of a real frame's records and primitives, the
// real-frame cost queries and the reprojection programs.
#include "render_gl/gl_fg_reproject.h"
#include "render_gl/gl_framegen.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/env_table.h"
#include "render_gl/gl_backend.h"
#include "render_gl/gl_draw.h"
#include "render_gl/gl_programs.h"
#include "render_gl/gl_helpers.h"
#include "render_gl/gl_ring.h"
#include "render_gl/gl_ring_ops.h"
#include "render_gl/gl_shaders.h"
#include "render_gl/gl_threaded.h"
#include "render_gl/gl_wide.h"

// Recorded operations arrive one at a time at gl_fg_capture_record, which stores them in the
// current slot of g_gl_fg and turns the triangles among them into keyed primitives. When drawing
// moves into another view, fg_capture_end builds the slot's capture list, makes it the newest
// frame and picks the next slot, avoiding those an open generation cycle still reads. The switches
// reset this state and free the GL objects, so they sync with the render thread first. The
// remaining code saves and restores the draw state around a slot, keeps the depth targets at the
// current scale, and builds the three programs that tag, warp and fill a generated frame.
GlFrameGen g_gl_fg = [] {
  GlFrameGen f{};
  // -1 means no view has been entered yet; switch_view then begins a capture instead of ending
  // one.
  f.current_view = -1;
  f.current_slot = 0;
  f.last_complete = f.before_last = -1;
  f.vblank_hz = 59.94;
  return f;
}();
GlReprojection g_gl_reproj;
// The draw area of the records captured so far (x0, y0, x1, y1).
static int32_t g_fg_draw_area[4];

namespace {

// Does nothing without a render thread, or when the caller is that thread.
void sync_as(const char* reason) {
  if (g_glb.threaded && !gl_on_render_thread()) gl_sync(reason);
}

int forced_from_env() {
  return env_flag(EnvVar::PSX_FRAME_GEN_FORCE) ? 1 : 0;
}

// Doubles the capacity, starting at `first`, until `need` fits: with first 8192, a need of 8193
// gives 16384. The items move by realloc, so T must be plain data. On failure the old array and
// capacity stay in force and the caller can carry on with them.
template <typename T>
bool grow(T** items, int* capacity, int need, int first) {
  if (need <= *capacity) return true;
  int cap = *capacity ? *capacity : first;
  while (cap < need) cap *= 2;
  auto* p = static_cast<T*>(std::realloc(*items, size_t(cap) * sizeof(T)));
  if (!p) return false;
  *items = p;
  *capacity = cap;
  return true;
}

}  // namespace

// ---- Switches ----

void frame_generation(int on) {
  sync_as("frame_generation");
  GlFrameGen& f = g_gl_fg;
  const int was = f.enabled;
  f.enabled = on != 0;
  f.forced = forced_from_env();
  // GL objects are freed only on the change from on to off, and only while a context exists to
  // delete them in.
  if (was && !f.enabled && g_glb.context) {
    fg_delete_depth_targets();
    fg_delete_held_frame();
    fg_release_gl();
  }
  // Runs even when the switch did not change, so a repeated call also throws away the capture in
  // progress.
  fg_capture_reset();
}

void frame_generation_method(int method) {
  sync_as("frame_generation_method");
  const int m = method == 1 ? 1 : 0;
  // Unlike frame_generation, setting the same method again returns here and leaves the captured
  // frames alone.
  if (m == g_gl_fg.method) return;
  g_gl_fg.method = m;
  if (m == 0 && g_glb.context) fg_release_gl();
  fg_capture_reset();
}

int frame_generation_enabled() { return g_gl_fg.enabled; }
int frame_generation_method_get() { return g_gl_fg.method == 1 ? 1 : 0; }

void gl_capture_vertices(const int32_t a[3], const int32_t b[9], const int32_t c[3], const int32_t x[3],
                         const int32_t y[3]) {
  // Only a thread other than the render thread records here, since the words travel to it through
  // the ring.
  if (!g_gl_fg.enabled || !g_glb.threaded || gl_on_render_thread()) return;
  // Nothing while the context is held; a 24-bit display synchronises as "depth24" and records
  // nothing; otherwise the native-wide state goes ahead when it changed.
  if (!gl_can_record()) return;
  // Layout of the 21 words (84 bytes): 0-2 the ids from a, 3-8 the x and y pairs, 9-17 b, 18-20 c.
  // gl_fg_capture_record and fg_vertex_capture_matches read by these positions, so the three must
  // change together.
  uint32_t words[21];
  for (int i = 0; i < 3; ++i) words[i] = uint32_t(a[i]);
  for (int i = 0; i < 3; ++i) words[3 + 2 * i] = uint32_t(x[i]), words[4 + 2 * i] = uint32_t(y[i]);
  for (int i = 0; i < 9; ++i) words[9 + i] = uint32_t(b[i]);
  for (int i = 0; i < 3; ++i) words[18 + i] = uint32_t(c[i]);
  // Without room in the ring the capture is dropped, and its triangle goes on with zero ids.
  if (void* p = gl_ring_reserve(kOpVertexCapture, 0, sizeof words)) {
    std::memcpy(p, words, sizeof words);
    gl_ring_commit();
  }
}

void gl_set_framegen_rates(double display_refresh_hz, double guest_vblank_hz) {
  // The render thread reads both while it plans.
  std::atomic_ref<double>(g_gl_fg.refresh_hz).exchange(display_refresh_hz);
  // A rate of 1 or less is ignored and the earlier one kept, 59.94 at the start. The refresh rate
  // above is stored as given; gl_framegen_real_share checks it for itself.
  if (guest_vblank_hz > 1) std::atomic_ref<double>(g_gl_fg.vblank_hz).exchange(guest_vblank_hz);
}

// Returns the request that was in force before, so a caller can put it back later.
int gl_request_frame_timing(int on) {
  // The render thread reads the request without a synchronisation.
  return std::atomic_ref<int>(g_gl_fg.timing_requested).exchange(on != 0);
}

int gl_frame_timing_wanted() {
  return std::atomic_ref<int>(g_gl_fg.timing_requested).load(std::memory_order_relaxed) | g_gl_fg.enabled;
}

void gl_get_frame_timing(uint64_t* timed, uint64_t* sum_max_ns, uint64_t* sum_cpu_ns, uint64_t* sum_gpu_ns,
                         uint64_t* gpu_timed, uint64_t* discarded) {
  // All six pointers are required; with one missing, nothing is written.
  if (!timed || !sum_max_ns || !sum_cpu_ns || !sum_gpu_ns || !gpu_timed || !discarded) return;
  const GlFrameGen& f = g_gl_fg;
  *timed = f.timed_frames, *sum_max_ns = f.sum_max_ns, *sum_cpu_ns = f.sum_cpu_ns;
  *sum_gpu_ns = f.sum_gpu_ns, *gpu_timed = f.gpu_timed, *discarded = f.discarded;
}

void gl_get_framegen_counts(uint64_t* generated, uint64_t* real) {
  if (generated) *generated = g_gl_fg.generated_shown;
  if (real) *real = g_gl_fg.held_shown;
}

void gl_get_generated_cost(uint64_t* generated_shown, uint64_t* timed_count, uint64_t* timed_ns) {
  std::atomic_ref<uint64_t> seq(g_gl_fg.cost_seq);
  uint64_t count = 0, ns = 0;
  for (;;) {
    const uint64_t a = seq.load(std::memory_order_acquire);
    // cost_seq guards the pair of totals. An odd value means an update is under way, and a value
    // that changed between the two reads also sends the loop round again: 6 then 8 retries, 8 then
    // 8 ends it.
    if (a & 1) continue;
    count = std::atomic_ref<uint64_t>(g_gl_fg.cost_count).load(std::memory_order_relaxed);
    ns = std::atomic_ref<uint64_t>(g_gl_fg.cost_ns).load(std::memory_order_relaxed);
    if (seq.load(std::memory_order_acquire) == a) break;
  }
  if (generated_shown) *generated_shown = g_gl_fg.generated_shown;
  if (timed_count) *timed_count = count;
  if (timed_ns) *timed_ns = ns;
}

// Costs add up only while dynres_wish is set; otherwise the totals stand still.
void gl_cost_add(GlCostTotal which, uint64_t amount) {
  if (!g_glb.dynres_wish) return;
  std::atomic_ref<uint64_t>(g_gl_fg.cost_totals[which]).fetch_add(amount, std::memory_order_relaxed);
}

// The six totals are loaded one after another, so together they need not belong to one moment.
void gl_get_cost_totals(uint64_t* out6) {
  if (!out6) return;
  for (int i = 0; i < 6; ++i)
    out6[i] = std::atomic_ref<uint64_t>(g_gl_fg.cost_totals[i]).load(std::memory_order_relaxed);
}

// The share of a real frame's interval left for drawing it, once the generated frames are paid
// for. It is 1.0, meaning no reduction, whenever generation is off, the caller is on the render
// thread, or the timing is not known yet.
double gl_framegen_real_share() {
  const GlFrameGen& f = g_gl_fg;
  if (!f.enabled || !g_glb.threaded || gl_on_render_thread()) return 1.0;
  const int vpf = g_gl_fg_plan.vblanks_per_flip;
  const double rate = f.vblank_hz > 1 ? f.vblank_hz : 59.94;
  const double interval = double(vpf) / rate;
  // With one vblank per flip there is no gap to put a generated frame in.
  if (interval <= 0 || f.refresh_hz <= 0 || vpf <= 1) return 1.0;
  const double gen = g_gl_fg_plan.stats.ema;
  const int n = fg_presents_per_frame(interval, f.refresh_hz);
  if (gen <= 0 || n <= 1) return 1.0;
  const double cost = f.swap_avg_s + gen;
  if (cost <= 0) return 1.0;
  // 15% of the interval is held back, then n - 1 generated presents are taken off. With 2 vblanks
  // at 59.94 Hz the interval is 33.37 ms; at n = 4 and 3 ms a present this gives (28.36 - 9) /
  // 33.37, about 0.58. The floor of 0.35 below keeps a slow generator from starving the real
  // frame.
  const double share = (0.85 * interval - cost * (n - 1)) / interval;
  return share < 0.35 ? 0.35 : share > 1 ? 1 : share;
}

// ---- Capture ----

int fg_vertex_capture_matches(const int32_t capture[21], const float x[3], const float y[3]) {
  // Vertices are compared in order, with 1.5 pixels of slack on each axis because the capture
  // holds whole numbers while the primitive may carry fractions: 100 against 101.5 matches,
  // against 101.6 does not.
  for (int i = 0; i < 3; ++i) {
    if (std::fabs(x[i] - float(capture[3 + 2 * i])) > 1.5f) return 0;
    if (std::fabs(y[i] - float(capture[4 + 2 * i])) > 1.5f) return 0;
  }
  return 1;
}

namespace {

// Codes outside this set, such as 8, 22 or 40, leave no trace in the slot and cannot cause a view
// switch.
bool captured_op(uint16_t op) {
  return (op >= 1 && op <= 7) || (op >= 9 && op <= 17) || op == 20 || op == 21 || (op >= 23 && op <= 28) || op == 33 ||
         op == 39 || op == 41 || op == 42;
}

// Appends an 8-byte head (op in bits 0-15, flags in 16-31, payload size from 32) and the payload,
// padded to a multiple of 4. A 6-byte payload takes 16 bytes in the buffer, while the head still
// says 6. Both arrays are grown before the counts move, so a failure leaves the recorded list as
// it was.
bool append_command(GlFgSlot& s, uint16_t op, uint16_t flags, const void* payload, uint32_t bytes) {
  const uint32_t padded = (bytes + 3) & ~3u;
  const size_t need = s.command_used + 8 + padded;
  if (need > s.command_capacity) {
    size_t cap = s.command_capacity ? s.command_capacity : (1u << 20);
    while (cap < need) cap *= 2;
    auto* p = static_cast<uint8_t*>(std::realloc(s.commands, cap));
    if (!p) return false;
    s.commands = p, s.command_capacity = cap;
  }
  if (!grow(&s.offsets, &s.offset_capacity, s.offset_count + 1, 8192)) return false;
  const uint64_t head = uint64_t(op) | uint64_t(flags) << 16 | uint64_t(bytes) << 32;
  // Copied bytewise because the padding aligns to 4 only: after a 4-byte payload the next head
  // starts at offset 12.
  std::memcpy(s.commands + s.command_used, &head, 8);
  if (bytes) std::memcpy(s.commands + s.command_used + 8, payload, bytes);
  if (padded > bytes) std::memset(s.commands + s.command_used + 8 + bytes, 0, padded - bytes);
  s.offsets[s.offset_count++] = uint32_t(s.command_used);
  s.command_used = need;
  return true;
}

int32_t word_i(const void* p, int k) {
  int32_t v;
  std::memcpy(&v, static_cast<const uint8_t*>(p) + 4 * k, 4);
  return v;
}
// Takes a byte offset, where word_i takes a word index: word_at(p, 24) reads the same place as
// word_i(p, 6).
uint32_t word_at(const void* p, uint32_t offset) {
  uint32_t v;
  std::memcpy(&v, static_cast<const uint8_t*>(p) + offset, 4);
  return v;
}

// Finds the first view holding the point; where views overlap, the lower index wins. A point
// outside them all changes nothing, so the capture in progress carries on.
void switch_view(int x, int y) {
  GlFrameGen& f = g_gl_fg;
  for (int i = 0; i < f.view_count; ++i) {
    const int32_t* v = f.views[i];
    if (x >= v[0] && x < v[0] + v[2] && y >= v[1] && y < v[1] + v[3]) {
      if (i != f.current_view) {
        if (f.current_view < 0) {
          fg_capture_begin();
          f.drop_next_capture = 0;
        } else {
          // Also begins the next slot's capture, so no fg_capture_begin is needed on this path.
          fg_capture_end();
        }
        // Set after fg_capture_end, which still reads current_view to copy the display rectangle
        // of the view being left.
        f.current_view = i;
      }
      return;
    }
  }
}

}  // namespace

// Stores one operation in the current slot and, for codes 9 to 12 and 28, adds a primitive with
// its positions, key and matching vertex capture. Vertex captures themselves are held aside for
// the next triangle and do not enter the command list.
void gl_fg_capture_record(uint16_t op, uint16_t flags, const void* payload, uint32_t bytes) {
  GlFrameGen& f = g_gl_fg;
  if (!f.enabled) return;
  if (op == kOpVertexCapture) {
    if (bytes >= 84) {
      std::memcpy(f.vertex_capture, payload, 84);
      f.vertex_capture_valid = 1;
      ++f.vertex_captures;
    }
    return;
  }
  if (!captured_op(op)) return;
  if (f.view_count > 0 && (op == 7 || (op >= 9 && op <= 17) || op == 28)) {
    if (op == 7)
      switch_view(word_i(payload, 0), word_i(payload, 1));
    else
      switch_view(g_fg_draw_area[0], g_fg_draw_area[1]);
  }
  // Taken after the view check above, because switch_view may have moved current_slot on.
  GlFgSlot& s = f.slots[f.current_slot];
  // The offset count before the append is the position of this operation; it ends up as the
  // record's op_index.
  const uint32_t index = uint32_t(s.offset_count);
  if (!append_command(s, op, flags, payload, bytes)) return;
  if (op == kOpPreciseVertices) {
    f.precise_valid = word_i(payload, 0) != 0;
    if (f.precise_valid)
      for (int i = 0; i < 6; ++i) f.precise[i] = word_i(payload, 1 + i);
  }
  if (op == kOpDrawArea)
    for (int i = 0; i < 4; ++i) g_fg_draw_area[i] = word_i(payload, i);
  // Codes 13 to 17 can switch the view above but yield no primitive.
  if (op < 9 || (op > 12 && op != 28)) return;
  CapturedPrimitive p{};
  // Eight is the exact maximum: codes 12 and 28 each fill three texture words, the code and four
  // more.
  uint32_t kind[8];
  int nk = 0;
  if (op == 28) {
    // Vertices are 64 bytes apart here, with the position as two doubles at the start.
    for (int i = 0; i < 3; ++i) {
      double vx, vy;
      std::memcpy(&vx, static_cast<const uint8_t*>(payload) + 64 * i, 8);
      std::memcpy(&vy, static_cast<const uint8_t*>(payload) + 64 * i + 8, 8);
      p.sx[i] = float(vx), p.sy[i] = float(vy);
    }
  } else {
    // Vertex words: flat (x, y) pairs; shaded and textured records carry further words per vertex.
    const int stride = op == 9 ? 2 : op == 10 ? 3 : op == 11 ? 4 : 5;
    // The stride counts words, so for code 11 the last vertex has its x in word 8 and its y in
    // word 9.
    for (int i = 0; i < 3; ++i)
      p.sx[i] = float(word_i(payload, stride * i)), p.sy[i] = float(word_i(payload, stride * i + 1));
    // Precise positions replace the whole-number ones. They are fixed point with 16 fraction bits:
    // 98304 becomes 1.5.
    if (f.precise_valid)
      for (int i = 0; i < 3; ++i)
        p.sx[i] = float(f.precise[2 * i]) / 65536.0f, p.sy[i] = float(f.precise[2 * i + 1]) / 65536.0f;
  }
  if (op == 9) {
    kind[nk++] = 9, kind[nk++] = word_at(payload, 24);
  } else if (op == 10) {
    kind[nk++] = 10;
  } else if (op == 11) {
    // Packs the low halves of the two words after x and y into one, so the texture coordinates
    // enter the key but the position does not.
    for (int i = 0; i < 3; ++i)
      kind[nk++] = (word_at(payload, 16 * i + 8) & 0xFFFF) | word_at(payload, 16 * i + 12) << 16;
    kind[nk++] = 11;
    for (uint32_t o : {48u, 52u, 56u}) kind[nk++] = word_at(payload, o);
  } else if (op == 12) {
    for (int i = 0; i < 3; ++i)
      kind[nk++] = (word_at(payload, 20 * i + 8) & 0xFFFF) | word_at(payload, 20 * i + 12) << 16;
    kind[nk++] = 12;
    for (uint32_t o : {60u, 64u, 68u, 72u}) kind[nk++] = word_at(payload, o);
  } else {
    for (int i = 0; i < 3; ++i) {
      double u, v;
      std::memcpy(&u, static_cast<const uint8_t*>(payload) + 64 * i + 24, 8);
      std::memcpy(&v, static_cast<const uint8_t*>(payload) + 64 * i + 32, 8);
      // Rounds down to sixteenths before packing: 10.5 becomes 168.
      kind[nk++] = (uint32_t(int32_t(std::floor(u * 16))) & 0xFFFF) | uint32_t(int32_t(std::floor(v * 16))) << 16;
    }
    kind[nk++] = 28;
    for (uint32_t o : {192u, 196u, 200u, 204u}) kind[nk++] = word_at(payload, o);
  }
  // No screen position goes into the hash, so a triangle that moves between frames can keep its
  // key. For code 10 the code is the only word, and those triangles all share one hash.
  p.hash = fg_hash_words(0x811C9DC5u, kind, nk);
  // Without a match the ids, coordinates and distances stay zero from the initialisation of p.
  if (f.vertex_capture_valid && fg_vertex_capture_matches(f.vertex_capture, p.sx, p.sy)) {
    for (int i = 0; i < 3; ++i) p.ids[i] = uint32_t(f.vertex_capture[i]);
    for (int i = 0; i < 9; ++i) p.coords[i] = float(f.vertex_capture[9 + i]);
    for (int i = 0; i < 3; ++i) p.extra[i] = float(f.vertex_capture[18 + i]);
  }
  p.record = index;
  for (int i = 0; i < 4; ++i) p.area[i] = g_fg_draw_area[i];
  // If memory runs out the primitive is left out, but its operation stays in the command list.
  if (grow(&s.prims, &s.prim_capacity, s.prim_count + 1, 4096)) s.prims[s.prim_count++] = p;
  // Both serve a single triangle. Left set, they could attach to a later one that came without its
  // own.
  f.precise_valid = 0;
  f.vertex_capture_valid = 0;
}

namespace {

// Gathers what fg_restore_draw_state sets again. The four wide_params and the ws_triple are
// positional, so their order here must match the setters there.
void snapshot_draw_state(GlFgDrawState& d) {
  const GlPrimitiveState& p = g_gl_prim;
  d.semi = p.semi, d.blend_mode = p.blend_mode;
  d.set_mask = g_gl_draw.set_mask, d.check_mask = g_gl_draw.check_mask;
  d.window_mask_x = p.window_mask_x, d.window_mask_y = p.window_mask_y;
  d.window_offset_x = p.window_offset_x, d.window_offset_y = p.window_offset_y;
  d.mod_r = p.mod_r, d.mod_g = p.mod_g, d.mod_b = p.mod_b, d.raw = p.raw;
  for (int i = 0; i < 4; ++i) d.area[i] = g_gl_draw.area[i];
  d.offset[0] = g_gl_draw.offset[0], d.offset[1] = g_gl_draw.offset[1];
  const GlWideState& w = g_gl_wide;
  d.wide_params[0] = w.params_active, d.wide_params[1] = w.x_shift;
  d.wide_params[2] = w.left_clip, d.wide_params[3] = w.right_clip;
  d.ws_triple[0] = gl_ws_render_option(), d.ws_triple[1] = gl_ws_split_view_width();
  d.ws_triple[2] = gl_ws_wide_output();
}

}  // namespace

void fg_snapshot_draw_state(GlFgDrawState* out) {
  if (out) snapshot_draw_state(*out);
}

void fg_restore_draw_state(const GlFgDrawState* d) {
  if (!d) return;
  gl_direct_set_draw_mode(d->semi, d->blend_mode);
  gl_direct_set_mask_bits(d->set_mask, d->check_mask);
  // Packs four 5-bit fields. Masks 3 and 1 with offsets 2 and 0 give 3 + 32 + 2048 = 2083.
  gl_direct_set_texture_window(uint32_t(d->window_mask_x & 31) | uint32_t(d->window_mask_y & 31) << 5 |
                               uint32_t(d->window_offset_x & 31) << 10 | uint32_t(d->window_offset_y & 31) << 15);
  gl_direct_set_modulation(d->mod_r, d->mod_g, d->mod_b, d->raw);
  gl_direct_set_draw_area(d->area[0], d->area[1], d->area[2], d->area[3]);
  gl_direct_set_draw_offset(d->offset[0], d->offset[1]);
  gl_direct_wide_set_params(d->wide_params[0], d->wide_params[1], d->wide_params[2], d->wide_params[3]);
  gl_ws_set_render_triple(d->ws_triple);
  GlPrimitiveState& p = g_gl_prim;
  // The snapshot holds no per-vertex extras, so leftovers are cleared before they can affect the
  // next primitive drawn.
  p.precise_valid = p.weights_valid = p.depths_valid = p.uv_valid = 0;
}

// Tells whether a triangle moved on its own, beyond the motion of its view. Each vertex's earlier
// position goes through the solved rotation and translation and is compared with the captured one;
// a single vertex too far off gives 1. Missing input or an index past the list gives 0.
int gl_framegen_check_prim(const FgCaptureList* records, uint32_t index, const FgVertexPlacement* placements,
                           const FgSolveResult* verdict) {
  if (!records || !placements || !verdict || index >= records->count) return 0;
  const FgCaptureRecord& r = records->records[index];
  int moved = 0;
  for (int k = 0; k < 3; ++k) {
    // Placements lie three to a record, so the array must hold three times the record count.
    const FgVertexPlacement& pl = placements[3 * size_t(index) + size_t(k)];
    // One vertex that is not placed on an object, or whose view was not solved, settles the whole
    // triangle as 0, even if an earlier vertex had moved.
    if (pl.state != kFgObject || pl.view < 0 || uint32_t(pl.view) >= verdict->views || pl.view >= 4) return 0;
    const FgViewSolve& v = verdict->view[pl.view];
    if (!v.ok) return 0;
    double R[9];
    fg_quat_to_matrix(v.rotation, R);
    double d2 = 0;
    for (int i = 0; i < 3; ++i) {
      const double q = R[3 * i] * pl.prev[0] + R[3 * i + 1] * pl.prev[1] + R[3 * i + 2] * pl.prev[2] + v.translation[i];
      const double e = q - double(r.view_pos[k][i]);
      d2 += e * e;
    }
    // The tolerance grows with depth: at a depth of 99 a vertex may be 4 units off, at 999 it may
    // be 40.
    const double limit = (1.0 + std::fabs(double(r.view_pos[k][2]))) * 0.04;
    if (d2 > limit * limit) moved = 1;
  }
  return moved;
}

// Empties the current slot but keeps its arrays, so later frames reuse the memory.
void fg_capture_begin() {
  GlFgSlot& s = g_gl_fg.slots[g_gl_fg.current_slot];
  s.complete = 0;
  s.prim_count = 0;
  fg_clear_capture(&s.list);
  s.command_used = 0;
  s.offset_count = 0;
  s.scale = g_glb.vram_scale;
  // Holds the state in force before the slot's first operation, which a redraw of its commands has
  // to start from.
  snapshot_draw_state(s.state);
}

GlFgVertexList g_gl_fg_vertices;

// Adds a rectangle as two triangles to the shared vertex list. The caller owns the count, in
// vertices; when memory runs out it stays unchanged and the earlier vertices remain valid.
int fg_append_rect(int* count, float x0, float y0, float x1, float y1) {
  if (!count || *count < 0) return 0;
  GlFgVertexList& l = g_gl_fg_vertices;
  // Measured in floats, five to a vertex: a second rectangle, at count 6, needs 60.
  const size_t need = (size_t(*count) + 6) * 5;
  if (need > l.capacity) {
    size_t cap = l.capacity ? l.capacity : 327680;
    while (cap < need) cap *= 2;
    auto* p = static_cast<float*>(std::realloc(l.floats, cap * sizeof(float)));
    if (!p) return 0;
    l.floats = p, l.capacity = cap;
  }
  const float xs[6] = {x0, x1, x0, x1, x1, x0}, ys[6] = {y0, y0, y1, y0, y1, y1};
  float* v = l.floats + size_t(*count) * 5;
  for (int i = 0; i < 6; ++i, v += 5) v[0] = xs[i], v[1] = ys[i], v[2] = v[3] = v[4] = 0.0f;
  *count += 6;
  return 1;
}

namespace {

// The capture list of the primitives reaching into the slot's display: positions relative to the
// display origin, keys continued over the drawing area relative to it (the view the solver
// groups by), and the vertex capture's ids, view-space positions and projection distances. False
// when memory ran out.
bool build_capture_list(GlFgSlot& s) {
  fg_clear_capture(&s.list);
  if (!grow(&s.index, &s.index_capacity, s.prim_count, 4096)) return false;
  // -1 marks a primitive without a record; those kept get their position in the list further down.
  for (int i = 0; i < s.prim_count; ++i) s.index[i] = -1;
  const float ox = float(s.display[0]), oy = float(s.display[1]);
  const float ex = ox + float(s.display[2]), ey = oy + float(s.display[3]);
  for (int i = 0; i < s.prim_count; ++i) {
    const CapturedPrimitive& p = s.prims[i];
    const float x0 = std::fmin(p.sx[0], std::fmin(p.sx[1], p.sx[2]));
    const float x1 = std::fmax(p.sx[0], std::fmax(p.sx[1], p.sx[2]));
    const float y0 = std::fmin(p.sy[0], std::fmin(p.sy[1], p.sy[2]));
    const float y1 = std::fmax(p.sy[0], std::fmax(p.sy[1], p.sy[2]));
    // Tests the bounding box, so a slanted triangle may pass without covering a display pixel.
    // Touching the left or top edge counts as inside, touching the right or bottom edge does not.
    if (x1 < ox || x0 >= ex || y1 < oy || y0 >= ey) continue;
    FgCaptureRecord r{};
    r.op_index = p.record;
    // Taken relative to the display so that frames drawn at different places in video memory get
    // equal keys: top 272 with the display at 256 gives 16, as does top 16 with the display at 0.
    const int32_t area[4] = {p.area[0] - s.display[0], p.area[1] - s.display[1], p.area[2] - s.display[0],
                             p.area[3] - s.display[1]};
    fg_key_record(&r, p.hash, area);
    for (int k = 0; k < 3; ++k) {
      r.vertex_id[k] = p.ids[k];
      r.screen_x[k] = p.sx[k] - ox, r.screen_y[k] = p.sy[k] - oy;
      for (int c = 0; c < 3; ++c) r.view_pos[k][c] = p.coords[3 * k + c];
      r.proj_h[k] = p.extra[k];
    }
    if (!fg_capture_append(&s.list, &r)) return false;
    s.index[i] = int32_t(s.list.count - 1);
  }
  return true;
}

}  // namespace

// Closes the current slot, makes it the newest frame and begins the next. A slot that failed or
// was dropped is rotated in as well, marked incomplete, so readers must check `complete`.
void fg_capture_end() {
  GlFrameGen& f = g_gl_fg;
  GlFgSlot& s = f.slots[f.current_slot];
  s.complete = 1;
  // Has to come before build_capture_list, which clips against the display and measures from its
  // origin.
  if (f.current_view >= 0 && f.current_view < f.view_count) std::memcpy(s.display, f.views[f.current_view], 16);
  s.wide_width = float(g_gl_wide.width);
  s.wide_margin = float(g_gl_wide.margin);
  s.scale = g_glb.vram_scale;
  if (!build_capture_list(s)) s.complete = 0;
  if (f.drop_next_capture) {
    f.drop_next_capture = 0;
    s.complete = 0;
  }
  // With slots 0 and 1 as the last two and 2 just finished, the pair becomes 1 and 2. Slot 0 is
  // next, unless an open cycle still uses it; then it is 3.
  f.before_last = f.last_complete;
  f.last_complete = f.current_slot;
  const GlFgPlanner& pl = g_gl_fg_plan;
  int next = -1;
  for (int i = 0; i < 4 && next < 0; ++i) {
    if (i == f.last_complete || i == f.before_last) continue;
    if (pl.cycle_open && (i == pl.cycle_slots[0] || i == pl.cycle_slots[1])) continue;
    next = i;
  }
  if (next < 0) {
    // Every free slot is in the generator's hands: its cycle ends here.
    GlFgPlanner& p = g_gl_fg_plan;
    if (p.cycle_target <= p.cycle_progress) ++p.flushed;
    p.cycle_open = 0;
    // Comes before the search below, which may hand out a slot the ended cycle was using.
    if (g_gl_fg_held.show) fg_show_held_frame();
    // Four slots less the two newest leave at least two, so this search finds one.
    for (int i = 0; i < 4 && next < 0; ++i)
      if (i != f.last_complete && i != f.before_last) next = i;
  }
  f.current_slot = next;
  fg_capture_begin();
}

// Forgets the captured frames but keeps their memory, closes the generation cycle and starts again
// in slot 0 with no view entered.
void fg_capture_reset() {
  GlFrameGen& f = g_gl_fg;
  for (GlFgSlot& s : f.slots) s.complete = 0, s.prim_count = 0, s.command_used = 0, s.offset_count = 0;
  f.current_slot = 0;
  f.last_complete = f.before_last = -1;
  f.current_view = -1;
  f.views_reset_pending = 0;
  f.vertex_capture_valid = 0;
  f.precise_valid = 0;
  g_gl_fg_plan.cycle_open = 0;
  fg_capture_begin();
}

void fg_release_slots() {
  for (GlFgSlot& s : g_gl_fg.slots) {
    std::free(s.prims), std::free(s.commands), std::free(s.offsets), std::free(s.index);
    fg_release_capture(&s.list);
    // Cleared before fg_capture_reset runs, since that begins a capture in slot 0 and must not
    // meet freed pointers.
    s = GlFgSlot{};
  }
  fg_capture_reset();
}

// ---- Depth targets ----

namespace {
// Names of 0 are skipped and the struct is zeroed afterwards, so a half-made target can be passed
// and a second call does nothing.
void delete_target(GlFgDepthTarget& t) {
  if (t.framebuffer) g_gl.DeleteFramebuffers(1, &t.framebuffer);
  if (t.texture) glDeleteTextures(1, &t.texture);
  if (t.renderbuffer) g_gl.DeleteRenderbuffers(1, &t.renderbuffer);
  t = GlFgDepthTarget{};
}
}  // namespace

// Replaces whatever *t held with a colour texture and a depth-stencil buffer of w by h. On success
// the caller still has to set the scale; on failure *t is left zeroed. Framebuffer 0 is bound and
// the scissor test is off after a successful return.
int fg_create_depth_target(GlFgDepthTarget* t, int w, int h) {
  // Drains errors left by earlier calls, so that the checks below see only those raised here.
  while (glGetError() != GL_NO_ERROR) {
  }
  delete_target(*t);
  gl_new_texture(&t->texture);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
  glBindTexture(GL_TEXTURE_2D, 0);
  g_gl.GenRenderbuffers(1, &t->renderbuffer);
  g_gl.BindRenderbuffer(GL_RENDERBUFFER, t->renderbuffer);
  g_gl.RenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH24_STENCIL8, w, h);
  g_gl.BindRenderbuffer(GL_RENDERBUFFER, 0);
  if (glGetError() == GL_NO_ERROR && gl_check_fbo(&t->framebuffer, t->texture, t->renderbuffer)) {
    g_gl.BindFramebuffer(GL_FRAMEBUFFER, t->framebuffer);
    glDisable(GL_SCISSOR_TEST);
    // glClear obeys the scissor box and the stencil mask, so both are opened up first.
    glStencilMask(0xFF);
    glClearStencil(0);
    glClearDepth(1.0);
    glClear(GL_STENCIL_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    g_gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
    if (glGetError() == GL_NO_ERROR) {
      t->width = w, t->height = h;
      return 1;
    }
  }
  delete_target(*t);
  return 0;
}

// Leaves the scissor test off, the clear values changed and framebuffer 0 bound; callers that rely
// on other settings must set them again.
void fg_clear_depth_target(GLuint framebuffer) {
  g_gl.BindFramebuffer(GL_FRAMEBUFFER, framebuffer);
  glDisable(GL_SCISSOR_TEST);
  glClearColor(0, 0, 0, 0);
  glStencilMask(0xFF);
  glClearStencil(0);
  glClearDepth(1.0);
  glClear(GL_COLOR_BUFFER_BIT | GL_STENCIL_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
  g_gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
  glFlush();
  fg_note_peak(&g_gl_fg_plan.stats, 2);
}

// Rebuilds a target only when its scale or, for the wide one, its width no longer fits. At scale 2
// the first is 2048 by 1024. A return of 0 for the wide target can still leave the first one
// ready.
int fg_ensure_depth_targets(int with_wide) {
  GlFrameGen& f = g_gl_fg;
  const int s = g_glb.vram_scale;
  if (f.depth_vram.scale != s || !f.depth_vram.framebuffer) {
    if (!fg_create_depth_target(&f.depth_vram, 1024 * s, 512 * s)) return 0;
    // Recorded after creation, because fg_create_depth_target zeroes the struct.
    f.depth_vram.scale = s;
    fg_clear_depth_target(f.depth_vram.framebuffer);
  }
  if (!with_wide) return 1;
  const int ww = g_gl_wide.width;
  if (ww <= 0) return 0;
  if (f.depth_wide.framebuffer && f.depth_wide.scale == s && f.depth_wide.wide_width == ww) return 1;
  if (!fg_create_depth_target(&f.depth_wide, ww * s, 512 * s)) return 0;
  f.depth_wide.scale = s, f.depth_wide.wide_width = ww;
  fg_clear_depth_target(f.depth_wide.framebuffer);
  return 1;
}

void fg_delete_depth_targets() {
  delete_target(g_gl_fg.depth_vram);
  delete_target(g_gl_fg.depth_wide);
}

// ---- Reprojection programs ----

namespace {

// Fill pass, choosing by the tag's class in y. Above 2.5 the pixel comes from the previous
// picture, or from the source if there is none; between 0.5 and 2.5 it is discarded, which leaves
// what the target already holds; below that it is copied from the source. The tag image has two
// texels per console pixel in each direction.
const char* const kCompositeFragment = R"(#version 330 core
uniform sampler2D u_src;
uniform sampler2D u_z;
uniform sampler2D u_prev;
uniform vec2 u_zsize;
uniform vec2 u_org;
uniform vec2 u_srcorg;
uniform float u_S;
uniform int u_has_prev;
uniform int u_dbg;
out vec4 frag;
void main() {
  vec2 p = (gl_FragCoord.xy - u_org) / u_S;
  vec4 z = texelFetch(u_z, ivec2(clamp(p * 2.0, vec2(0.0), u_zsize - 1.0)), 0);
  ivec2 t = ivec2(gl_FragCoord.xy - u_org + u_srcorg * u_S);
  if (u_dbg == 2) {
    frag = vec4(z.y != 1.0 ? 1.0 : 0.0, abs(z.y - 2.0) < 0.5 ? 1.0 : 0.0, z.y > 2.5 ? 1.0 : (z.y < 0.5 ? 0.5 : 0.0), 1.0);
    return;
  }
  if (z.y > 2.5) {
    frag = u_has_prev == 1 ? texelFetch(u_prev, t, 0) : texelFetch(u_src, t, 0);
    return;
  }
  if (z.y > 0.5) discard;
  frag = texelFetch(u_src, t, 0);
}
)";

// Draws the tag triangles flat, with w at 1, so v_iz is interpolated linearly across the screen.
// That is correct for an inverse depth, though not for a depth. Class and view are flat, as
// blending two numbers would name a third.
const char* const kClassDepthVertex = R"(#version 330 core
layout(location = 0) in vec4 a_pos;
layout(location = 1) in float a_view;
uniform vec2 u_size;
out float v_iz;
flat out float v_class;
flat out float v_view;
void main() {
  v_iz = a_pos.z;
  v_class = a_pos.w;
  v_view = a_view;
  gl_Position = vec4(a_pos.x / u_size.x * 2.0 - 1.0, a_pos.y / u_size.y * 2.0 - 1.0, 0.0, 1.0);
}
)";

// Writes inverse depth, class and view to x, y and z, the order in which the mesh and composite
// shaders read them.
const char* const kClassDepthFragment = R"(#version 330 core
in float v_iz;
flat in float v_class;
flat in float v_view;
out vec4 frag;
void main() { frag = vec4(v_iz, v_class, v_view, 1.0); }
)";

// Builds the grid from gl_VertexID alone, six vertices to a cell. A cell is bad unless its corners
// share class 1 and one view, have positive inverse depth and lie close in depth: from 1000, up to
// 1064 passes. Good corners are unprojected with their view's centre and distance, moved by its
// three matrix rows and projected again. The floor on Q.z, 16 or a quarter of the old depth, keeps
// the division from blowing up near the eye.
const char* const kMeshVertex = R"(#version 330 core
uniform sampler2D u_z;
uniform vec2 u_zsize;
uniform vec2 u_zs;
uniform vec2 u_grid;
uniform vec2 u_size;
uniform vec2 u_ox;
uniform vec4 u_view[4];
uniform vec4 u_M[12];
out vec2 v_src;
flat out int v_bad;
vec4 texel(vec2 g) { return texelFetch(u_z, ivec2(clamp(g * u_zs, vec2(0.0), u_zsize - 1.0)), 0); }
void main() {
  int cell = gl_VertexID / 6;
  int c = gl_VertexID - cell * 6;
  int cw = int(u_grid.x) - 1;
  vec2 base = vec2(float(cell - (cell / cw) * cw), float(cell / cw));
  vec2 off = c == 0 ? vec2(0.0) : (c == 1 || c == 3) ? vec2(1.0, 0.0) : (c == 2 || c == 5) ? vec2(0.0, 1.0) : vec2(1.0);
  vec4 k0 = texel(base), k1 = texel(base + vec2(1.0, 0.0)), k2 = texel(base + vec2(0.0, 1.0)), k3 = texel(base + vec2(1.0));
  bool bad = k0.y != 1.0 || k1.y != 1.0 || k2.y != 1.0 || k3.y != 1.0 ||
             k0.x <= 0.0 || k1.x <= 0.0 || k2.x <= 0.0 || k3.x <= 0.0 ||
             k0.z != k1.z || k0.z != k2.z || k0.z != k3.z;
  if (!bad) {
    float z0 = 1.0 / k0.x, z1 = 1.0 / k1.x, z2 = 1.0 / k2.x, z3 = 1.0 / k3.x;
    float zmax = max(max(z0, z1), max(z2, z3)), zmin = min(min(z0, z1), min(z2, z3));
    // zmax > zmin * 1.06 + 4, with 1.06 as 53 / 50 so that whole depths compare exactly.
    bad = (zmax - 4.0) * 50.0 > zmin * 53.0;
  }
  vec2 g = base + off;
  vec2 pos = g;
  float depth = 1.0;
  if (!bad) {
    vec4 k = texel(g);
    int view = int(k.z);
    vec4 V = u_view[view];
    float Z = 1.0 / k.x;
    vec2 rel = g - u_ox;
    vec3 P = vec3((rel.x - V.x) * Z / V.z, (rel.y - V.y) * Z / V.z, Z);
    vec4 r0 = u_M[view * 3], r1 = u_M[view * 3 + 1], r2 = u_M[view * 3 + 2];
    vec3 Q = vec3(dot(r0.xyz, P) + r0.w, dot(r1.xyz, P) + r1.w, dot(r2.xyz, P) + r2.w);
    Q.z = max(Q.z, max(16.0, 0.25 * Z));
    pos = vec2(V.z * Q.x / Q.z + V.x, V.z * Q.y / Q.z + V.y) + u_ox;
    depth = clamp(Q.z / 262144.0, 0.0, 1.0);
  }
  v_src = g;
  v_bad = bad ? 1 : 0;
  gl_Position = vec4(pos / u_size * 2.0 - 1.0, depth * 2.0 - 1.0, 1.0);
}
)";

// Fetches the colour at the grid position before the move, so the picture travels with the mesh.
// Bad cells are discarded whole.
const char* const kMeshFragment = R"(#version 330 core
uniform sampler2D u_src;
uniform vec2 u_srcorg;
uniform float u_S;
uniform int u_dbg;
in vec2 v_src;
flat in int v_bad;
out vec4 frag;
void main() {
  if (v_bad != 0) discard;
  if (u_dbg == 1) {
    frag = vec4(fract(v_src / 32.0), 0.5, 1.0);
    return;
  }
  frag = texelFetch(u_src, ivec2((u_srcorg + v_src) * u_S), 0);
}
)";

}  // namespace

int gl_build_reprojection_shaders() {
  GlReprojection& r = g_gl_reproj;
  if (r.composite && r.class_depth && r.mesh) return 1;
  fg_note_peak(&g_gl_fg_plan.stats, 4);
  // A failed build keeps what it made: a later build (reprojection switched on again) links only
  // the programs still missing and makes the vertex arrays once.
  if (!r.composite) r.composite = gl_link_program(kGlIndexTriangleVertex, kCompositeFragment, 0);
  if (!r.class_depth) r.class_depth = gl_link_program(kClassDepthVertex, kClassDepthFragment, 0);
  if (!r.mesh) r.mesh = gl_link_program(kMeshVertex, kMeshFragment, 0);
  static const char* const mesh_names[12] = {"u_z",    "u_zsize", "u_zs",  "u_grid",   "u_size", "u_ox",
                                             "u_view", "u_M",     "u_src", "u_srcorg", "u_S",    "u_dbg"};
  static const char* const comp_names[9] = {"u_src", "u_z",    "u_zsize",    "u_org", "u_srcorg",
                                            "u_S",   "u_prev", "u_has_prev", "u_dbg"};
  // The name order above fixes what each index of mesh_u and composite_u means; reordering one
  // side alone would set the wrong uniforms.
  for (int i = 0; i < 12; ++i) r.mesh_u[i] = r.mesh ? g_gl.GetUniformLocation(r.mesh, mesh_names[i]) : -1;
  for (int i = 0; i < 9; ++i) r.composite_u[i] = r.composite ? g_gl.GetUniformLocation(r.composite, comp_names[i]) : -1;
  r.depth_size = r.class_depth ? g_gl.GetUniformLocation(r.class_depth, "u_size") : -1;
  const char* dbg = env_raw(EnvVar::PSX_RP_DEBUG);
  r.debug = dbg ? std::atoi(dbg) : 0;
  const char* np = env_raw(EnvVar::PSX_RP_NOPREV);
  // Set by a value other than an empty one or "0".
  r.no_prev = np && np[0] && std::strcmp(np, "0") != 0;
  if (!r.vao) {
    g_gl.GenVertexArrays(1, &r.vao);
    g_gl.GenBuffers(1, &r.vbo);
    g_gl.BindVertexArray(r.vao);
    g_gl.BindBuffer(GL_ARRAY_BUFFER, r.vbo);
    // 20 bytes a vertex: four floats for a_pos, then a_view at byte 16.
    g_gl.EnableVertexAttribArray(0);
    g_gl.VertexAttribPointer(0, 4, GL_FLOAT, GL_FALSE, 20, nullptr);
    g_gl.EnableVertexAttribArray(1);
    g_gl.VertexAttribPointer(1, 1, GL_FLOAT, GL_FALSE, 20, reinterpret_cast<const void*>(16));
    g_gl.BindVertexArray(0);
    g_gl.BindBuffer(GL_ARRAY_BUFFER, 0);
  }
  // The core profile needs a vertex array bound even for draws that read no attributes, as the
  // mesh shader does.
  if (!r.empty_vao) g_gl.GenVertexArrays(1, &r.empty_vao);
  if (!r.composite || !r.class_depth || !r.mesh || !g_gl.Uniform4fv) {
    // Falls back to method 0, so a later frame_generation_method(1) counts as a change again.
    g_gl_fg.method = 0;
    return 0;
  }
  return 1;
}

// Needs the context current. Also frees the shared vertex list, the kept pictures and the
// generated frame's target.
void fg_release_gl() {
  GlReprojection& r = g_gl_reproj;
  fg_release_reproject();
  if (r.composite) g_gl.DeleteProgram(r.composite);
  if (r.class_depth) g_gl.DeleteProgram(r.class_depth);
  if (r.mesh) g_gl.DeleteProgram(r.mesh);
  if (r.vbo) g_gl.DeleteBuffers(1, &r.vbo);
  if (r.vao) g_gl.DeleteVertexArrays(1, &r.vao);
  if (r.empty_vao) g_gl.DeleteVertexArrays(1, &r.empty_vao);
  // Zeroed names make gl_build_reprojection_shaders build everything anew and read the debug
  // settings again.
  r = GlReprojection{};
  std::free(g_gl_fg_vertices.floats);
  g_gl_fg_vertices = GlFgVertexList{};
  fg_release_kept();
  gl_release_gen_target();
}
