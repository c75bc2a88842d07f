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

struct GlFgSlot {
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
  FgCaptureList list;  // the frame's triangles as the camera solver reads them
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
void gl_get_frame_timing(uint64_t* timed, uint64_t* sum_max_ns, uint64_t* sum_cpu_ns, uint64_t* sum_gpu_ns,
                         uint64_t* gpu_timed, uint64_t* discarded);
void gl_get_framegen_counts(uint64_t* generated, uint64_t* real);
void gl_get_generated_cost(uint64_t* generated_shown, uint64_t* timed_count, uint64_t* timed_ns);
void gl_get_cost_totals(uint64_t* out6);
double gl_framegen_real_share();

// ---- Capture (executor) ----
// 1 when every vertex lies within 1.5 pixels of the vertex capture's screen positions (21 words).
int fg_vertex_capture_matches(const int32_t capture[21], const float x[3], const float y[3]);
// The executor's capture of one record before it runs (nothing unless enabled).
void gl_fg_capture_record(uint16_t op, uint16_t flags, const void* payload, uint32_t bytes);
void fg_capture_begin();
void fg_capture_end();
void fg_capture_reset();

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
  int breaker_method;  // -1 not set up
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
};
extern GlFgPlanner g_gl_fg_plan;
void gl_fg_planner_reset();

// The planner for one present record. `view` is the present's rectangle (x, y, w, h); `skip`: the
// stale rule asks to skip this present. Returns the planned count (0 = presented or skipped plainly).
int gl_fg_plan_present(uint16_t op, const void* payload, uint32_t bytes, const int32_t view[4], int skip);
void fg_trip_breaker(const char* reason);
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
