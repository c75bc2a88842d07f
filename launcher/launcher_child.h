// Code-generator children: one child process at a time with standard output and error on one
// pipe, its progress lines (one JSON object per line) turned into progress reports and an error
// text, and the three job callbacks (generate, rebuild, PGO build).
//
// Children are started with posix_spawnp and an argument vector (never a shell), in a process
// group of their own, with an explicit environment. A cancel request stops the whole group
// (SIGTERM, SIGKILL after 3 s) and reaps the child before the call returns.
//
// IMPORTANT: setup-job thread (or a test's own thread); one child at a time. The cancel request
// may come from any thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

#include "launcher/launcher_codegen.h"

// ---- cancel ------------------------------------------------------------------------------------

void codegen_request_cancel();
void codegen_clear_cancel();
bool codegen_cancel_requested();

// ---- child processes ---------------------------------------------------------------------------

// Starts argv[0] (looked up in PATH) in its own process group. With out_fd, standard output and
// error go to a pipe whose read end is returned there; without, to /dev/null. 0 on success, else
// the error number.
int child_spawn(const char* const* argv, char* const* envp, pid_t* pid, int* out_fd);
// Waits for the child: up to timeout_ms (negative: no limit) and until a cancel request when
// `cancellable`; then stops the group. The wait status, or -1 when it had to be stopped.
int child_wait(pid_t pid, int timeout_ms, bool cancellable);
// SIGTERM to the group, up to 3 s for the child to end, then SIGKILL; reaps the child.
void child_stop_group(pid_t pid);
// Runs a child to its end with output discarded: its exit status, or -1 (not started, killed,
// timed out or cancelled).
int child_run(const char* const* argv, char* const* envp, int timeout_ms, bool cancellable);

// ---- progress protocol -------------------------------------------------------------------------

// The string value of key in a progress line, unescaped (\" \\ \/ \b \f \n \r \t and \uXXXX),
// cut to limit bytes (out holds limit + 1); false when the key is absent.
bool progress_string(const char* line, const char* key, char* out, size_t limit);
// The number value of key, or -1.
double progress_number(const char* line, const char* key);

// One output line of a child: progress reports, and the run's last line and last error text.
void codegen_handle_progress_line(const char* line, CodegenProgressFn progress, void* user, std::string* last_line,
                                  std::string* last_error);

// Runs one child and reads its lines: 1 when it exits 0, else 0 with a message.
int spawn_codegen(const char* const* argv, CodegenProgressFn progress, void* user, char* message, size_t message_size,
                  const char* label);

// ---- job callbacks -----------------------------------------------------------------------------

int codegen_generate(const char* disc, char* out, size_t out_size, char* message, size_t message_size,
                     CodegenProgressFn progress, void* user);
int codegen_rebuild(const char* disc, char* out, size_t out_size, char* message, size_t message_size,
                    CodegenProgressFn progress, void* user);
int codegen_pgo_optimize(const char* disc, char* out, size_t out_size, char* message, size_t message_size,
                         CodegenProgressFn progress, void* user);
int codegen_run_build(const char* disc, bool optimise, char* out, size_t out_size, char* message, size_t message_size,
                      CodegenProgressFn progress, void* user);

// A retail BIOS the build accepts, searched from the root and the program's folder upward (empty
// when none).
std::string codegen_find_retail_bios();
