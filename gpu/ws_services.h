#pragma once
// The widescreen layer's services as the GPU front end and the software renderer read them.
//
// The widescreen layer (per-title site tables, sprite tags, the frame decision) is not part of
// this build. Its answers come from one settings record that starts as "widescreen off" and that
// tests set to stand in for a configured title: the mode, the picture width W, the extra columns
// e, netplay split view and the tag answers. With the record untouched every answer is the one
// the console's own picture needs.
//
// IMPORTANT: emulation thread only.
#include <cstdint>

struct GpuWsSettings {
  // Mode and decision
  int mode;                  // 0 off, 1 X-squash, 2 native wide
  int decide;                // ws_decide: 1 = show the current frame native
  int extra_columns;         // e: extra guest pixels per side in native-wide frames
  int half_width;            // W; 0 = the display width (320 when unknown)
  int squash_num, squash_den;  // squash ratio (1:1 when off)
  // Automatic UI
  int auto_ui;               // configured
  int auto_ui_in_place;      // in-place grouping
  int auto_ui_dense_override;
  // Netplay split view
  int split_view;
  int split_origin_x;        // VRAM x of the local half
  int split_ui;              // split-screen UI switch
  uint32_t split_state_addr; // 0 = none configured
  int split_state_count;     // up to 16
  uint32_t split_state_values[16];
  int left_age, right_age;   // frames since each display half was last a draw area
  // Packet-level configuration
  int split_columns[4];      // the split-column configuration (first value non-zero = set)
  int split_columns_complete;
  uint32_t vb_window_base, vb_window_size;  // guest vertex-buffer window (size 0 = none)
  uint32_t excluded_start, excluded_end;    // excluded packet sources (used when start < end)
  // Per-packet answers of the site and tag tables
  int tagged_site;           // ws_draw_from_tagged_site
  int sprite_tag;            // ws_draw_has_sprite_tag
  int site_record;           // ws_site_record: the packet has a site record this frame
  int frame_native;          // the current frame is drawn native (no wide parameters)
  // Native-wide surfaces pushed by ws_update_surfaces
  int wide_width, wide_margin;
  // Backdrop stretch (debug-server setting)
  int backdrop_stretch_on;   // on at start
  int backdrop_stretch_pct;  // 0 = widen by W / (W - 2m)

  // ---- counts of the calls the GPU makes into the layer (read by tests) ----
  uint32_t frame_resets_full, frame_resets_partial, surface_updates, snapshots, snapshot_restores;
  uint32_t sprite_tag_queries;
};
extern GpuWsSettings g_gpu_ws;

// Back to "widescreen off".
void gpu_ws_settings_reset();

int ws_mode();
int ws_decide();
int ws_extra_columns();
int ws_split_half_width();
int ws_split_view_active();
int ws_split_view_origin_x();
int ws_split_state_matches();
int ws_squash_active();
int ws_draw_from_tagged_site();
int ws_draw_has_sprite_tag();
int ws_site_record(int* side);
// Vertex word: y = bits 16-26, x = bits 0-10, each sign-extended from 11 bits; x is the whole
// signed low half for the hosted game's sprite records.
void ws_vertex_site_offset(uint32_t word, int* x, int* y);
// Non-zero when the packet being completed is one of the hosted game's sprite records: it lies in
// the recorded vertex-buffer window and the word 24 bytes after its start, bit 31 cleared, is one
// of the game's two sprite markers.
int ws_packet_is_sprite_record();
// Non-zero when every corner of the quad lies on its bounding box.
int is_axis_aligned_quad(const int xs[4], const int ys[4]);
// The wide record of the current packet: two extra-column values, then x offset, left clip and
// right margin.
void ws_packet_vertex_record(int out[5]);

// One item of the automatic-UI join.
struct WsUiJoinView {
  uint32_t key;
  int x, w, y, h;
  int anchor, root;
};
// Gives every item a root and an anchor. Dense: each item alone, anchored at W / 2. Otherwise
// items are joined when they overlap horizontally and lie at most 4 pixels apart vertically, or
// share the key and lie at most 24 pixels apart horizontally; a group's anchor is its centre in
// place, else 0, W / 2 or W by the third of W its centre falls in.
void ws_ui_join_groups(WsUiJoinView* items, int count, int W, int dense, int in_place);

// Frame records: full = 1 also drops the decision already taken for the current frame.
void ws_reset_frame_state(int full);
// Pushes the native-wide surface state (width, margin, the buffer to draw into) to the renderer.
void ws_update_surfaces();
void ws_note_draw_area();
// Render-pass checkpoint of the layer's per-frame records.
void ws_snapshot_frame_state();
void gpu_pass_restore_ws();
