#pragma once
// Widescreen placement of the current GP0 packet's 2D content and the wide drawing path's limits.
//
// Every operation edits guest screen coordinates (before the draw offset) of the packet the front
// end is running (g_gpu.gp0_cmd_buf, its source address and word count) and does nothing in
// mode 0: squash mode (1) squashes 2D elements toward an anchor so they keep their shape once the
// picture is stretched; native wide mode (2) moves HUD elements into the side areas, stretches
// full-screen backdrops, and widens the clip range by the extra columns.
//
// IMPORTANT: emulation thread only.
#include <cstddef>
#include <cstdint>

// ---- classification -------------------------------------------------------------------------
// 2 textured polygon under nw_textured_edges, 1 a tagged 2D element (or every draw under
// nw_phase_backdrop) while no polygon was drawn this frame, else 0.
int ws_draw_has_sprite_tag();
// The debug server's classification of draws (0 off): 1 source address in lo..hi (lo < hi),
// 2 textured with word 2's upper half equal to `value`, 3 textured with bits 0-8 of word 4's upper
// half equal to those of `value`, 4 tagged, 5 textured and untagged, 6 textured, 7 every draw,
// 8 untextured; another mode matches nothing. It replaces the classification while set.
void ws_set_debug_classification(int mode, uint32_t lo, uint32_t hi, uint32_t value);
void ws_get_debug_classification(int* mode, uint32_t* lo, uint32_t* hi, uint32_t* value);
// The front end's polygon-seen flag of the current frame (set for every polygon it runs).
void ws_note_polygon_drawn();
// Lowest and highest guest source address of this frame's packets (debug server).
void ws_packet_source_range(uint32_t* lo, uint32_t* hi);
// The same range over the packets the sprite-tag test took for backdrop (tagged) this frame.
void ws_backdrop_source_range(uint32_t* lo, uint32_t* hi);
// An opaque black primitive at most two pixels wide on the centre line of a split picture, top
// to bottom: the split-screen divider, drawn as it stands.
int ws_spans_display_centre(int x0, int y0, int x1, int y1, uint32_t colour, int semi_transparent);

// ---- squash mode -----------------------------------------------------------------------------------
// New width (0 = not handled) of a sprite or rectangle squashed toward its anchor; writes x.
int ws_squash_sprite(int* x, int y, int w, int h);
// Automatic UI squash of a rectangle by its UI group; 1 when handled.
int ws_squash_rect(int* x, int* y, int* w, int* h);
void ws_squash_polygon(int xs[3], int ys[3]);
// A quad a mod gave a scale (ws_set_quad_scale): its x values spread from its horizontal centre by
// that scale.
void ws_scale_tagged_quad(int xs[4]);
void ws_adjust_quad_pair(int xs[4], int ys[4]);

// ---- native wide mode ---------------------------------------------------------------------------
// Horizontal shift of a HUD element spanning min_x .. min_x + width.
int ws_site_shift(int min_x, int width);
void ws_shift_rect(int xs[2]);
void ws_shift_triangle(int xs[3]);
void ws_shift_vertices(int xs[4]);
void ws_widen_fullscreen_rect(int* x, int y, int* w, int h);
void ws_widen_edges(int xs[4], int ys[4]);

// ---- wide drawing path ------------------------------------------------------------------------------
// Left extra, right extra, shift, left and right padding.
void ws_wide_view(int out[5]);
// The horizontal clip range of the current draw: the draw area, widened by the extra columns on
// both sides in a widened mode-2 frame that draws into the shown picture.
void ws_wide_clip_x(int* out_left, int* out_right);
// The triangle's (rectangle's) bounding box lies wholly outside the wide clip rectangle; VRAM
// coordinates (draw offset added).
int ws_outside_wide_clip(const int xs[3], const int ys[3]);
int ws_rect_outside_wide_clip(int x, int y, int w, int h);
// 1 drop, 0 keep: the triangle of vertices i, 1 and j of the current polygon reaches the console's
// 1024 x 512 limit, and is not rescued by precise vertices on the OpenGL path.
int ws_fits_primitive_limits(const int xs[4], const int ys[4], int i, int j);
// The OpenGL projected-polygon path drew the current textured polygon (the caller then draws
// nothing): with projection correction on in a widened native-wide frame on the OpenGL renderer,
// when every vertex word has a projection record and one of them lies at a depth not below half
// the projection distance or sits at the 11-bit clamp.
int ws_precise_wide_draw();
// Per triangle of the current polygon (packet word indices of its three vertex words, and the x, y
// the caller draws, draw offset and placement included): hands the renderer the triangle's precise
// vertices (geometry correction, and in a widened frame with projection correction the precise x
// of a vertex clamped at -1024 or 1023), or tells it there are none. On the OpenGL renderer it
// first keeps the vertex cache allocated exactly while frame generation is on and then hands the
// back end the triangle's vertex capture: per vertex the cache record of its packed screen
// position (id, view-space x, y, z and projection distance; all 0 when none is found) and the
// x, y drawn. The OpenGL back end's widescreen state and perspective weights are not part of this
// build's back ends.
void ws_wide_polygon(int i0, int i1, int i2, const int xs[3], const int ys[3]);

// ---- debug server ------------------------------------------------------------------------------------
struct WsPlaceCounters {
  uint64_t transforms;          // elements the UI squash moved
  uint64_t precise_wide_draws;  // polygons drawn through the OpenGL projected-polygon path
};
WsPlaceCounters ws_place_counters();
// The auto-UI state as JSON members (no braces), cut to `size` and always closed; returns the
// length written.
int ws_auto_ui_json(char* buf, size_t size);
// Back to start-up values (tests).
void ws_place_reset();
