#pragma once
// Pad traces of a match (PSX_RB_PAD_TRACE, PSX_RB_PAD_LOG, PSX_START_CONSUMER): lines on standard
// error at the stage and port-apply points, each switch on only for the value "1".
#include <cstdint>

// The local sample staged for a tick.
void netplay_trace_stage(uint32_t tick, uint16_t buttons);
// A seat's pad record applied to its port at a tick.
void netplay_trace_apply(int slot, uint32_t tick, uint16_t buttons);
// Forgets what the traces saw; `slots` (five words, by seat, or null for released) and `stage`
// become the last values seen.
void netplay_trace_reset_books(const uint16_t* slots, uint16_t stage);
// Whether PSX_RB_PAD_LOG and PSX_START_CONSUMER are on (the first ask prints the banner).
bool netplay_trace_pad_log();
bool netplay_trace_start_consumer();
