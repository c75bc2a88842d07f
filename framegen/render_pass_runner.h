#pragma once
// Render-pass runner: runs a guest render function once more outside the normal flow of
// emulation and puts the guest state back exactly afterwards. Nothing at start-up arms it; the
// bus reaches only the device-read guard and the store filter (render_pass_hooks.h), and only while
// a pass runs.
//
// A pass: the availability rules, the renderer side (begin), a checkpoint of the guest state,
// the guest-cycle watchdog, the call, the renderer side (end, VRAM leaks), the restore. Entry
// points on top: interpolation passes (one phase, or a planned set), local views, stereo pairs
// and captures read back to memory.
#include <cstddef>
#include <cstdint>

struct CpuContext;

struct RenderPassRequest {
  uint32_t size;  // at least 16
  // Interpolation: the phase in 16.16 (1..65535). Stereo pairs: the frame periods the pair may
  // take (1..8).
  uint32_t param;
  uint16_t x, y, width, height;  // VRAM rectangle
};

enum RenderPassMode : int {
  kRenderPassInterpolate = 0,
  kRenderPassLocalView = 1,
  kRenderPassStereoEye0 = 2,
  kRenderPassStereoEye1 = 3,
};

// The guest render function, called with the checkpointed context. It must keep no object with
// a destructor and take no lock across guest execution (a refused device read or the watchdog
// may jump back over it to the pass); non-zero means success.
using RenderPassFunction = int (*)(CpuContext* cpu, void* user, uint32_t param);

// The renderer side of a pass. Every slot may be null (the step is then skipped and counts as
// done; a missing status reads 0). The OpenGL back end's table is render_pass_gl_renderer().
struct RenderPassRenderer {
  int (*pass_status)();        // interpolation passes, 0 available
  int (*stereo_status)();      // stereo pairs
  int (*local_view_status)();  // local views
  // `capture` starts a new set of images (an unplanned pass, or the first of a plan of `frames`).
  int (*pass_begin)(int x, int y, int width, int height, int capture, int frames, int reuse);
  int (*stereo_begin)(int x, int y, int width, int height, int reuse);
  int (*local_view_begin)(int x, int y, int width, int height);
  const char* (*begin_reason)();  // why the last begin failed, may answer null
  void (*pass_end)(int phase, int keep);
  int (*stereo_end)(int eye, int keep);
  int (*local_view_end)(int keep);
  int (*leaks)();        // VRAM writes refused outside the pass rectangle so far
  int (*verify_vram)();  // 1 when VRAM equals its copy from before the pass
  void (*note_cost)(uint64_t ticks);
  int (*plan)(int window_frames, int offset_frames, int32_t* phases, int capacity, int* wanted);
  int (*capture_readback)(int eye, int width, int height, uint8_t* destination);
  void (*stereo_stage_reset)();
  void (*stereo_reset)();
  int (*stereo_publish)(uint64_t sequence, uint64_t stamp, const uint8_t* view24);
  int (*set_flip_shown)(int on);
  void (*service_presents)();
  uint64_t (*ticks)();           // the counter the cost notes and the stereo pacing are in
  uint64_t (*tick_frequency)();  // its ticks per second
};
// The renderer the runner uses: the table given here (null: the OpenGL back end while it is
// active, else none).
void render_pass_set_renderer(const RenderPassRenderer* renderer);
// The OpenGL back end's table (null in a build without it).
const RenderPassRenderer* render_pass_gl_renderer();

struct RenderPassOutcome {
  const char* reason;  // null after a pass that ran
  int refusal;
  const char* rollback;  // the rollback cause, or null
  char skipped[192];     // host nesting that the abort left unbalanced (restored)
};

struct RenderPassStats {
  uint64_t attempts, refused_arguments, refused_status, begin_failures, checkpoint_failures, successes;
  uint64_t rollbacks_device, rollbacks_leak, rollbacks_watchdog;
  uint64_t verify_runs, verify_mismatches;
  uint64_t faults;  // leaks, watchdog faults and refused device reads
  uint64_t last_cycles;  // guest cycles the last pass ran
  uint64_t plans, planned_passes;
  uint64_t calls_ok, calls_failed;
  uint64_t refused_stores[6];  // by the store filter's class
  uint32_t last_device_address, last_device_width, last_store;
  double avg_checkpoint_s, avg_run_s, avg_end_s, avg_restore_s;
};

struct RenderPassStereoStats {
  uint64_t pairs, published, skipped, failed;
  double avg_pair_ms;
  RenderPassOutcome last;
};

// Runs one pass; true when the function succeeded and nothing had to be rolled back. The guest
// state afterwards is the state before, whatever happened. `seconds` (may be null) gets the time.
bool render_pass_run(CpuContext* cpu, const RenderPassRequest* request, RenderPassFunction function, void* user,
                     int mode, double* seconds);
bool render_pass_interpolate(CpuContext* cpu, const RenderPassRequest* request, RenderPassFunction function,
                             void* user);
bool render_pass_local_view(CpuContext* cpu, const RenderPassRequest* request, RenderPassFunction function,
                            void* user);
// Both eyes from one checkpoint, then the pair goes to the renderer. Paced: while the smoothed pair
// time exceeds 80 % of `param` frame periods, 29 pairs in a row are skipped.
bool render_pass_stereo_pair(CpuContext* cpu, const RenderPassRequest* request, RenderPassFunction function,
                             void* user);
// One eye-0 pass whose image is read back into `pixels` (width x height x 4 bytes at least).
bool render_pass_capture(CpuContext* cpu, const RenderPassRequest* request, RenderPassFunction function, void* user,
                         uint8_t* pixels, size_t length);
// Plans up to 16 phases with the renderer and runs one interpolation pass per phase; how many
// succeeded.
int render_pass_run_planned(CpuContext* cpu, const RenderPassRequest* request, RenderPassFunction function,
                            void* user);
// Up to `max` phases from the renderer's planner; 0 unless 1 <= phases <= 8, eyes <= 8 and
// interpolation passes are allowed.
int render_pass_plan(int phases, int eyes, int32_t* out, int max);

// A mod package feature's option `option` chooses the frame rate shown with passes: a decimal
// number (other than "display") becomes the interpolated rate; then guest-frame flips become the
// interpolation source, `flip_shown` the flip-shown mode and render passes the blend. False
// when the host refused a setting.
bool render_pass_set_display_rate(const char* option, const char* package, const char* feature, int flip_shown);

// 0 allowed, 3 disabled after faults, 4 netplay or rollback state, 5 fast-forward or view
// shedding, 6 busy, else the renderer's own code.
int render_pass_refusal();
int render_pass_local_view_refusal();
int render_pass_stereo_refusal();
bool render_pass_local_view_active();

// Whether passes may run during netplay (cleared by the reset).
int render_pass_netplay_allowed();
void render_pass_set_netplay_allowed(int flag);

// Only 0 or 1; the renderer then shows that pass image on flips.
bool render_pass_set_flip_shown(int mode);

// While a pass runs: the camera override of the geometry for the rest of the pass. The record
// (at least 76 bytes) is the geometry's camera record: mode 0 or 1, matrix elements in
// -4096..4095, translations in -65536..65535, the projection value <= 0xFFFF and, for mode 1, two
// positive extents.
bool render_pass_set_camera(const void* record, size_t size);
bool render_pass_camera_offset(int32_t a, int32_t b, int32_t c);
// While a pass runs: a nested guest call of [start, end) with a budget of 1,000,000 cycles.
bool render_pass_call(CpuContext* cpu, uint32_t start, uint32_t end);

// The running native shard's cycle hook (overlay/native_exec.h): called once before each pass
// and kept across it.
extern void (*shard_cycle_hook)();

// The store filter's classification without the write: -1 performed, else the refusal class.
int render_pass_store_class(uint32_t address, uint32_t value, uint32_t size);

// PSX_RENDER_PASS_VERIFY set, non-empty and not starting with "0" (read once).
bool render_pass_verify_enabled();
// The watchdog budget for a `PSX_RENDER_PASS_WATCHDOG` text: 8,000,000 guest cycles unless the
// text is a number in 1000..7,999,999 (`lowered` then says so).
uint64_t render_pass_watchdog_parse(const char* text, bool* lowered);
// The budget in force (the variable is read once; a lowered budget is announced once).
uint64_t render_pass_watchdog_budget();

void render_pass_reset();
void render_pass_stats(RenderPassStats* out);
void render_pass_stereo_stats(RenderPassStereoStats* out);
void render_pass_last_outcome(RenderPassOutcome* out);
