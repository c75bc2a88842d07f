// Packet site records and frame gates (see widescreen_frame.h).
#include "geometry/widescreen_frame.h"
#include "geometry/geom_pass_internal.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "config/env_table.h"
#include "core/bus.h"
#include "geometry/display_geometry.h"
#include "geometry/widescreen_mode.h"
#include "geometry/pgxp.h"
#include "gpu/gpu_introspect.h"
#include "geometry/widescreen_sites.h"
#include "geometry/widescreen_tags.h"
#include "gpu/gpu_state.h"
#include "gpu/renderer.h"

// Recognises tagged GPU packets when they are drawn and keeps the per-frame evidence behind the
// widescreen gates. ws_site_record_write stores a hash of a packet in guest memory, and
// ws_site_record later compares it with the words in the GP0 buffer. Vertex counts and sprite tags
// leave frame marks that ws_3d_gate reads, while draw-area changes set the half-screen flags.
// Nearly all of this lives in g_fs, which can be saved and restored around render passes. UI
// ranges are kept apart and searched through a sorted index.
UiRangeTable g_ui_ranges;

namespace {

constexpr uint64_t kHashBasis = 0x14650FB0739D0383ull;
constexpr uint64_t kHashPrime = 0x100000001B3ull;

// Ages are taken as unsigned differences from the current frame, so they stay right when the frame
// counter wraps.
struct FrameMarks {
  uint32_t last_counted;       // frame of the running vertex count
  uint32_t count, prev_count;
  uint32_t gte_game_frame, last_3d_frame, run_frame, sprite_tag_frame;
};

// Must stay trivially copyable, because it is cleared with memset and its records are copied with
// memcpy.
struct FrameState {
  SiteRecord records[kSiteRecordSlots];
  SiteRecordStats stats;
  FrameMarks marks;
  uint8_t left_half, right_half;
  uint16_t remembered_w, remembered_h;
  int force_2d;  // -1 not read
  TexCorrectionStats texcorr;
};

FrameState g_fs;
FrameState g_fs_saved;  // render-pass checkpoint (records and marks)

// Puts the marks 1000 frames back, outside the 2- and 45-frame windows of ws_3d_gate. With f = 0 a
// mark becomes 0xFFFFFC18, and f minus the mark is still 1000.
void marks_to_past(uint32_t f) {
  g_fs.marks.last_counted = (uint32_t)-1;
  g_fs.marks.count = g_fs.marks.prev_count = 0;
  g_fs.marks.gte_game_frame = g_fs.marks.last_3d_frame = g_fs.marks.run_frame = g_fs.marks.sprite_tag_frame =
      f - 1000;
}

// Runs during static initialisation, since zeroed marks would look recent at frame 0 and a zero
// force_2d would pass for a value already read.
struct Init {
  Init() {
    marks_to_past(0);
    g_fs.force_2d = -1;
  }
} s_init;

// The four bytes at `address` lie in RAM or in the allocated extra heap.
bool packet_range_ok(uint32_t address) {
  if (address & 3) return false;
  // The mask removes the segment bits, so mirrors of one RAM word compare alike. With 2 MB of RAM,
  // 0x801FFFFC becomes 0x1FFFFC, the last word accepted.
  if ((address & 0x1FFFFFFFu) > bus_ram_size() - 4) return extra_heap_contains(address, 4) != 0;
  return true;
}

// Expects an address that passed packet_range_ok, so whatever lies beyond RAM here belongs to the
// extra heap.
uint32_t peek(uint32_t address) {
  uint32_t v = 0;
  if ((address & 0x1FFFFFFFu) <= bus_ram_size() - 4) {
    bus_peek32(address & 0x1FFFFFFFu, &v);
    return v;
  }
  return bus_read32(address);  // the extra heap is plain memory
}

// The mask works as a modulo only while kSiteRecordSlots is a power of two.
uint32_t home_slot(uint32_t key) { return (key >> 2) & (kSiteRecordSlots - 1); }

int force_2d_env() {
  if (g_fs.force_2d < 0) {
    g_fs.force_2d = env_flag(EnvVar::PSX_WS_FORCE_2D) ? 1 : 0;
  }
  return g_fs.force_2d;
}

}  // namespace

// Zero means "no key", and both record functions give up on it.
uint32_t ws_packet_key(uint32_t address) {
  const uint32_t p = address & 0x1FFFFFFFu;
  if (address > 0xBFFFFFFFu) return 0;
  if (p > bus_ram_size() - 4 && !extra_heap_contains(address & ~3u, 4)) return 0;
  return bus_word_offset(address);
}

// Hashes each word byte by byte, lowest byte first, then mixes in the count. Writer and reader
// must both use this function, or no record would match.
uint64_t ws_packet_hash(const uint32_t* words, uint32_t count) {
  uint64_t h = kHashBasis;
  for (uint32_t i = 0; i < count; ++i)
    for (int b = 0; b < 4; ++b) {
      h ^= (words[i] >> (8 * b)) & 0xFF;
      h *= kHashPrime;
    }
  return (count ^ h) * kHashPrime;
}

// Returns 0 for an opcode below 0x20 or a length outside 1 to 12. The outputs are written only
// after every word has passed the range check, so a failure leaves them untouched.
int read_gpu_packet_words(uint32_t address, uint32_t words[12], uint32_t* out_count) {
  if (!packet_range_ok(address)) return 0;
  const uint32_t w0 = peek(address);
  const uint32_t op = w0 >> 24;
  if (op < 0x20) return 0;
  const int n = gp0_word_count(op);
  if (n <= 0 || n > 12) return 0;
  for (int i = 1; i < n; ++i)
    if (!packet_range_ok(address + 4u * (uint32_t)i)) return 0;
  words[0] = w0;
  for (int i = 1; i < n; ++i) words[i] = peek(address + 4u * (uint32_t)i);
  if (out_count) *out_count = (uint32_t)n;
  return 1;
}

// ---- site records -------------------------------------------------------------------------------------
SiteRecord* ws_site_record_write(uint32_t address, int side) {
  uint32_t words[12], n = 0;
  if (!read_gpu_packet_words(address, words, &n)) return nullptr;
  const uint32_t key = ws_packet_key(address);
  if (!key) return nullptr;
  const uint32_t f = ws_frame();
  const uint32_t home = home_slot(key);
  SiteRecord* slot = nullptr;
  // Probes up to eight slots from the home slot, wrapping at the table end, and takes the first
  // that is unused or already holds this key.
  for (uint32_t i = 0; i < 8 && !slot; ++i) {
    SiteRecord& r = g_fs.records[(home + i) & (kSiteRecordSlots - 1)];
    if (!r.valid || r.key == key) slot = &r;
  }
  // With all eight taken by other keys, a record more than two frames old is replaced, the last
  // such one in probe order. If there is none, the home slot is overwritten even though it is
  // fresh.
  if (!slot) {
    for (uint32_t i = 1; i < 8; ++i) {
      SiteRecord& r = g_fs.records[(home + i) & (kSiteRecordSlots - 1)];
      if (f - r.frame > 2) slot = &r;
    }
    if (!slot) slot = &g_fs.records[home];
  }
  *slot = SiteRecord{key, f, (uint8_t)(side < 0 ? 255 : (side ? 1 : 0)), 1, n, ws_packet_hash(words, n)};
  return slot;
}

int ws_site_record(int* side) {
  const uint32_t src = g_gpu.gp0_cmd_source_addr;
  const uint32_t n = g_gpu.gp0_words_needed;
  // The source value 0xFFFFFFFF means the command has no memory address, so no record can belong
  // to it.
  if (src == 0xFFFFFFFFu || n < 1 || n > 12 || (src & 3)) return 0;
  if ((src & 0x1FFFFFFFu) > bus_ram_size() - 4 && !extra_heap_contains(src, 4)) return 0;
  const uint32_t key = ws_packet_key(src);
  if (!key) return 0;
  const uint32_t home = home_slot(key);
  const SiteRecord* rec = nullptr;
  for (uint32_t i = 0; i < 8 && !rec; ++i) {
    const SiteRecord& r = g_fs.records[(home + i) & (kSiteRecordSlots - 1)];
    if (r.valid && r.key == key) rec = &r;
  }
  if (!rec) return 0;
  const uint32_t f = ws_frame();
  // The signed test rejects records from a later frame than the current one. A record written in
  // frame 100 is accepted through frame 102 and stale from 103.
  if ((int32_t)(rec->frame - f) > 0 || f - rec->frame > 2) {
    ++g_fs.stats.stale;
    return 0;
  }
  // The address alone is not enough, since a packet buffer may be refilled with another primitive.
  // The length and hash must also match the words the GPU received.
  if (rec->word_count == n && rec->hash == ws_packet_hash(g_gpu.gp0_cmd_buf, n)) {
    ++g_fs.stats.hit;
    g_fs.stats.last_hit_frame = f;
    // Undoes the storage form of a negative side, which the writer keeps as 255.
    if (side) *side = rec->side == 255 ? -1 : rec->side;
    return 1;
  }
  ++g_fs.stats.guard_mismatch;
  return 0;
}

SiteRecordStats ws_site_record_stats() { return g_fs.stats; }

// ---- frame gates -------------------------------------------------------------------------------------------
int ws_3d_gate() {
  const uint32_t f = ws_frame();
  if (ws_mode() == 2 && ws_gate_callback() && ws_gate_callback()()) return 1;
  if (ws_split_enabled() && ws_split_native() && ws_left_view_age() <= 8 && ws_right_view_age() <= 8 &&
      ws_split_state_matches())
    return 1;
  int configured = 0;
  const int matches = ws_gameplay_state_matches(&configured);
  // A configured gameplay state settles the answer either way, so the frame marks below count only
  // without one.
  if (configured) return matches;
  if (force_2d_env() || ws_full_2d()) return 1;
  // The mark holds the gate for 45 frames: set in frame 100, it still answers 1 in frame 145.
  if (ws_gte_game_mode() && f - g_fs.marks.gte_game_frame <= 45) return 1;
  return f - g_fs.marks.sprite_tag_frame <= 2 ? 1 : 0;
}

void ws_count_gte_vertices(uint32_t n) {
  const uint32_t f = ws_frame();
  FrameMarks& m = g_fs.marks;
  if (m.last_counted != f) {
    // The old count is carried over only from the directly preceding frame; after a gap the
    // previous count is 0.
    m.prev_count = m.last_counted == f - 1 ? m.count : 0;
    m.last_counted = f;
    m.count = 0;
  }
  m.count += n;
  if (ws_gte_game_mode()) {
    // In GTE game mode three vertices in a frame are enough to refresh its mark, while the 3D mark
    // below needs 48.
    if (m.count < 3) return;
    m.gte_game_frame = f;
  }
  if (m.count < 48 || m.last_3d_frame == f) return;
  // Must run before last_3d_frame is updated. If frames 10 and 11 both reach 48 vertices,
  // run_frame becomes 11.
  if (m.last_3d_frame == f - 1) m.run_frame = f;
  m.last_3d_frame = f;
}

uint32_t ws_last_3d_frame() { return g_fs.marks.last_3d_frame; }
uint32_t ws_last_3d_run_frame() { return g_fs.marks.run_frame; }
uint32_t ws_last_gte_game_frame() { return g_fs.marks.gte_game_frame; }
uint32_t ws_gte_vertices_previous_frame() { return g_fs.marks.prev_count; }
uint32_t ws_last_sprite_tag_frame() { return g_fs.marks.sprite_tag_frame; }
void ws_note_sprite_tag_frame() { g_fs.marks.sprite_tag_frame = ws_frame(); }

void gpu_note_draw_area() {
  static const int kWidth[4] = {256, 320, 512, 640};
  static const int kDiv[4] = {10, 8, 5, 4};
  const int x1 = (int)g_gpu.h_display_x1, x2 = (int)g_gpu.h_display_x2;
  int W;
  if (g_gpu.hres2) {
    // Adding 2 and clearing the low two bits rounds the width to a multiple of 4. In the other
    // branch, a span of 2560 with divisor 8 gives 320.
    W = x1 < x2 ? (((x2 - x1) / 7 + 2) & ~3) : 368;
  } else {
    const int h = (int)(g_gpu.hres1 & 3);
    W = x1 < x2 ? (((x2 - x1) / kDiv[h] + 2) & ~3) : kWidth[h];
  }
  if (W == 0) W = 4;
  const int placed = W < 640 ? W : 640;
  int H;
  int y1 = (int)g_gpu.v_display_y1, y2 = (int)g_gpu.v_display_y2;
  if (y1 >= y2) {
    H = 240;
  } else {
    const int lo = g_gpu.video_mode ? 20 : 16, hi = g_gpu.video_mode ? 308 : 256;
    y1 = std::clamp(y1, lo, hi);
    y2 = std::clamp(y2, lo, hi);
    H = y2 - y1 > 0 ? y2 - y1 : 0;
  }
  if (g_gpu.vertical_interlace && g_gpu.vres) H *= 2;
  const int Hc = H < 512 ? H : 512;
  const int sx = (int)g_gpu.display_area_x, sy = (int)g_gpu.display_area_y;
  const int left = (int)g_gpu.draw_area_left, right = (int)g_gpu.draw_area_right;
  const int top = (int)g_gpu.draw_area_top, bottom = (int)g_gpu.draw_area_bottom;
  // Blanked, small, odd-width or out-of-VRAM displays and empty draw areas leave the flags and the
  // remembered size alone.
  if (g_gpu.display_disabled || W <= 255 || H <= 127 || (placed & 1) || g_gpu.display_depth ||
      sx + placed > 1024 || sy + Hc > 512 || left >= right || top >= bottom)
    return;
  const int t = W <= 287 ? 8 : W / 32;
  const int c = sx + placed / 2;
  // Flags gathered at another display size say nothing about this one, so a size change drops
  // them.
  if (g_fs.remembered_w && (g_fs.remembered_w != placed || g_fs.remembered_h != Hc))
    g_fs.left_half = g_fs.right_half = 0;
  g_fs.remembered_w = (uint16_t)placed;
  g_fs.remembered_h = (uint16_t)Hc;
  // For a 320-wide display at x 0, t is 10 and c is 160. The left half needs left <= 10 and right
  // from 149 to 169; the right half needs left from 150 to 170 and right >= 309. The flags
  // accumulate over calls until cleared.
  if (sx + t >= left && c - 1 - t <= right && c - 1 + t >= right) g_fs.left_half = 1;
  if (c - t <= left && c + t >= left && sx + placed - 1 - t <= right) g_fs.right_half = 1;
}

int ws_left_half_drawn() { return g_fs.left_half; }
int ws_right_half_drawn() { return g_fs.right_half; }
void ws_clear_half_flags() { g_fs.left_half = g_fs.right_half = 0; }

// ---- perspective weights ------------------------------------------------------------------------------------
TexCorrectionGate g_texcorr_gate;

void pgxp_submit_triangle_depths(int i0, int i1, int i2) {
  ++g_fs.texcorr.attempts;
  if (!g_texcorr_gate.on) {
    ++g_fs.texcorr.no_correction;
    if (g_texcorr_gate.armed) renderer_set_perspective_weights(0, 0.f, 0.f, 0.f);
    g_texcorr_gate.armed = 0;
    return;
  }
  // The previous triangle's weights are dropped before the lookups, so the early returns below
  // cannot leave them in force.
  renderer_set_perspective_weights(0, 0.f, 0.f, 0.f);
  g_texcorr_gate.armed = 0;
  const uint32_t src = g_gpu.gp0_cmd_source_addr;
  if (src == 0xFFFFFFFFu) {
    ++g_fs.texcorr.no_source;
    return;
  }
  const int idx[3] = {i0, i1, i2};
  float inv[3];
  for (int k = 0; k < 3; ++k) {
    int32_t x16 = 0, y16 = 0;
    uint16_t z = 0;
    const uint32_t word = idx[k] >= 0 && idx[k] < 16 ? g_gpu.gp0_cmd_buf[idx[k]] : 0;
    // One vertex without a depth, or with depth 0, cancels the whole triangle; this also keeps the
    // division below from dividing by zero.
    if (!lookup_precise_depth(src + 4u * (uint32_t)idx[k], word, &x16, &y16, &z) || z == 0) {
      ++g_fs.texcorr.no_depth;
      return;
    }
    inv[k] = 1.f / float(z);
  }
  const float m = std::max(inv[0], std::max(inv[1], inv[2]));
  if (m <= 0.f) {
    ++g_fs.texcorr.no_depth;
    return;
  }
  ++g_fs.texcorr.armed;
  // Scaling by the largest inverse keeps the ratios and makes the nearest vertex 1. Depths 100,
  // 200 and 400 give 1, 0.5 and 0.25.
  renderer_set_perspective_weights(1, inv[0] / m, inv[1] / m, inv[2] / m);
  g_texcorr_gate.armed = 1;
}

TexCorrectionStats ws_texcorr_stats() {
  TexCorrectionStats st = g_fs.texcorr;
  // The gate's skipped count is added to a copy, so repeated calls do not add it twice.
  st.attempts += g_texcorr_gate.skipped;
  st.no_correction += g_texcorr_gate.skipped;
  return st;
}

int is_axis_aligned_quad(const int xs[4], const int ys[4]) {
  int lo_x = xs[0], hi_x = xs[0], lo_y = ys[0], hi_y = ys[0];
  for (int i = 1; i < 4; ++i) {
    lo_x = std::min(lo_x, xs[i]);
    hi_x = std::max(hi_x, xs[i]);
    lo_y = std::min(lo_y, ys[i]);
    hi_y = std::max(hi_y, ys[i]);
  }
  if (lo_x == hi_x || lo_y == hi_y) return 0;
  int corners = 0;
  for (int i = 0; i < 4; ++i) {
    if ((xs[i] != lo_x && xs[i] != hi_x) || (ys[i] != lo_y && ys[i] != hi_y)) return 0;
    // Each corner sets its own bit, so a repeated corner leaves one missing and fails. Points
    // (0,0), (8,0), (0,4), (8,4) set 1, 2, 4 and 8, in whatever order they come.
    corners |= 1 << ((xs[i] == hi_x ? 1 : 0) | (ys[i] == hi_y ? 2 : 0));
  }
  return corners == 0xF;
}

// ---- UI range lookup ---------------------------------------------------------------------------------------
namespace {
uint16_t g_range_order[kUiRangeCap];
uint32_t g_range_order_version = 0xFFFFFFFFu, g_range_order_count = 0xFFFFFFFFu;
}  // namespace

const UiRangeRecord* ws_sorted_range_order(uint32_t key) {
  const uint32_t n = g_ui_ranges.count > kUiRangeCap ? kUiRangeCap : g_ui_ranges.count;
  // The order is rebuilt only when the version or count changes, so code that edits keys in place
  // must also change the version.
  if (g_range_order_version != g_ui_ranges.version || g_range_order_count != n) {
    for (uint32_t i = 0; i < n; ++i) g_range_order[i] = (uint16_t)i;
    // The stable sort keeps equal keys in table order, so the search returns the earliest record
    // with that key.
    std::stable_sort(g_range_order, g_range_order + n,
                     [](uint16_t a, uint16_t b) { return g_ui_ranges.rec[a].key < g_ui_ranges.rec[b].key; });
    g_range_order_version = g_ui_ranges.version;
    g_range_order_count = n;
  }
  const uint16_t* it = std::lower_bound(g_range_order, g_range_order + n, key,
                                        [](uint16_t i, uint32_t k) { return g_ui_ranges.rec[i].key < k; });
  if (it == g_range_order + n || g_ui_ranges.rec[*it].key != key) return nullptr;
  return &g_ui_ranges.rec[*it];
}

// ---- resets and render passes ----------------------------------------------------------------------------------
void ws_reset_frame_state(int full) {
  ws_decision_frame_reset(full);
  if (!full) return;
  // Only the records and marks are dropped here; the counters and half-screen flags survive.
  for (SiteRecord& r : g_fs.records) r.valid = 0;
  marks_to_past(ws_frame());
}

void ws_snapshot_frame_state() {
  ws_tags_snapshot();
  std::memcpy(g_fs_saved.records, g_fs.records, sizeof g_fs.records);
  g_fs_saved.marks = g_fs.marks;
}

// Needs an earlier ws_snapshot_frame_state. Statistics and half-screen flags changed since then
// are kept.
void gpu_pass_restore_ws() {
  ws_tags_restore();
  std::memcpy(g_fs.records, g_fs_saved.records, sizeof g_fs.records);
  g_fs.marks = g_fs_saved.marks;
}

void ws_frame_state_reset() {
  ws_tags_reset();
  std::memset(&g_fs, 0, sizeof g_fs);
  marks_to_past(ws_frame());
  // The memset left 0, which would read as "already looked up, off"; -1 makes the environment be
  // read again.
  g_fs.force_2d = -1;
  std::memset(&g_ui_ranges, 0, sizeof g_ui_ranges);
  // The cleared table's version could equal the cached one, so the index is invalidated too.
  g_range_order_version = g_range_order_count = 0xFFFFFFFFu;
}

// ---- render passes ----------------------------------------------------------------------------------------
namespace {
FrameState g_fs_pass;
}  // namespace

// Copies the whole state, counters and flags included, into storage separate from the snapshot.
// There is one level, so a second save replaces the first.
void ws_frame_pass_save() { g_fs_pass = g_fs; }
void ws_frame_pass_restore() { g_fs = g_fs_pass; }
