#pragma once
// Render passes: the guest draws a second picture from the same VRAM state and the back end takes
// that drawing back. A begin checkpoints the pass rectangle on every GPU surface and in the CPU
// copy with the back end's bookkeeping; while the pass is open, writes inside the rectangle go
// ahead, writes outside it are journaled (up to 64 areas, the last the whole VRAM) and anything
// beyond is refused and counted as a leak; an end keeps what the pass produced (a generation image
// at a phase, an eye image, or the drawn colour of a local view) and restores the rest exactly.
//
// Kinds: interpolation passes (images between two real frames, kept in generations of up to 17
// images), stereo passes (render_gl/gl_stereo.h) and local-view passes (netplay split view).
//
// IMPORTANT: everything here runs on the thread that owns the GL context; from the main thread in
// threaded mode each operation synchronises first under its own name.
#include <cstdint>

#include "framegen/fg_services.h"
#include "render_gl/gl_backend.h"

constexpr int kPassMaxImages = 17;

struct GlPassGeneration {
  int32_t valid, shown;
  uint64_t sequence, cycle_stamp;
  int32_t image_x, image_y, image_w, image_h;
  int32_t pass_x, pass_y, pass_w, pass_h;
  int32_t pixel_w, pixel_h;
  int32_t wide;
  int32_t count;
  int32_t phases[kPassMaxImages];
  int32_t texture_index[kPassMaxImages];  // image i lives in texture texture_index[i] of the set
  int32_t frames;
  int32_t flip_shown;
  double start_time, duration;
};

struct GlPassBeginDiag {
  const char* reason;
  const char* step;
  int32_t status, fbo_status, first_error, error_after;
  int32_t active, capture, generation, gen_valid, gen_shown;
  int32_t vram_scale, effective_scale, capture_source, wide_image;
  int32_t image_w, image_h, capture_w, capture_h;
  int32_t gen_x, gen_y, gen_w, gen_h;
};

struct GlPassPlanStats {
  uint64_t plans, frame, starved;
  double capture_ms, blend_ms, pass_ms, blend2_ms, spare_ms, window_ms, cost_ms, budget_ms;
  int32_t wanted, planned;
};

struct GlPassDiag {
  uint64_t values[10];
};

struct GlPassJournalEntry {
  GlSurface hr, raw;
};

struct GlPassState {
  int active, local_view, kind;
  int32_t rect[4];
  PassJournalRows journal;
  GlPassJournalEntry entries[kPassJournalMax];
  // Backups and their key.
  GlSurface hr_backup, raw_backup, wide_backup;
  uint16_t* cpu_backup;
  uint64_t cpu_backup_bytes;
  int32_t key[4];
  int key_scale;
  GLuint key_wide;  // the native-wide framebuffer backed up, 0 none
  int wide_slot;    // its slot, -1 none
  int reusable;
  // Generations.
  GlPassGeneration gens[3];
  int current_gen;
  uint64_t next_sequence;
  // Image of the open pass.
  int32_t image[4];  // x, y, w, h in VRAM pixels
  int image_wide;  // the image is rows of the native-wide surface in slot `image_slot`, whole width
  int image_slot;
  int image_pw, image_ph;
  // Settings.
  int forced_refusal, verify, budget_percent;
  int verify_result;
  int flip_shown;
  // Verification snapshots.
  uint8_t* snap_colour;
  uint16_t* snap_raw;
  uint64_t snap_colour_bytes, snap_raw_pixels;
  uint64_t snap_hash;
  // Counters.
  uint64_t journaled, refused, reused, local_kept, serviced, reprobes;
  int refusals_printed;
  uint64_t alloc_at_begin;
  // Plan and cost.
  PassCostTracker cost;
  int32_t cost_size[2];
  double window_capture_ticks, window_blend_ticks, window_pass_ticks;
  double last_capture_ticks, last_blend_ticks, last_pass_ticks, smoothed_blend_ticks;
  uint64_t window_captures, last_window_captures;
  GlPassBeginDiag begin_diag;
  GlPassPlanStats plan_stats;
  char dump_prefix[400];
  int dump_count;
  uint64_t dump_number;  // generations dumped so far: the number in the dump's file names
};
extern GlPassState g_gl_pass;

// ---- Availability ----
int gl_render_pass_status();
int gl_render_pass_ready();
int gl_local_view_status();

// ---- Passes ----
int pass_begin(int x, int y, int width, int height, int capture, int frames, int reuse);
int local_view_begin(int x, int y, int width, int height);
void pass_end(int phase, int keep);
int local_view_end(int keep);
// The shared begin (kind 0 interpolation, 1 stereo, 2 local view) and restore, for the stereo
// passes.
int gl_pass_begin_kind(int kind, int x, int y, int width, int height, int capture, int frames, int reuse);
void gl_pass_restore(int keep);
// Flushes the pending batches and CPU uploads (every end starts with it).
void gl_pass_flush();
// Copies the pass rectangle (or the wide image) of the open pass into `texture` at (0, 0).
int gl_pass_copy_image(GLuint texture);  // 0: the native-wide surface of the image is gone

// The write guard of the VRAM transfer operations: 0 go ahead, 1 refused.
int gl_pass_guard_rect(const char* op, int x, int y, int width, int height);

// ---- Planning and diagnostics ----
int pass_plan(int window_frames, int offset_frames, int32_t* phases, int capacity, int* wanted);
void pass_note_cost(uint64_t ticks);
void pass_service_presents();
void pass_force_refuse(int on);
// The forced refusal (`PSX_RENDER_PASS_REFUSE` read on first use, or `pass_force_refuse`).
int gl_pass_forced_refusal();
void pass_begin_diag(GlPassBeginDiag* out);
void pass_diag(GlPassDiag* out);
void gl_pass_plan_stats(GlPassPlanStats* out);
int pass_leaks();
int pass_verify_vram();
uint64_t pass_journaled();
uint64_t pass_backups_reused();
int pass_image_textures(uint64_t* bytes);
int pass_set_flip_shown(int on);
void pass_dump_arm(const char* prefix, int count);
// While dumps are armed, writes every image of generation `gen` (0..2) as a PNG
// "<prefix>/g<dump number>_<image>_a<phase>.png" (GL row 0 first), then counts the dump and lowers
// the armed count. The temporal cadence calls it when a generation starts showing. A file that
// cannot be made is skipped. Returns the files written (0 too when not armed or out of memory).
int gl_dump_generation_pngs(int gen);
// Which images of generation `g` show at `phase` (of its window: 0 the real frame, 1 the next):
// images a and b (indices into the generation) and the weight of b. Hold shows the newest image at
// or before the phase alone; otherwise the two images around it are blended, and past the last
// image that image is held. 0 (nothing picked) for a record without images or a phase that is
// negative or not finite.
int gl_generation_pick(const GlPassGeneration* g, double phase, int hold, int* a, int* b, double* weight);
// 1 while a generation started at guest cycle `stamp` may still be shown at `now`: not in the
// future and at most 4 frames of its window (`frames`, at least 1) in the past.
int gl_generation_fresh(uint64_t stamp, uint64_t now, uint64_t cycles_per_frame, int frames);
// Every generation record becomes free (the temporal state was reset).
void gl_pass_drop_generations();
// A resolution change: the generations and the backups no longer hold.
void gl_pass_invalidate();
// Frees every pass surface and buffer (the context goes).
void gl_pass_forget();

// Standard 64-bit FNV-1a over bytes (the CPU VRAM check of the verification).
uint64_t gl_fnv1a64(const void* data, uint64_t bytes);
// Reads `PSX_RENDER_PASS_BUDGET`: 5..100, anything else 80.
int gl_pass_parse_budget(const char* text);
