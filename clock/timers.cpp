// Interrupt controller, root counters and VBlank (first cut: registers only, nothing counts yet).
#include "clock/timers.h"

IrqState g_irq;
TimerState g_timers;
VideoTiming g_video_timing = kNtscTiming;

void irq_update_cause() {
  if (!g_irq.cause) return;
  if (g_irq.i_stat & g_irq.i_mask & 0x7FF) *g_irq.cause |= 0x400u;
  else *g_irq.cause &= ~0x400u;
}
void irq_raise(uint32_t source, uint32_t) {
  g_irq.i_stat |= 1u << source;
  irq_update_cause();
}
void irq_set_cause_register(uint32_t* cause) {
  g_irq.cause = cause;
  irq_update_cause();
}
void timers_reset() { g_timers = {}; }
uint32_t timer_read_register(uint32_t) { return 0; }
void timer_write_register(uint32_t, uint32_t) {}
void timers_advance(uint32_t) {}
uint32_t timers_next_event(uint32_t) { return 0xFFFFFFFFu; }
void timer_get_state(uint16_t[3], uint32_t[3], uint16_t[3], uint32_t[3], uint32_t[3]) {}
void timer_set_state(const uint16_t[3], const uint32_t[3], const uint16_t[3], const uint32_t[3],
                     const uint32_t[3]) {}
void timer_peek(uint32_t, uint32_t*, uint32_t*, uint32_t*, uint64_t*) {}
void timers_advance_frame(uint32_t) {}
int sched_set_video_standard(int) { return 0; }
uint32_t sched_is_pal() { return 0; }
uint32_t sched_get_standard_changes() { return 0; }
void vblank_advance(uint32_t) {}
void vblank_poll() {}
void vblank_check() {}
uint32_t vblank_cycles_left() { return g_video_timing.cycles_per_frame; }
uint32_t vblank_get_accumulator() { return 0; }
void vblank_set_accumulator(uint32_t) {}
uint64_t vblank_get_count() { return 0; }
void vblank_get_state(uint32_t* accumulator, uint32_t* in_handler) {
  if (accumulator) *accumulator = 0;
  if (in_handler) *in_handler = 0;
}
uint64_t vblank_state_digest() { return 0; }
void sched_set_frame_callback(void (*)()) {}
uint32_t spu_sample_event_next() { return 0xFFFFFFFFu; }
void spu_sample_event_tick() {}
uint32_t sched_cycles_to_next_irq() { return 0xFFFFFFFFu; }
