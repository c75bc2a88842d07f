// Interrupt controller, root counters, VBlank and SPU sample events.
//
// Nothing here is stepped cycle by cycle: the catch-up hands each device a chunk that ends on its
// next event (timers_next_event, vblank_cycles_left, spu_sample_event_next), and the timers walk a
// chunk in at most a few arithmetic steps per target or wrap.
#include "clock/timers.h"

#include <cstdlib>

#include "cdrom/cdrom.h"
#include "clock/dma.h"
#include "clock/sched.h"
#include "debug/debug_stub.h"
#include "gpu/gpu.h"
#include "spu_sio/spu_sio_stub.h"

IrqState g_irq;
TimerState g_timers;
VideoTiming g_video_timing = kNtscTiming;

namespace {

// Timer mode bits.
constexpr uint32_t kModeResetAtTarget = 1u << 3;
constexpr uint32_t kModeIrqAtTarget = 1u << 4;
constexpr uint32_t kModeIrqAtWrap = 1u << 5;
constexpr uint32_t kModeRepeat = 1u << 6;
constexpr uint32_t kModeToggle = 1u << 7;
constexpr uint32_t kModeSource0 = 1u << 8;
constexpr uint32_t kModeSource1 = 1u << 9;
constexpr uint32_t kModeNoRequest = 1u << 10;  // interrupt request line, 0 = requesting
constexpr uint32_t kModeReachedTarget = 1u << 11;
constexpr uint32_t kModeReachedWrap = 1u << 12;

constexpr uint32_t kTimerBase = 0x1F801100;
constexpr uint32_t kTimerLast = 0x1F80112F;
constexpr uint32_t kDotClockDivider = 5;  // timer 0 dot clock: one tick per 5 CPU cycles
constexpr uint32_t kSystemDiv8 = 8;       // timer 2 system clock / 8
constexpr uint32_t kSampleCycles = 768;   // 33,868,800 / 44,100

struct VBlankState {
  uint32_t accumulator;  // cycles toward the next VBlank
  uint64_t count;
  uint32_t pal;
  uint32_t standard_changes;
  void (*frame_callback)();
  // SIO0 progress seen by the memory-card hold-back.
  uint32_t sio_count;
  uint64_t sio_change_cycle;
};
VBlankState s_vb;

struct SampleEvents {
  int enabled;  // -1 until PSX_SPU_SAMPLE_EVENTS is read
  uint32_t phase;
  uint32_t left;
  uint64_t queries_on, queries_off, ticks_fired, ticks_idle, ticks_off;
};
SampleEvents s_spu = {-1, 0, 0, 0, 0, 0, 0, 0};

inline uint32_t min_u32(uint32_t a, uint32_t b) { return a < b ? a : b; }

uint32_t line_cycles() {
  return g_video_timing.cycles_per_line ? g_video_timing.cycles_per_line : 1;
}

void timer_raise(uint32_t n) {
  GuestTimer& t = g_timers.timer[n];
  g_timers.irq_count[n]++;
  if (t.mode & kModeToggle) {
    // The request line flips on every event, so only every second one interrupts.
    if (t.toggle_state == 1) {
      t.toggle_state = 0;
      t.mode |= kModeNoRequest;
    } else {
      t.toggle_state = 1;
      t.mode &= ~kModeNoRequest;
      irq_raise(kIrqTimer0 + n, n);
    }
  } else {
    t.mode &= ~kModeNoRequest;
    irq_raise(kIrqTimer0 + n, n);
    t.mode |= kModeNoRequest;
  }
  if (!(t.mode & kModeRepeat)) t.mode &= ~(kModeIrqAtTarget | kModeIrqAtWrap);
  event_ring_record(10, 24 + n, t.count);
}

inline uint32_t ticks_to_target(const GuestTimer& t) {
  uint32_t d = (uint32_t(t.target) - t.count) & 0xFFFF;
  return d ? d : 0x10000;  // count == target: a whole lap to go
}

void timer_tick(uint32_t n, uint32_t k) {
  GuestTimer& t = g_timers.timer[n];
  while (k > 0) {
    const uint32_t to_target = ticks_to_target(t);
    const uint32_t to_wrap = 0x10000 - t.count;
    const uint32_t step = min_u32(k, min_u32(to_target, to_wrap));
    const uint32_t old = t.count;
    t.count = uint16_t(old + step);
    k -= step;
    if (step == to_target) {
      t.mode |= kModeReachedTarget;
      if (t.mode & kModeIrqAtTarget) timer_raise(n);
      if (t.mode & kModeResetAtTarget) t.count = 0;
    }
    if (old + step == 0x10000) {
      t.mode |= kModeReachedWrap;
      if (t.mode & kModeIrqAtWrap) timer_raise(n);
    }
  }
}

// CPU cycles per tick of timer n in its current mode.
uint32_t timer_divider(uint32_t n) {
  const uint32_t mode = g_timers.timer[n].mode;
  if (n == 0 && (mode & kModeSource0)) return kDotClockDivider;
  if (n == 1 && (mode & kModeSource0)) return line_cycles();
  if (n == 2 && (mode & kModeSource1)) return kSystemDiv8;
  return 1;
}

// A register write may move a timer event closer than the deadline computed before the access.
void timers_reschedule() {
  if (!g_sched.in_catch_up && !g_sched.budget.active) sched_next_deadline();
}

bool sample_events_enabled() {
  if (s_spu.enabled < 0) {
    const char* v = std::getenv("PSX_SPU_SAMPLE_EVENTS");
    s_spu.enabled = !(v && v[0] == '0' && v[1] == '\0');
  }
  return s_spu.enabled != 0;
}

}  // namespace

// ---- interrupt controller ---------------------------------------------------------------------

void irq_update_cause() {
  if (!g_irq.cause) return;
  if (g_irq.i_stat & g_irq.i_mask & 0x7FF) *g_irq.cause |= 0x400u;
  else *g_irq.cause &= ~0x400u;
}

void irq_raise(uint32_t source, uint32_t value) {
  g_irq.i_stat |= 1u << source;
  irq_update_cause();
  devtrace_record(source, value);
}

void irq_set_cause_register(uint32_t* cause) {
  g_irq.cause = cause;
  irq_update_cause();
}

// ---- root counters ----------------------------------------------------------------------------

void timers_reset() {
  for (uint32_t n = 0; n < 3; n++) {
    g_timers.timer[n] = {};
    g_timers.remainder[n] = 0;
  }
}

uint32_t timer_read_register(uint32_t address) {
  if (address < kTimerBase || address > kTimerLast) return 0;
  GuestTimer& t = g_timers.timer[(address >> 4) & 3];
  switch (address & 0xF) {
    case 0: return t.count;
    case 4: {
      const uint32_t mode = t.mode;
      t.mode &= ~(kModeReachedTarget | kModeReachedWrap);  // the reached flags clear on read
      return mode;
    }
    case 8: return t.target;
    default: return 0;
  }
}

void timer_write_register(uint32_t address, uint32_t value) {
  if (address < kTimerBase || address > kTimerLast) return;
  const uint32_t n = (address >> 4) & 3;
  GuestTimer& t = g_timers.timer[n];
  switch (address & 0xF) {
    case 0:
      t.count = uint16_t(value);
      break;
    case 4:
      t.mode = (value & 0x3FF) | kModeNoRequest;
      t.count = 0;
      t.toggle_state = 0;
      g_timers.remainder[n] = 0;
      event_ring_record(9, 24 + n, t.target);
      break;
    case 8:
      t.target = uint16_t(value);
      break;
    default:
      return;
  }
  timers_reschedule();
}

void timers_advance(uint32_t cycles) {
  for (uint32_t n = 0; n < 3; n++) {
    const uint32_t div = timer_divider(n);
    if (div == 1) {
      timer_tick(n, cycles);
      continue;
    }
    uint64_t acc = uint64_t(g_timers.remainder[n]) + cycles;
    g_timers.remainder[n] = uint32_t(acc % div);
    timer_tick(n, uint32_t(acc / div));
  }
}

uint32_t timers_next_event(uint32_t mask) {
  uint32_t best = 0xFFFFFFFFu;
  for (uint32_t n = 0; n < 3; n++) {
    if (!(mask & (1u << (kIrqTimer0 + n)))) continue;
    const GuestTimer& t = g_timers.timer[n];
    if (!(t.mode & (kModeIrqAtTarget | kModeIrqAtWrap))) continue;
    const uint32_t to_wrap = 0x10000 - t.count;
    uint32_t ticks = to_wrap;
    if (t.mode & kModeIrqAtTarget) {
      ticks = ticks_to_target(t);
      if ((t.mode & kModeIrqAtWrap) && to_wrap <= ticks) ticks = to_wrap;
    }
    const uint64_t div = timer_divider(n);
    uint64_t cycles = uint64_t(ticks) * div;
    const uint64_t rem = div == 1 ? 0 : g_timers.remainder[n];
    cycles = cycles > rem ? cycles - rem : 0;
    best = min_u32(best, cycles > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(cycles));
  }
  return best;
}

void timer_get_state(uint16_t counts[3], uint32_t modes[3], uint16_t targets[3],
                     uint32_t toggles[3], uint32_t remainders[3]) {
  for (uint32_t n = 0; n < 3; n++) {
    counts[n] = g_timers.timer[n].count;
    modes[n] = g_timers.timer[n].mode;
    targets[n] = g_timers.timer[n].target;
    toggles[n] = g_timers.timer[n].toggle_state;
    remainders[n] = g_timers.remainder[n];
  }
}

void timer_set_state(const uint16_t counts[3], const uint32_t modes[3], const uint16_t targets[3],
                     const uint32_t toggles[3], const uint32_t remainders[3]) {
  for (uint32_t n = 0; n < 3; n++) {
    g_timers.timer[n].count = counts[n];
    g_timers.timer[n].mode = modes[n];
    g_timers.timer[n].target = targets[n];
    g_timers.timer[n].toggle_state = toggles[n];
    g_timers.remainder[n] = remainders[n];
  }
}

void timer_peek(uint32_t index, uint32_t* count, uint32_t* target, uint32_t* mode,
                uint64_t* irq_count) {
  if (index > 2) return;
  const GuestTimer& t = g_timers.timer[index];
  if (count) *count = t.count;
  if (target) *target = t.target;
  if (mode) *mode = t.mode;
  if (irq_count) *irq_count = g_timers.irq_count[index];
}

// ---- video standard ---------------------------------------------------------------------------

int sched_set_video_standard(int pal) {
  const uint32_t want = pal ? 1 : 0;
  if (want == s_vb.pal) return 0;
  s_vb.pal = want;
  g_video_timing = want ? kPalTiming : kNtscTiming;
  s_vb.standard_changes++;
  return 1;
}

uint32_t sched_is_pal() { return s_vb.pal; }
uint32_t sched_get_standard_changes() { return s_vb.standard_changes; }

// ---- VBlank -----------------------------------------------------------------------------------

void vblank_advance(uint32_t cycles) {
  s_vb.accumulator += cycles;
  vblank_poll();
}

void vblank_poll() {
  const uint32_t transfers = sio_get_transfer_count();
  if (transfers != s_vb.sio_count) {
    s_vb.sio_count = transfers;
    s_vb.sio_change_cycle = sched_now();
  }
  // Inside a guest interrupt handler the VBlank waits for the first poll after it.
  if (!sched_in_interrupt()) vblank_check();
}

void vblank_check() {
  const uint32_t frame = g_video_timing.cycles_per_frame;
  while (s_vb.accumulator >= frame) {
    if (card_transaction_active()) {
      // A memory-card transaction in progress holds VBlank back while the port still makes
      // progress; ten frames without a transfer release it.
      const uint64_t now = sched_now();
      const uint64_t since = now > s_vb.sio_change_cycle ? now - s_vb.sio_change_cycle : 0;
      if (since < uint64_t(frame) * 10) return;
    }
    s_vb.accumulator -= frame;
    sched_checks_since_vblank = 0;
    const uint64_t now = sched_now();
    event_ring_record(10, 16, uint32_t(now));
    event_ring_record(9, 16, uint32_t(now + frame));
    g_irq.i_stat |= 1u << kIrqVBlank;
    irq_update_cause();
    devtrace_record(0, 0);
    s_vb.count++;
    event_ring_record_istat(3, 0);
    gpu_vblank_hook();
    sched_check_ratio_conditions();
    if (s_vb.frame_callback) s_vb.frame_callback();
  }
}

uint32_t vblank_cycles_left() {
  const uint32_t frame = g_video_timing.cycles_per_frame;
  return s_vb.accumulator >= frame ? 0 : frame - s_vb.accumulator;
}

uint32_t vblank_get_accumulator() { return s_vb.accumulator; }
void vblank_set_accumulator(uint32_t value) { s_vb.accumulator = value; }
uint64_t vblank_get_count() { return s_vb.count; }

void vblank_get_state(uint32_t* accumulator, uint32_t* in_handler) {
  if (accumulator) *accumulator = s_vb.accumulator;
  if (in_handler) *in_handler = sched_in_interrupt();
}

uint64_t vblank_state_digest() {
  uint64_t h = 0xcbf29ce484222325ull;
  auto mix = [&h](uint64_t v, int bytes) {
    for (int i = 0; i < bytes; i++) {
      h ^= (v >> (8 * i)) & 0xFF;
      h *= 0x100000001b3ull;
    }
  };
  mix(s_vb.accumulator, 4);
  mix(s_vb.sio_change_cycle, 8);
  mix(sched_in_interrupt(), 4);
  return h;
}

void vblank_sio_resync() {
  s_vb.sio_count = sio_get_transfer_count();
  s_vb.sio_change_cycle = sched_now();
}

void sched_set_frame_callback(void (*callback)()) { s_vb.frame_callback = callback; }

// ---- SPU sample events ------------------------------------------------------------------------

uint32_t spu_sample_event_next() {
  if (!sample_events_enabled() || !s_vb.frame_callback || !(spu_get_control() & 0x40)) {
    s_spu.queries_off++;
    return 0xFFFFFFFFu;
  }
  s_spu.queries_on++;
  s_spu.phase = uint32_t(sched_now() % kSampleCycles);
  s_spu.left = kSampleCycles - s_spu.phase;
  return s_spu.left;
}

void spu_sample_event_tick() {
  if (!sample_events_enabled() || !s_vb.frame_callback) {
    s_spu.ticks_off++;
    return;
  }
  if (!(spu_get_control() & 0x40)) {
    s_spu.ticks_idle++;
    return;
  }
  if (sched_now() % kSampleCycles != 0) return;
  s_spu.ticks_fired++;
  s_vb.frame_callback();
}

// ---- next interrupt ---------------------------------------------------------------------------

uint32_t sched_cycles_to_next_irq() {
  const uint32_t mask = g_irq.i_mask;
  uint32_t best = 0xFFFFFFFFu;
  if (mask & (1u << kIrqVBlank)) best = vblank_cycles_left();
  best = min_u32(best, timers_next_event(mask));
  best = min_u32(best, cdrom_cycles_to_next_event(mask));
  best = min_u32(best, dma_cycles_to_irq(mask));
  best = min_u32(best, sio_next_event(mask));
  return best;
}
