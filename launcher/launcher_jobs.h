// Setup jobs: the launcher's long work (generate from a disc, rebuild, FMV optimisation, build
// tools, BIOS preparation) runs on one owned job thread at a time while the window keeps drawing.
// The starters and the per-frame poll run on the UI thread; the poll moves progress and results
// into the model (`job_busy`, `job_fraction`, `job_spinner`, `job_title`, `job_progress_text`,
// `job_result_text`), which is all a page draws. Cancel (and the end of the launcher) stops the
// running child's process group and joins the thread.
//
// IMPORTANT: UI thread only, except run_setup_job and launcher_job_progress (job thread). The job
// callbacks never touch the model.
#pragma once

#include <cstddef>
#include <cstdint>

struct LauncherModel;

enum LauncherJobKind : int32_t {
  kJobDiscPrepare = 0,
  kJobRebuild = 1,
  kJobToolchain = 2,
  kJobFmvOptimize = 3,
  kJobFmvTiming = 4,
  kJobBiosPrepare = 5,
};

// The single job block. The UI thread writes it only while no job thread exists; the job thread
// and the progress callback write it under the job lock; the poll reads it under the lock.
struct LauncherJob {
  uint64_t number;  // the job the model started (its `job_number`); 0 once the poll took the result
  char argument[512];
  char output[512];
  char message[256];
  char progress_text[256];
  char extra_argument[512];
  float fraction;
  int32_t kind;
  int32_t mode;
  int32_t ok;
  int32_t done;
  int32_t progress_updated;
};

// ---- starters (nothing while a job is busy) ----------------------------------------------------

void launcher_start_disc_prepare(LauncherModel* m, const char* disc);
void launcher_start_bios_prepare(LauncherModel* m);
void launcher_start_rebuild(LauncherModel* m);
void launcher_start_pgo(LauncherModel* m);
void launcher_start_fmv_timing(LauncherModel* m);
void launcher_start_toolchain_job(LauncherModel* m);

// ---- poll, cancel, shutdown --------------------------------------------------------------------

// Once per launcher frame while `job_busy`.
void launcher_poll_setup_job(LauncherModel* m);
// Stops the model's running job: its child's process group gets SIGTERM, SIGKILL after 3 s, the
// thread is joined and its (failed) result taken by the poll. Nothing when no job runs.
void launcher_cancel_setup_job(LauncherModel* m);
// The launcher is closing: a running job is cancelled and its thread joined.
void launcher_job_shutdown();
// Whether a job thread exists (running, or finished and not yet joined).
bool launcher_job_thread_alive();

// The thread body and the progress callback every job callback gets (user = the block).
void run_setup_job(LauncherJob* job);
void launcher_job_progress(void* user, const char* text, float fraction);

// ---- predicates and small actions --------------------------------------------------------------

const char* setup_prepare_refusal(const LauncherModel* m);
int setup_prepare_allowed(const LauncherModel* m);
bool setup_can_finish(const LauncherModel* m);
void setup_finish(LauncherModel* m);
int model_play_allowed(const LauncherModel* m);
int model_can_host_lobby(const LauncherModel* m);
void request_pgo_confirm(LauncherModel* m);
void cancel_pgo_confirm(LauncherModel* m);
void request_fmv_timing_confirm(LauncherModel* m);
void cancel_fmv_timing_confirm(LauncherModel* m);
bool setup_tools_step_done(const LauncherModel* m);
void keep_current_toolchain(LauncherModel* m);
void bios_offer_accept(LauncherModel* m);
void setup_prepare_with_bios(LauncherModel* m);
void bios_play_prompt_prepare(LauncherModel* m);
void continue_setup_after_bios(LauncherModel* m);

// ---- the progress modal's status line ----------------------------------------------------------

// The status line of the progress modal: `status` (or "Working…" when empty) when it fits in
// `limit` as measured by `height` (the wrapped height of a text), else the longest prefix, cut at
// a UTF-8 character start, followed by "…" (at most 259 bytes) that fits. Returns whether the
// line is a warning (starts with "WARNING", or contains "Do not close" or "DO NOT").
bool setup_progress_status_line(const char* status, float limit, float (*height)(const char* text, void* user),
                                void* user, char* out, size_t out_size);
