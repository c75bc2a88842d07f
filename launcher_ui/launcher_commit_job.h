// The mod commit job: one mod operation (the commit of the mod selection for the selected disc) on
// a thread of its own, so that the launcher keeps drawing while content is prepared, and the
// bookkeeping of the optional prepare-before-play protocol of a mod operations table.
//
// IMPORTANT: the page loop owns the one job of a run. While `running` is set the main thread
// writes none of operation, error_query, user_data, argument, ok or error; the worker writes only
// ok, error and done, done last (release); the main thread reads done (acquire) and joins before
// reading anything else.
#pragma once

#include <atomic>
#include <string>
#include <thread>

struct ModLauncherOps;
struct LauncherModel;

struct LauncherModCommitJob {
  std::thread thread;
  std::atomic<bool> done{false};
  bool running = false;
  bool start_requested = false;
  bool ok = false;
  int (*operation)(void* user, const char* argument) = nullptr;
  const char* (*error_query)(void* user) = nullptr;
  void* user_data = nullptr;
  std::string argument;
  char error[1024] = {};
  const ModLauncherOps* prep_ops = nullptr;
  std::string prep_name;
  const char* prep_token = nullptr;
  bool prepared = false;
  bool play_when_done = false;
  bool prep_failed = false;
  char message[1024] = {};
  bool close_when_done = false;

  // Refuses (false) while running or without an operation.
  bool queue(int (*op)(void*, const char*), const char* (*query)(void*), void* user, const char* arg);
  // Starts the worker (the page loop only); a thread that cannot start marks the job done with the
  // reason in `error`.
  void start();
  void set_error(const char* text);
  void set_message(const char* text);
  bool remember_preparation(const ModLauncherOps* table, const char* name, const char* token);
  // 1 nothing to prepare, 2 queued, 3 failed or not possible now.
  int check_and_queue(const ModLauncherOps* table, const char* name, bool play_when_done);
  // Joins a joinable worker (end of a run).
  void join();
};

// The worker's body (public for tests): runs the operation and sets ok, error and done.
void run_mod_commit_job(LauncherModCommitJob* job);

// The job of the running page loop, null before and after.
extern LauncherModCommitJob* active_commit_job;

// Whether the table offers the prepare-before-play protocol.
bool mod_table_offers_preparation(const ModLauncherOps* table);
// The automatic preparation check of a normal frame (the caller has tested the frame's conditions):
// a failure writes the model message and switches to the Mods page.
void launcher_auto_prepare(LauncherModCommitJob* job, LauncherModel* model, const ModLauncherOps* table,
                           const char* content_path);
