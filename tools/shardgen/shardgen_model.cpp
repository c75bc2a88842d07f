// The shard generator's word model: the load-delay bookkeeping worked out ahead of time, the
// kinds of words a run takes, and the C of one word's address check, effect, cycle charge,
// context stores and hand-over to the interpreter's step; the records of a run and its chains.
#include "tools/shardgen/shardgen.h"

#include "clock/cost.h"
#include "core/insn_use.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include "config/env_table.h"
#include "tools/shardgen/shardgen_internal.h"

namespace shardgen {

namespace {

void register_list(uint32_t w, uint8_t list[3]) {
  uint32_t m = interp_x::register_mask(w) & ~1u;
  for (int k = 0; k < 3; ++k) {
    list[k] = m ? uint8_t(__builtin_ctz(m)) : 0;
    m &= m - 1;
  }
}

}  // namespace

namespace detail {

// JAL and JALR into r31: the calls the interpreter's step makes as nested calls.
bool links_ra(uint32_t w) { return (w >> 26) == 0x03 || ((w >> 26) == 0 && (w & 63) == 9 && ((w >> 11) & 31) == 31); }

// Whether a delay-slot word may write register reg (ALU, loads, HI/LO and coprocessor reads).
bool slot_writes(uint32_t w, uint32_t reg) {
  const uint32_t op = w >> 26, rt = (w >> 16) & 31, rd = (w >> 11) & 31;
  std::string e;
  uint32_t d;
  if (plain_op(w, &e, &d)) return d == reg;
  if (op == 0) return ((w & 63) == 0x10 || (w & 63) == 0x12) && rd == reg;
  if (op >= 0x20 && op <= 0x26) return rt == reg;
  if (op >= 0x10 && op <= 0x13) return rt == reg;
  return false;
}

}  // namespace detail

namespace {

bool kernel_area(uint32_t pc) { return (pc & 0x1FFF0000) == 0 || ((pc & 0x1FFFFFFF) - 0x1FC00000u) < 0x80000u; }

// How a run may take the word: plain ALU, RAM loads other than bytes, SB/SH/SW, branches and
// jumps without a link; everything else is the step's.
Kind kind_of_word(uint32_t a, uint32_t w);

}  // namespace

namespace detail {

Kind kind_of(uint32_t a, uint32_t w) {
  static const unsigned slow = [] {
    const char* v = env_str(EnvVar::PSX_SHARDGEN_SLOW_KINDS);
    if (!v) return 0u;
    char* end = nullptr;
    errno = 0;
    const unsigned long long mask = std::strtoull(v, &end, 0);
    if (end == v || *end || errno == ERANGE || mask > 0xFFFFFFFFu || v[0] == '-') {
      env_value_ignored("PSX_SHARDGEN_SLOW_KINDS", v, "a mask of word kinds (a whole number, 0x for hexadecimal)");
      return 0u;
    }
    return unsigned(mask);
  }();
  const Kind k = kind_of_word(a, w);
  return (slow >> unsigned(k)) & 1 ? Kind::kSlow : k;
}

}  // namespace detail

namespace {

Kind kind_of_word(uint32_t a, uint32_t w) {
  const uint32_t op = w >> 26, fn = w & 63, rt = (w >> 16) & 31;
  std::string e;
  uint32_t d;
  if (plain_op(w, &e, &d)) return Kind::kAlu;
  switch (op) {
    case 0x00:
      if (fn == 0x08) return Kind::kJumpReg;
      if (fn == 0x11 || fn == 0x13) return Kind::kMove;
      if (fn == 0x10 || fn == 0x12) return Kind::kHiLo;
      if (fn >= 0x18 && fn <= 0x1B) return Kind::kMulDiv;
      return Kind::kSlow;
    case 0x01: return (rt == 0 || rt == 1) ? Kind::kBranch : Kind::kSlow;
    case 0x02: return Kind::kJump;
    case 0x04: case 0x05: case 0x06: case 0x07: return Kind::kBranch;
    case 0x20: case 0x24:
      return (rt != 0 && kernel_area(a)) ? Kind::kSlow : Kind::kLoad8;
    case 0x21: case 0x22: case 0x23: case 0x25: case 0x26:
      return (rt != 0 && kernel_area(a)) ? Kind::kSlow : Kind::kLoad;
    case 0x28: case 0x29: case 0x2B: return Kind::kStore;
    default: return Kind::kSlow;
  }
}

}  // namespace

namespace detail {

bool slot_kind_ok(Kind k) {
  return k == Kind::kAlu || k == Kind::kMove || k == Kind::kLoad || k == Kind::kLoad8 || k == Kind::kStore;
}

// The C that charges the model's cycles: the run's first charge with the limit its guard found
// (see batch_first); on an empty batch after a call's fold it opens it.
std::string charge_code(const LoadDelayModel& m) {
  if (!m.cycles) return "";
  char b[64];
  std::snprintf(b, sizeof b, m.folded ? "    batch_open(%uu);\n" : "    batch_first(%uu, lim);\n", m.cycles);
  return b;
}

// The C that stores the model's words into the context and charges its cycles, and with counts
// adds the instructions and plain stores since the counters were last stored (guest_store_pc
// names the last store: nothing in a run reads it or the counters). With again, the words whose
// values are constants are stored only while `again` is false: a run entered from its own end
// (see emit_run) finds them stored by that end, and nothing in a run writes them before its end.
// cd_clear: every countdown of registers 0-31 is known to be 0 (see the run's guard): the run's
// zero countdowns are stored only while it is false, and a run that leaves another value there
// clears it.
// fixed_out: the stores of its constant words, one a line. no_steps: the instructions are
// counted elsewhere (a branch end counts them on its chain or before its transfer).
std::string materialise(const LoadDelayModel& m, bool counts, bool again, bool charge,
                        std::string* fixed_out, bool no_steps) {
  const uint32_t steps = m.steps;
  std::string s, fixed, zeros;
  bool unclear = false;
  char b[96];
  for (int r = 0; r < 33; ++r) {
    if (!m.dirty[r]) continue;
    if (m.cd[r] == 0 && r < 32) {
      std::snprintf(b, sizeof b, "      ((StoreW8*)(cd + %d))->v = 0;\n", r);
      zeros += b;
    } else if (m.cd[r] >= 0) {
      std::snprintf(b, sizeof b, "    ((StoreW8*)(cd + %d))->v = %d;\n", r, m.cd[r]);
      fixed += b;
      unclear |= r < 32;
    } else if (m.cd[r] == LoadDelayModel::kEntryLatency) {
      // (The context holds the entry latency until the fixed words below store the run's. A run
      // that stores no latency of its own finds, entered from its own end, the word as that end
      // stored it.)
      std::snprintf(b, sizeof b, "    ((StoreW8*)(cd + %d))->v = (uint8_t)ctx->ld_latency;\n", r);
      if (m.lat < 0) fixed += b;
      else s += b;
      unclear |= r < 32;
    }
  }
  if (!zeros.empty()) s += std::string(again ? "    if (!cd_clear && !again) {\n" : "    if (!cd_clear) {\n") + zeros + "    }\n";
  if (m.idx >= 0 && m.idx != m.stored_idx) {
    std::snprintf(b, sizeof b, "    ctx->ld_index = %d;\n", m.idx);
    fixed += b;
  }
  if (m.pend != m.stored_pend) {
    std::snprintf(b, sizeof b, "    ctx->ld_pending = %d;\n", m.pend);
    fixed += b;
  }
  if (m.lat >= 0 && m.lat != m.stored_lat) {
    std::snprintf(b, sizeof b, "    ctx->ld_latency = %d;\n", m.lat);
    fixed += b;
  }
  if (m.prev >= 0 && m.prev != m.stored_prev) {
    std::snprintf(b, sizeof b, "    ctx->ld_prev = %d;\n", m.prev);
    fixed += b;
  }
  if (fixed_out) *fixed_out = fixed;
  if (again && !fixed.empty()) s += "    if (!again) {\n" + fixed + "    }\n";
  else s += fixed;
  if (unclear) s += "    cd_clear = false;\n";
  if (charge) s += charge_code(m);
  if (steps && counts && !no_steps) {
    std::snprintf(b, sizeof b, "    d.tail += %u;\n", steps);
    s += b;
  }
  if (m.stores && counts) {
    std::snprintf(b, sizeof b, "    d.sq += %lluull;\n    d.store_pc = 0x%08Xu;\n", (unsigned long long)m.stores << 21, m.store_pc);
    s += b;
  }
  return s;
}

// A hand-over to the step from inside a run: the same stores as materialise, from a table, through
// one cold helper per unit (a run has many such points and takes them rarely).
// why: the exit's kind, counted in shard_exit_counts (see overlay/host_table.h).
std::string bail_code(const LoadDelayModel& m, const std::string& then, int why) {
  std::string pairs;
  int n = 0;
  char b[160];
  for (int r = 0; r < 33; ++r) {
    if (!m.dirty[r] || m.cd[r] == LoadDelayModel::kUnwritten) continue;
    std::snprintf(b, sizeof b, "%s%d,%d", n ? "," : "", r, m.cd[r] >= 0 ? m.cd[r] : 255);
    pairs += b;
    ++n;
  }
  std::string s = "    {\n      flush(d);\n";
  if (n) s += "      static const uint8_t w[] = {" + pairs + "};\n";
  std::snprintf(b, sizeof b, "      shard_bail(ctx, %d, ctx->ld_latency, %s, %d, %d, %d, %d, %d, %uu, %uu, %uu, 0x%08Xu);\n", why, n ? "w" : "nullptr",
                n, m.idx, m.pend, m.lat, m.prev, m.cycles, m.steps, m.stores, m.store_pc);
  s += b;
  return s + "  " + then + "    }\n";
}

std::string hex8(uint32_t v) {
  char h[12];
  std::snprintf(h, sizeof h, "%08X", v);
  return h;
}

// The address check of a load or store at a (its word w): C that sets `ea` (and `off` for a
// store) and jumps to fail when the run may not take it.
std::string memory_check(uint32_t a, uint32_t w, const std::string& fail) {
  const uint32_t op = w >> 26, rs = (w >> 21) & 31;
  const uint32_t simm = uint32_t(int32_t(int16_t(w & 0xFFFF)));
  char b[1000];
  std::string s;
  std::snprintf(b, sizeof b, "    const uint32_t ea_%08X = ctx->gpr[%u] + 0x%08Xu;\n", a, rs, simm);
  s += b;
  const char* align = (op == 0x21 || op == 0x25 || op == 0x29) ? "1" : (op == 0x23 || op == 0x2B) ? "3" : "0";
  // The run's guard made the switch tests (see switch_tests); what is left is the address.
  if (op >= 0x28) {
    // store_fast::plain_address_offset less its cache-isolation test (a run changes no SR). The
    // RAM mask (2 or 8 MiB less one) keeps an aligned offset inside the backing, so only the
    // kernel area's bound is left to test. (The card event store site lies in the kernel's RAM,
    // which the generator never translates.)
    const unsigned width = op == 0x2B ? 4 : op == 0x29 ? 2 : 1;
    std::snprintf(b, sizeof b,
                  "    const uint32_t off_%08X = ea_%08X & g_mem.ram_mask;\n    // store %08X\n"
                  "    if ((ea_%08X & (0x5F800000u | %su)) != 0 || off_%08X < 0x10000u ||\n",
                  a, a, a, a, align, a);
    s += b;
    if (width == 4) {
      std::snprintf(b, sizeof b, "        off_%08X == store_fast::kFixedWordOff ||\n", a);
      s += b;
    }
    std::snprintf(b, sizeof b,
                  "        (((g_mem.executed_pages[off_%08X >> 17] | g_mem.overlay_code_pages[off_%08X >> 17]) >> ((off_%08X >> 12) & 31)) & 1)) {\n",
                  a, a, a);
    // (The marks around the test let a run's copy for entry from its own end skip it on a page
    // that passed it in the same stretch of runs, see emit_run.)
    return s + b + fail + "    }\n    // store " + hex8(a) + " done\n";
  } else {
    // fast_load_ok less its switches.
    // (Each test its own branch, both rarely taken: one jump each in place of a combined flag.)
    // (One masked test: bit 30 refuses KSEG2 with the upper half of the user segment, which
    // the step then takes as it takes any other address outside RAM.)
    std::snprintf(b, sizeof b, "    if (__builtin_expect((ea_%08X & (0x5F800000u | %su)) != 0, 0)) {\n", a, align);
  }
  s += b;
  s += fail;
  s += "    }\n";
  return s;
}

// The write queue (core/write_queue.h) at a load or store at a, whose address check passed: a
// load, its slot's cycle c cycles into the segment's batch, hands itself over to the step (fail)
// when it would wait for its word (the step charges the wait); a store, charged up to c cycles,
// records its word. (The clock is read in the form a loop's copies take as theirs.)
std::string queue_code(uint32_t a, uint32_t w, uint32_t c, const std::string& fail) {
  char b[600];
  if ((w >> 26) >= 0x28) {
    std::snprintf(b, sizeof b, "    {\n      const uint64_t now = g_sched.base + g_sched.pending + %uu;\n      write_queue_put(off_%08X, now);\n    }\n", c, a);
    return b;
  }
  std::snprintf(b, sizeof b,
                "    if (__builtin_expect(write_queue_word(ea_%08X & g_mem.ram_mask), 0)) {\n"
                "      const uint64_t now = g_sched.base + g_sched.pending + %uu;\n"
                "      if (write_queue_wait(ea_%08X & g_mem.ram_mask, now) != 0)\n",
                a, c, a);
  return b + fail + "    }\n";
}

// The cycle a load's check or a store's record of queue_code reads the clock at, from the model
// before the word: a load's slot cycle, a store's own.
uint32_t queue_cycle(const LoadDelayModel& before, uint32_t w, uint32_t a) {
  LoadDelayModel t = before;
  if ((w >> 26) >= 0x28) model_word(t, w, a);
  else t.consume();
  return t.cycles;
}

// Whether word w may write general register reg (reg 0 never changes; a word this does not know
// counts as writing its rt).
bool writes_gpr(uint32_t w, uint32_t reg) {
  if (reg == 0) return false;
  const uint32_t op = w >> 26, rt = (w >> 16) & 31, rd = (w >> 11) & 31, fn = w & 63;
  switch (op) {
    case 0x00:
      // JR, SYSCALL, BREAK, MTHI, MTLO, the multiplies and divides: no general register.
      if (fn == 0x08 || fn == 0x0C || fn == 0x0D || fn == 0x11 || fn == 0x13 || (fn >= 0x18 && fn <= 0x1B))
        return false;
      return rd == reg;
    case 0x01: return (rt == 0x10 || rt == 0x11) && reg == 31;
    case 0x02: case 0x04: case 0x05: case 0x06: case 0x07: return false;
    case 0x03: return reg == 31;
    case 0x28: case 0x29: case 0x2A: case 0x2B: case 0x2E: case 0x3A: return false;
    case 0x10: case 0x11: case 0x12: case 0x13:
      // MFCz and CFCz write rt; the rest of a coprocessor's words none.
      return (((w >> 21) & 31) == 0 || ((w >> 21) & 31) == 2) && rt == reg;
    default: return rt == reg;
  }
}

// The effect of a load, store or ALU word at a once its checks passed.
std::string effect(uint32_t a, uint32_t w) {
  const uint32_t op = w >> 26, rt = (w >> 16) & 31;
  char b[400];
  std::string expr;
  uint32_t dest = 0;
  if (plain_op(w, &expr, &dest)) {
    if (!dest) return "";
    return "    ctx->gpr[" + std::to_string(dest) + "] = " + expr + ";\n";
  }
  if (op == 0 && ((w & 63) == 0x11 || (w & 63) == 0x13)) {
    std::snprintf(b, sizeof b, "    ctx->%s = ctx->gpr[%u];\n", (w & 63) == 0x11 ? "hi" : "lo", (w >> 21) & 31);
    return b;
  }
  switch (op) {
    case 0x20: case 0x24:
      if (!rt) {
        std::snprintf(b, sizeof b, "    (void)ea_%08X;\n", a);
        return b;
      }
      std::snprintf(b, sizeof b, "    ctx->gpr[%u] = %sg_mem.ram[ea_%08X & g_mem.ram_mask];\n", rt,
                    op == 0x20 ? "(uint32_t)(int32_t)(int8_t)" : "", a);
      return b;
    case 0x23:
      std::snprintf(b, sizeof b,
                    "    { uint32_t v; __builtin_memcpy(&v, g_mem.ram + (ea_%08X & g_mem.ram_mask), 4);\n"
                    "      %s }\n",
                    a, rt ? ("ctx->gpr[" + std::to_string(rt) + "] = v;").c_str() : "(void)v;");
      return b;
    case 0x21: case 0x25:
      std::snprintf(b, sizeof b,
                    "    { uint16_t h; __builtin_memcpy(&h, g_mem.ram + (ea_%08X & g_mem.ram_mask), 2);\n"
                    "      %s }\n",
                    a,
                    rt ? ("ctx->gpr[" + std::to_string(rt) + "] = " +
                          (op == 0x21 ? std::string("(uint32_t)(int32_t)(int16_t)h;") : std::string("h;")))
                             .c_str()
                       : "(void)h;");
      return b;
    case 0x22: case 0x26: {
      if (!rt) {
        std::snprintf(b, sizeof b, "    (void)ea_%08X;\n", a);
        return b;
      }
      const char* merge = op == 0x22 ? "(old & (0x00FFFFFFu >> sh)) | (m << (24 - sh))"
                                     : "(old & ~(0xFFFFFFFFu >> sh)) | (m >> sh)";
      std::snprintf(b, sizeof b,
                    "    { uint32_t m; __builtin_memcpy(&m, g_mem.ram + ((ea_%08X & ~3u) & g_mem.ram_mask & 0x1FFFFFFCu), 4);\n"
                    "      const uint32_t sh = (ea_%08X & 3) * 8, old = ctx->gpr[%u];\n"
                    "      ctx->gpr[%u] = %s; }\n",
                    a, a, rt, rt, merge);
      return b;
    }
    default: {
      const unsigned width = op == 0x2B ? 4 : op == 0x29 ? 2 : 1;
      // store_fast::plain_write less its count (the run's materialisation adds it), as a store
      // word (see the unit's head).
      std::snprintf(b, sizeof b, "    ((StoreW%u*)(g_mem.ram + off_%08X))->v = (uint%u_t)ctx->gpr[%u];\n", width * 8, a,
                    width * 8, rt);
      return b;
    }
  }
}

void model_word(LoadDelayModel& m, uint32_t w, uint32_t a) {
  const uint32_t op = w >> 26;
  ++m.steps;
  if (op == 0x28 || op == 0x29 || op == 0x2B) {
    ++m.stores;
    m.store_pc = a;
  }
  if (op == 0x20 || op == 0x24) {
    m.load(int((w >> 16) & 31), (1u << ((w >> 21) & 31)) & ~1u);  // the byte path leaves r0's countdown
  } else if (op >= 0x20 && op <= 0x26) {
    m.load(int((w >> 16) & 31), 1u << ((w >> 21) & 31));
  } else {
    uint8_t list[3];
    register_list(w, list);
    m.step(list);
  }
}

// The switch tests of a guard, each failing one as " || <condition>": 1 loads (load-delay
// accounting on, the inline-load switches of fast_load_ok), 2 the plain-store switches with the
// cache-isolation bit, 4/8/16 the 8/16/32-bit store callbacks, 32 the byte loads' own switches
// (as block_load8 reads them). Runs change none of them.
std::string switch_tests(uint32_t bits) {
  std::string t;
  if (bits & 1) t += " || g_load_delay_state <= 0 || (lockstep_state | data_shard_capture_active) != 0";
  if (bits & 32) t += " || (lockstep_sandbox | frame_record_armed) != 0 || dma_depth >= 1 || slow_load_poll_proof() != 0";
  if (bits & 2)
    t += " || !store_fast::plain_switches_clear() ||\n      (g_mem.status_register_ref && (*g_mem.status_register_ref & 0x10000u))";
  for (unsigned wd : {1u, 2u, 4u})
    if (bits & (wd * 4)) t += " || ctx->write" + std::to_string(wd * 8) + " != bus_write" + std::to_string(wd * 8);
  return t;
}

// A HI/LO read c cycles after the multiply or divide start (its word; 0 for none in the same
// run): 1 when every latency the start may have ends more than one cycle after the read, which
// then stalls to the ready cycle; -1 when every one has ended by then (no stall); else 0.
int stall_after(uint32_t start, uint32_t c) {
  const uint32_t op = start >> 26, fn = start & 63;
  if (op != 0 || fn < 0x18 || fn > 0x1B) return 0;
  const std::vector<uint32_t> lats = fn >= 0x1A ? std::vector<uint32_t>{kDivCycles} : std::vector<uint32_t>{7, 10, 14};
  bool all_stall = true, none = true;
  for (uint32_t l : lats) {
    all_stall &= l >= c + 2;
    none &= l <= c;
  }
  return all_stall ? 1 : none ? -1 : 0;
}

// The C of a multiply, divide or HI/LO read at a once the words are stored: the clock is read
// there (the multiplier's ready cycle), so the call first charges c, the cycles since the run's
// start or its last call, and folds them with the batch into the clock. known: a read's stall as
// stall_after finds it.
std::string hilo_call(uint32_t w, uint32_t c, int known) {
  const uint32_t fn = w & 63, rs = (w >> 21) & 31, rt = (w >> 16) & 31, rd = (w >> 11) & 31;
  char b[600];
  const std::string A = "ctx->gpr[" + std::to_string(rs) + "]", B = "ctx->gpr[" + std::to_string(rt) + "]";
  switch (fn) {
    case 0x10: case 0x12: {
      std::snprintf(b, sizeof b, known < 0 ? "    shard_fold(%uu);\n" : "    shard_hilo_wait(ctx, %uu);\n", c);
      std::string t = known > 0 ? "    shard_hilo_wait_ready(ctx);\n" : b;
      if (rd) t += "    ctx->gpr[" + std::to_string(rd) + "] = ctx->" + (fn == 0x10 ? "hi" : "lo") + ";\n";
      return t;
    }
    case 0x18:
      std::snprintf(b, sizeof b,
                    "    { const uint32_t a = %s, b = %s; const int64_t p = (int64_t)(int32_t)a * (int64_t)(int32_t)b;\n"
                    "      ctx->lo = (uint32_t)p; ctx->hi = (uint32_t)((uint64_t)p >> 32);\n"
                    "      shard_hilo_start(ctx, %uu, shard_mult_cost(a ^ (uint32_t)((int32_t)a >> 31))); }\n", A.c_str(), B.c_str(), c);
      return b;
    case 0x19:
      std::snprintf(b, sizeof b,
                    "    { const uint32_t a = %s, b = %s; const uint64_t p = (uint64_t)a * b;\n"
                    "      ctx->lo = (uint32_t)p; ctx->hi = (uint32_t)(p >> 32);\n"
                    "      shard_hilo_start(ctx, %uu, shard_mult_cost(a)); }\n", A.c_str(), B.c_str(), c);
      return b;
    case 0x1A:
      std::snprintf(b, sizeof b,
                    "    { const uint32_t a = %s, b = %s; const int32_t n = (int32_t)a, d = (int32_t)b;\n"
                    "      if (d == 0) { ctx->hi = a; ctx->lo = n < 0 ? 1u : 0xFFFFFFFFu; }\n"
                    "      else if (a == 0x80000000u && d == -1) { ctx->lo = 0x80000000u; ctx->hi = 0; }\n"
                    "      else { ctx->lo = (uint32_t)(n / d); ctx->hi = (uint32_t)(n %% d); }\n"
                    "      shard_hilo_start(ctx, %uu, kDivCycles); }\n", A.c_str(), B.c_str(), c);
      return b;
    default:
      std::snprintf(b, sizeof b,
                    "    { const uint32_t a = %s, b = %s;\n"
                    "      if (b == 0) { ctx->lo = 0xFFFFFFFFu; ctx->hi = a; } else { ctx->lo = a / b; ctx->hi = a %% b; }\n"
                    "      shard_hilo_start(ctx, %uu, kDivCycles); }\n", A.c_str(), B.c_str(), c);
      return b;
  }
}

}  // namespace detail

}  // namespace shardgen
