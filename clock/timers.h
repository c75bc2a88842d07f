// Interrupt controller (I_STAT, I_MASK), the three root counters at 0x1F801100 + 16n, VBlank for
// NTSC and PAL, and the 768-cycle SPU sample events that drive the host audio pump. All of it is
// advanced lazily by the scheduler's catch-up and answers its next-event queries.
#pragma once

#include <cstdint>

// Interrupt sources (bit numbers of I_STAT / I_MASK).
constexpr uint32_t kIrqVBlank = 0;
constexpr uint32_t kIrqGpu = 1;
constexpr uint32_t kIrqCdrom = 2;
constexpr uint32_t kIrqDma = 3;
constexpr uint32_t kIrqTimer0 = 4;
constexpr uint32_t kIrqSio = 7;
constexpr uint32_t kIrqSpu = 9;

// IMPORTANT: the bus writes i_stat (acknowledge) and i_mask directly and then calls
// irq_update_cause so that CAUSE.IP2 follows.
struct IrqState {
  uint32_t i_stat;
  uint32_t i_mask;
  uint32_t* cause;  // the guest CPU's CAUSE word (cop0 13), null when unbound
};
extern IrqState g_irq;

void irq_raise(uint32_t source, uint32_t value);
void irq_update_cause();
void irq_set_cause_register(uint32_t* cause);

// Root counters. Timer 0 synchronises to HBlank, timer 1 to VBlank (mode bits 0-2); both blanks
// are placed in the frame by the VBlank accumulator and the GPU's display ranges.
struct GuestTimer {
  uint16_t count;
  uint32_t mode;  // the register in bits 0-15; bits 16-17 internal (one-shot spent, blank seen)
  uint16_t target;
  uint32_t toggle_state;
};

struct TimerState {
  GuestTimer timer[3];
  // Clock-divider remainders: timer 0 in elevenths of a cycle (the dot clock runs at 11/7 of the
  // CPU clock over the dot divider), timer 2 in cycles; timer 1's HBlank source needs none.
  uint32_t remainder[3];
  uint64_t irq_count[3];
};
extern TimerState g_timers;

void timers_reset();
uint32_t timer_read_register(uint32_t address);
// A count or target register as a read would give it once the timers have run `cycles` more
// cycles (within which none of them may raise an interrupt); the timers stay as they are.
uint32_t timer_read_register_ahead(uint32_t address, uint32_t cycles);
void timer_write_register(uint32_t address, uint32_t value);
void timers_advance(uint32_t cycles);
uint32_t timers_next_event(uint32_t mask);
// The GPU's resolution or display ranges changed: timer events may have moved closer.
void timers_video_changed();
void timer_get_state(uint16_t counts[3], uint32_t modes[3], uint16_t targets[3],
                     uint32_t toggles[3], uint32_t remainders[3]);
void timer_set_state(const uint16_t counts[3], const uint32_t modes[3], const uint16_t targets[3],
                     const uint32_t toggles[3], const uint32_t remainders[3]);

// Video timing.
struct VideoTiming {
  uint32_t cycles_per_line;
  uint32_t cycles_per_frame;
  uint32_t lines_per_frame;
};
// NTSC: 263 lines of 3412.5 NTSC video clocks (53.693175 MHz), 59.826 Hz: 566,121 CPU cycles a
// frame; a line is 2,152.55 cycles, counted as 2,152 with the last line running on to the frame's
// end.
constexpr VideoTiming kNtscTiming = {2152, 566121, 263};
// PAL: 314 lines of 3,405 PAL video clocks (53.203425 MHz), 49.761 Hz: 680,624 CPU cycles a frame;
// a line is 2,167.59 cycles, counted as 2,167.
constexpr VideoTiming kPalTiming = {2167, 680624, 314};
extern VideoTiming g_video_timing;

int sched_set_video_standard(int pal);
uint32_t sched_is_pal();
uint32_t sched_get_standard_changes();
// VBlanks the clock raised by counting cycles since power-on.
uint64_t sched_vblank_raises();

// VBlank.
void vblank_advance(uint32_t cycles);
void vblank_poll();
// What vblank_poll reads, for the safe point's test below: the cycles toward the next VBlank, the
// SIO0 transfers the last poll saw and the SIO0 transfers made.
extern const uint32_t& g_vblank_accumulator;
extern const uint32_t& g_vblank_sio_seen;
extern const uint32_t& g_vblank_sio_transfers;
// True when vblank_poll, called outside a guest interrupt handler, would change nothing: no SIO0
// transfer since the last poll and no frame due.
inline bool vblank_poll_idle() {
  return g_vblank_sio_transfers == g_vblank_sio_seen && g_vblank_accumulator < g_video_timing.cycles_per_frame;
}
void vblank_check();
uint32_t vblank_cycles_left();
uint32_t vblank_get_accumulator();
void vblank_set_accumulator(uint32_t value);
void sched_set_frame_callback(void (*callback)());
// Takes the current SIO0 transfer count as the last one seen, changed now (scheduler reset).
void vblank_sio_resync();

// SPU sample events (one every 768 cycles, 44,100 a second).
uint32_t spu_sample_event_next();
void spu_sample_event_tick();

uint32_t sched_cycles_to_next_irq();
