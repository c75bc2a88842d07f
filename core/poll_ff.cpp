// Poll-loop fast-forward (see poll_ff.h).
#include "core/poll_ff.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "clock/idle_skip.h"
#include "clock/sched.h"
#include "clock/timers.h"
#include "cdrom/cdrom.h"
#include "config/env_table.h"
#include "core/bus.h"
#include "core/cpu_context.h"
#include "core/dispatch_fallback.h"
#include "core/function_entry.h"
#include "core/interp.h"
#include "core/lockstep.h"
#include "core/shadow_trace.h"
#include "core/debug_slots.h"
#include "gpu/gpu.h"

namespace {

uint32_t env_switch() {
  return env_flag(EnvVar::PSX_POLL_FF) ? 1u : 0u;
}

}  // namespace

uint32_t g_poll_ff_on = env_switch();
uint32_t g_poll_ff_armed = 0;
uint32_t g_poll_ff_refused_head = 0;
uint64_t g_poll_ff_timer_at = 0;
PollFfStats g_poll_ff_stats;

namespace {

constexpr uint32_t kMaxOps = 16;
constexpr uint32_t kMaxLoads = 4;
constexpr uint32_t kMaxCompares = 4;
constexpr uint32_t kGpuStatPhys = 0x1F801814;
constexpr uint32_t kTimerPhys = 0x1F801100, kTimerSize = 0x30;
constexpr uint64_t kMaxPasses = 1u << 20;
constexpr size_t kLdBytes = offsetof(CpuContext, ld_latency) + 4 - offsetof(CpuContext, ld_countdown);

// What the shape test found for the loop at `head`.
struct PollShape {
  uint32_t head;
  uint32_t count;  // words of a pass, 0: no such loop
  uint32_t words[kMaxOps];
  struct Load {
    uint8_t base, width;
    int32_t off;
  } loads[kMaxLoads];
  uint32_t nloads;
  // The register the pass counts (0: none), by `delta`, and the compares of it the loop stays
  // in only while they come out unequal: with `other` (a register the pass leaves alone), made
  // before (after = 0) or after (1) the count.
  uint32_t carried;
  int32_t delta;
  struct Compare {
    uint8_t other, after;
  } cmps[kMaxCompares];
  uint32_t ncmps;
  // Registers the pass writes before it reads them (its temporaries): a pass that reads a root
  // counter leaves other values in them at each pass's end.
  uint32_t temps;
  // The words the test read (words[0] to words[seen - 1]): its finding rests on them alone.
  uint32_t seen;
};

// The entry state of the last pass and the counts at its start; the moves of the pass before.
struct PollWatch {
  uint32_t head;  // 0: none watched
  uint32_t regs[32];
  uint32_t hi, lo, sr;
  uint8_t ld[kLdBytes];
  uint64_t cycle, steps, insns, io, stores, caught_up, quiet_until, nothing, checks, mark;
  uint32_t since_vblank;
  // The idle skipper's detector runs at the pass's full checks (SR.IEc set, the skipper on): its
  // state was copied (idle_skip_watch_take) with the rest.
  bool idle;
  // The last pass's moves (valid once `passes` is 1 or more), and how many passes in a row made
  // the same ones.
  uint64_t d_cycle, d_steps, d_insns, d_io, d_nothing, d_checks;
  uint32_t passes;
};

// The findings at the last heads asked, by head: a program that reads GPUSTAT outside its waits
// too asks at other heads between them (the transfers after those reads).
// s_shape: the one asked last.
constexpr uint32_t kShapeSlots = 8;
PollShape s_shapes[kShapeSlots];
PollShape* s_shape = &s_shapes[0];
PollWatch s_watch;

constexpr uint32_t bit(uint32_t r) { return 1u << r; }

// The shape test: the loop at t as poll_ff.h describes it, or count 0.
void shape_at(uint32_t t, PollShape& s) {
  std::memset(&s, 0, sizeof s);
  s.head = t;
  uint32_t written = 0, live_in = 0;  // registers written so far, read before written
  uint32_t writers[32] = {};          // writes of each register
  int32_t count_at = -1;              // index of the count, -1 none
  uint32_t count_reg = 0;
  int32_t count_imm = 0;
  struct Cmp {
    uint8_t a, b;  // beq/bne registers
    uint32_t at;
    bool stay_taken, is_beq;
  } cmps[kMaxOps];
  uint32_t ncmp = 0;
  uint32_t uses[32] = {};  // reads of each register outside compares and the count
  uint32_t exits[kMaxOps];
  uint32_t nexit = 0;
  uint32_t last_load_dst = 0, last_was_load = 0;
  uint32_t end = 0;
  auto read = [&](uint32_t r) {
    if (r && !(written & bit(r))) live_in |= bit(r);
  };
  auto write = [&](uint32_t r) {
    if (r) {
      written |= bit(r);
      ++writers[r];
    }
  };
  for (uint32_t i = 0; i < kMaxOps; ++i) {
    const uint32_t pc = t + 4 * i;
    const uint32_t w = guest_code_word(pc);
    s.words[i] = w;
    s.seen = i + 1;
    const uint32_t op = w >> 26, rs = (w >> 21) & 31, rt = (w >> 16) & 31, rd = (w >> 11) & 31;
    const int32_t simm = int16_t(w & 0xFFFF);
    const bool in_slot = i > 0 && [&] {
      const uint32_t p = s.words[i - 1], pop = p >> 26;
      return (pop >= 4 && pop <= 7) || (pop == 1 && ((p >> 16) & 31) <= 1);
    }();
    // A load's shadow holds only instructions that leave its register alone.
    uint32_t reads = 0, dst = 0;
    bool is_load = false, is_branch = false;
    if (op == 0) {
      const uint32_t f = w & 63;
      switch (f) {
        case 0x00: case 0x02: case 0x03: reads = bit(rt); dst = rd; break;
        case 0x04: case 0x06: case 0x07:
        case 0x21: case 0x23: case 0x24: case 0x25: case 0x26: case 0x27: case 0x2A: case 0x2B:
          reads = bit(rs) | bit(rt); dst = rd; break;
        default: return;
      }
    } else if (op >= 0x09 && op <= 0x0F) {
      reads = op == 0x0F ? 0 : bit(rs);
      dst = rt;
      if (op == 0x09 && rs == rt && rt != 0) {
        if (count_at >= 0 && count_reg == rt) return;  // counted twice
        if (!(written & bit(rt))) {
          count_at = int32_t(i);
          count_reg = rt;
          count_imm = simm;
          reads = 0;  // (the count's read is the count's own)
          live_in |= bit(rt);
        }
      }
    } else if (op == 0x20 || op == 0x21 || op == 0x23 || op == 0x24 || op == 0x25) {
      if (in_slot || rt == 0 || s.nloads == kMaxLoads || (written & bit(rs))) return;
      s.loads[s.nloads++] = PollShape::Load{uint8_t(rs), uint8_t(op == 0x23 ? 4 : (op & 1) ? 2 : 1), simm};
      reads = bit(rs);
      dst = rt;
      is_load = true;
    } else if (op == 4 || op == 5 || op == 6 || op == 7 || (op == 1 && rt <= 1)) {
      if (in_slot) return;
      is_branch = true;
      const uint32_t target = pc + 4 + uint32_t(simm << 2);
      const bool two = op == 4 || op == 5;
      const uint32_t r = two ? bit(rs) | bit(rt) : bit(rs);
      if (target == t) {
        end = pc + 4;  // the slot is the pass's last word
      } else {
        exits[nexit++] = target;
      }
      reads = r;
      if (two) cmps[ncmp++] = Cmp{uint8_t(rs), uint8_t(rt), i, target == t, op == 4};
    } else {
      return;
    }
    if (last_was_load && ((reads | bit(dst)) & bit(last_load_dst) & ~1u)) return;
    // (a two-register branch is a compare: its reads are no uses)
    const bool compare = is_branch && (op == 4 || op == 5);
    for (uint32_t r = 1; r < 32; ++r)
      if (reads & bit(r)) {
        read(r);
        if (!compare) ++uses[r];
      }
    write(dst);
    last_was_load = is_load;
    last_load_dst = dst;
    if (end && pc == end) {
      if (is_load) return;  // (its shadow would cross into the next pass)
      s.count = i + 1;
      break;
    }
  }
  if (!end) return;
  for (uint32_t e = 0; e < nexit; ++e)
    if (exits[e] >= t && exits[e] <= end) return;  // a branch inside the pass
  // Registers the pass both reads first and writes carry from one pass to the next: only the
  // count may, and it is read only by itself and by compares with registers the pass leaves alone.
  const uint32_t carried = live_in & written;
  if (carried & ~(count_at >= 0 ? bit(count_reg) : 0u)) {
    s.count = 0;
    return;
  }
  if (carried) {
    if (writers[count_reg] != 1 || uses[count_reg] != 0 || (count_imm != 1 && count_imm != -1)) {
      s.count = 0;
      return;
    }
    s.carried = count_reg;
    s.delta = count_imm;
  }
  for (uint32_t c = 0; c < ncmp; ++c) {
    const Cmp& m = cmps[c];
    const bool has = s.carried && (m.a == s.carried || m.b == s.carried);
    if (!has) continue;
    const uint32_t other = m.a == s.carried ? m.b : m.a;
    // The loop must stay while the compare comes out unequal (an equal one ends it at once);
    // the register it compares with, unchanged by the pass.
    const bool stays_unequal = m.stay_taken ? !m.is_beq : m.is_beq;
    if (other == s.carried || !stays_unequal || (written & bit(other)) || s.ncmps == kMaxCompares) {
      s.count = 0;
      return;
    }
    s.cmps[s.ncmps++] = PollShape::Compare{uint8_t(other), uint8_t(count_at >= 0 && uint32_t(count_at) < m.at)};
  }
  s.temps = written & ~live_in;
  // A pass that reads no GPUSTAT is no poll; the rest is checked at each fast-forward.
}

// Load l of the shape with the registers r: 1 GPUSTAT, 2 main RAM or the scratchpad, 3 a root
// counter's count or target (a word or a halfword), 4 the drive's interrupt flag or enable
// register (a byte), 0 other.
uint32_t load_kind(const PollShape::Load& l, const uint32_t* r) {
  const uint32_t addr = r[l.base] + uint32_t(l.off);
  if (addr & (l.width - 1)) return 0;
  if (addr >= 0xC0000000u) return 0;
  const uint32_t phys = addr & 0x1FFFFFFF;
  if (phys == kGpuStatPhys) return l.width == 4 ? 1 : 0;
  if (phys - kTimerPhys < kTimerSize) return l.width != 1 && ((phys & 0xF) == 0 || (phys & 0xF) == 8) ? 3 : 0;
  if (phys == kCdFlagPhys) return l.width == 1 ? 4 : 0;
  if (phys < 0x00800000u) return 2;
  if (phys >= 0x1F800000u && phys < 0x1F800400u && addr < 0xA0000000u) return 2;
  return 0;
}

// The shape test's finding for the loop at t: a kept one while the words it read are the same.
void shape_for(uint32_t t) {
  PollShape& kept = s_shapes[(t >> 2) & (kShapeSlots - 1)];
  s_shape = &kept;
  if (kept.head == t && kept.seen) {
    uint32_t i = 0;
    while (i < kept.seen && guest_code_word(t + 4 * i) == kept.words[i]) ++i;
    if (i == kept.seen) return;
  }
  shape_at(t, kept);
}

bool code_same(const PollShape& s) {
  for (uint32_t i = 0; i < s.count; ++i)
    if (guest_code_word(s.head + 4 * i) != s.words[i]) return false;
  return true;
}

void record(const CpuContext* ctx, uint32_t t) {
  PollWatch& w = s_watch;
  const IrqDeliveryState& d = g_irq_delivery;
  w.head = t;
  std::memcpy(w.regs, ctx->gpr, sizeof w.regs);
  w.hi = ctx->hi;
  w.lo = ctx->lo;
  w.sr = ctx->cop0[kCop0Status];
  std::memcpy(w.ld, reinterpret_cast<const uint8_t*>(ctx) + offsetof(CpuContext, ld_countdown), kLdBytes);
  w.cycle = g_sched.base;
  w.steps = g_interp.step_count;
  w.insns = g_dispatch_stats.insns_run;
  w.io = g_bus_counters.io_accesses;
  w.stores = g_bus_counters.stores;
  w.caught_up = g_sched.caught_up;
  w.quiet_until = g_sched.quiet_until;
  w.nothing = d.stats.q_nothing;
  w.checks = d.check_count;
  w.since_vblank = sched_checks_since_vblank;
  w.idle = (ctx->cop0[kCop0Status] & 1) && g_idle_skip_switch != 0;
  if (w.idle) idle_skip_watch_take();
}

// The pass from the recorded entry state to ctx's is one of the loop's: the same registers but
// the count, moved by one delta, and the temporaries when the pass reads a root counter (timed),
// no store, no catch-up, nothing run but the pass.
bool pass_like(const CpuContext* ctx, const PollShape& s, bool timed) {
  const PollWatch& w = s_watch;
  const uint32_t free = timed ? s.temps : 0u;
  for (uint32_t r = 1; r < 32; ++r) {
    const uint32_t want = r == s.carried ? w.regs[r] + uint32_t(s.delta) : w.regs[r];
    if (ctx->gpr[r] != want && !(free & bit(r))) return false;
  }
  return ctx->hi == w.hi && ctx->lo == w.lo && ctx->cop0[kCop0Status] == w.sr &&
         std::memcmp(w.ld, reinterpret_cast<const uint8_t*>(ctx) + offsetof(CpuContext, ld_countdown), kLdBytes) == 0 &&
         g_bus_counters.stores == w.stores && g_sched.caught_up == w.caught_up &&
         g_sched.quiet_until == w.quiet_until && g_sched.base > w.cycle && g_interp.step_count > w.steps;
}

// One pass of a timed loop on the registers r, its counter read giving `counter` (the register as
// the bus answers it, before the load's width): true when the pass stays in the loop (no branch
// out taken, the branch back taken), with r as the pass leaves them. The shape test let through
// only the operations below, no load in a delay slot or in a load's shadow, and a load of main RAM
// or the scratchpad reads what stays there (the pass stores nothing).
bool pass_stays(const PollShape& s, uint32_t* r, uint32_t counter) {
  bool back = false;
  for (uint32_t i = 0; i < s.count; ++i) {
    const uint32_t w = s.words[i];
    const uint32_t op = w >> 26, rs = (w >> 21) & 31, rt = (w >> 16) & 31, rd = (w >> 11) & 31;
    const uint32_t sa = (w >> 6) & 31, uimm = w & 0xFFFF, simm = uint32_t(int32_t(int16_t(w & 0xFFFF)));
    uint32_t dst = 0, v = 0;
    switch (op) {
      case 0x00:
        dst = rd;
        switch (w & 63) {
          case 0x00: v = r[rt] << sa; break;
          case 0x02: v = r[rt] >> sa; break;
          case 0x03: v = uint32_t(int32_t(r[rt]) >> sa); break;
          case 0x04: v = r[rt] << (r[rs] & 31); break;
          case 0x06: v = r[rt] >> (r[rs] & 31); break;
          case 0x07: v = uint32_t(int32_t(r[rt]) >> (r[rs] & 31)); break;
          case 0x21: v = r[rs] + r[rt]; break;
          case 0x23: v = r[rs] - r[rt]; break;
          case 0x24: v = r[rs] & r[rt]; break;
          case 0x25: v = r[rs] | r[rt]; break;
          case 0x26: v = r[rs] ^ r[rt]; break;
          case 0x27: v = ~(r[rs] | r[rt]); break;
          case 0x2A: v = int32_t(r[rs]) < int32_t(r[rt]); break;
          case 0x2B: v = r[rs] < r[rt]; break;
          default: return false;
        }
        break;
      case 0x09: dst = rt; v = r[rs] + simm; break;
      case 0x0A: dst = rt; v = int32_t(r[rs]) < int32_t(simm); break;
      case 0x0B: dst = rt; v = r[rs] < simm; break;
      case 0x0C: dst = rt; v = r[rs] & uimm; break;
      case 0x0D: dst = rt; v = r[rs] | uimm; break;
      case 0x0E: dst = rt; v = r[rs] ^ uimm; break;
      case 0x0F: dst = rt; v = uimm << 16; break;
      case 0x20: case 0x21: case 0x23: case 0x24: case 0x25: {
        const uint32_t addr = r[rs] + simm, phys = addr & 0x1FFFFFFF;
        uint32_t x;
        if (phys - kTimerPhys < kTimerSize) {
          x = counter;
        } else if (phys < 0x00800000u) {
          std::memcpy(&x, g_mem.ram + ((phys & g_mem.ram_mask) & ~3u), 4);
          x >>= (phys & 3) * 8;
        } else {
          return false;  // (the scratchpad: only GPUSTAT loops read it)
        }
        dst = rt;
        switch (op) {
          case 0x20: v = uint32_t(int32_t(int8_t(x))); break;
          case 0x21: v = uint32_t(int32_t(int16_t(x))); break;
          case 0x24: v = x & 0xFF; break;
          case 0x25: v = x & 0xFFFF; break;
          default: v = x;
        }
        break;
      }
      default: {
        bool taken;
        switch (op) {
          case 0x04: taken = r[rs] == r[rt]; break;
          case 0x05: taken = r[rs] != r[rt]; break;
          case 0x06: taken = int32_t(r[rs]) <= 0; break;
          case 0x07: taken = int32_t(r[rs]) > 0; break;
          case 0x01: taken = rt == 0 ? int32_t(r[rs]) < 0 : int32_t(r[rs]) >= 0; break;
          default: return false;
        }
        const bool is_back = i + 2 == s.count;
        if (taken != is_back) return false;
        back = back || is_back;
        continue;
      }
    }
    if (dst) r[dst] = v;
  }
  return back;
}

}  // namespace

uint64_t poll_ff_arrive(CpuContext* ctx, uint32_t t, uint64_t step_budget) {
  g_poll_ff_armed = 0;
  PollWatch& w = s_watch;
  // Only the plain stepping of the main clock: no second run of the verifier, no precise slice,
  // no handler, nothing batched, no deferred load of kernel code, no isolated cache, no debug
  // probe or instruction freeze that counts what runs, and no device trace of a native-code
  // comparison (the passes it would skip read GPUSTAT in the native half, which the trace must
  // answer read by read).
  if (!g_poll_ff_on || sched_probe_flag || lockstep_state != 0 || g_precise.running || sched_in_interrupt() ||
      g_shadow_trace_mode != 0 ||
      g_sched.pending != 0 || g_sched.block_counter != nullptr || g_sched.conservative || g_sched.budget.active ||
      g_sched.in_catch_up || g_interp.soft_load.active || (ctx->cop0[kCop0Status] & 0x10000u) ||
      dispatch_probe_armed || g_fn_entry.freeze_addr) {
    w.head = 0;
    return 0;
  }
  if (s_shape->head != t || (s_shape->count && w.head == t && w.passes >= 2 && !code_same(*s_shape)))
    shape_for(t);
  const PollShape& s = *s_shape;
  if (s.count == 0) {
    // (the refusal rests on the code alone; the head is asked again once another one has been)
    g_poll_ff_refused_head = t;
    w.head = 0;
    return 0;
  }
  g_poll_ff_refused_head = 0;
  // A pass that reads a root counter (timed) reads a count that moves with the clock; it reads
  // nothing else of the devices.
  const uint32_t* r = ctx->gpr;
  uint32_t gpustat = 0, timed = 0, drive = 0, timer_phys = 0, timer_width = 0;
  for (uint32_t l = 0; l < s.nloads; ++l) {
    const uint32_t kind = load_kind(s.loads[l], r);
    if (kind == 0) {
      w.head = 0;
      return 0;
    }
    if (kind == 1) ++gpustat;
    if (kind == 4) ++drive;
    if (kind == 3) {
      ++timed;
      timer_phys = (r[s.loads[l].base] + uint32_t(s.loads[l].off)) & 0x1FFFFFFF;
      timer_width = s.loads[l].width;
    }
  }
  // (a pass that polls the drive reads nothing else of the devices)
  if ((timed && (timed > 1 || gpustat || drive)) || (drive && (drive > 1 || gpustat))) {
    w.head = 0;
    return 0;
  }
  if (w.head != t || !pass_like(ctx, s, timed != 0)) {
    record(ctx, t);
    w.passes = 0;
    return 0;
  }
  // The moves of the pass that just ended; the same as the one before it, or the count starts again.
  // With the idle skipper's detector at the pass's full checks, the pass moved nothing in it but
  // its I/O and cycle references, by the pass's own moves: each like pass after it does the same.
  const IrqDeliveryState& d = g_irq_delivery;
  const uint64_t dc = g_sched.base - w.cycle, ds = g_interp.step_count - w.steps,
                 di = g_dispatch_stats.insns_run - w.insns, dio = g_bus_counters.io_accesses - w.io,
                 dn = d.stats.q_nothing - w.nothing, dk = d.check_count - w.checks;
  const bool idle = (ctx->cop0[kCop0Status] & 1) && g_idle_skip_switch != 0;
  const bool same = w.passes > 0 && dc == w.d_cycle && ds == w.d_steps && di == w.d_insns && dio == w.d_io &&
                    dn == w.d_nothing && dk == w.d_checks && idle == w.idle &&
                    (!idle || idle_skip_watch_moved(dio, dc));
  w.d_cycle = dc;
  w.d_steps = ds;
  w.d_insns = di;
  w.d_io = dio;
  w.d_nothing = dn;
  w.d_checks = dk;
  w.passes = same ? w.passes + 1 : 1;
  record(ctx, t);
  if (w.passes < 2) return 0;

  // The loads, read from the registers the pass leaves alone: GPUSTAT or one root counter, main
  // RAM, the scratchpad; each pass's I/O accesses are its device reads and nothing else; its safe
  // points all quiet ones (with SR.IEc set, each a full check that ran no code).
  const bool ie = ctx->cop0[kCop0Status] & 1;
  const uint32_t devices = gpustat + timed + drive;
  if (devices == 0 || dio != devices || dn == 0 || dk != (ie ? dn : 0u) || ds > s.count || ds == 0) return 0;

  // How many passes end before anything a pass reads or its safe point tests comes out otherwise.
  const uint64_t now = g_sched.base, q = dc;
  const uint64_t limit = g_sched.quiet_until < g_sched.deadline ? g_sched.quiet_until : g_sched.deadline;
  if (limit <= now + q) return 0;
  uint64_t k = (limit - now - 1) / q;
  // The drive's flags: every read of the passes before a response posted ahead shows in them.
  if (drive) {
    const uint64_t same = cdrom_flag_read_same_until();
    if (same <= now + q) return 0;
    if (same != UINT64_MAX && (same - now - 1) / q < k) k = (same - now - 1) / q;
  }
  // The drawing's start and end: every read of the passes on the side of each the last pass's
  // read was on.
  if (!timed) {  // (a timed pass reads no GPUSTAT)
    const uint64_t edges[2] = {gpu_busy_from_cycle(), gpu_busy_until_cycle()};
    for (const uint64_t edge : edges) {
      if (edge > now) {
        if ((edge - now) / q < k) k = (edge - now) / q;
      } else if (edge > now - q) {
        return 0;
      }
    }
  }
  // The count: no compare of it comes out equal within the passes (pass j's count is the
  // register's value now moved by j - 1 deltas, one more when it is compared after the count).
  if (s.carried) {
    const uint32_t c = r[s.carried];
    for (uint32_t m = 0; m < s.ncmps; ++m) {
      const uint32_t x = r[s.cmps[m].other];
      uint64_t steps_to = uint32_t((x - c) * uint32_t(s.delta));  // deltas from the value now
      if (s.cmps[m].after) steps_to = steps_to == 0 ? (uint64_t(1) << 32) - 1 : steps_to - 1;
      // pass j compares after j - 1 deltas (after: j): the first equal pass is steps_to + 1
      if (steps_to < k) k = steps_to;
    }
  }
  const uint32_t room = gpustat ? gpu_status_read_room() : UINT32_MAX;
  if (room != UINT32_MAX && room / gpustat < k) k = room / gpustat;
  if (ie) {
    const uint64_t to_poll = (16383 - (d.check_count & 16383)) / dk;
    if (to_poll < k) k = to_poll;
  }
  if (step_budget / ds < k) k = step_budget / ds;
  if (k > kMaxPasses) k = kMaxPasses;
  if (k == 0 || !code_same(s)) return 0;
  // A timed loop: each pass run on a copy of the registers, its counter read as the bus answers
  // it ahead of the devices (the last pass's read, its only I/O access, stood lead cycles ahead of
  // them, with the devices where they are now; each pass after it one pass further), up to the
  // first pass that would leave.
  uint32_t regs[32];
  if (timed) {
    // (a read the bus did not record in the last pass, or one that took the devices' own time)
    const uint64_t at = g_poll_ff_timer_at;
    if (at <= now - q || at > now || at <= g_sched.caught_up) return 0;
    const uint64_t lead0 = at - g_sched.caught_up;
    std::memcpy(regs, ctx->gpr, sizeof regs);
    uint32_t next[32];
    uint64_t stays = 0;
    for (; stays < k; ++stays) {
      std::memcpy(next, regs, sizeof next);
      const uint64_t lead = lead0 + (stays + 1) * q;
      uint32_t v = timer_read_register_ahead(timer_phys, uint32_t(lead));
      if (timer_width == 2) v &= 0xFFFF;
      if (!pass_stays(s, next, v)) break;
      std::memcpy(regs, next, sizeof regs);
    }
    k = stays;
    if (k == 0) return 0;
  }

  // The passes: the count, the clock, the steps, the GPUSTAT reads and their accesses, each pass's
  // quiet safe point (with SR.IEc set, the full check's marks and counts).
  if (timed) std::memcpy(ctx->gpr, regs, sizeof regs);
  else if (s.carried) ctx->gpr[s.carried] += uint32_t(k) * uint32_t(s.delta);
  g_sched.base = now + k * q;
  g_interp.step_count += k * ds;
  g_dispatch_stats.insns_run += k * di;
  g_interp.safe_point_mark = g_interp.step_count;
  g_bus_counters.io_accesses += k * dio;
  if (gpustat) gpu_status_reads_skipped(uint32_t(k * gpustat));
  IrqDeliveryState& dm = g_irq_delivery;
  dm.stats.q_nothing += k * dn;
  if (ie) {
    dm.last_check_cycle = g_sched.base;
    dm.check_count += k * dk;
    sched_checks_since_vblank += uint32_t(k * dk);
    dm.gate_state = 0;
  }
  if (idle) idle_skip_watch_forward(k * dio, k * q);
  ++g_poll_ff_stats.skips;
  g_poll_ff_stats.passes += k;
  g_poll_ff_stats.cycles += k * q;
  record(ctx, t);
  return k * ds;
}
