#pragma once
// Shared by the scheduler's files only: its log line writer and switch reader.
#include <cstdint>

// Writes one "tvo: " line (the text carries the prefix) to standard error and flushes it; a
// capture installed by a test sees every line too.
void tvo_log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
using TvoLogCapture = void (*)(const char* line);
void tvo_set_log_capture(TvoLogCapture capture);

// A scheduler switch: `TVO_RB_<name>`, else (unset or empty) `PSX_RB_<name>`. True with the value
// when it is set and is a whole integer; false leaves the default to the caller.
bool tvo_switch_int(const char* name, long* out);

// Forgets the switches' first reading and every piece of process-lifetime scheduler state, so
// that one test process can start several independent "processes".
void tvo_forget_process_state();
