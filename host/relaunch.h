#pragma once
#include <string>
#include <vector>

// Executing the program again, and the exit status of the process ends that follow a relaunch
// attempt or a netplay match. Main thread only.

// Re-executes the program ("/proc/self/exe", else argv[0]) with argv after clearing the three
// interval timers, unblocking every signal and flushing all streams. Returns only when the exec
// failed or argv is empty (errno tells why).
void self_relaunch(char** argv);

// self_relaunch, and when it returns: "corvael: relaunch failed (%s)" on standard error and 1, the
// status the caller exits with. A relaunch that did not happen is a failure, never status 0.
int host_relaunch_or_fail(char** argv);

// The in-game menu's "Return to launcher" outside a match: the program again with
// { argv[0], "--launcher", argv[1..] }, so the launcher shows even when this run skipped it.
// Returns only when that failed, with the status to exit with (1).
int relaunch_into_launcher(int argc, char** argv);

// After a generate or rebuild: remembers the choices beside the new program, changes to the
// project root and replaces the process with { absolute target, "--launcher", argv[1..] } (the
// original arguments byte for byte). Never returns: a failed exec prints the reason and exits 1.
// The target is the launcher's relaunch path (run_window_relaunch_path) unless one is given.
[[noreturn]] void relaunch_self(const char* disc, int argc, char** argv, const char* target = nullptr);
// The argument vector relaunch_self executes (without the terminating null).
std::vector<std::string> relaunch_arguments(const char* target, int argc, char** argv);

