// Setup jobs: the job block, the owned job thread, the starters, the poll and the setup
// predicates.
#include "launcher/launcher_jobs.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "launcher/launcher_bios.h"
#include "launcher/launcher_child.h"
#include "launcher/launcher_content.h"
#include "launcher/launcher_model.h"

namespace {

// Runs one setup job at a time on a worker thread and carries its outcome back into the launcher
// model. A starter copies the host's callbacks into g_callbacks and the arguments into g_job, then
// launches run_setup_job. The worker reports through g_job under g_lock, and
// launcher_poll_setup_job moves progress, then the result, into the model. The old thread must be
// joined before g_callbacks or g_job is rewritten. A newly chosen BIOS stays provisional, with the
// previous path kept, until an outcome commits or restores it.
LauncherJob g_job;
std::mutex g_lock;
std::thread g_thread;
// Incremented before use, so the first job is number 1 and 0 can stand for no job.
uint64_t g_next_number = 0;

void set_text(char* dest, size_t size, const char* text) { copy_text_bounded(dest, size, text ? text : ""); }

const char* text_or(const char* text, const char* fallback) { return text && text[0] ? text : fallback; }

// A finished thread is joined before the block is reused; one still running belongs to another
// model (an earlier launcher run) and is stopped first.
void reclaim_thread() {
  // Joinable stays true after the worker function has returned, until someone joins, so the done
  // flag is what tells a finished job from a running one.
  if (!g_thread.joinable()) return;
  bool done;
  {
    std::lock_guard<std::mutex> hold(g_lock);
    done = g_job.done != 0;
  }
  if (!done) codegen_request_cancel();
  // Joined outside the lock, because a running worker needs g_lock to report progress and to
  // publish its result. The cancel request is cleared only after the join, when no worker can
  // still be looking at it.
  g_thread.join();
  codegen_clear_cancel();
}

// Path and extra are copied into the job block, so they may point into the model. A null title
// leaves the model's title alone, while an empty one clears it. Callers set g_callbacks
// beforehand; a chained job reuses those already there.
void start_job(LauncherModel* m, int kind, const char* path, int mode, const char* extra, const char* title,
               const char* progress) {
  reclaim_thread();
  {
    std::lock_guard<std::mutex> hold(g_lock);
    std::memset(&g_job, 0, sizeof g_job);
    g_job.number = ++g_next_number;
    g_job.kind = kind;
    // A negative fraction means that no measurable progress has been reported yet.
    g_job.fraction = -1.0f;
    if (kind == kJobToolchain) g_job.mode = mode;
    set_text(g_job.argument, sizeof g_job.argument, path);
    set_text(g_job.extra_argument, sizeof g_job.extra_argument, extra);
  }
  // Read without the lock: the previous worker is joined and the new one does not exist yet.
  m->job_number = g_job.number;
  m->job_busy = 1;
  m->job_spinner = 0.0f;
  m->job_fraction = -1.0f;
  m->job_result_text[0] = 0;
  if (title) set_text(m->job_title, sizeof m->job_title, title);
  set_text(m->job_progress_text, sizeof m->job_progress_text, progress);
  codegen_clear_cancel();
  try {
    g_thread = std::thread(run_setup_job, &g_job);
  } catch (const std::system_error&) {
    // std::thread throws when the system cannot create a thread. The busy state is undone, as
    // otherwise the model would wait for a result nobody will deliver.
    m->job_busy = 0;
    m->job_number = 0;
    m->job_progress_text[0] = 0;
    set_text(m->job_result_text, sizeof m->job_result_text, "Failed to start prepare thread.");
  }
}

// A null model counts as busy, so starters that test this first also reject null.
bool busy(const LauncherModel* m) { return !m || m->job_busy; }

// Makes the new BIOS final by dropping the saved state and writing the remembered files. Does
// nothing when no switch is pending, so success paths call it without testing.
void commit_bios_switch(LauncherModel* m) {
  if (!m->bios_previous_saved) return;
  m->bios_offer_path[0] = 0;
  m->bios_previous_saved = 0;
  remember_content_choices(m);
}

// Undoes a BIOS switch. It does not test bios_previous_saved itself, so callers must, or a stale
// or empty previous path would replace the current one. The path goes back before identification,
// so the model's BIOS facts describe the restored file, and the remembered files are rewritten
// last.
void restore_previous_bios(LauncherModel* m) {
  set_text(m->bios_path, sizeof m->bios_path, m->bios_previous_path);
  set_text(m->settings.bios_path, sizeof m->settings.bios_path, m->bios_previous_path);
  m->bios_offer_path[0] = 0;
  m->bios_previous_saved = 0;
  identify_bios_file(m);
  remember_content_choices(m);
}

bool content_known(const LauncherModel* m) {
  return m->content_present && m->content_path[0] && std::strcmp(m->content_size_text, "--") != 0;
}

bool disc_family(const LauncherModel* m) { return m->family && m->family->media_kind == 1; }

// Statuses 0 and 3 refuse the disc and other values pass here. Content outside the disc family is
// never refused.
bool disc_refused(const LauncherModel* m) {
  return disc_family(m) && (m->disc_info.disc_status == 0 || m->disc_info.disc_status == 3);
}

// A set of three with two discs present is incomplete; a set of one never is, even when its file
// is missing.
bool set_incomplete(const LauncherModel* m) {
  return m->disc_set && m->disc_set_count > 1 && model_present_disc_count(m) < m->disc_set_count;
}

// Does not touch g_callbacks, so that the poll can chain a build onto a finished generate with the
// callbacks copied when that began.
void start_rebuild_job(LauncherModel* m, const char* title) {
  start_job(m, kJobRebuild, m->content_path, 0, nullptr, title,
            text_or(m->codegen.rebuild_progress_text, "Building game…"));
}

// An update stays pending until keep_current_toolchain marks it decided or a successful toolchain
// job clears both flags.
bool update_case(const LauncherModel* m) { return m->toolchain_update_available && !m->toolchain_update_decided; }

void tools_already_there(LauncherModel* m) {
  set_text(m->job_progress_text, sizeof m->job_progress_text, "Using existing portable toolchain.");
  m->wizard_step = 1;
  m->job_result_text[0] = 0;
}

}  // namespace

// ---- thread and progress -----------------------------------------------------------------------

void launcher_job_progress(void* user, const char* text, float fraction) {
  LauncherJob* job = static_cast<LauncherJob*>(user);
  if (!job) return;
  std::lock_guard<std::mutex> hold(g_lock);
  job->fraction = fraction;
  if (text && text[0]) set_text(job->progress_text, sizeof job->progress_text, text);
  job->progress_updated = 1;
}

// The callbacks are read from the model of the job; the model itself is read only through the
// copy taken when the job started.
namespace {
LauncherCodegenBlock g_callbacks;
}

// Body of the worker thread. It works on local copies and holds g_lock only to publish at the end;
// the callbacks run unlocked, since launcher_job_progress takes the same lock and would deadlock
// otherwise. A missing callback leaves result at 0, so the job fails with the message set here.
void run_setup_job(LauncherJob* job) {
  // Fields the UI thread wrote before the thread existed.
  const int kind = job->kind > 5 || job->kind < 0 ? kJobDiscPrepare : job->kind;
  char argument[512], extra[512];
  set_text(argument, sizeof argument, job->argument);
  set_text(extra, sizeof extra, job->extra_argument);
  const int mode = job->mode;
  char output[512] = {0};
  char message[256] = {0};
  const LauncherCodegenBlock& g = g_callbacks;
  int result = 0;
  switch (kind) {
    case kJobDiscPrepare:
      if (g.generate) result = g.generate(argument, output, sizeof output, message, sizeof message, launcher_job_progress, job);
      else if (g.prepare_disc) result = g.prepare_disc(argument, output, sizeof output, message, sizeof message);
      else set_text(message, sizeof message, "No prepare callback.");
      break;
    case kJobRebuild:
      if (g.rebuild) result = g.rebuild(argument, output, sizeof output, message, sizeof message, launcher_job_progress, job);
      else set_text(message, sizeof message, "No rebuild callback.");
      break;
    case kJobToolchain:
      if (g.ensure_toolchain)
        result = g.ensure_toolchain(mode, extra[0] ? extra : nullptr, message, sizeof message, launcher_job_progress, job);
      else set_text(message, sizeof message, "No toolchain ensure callback.");
      break;
    case kJobFmvOptimize:
      if (g.pgo_optimize)
        result = g.pgo_optimize(argument, output, sizeof output, message, sizeof message, launcher_job_progress, job);
      else set_text(message, sizeof message, "No PGO optimize callback.");
      break;
    case kJobFmvTiming:
      if (g.fmv_timing_apply)
        result = g.fmv_timing_apply(argument, output, sizeof output, message, sizeof message, launcher_job_progress, job);
      else set_text(message, sizeof message, "No FMV timing optimize callback.");
      break;
    case kJobBiosPrepare:
      if (g.prepare_bios) result = g.prepare_bios(argument, message, sizeof message, launcher_job_progress, job);
      else set_text(message, sizeof message, "No BIOS prepare callback.");
      break;
  }
  std::lock_guard<std::mutex> hold(g_lock);
  job->ok = result != 0;
  // These two callbacks have no output parameter, so a fixed text stands in for the path the other
  // kinds return.
  if ((kind == kJobToolchain || kind == kJobBiosPrepare) && job->ok) set_text(output, sizeof output, "ok");
  set_text(job->output, sizeof job->output, output);
  set_text(job->message, sizeof job->message, message);
  // Set under the same lock as the result fields, so a poll that sees done also sees the complete
  // result.
  job->done = 1;
}

// Stays true after the worker has finished, until the thread is joined.
bool launcher_job_thread_alive() { return g_thread.joinable(); }

// ---- starters ----------------------------------------------------------------------------------

namespace {
void start_with_callbacks(LauncherModel* m, int kind, const char* path, int mode, const char* extra, const char* title,
                          const char* progress) {
  // The worker reads g_callbacks without a lock, so the old thread has to be gone before the block
  // is overwritten. The second reclaim inside start_job then finds nothing to join.
  reclaim_thread();
  g_callbacks = m->codegen;
  start_job(m, kind, path, mode, extra, title, progress);
}
}  // namespace

// Needs either generate or prepare_disc; the worker prefers generate. A disc that differs from the
// current content is identified first, so the remembered files name the disc being prepared.
void launcher_start_disc_prepare(LauncherModel* m, const char* disc) {
  if (busy(m) || !(m->codegen.generate || m->codegen.prepare_disc) || !disc || !disc[0]) return;
  if (!m->content_path[0] || std::strcmp(m->content_path, disc) != 0) {
    char path[512];
    set_text(path, sizeof path, disc);
    identify_content_file(m, path);
  }
  remember_content_choices(m);
  char path[512];
  set_text(path, sizeof path, disc);
  start_with_callbacks(m, kJobDiscPrepare, path, 0, nullptr, "",
                       text_or(m->codegen.generate_progress_text, "Preparing disc image…"));
}

void launcher_start_bios_prepare(LauncherModel* m) {
  // Without a prepare_bios callback or a path this returns silently and leaves the model as it
  // was.
  if (busy(m) || !m->codegen.prepare_bios || !m->bios_path[0]) return;
  start_with_callbacks(m, kJobBiosPrepare, m->bios_path, 0, nullptr,
                       text_or(m->codegen.prepare_bios_title, "Prepare this BIOS"),
                       text_or(m->codegen.prepare_bios_progress_text, "Compiling your BIOS for this build…"));
}

void launcher_start_rebuild(LauncherModel* m) {
  if (busy(m) || !m->codegen.rebuild) return;
  if (!m->content_path[0]) {
    set_text(m->job_result_text, sizeof m->job_result_text, "Select a ROM before rebuilding.");
    return;
  }
  reclaim_thread();
  g_callbacks = m->codegen;
  start_rebuild_job(m, "");
}

namespace {
// The two confirmed build variants: the dialog closes first, then the callback and a disc are needed.
void start_confirmed(LauncherModel* m, uint8_t* confirm, CodegenJobFn fn, const char* no_disc, int kind,
                     const char* title, const char* progress) {
  // While a job runs the confirmation flag is left set; it is cleared only once the request is
  // taken up.
  if (busy(m)) return;
  *confirm = 0;
  if (!fn) return;
  if (!m->content_path[0]) {
    set_text(m->job_result_text, sizeof m->job_result_text, no_disc);
    return;
  }
  start_with_callbacks(m, kind, m->content_path, 0, nullptr, title, progress);
}
}  // namespace

void launcher_start_pgo(LauncherModel* m) {
  // Tested here because the arguments below already read through m, before start_confirmed could
  // reject null.
  if (!m) return;
  start_confirmed(m, &m->confirm_pgo, m->codegen.pgo_optimize, "Select a disc image before optimizing FMV.",
                  kJobFmvOptimize, "Optimize FMV Playback",
                  text_or(m->codegen.pgo_progress_text, "Optimizing FMV (instrument → train → rebuild)…"));
}

void launcher_start_fmv_timing(LauncherModel* m) {
  if (!m) return;
  start_confirmed(m, &m->confirm_fmv_timing, m->codegen.fmv_timing_apply,
                  "Select a disc image before applying FMV timing.", kJobFmvTiming, "Apply FMV Timing Opt",
                  text_or(m->codegen.fmv_timing_progress_text, "Regenerating sources and rebuilding…"));
}

void launcher_start_toolchain_job(LauncherModel* m) {
  if (busy(m)) return;
  const LauncherCodegenBlock& g = m->codegen;
  // A host that offers no generate needs no build tools, so the step counts as done and the wizard
  // moves on.
  if (!g.generate_offered) {
    m->tools_present_ok = 1;
    m->wizard_step = 1;
    return;
  }
  const bool update = update_case(m);
  if (!update && m->tools_present_ok) {
    tools_already_there(m);
    return;
  }
  // Asks the host only when the model does not yet know of any tools. A pending update skips this
  // shortcut, since finding the old tools would end the update before it began.
  if (!m->tools_present_ok && g.tools_present && g.tools_present(g.user) && !update) {
    m->tools_present_ok = 1;
    tools_already_there(m);
    return;
  }
  if (!g.ensure_toolchain) {
    set_text(m->job_result_text, sizeof m->job_result_text, "Toolchain install is not available in this build.");
    return;
  }
  const char* title = update ? "Updating build tools…" : "Installing build tools…";
  if (m->auto_download_toolchain) {
    // The mode tells the callback the case: 2 downloads an update, 1 downloads a first install,
    // and 0 below installs from the chosen zip. Only the zip case passes an extra argument.
    start_with_callbacks(m, kJobToolchain, "", update ? 2 : 1, nullptr, title,
                         update ? "Downloading toolchain update…" : "Downloading portable cmake/clang…");
  } else if (m->toolchain_zip_path[0]) {
    start_with_callbacks(m, kJobToolchain, "", 0, m->toolchain_zip_path, title, "Installing toolchain from zip…");
  } else {
    set_text(m->job_result_text, sizeof m->job_result_text,
             "Select a cmake-clang-v1 toolchain zip, or enable automatic download.");
  }
}

// ---- poll, cancel, shutdown --------------------------------------------------------------------

void launcher_poll_setup_job(LauncherModel* m) {
  if (!m || !m->job_busy) return;
  // Advances by 0.02 a poll and wraps past 1, so one turn takes about 50 polls. It moves even when
  // the job reports nothing.
  m->job_spinner += 0.02f;
  if (m->job_spinner > 1.0f) m->job_spinner = 0.0f;
  int kind, ok;
  char output[512], message[256];
  {
    std::lock_guard<std::mutex> hold(g_lock);
    // The number ties the block to the model that started the job, so another model's result is
    // not taken.
    if (!m->job_number || g_job.number != m->job_number) return;
    if (g_job.progress_updated) {
      // A negative fraction leaves the last measured value in place instead of moving the bar
      // back.
      if (g_job.fraction >= 0.0f) m->job_fraction = g_job.fraction;
      if (g_job.progress_text[0]) set_text(m->job_progress_text, sizeof m->job_progress_text, g_job.progress_text);
      g_job.progress_updated = 0;
    }
    if (!g_job.done) return;
    kind = g_job.kind > 5 || g_job.kind < 0 ? kJobDiscPrepare : g_job.kind;
    ok = g_job.ok;
    set_text(output, sizeof output, g_job.output);
    set_text(message, sizeof message, g_job.message);
    // Retires the block, so this result cannot be taken a second time.
    g_job.number = 0;
  }
  // The thread has finished its work; it is joined now, so no thread outlives its job.
  if (g_thread.joinable()) g_thread.join();
  m->job_number = 0;
  m->job_busy = 0;
  m->job_fraction = -1.0f;
  const LauncherCodegenBlock& g = m->codegen;
  const bool build = kind == kJobRebuild || kind == kJobFmvOptimize || kind == kJobFmvTiming;
  // Success also needs an output path. A build that reports ok but names no file goes to the
  // failure branch below.
  if (build && ok && output[0]) {
    // Set before the choices are remembered, because remember_content_choices also writes into the
    // relaunch target's directory.
    set_text(m->relaunch_path, sizeof m->relaunch_path, output);
    commit_bios_switch(m);
    m->bios_offer_return = 0;
    remember_content_choices(m);
    m->setup_done = 1;
    const char* finish = kind == kJobRebuild     ? text_or(g.rebuild_done_text, "Build complete.")
                         : kind == kJobFmvOptimize ? text_or(g.pgo_done_text, "FMV optimize complete.")
                                                   : text_or(g.fmv_timing_done_text, "FMV timing applied.");
    set_text(m->job_progress_text, sizeof m->job_progress_text, finish);
    m->job_result_text[0] = 0;
    if (g.restart_after_rebuild) {
      set_text(m->job_progress_text, sizeof m->job_progress_text,
               kind == kJobRebuild       ? "Build complete — restarting…"
               : kind == kJobFmvOptimize ? "FMV optimize complete — restarting…"
                                         : "FMV timing applied — restarting…");
      m->requested_action = 3;
    }
    return;
  }
  if (build) {
    // A failed build takes a provisional BIOS switch back, so the model returns to the BIOS it had
    // before the offer.
    if (m->bios_previous_saved) restore_previous_bios(m);
    set_text(m->job_result_text, sizeof m->job_result_text,
             text_or(message, kind == kJobRebuild       ? "Rebuild failed."
                              : kind == kJobFmvOptimize ? "FMV optimize failed."
                                                        : "FMV timing apply failed."));
    m->job_progress_text[0] = 0;
  } else if (kind == kJobToolchain) {
    m->job_title[0] = 0;
    if (ok) {
      m->toolchain_update_decided = 0;
      m->toolchain_update_available = 0;
      m->tools_present_ok = 1;
      set_text(m->job_progress_text, sizeof m->job_progress_text, "Build tools ready — continue with BIOS and disc.");
      m->wizard_step = 1;
      m->job_result_text[0] = 0;
    } else {
      set_text(m->job_result_text, sizeof m->job_result_text, text_or(message, "Toolchain install failed."));
      m->job_progress_text[0] = 0;
    }
    // Toolchain jobs end here and leave a pending BIOS switch and bios_offer_return untouched for
    // the steps that follow.
    return;
  } else if (kind == kJobBiosPrepare) {
    m->job_title[0] = 0;
    if (ok) {
      commit_bios_switch(m);
      identify_bios_file(m);
      m->job_result_text[0] = 0;
      set_text(m->job_progress_text, sizeof m->job_progress_text, text_or(g.prepare_bios_done_text, "BIOS ready."));
    } else {
      if (m->bios_previous_saved) restore_previous_bios(m);
      set_text(m->job_result_text, sizeof m->job_result_text, text_or(message, "BIOS prepare failed."));
      m->job_progress_text[0] = 0;
    }
  } else if (ok && output[0]) {
    // The generated output becomes the current content, so a chained build works on it and not on
    // the disc that was picked.
    identify_content_file(m, output);
    m->job_result_text[0] = 0;
    if (g.rebuild_offered && g.rebuild) {
      set_text(m->job_progress_text, sizeof m->job_progress_text,
               text_or(g.generate_done_text, "Sources ready — starting build…"));
      // The chained build keeps the generate's title and shows its own progress text.
      start_rebuild_job(m, nullptr);
      // The BIOS switch is neither committed nor restored yet; the chained build's own result
      // decides. setup_done stays unset for the same reason.
      return;
    }
    commit_bios_switch(m);
    m->bios_offer_return = 0;
    m->setup_done = 1;
    set_text(m->job_progress_text, sizeof m->job_progress_text, text_or(g.generate_done_text, "Disc ready."));
    return;
  } else {
    if (m->bios_previous_saved) restore_previous_bios(m);
    set_text(m->job_result_text, sizeof m->job_result_text, text_or(message, "Disc prepare failed."));
    m->job_progress_text[0] = 0;
  }
  // Reached by failed builds, failed disc prepares and both outcomes of a BIOS prepare. The wizard
  // comes back at step 1 if the job was started from it or if play depends on a generate.
  if (m->bios_offer_return || g.play_requires_generate) {
    m->show_setup_wizard = 1;
    m->wizard_step = 1;
  }
  m->bios_offer_return = 0;
}

// Blocks the UI thread until the worker returns, so the wait lasts as long as the callback takes
// to notice the request. A job that succeeds despite the request is still handled as a success.
void launcher_cancel_setup_job(LauncherModel* m) {
  if (!m || !m->job_busy || !g_thread.joinable()) return;
  {
    // The lock is released before the join below; holding it would deadlock with a worker that is
    // about to publish.
    std::lock_guard<std::mutex> hold(g_lock);
    if (g_job.number != m->job_number) return;
  }
  codegen_request_cancel();
  g_thread.join();
  codegen_clear_cancel();
  // The block is complete now; the poll takes the cancelled job's result.
  launcher_poll_setup_job(m);
}

// Has to run before the process tears down its globals: destroying a std::thread that is still
// joinable terminates the program. The job's result is dropped, since number 0 matches no model.
void launcher_job_shutdown() {
  if (!g_thread.joinable()) return;
  codegen_request_cancel();
  g_thread.join();
  codegen_clear_cancel();
  std::lock_guard<std::mutex> hold(g_lock);
  g_job.number = 0;
}

// ---- predicates and small actions --------------------------------------------------------------

const char* setup_prepare_refusal(const LauncherModel* m) {
  if (!m || !m->codegen_host_present || !m->bios_required || !m->bios_path[0] || !m->bios_can_prepare) return nullptr;
  if (m->job_busy) return "Wait for the current job to finish";
  // With its own prepare callback a BIOS needs no disc. Without one the work goes through a disc
  // prepare, so the disc tests below apply.
  if (m->codegen.prepare_bios) return nullptr;
  if (!m->codegen.generate && !m->codegen.prepare_disc) return "Generate is unavailable (project/SDK not found)";
  if (!content_known(m)) return "Select a disc image first";
  if (set_incomplete(m)) return "Locate every disc of the set first";
  if (disc_refused(m)) return "Disc image not accepted";
  return nullptr;
}

int setup_prepare_allowed(const LauncherModel* m) {
  if (!m || !m->codegen_host_present || !m->bios_required || !m->bios_path[0] || !m->bios_can_prepare) return 0;
  return setup_prepare_refusal(m) ? 0 : 1;
}

// Stricter than model_play_allowed: it also wants every disc of a set, a finished generate where
// play requires one, and a good disc_toc_ok when a disc game has the lobby enabled.
bool setup_can_finish(const LauncherModel* m) {
  if (!m || m->job_busy) return false;
  if (!m->content_present || !m->content_path[0]) return false;
  if (m->bios_required && !m->bios_ok) return false;
  if (set_incomplete(m)) return false;
  if (m->codegen.play_requires_generate && !m->setup_done) return false;
  if (disc_refused(m)) return false;
  if (disc_family(m) && m->lobby_enabled && !m->disc_info.disc_toc_ok) return false;
  return true;
}

void setup_finish(LauncherModel* m) {
  if (!setup_can_finish(m)) return;
  remember_content_choices(m);
  m->show_setup_wizard = 0;
  m->job_progress_text[0] = 0;
  m->job_result_text[0] = 0;
}

int model_play_allowed(const LauncherModel* m) {
  if (!m) return 0;
  // A program that carries a demo plays it when no disc is chosen.
  const bool demo = m->builtin_demo && !m->content_present && !m->content_path[0] && m->disc_set_count == 0;
  // The demo exempts only the content tests; a required BIOS and a running job still block play.
  if (!demo && (!m->content_present || std::strcmp(m->content_size_text, "--") == 0)) return 0;
  if (!demo && disc_refused(m)) return 0;
  if (m->bios_required && !m->bios_ok) return 0;
  return m->job_busy ? 0 : 1;
}

// Disc content must have status exactly 1, a good disc_toc_ok and a non-empty fingerprint. Other
// content needs only the lobby enabled.
int model_can_host_lobby(const LauncherModel* m) {
  if (!m || !m->lobby_enabled) return 0;
  if (disc_family(m))
    return m->content_present && m->disc_info.disc_status == 1 && m->disc_info.disc_toc_ok &&
                   m->disc_info.disc_toc_fingerprint[0]
               ? 1
               : 0;
  return 1;
}

void request_pgo_confirm(LauncherModel* m) {
  if (m && !m->job_busy && m->codegen.pgo_optimize) m->confirm_pgo = 1;
}
void cancel_pgo_confirm(LauncherModel* m) {
  if (m) m->confirm_pgo = 0;
}
void request_fmv_timing_confirm(LauncherModel* m) {
  if (m && !m->job_busy && m->codegen.fmv_timing_apply) m->confirm_fmv_timing = 1;
}
void cancel_fmv_timing_confirm(LauncherModel* m) {
  if (m) m->confirm_fmv_timing = 0;
}

bool setup_tools_step_done(const LauncherModel* m) {
  if (!m) return false;
  if (!m->codegen.generate_offered) return true;
  if (m->job_busy) return false;
  const bool download_or_archive = m->auto_download_toolchain || m->toolchain_zip_path[0];
  // A pending update is not satisfied by the tools already present: the user picks a download or a
  // zip, or calls keep_current_toolchain.
  if (update_case(m)) return download_or_archive;
  return m->tools_present_ok || download_or_archive;
}

void keep_current_toolchain(LauncherModel* m) {
  if (!m || !m->codegen.generate_offered || !m->tools_present_ok || !m->toolchain_update_available) return;
  m->toolchain_update_decided = 1;
  m->wizard_step = 1;
  set_text(m->job_progress_text, sizeof m->job_progress_text, "Keeping current toolchain — continue with BIOS and disc.");
  m->job_result_text[0] = 0;
}

void bios_offer_accept(LauncherModel* m) {
  if (busy(m)) return;
  m->bios_offer_open = 0;
  // The old path is saved before it is overwritten, and the saved flag is set before setup
  // continues, because continue_setup_after_bios may restore straight away.
  set_text(m->bios_previous_path, sizeof m->bios_previous_path, m->bios_path);
  set_text(m->bios_path, sizeof m->bios_path, m->bios_offer_path);
  set_text(m->settings.bios_path, sizeof m->settings.bios_path, m->bios_offer_path);
  m->bios_previous_saved = 1;
  identify_bios_file(m);
  continue_setup_after_bios(m);
}

void setup_prepare_with_bios(LauncherModel* m) {
  if (!m || !setup_prepare_allowed(m)) return;
  // Remembers that the wizard was open, since continuing hides it; the poll uses this to bring it
  // back.
  if (m->show_setup_wizard) m->bios_offer_return = 1;
  if (m->job_busy) return;
  continue_setup_after_bios(m);
}

void bios_play_prompt_prepare(LauncherModel* m) {
  if (busy(m)) return;
  m->bios_play_prompt_open = 0;
  continue_setup_after_bios(m);
}

// Picks the next step after a BIOS choice: prepare the BIOS if the host can, otherwise make sure
// of the build tools, then prepare the disc. When no step can start, a provisional BIOS is
// restored and the wizard is shown.
void continue_setup_after_bios(LauncherModel* m) {
  if (!m) return;
  if (!m->codegen_host_present) {
    if (m->bios_previous_saved) restore_previous_bios(m);
    m->bios_offer_return = 0;
    return;
  }
  // Taken before the flag is cleared below; later branches need to know whether to show the wizard
  // again.
  const bool wizard_was_open = m->show_setup_wizard != 0;
  m->bios_play_prompt_open = 0;
  m->show_setup_wizard = 0;
  m->bios_offer_open = 0;
  const LauncherCodegenBlock& g = m->codegen;
  if (g.prepare_bios && m->bios_path[0]) {
    launcher_start_bios_prepare(m);
    return;
  }
  if (g.generate_offered) {
    if (g.tools_present && g.tools_present(g.user)) {
      m->tools_present_ok = 1;
    } else if (!m->tools_present_ok) {
      // Tools are missing, so the wizard opens on step 0 to get them. The BIOS switch stays
      // pending meanwhile.
      if (m->bios_offer_return || g.play_requires_generate) {
        m->show_setup_wizard = 1;
        m->wizard_step = 0;
        m->bios_offer_return = 0;
        return;
      }
      if (wizard_was_open || !m->bios_previous_saved) {
        m->show_setup_wizard = wizard_was_open ? 1 : 0;
        return;
      }
      // The wizard was closed and a switch is pending, so with no tools to build with, the old
      // BIOS comes back.
      restore_previous_bios(m);
      return;
    }
  }
  if (m->content_present && (g.generate || g.prepare_disc)) {
    remember_content_choices(m);
    // A local copy, because the disc prepare may identify content again and rewrite content_path
    // while the argument is still in use.
    char path[512];
    set_text(path, sizeof path, m->content_path);
    launcher_start_disc_prepare(m, path);
    return;
  }
  if (m->bios_previous_saved) restore_previous_bios(m);
  // Both branches show the wizard. Only a wizard that was already open, with neither flag set,
  // keeps its current step; otherwise it goes to step 1.
  if (!(wizard_was_open && !m->bios_offer_return && !g.play_requires_generate)) {
    m->show_setup_wizard = 1;
    m->wizard_step = 1;
  } else {
    m->show_setup_wizard = 1;
  }
  m->bios_offer_return = 0;
}

// ---- the progress modal's status line ----------------------------------------------------------

bool setup_progress_status_line(const char* status, float limit, float (*height)(const char*, void*), void* user,
                                char* out, size_t out_size) {
  const char* text = status && status[0] ? status : "Working…";
  const bool warning = !std::strncmp(text, "WARNING", 7) || std::strstr(text, "Do not close") || std::strstr(text, "DO NOT");
  if (!out || !out_size) return warning;
  set_text(out, out_size, text);
  // Text that fits whole gets no ellipsis. Without a measuring function it is only bounded by
  // out_size.
  if (!height || height(text, user) <= limit) return warning;
  const size_t len = std::strlen(text);
  auto start_of_char = [&](size_t n) {
    while (n > 0 && n < len && ((unsigned char)text[n] & 0xC0) == 0x80) --n;
    return n;
  };
  // Room for 256 bytes of text, the three bytes of the ellipsis and the terminator: 256 + 3 + 1 =
  // 260.
  char trial[260];
  size_t lo = 0, hi = len, best = 0;
  while (lo <= hi) {
    const size_t mid = start_of_char(lo + (hi - lo) / 2);
    std::snprintf(trial, sizeof trial, "%.*s…", (int)(mid > 256 ? 256 : mid), text);
    if (height(trial, user) <= limit) {
      best = mid;
      // The bounds move by the raw midpoint, not the one snapped back to a character start, so the
      // range shrinks on every pass. With five ASCII bytes of which three fit: 2 fits, 4 does not,
      // 3 fits, and best ends at 3.
      lo = lo + (hi - lo) / 2 + 1;
    } else {
      // At midpoint 0 the subtraction below would wrap the unsigned hi to a huge value and the
      // loop would not end. best is then 0 and only the ellipsis is shown.
      if (lo + (hi - lo) / 2 == 0) break;
      hi = lo + (hi - lo) / 2 - 1;
    }
  }
  std::snprintf(trial, sizeof trial, "%.*s…", (int)(best > 256 ? 256 : best), text);
  set_text(out, out_size, trial);
  return warning;
}
