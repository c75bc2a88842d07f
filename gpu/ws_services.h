#pragma once
// The widescreen layer's services as the GPU front end and the software renderer read them.
//
// The mode, the decision, split view, site records and the wide surfaces are the widescreen
// layer's own (geometry/widescreen_*.h), as are the sprite tags. The rest comes from one settings
// record, GpuWsSettings, that starts as "widescreen off": the debug server sets its backdrop stretch
// (ws_commands.cpp); the vertex-buffer window, the split-column configuration, the excluded source
// range and the automatic UI's dense override and split-screen switch have no setter in the program,
// and tests set them to stand in for a configured title. With those untouched every answer is the
// one the console's own picture needs.
//
// IMPORTANT: emulation thread only.
#include <cstdint>

#include "geometry/widescreen_frame.h"
#include "geometry/widescreen_mode.h"
#include "geometry/widescreen_sites.h"
#include "geometry/widescreen_tags.h"
#include "gpu/ws_place.h"

struct GpuWsSettings {
  // Automatic UI
  int auto_ui_dense_override;
  // Netplay split view
  int split_ui;              // split-screen UI switch
  // Packet-level configuration
  int split_columns[4];      // the split-column configuration (first value non-zero = set)
  int split_columns_complete;
  uint32_t vb_window_base, vb_window_size;  // guest vertex-buffer window (size 0 = none)
  uint32_t excluded_start, excluded_end;    // excluded packet sources (used when start < end)
  // Backdrop stretch (debug-server setting)
  int backdrop_stretch_on;   // on at start
  int backdrop_stretch_pct;  // 0 = widen by W / (W - 2m)
  int backdrop_stretch_thresh, backdrop_stretch_mode;
  int debug_stretch_pct;     // the debug classification's stretch percent
};
extern GpuWsSettings g_gpu_ws;

// Backdrop-stretch results of the last whole frame of draws into a native-wide surface: the
// primitives drawn there ("prims"), those the stretch widened ("applied") and the key (VRAM base
// column) of the surface drawn last. Counted by the thread that draws (the OpenGL render thread
// too: the words are atomic) with that thread's frame number; read by the debug server.
struct WsStretchFrame {
  uint32_t applied, prims;
  int32_t base;
};
void ws_stretch_count(uint32_t frame, bool stretched, int base);
WsStretchFrame ws_stretch_last_frame();

// Back to "widescreen off".
void gpu_ws_settings_reset();

// Vertex word: y = bits 16-26, x = bits 0-10, each sign-extended from 11 bits; x is the whole
// signed low half for the hosted game's sprite records.
void ws_vertex_site_offset(uint32_t word, int* x, int* y);
// Non-zero when the packet being completed is one of the hosted game's sprite records: it lies in
// the recorded vertex-buffer window and the word 24 bytes after its start, bit 31 cleared, is one
// of the game's two sprite markers.
int ws_packet_is_sprite_record();
// The wide record of the current packet: two extra-column values, then x offset, left clip and
// right margin (the wide view of ws_place.h).
void ws_packet_vertex_record(int out[5]);

