#pragma once
// What the debug server's start-up environment switches arm, kept for the command families
// that read it (pads, frame records, function filter, write trace).
#include <cstdint>

struct DebugStartSettings {
  // Port-1 pad override from the first frame.
  int pad_override = 0;
  int pad_type = 0;
  // Frame recording of guest RAM reads.
  int64_t record_frame = -1;
  uint64_t record_count = 0, record_overflow = 0;
  uint32_t read_watch_lo = 0, read_watch_hi = 0;
  int read_watch_on = 0;
  // Function filter [lo, hi).
  uint32_t fn_filter_lo = 0, fn_filter_hi = 0xFFFFFFFFu;
  int fn_filter_on = 0;
  // Write-trace boot ranges: the refusal text (empty when accepted) and the accepted count.
  char wtrace_env_error[96] = {};
  int wtrace_env_ranges = 0;
};
extern DebugStartSettings g_debug_start;

// Where the start-up switches are read from (null: the process environment); the request fuzzer
// hands its input in without touching the environment.
void debug_start_env_source(const char* (*source)(const char* name));

// Hit limit of the cycle watch from its text: unset or empty 16, else clamped to 1..1024.
uint32_t cyc_watch_limit_from_text(const char* text);
