#pragma once
// Precise-geometry draw support and the back end's switches and statistics: seam expansion of
// triangles with re-derived attributes, the depth-test passes, the far-fill test, lines as quads,
// the triangle log, the depth-clear step, and the small operations the host and the debug server
// use outside the operations table.
//
// IMPORTANT: the drawing helpers run on the thread that owns the GL context (the render thread in
// threaded mode). The switches' setters store plain values and take no synchronisation of their
// own: the settings set them before the first frame, the debug server between requests.
#include <cstdint>
#include <cstdio>

#include "render_gl/gl_funcs.h"

struct GlFlatVertex;

// Switches, counters and depth-clear bookkeeping (initial values at program start).
struct GlPgxpState {
  int depth;           // far-fill primitives take part in the depth-tested colour pass
  int color_persp;     // precise 3D vertices carry perspective-correct colour
  int seam;            // 0..2
  int any;             // depth, colour perspective, seam or bloom-source marking is on
  float clear_threshold;
  int clear_request;
  int clear_reason;    // 0..4
  int depth_in_use;
  float last_mean;
  int texwin_batching;
  int wide_fast;
  int post_aa;         // 0 off, 1 fxaa, 2 fxaa_hq
  int bloom_marking;   // bloom-source marking: an active post effect reads the mask
  uint64_t wide_recoveries, far_fills, depth_clears, clears_by_reason[5], seam_expansions;
  uint64_t textured_flushes, textured_breaks[8];
  uint64_t post_aa_passes;
};
extern GlPgxpState g_gl_pgxp;

// ---- Geometry helpers ----

// Expansion distance in native pixels (0 = none) for the seam mode at the VRAM surface scale.
float gl_seam_width();
// Moves the triangle's edges outward by d. M row k: barycentric coordinates of new vertex k in
// the unexpanded triangle. 1 expanded, 0 left alone (degenerate or d <= 0).
int gl_seam_expand(float x[3], float y[3], float m[3][3], float d);
void gl_rederive_persp_weights(const float m[3][3], float w[3]);
// Depth modes: 0 none, 1 depth-tested colour pass, 2 depth clear. `textured` picks the program.
void gl_depth_pass_begin(int mode, int textured);
void gl_depth_pass_end(int mode, int textured, int count);
// 1 when an opaque primitive (blend < 0) lies wholly at or beyond the far-fill threshold.
int gl_is_far_fill(int blend);
// A one-pixel-thick quad (six vertices) covering the line from p0 to p1 and half a pixel past
// each end point.
void gl_line_to_quad(const GlFlatVertex& p0, const GlFlatVertex& p1, GlFlatVertex out[6]);
// The open triangle log, or null (switched on while "<path>.on" exists).
FILE* gl_tri_log_file();

// Environment settings, read once.
float gl_pgxp_seam_px();
float gl_pgxp_depth_tol();
float gl_pgxp_depth_near();
// Parsers of the three texts (null = unset).
float gl_parse_seam_px(const char* text);
float gl_parse_depth_tol(const char* text);
float gl_parse_depth_near(const char* text);

// The depth-clear step before a far-fill primitive with these precise depths.
void gl_depth_clear_step(const float z[3]);
// Requests a depth clear for `reason` (1..4 only while depth is in use; 0 always).
void gl_request_depth_clear(int reason);

// ---- Operations outside the table ----
int set_pgxp_depth(int on);
int gl_get_pgxp_depth();
int set_pgxp_color_perspective(int on);
int gl_get_pgxp_color_perspective();
int set_pgxp_seam(int mode);
int gl_get_pgxp_seam();
int gl_pgxp_any();
void set_pgxp_depth_threshold(float t);
void pgxp_depth_clear_reasons(uint64_t out[5]);
void pgxp_render_stats(uint64_t* far_fills, uint64_t* clears, uint64_t* seams);
int set_texture_window_batching(int on);
int gl_get_texture_window_batching();
struct GlBatchDiag {
  uint64_t textured_flushes;
  uint64_t breaks[8];
};
void batch_diag(GlBatchDiag* out);
int set_wide_fast(int on);
int gl_get_wide_fast();
uint64_t wide_triangle_recovery_count();
int post_aa(unsigned mode);
int get_post_aa();
uint64_t post_aa_stats();
float gl_post_aa_gpu_us();

// Coherence event log: the last 65,536 events.
struct GlCohEvent {
  uint32_t frame;
  uint8_t kind;  // 1 flush, 2 fill, 3 copy_src, 4 copy, 5 draw, 6 pack, 7 ensure, 8 present, 9 upload, 10 peek, 11 diff
  int16_t x0, y0, x1, y1;
};
void gl_coh_log(int kind, int x0, int y0, int x1, int y1);
const char* gl_coh_kind_name(int kind);
uint64_t coh_total();
int coh_get(uint64_t index, GlCohEvent* out);
struct GlUploadStats {
  uint64_t flush_calls, rects, pixels, convert_ns, upload_ns, draw_ns;
};
void gl_upload_stats_get(GlUploadStats* out);
