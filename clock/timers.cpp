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
#include "config/env_table.h"
#include "core/debug_slots.h"
#include "gpu/gpu.h"
#include "gpu/gpu_state.h"
#include "spu_sio/sio.h"
#include "spu_sio/spu_sio.h"

IrqState g_irq;
TimerState g_timers;
VideoTiming g_video_timing = kNtscTiming;

namespace {

// Timer mode bits.
constexpr uint32_t kModeSync = 1u << 0;  // synchronise through bits 1-2 (the sync mode)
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
constexpr uint32_t kModeRegister = 0xFFFF;  // what the guest reads
// Internal state kept above the register bits of `mode`: reads never show it, a mode write clears
// it, and it travels with the mode word in save states.
constexpr uint32_t kStateIrqDone = 1u << 16;    // one-shot: the one interrupt has been raised
constexpr uint32_t kStateBlankSeen = 1u << 17;  // sync mode 3: the blank has begun once
// On the system clock the counter holds for a cycle after a mode or counter write, and reaching
// the target with bit 3 set shows the target for a cycle, then 0 for two: target 1 counts 0, 0,
// 1, 0, 0, 1 (a period of target + 2). A wrap at FFFFh shows 0 for a single cycle. The divided,
// dot-clock and HBlank sources reset at the target and count from a write at once.
constexpr uint32_t kStateHold = 1u << 18;       // the next tick is swallowed
constexpr uint32_t kStateResetNext = 1u << 19;  // at the target: the next tick resets to 0

constexpr uint32_t kTimerBase = 0x1F801100;
constexpr uint32_t kTimerLast = 0x1F80112F;
constexpr uint32_t kSystemDiv8 = 8;       // timer 2 system clock / 8
// The video clock runs at 11/7 of the CPU clock; a dot lasts a number of video-clock cycles set by
// the horizontal resolution, so the dot clock's remainder counts elevenths of a CPU cycle.
constexpr uint32_t kVideoPerCpu = 11;
constexpr uint32_t kCpuPerVideo = 7;
// Video-clock cycles per line, against which the GPU's horizontal display range is given.
constexpr uint32_t kNtscVideoLine = 3413;
constexpr uint32_t kPalVideoLine = 3406;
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

void timer_raise(uint32_t n) {
  GuestTimer& t = g_timers.timer[n];
  // One-shot: after its interrupt the timer keeps counting and setting the reached flags, but
  // raises nothing until the mode is written again.
  if (t.mode & kStateIrqDone) return;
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
  if (!(t.mode & kModeRepeat)) t.mode |= kStateIrqDone;
  event_ring_record(10, 24 + n, t.count);
}

inline bool system_clocked(uint32_t n, uint32_t mode) {
  return n == 2 ? !(mode & kModeSource1) : !(mode & kModeSource0);
}

inline uint32_t ticks_to_target(const GuestTimer& t) {
  uint32_t d = (uint32_t(t.target) - t.count) & 0xFFFF;
  return d ? d : 0x10000;  // count == target: a whole lap to go
}

// Source ticks until the timer's next interrupt condition (target or wrap, as its mode asks),
// counting the held and resetting ticks first.
uint32_t ticks_to_event(const GuestTimer& t) {
  GuestTimer c = t;
  uint32_t lead = 0;
  if (t.mode & kStateResetNext) {
    lead = 2;
    c.count = 0;
  } else if (t.mode & kStateHold) {
    lead = 1;
  }
  const uint32_t to_wrap = 0x10000 - c.count;
  uint32_t ticks = to_wrap;
  if (t.mode & kModeIrqAtTarget) {
    ticks = ticks_to_target(c);
    if ((t.mode & kModeIrqAtWrap) && to_wrap <= ticks) ticks = to_wrap;
  }
  return lead + ticks;
}

void timer_tick(uint32_t n, uint32_t k) {
  GuestTimer& t = g_timers.timer[n];
  while (k > 0) {
    if (t.mode & (kStateResetNext | kStateHold)) {
      if (t.mode & kStateResetNext) t.count = 0;
      t.mode = (t.mode & ~kStateResetNext) ^ kStateHold;
      k -= 1;
      continue;
    }
    const uint32_t to_target = ticks_to_target(t);
    const uint32_t to_wrap = 0x10000 - t.count;
    const uint32_t step = min_u32(k, min_u32(to_target, to_wrap));
    const uint32_t old = t.count;
    t.count = uint16_t(old + step);
    k -= step;
    if (step == to_target) {
      t.mode |= kModeReachedTarget;
      if (t.mode & kModeIrqAtTarget) timer_raise(n);
      if (t.mode & kModeResetAtTarget) {
        if (system_clocked(n, t.mode)) t.mode |= kStateResetNext;
        else t.count = 0;
      }
    }
    if (old + step == 0x10000) {
      t.mode |= kModeReachedWrap;
      if (t.mode & kModeIrqAtWrap) timer_raise(n);
    }
  }
}

// timer_tick for the common case inline: no held or resetting tick and neither the target nor the
// wrap reached within k ticks, where the loop above would only add k to the count.
inline void timer_tick_plain(uint32_t n, uint32_t k) {
  GuestTimer& t = g_timers.timer[n];
  if (!(t.mode & (kStateResetNext | kStateHold)) && k < ticks_to_target(t) && k < 0x10000u - t.count) [[likely]] {
    t.count = uint16_t(t.count + k);
    return;
  }
  timer_tick(n, k);
}

// Whether timer n can raise its interrupt (timers_next_event looks at no other).
inline bool timer_irq_live(uint32_t mode) {
  return (mode & (kModeIrqAtTarget | kModeIrqAtWrap)) && !(mode & kStateIrqDone);
}

// ---- blanking ----
// Where HBlank and VBlank fall, as positions in the frame (the VBlank accumulator): a frame begins
// with the VBlank interrupt, VBlank covers its first lines (those outside the GPU's vertical
// display range) and HBlank the end of every line (the part outside the horizontal display
// range). The last line runs on to the end of the frame, which is a little longer than the lines.
struct Blanking {
  uint32_t line;        // cycles per line
  uint32_t frame;       // cycles per frame
  uint32_t lines;
  uint32_t hblank;      // cycles of HBlank at the end of each line, 1 to line - 1
  uint32_t vblank_end;  // VBlank lasts from position 0 up to here: at least one line, not all
};

static_assert(kNtscTiming.lines_per_frame * kNtscTiming.cycles_per_line <= kNtscTiming.cycles_per_frame &&
              kPalTiming.lines_per_frame * kPalTiming.cycles_per_line <= kPalTiming.cycles_per_frame);

inline uint32_t clamp_u32(uint32_t v, uint32_t lo, uint32_t hi) { return v < lo ? lo : v > hi ? hi : v; }

// The inputs the blanking was last worked out from, and the result: the display ranges change
// only at GP1 commands, so the timers' every step need not work it out again.
struct BlankingMemo {
  bool valid;
  uint32_t line, frame, lines, pal, x1, x2, y1, y2;
  Blanking b;
};
BlankingMemo s_blanking_memo{};
// Moved each time the memo is worked out again.
uint32_t s_blanking_version;

// The blanking worked out afresh into the memo (the display range as gpu_display_range gives it).
[[gnu::noinline]] const Blanking& blanking_make(uint32_t x1, uint32_t x2, uint32_t y1, uint32_t y2) {
  BlankingMemo& m = s_blanking_memo;
  Blanking b;
  b.line = g_video_timing.cycles_per_line;
  b.frame = g_video_timing.cycles_per_frame;
  b.lines = g_video_timing.lines_per_frame;
  const uint32_t video_line = s_vb.pal ? kPalVideoLine : kNtscVideoLine;
  const uint32_t width = x2 > x1 ? min_u32(x2 - x1, video_line) : 0;
  b.hblank = clamp_u32(b.line - uint32_t(uint64_t(b.line) * width / video_line), 1, b.line - 1);
  const uint32_t visible = clamp_u32(y2 > y1 ? y2 - y1 : 0, 1, b.lines - 1);
  b.vblank_end = (b.lines - visible) * b.line;
  m = BlankingMemo{true, b.line, b.frame, b.lines, s_vb.pal, x1, x2, y1, y2, b};
  ++s_blanking_version;
  return m.b;
}

// The blanking as the memo holds it (the GPU's display range read in place).
[[gnu::always_inline]] inline const Blanking& blanking_now() {
  const uint32_t x1 = g_gpu.h_display_x1, x2 = g_gpu.h_display_x2, y1 = g_gpu.v_display_y1, y2 = g_gpu.v_display_y2;
  const BlankingMemo& m = s_blanking_memo;
  if (m.valid && ((m.line ^ g_video_timing.cycles_per_line) | (m.frame ^ g_video_timing.cycles_per_frame) |
                   (m.lines ^ g_video_timing.lines_per_frame) | (m.pal ^ s_vb.pal) | (m.x1 ^ x1) | (m.x2 ^ x2) |
                   (m.y1 ^ y1) | (m.y2 ^ y2)) == 0) [[likely]]
    return m.b;
  return blanking_make(x1, x2, y1, y2);
}

Blanking blanking() { return blanking_now(); }

// (The accumulator stays below a frame but while a VBlank is held back.)
inline uint32_t frame_position(const Blanking& b) {
  return s_vb.accumulator < b.frame ? s_vb.accumulator : s_vb.accumulator % b.frame;
}

// End of the line that holds frame position pos.
inline uint32_t line_end(const Blanking& b, uint32_t pos) {
  const uint32_t l = pos / b.line + 1;
  return l >= b.lines ? b.frame : l * b.line;
}

// HBlank starts in (0, y] of a run of frames that begins at a frame start.
uint64_t hblank_starts(const Blanking& b, uint64_t y) {
  // y is mostly a position in the frame or the end of a span from one, so within two frames.
  uint64_t frames;
  uint32_t r;
  if (y < b.frame) {
    frames = 0;
    r = uint32_t(y);
  } else if (y < 2 * uint64_t(b.frame)) {
    frames = 1;
    r = uint32_t(y - b.frame);
  } else {
    frames = y / b.frame;
    r = uint32_t(y % b.frame);
  }
  const uint64_t in_frame = min_u32((r + b.hblank) / b.line, b.lines - 1) + (r >= b.frame - b.hblank);
  return frames * b.lines + in_frame;
}

// Cycles from pos to the next HBlank start (never 0).
uint32_t cycles_to_hblank(const Blanking& b, uint32_t pos) {
  const uint32_t end = line_end(b, pos);
  if (pos < end - b.hblank) return end - b.hblank - pos;
  const uint32_t next = end >= b.frame ? b.frame + b.line : line_end(b, end);
  return next - b.hblank - pos;
}

// Timer 0 follows HBlank, timer 1 VBlank.
inline bool in_blank(uint32_t n, const Blanking& b, uint32_t pos) {
  if (n == 1) return pos < b.vblank_end;
  return pos >= line_end(b, pos) - b.hblank;
}

// The next position after pos where the blank of timer n begins or ends (at most the frame end).
inline uint32_t next_edge(uint32_t n, const Blanking& b, uint32_t pos) {
  if (n == 1) return pos < b.vblank_end ? b.vblank_end : b.frame;
  const uint32_t end = line_end(b, pos);
  return pos < end - b.hblank ? end - b.hblank : end;
}

inline uint32_t sync_mode(uint32_t mode) { return (mode >> 1) & 3; }

// Whether a synchronised timer counts, in or outside its blank.
inline bool sync_counts(const GuestTimer& t, bool blank) {
  switch (sync_mode(t.mode)) {
    case 0: return !blank;                       // paused during the blank
    case 1: return true;                         // reset at the blank's start
    case 2: return blank;                        // reset at its start, paused outside it
    default: return t.mode & kStateBlankSeen;    // paused until the first blank, then free
  }
}

inline void blank_begins(GuestTimer& t) {
  const uint32_t s = sync_mode(t.mode);
  if (s == 1 || s == 2) t.count = 0;
  else if (s == 3) t.mode |= kStateBlankSeen;
}

// Timer 2's sync modes 0 and 3 stop it where it stands; 1 and 2 leave it running free.
inline bool timer2_stopped(uint32_t mode) {
  return (mode & kModeSync) && (sync_mode(mode) == 0 || sync_mode(mode) == 3);
}

inline bool counts_dots(uint32_t n, uint32_t mode) { return n == 0 && (mode & kModeSource0); }
inline bool counts_hblanks(uint32_t n, uint32_t mode) { return n == 1 && (mode & kModeSource0); }
inline bool counts_eighths(uint32_t n, uint32_t mode) { return n == 2 && (mode & kModeSource1); }

// Ticks of timer n's clock source over the len cycles after frame position pos, advancing the
// divider remainder. The dot clock ticks 11 times per 7 x divider CPU cycles; the HBlank source
// ticks at every HBlank start.
uint32_t source_ticks(uint32_t n, const Blanking& b, uint32_t pos, uint32_t len) {
  const uint32_t mode = g_timers.timer[n].mode;
  uint32_t& rem = g_timers.remainder[n];
  if (counts_dots(n, mode)) {
    const uint64_t per_tick = uint64_t(kCpuPerVideo) * gpu_dot_clock_divider();
    const uint64_t acc = rem + uint64_t(len) * kVideoPerCpu;
    rem = uint32_t(acc % per_tick);
    return uint32_t(acc / per_tick);
  }
  if (counts_hblanks(n, mode)) return uint32_t(hblank_starts(b, uint64_t(pos) + len) - hblank_starts(b, pos));
  if (counts_eighths(n, mode)) {
    const uint64_t acc = uint64_t(rem) + len;
    rem = uint32_t(acc % kSystemDiv8);
    return uint32_t(acc / kSystemDiv8);
  }
  return len;
}

// Fewest CPU cycles from pos in which timer n's source can give `ticks` ticks (ticks >= 1).
uint64_t cycles_for_ticks(uint32_t n, const Blanking& b, uint32_t pos, uint32_t ticks) {
  const uint32_t mode = g_timers.timer[n].mode;
  const uint64_t rem = g_timers.remainder[n];
  if (counts_dots(n, mode)) {
    const uint64_t need = uint64_t(ticks) * kCpuPerVideo * gpu_dot_clock_divider();
    return need > rem ? (need - rem + kVideoPerCpu - 1) / kVideoPerCpu : 0;
  }
  // HBlank starts lie at least a line apart.
  if (counts_hblanks(n, mode)) return cycles_to_hblank(b, pos) + uint64_t(ticks - 1) * b.line;
  if (counts_eighths(n, mode)) {
    const uint64_t need = uint64_t(ticks) * kSystemDiv8;
    return need > rem ? need - rem : 0;
  }
  return ticks;
}

// A synchronised timer 0 or 1: the span is cut at the edges of its blank.
void advance_synced(uint32_t n, const Blanking& b, uint32_t pos, uint32_t cycles) {
  GuestTimer& t = g_timers.timer[n];
  while (cycles > 0) {
    if (pos >= b.frame) pos -= b.frame;
    const bool blank = in_blank(n, b, pos);
    const uint32_t edge = next_edge(n, b, pos);
    const uint32_t len = min_u32(cycles, edge - pos);
    const uint32_t ticks = source_ticks(n, b, pos, len);  // the source runs on while paused
    if (sync_counts(t, blank)) timer_tick(n, ticks);
    else if (len > 0) t.mode &= ~kStateHold;  // the held cycle passes while paused
    pos += len;
    cycles -= len;
    if (pos == edge && !blank) blank_begins(t);
  }
}

// A register write may move a timer event closer than the deadline computed before the access.
void timers_reschedule() {
  if (!g_sched.in_catch_up && !g_sched.budget.active) sched_next_deadline();
}

bool sample_events_enabled() {
  if (s_spu.enabled < 0) {
    s_spu.enabled = env_flag(EnvVar::PSX_SPU_SAMPLE_EVENTS);
  }
  return s_spu.enabled != 0;
}

}  // namespace

const uint32_t& g_vblank_accumulator = s_vb.accumulator;
const uint32_t& g_vblank_sio_seen = s_vb.sio_count;
const uint32_t& g_vblank_sio_transfers = g_sio.transfer_count;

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
      const uint32_t mode = t.mode & kModeRegister;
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
      t.mode &= ~(kStateResetNext | kStateHold);
      if (system_clocked(n, t.mode)) t.mode |= kStateHold;
      break;
    case 4:
      t.mode = (value & 0x3FF) | kModeNoRequest;
      if (system_clocked(n, t.mode)) t.mode |= kStateHold;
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

void timers_video_changed() { timers_reschedule(); }

namespace {

// Positions in the frame matter only to the synchronised timers and to the HBlank source.
inline bool timer_needs_frame(uint32_t n, uint32_t mode) {
  return n == 0 ? (mode & kModeSync) != 0 : n == 1 && (mode & (kModeSync | kModeSource0)) != 0;
}

inline void advance_timer(uint32_t n, const Blanking& b, uint32_t pos, uint32_t cycles) {
  const uint32_t mode = g_timers.timer[n].mode;
  if (n < 2 && (mode & kModeSync)) advance_synced(n, b, pos, cycles);
  else if (n == 2 && timer2_stopped(mode)) return;
  else if (system_clocked(n, mode)) timer_tick_plain(n, cycles);  // (source_ticks gives cycles)
  else timer_tick_plain(n, source_ticks(n, b, pos, cycles));
}

}  // namespace

void timers_advance(uint32_t cycles) {
  if (cycles == 0) return;
  const GuestTimer* t = g_timers.timer;
  Blanking b{};
  uint32_t pos = 0;
  if (timer_needs_frame(0, t[0].mode) || timer_needs_frame(1, t[1].mode)) {
    b = blanking();
    pos = frame_position(b);
  }
  for (uint32_t n = 0; n < 3; n++) advance_timer(n, b, pos, cycles);
}

namespace {

// The timers do not act on one another, and stepping a span in two gives the same timer as
// stepping it whole, so the catch-up that later steps the real timers over this span reaches what
// this read saw. Only the timer read is stepped, on its saved state.
[[gnu::noinline]] uint32_t timer_read_stepped(uint32_t address, uint32_t cycles) {
  const uint32_t n = (address >> 4) & 3;
  const GuestTimer saved = g_timers.timer[n];
  const uint32_t saved_rem = g_timers.remainder[n];
  Blanking b{};
  uint32_t pos = 0;
  if (timer_needs_frame(n, saved.mode)) {
    b = blanking();
    pos = frame_position(b);
  }
  advance_timer(n, b, pos, cycles);
  const uint32_t v = timer_read_register(address);
  g_timers.timer[n] = saved;
  g_timers.remainder[n] = saved_rem;
  return v;
}

}  // namespace

namespace {
// hblank_starts(b, pos) of the last read ahead that counted HBlanks: pos the devices' frame
// position then, version the blanking's.
struct HblankMemo {
  bool valid;
  uint32_t pos, version;
  uint64_t starts;
};
HblankMemo s_hblank_memo{};

// A span [lo, hi) of run positions over which hblank_starts(b, y) stays `starts` (the blanking's
// version as of then): the reads ahead of one poll loop ask for positions a few cycles apart.
struct HblankSpan {
  uint32_t version;
  uint64_t lo, hi;
  uint64_t starts;
};
HblankSpan s_hblank_span{};

// hblank_starts(b, y) by way of the span, made afresh when y lies outside it: from y to the next
// HBlank start, as cycles_to_hblank finds it, when hblank_starts gives the same count just before
// that start (it counts up at starts alone, so then over the whole span); else y alone.
[[gnu::noinline]] uint64_t hblank_starts_spanned(const Blanking& b, uint64_t y) {
  const uint64_t starts = hblank_starts(b, y);
  const uint32_t pos = y < b.frame ? uint32_t(y) : uint32_t(y % b.frame);
  const uint64_t next = y + cycles_to_hblank(b, pos);
  s_hblank_span = HblankSpan{s_blanking_version, y, hblank_starts(b, next - 1) == starts ? next : y + 1, starts};
  return starts;
}
[[gnu::always_inline]] inline uint64_t hblank_starts_at(const Blanking& b, uint64_t y) {
  const HblankSpan& s = s_hblank_span;
  if (s.version == s_blanking_version && y >= s.lo && y < s.hi) [[likely]] return s.starts;
  return hblank_starts_spanned(b, y);
}

// A read of timer t's register at address ahead of the devices, its source giving k ticks over the
// `cycles` (mode: t's): a timer that runs free through the span without reaching its target or a
// wrap only adds them to its count; the rest steps a copy.
[[gnu::always_inline]] inline uint32_t read_ahead_by(uint32_t address, const GuestTimer& t, uint32_t mode, uint32_t k,
                                                     uint32_t cycles) {
  const uint32_t reg = address & 0xF;
  if (reg != 4 &&
      (k == 0 || (!(mode & (kStateResetNext | kStateHold)) && k < ticks_to_target(t) && k < 0x10000u - t.count))) {
    if (reg == 0) return uint16_t(t.count + k);
    return timer_read_register(address);
  }
  return timer_read_stepped(address, cycles);
}

// timer_read_register_ahead for timer 0 on the dot clock and timer 1 on HBlanks, with every memo
// made where it is missing.
[[gnu::noinline]] uint32_t video_read_ahead_made(uint32_t address, uint32_t n, uint32_t cycles) {
  const GuestTimer& t = g_timers.timer[n];
  const uint32_t mode = t.mode;
  uint32_t k;
  if (n == 0) {
    k = uint32_t((g_timers.remainder[n] + uint64_t(cycles) * kVideoPerCpu) /
                 (uint64_t(kCpuPerVideo) * gpu_dot_clock_divider()));
  } else {
    const Blanking& b = blanking_now();
    const uint32_t pos = frame_position(b);
    // (the HBlank starts up to the devices' position, kept while they and the blanking stand)
    HblankMemo& h = s_hblank_memo;
    if (!h.valid || h.pos != pos || h.version != s_blanking_version)
      h = HblankMemo{true, pos, s_blanking_version, hblank_starts(b, pos)};
    k = uint32_t(hblank_starts_at(b, uint64_t(pos) + cycles) - h.starts);
  }
  return read_ahead_by(address, t, mode, k, cycles);
}

// The same (out of line: the read ahead of the other sources calls nothing on its way), timer 1's
// HBlanks found in the memos alone while they hold (the way there calls nothing either).
[[gnu::noinline]] uint32_t video_read_ahead(uint32_t address, uint32_t n, uint32_t cycles) {
  if (n != 1) return video_read_ahead_made(address, n, cycles);
  const uint32_t x1 = g_gpu.h_display_x1, x2 = g_gpu.h_display_x2, y1 = g_gpu.v_display_y1, y2 = g_gpu.v_display_y2;
  const BlankingMemo& m = s_blanking_memo;
  if (!m.valid || ((m.line ^ g_video_timing.cycles_per_line) | (m.frame ^ g_video_timing.cycles_per_frame) |
                   (m.lines ^ g_video_timing.lines_per_frame) | (m.pal ^ s_vb.pal) | (m.x1 ^ x1) | (m.x2 ^ x2) |
                   (m.y1 ^ y1) | (m.y2 ^ y2)) != 0) [[unlikely]]
    return video_read_ahead_made(address, n, cycles);
  const uint32_t acc = s_vb.accumulator;
  const HblankMemo& h = s_hblank_memo;
  const HblankSpan& sp = s_hblank_span;
  const uint64_t y = uint64_t(acc) + cycles;
  // (a position held back past the frame's end takes the general way)
  if (acc >= m.b.frame || !h.valid || h.pos != acc || h.version != s_blanking_version ||
      sp.version != s_blanking_version || y < sp.lo || y >= sp.hi) [[unlikely]]
    return video_read_ahead_made(address, n, cycles);
  const GuestTimer& t = g_timers.timer[n];
  return read_ahead_by(address, t, t.mode, uint32_t(sp.starts - h.starts), cycles);
}
}  // namespace

uint32_t timer_read_register_ahead(uint32_t address, uint32_t cycles) {
  if (address < kTimerBase || address > kTimerLast || cycles == 0) return timer_read_register(address);
  // A timer that runs free through the span without reaching its target or a wrap only adds its
  // source's ticks to the count: worked out from the count and the divider as they stand, with
  // nothing stepped. The rest steps a copy.
  const uint32_t n = (address >> 4) & 3;
  const GuestTimer& t = g_timers.timer[n];
  const uint32_t mode = t.mode;
  if (n < 2 && (mode & kModeSync)) return timer_read_stepped(address, cycles);
  uint32_t k;
  if (n == 2 && timer2_stopped(mode)) {
    k = 0;
  } else if (system_clocked(n, mode)) {
    k = cycles;
  } else if (n == 2) {  // (timer 2 on the system clock / 8)
    k = uint32_t((uint64_t(g_timers.remainder[n]) + cycles) / kSystemDiv8);
  } else {  // (timer 0 on the dot clock, timer 1 on HBlanks)
    return video_read_ahead(address, n, cycles);
  }
  return read_ahead_by(address, t, mode, k, cycles);
}

// A lower bound of the cycles to each timer's next interrupt, so that the catch-up never steps
// over one: a synchronised timer that is paused, or that a blank may reset, asks to be looked at
// again at the blank's next edge.
uint32_t timers_next_event(uint32_t mask) {
  const GuestTimer* const tm = g_timers.timer;
  if (!timer_irq_live(tm[0].mode) && !timer_irq_live(tm[1].mode) && !timer_irq_live(tm[2].mode)) return 0xFFFFFFFFu;
  uint32_t best = 0xFFFFFFFFu;
  Blanking b{};
  uint32_t pos = 0;
  bool framed = false;
  for (uint32_t n = 0; n < 3; n++) {
    if (!(mask & (1u << (kIrqTimer0 + n)))) continue;
    const GuestTimer& t = g_timers.timer[n];
    if (!timer_irq_live(t.mode)) continue;
    if (n == 2 && timer2_stopped(t.mode)) continue;
    const uint32_t ticks = ticks_to_event(t);
    const bool synced = n < 2 && (t.mode & kModeSync);
    if (!framed && (synced || counts_hblanks(n, t.mode))) {
      b = blanking();
      pos = frame_position(b);
      framed = true;
    }
    uint64_t cycles = cycles_for_ticks(n, b, pos, ticks);
    if (synced) {
      const bool blank = in_blank(n, b, pos);
      const uint64_t edge = next_edge(n, b, pos) - pos;
      if (!sync_counts(t, blank)) cycles = edge;
      else if (sync_mode(t.mode) == 1 || sync_mode(t.mode) == 2) cycles = cycles < edge ? cycles : edge;
    }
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
uint64_t sched_vblank_raises() { return s_vb.count; }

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
  if (!sched_in_interrupt() && s_vb.accumulator >= g_video_timing.cycles_per_frame) vblank_check();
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
void vblank_set_accumulator(uint32_t value) {
  s_vb.accumulator = value;
  sched_forget_next_event();  // the VBlank event moved outside the devices' stepping
}

void vblank_sio_resync() {
  s_vb.sio_count = sio_get_transfer_count();
  s_vb.sio_change_cycle = sched_now();
}

void sched_set_frame_callback(void (*callback)()) {
  s_vb.frame_callback = callback;
  sched_forget_next_event();  // the SPU sample events run only with a frame callback
}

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
