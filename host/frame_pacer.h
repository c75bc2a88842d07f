#pragma once
// The frame pacer: holds the host frame loop to a target period on SDL's performance counter. It
// sleeps most of the remaining time, spins the last millisecond or two, and drops the backlog when
// it has fallen 12 or more periods behind.
#include <cstdint>

struct FramePacer {
  uint64_t deadline;  // performance-counter ticks of the next frame boundary; 0 = not started
};

// Returns at or after the next deadline and advances it by one period.
void frame_pacer_wait(FramePacer* pacer, double period_ms);
// Takes up from now, without waiting, after something else waited out the frame: the next
// deadline is one period from now.
void frame_pacer_restart(FramePacer* pacer, double period_ms);
// Milliseconds the pacer may sleep: 0 when now >= deadline or frequency is 0; else
// ms = min(cap_ticks, deadline - now) * 1000 / frequency, 0 when ms < 2, else ms - 1.
uint32_t pacer_sleep_ms(uint64_t now, uint64_t deadline, uint64_t frequency, uint64_t cap_ticks);

// The clock the pacer reads (tests replace it; null restores SDL's performance counter).
struct PacerClock {
  uint64_t (*counter)();
  uint64_t (*frequency)();
  void (*sleep_ms)(uint32_t ms);
};
void frame_pacer_set_clock(const PacerClock* clock);
