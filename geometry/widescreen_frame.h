#pragma once
// Per-packet and per-frame widescreen services of the GPU front end: reading a packet back from
// guest memory, the packet site records, the 3D gate, the per-frame GTE vertex count, the split
// halves seen in the draw area, per-vertex depth weights and the sorted UI range lookup.
// Emulation thread only.
#include <cstdint>

// The key of a guest word in RAM or the allocated extra heap; 0 for any other address.
uint32_t ws_packet_key(uint32_t address);
// FNV-1a over a packet's words (low byte first), finished with the word count.
uint64_t ws_packet_hash(const uint32_t* words, uint32_t count);

// 1 and the packet's words when `address` holds a whole GP0 packet (opcode 0x20 or above, at most
// 12 words, inside RAM or the allocated extra heap); else 0. Reads have no side effects.
int read_gpu_packet_words(uint32_t address, uint32_t words[12], uint32_t* out_count);

// ---- packet site records ---------------------------------------------------------------------------
struct SiteRecord {
  uint32_t key;
  uint32_t frame;
  uint8_t side;   // 255 for a negative side, else 0 or 1
  uint8_t valid;
  uint32_t word_count;
  uint64_t hash;
};
constexpr int kSiteRecordSlots = 4096;

// Records the packet at `address` for this frame (the mod interface's writer). Returns the record,
// or null when the packet cannot be read or no slot is free.
SiteRecord* ws_site_record_write(uint32_t address, int side);
// 1 and the record's side when the current GP0 packet has a fresh record with the same words.
int ws_site_record(int* side);
struct SiteRecordStats {
  uint64_t hit, stale, guard_mismatch;
  uint32_t last_hit_frame;
};
SiteRecordStats ws_site_record_stats();

// ---- frame gates ---------------------------------------------------------------------------------------
int ws_3d_gate();
void ws_count_gte_vertices(uint32_t n);
uint32_t ws_last_3d_frame();           // last frame with 48 or more GTE vertices
uint32_t ws_last_3d_run_frame();       // second of two consecutive such frames
uint32_t ws_last_gte_game_frame();
uint32_t ws_gte_vertices_previous_frame();
uint32_t ws_last_sprite_tag_frame();
void ws_note_sprite_tag_frame();

// After GP0 E3/E4: which half of a split picture the draw area covers.
void gpu_note_draw_area();
int ws_left_half_drawn();
int ws_right_half_drawn();
// The VBlank's share: clears both flags for the next frame.
void ws_clear_half_flags();

// Perspective weights of a textured triangle of the current packet (indices of its vertex words).
void pgxp_submit_triangle_depths(int i0, int i1, int i2);
struct TexCorrectionStats {
  uint64_t attempts, armed, no_correction, no_source, no_depth;
};
TexCorrectionStats ws_texcorr_stats();

// What the GPU front end reads before a textured triangle: with texture correction off and no
// weights of an earlier triangle left in the renderer, the triangle is only counted (as an attempt
// without correction) and the call is saved.
struct TexCorrectionGate {
  int on;            // the switch (gpu_set_texture_correction)
  int armed;         // the renderer holds weights of an earlier triangle
  uint64_t skipped;  // triangles counted here
};
extern TexCorrectionGate g_texcorr_gate;
inline void ws_textured_triangle_depths(int i0, int i1, int i2) {
  if (g_texcorr_gate.on | g_texcorr_gate.armed)
    pgxp_submit_triangle_depths(i0, i1, i2);
  else
    ++g_texcorr_gate.skipped;
}

int is_axis_aligned_quad(const int xs[4], const int ys[4]);

// UI range records (written by the automatic-UI classification): the first field is the key.
struct UiRangeRecord {
  uint32_t key;
  int32_t x0, x1, y0, y1;
  int32_t side;
};
constexpr int kUiRangeCap = 256;
struct UiRangeTable {
  UiRangeRecord rec[kUiRangeCap];
  uint32_t count;
  uint32_t version;
};
extern UiRangeTable g_ui_ranges;
const UiRangeRecord* ws_sorted_range_order(uint32_t key);

// GPU reset (full = 1) or state load (full = 0): see widescreen_frame.cpp.
void ws_reset_frame_state(int full);
// Render passes: the records and marks are saved before a pass and put back after it.
void ws_snapshot_frame_state();
void gpu_pass_restore_ws();
// Everything back to start-up values (tests).
void ws_frame_state_reset();
