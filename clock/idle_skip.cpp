// Idle-loop skipping: detector and skipper, run from the safe point.
#include "clock/idle_skip.h"

#include <cstdlib>
#include <cstring>

#include "cdrom/cdrom.h"
#include "clock/dma.h"
#include "clock/sched.h"
#include "clock/timers.h"
#include "config/env_table.h"
#include "core/bus.h"
#include "core/cpu_context.h"
#include "core/dispatch_fallback.h"
#include "core/exec_services.h"
#include "core/netplay_slots.h"
#include "core/overlay_slots.h"
#include "spu_sio/spu_sio.h"

// Recognises a guest loop whose passes change nothing but at most a countdown, and advances the
// clock over many passes at once instead of running them. Each check compares the registers and
// the store, I/O and cycle counts with s_idle, the record of the previous pass. Matching passes
// build a streak, and from four on a skip is sized against the next device event.
// idle_skip_check_at_once settles the cheap cases; idle_skip_check_on runs only when it returns 0.
// Switches, callback and audited sites have to be set after idle_skip_reset, which clears them.
IdleSkipStats g_idle_skip_stats;

int32_t g_idle_skip_switch = -1;
uint32_t idle_skip_interp_depth;

namespace {

// All ones is not word aligned, so counter_addr_ok refuses it and it cannot collide with a real
// counter address.
constexpr uint32_t kNoCounter = 0xFFFFFFFFu;
constexpr uint32_t kMaxDetours = 8;
constexpr uint32_t kMaxQuantum = 32768;
constexpr uint32_t kStreakToSkip = 4;
// The streak stops growing here, so a loop that matches for a long time cannot wrap it back below
// the threshold.
constexpr uint32_t kStreakCap = 1000000;
// A skip larger than this is abandoned, not shortened; the bound also keeps the product within the
// 32 bits passed to sched_charge.
constexpr uint64_t kMaxSkipCycles = 1200000;
constexpr int kMaxSites = 16;

// What one pass of the loop looked like. Two passes count as the same only when all five fields
// agree, so a loop whose length varies by a single cycle starts its streak again at 1.
struct IdlePattern {
  uint32_t quantum;
  int32_t slot;      // -2 none, -1 no register changed, else the countdown register
  uint32_t changed;  // differing registers (0..2)
  uint32_t store_counter;
  uint32_t detours;
};

inline bool operator==(const IdlePattern& a, const IdlePattern& b) {
  return a.quantum == b.quantum && a.slot == b.slot && a.changed == b.changed &&
         a.store_counter == b.store_counter && a.detours == b.detours;
}

struct IdleSkipState {
  uint32_t candidate_pc;
  // Checks seen at other addresses since the last one at candidate_pc, for loops that pass several
  // safe points.
  uint32_t detours;
  uint64_t io_ref, store_ref;
  uint64_t cycle_ref;
  // The snapshot, hi, lo and counter fields mean something only while this is 1.
  uint32_t armed;
  uint32_t snapshot[32];  // r1-r31 at [1..31]
  uint32_t hi, lo;
  uint32_t counter_addr;
  int32_t counter_value;
  uint32_t prev_detours;
  uint32_t quantum;
  IdlePattern pattern;
  uint32_t streak;
  // Lets idle_skip_watch_moved notice that step 11 ran even when it made no skip: its outcome
  // depends on device timing, which this state does not hold.
  uint32_t weighed;  // times step 11 was reached
};

IdleSkipState s_idle;
// The state idle_skip_watch_take copied, and the skips made then.
IdleSkipState s_watch;
uint64_t s_watch_skips;
int32_t s_store_mode = -1;  // -1 unread
int32_t s_env_decided = 0;
uint32_t s_sites[kMaxSites];
int s_site_count = 0;
void (*s_store)(uint32_t, uint32_t) = nullptr;
// Stand in for extension words that are not installed, so that s_enable can be written without a
// null check.
uint32_t s_dummy_words[3];
uint32_t* s_enable = &s_dummy_words[0];
uint32_t* s_last_addr = &s_dummy_words[1];
uint32_t* s_last_value = &s_dummy_words[2];
bool s_ext_installed = false;

// Environment tri-state: 1 / 0 when set and nonempty (first character '1' means on), -1 unset.
int env_switch(EnvVar var) {
  if (!env_str(var)) return -1;
  return env_flag(var) ? 1 : 0;
}

// The environment is read only while the mode is still -1; a value given earlier by
// idle_skip_configure or the setter stands.
int store_mode_on() {
  if (s_store_mode < 0) {
    const int e = env_switch(EnvVar::PSX_IDLE_SKIP_EXT);
    s_store_mode = e < 0 ? 0 : e;
  }
  return s_store_mode;
}

bool audited(uint32_t pc) {
  for (int i = 0; i < s_site_count; ++i)
    if (s_sites[i] == pc) return true;
  return false;
}

// Zeroing candidate_pc is enough to force a restart: a check at pc 0 never gets past step 2, so
// the next full check cannot match it. The old references may therefore stay.
void forget() {
  s_idle.candidate_pc = 0;
  s_idle.armed = 0;
  s_idle.streak = 0;
  s_idle.detours = 0;
}

// Makes this visit the start of a new candidate loop. The snapshot is left stale because armed is
// 0 until the next visit to pc takes a fresh one.
void restart_at(uint32_t pc, uint64_t io, uint64_t stores, uint64_t now) {
  IdleSkipState& s = s_idle;
  s.counter_addr = kNoCounter;
  s.pattern.slot = -2;
  s.pattern.store_counter = 0;
  s.detours = 0;
  s.io_ref = io;
  s.store_ref = stores;
  s.cycle_ref = now;
  s.quantum = 0;
  s.armed = 0;
  s.streak = 0;
  s.pattern.quantum = 0;
  s.candidate_pc = pc;
}

void take_snapshot(const CpuContext* ctx) {
  std::memcpy(s_idle.snapshot, ctx->gpr, sizeof s_idle.snapshot);
  s_idle.hi = ctx->hi;
  s_idle.lo = ctx->lo;
}

// Masking drops the segment bits, so 0x80001000 is tested as 0x1000. Only main RAM and the 1 KB
// scratchpad pass, since a store anywhere else could have side effects.
bool counter_addr_ok(uint32_t a) {
  if (a == kNoCounter || (a & 3)) return false;
  const uint32_t phys = a & 0x1FFFFFFF;
  if (phys < g_mem.ram_size) return true;
  return phys >= 0x1F800000 && phys < 0x1F800400;
}

// Cycles to the next device event that could end the loop (never 0).
uint32_t cycles_to_next_event() {
  // The interrupt mask goes to the sources so that they can judge which events matter; vertical
  // blank bounds the result whatever the mask holds.
  const uint32_t mask = g_irq.i_mask;
  uint32_t n = vblank_cycles_left();
  auto take = [&n](uint32_t v) {
    if (v < n) n = v;
  };
  take(timers_next_event(mask));
  take(cdrom_cycles_to_next_event(mask));
  take(dma_cycles_to_step(mask));
  take(sio_next_event(mask));
  if (mask & (1u << kIrqSpu)) take(spu_sample_event_next());
  return n ? n : 1;
}

}  // namespace

// A session or self-check only masks the answer; the stored switch survives and applies again
// afterwards.
int idle_skip_enabled() {
  // The switch is read in a session too (the answer there is 0 all the same): the safe point's
  // quiet forms wait for it to be known.
  if (g_idle_skip_switch < 0) {
    const int e = env_switch(EnvVar::PSX_IDLE_SKIP);
    g_idle_skip_switch = e < 0 ? 0 : e;
    s_env_decided = e >= 0;
  }
  if (netplay_active() || rb_selfcheck_active()) return 0;
  return g_idle_skip_switch;
}


// A set environment variable beats the configuration value for both switches. An active session
// then forces skipping off, yet the return value still tells whether the environment had decided.
int idle_skip_configure(int config_idle_skip, int config_store_counters) {
  const int e = env_switch(EnvVar::PSX_IDLE_SKIP);
  g_idle_skip_switch = e >= 0 ? e : (config_idle_skip ? 1 : 0);
  s_env_decided = e >= 0;
  const int x = env_switch(EnvVar::PSX_IDLE_SKIP_EXT);
  s_store_mode = x >= 0 ? x : (config_store_counters ? 1 : 0);
  if (netplay_active()) g_idle_skip_switch = 0;
  return s_env_decided;
}

void idle_skip_set_enabled(int on) { g_idle_skip_switch = on ? 1 : 0; }
void idle_skip_set_store_counter_mode(int on) { s_store_mode = on ? 1 : 0; }

void idle_skip_set_store_callback(void (*store)(uint32_t, uint32_t)) { s_store = store; }

// All three words are needed for the store-counter path; if one is null, that path stays closed
// and the missing word goes to a dummy.
void idle_skip_set_ext_words(uint32_t* enable, uint32_t* last_addr, uint32_t* last_value) {
  s_enable = enable ? enable : &s_dummy_words[0];
  s_last_addr = last_addr ? last_addr : &s_dummy_words[1];
  s_last_value = last_value ? last_value : &s_dummy_words[2];
  s_ext_installed = enable && last_addr && last_value;
}

// The list is copied, and entries past the sixteenth are dropped. Null or a negative count leaves
// it empty, which closes the store-counter path.
void idle_skip_set_audited_sites(const uint32_t* sites, int count) {
  s_site_count = 0;
  if (!sites || count < 0) return;
  if (count > kMaxSites) count = kMaxSites;
  for (int i = 0; i < count; ++i) s_sites[i] = sites[i];
  s_site_count = count;
}

namespace {
void idle_skip_check_on(CpuContext* ctx, uint32_t pc);
}  // namespace

// Returns 1 when nothing is left to do at this check and 0 when idle_skip_check_on must follow.
// Step 1 leaves the detector untouched, while step 2 drops the candidate.
int idle_skip_check_at_once(uint32_t pc) {
  IdleSkipState& s = s_idle;
  // 1.
  if (sched_probe_flag || !idle_skip_enabled() || native_overlay_depth != idle_skip_interp_depth) return 1;
  // 2.
  if (pc == 0 || sched_in_interrupt() || dispatch_return_mismatch || g_precise.running ||
      lockstep_state != 0) {
    forget();
    return 1;
  }
  // An I/O access since the last check: every path of steps 4 to 7 starts again at pc (the
  // store-counter path with its enable word raised, the plain one with it lowered unless the
  // store-counter mode is on).
  const uint64_t io = g_bus_counters.io_accesses;
  if (io == s.io_ref) return 0;
  if (store_mode_on() && s_store && s_ext_installed && audited(s.candidate_pc ? s.candidate_pc : pc))
    *s_enable = 1;
  else if (!store_mode_on())
    *s_enable = 0;
  restart_at(pc, io, g_bus_counters.stores, sched_now());
  return 1;
}

void idle_skip_check_switched(CpuContext* ctx, uint32_t pc) {
  if (!idle_skip_check_at_once(pc)) idle_skip_check_on(ctx, pc);
}

namespace {

// Steps 3 on, out of line: the check's frame stays small while the skipper is off.
[[gnu::noinline]] void idle_skip_check_on(CpuContext* ctx, uint32_t pc) {
  IdleSkipState& s = s_idle;
  const uint64_t io = g_bus_counters.io_accesses;
  const uint64_t stores = g_bus_counters.stores;
  const uint64_t now = sched_now();

  bool counter_store = false;
  uint32_t caddr = kNoCounter, cval = 0;
  if (store_mode_on() && s_store && s_ext_installed &&
      audited(s.candidate_pc ? s.candidate_pc : pc)) {
    // 4. Store-counter path.
    *s_enable = 1;
    // Detours return without moving store_ref, so on coming back to the candidate this counts the
    // stores of the whole pass.
    const uint64_t n = stores - s.store_ref;
    if (s.candidate_pc && pc != s.candidate_pc) {
      // With checks at A, B and C in one loop and A as candidate, B and C are two detours. A ninth
      // detour in a pass makes its own address the new candidate.
      if (s.detours < kMaxDetours && io == s.io_ref) {
        ++s.detours;
        return;
      }
      restart_at(pc, io, stores, now);
      return;
    }
    if (n == 0) {
      // Other addresses were handled above, so this differs only when there is no candidate yet.
      if (pc != s.candidate_pc) {
        restart_at(pc, io, stores, now);
        return;
      }
    } else {
      // The extension words describe a single store, so with two or more the others would go
      // unseen.
      if (n != 1 || !counter_addr_ok(*s_last_addr)) {
        restart_at(pc, io, stores, now);
        return;
      }
      counter_store = true;
      caddr = *s_last_addr;
      cval = *s_last_value;
      s.store_ref = stores;
      if (pc != s.candidate_pc) {
        restart_at(pc, io, stores, now);
        return;
      }
    }
  } else {
    // 5. Plain path.
    if (!store_mode_on()) *s_enable = 0;
    if (stores != s.store_ref || pc != s.candidate_pc) {
      restart_at(pc, io, stores, now);
      return;
    }
  }

  // 6. First full iteration.
  if (!s.armed) {
    if (io != s.io_ref) {
      restart_at(pc, io, stores, now);
      return;
    }
    // The second visit only records a baseline, because the cycles of a full pass are known from
    // the third visit on.
    take_snapshot(ctx);
    s.counter_addr = counter_store ? caddr : kNoCounter;
    s.counter_value = int32_t(cval);
    s.prev_detours = s.detours;
    s.detours = 0;
    s.cycle_ref = now;
    s.streak = 0;
    s.armed = 1;
    return;
  }

  // 7. Compare with the previous iteration.
  if (io != s.io_ref) {
    restart_at(pc, io, stores, now);
    return;
  }
  int32_t slot;
  uint32_t changed = 0;
  if (ctx->hi != s.hi || ctx->lo != s.lo) {
    slot = -2;
  } else {
    uint32_t which = 0;
    // r0 is left out, and two differences are enough to rule the loop out.
    for (uint32_t i = 1; i < 32 && changed < 2; ++i) {
      if (ctx->gpr[i] != s.snapshot[i]) {
        ++changed;
        which = i;
      }
    }
    if (changed == 0) slot = -1;
    else if (changed == 1 && ctx->gpr[which] == s.snapshot[which] - 1) slot = int32_t(which);
    else slot = -2;
  }

  // 8. Counter check.
  bool ok;
  uint32_t store_flag = 0;
  if (counter_store) {
    // The stored value must fall by exactly one, say from 100 to 99, at the same address. If a
    // register counts down as well it must hold the stored value, so that both can later be
    // lowered by the same amount.
    ok = caddr == s.counter_addr && s.counter_value == int32_t(cval) + 1 && int32_t(cval) >= 2 &&
         (slot <= 0 || ctx->gpr[slot] == cval);
    if (ok) store_flag = 1;
  } else {
    ok = s.counter_addr == kNoCounter;
  }

  // 9. Pattern and streak.
  const uint32_t quantum = uint32_t(now - s.cycle_ref);
  const uint32_t detours = s.detours;
  if (ok && quantum >= 1 && quantum <= kMaxQuantum && slot != -2) {
    const IdlePattern p{quantum, slot, changed, store_flag, detours};
    // The first comparison sets the streak to 1, so a skip is weighed at the sixth visit to the
    // same address at the earliest.
    if (p == s.pattern) {
      if (s.streak < kStreakCap) ++s.streak;
    } else {
      s.pattern = p;
      s.streak = 1;
    }
  } else {
    s.pattern = IdlePattern{0, -2, 0, 0, 0};
    s.streak = 0;
  }
  s.quantum = quantum;

  // 10.
  take_snapshot(ctx);
  s.counter_addr = counter_store ? caddr : kNoCounter;
  s.counter_value = int32_t(cval);
  s.prev_detours = detours;
  s.detours = 0;
  s.cycle_ref = now;
  s.store_ref = stores;
  s.io_ref = io;
  s.candidate_pc = pc;
  // A loop with detours is skipped only if it also stores its counter.
  if (s.streak < kStreakToSkip || (detours && !counter_store)) return;

  // 11. How many iterations fit before the next device event.
  ++s.weighed;
  const uint64_t t = quantum;
  uint64_t n = cycles_to_next_event();
  uint64_t o;
  // The event distance counts from the point the devices have been caught up to, so cycles already
  // passed since then come off it.
  if (g_sched.caught_up < sched_now()) {
    const uint64_t lag = sched_now() - g_sched.caught_up;
    if (lag >= n) return;
    n -= lag;
  }
  if (detours || counter_store) {
    if (t >= n) return;
    // With 1000 cycles to the event and 30 per pass, a detour loop gets 33 passes (990 cycles) and
    // stops short of the event. The rounded-up form gives 34 (1020), the first pass boundary at or
    // after it.
    o = detours ? (n - 1) / t : (n + t - 1) / t;
  } else {
    if (t >= n) return;
    o = (n + t - 1) / t;
  }
  if (slot > 0) {
    const uint32_t v = ctx->gpr[slot];
    if (v < 2) return;
    // Leaves the register at 1 or more: from 5 at most 4 passes are skipped, and the guest runs
    // the final decrement and its exit test itself.
    if (o > v - 1) o = v - 1;
  }
  if (counter_store) {
    if (s.counter_value < 2) return;
    if (o > uint64_t(s.counter_value - 1)) o = uint64_t(s.counter_value - 1);
  }
  if (o == 0 || t * o > kMaxSkipCycles) return;

  // 12. Apply as if the iterations had run.
  if (slot > 0) ctx->gpr[slot] -= uint32_t(o);
  if (counter_store) s_store(caddr, uint32_t(s.counter_value - int32_t(o)));
  ++g_idle_skip_stats.skips;
  g_idle_skip_stats.cycles_skipped += t * o;
  g_idle_skip_stats.iterations_skipped += o;
  g_idle_skip_stats.last_pc = pc;
  g_idle_skip_stats.last_quantum = quantum;
  sched_fold();
  sched_charge(uint32_t(t * o));
  // The pattern is kept, so four more matching passes are needed before the next skip.
  s.streak = 0;
  take_snapshot(ctx);
  s.armed = 1;
  if (counter_store) s.counter_value -= int32_t(o);
  else s.counter_addr = kNoCounter;
  // The references are read again after the store callback and the charge, so the skip's own
  // effects are not taken for guest activity at the next check.
  s.cycle_ref = sched_now();
  s.store_ref = g_bus_counters.stores;
  s.io_ref = g_bus_counters.io_accesses;
}

}  // namespace

void idle_skip_watch_take() {
  s_watch = s_idle;
  s_watch_skips = g_idle_skip_stats.skips;
}

// True when, since idle_skip_watch_take, the detector changed only by its I/O and cycle references
// moving by exactly these amounts, with no skip made or weighed.
bool idle_skip_watch_moved(uint64_t io, uint64_t cycles) {
  const IdleSkipState& a = s_idle;
  const IdleSkipState& b = s_watch;
  return g_idle_skip_stats.skips == s_watch_skips && a.weighed == b.weighed && a.streak < kStreakToSkip &&
         a.io_ref == b.io_ref + io && a.cycle_ref == b.cycle_ref + cycles && a.candidate_pc == b.candidate_pc &&
         a.detours == b.detours && a.store_ref == b.store_ref && a.armed == b.armed &&
         std::memcmp(a.snapshot, b.snapshot, sizeof a.snapshot) == 0 && a.hi == b.hi && a.lo == b.lo &&
         a.counter_addr == b.counter_addr && a.counter_value == b.counter_value &&
         a.prev_detours == b.prev_detours && a.quantum == b.quantum && a.pattern == b.pattern &&
         a.streak == b.streak;
}

// Applies the one kind of change idle_skip_watch_moved accepts, without running any check.
void idle_skip_watch_forward(uint64_t io, uint64_t cycles) {
  s_idle.io_ref += io;
  s_idle.cycle_ref += cycles;
}

uint64_t idle_skip_detector_digest() {
  // (FNV-1a over the state: its padding is cleared at reset and never written)
  const auto* p = reinterpret_cast<const uint8_t*>(&s_idle);
  uint64_t h = 0xCBF29CE484222325ull;
  for (size_t i = 0; i < sizeof s_idle; ++i) h = (h ^ p[i]) * 0x100000001B3ull;
  return h;
}

// Drops only the candidate and its streak; switches, sites, callback and statistics stay.
void idle_skip_reset_detector(uint64_t reference_cycle) {
  s_idle.candidate_pc = 0;
  s_idle.streak = 0;
  s_idle.armed = 0;
  s_idle.pattern.slot = -2;
  s_idle.cycle_ref = reference_cycle;
}

void idle_skip_reset() {
  // Cleared as raw bytes so that the padding read by idle_skip_detector_digest is zero too.
  std::memset(&s_idle, 0, sizeof s_idle);
  s_idle.pattern.slot = -2;
  s_idle.counter_addr = kNoCounter;
  s_watch = s_idle;
  s_watch_skips = 0;
  g_idle_skip_stats = IdleSkipStats{};
  // Back to undecided, so the next idle_skip_enabled reads the environment again unless a setter
  // comes first.
  g_idle_skip_switch = -1;
  s_store_mode = -1;
  s_env_decided = 0;
  s_site_count = 0;
  s_store = nullptr;
  idle_skip_set_ext_words(nullptr, nullptr, nullptr);
}
