// The mod commit job and the prepare-before-play bookkeeping.
#include "launcher_ui/launcher_commit_job.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <new>

#include "launcher/launcher_content.h"
#include "launcher/launcher_model.h"
#include "modrt/launcher_ops.h"

// Runs a mod operation on a worker thread and keeps track of which content has already been
// prepared. queue stores the call and sets start_requested, start launches the worker, and
// run_mod_commit_job leaves its result in ok and error before it sets done. launcher_auto_prepare
// compares the table, name and token kept by remember_preparation and goes on to check_and_queue
// when one of them differs.
LauncherModCommitJob* active_commit_job = nullptr;

namespace {

constexpr const char* kFailed = "The mod operation failed.";

// Null or empty text becomes kFailed, so a failure is not left without a reason.
void copy_cut(char (&out)[1024], const char* text) {
  const char* t = text && text[0] ? text : kFailed;
  std::snprintf(out, sizeof out, "%.1023s", t);
}

void copy_model_message(LauncherModel* m, const char* text) {
  copy_text_bounded(m->mod_status, sizeof m->mod_status, text);
}

}  // namespace

void LauncherModCommitJob::set_error(const char* text) { copy_cut(error, text); }
void LauncherModCommitJob::set_message(const char* text) { copy_cut(message, text); }

bool LauncherModCommitJob::queue(int (*op)(void*, const char*), const char* (*query)(void*), void* user,
                                 const char* arg) {
  if (running || !op) return false;
  try {
    // The copy lets the caller's string go away while the worker runs. It can throw, so it comes
    // before the other fields change.
    argument = arg ? arg : "";
  } catch (const std::exception& e) {
    set_error(e.what());
    return false;
  }
  operation = op;
  error_query = query;
  user_data = user;
  error[0] = 0;
  ok = false;
  done.store(false, std::memory_order_relaxed);
  running = true;
  start_requested = true;
  return true;
}

void run_mod_commit_job(LauncherModCommitJob* job) {
  try {
    job->ok = job->operation(job->user_data, job->argument.c_str()) != 0;
    if (!job->ok) job->set_error(job->error_query ? job->error_query(job->user_data) : nullptr);
  } catch (const std::exception& e) {
    job->ok = false;
    job->set_error(e.what());
  } catch (...) {
    // An exception leaving a thread function would end the process, so it becomes a failed result.
    job->ok = false;
    job->set_error("The mod operation raised an exception.");
  }
  job->done.store(true, std::memory_order_release);
}

void LauncherModCommitJob::start() {
  start_requested = false;
  try {
    thread = std::thread(run_mod_commit_job, this);
  } catch (const std::exception& e) {
    // Leaves the same state as a worker that ran and failed; join then finds nothing to join.
    ok = false;
    set_error(e.what());
    done.store(true, std::memory_order_release);
  }
}

void LauncherModCommitJob::join() {
  if (thread.joinable()) thread.join();
}

bool LauncherModCommitJob::remember_preparation(const ModLauncherOps* table, const char* name, const char* token) {
  try {
    prep_name = name ? name : "";
  } catch (const std::exception& e) {
    set_message(e.what());
    return false;
  }
  prep_ops = table;
  // Keeps the pointer, not the text: launcher_auto_prepare later compares addresses.
  prep_token = token;
  prepared = true;
  prep_failed = false;
  return true;
}

int LauncherModCommitJob::check_and_queue(const ModLauncherOps* t, const char* name, bool play) {
  message[0] = 0;
  if (!t || !t->check_background_commit) return 3;
  int r = 0;
  try {
    r = t->check_background_commit(t->user_data, name, name, play ? 1 : 0);
  } catch (const std::exception& e) {
    set_message(e.what());
    prep_failed = true;
    return 3;
  } catch (...) {
    set_message("The mod preparation callback raised an exception.");
    prep_failed = true;
    return 3;
  }
  if (r == 1) return 1;
  if (r == 0) {
    play_when_done = play;
    if (!t->mod_api_commit || running) return 3;
    if (!queue(t->mod_api_commit, t->mod_api_last_error, t->user_data, name)) return 3;
    return 2;
  }
  // An answer other than 0 or 1 is a refusal, and the table is asked for the reason.
  const char* last = t->mod_api_last_error ? t->mod_api_last_error(t->user_data) : nullptr;
  set_message(last);
  return 3;
}

bool mod_table_offers_preparation(const ModLauncherOps* t) {
  return t && t->commit_in_background && t->mod_api_commit && t->check_background_commit && t->background_commit_name;
}

void launcher_auto_prepare(LauncherModCommitJob* job, LauncherModel* m, const ModLauncherOps* t, const char* path) {
  if (!job || !m || !mod_table_offers_preparation(t) || !path || !path[0]) return;
  auto fail = [&] {
    // check_and_queue clears message first, so a reason that queue left in error shows through.
    copy_model_message(m, job->message[0] ? job->message : job->error);
    model_select_page(m, 4);
  };
  if (job->prep_failed && job->prepared && job->prep_ops == t && job->prep_name == path) return;
  const char* token = nullptr;
  try {
    token = t->background_commit_name(t->user_data);
  } catch (const std::exception& e) {
    job->set_message(e.what());
    job->remember_preparation(t, path, nullptr);
    // Set after remember_preparation, which clears the flag. Without it a throwing callback would
    // be called again at the next check of the same path.
    job->prep_failed = true;
    fail();
    return;
  } catch (...) {
    job->set_message("The mod preparation callback raised an exception.");
    job->remember_preparation(t, path, nullptr);
    job->prep_failed = true;
    fail();
    return;
  }
  if (job->prepared && job->prep_ops == t && job->prep_name == path && job->prep_token == token) return;
  // Remembered before the check, so a refusal is not repeated on later calls with the same token.
  if (!job->remember_preparation(t, path, token)) {
    fail();
    return;
  }
  switch (job->check_and_queue(t, path, false)) {
    case 1: m->mod_status[0] = 0; break;
    case 2: break;
    default: fail(); break;
  }
}
