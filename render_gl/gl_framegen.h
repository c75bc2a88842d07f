#pragma once
// Frame generation in the OpenGL back end: the switches, the capture of what a real frame drew
// (projected vertices recorded by the widescreen code, the records and primitives the render
// thread executes, per view into four capture slots), the planner that runs at every present
// record while frame generation is on (views, flips, breaker, planned count, the real present and
// the generated-frame cycle), its statistics, and the reprojection programs.
//
// The camera solver and the motion predictor (framegen/) and the generated-frame timer are reached
// through a table that tests may replace.
//
// IMPORTANT: everything but the switches and gl_capture_vertices runs on the render thread (or
// with the context after a synchronisation).
#include <cstddef>
#include <cstdint>

#include "framegen/fg_services.h"
#include "render_gl/gl_funcs.h"

// 27 words.
struct CapturedPrimitive {
  uint32_t record;
  uint32_t hash;
  uint32_t ids[3];
  float sx[3], sy[3];
  float coords[9];
  float extra[3];
  int32_t area[4];
};
static_assert(sizeof(CapturedPrimitive) == 27 * 4, "a captured primitive is 27 words");

// The back end's draw state when a capture slot began, put back before its records replay.
struct GlFgDrawState {
  int semi, blend_mode, set_mask, check_mask;
  int window_mask_x, window_mask_y, window_offset_x, window_offset_y;
  int mod_r, mod_g, mod_b, raw;
  int area[4];  // x0, y0, x1, y1 as the drawing-area slot takes them
  int offset[2];
  int wide_params[4];  // active, x shift, left clip, right clip
  int ws_triple[3];    // render option (tagged-site draws), split-view width, wide output
};

struct GlFgSlot {
  GlFgDrawState state;
  int32_t* index;         // per captured primitive: its position in `list`, -1 not kept
  int index_capacity;
  int complete;
  int32_t display[4];  // x, y, w, h of the view the slot recorded
  float wide_width, wide_margin;
  int scale;
  int wide;  // the present of this slot was native-wide
  CapturedPrimitive* prims;
  int prim_count, prim_capacity;
  uint8_t* commands;
  size_t command_used, command_capacity;
  uint32_t* offsets;
  int offset_count, offset_capacity;
  // The primitives reaching into the display, as the camera solver reads them: built when the
  // slot completes, positions relative to the display origin, keyed by their drawing area.
  FgCaptureList list;
};

// A class-depth target: RGBA8 colour with a depth-stencil renderbuffer, made for a scale (and a
// native-wide width).
struct GlFgDepthTarget {
  GLuint texture, renderbuffer, framebuffer;
  int scale, wide_width, width, height;
};

struct GlFrameGen {
  int enabled, forced, method;
  GlFgDepthTarget depth_vram, depth_wide;
  int32_t views[4][4];
  int view_count;
  int current_view;  // -1 none
  int32_t vertex_capture[21];
  int vertex_capture_valid;
  uint64_t vertex_captures;
  int precise_valid;
  int32_t precise[6];
  GlFgSlot slots[4];
  int current_slot, last_complete, before_last;  // -1 none
  int drop_next_capture;
  int views_reset_pending;
  double refresh_hz, vblank_hz;
  uint64_t handoff_ns;  // render-thread swaps and hand-offs, total
  uint64_t swaps;
  double swap_avg_s;    // their moving average
  int timing_requested;
  uint64_t timed_frames, sum_max_ns, sum_cpu_ns, sum_gpu_ns, gpu_timed, discarded;
  double cpu_avg_s, gpu_avg_s;
  uint64_t generated_shown, held_shown;
  uint64_t cost_seq, cost_count, cost_ns;
  uint64_t cost_totals[6];
};
extern GlFrameGen g_gl_fg;

// ---- Switches (producer) ----
void frame_generation(int on);
void frame_generation_method(int method);
int frame_generation_enabled();
int frame_generation_method_get();
// Records the projected vertices of the polygon the widescreen code is drawing (op 38).
void gl_capture_vertices(const int32_t a[3], const int32_t b[9], const int32_t c[3], const int32_t x[3],
                         const int32_t y[3]);
void gl_set_framegen_rates(double display_refresh_hz, double guest_vblank_hz);
int gl_request_frame_timing(int on);
// Real-frame timing is asked for or frame generation is on.
int gl_frame_timing_wanted();
void gl_get_frame_timing(uint64_t* timed, uint64_t* sum_max_ns, uint64_t* sum_cpu_ns, uint64_t* sum_gpu_ns,
                         uint64_t* gpu_timed, uint64_t* discarded);
void gl_get_framegen_counts(uint64_t* generated, uint64_t* real);
void gl_get_generated_cost(uint64_t* generated_shown, uint64_t* timed_count, uint64_t* timed_ns);
// The cost totals kept while dynamic resolution is on, in performance-counter ticks and counts:
// the temporal cadence's waits, render passes, presents (their swaps included), swaps, the present
// count and the swap count. Added to by the thread that presents; copied by the host governor.
enum GlCostTotal { kCostCadenceWait, kCostRenderPass, kCostPresent, kCostSwap, kCostPresents, kCostSwaps };
void gl_cost_add(GlCostTotal which, uint64_t amount);
void gl_get_cost_totals(uint64_t* out6);
double gl_framegen_real_share();

// ---- Real-frame timing (render thread) ----
// A real frame opens at its first record and closes at the frame marker (op 37). Its CPU time
// leaves out the render thread's idle time, the hand-offs and the generated-frame work inside
// it; its GPU time is the sum of up to four GL_TIME_ELAPSED segments, each run while the frame's
// records run (a swap and generated-frame work end one, the next record begins the next). Up to
// 8 frames wait for their GPU results.
struct GlFgTiming {
  int decided, gpu;     // GPU timing decided once per context; possible
  GLuint queries[32];   // 8 frame sets of 4
  uint32_t use[8];      // segments begun per set
  uint64_t set_cpu_ns[8];
  int first, pending;   // the oldest pending set and how many wait
  int open, discard, rearm;
  int set;              // the open frame's set, -1 timed on the CPU only
  uint64_t start_ns, start_idle_ns, start_handoff_ns, excluded_ns;
  int mark_pending, overflow;
  int segment_due;      // no segment runs (a swap or generated-frame work ended it): the next record begins one
  uint64_t busy_ns, last_mark_ns, busy_published;
};
extern GlFgTiming g_gl_fg_timing;
// The high-resolution counter in nanoseconds.
uint64_t gl_fg_clock_ns();
// Before a record: opens the real frame when timing is wanted and none is open.
void gl_fg_frame_open();
// Op 37: closes the open real frame and harvests the finished GPU results.
void gl_fg_frame_marker();
// Generated-frame work begins inside a real frame: the frame's GPU segment ends and a mark is set.
void gl_gpu_timer_pause();
// Generated-frame work ended: its time leaves the real frame and the frame's next record begins
// the next GPU segment.
void gl_gpu_timer_begin();
// A swap inside the open frame: its GPU segment ends before it, since a driver that blocks the
// swap until the display's refresh would have the wait timed as the frame's work.
void gl_gpu_timer_swap_pause();
// A record of the open frame runs: the segment due after a swap or generated-frame work begins
// (a frame whose marker follows at once needs none).
void gl_gpu_timer_resume();
// The render thread released the context inside a frame (a synchronisation): drop the frame.
void gl_fg_frame_released();
// Forgets the query objects (context teardown; their names die with the context).
void gl_fg_timing_forget();
// A swap on the render thread, timed into the hand-off total and moving average.
void gl_fg_note_handoff(uint64_t ns);

// The hold of frame generation that dynamic resolution asks for: the reason is published and the
// deadline moves to now + seconds when that is later (producer).
void gl_fg_publish_hold(const char* reason, double seconds);
// At a present (render thread): the pending reason and the deadline into the planner.
void gl_fg_take_hold();

// Generated-frame GPU timing: a ring of 4 queries, each with the CPU time of its frame. The
// generated-frame timer begins one around each frame it draws (nothing without GPU timing or
// while all 4 wait) and ends it with the frame's CPU nanoseconds.
struct GlFgGenQueries {
  GLuint q[4];
  uint64_t cpu_ns[4];
  int head, count, open;
};
extern GlFgGenQueries g_gl_fg_gen_queries;
int gl_fg_gen_query_begin();
void gl_fg_gen_query_end(uint64_t cpu_ns);
// At a present: every finished generated frame in order, max(GPU, CPU) sampled against the
// budget and published as the generated cost. The number harvested.
int gl_fg_harvest_generated(double budget_s);

// ---- Held frame ----
// A real frame kept for showing again between generated ones.
struct GlFgHeld {
  GLuint framebuffer, texture;
  int width, height;
  int show;  // to be shown (shown frames: g_gl_fg.held_shown)
  double due, interval;  // seconds
};
extern GlFgHeld g_gl_fg_held;
// Shows the held frame 1:1 in the window's bottom-left corner (black around it when the sizes
// differ) and ends the frame with a swap.
void fg_show_held_frame();
void fg_delete_held_frame();

// ---- Capture (executor) ----
// 1 when every vertex lies within 1.5 pixels of the vertex capture's screen positions (21 words).
int fg_vertex_capture_matches(const int32_t capture[21], const float x[3], const float y[3]);
// The executor's capture of one record before it runs (nothing unless enabled).
void gl_fg_capture_record(uint16_t op, uint16_t flags, const void* payload, uint32_t bytes);
// 1 when a captured primitive no longer lies where the camera puts it: each of its three vertices
// must be placed as an object of a view the verdict solved (else 0), and one of them lies farther
// than (1 + |z|) * 0.04 from where that view's motion carries the vertex's previous position
// (R.prev + t). `placements` holds three per record of `records`.
int gl_framegen_check_prim(const FgCaptureList* records, uint32_t index, const FgVertexPlacement* placements,
                           const FgSolveResult* verdict);
void fg_capture_begin();
void fg_capture_end();
void fg_capture_reset();
// Frees every capture slot's records, primitives, index and list (the context goes) and opens
// slot 0 afresh.
void fg_release_slots();
// Writes a captured draw state back through the direct setters (so the software raster follows)
// and marks the precise vertices, perspective weights, precise depths and precise texture
// coordinates invalid.
void fg_restore_draw_state(const GlFgDrawState* snapshot);
// The back end's draw state now, as a capture slot keeps it.
void fg_snapshot_draw_state(GlFgDrawState* out);
// Appends a rectangle as two class-0 triangles to the capture vertex list (six vertices of five
// floats); `count` is the list's vertex count. 0 when the list cannot grow.
int fg_append_rect(int* count, float x0, float y0, float x1, float y1);
struct GlFgVertexList {
  float* floats;
  size_t capacity;  // floats
};
extern GlFgVertexList g_gl_fg_vertices;

// ---- Planner (render thread, ops 31 and 32) ----

// What the planner asks of frame generation and of the present; tests put their own.
struct GlFgServices {
  int (*gather_views)(const FgCaptureList* a, const FgCaptureList* b, const CameraSolverTuning* tuning,
                      FgSolveResult* result, FgVertexPlacement* placements);
  // Predicts the base frame's vertices at fraction f; counts `clamped` when the camera would pass
  // through geometry.
  void (*build_reprojection)(const FgCaptureList* base, FgSolveResult* verdict, const FgVertexPlacement* placements,
                             float* predicted_x, float* predicted_y, float* margins, float f);
  uint64_t (*timer)(void* user, uint64_t now_ns);
  uint64_t (*now_ns)();
  // Shows the real present record (the display present); null: nothing.
  void (*present)(uint16_t op, const void* payload, uint32_t bytes);
};
extern GlFgServices g_gl_fg_services;
void gl_fg_services_reset();

struct GlFgPlanner {
  int have_origin;
  int32_t origin[2];
  int presents_since_flip;
  int vblanks_per_flip;
  uint64_t presents, flips, dups, flushed, not_planned, stale, rejected;
  uint64_t np[4];  // breaker holding, to be skipped, dynamic-resolution hold, budget
  uint64_t ignored_late, ignored_bp;
  uint32_t trips_late, trips_backed_up, trips_behind;
  int skipped_mark;
  int cadence, planned;
  double budget, real_cost, match_ms;
  int cycle_open, cycle_progress, cycle_target, cycle_slots[2];
  uint64_t cycle_start_ns, cycle_interval_ns, cycle_spacing_ns, cycle_next_ns;
  FgBreaker breaker;
  int breaker_method = -1;  // -1: not set up (the first present sets everything up)
  FgCostStats stats;
  FgCeiling ceiling;
  int guest_late;
  double backpressure_s;  // producer wait time since the last present
  uint64_t last_generated_ns;
  double hold_until_s;
  const char* hold_reason;
  char noplan_why[96];
  char reject_why[96];
  FgSolveResult solve;
  int verdict_ok;
  int base_is_older;  // the verdict's placements belong to the older slot
  // Solver and predictor work arrays, grown to the larger slot's records and kept.
  FgVertexPlacement* placements;
  float *predicted_x, *predicted_y;
  uint32_t work_capacity;
  double gen_cpu_ms, gen_gpu_ms;  // the last harvested generated frame
};
extern GlFgPlanner g_gl_fg_plan;
void gl_fg_planner_reset();

// The planner for one present record. `view` is the present's rectangle (x, y, w, h); `skip`: the
// stale rule asks to skip this present. Returns the planned count (0 = presented or skipped plainly).
int gl_fg_plan_present(uint16_t op, const void* payload, uint32_t bytes, const int32_t view[4], int skip);
void fg_trip_breaker(const char* reason);
// A native-wide reference frame: every solved view spanning the display's whole width (its left
// edge at 0 or less, its right at width - 1 or more) takes the wide margin on both sides.
void gl_fg_widen_solved_views(FgSolveResult* r, int width, float margin);
// The last planned present record, kept for the generated frames; the mark is set while it is
// being presented (present screenshots read it).
struct GlFgPresentCopy {
  uint8_t* bytes;
  uint32_t used, capacity;
  uint16_t op;
  int planned_mark;
};
extern GlFgPresentCopy g_gl_fg_present_copy;
// Method 1: the presented picture of a capture slot's view, kept in one of two textures in turn
// (the VRAM surface's columns of the view, or the native-wide surface whose key is the view's x).
struct GlFgKept {
  GLuint texture[2], framebuffer[2];
  int width[2], height[2];
  int next, current, scale, slot;
  int slot_plus1[2];  // the capture slot each picture belongs to, plus 1 (0: none)
  uint64_t kept;      // pictures kept so far
};
extern GlFgKept g_gl_fg_kept;
int gl_fg_keep_presented(int slot_index);
// The scale of the native-wide surface whose key is `key` (the window scale in the high-resolution
// window, else the VRAM surface's), 0 when there is none.
int gl_fg_wide_scale(int key);
// The picture of the native-wide surface whose key is `key`, lines [y0, y0 + lines), into `target`
// at column 0 and line `target_y` (the centre from VRAM, or from the window tiles, while it lives
// there), at the surface's scale: 1 copied, 0 no such surface.
int gl_fg_copy_wide_picture(int key, int y0, int lines, GLuint target, int target_y);
void fg_release_kept();
// Ends an open generated-frame cycle: counts it flushed when its target was not passed, and shows
// the held frame when one waits.
void gl_fg_close_cycle();

// ---- Generated frames (gl_framegen_present.cpp) ----
// The generated-frame target: a VRAM-sized RGBA8 picture at the VRAM surface scale, and for a
// picture presented from a native-wide surface a wide one (the wide width x 512 lines, at the
// surfaces' scale: the window scale in the high-resolution window), which the redraw reaches as
// the real frame reached its native-wide surface, and in the high-resolution window one of the
// size of the window tile that holds the display, which the redraw's tile replay reaches. The
// VRAM-sized one then takes the redraw's VRAM half and is not shown.
struct GlFgGenTarget {
  GLuint texture, renderbuffer, framebuffer;  // RGBA8 with depth-stencil
  int scale;
  GLuint wide_texture, wide_renderbuffer, wide_framebuffer;
  int wide_scale, wide_width;
  // In the high-resolution window: the tile holding the display, at the window scale.
  GLuint tile_texture, tile_renderbuffer, tile_framebuffer;
  int tile_scale, tile_columns;
};
extern GlFgGenTarget g_gl_fg_gen;
// Makes sure the target exists at the current scale, with `wide_width` > 0 the wide one of that
// width at `wide_scale` too: 0 when it cannot be made, or when, outside the high-resolution window,
// `wide_scale` is not the VRAM surface's (dynamic resolution between two steps).
int gl_ensure_gen_target(int wide_width, int wide_scale);
void gl_release_gen_target();
// Points the generated-frame timer at this back end.
void gl_fg_install_timer_host();
// The timer's draw: the generated frame at `phase` of the open cycle drawn and presented (the
// generated-present flag is 1 during its gl_present_shots). 1 presented.
int gl_fg_draw_generated(const FgPlan* plan, double phase, uint64_t now_ns);
// The statistics JSON without the enclosing braces; the length written (snprintf rules).
int gl_framegen_stats(char* buffer, size_t size);

// ---- Depth targets ----
// Makes a target of w x h, cleared to stencil 0 and depth 1: 1 done, 0 (names zeroed) on failure.
int fg_create_depth_target(GlFgDepthTarget* t, int w, int h);
void fg_clear_depth_target(GLuint framebuffer);
// The VRAM-sized target at the VRAM surface scale, and with `with_wide` the native-wide one.
int fg_ensure_depth_targets(int with_wide);
void fg_delete_depth_targets();

// ---- Reprojection programs ----
struct GlReprojection {
  GLuint composite, class_depth, mesh;
  GLuint vao, vbo, empty_vao;
  int debug, no_prev;
  GLint mesh_u[12];      // u_z u_zsize u_zs u_grid u_size u_ox u_view u_M u_src u_srcorg u_S u_dbg
  GLint composite_u[9];  // u_src u_z u_zsize u_org u_srcorg u_S u_prev u_has_prev u_dbg
  GLint depth_size;
};
extern GlReprojection g_gl_reproj;
int gl_build_reprojection_shaders();
void fg_release_gl();
