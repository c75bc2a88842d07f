#pragma once
// The input delay a player feels: for every button the local seat newly presses, the ticks and the
// milliseconds from the tick whose sample carried it to the first live tick whose pad port shows it
// to the guest. Re-run ticks of a rollback are not readings: the player saw the live one.
#include <cstdint>

struct NetplayDelayFigures {
  uint32_t presses;     // readings taken
  uint64_t ticks_sum;   // their ticks from press to read
  uint64_t ms_sum;      // their milliseconds from press to read (waits for late inputs included)
  uint32_t ticks_max;
  uint32_t lost;        // presses never read (released again before a tick read them)
};

// A tick's local sample was latched (the first of that tick), at `now_ms`.
void netplay_delay_meter_stage(uint32_t tick, uint16_t buttons, uint64_t now_ms);
// The local seat's pad record reached its port on a live tick.
void netplay_delay_meter_read(uint32_t tick, uint16_t buttons, uint64_t now_ms);
NetplayDelayFigures netplay_delay_meter_figures();
// Mean ticks in hundredths (0 without readings).
uint32_t netplay_delay_meter_mean_centiticks(const NetplayDelayFigures& f);
// The mean wait in frame times (sixtieths of a second) in hundredths: what the player waited,
// ticks that stalled for a late input included.
uint32_t netplay_delay_meter_mean_centiframes(const NetplayDelayFigures& f);
void netplay_delay_meter_reset();
// "input delay mean=<ticks> ticks max=<ticks> waited=<frame times> frame times presses=%u lost=%u".
void netplay_delay_meter_text(char* out, unsigned size);
