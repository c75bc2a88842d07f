#pragma once
// Executing the program again, and the exit status of the process ends that follow a relaunch
// attempt or a netplay match. Main thread only.

// Re-executes the program ("/proc/self/exe", else argv[0]) with argv after clearing the three
// interval timers, unblocking every signal and flushing all streams. Returns only when the exec
// failed or argv is empty (errno tells why).
void self_relaunch(char** argv);

// self_relaunch, and when it returns: "corvael: relaunch failed (%s)" on standard error and 1, the
// status the caller exits with. A relaunch that did not happen is a failure, never status 0.
int host_relaunch_or_fail(char** argv);

// Exit status of a process end after a netplay match that cannot return to the lobby: 0 when the
// player ended it ("sdl_window_close", "menu_quit", "menu_to_frontend", "netplay_escape"), 1 for
// every failure reason (peer disconnect, boot mismatch, load or link stalls, a failed start...).
int netplay_end_exit_status(const char* reason);
