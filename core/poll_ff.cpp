// Poll-loop fast-forward (see poll_ff.h).
#include "core/poll_ff.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "clock/idle_skip.h"
#include "clock/sched.h"
#include "core/bus.h"
#include "core/cpu_context.h"
#include "core/dispatch_fallback.h"
#include "core/function_entry.h"
#include "core/interp.h"
#include "core/lockstep.h"
#include "core/shadow_trace.h"
#include "debug/debug_hooks.h"
#include "gpu/gpu.h"

namespace {

uint32_t env_switch() {
  const char* v = std::getenv("PSX_POLL_FF");
  return v && v[0] == '0' ? 0u : 1u;
}

}  // namespace

uint32_t g_poll_ff_on = env_switch();
uint32_t g_poll_ff_armed = 0;
uint32_t g_poll_ff_refused_head = 0;
PollFfStats g_poll_ff_stats;

namespace {

constexpr uint32_t kMaxOps = 16;
constexpr uint32_t kMaxLoads = 4;
constexpr uint32_t kMaxCompares = 4;
constexpr uint32_t kGpuStatPhys = 0x1F801814;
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

PollShape s_shape;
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
  // A pass that reads no GPUSTAT is no poll; the rest is checked at each fast-forward.
}

// Load l of the shape with the registers r: 1 GPUSTAT, 2 main RAM or the scratchpad, 0 other.
uint32_t load_kind(const PollShape::Load& l, const uint32_t* r) {
  const uint32_t addr = r[l.base] + uint32_t(l.off);
  if (addr & (l.width - 1)) return 0;
  if (addr >= 0xC0000000u) return 0;
  const uint32_t phys = addr & 0x1FFFFFFF;
  if (phys == kGpuStatPhys) return l.width == 4 ? 1 : 0;
  if (phys < 0x00800000u) return 2;
  if (phys >= 0x1F800000u && phys < 0x1F800400u && addr < 0xA0000000u) return 2;
  return 0;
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
// the count, moved by one delta, no store, no catch-up, nothing run but the pass.
bool pass_like(const CpuContext* ctx, const PollShape& s) {
  const PollWatch& w = s_watch;
  for (uint32_t r = 1; r < 32; ++r) {
    const uint32_t want = r == s.carried ? w.regs[r] + uint32_t(s.delta) : w.regs[r];
    if (ctx->gpr[r] != want) return false;
  }
  return ctx->hi == w.hi && ctx->lo == w.lo && ctx->cop0[kCop0Status] == w.sr &&
         std::memcmp(w.ld, reinterpret_cast<const uint8_t*>(ctx) + offsetof(CpuContext, ld_countdown), kLdBytes) == 0 &&
         g_bus_counters.stores == w.stores && g_sched.caught_up == w.caught_up &&
         g_sched.quiet_until == w.quiet_until && g_sched.base > w.cycle && g_interp.step_count > w.steps;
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
  if (s_shape.head != t || (s_shape.count && w.head == t && w.passes >= 2 && !code_same(s_shape)))
    shape_at(t, s_shape);
  const PollShape& s = s_shape;
  if (s.count == 0) {
    // (the refusal rests on the code alone; the head is asked again once another one has been)
    g_poll_ff_refused_head = t;
    w.head = 0;
    return 0;
  }
  g_poll_ff_refused_head = 0;
  if (w.head != t || !pass_like(ctx, s)) {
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

  // The loads, read from the registers the pass leaves alone: GPUSTAT, main RAM, the scratchpad;
  // each pass's I/O accesses are its GPUSTAT reads and nothing else; its safe points all quiet
  // ones (with SR.IEc set, each a full check that ran no code).
  const uint32_t* r = ctx->gpr;
  uint32_t gpustat = 0;
  for (uint32_t l = 0; l < s.nloads; ++l) {
    const uint32_t kind = load_kind(s.loads[l], r);
    if (kind == 0) return 0;
    if (kind == 1) ++gpustat;
  }
  const bool ie = ctx->cop0[kCop0Status] & 1;
  if (gpustat == 0 || dio != gpustat || dn == 0 || dk != (ie ? dn : 0u) || ds > s.count || ds == 0) return 0;

  // How many passes end before anything a pass reads or its safe point tests comes out otherwise.
  const uint64_t now = g_sched.base, q = dc;
  const uint64_t limit = g_sched.quiet_until < g_sched.deadline ? g_sched.quiet_until : g_sched.deadline;
  if (limit <= now + q) return 0;
  uint64_t k = (limit - now - 1) / q;
  // The drawing's end: every read of the passes on the side of it the last pass's read was on.
  const uint64_t busy = gpu_busy_until_cycle();
  if (busy > now) {
    if ((busy - now) / q < k) k = (busy - now) / q;
  } else if (busy > now - q) {
    return 0;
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
  const uint32_t room = gpu_status_read_room();
  if (room != UINT32_MAX && room / gpustat < k) k = room / gpustat;
  if (ie) {
    const uint64_t to_poll = (16383 - (d.check_count & 16383)) / dk;
    if (to_poll < k) k = to_poll;
  }
  if (step_budget / ds < k) k = step_budget / ds;
  if (k > kMaxPasses) k = kMaxPasses;
  if (k == 0 || !code_same(s)) return 0;

  // The passes: the count, the clock, the steps, the GPUSTAT reads and their accesses, each pass's
  // quiet safe point (with SR.IEc set, the full check's marks and counts).
  if (s.carried) ctx->gpr[s.carried] += uint32_t(k) * uint32_t(s.delta);
  g_sched.base = now + k * q;
  g_interp.step_count += k * ds;
  g_dispatch_stats.insns_run += k * di;
  g_interp.safe_point_mark = g_interp.step_count;
  g_bus_counters.io_accesses += k * dio;
  gpu_status_reads_skipped(uint32_t(k * gpustat));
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
