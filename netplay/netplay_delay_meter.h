#pragma once
// The input delay a player feels: for every button the local seat newly presses, the ticks from the
// tick whose sample carried it to the first live tick whose pad port shows it to the guest, the
// milliseconds the frame gate held the match in between (a tick waiting for a late input), and the
// milliseconds the press waited in all beyond those ticks at a sixtieth of a second each (the
// gate's holds, re-runs of a rollback, ticks slower than a frame time: what the player feels).
// Re-run ticks of a rollback are not readings: the player saw the live one. A press read on a live
// tick is shown with the first picture presented after that tick: the time from its sample to
// that picture is the lag to the picture (a headless match shows none).
#include <cstdint>

struct NetplayDelayFigures {
  uint32_t presses;     // readings taken
  uint64_t ticks_sum;   // their ticks from press to read
  uint64_t ms_sum;      // their milliseconds the frame gate held the match between press and read
  uint64_t felt_ms_sum; // their milliseconds from press to read beyond their ticks' frame times
  uint32_t ticks_max;
  uint32_t lost;        // presses never read (released again before a tick read them)
  uint32_t shown;       // readings whose picture was presented
  uint64_t shown_ms_sum; // their milliseconds from press to that picture
};

// A tick's local sample was latched (the first of that tick).
void netplay_delay_meter_stage(uint32_t tick, uint16_t buttons);
// The local seat's pad record reached its port on a live tick.
void netplay_delay_meter_read(uint32_t tick, uint16_t buttons);
// A picture of the match was presented (not a held one): the presses read since are shown.
void netplay_delay_meter_shown();
// The frame gate held the match `ms` before it let a frame run (waiting for an input, the peer,
// an episode): time a press waits beyond its ticks.
void netplay_delay_meter_held(uint64_t ms);
// The meter's clock in milliseconds (a monotonic clock unless a test sets its own; null restores it).
void netplay_delay_meter_set_clock(uint64_t (*now_ms)());
NetplayDelayFigures netplay_delay_meter_figures();
// Mean ticks in hundredths (0 without readings).
uint32_t netplay_delay_meter_mean_centiticks(const NetplayDelayFigures& f);
// The mean wait in frame times (sixtieths of a second) in hundredths: the ticks plus the time the
// frame gate held the match in between.
uint32_t netplay_delay_meter_mean_centiframes(const NetplayDelayFigures& f);
// The same with all the time beyond the ticks: what the player waited from the press to its tick.
uint32_t netplay_delay_meter_mean_felt_centiframes(const NetplayDelayFigures& f);
// The mean time from the press to its picture in frame times, in hundredths (0 when none was shown).
uint32_t netplay_delay_meter_mean_shown_centiframes(const NetplayDelayFigures& f);
void netplay_delay_meter_reset();
// "input delay mean=<ticks> ticks max=<ticks> waited=<frame times> frame times presses=%u lost=%u
// felt=<frame times> frame times shown=<frame times> frame times" (at most 160 bytes).
void netplay_delay_meter_text(char* out, unsigned size);

// Stalls: the time the screen shows no new picture. A picture is new when it shows a tick past the
// last picture's (a rollback's re-runs are held, and a hold re-presents the old picture); the time
// from one new picture to the next is a gap, and a gap over 250 ms prints
// "corvael: netplay stall <ms> ms before sim=<tick>". Counting starts at the match's first picture;
// the boot digests' agreement and a state load start it afresh. A picture of a tick below the
// last one's (the past shown again) is no new picture: it prints
// "corvael: netplay picture went back sim=<tick> after sim=<tick>" and is counted. With
// PSX_NET_TEST_TRACE=1 every picture prints "corvael: netplay picture sim=<tick> ms=<clock>".
// A headless match presents no picture and counts none.
struct NetplayStallFigures {
  uint32_t over;      // gaps over 250 ms
  uint32_t longest;   // the longest gap in milliseconds
  uint64_t pictures;  // new pictures counted
  uint32_t back;      // pictures of an earlier tick than the last one shown
};
// A picture of the match was presented; `tick` is the tick it shows.
void netplay_stall_meter_picture(uint32_t tick);
void netplay_stall_meter_restart();
// Every picture's line (the PSX_NET_TEST_TRACE switch; read once unless a test sets it).
void netplay_stall_meter_trace(bool on);
NetplayStallFigures netplay_stall_meter_figures();
// "stalls over 250 ms=%u longest=%u ms pictures=%llu back=%u".
void netplay_stall_meter_text(char* out, unsigned size);
