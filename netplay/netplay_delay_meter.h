#pragma once
// The input delay a player feels: for every button the local seat newly presses, the ticks from the
// tick whose sample carried it to the first live tick whose pad port shows it to the guest, and the
// milliseconds it waited beyond those ticks at a sixtieth of a second each (a tick waiting for a
// late input, re-runs of a rollback, ticks slower than a frame time: everything the player waits).
// Re-run ticks of a rollback are not readings: the player saw the live one.
#include <cstdint>

struct NetplayDelayFigures {
  uint32_t presses;     // readings taken
  uint64_t ticks_sum;   // their ticks from press to read
  uint64_t ms_sum;      // their milliseconds from press to read beyond their ticks' frame times
  uint32_t ticks_max;
  uint32_t lost;        // presses never read (released again before a tick read them)
};

// A tick's local sample was latched (the first of that tick).
void netplay_delay_meter_stage(uint32_t tick, uint16_t buttons);
// The local seat's pad record reached its port on a live tick.
void netplay_delay_meter_read(uint32_t tick, uint16_t buttons);
// The meter's clock in milliseconds (a monotonic clock unless a test sets its own; null restores it).
void netplay_delay_meter_set_clock(uint64_t (*now_ms)());
NetplayDelayFigures netplay_delay_meter_figures();
// Mean ticks in hundredths (0 without readings).
uint32_t netplay_delay_meter_mean_centiticks(const NetplayDelayFigures& f);
// The mean wait in frame times (sixtieths of a second) in hundredths: the ticks plus the time
// beyond them, what the player waited from the press to the picture's tick.
uint32_t netplay_delay_meter_mean_centiframes(const NetplayDelayFigures& f);
void netplay_delay_meter_reset();
// "input delay mean=<ticks> ticks max=<ticks> waited=<frame times> frame times presses=%u lost=%u".
void netplay_delay_meter_text(char* out, unsigned size);
