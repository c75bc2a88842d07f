#pragma once
// The input scheduler: which wire tick a guest tick consumes, whether a late peer input is waited
// for or invented, the agreed input delay and its automatic proposals, and time sync (a machine
// that runs ahead spends a small debt of milliseconds per tick). Reads the host only through
// `g_tvo_host` and the session only through the link table; time only through `clock_ms`.
// Emulation thread only; process-wide state.
#include <cstdint>

struct KnetStats;

// ---- Invented inputs and stalls ---------------------------------------------------------------
// True = stall (the tick is not admitted), false = invent (the caller then holds the seat's last
// input). `reason_out` receives a static text: the stall reason or the invent reason
// ("RUNWAY_EMPTY", "TIP_STALE", "GAP1_PHASE", "GAP1_LEGACY"). A null snapshot stalls.
bool tvo_invent_decide(int seat, uint32_t tick, uint32_t wire_tick, const KnetStats* stats, int p,
                       const char** reason_out);
// True while the grace for this seat's missing input lasts.
bool tvo_invent_grace(int seat, uint32_t wire_tick, uint32_t cap_ms, bool count_late);
void tvo_arm_cushion();
void tvo_arm_invent_catchup();

// ---- Input delay, time sync and phase control ---------------------------------------------------
// True for REAL-DELAY (guest tick T plays wire tick T), false for ZERO-DELAY (T + D).
bool tvo_consumption_mode();
uint32_t tvo_wire_tick_for(uint32_t tick);
void tvo_delay_commit();
// True = stall this admission (the reason is set).
bool tvo_pacing_step(uint32_t tick, uint32_t wire_tick, const KnetStats* stats);
void tvo_note_mispredict(uint32_t age_ticks);
void tvo_note_remote_arrival();
void tvo_after_admit(bool invented_any);
void tvo_reset_stats();

// ---- Read-outs for the match status and tests ---------------------------------------------------
struct TvoCounters {
  uint32_t invent_gap1, invent_gap2, invent_gap3plus;
  uint32_t gap1_grace, gap1_case_a, gap1_case_b, gap1_legacy;
  uint32_t runway_empty, tip_stale, cushion_wait, pcap_stalls, pcap_enters;
  uint32_t miss, miss_need;
  uint32_t debt_ms, debt_added, note_late, mispredict, suppressed_rb, suppressed_off;
  int32_t cushion, freeze;
  uint32_t ts_tick, tick_ema, tip_ema;
};
TvoCounters tvo_counters();
