// Frame pacer on the performance counter.
#include "host/frame_pacer.h"

#include <SDL3/SDL.h>

namespace {
uint64_t sdl_counter() { return SDL_GetPerformanceCounter(); }
uint64_t sdl_frequency() { return SDL_GetPerformanceFrequency(); }
void sdl_sleep(uint32_t ms) { SDL_Delay(ms); }
const PacerClock kSdlClock = {sdl_counter, sdl_frequency, sdl_sleep};
const PacerClock* s_clock = &kSdlClock;
}  // namespace

// The pointer is kept, not the clock, so a replacement must outlive its use.
void frame_pacer_set_clock(const PacerClock* clock) { s_clock = clock ? clock : &kSdlClock; }

// At 10,000,000 ticks a second, 166,833 ticks left make 16 ms and a 15 ms sleep; 15,000 make 1 ms,
// so 0, and the caller spins.
uint32_t pacer_sleep_ms(uint64_t now, uint64_t deadline, uint64_t frequency, uint64_t cap_ticks) {
  if (now >= deadline || frequency == 0) return 0;
  uint64_t left = deadline - now;
  if (cap_ticks < left) left = cap_ticks;
  const uint64_t ms = left * 1000 / frequency;
  return ms < 2 ? 0 : uint32_t(ms - 1);
}

void frame_pacer_wait(FramePacer* pacer, double period_ms) {
  if (!pacer) return;
  const uint64_t frequency = s_clock->frequency();
  const uint64_t period = uint64_t(period_ms / 1000.0 * double(frequency));
  uint64_t now = s_clock->counter();
  // Adding to the deadline, not subtracting it from now, avoids an unsigned wrap while it is still
  // ahead.
  if (pacer->deadline == 0 || now >= pacer->deadline + 12 * period) {
    pacer->deadline = now + period;  // resynchronise: the backlog is dropped
    return;
  }
  if (now < pacer->deadline) {
    for (;;) {
      now = s_clock->counter();
      if (now >= pacer->deadline) break;
      const uint32_t s = pacer_sleep_ms(now, pacer->deadline, frequency, period);
      if (s == 0) break;
      s_clock->sleep_ms(s);
    }
    // The sleep ends short of the deadline because a delay may overrun; this spin covers the rest.
    while (s_clock->counter() < pacer->deadline) {
    }
  }
  // Steps from the old deadline, not from now, so a late frame shortens the next wait and the
  // average rate holds.
  pacer->deadline += period;
}

void frame_pacer_restart(FramePacer* pacer, double period_ms) {
  if (!pacer) return;
  const uint64_t period = uint64_t(period_ms / 1000.0 * double(s_clock->frequency()));
  pacer->deadline = s_clock->counter() + period;
}
