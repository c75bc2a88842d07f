#pragma once
// Pad traces of a match (PSX_RB_PAD_TRACE, PSX_RB_PAD_LOG, PSX_START_CONSUMER): lines on standard
// error at the stage and port-apply points, each switch on only for the value "1".
#include <cstdint>

// The local sample staged for a tick.
void netplay_trace_stage(uint32_t tick, uint16_t buttons);
// A seat's pad record applied to its port at a tick.
void netplay_trace_apply(int slot, uint32_t tick, uint16_t buttons);
// The host's device sample for the local seat (its port, and whether it is another port than the
// player's own): the dev pad-trace line when the buttons change, and a "cap" Start sample.
void netplay_trace_device(uint32_t tick, int port, bool fallback, uint16_t buttons);
// The tip's local input was produced from the live sample (after a replay or an admission): the
// tip-produce line, and the tip_without_stage verdict when it holds Start no staged sample held.
void netplay_trace_produce(uint32_t tick, uint32_t wire, uint16_t from, uint16_t to);
// The Start-button bisection (PSX_START_BISECT=1): one line per Start sample at a sample point
// ("spin", "cap", "stage", "sio"); each sample is -1 (none), 0 released or 1 held.
bool netplay_start_bisect_on();
void netplay_start_bisect_log(const char* path, uint32_t tick, int sdl, int cap, int deb, int sio);
// The admission loop's bisection switches (each exactly "1", read once; the first read of the
// last three prints its banner): a "spin" sample per pass, no gamepad update while waiting, no
// capture refresh while the tip is held, no tip input produced.
bool netplay_start_bisect_spin();
bool netplay_start_bisect_no_gc_update();
bool netplay_start_bisect_no_tiphold_capture();
bool netplay_start_bisect_no_replay_produce();
// Forgets what the traces saw; `slots` (five words, by seat, or null for released) and `stage`
// become the last values seen.
void netplay_trace_reset_books(const uint16_t* slots, uint16_t stage);
// Whether PSX_RB_PAD_LOG and PSX_START_CONSUMER are on (the first ask prints the banner).
bool netplay_trace_pad_log();
bool netplay_trace_start_consumer();

// With PSX_RB_SPU_PARTS=1: the SPU's register, voice and remaining-state digests of a tick whose
// full live digest was just taken.
void netplay_trace_spu_parts(uint32_t tick);

// The CD window of PSX_RB_CD_BISECT ("<first>-<last>", else 150..250; on when set, not empty and
// not starting with "0") and PSX_RB_CD_BISECT_ARM (1..4095, else 48).
struct NetplayCdBisect {
  bool on;
  uint32_t first, last, arm_length;
  uint32_t arm_until;  // 0 none
};
NetplayCdBisect netplay_cd_bisect_parse(const char* window, const char* arm);
// Replaces the switches' settings (tests), or reads them again when null.
void netplay_cd_bisect_set(const NetplayCdBisect* settings);
// After a media resume at `tick`: the log stays on for `length` ticks (0: the arm length).
void netplay_cd_bisect_arm(uint32_t tick, uint32_t length);
// Whether the CD command log is wanted at a tick: in a match inside the window or before the
// armed end; outside a match when the window starts at 0 or the log is armed.
bool netplay_cd_bisect_window(uint32_t tick);
