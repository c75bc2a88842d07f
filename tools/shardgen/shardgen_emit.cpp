// The shard generator's C emitter: a shard's C++ sources (the shared head, each function's
// body of runs and steps, the cut of a large body into pieces and the packing of pieces into
// units) and its manifest text.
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

// The clock helpers of a unit's head: the batch charges of a run, the multiplier's timing and a
// run's bail to the step.
void add_charging_helpers(std::string& head) {
  // Whether the countdowns of registers 0-31 are all 0 (a run entered through its guard).
  head += "static inline bool countdowns_clear(const CpuContext* ctx) {\n"
          "  uint64_t q[4];\n  __builtin_memcpy(q, ctx->ld_countdown, 32);\n  return (q[0] | q[1] | q[2] | q[3]) == 0;\n}\n\n";
  // A run's first charge: batch_add, whose opening limit is lim, 64 or, for a run its guard let in
  // near the deadline (batch_near), the cycles left to it, as the step's first charge on an empty
  // batch sets it then.
  head += "static inline void batch_first(uint32_t n, uint32_t lim) {\n"
          "  if (guest_call_depth == 0 && g_sched.pending == 0) g_sched.pending_limit = lim;\n  g_sched.pending += n;\n}\n\n";
  // Plain charging, an empty batch and the deadline ahead of the clock by more than n but no more
  // than 63 cycles: the step's n charges would each find room (the first opens the batch with the
  // room as its limit) and run no event.
  head += "static inline bool batch_near(uint32_t n) {\n"
          "  if (((g_cycle_scale.factor ^ 0x10000u) | g_sched.conservative | sched_probe_flag | g_sched.in_catch_up |\n"
          "       guest_call_depth | g_sched.pending) != 0 || g_sched.block_counter != nullptr)\n    return false;\n"
          "  return g_sched.deadline > g_sched.base && n < g_sched.deadline - g_sched.base;\n}\n\n";
  // batch_add(n) on an empty batch.
  head += "static inline void batch_open(uint32_t n) {\n"
          "  if (guest_call_depth == 0) g_sched.pending_limit = 64;\n  g_sched.pending = n;\n}\n\n";
  // chain_light's changes on the fast chain (the clock not at the last check, the deadline ahead
  // of now, resume latch and reason already 0); the steps since the last safe point are the
  // chaining run's, which a chain entered, and are counted here with the quiet point. The chain
  // also hands the clock to a loop's copies as clk.
  head += "static inline void chain_fast(Deferred& d, uint32_t& lim, uint64_t& clk, uint64_t now, uint32_t since) {\n"
          "  g_sched.base = now;\n  g_sched.pending = 0;\n  g_sched.pending_limit = 0;\n  clk = now;\n"
          "  lim = 64;\n  d.sq += since + (1ull << 42);\n  if (since > d.max_since) d.max_since = since;\n}\n"
          // (In the copies the batch stays empty with its limit 0 and lim at 64 from the chain that
          // entered them: only the clock moves, in clk.)
          "static inline void chain_fast_copy(Deferred& d, uint64_t& clk, uint64_t now, uint32_t since) {\n"
          "  clk = now;\n"
          "  d.sq += since + (1ull << 42);\n  if (since > d.max_since) d.max_since = since;\n}\n"
          "static inline void chain_fast_self(Deferred& d, uint64_t& clk, uint64_t now, uint32_t since) {\n"
          "  clk = now;\n  d.sq += since + (1ull << 42);\n}\n\n";
  // The multiplier's early-out (mult_cost_unsigned; a signed operand counts complemented when
  // negative), inline: up to 11 significant bits 7 cycles, up to 20 bits 10, wider 14.
  // By the leading zeros (21 at most), one table load in place of two compares. (stall_after
  // assumes these three latencies.)
  head += "static const uint8_t kShardMultCost[32] = {14, 14, 14, 14, 14, 14, 14, 14, 14, 14, 14, 14, 10, 10, 10, 10,\n"
          "                                          10, 10, 10, 10, 10, 7};\n"
          "static inline uint32_t shard_mult_cost(uint32_t x) {\n"
          "  return kShardMultCost[(uint32_t)__builtin_clz(x | 0x400u)];\n}\n\n";
  // block_hilo_start and block_hilo_wait as a run makes them: its guard found plain charging
  // with no block counter, and the call's test found the fold and the multiplier's ready cycle
  // short of the deadline, so the fold and the stall only move the clock. The stall would use up
  // the consumed slot's countdown, which the generator takes a HI/LO read only at 0 (emit_run):
  // it stays 0.
  // The cycles c before the call are charged first: batch_add then the fold leave the same clock
  // whatever limit the charge would open the batch with, as the fold clears it.
  head += "static inline void shard_fold(uint32_t c) {\n"
          "  g_sched.base += g_sched.pending + c;\n  g_sched.pending = 0;\n  g_sched.pending_limit = 0;\n}\n"
          "static inline uint64_t hilo_stall(CpuContext* ctx, uint64_t now) {\n"
          "  if (now >= ctx->muldiv_ready_cycle) return now;\n"
          "  const uint64_t stall = ctx->muldiv_ready_cycle - now;\n"
          "  if (stall == 1) {\n    ctx->muldiv_ready_cycle = now;\n    return now;\n  }\n"
          "  return now + stall;\n}\n"
          "static inline void shard_hilo_start(CpuContext* ctx, uint32_t c, uint32_t latency) {\n"
          "  shard_fold(c);\n  ctx->muldiv_ready_cycle = g_sched.base + latency;\n}\n"
          "static inline void shard_hilo_wait(CpuContext* ctx, uint32_t c) {\n"
          "  shard_fold(c);\n  g_sched.base = hilo_stall(ctx, g_sched.base);\n}\n"
          // A read that stalls to the ready cycle of a start in the same run (the batch stays
          // empty from the start's fold to here).
          "static inline void shard_hilo_wait_ready(CpuContext* ctx) {\n  g_sched.base = ctx->muldiv_ready_cycle;\n}\n\n";
  // The same in a loop's copies, whose clock is the local clk (see add_loop_copies).
  // (ready: the multiplier's ready cycle, which the copies keep in a local.)
  head += "static inline void copy_hilo_start(uint64_t& ready, uint64_t& clk, uint32_t c, uint32_t latency) {\n"
          "  clk += c;\n  ready = clk + latency;\n}\n"
          "static inline void copy_hilo_wait(uint64_t& ready, uint64_t& clk, uint32_t c) {\n"
          "  const uint64_t now = clk + c;\n  if (now >= ready) {\n    clk = now;\n  } else if (ready - now == 1) {\n"
          "    ready = now;\n    clk = now;\n  } else {\n    clk = ready;\n  }\n}\n\n";
  head += "[[gnu::noinline, gnu::cold]] static void shard_bail(CpuContext* ctx, int why, uint32_t lat0, const uint8_t* w,\n"
          "                                                 int n, int idx, int pend, int lat, int prev, uint32_t cycles,\n"
          "                                                 uint32_t steps, uint32_t stores, uint32_t store_pc) {\n"
          "  ++shard_exit_counts[why];\n"
          "  for (int i = 0; i < n; ++i) ctx->ld_countdown[w[2 * i]] = w[2 * i + 1] == 255 ? (uint8_t)lat0 : w[2 * i + 1];\n"
          "  if (idx >= 0) ctx->ld_index = (uint8_t)idx;\n  ctx->ld_pending = (uint8_t)pend;\n"
          "  if (lat >= 0) ctx->ld_latency = (uint32_t)lat;\n  if (prev >= 0) ctx->ld_prev = (uint8_t)prev;\n"
          "  if (cycles) {\n    if (guest_call_depth == 0 && g_sched.pending == 0) {\n"
          "      const uint64_t room = g_sched.deadline - g_sched.base;\n      g_sched.pending_limit = room > 63 ? 64u : (uint32_t)room;\n    }\n"
          "    g_sched.pending += cycles;\n  }\n"
          "  g_interp.step_count += steps;\n  g_dispatch_stats.insns_run += steps;\n"
          "  if (stores) {\n    g_bus_counters.stores += stores;\n    guest_store_pc = store_pc;\n  }\n}\n\n";
}

// The text every unit opens with, before its pieces.
std::string unit_head() {
  std::string head =
      "// Generated by the shard generator; do not edit.\n"
      // (The vectoriser packs a run's register words into vector lanes and back, which costs
      // more than it saves in this code.)
      "#pragma GCC optimize(\"no-tree-vectorize\")\n#include \"core/interp_exec.h\"\n"
      "#include \"core/interp_block.h\"\n\nusing namespace interp_x;\n\nextern uint32_t native_bail_pending;\n"
      "int shard_finish_call(CpuContext* ctx, uint32_t ret, uint32_t sp, uint32_t* next);\n"
      "extern uint64_t shard_exit_counts[4];\n"
      // Set by a piece of a body cut in pieces when a transfer leaves it for another piece.
      "[[gnu::visibility(\"hidden\")]] inline int shard_cross = 0;\n\n";
  // A body reads and writes the guest registers as these words: the compiler reaches a bit-field
  // only through its record, so it knows a register write changes no host global (the clock, the
  // memory map, the counters) and keeps those in registers across it. Everything else that reads
  // the registers is a call.
  head += "struct GuestReg { uint32_t v : 32; };\n\n";
  // A run's RAM and countdown stores go through these words, for the same reason: every other
  // reader of those bytes reads them as bytes or is a call.
  head += "struct StoreW8 { uint8_t v : 8; };\nstruct StoreW16 { uint16_t v : 16; };\nstruct StoreW32 { uint32_t v : 32; };\n\n";
  // The switches the step consults for the words a run takes: while any is on, the step runs.
  head += "static inline bool plain_ok() {\n  return (g_interp.soft_load.active | memory_hook_count | "
          "mod_immediate_active | draw_distance_active | sched_probe_flag | interp_ws_sites_active | "
          "interp_pgxp_enabled) == 0;\n}\n\n";
  // The safe point of a direct transfer inside a body, when it is the quiet one: the same
  // changes as interp_settle_transfer makes then (true), else none (false; the transfer takes
  // the full path).
  head += "#include \"clock/safe_point_quiet.h\"\n\n"
          "static inline int chain_quiet(CpuContext* ctx, uint32_t t) {\n"
          "  if (dispatch_return_mismatch | g_irq_delivery.handler_active) return 0;\n"
          "  if (sched_at_last_check(t)) return 1;\n"
          "  if (ctx->cop0[kCop0Status] & 1u) return 0;\n"
          "  const uint64_t since = g_interp.step_count - g_interp.safe_point_mark;\n"
          "  if (!sched_safe_point_quiet(ctx)) return 0;\n"
          "  if (since > g_dispatch_stats.max_steps_between_safe_points) g_dispatch_stats.max_steps_between_safe_points = since;\n"
          "  interp_resume_pc = 0;\n  interp_safe_point_reason = 0;\n  g_interp.safe_point_mark = g_interp.step_count;\n"
          "  return 2;\n}\n\n";
  // The same after a quiet safe point of this body with only runs since (chain_quiet answered 2
  // and no step or transfer came between): runs change nothing its tests read but the clock
  // (their calls stay short of the deadline), so only the clock is tested again.
  head += "static inline int chain_light(CpuContext* ctx, uint32_t t) {\n"
          "  if (sched_at_last_check(t)) return 1;\n"
          "  if (g_sched.base + g_sched.pending >= g_sched.deadline) {\n    ++shard_exit_counts[3];\n    return 0;\n  }\n"
          "  const uint64_t since = g_interp.step_count - g_interp.safe_point_mark;\n"
          "  g_sched.base += g_sched.pending;\n  g_sched.pending = 0;\n  g_sched.pending_limit = 0;\n"
          "  ++g_irq_delivery.stats.q_nothing;\n"
          "  if (since > g_dispatch_stats.max_steps_between_safe_points) g_dispatch_stats.max_steps_between_safe_points = since;\n"
          "  interp_resume_pc = 0;\n  interp_safe_point_reason = 0;\n  g_interp.safe_point_mark = g_interp.step_count;\n"
          "  return 2;\n}\n\n";
  // The counters a body's runs keep in locals until control leaves the runs (a step, a transfer,
  // a hand-over, a safe point of the full kind): the instructions run (the interpreter's step count
  // and the dispatcher's), the plain stores and the last one's address, and the quiet safe points
  // of fast chains (max_since: the most steps between two), and the branch record of the last
  // run's end (slot: 0 none, 1 plus its taken flag with slot_target, or 3 plus an entry of the
  // unit's table of fast chains' records, which the unit's end defines). Nothing a run or a
  // fast chain runs reads them. sq holds the instructions up to the last quiet point in bits 0-20
  // (the interpreter's safe-point mark), the plain stores in bits 21-41 and the quiet points in
  // bits 42-63, so that a run's end and its fast chain add them at once; tail, the instructions
  // after the last quiet point (added only on the way to a flush). A stretch of runs between two
  // flushes ends at the next deadline, at most 16,384 cycles ahead: each count stays below 2^15.
  head += "struct Deferred {\n  uint64_t sq = 0;\n  uint32_t tail = 0, slot = 0, store_pc = 0, max_since = 0, slot_target = 0;\n};\n"
          "[[gnu::noinline]] static void flush_counters(Deferred d);\n"
          // (Out of line: every step's label flushes, mostly with nothing to store. The counters
          // go by value, so that no address of them escapes and they can stay in registers.)
          "[[gnu::always_inline]] static inline void flush(Deferred& d) {\n"
          "  if ((d.sq | d.tail | d.slot) != 0) {\n    flush_counters(d);\n    d = Deferred{};\n  }\n}\n\n";
  add_charging_helpers(head);
  return head;
}

// Every word through the step (diagnosis).
bool steps_only_env() {
  static const bool steps_only = [] {
    const char* v = env_raw(EnvVar::PSX_SHARDGEN_STEPS_ONLY);
    return v && v[0] == '1';
  }();
  return steps_only;
}

// One body's text (its switch tests, its loop copies' functions, the body): the whole body, or
// the piece of it that holds the labels of the words in piece (then a hidden function the
// body's dispatcher calls, named by pid).
struct BodyText {
  BodyText(const CaptureRecord& r_, const Function& f_, const std::set<uint32_t>* piece_, const std::string& pid_)
      : r(r_), f(f_), piece(piece_), pid(pid_) {}

  const CaptureRecord& r;
  const Function& f;
  const std::set<uint32_t>* piece;
  const std::string& pid;
  const bool steps_only = steps_only_env();
  std::string s;
  std::set<uint32_t> starts;
  // (polled: the loads of find_polled_loads.)
  std::set<uint32_t> polled;
  std::map<uint32_t, Run> runs;
  std::string labels;  // the switch cases of every word of the piece
  std::set<uint32_t> page_sites;
  size_t body_at = 0;  // where the body's function begins in s

  bool in_fn(uint32_t a) const { return std::binary_search(f.words.begin(), f.words.end(), a); }
  // The words whose labels this piece holds (all of them when the body is whole).
  bool in_piece(uint32_t a) const { return !piece || piece->count(a) != 0; }
  std::string label(uint32_t a) const {
    char h[16];
    std::snprintf(h, sizeof h, "%c_%08X", runs.count(a) ? 'F' : 'L', a);
    return std::string(h);
  }

  void find_run_starts() {
    // Run starts: the entry, branch targets, the words after a branch's slot and after a call,
    // the word after each word the step takes and the second word after a multiply, divide or
    // HI/LO read.
    starts = {f.address};
    for (uint32_t a : f.words) {
      const uint32_t w = word_at(r, a), op = w >> 26;
      const Kind k = kind_of(a, w);
      if (op == 0x01 || (op >= 0x04 && op <= 0x07)) starts.insert(a + 4 + (uint32_t(int32_t(int16_t(w & 0xFFFF))) << 2));
      if (op == 0x02) starts.insert(((a + 4) & 0xF0000000u) | ((w & 0x3FFFFFF) << 2));
      if (is_transfer(w)) starts.insert(a + 8);
      else if (k == Kind::kSlow) starts.insert(a + 4);
      // A run that finds no batch room after a multiply or HI/LO read hands the next word to the
      // step; a run two words after the call takes over again once that step has opened a batch.
      else if (k == Kind::kMulDiv || k == Kind::kHiLo) starts.insert(a + 8);
    }
  }

  void find_polled_loads() {
    // In a short loop a load that the run hands to the step (a device register polled until it
    // changes) would take the rest of the pass through the step with it: each word from the
    // second after such a load to the loop's branch starts a run of its own, and the steps go on
    // into the first of them whose guard holds (a word that waits for the load's value is the
    // step's, the words after it are the run's again).
    // A load whose base register the loop moves (a walk over a buffer, a list) reads RAM at
    // each pass, not one register: its loop keeps whole runs (each word a run start of its own
    // costs a loop that copies or sums bytes several times its interpreted time).
    // (polled: those loads, which their step's label reads itself while they read a device
    // register, see emit_device_load.)
    for (uint32_t a : f.words) {
      const uint32_t w = word_at(r, a), op = w >> 26;
      if (op != 0x01 && (op < 0x04 || op > 0x07)) continue;
      const uint32_t target = a + 4 + (uint32_t(int32_t(int16_t(w & 0xFFFF))) << 2);
      if (target > a || a - target > kShortLoopBytes) continue;
      for (uint32_t x = target; x < a; x += 4) {
        const uint32_t lw = word_at(r, x);
        const Kind k = kind_of(x, lw);
        if (k != Kind::kLoad && k != Kind::kLoad8) continue;
        bool walks = false;
        for (uint32_t y = target; y <= a + 4 && !walks; y += 4) walks = writes_gpr(word_at(r, y), (lw >> 21) & 31);
        if (walks) continue;
        polled.insert(x);
        for (uint32_t y = x + 8; y <= a; y += 4)
          if (!is_transfer(word_at(r, y - 4))) starts.insert(y);
      }
    }
  }

  void make_runs() {
    if (!steps_only)
    for (uint32_t a : starts) {
      if (!in_fn(a) || !in_piece(a)) continue;
      Run run = emit_run(r, f, a);
      if (!run.code.empty()) runs[a] = std::move(run);
    }
    add_loop_copies(r, runs);
  }

  void make_labels() {
    for (uint32_t a : f.words)
      if (in_piece(a)) labels += "    case 0x" + [&] {
      char h[12];
      std::snprintf(h, sizeof h, "%08X", a);
      return std::string(h);
    }() + "u: goto " + label(a) + ";\n";
  }

  void add_switch_test() {
    // Every switch test of the body's runs, made when a quiet safe point begins a stretch of runs
    // (sw; runs change none of them): the fast chains then make none.
    uint32_t all_switches = 0;
    for (auto& [a, run] : runs) all_switches |= run.switches;
    s += "static inline bool sw_" + pid + "(CpuContext* ctx) {\n";
    s += "  (void)ctx;\n  return !(0" + switch_tests(all_switches) + ");\n}\n\n";
  }

  // The body's function up to its steps: its locals, its entry switch and its exits.
  void open_body() {
    std::string page_locals;
    for (auto& [a, run] : runs) page_sites.insert(run.page_sites.begin(), run.page_sites.end());
    for (uint32_t x : page_sites) page_locals += "  uint32_t pg_" + hex8(x) + " = ~0u;\n  uintptr_t hp_" + hex8(x) + " = 0;\n";
    body_at = s.size();
    s += piece ? "[[gnu::flatten, gnu::visibility(\"hidden\")]] void body_" + pid + "(CpuContext* ctx) {\n"
               : "[[gnu::flatten]] static void body_" + pid + "(CpuContext* ctx) {\n";
    s += "  GuestReg* const gpr = (GuestReg*)ctx->gpr;\n";
    // quiet: a quiet safe point of this body passed and only runs came since (see chain_light).
    s += "  uint32_t pc = ctx->pc;\n  uint32_t next;\n  Deferred d;\n  uint32_t lim = 64;\n  (void)lim;\n  bool quiet = false, sw = false, roomy = false, again = false, cd_clear = false;\n  uint64_t clk = 0, ep = 0;\n  (void)clk;\n  (void)ep;\n  (void)roomy;\n  (void)again;\n  (void)cd_clear;\n" + page_locals + "  ctx->pc = 0;\n  switch (pc) {\n" + labels;
    s += "    default: goto " + label(f.address) + ";\n  }\n";
    // A jump through a register (a return above all) always leaves the body, whatever it reaches:
    // the caller's return check and safe point see it as the interpreter would.
    s += "leave: {\n    flush(d);\n    uint32_t t;\n    if (interp_settle_transfer(ctx, &t)) ctx->pc = t;\n    return;\n  }\n";
    // A raised bail word (a comparison's native half that can no longer agree) unwinds here.
    s += "transfer: {\n    flush(d);\n    uint32_t t;\n    quiet = false;\n    if (native_bail_pending) return;\n"
         "    if (!interp_settle_transfer(ctx, &t)) return;\n    ctx->pc = 0;\n"
         "    pc = t;\n  }\nredispatch:\n  flush(d);\n  switch (pc) {\n" + labels +
         (piece ? "    default:\n      if (part_of_" + hex8(f.words.front()) + "(pc) >= 0) goto cross_out;\n" : "    default:\n") +
         "      ctx->pc = pc;\n      return;\n  }\n";
    // A transfer to a word of another piece of the body: that piece takes it from the context.
    if (piece) s += "cross_out: {\n    flush(d);\n    ctx->pc = pc;\n    shard_cross = 1;\n    return;\n  }\n";
  }

  void add_steps() {
    // The steps, in address order (a step falls through to the next word's step).
    for (uint32_t a : f.words) {
      if (!in_piece(a)) continue;
      const uint32_t w = word_at(r, a), op = w >> 26;
      add_word(s, "L_%08X:\n  flush(d);\n  quiet = false;\n", a);
      if (!steps_only && polled.count(a)) s += emit_device_load(r, f, a, [this](uint32_t x) { return label(x); });
      s += "  ++g_interp.step_count;\n  ++g_dispatch_stats.insns_run;\n";
      if (op == 0 && (w & 63) == 8) {
        add_word(s, "  if (interp_step(ctx, 0x%08Xu, 0x%08Xu, &next)) goto leave;\n", a, w);
      } else if (links_ra(w) && in_record(r, a + 4) && !slot_writes(word_at(r, a + 4), 29)) {
        // A call whose callee went elsewhere (a tail jump into the kernel, an interrupt at its
        // first word) is finished from there before the body goes on at its return address, as
        // the interpreter's call is: leaving the body here would hand its caller a return with
        // this body's own ra and sp (see shard_finish_call).
        s += "  {\n    const uint32_t sp_call = ctx->gpr[29];\n    if (interp_step(ctx, 0x" + hex8(a) + "u, 0x" + hex8(w) +
             "u, &next)) {\n      const int f = shard_finish_call(ctx, 0x" + hex8(a + 8) +
             "u, sp_call, &next);\n      if (f < 0) goto transfer;\n      if (f > 0) return;\n    }\n  }\n";
      } else {
        add_word(s, "  if (interp_step(ctx, 0x%08Xu, 0x%08Xu, &next)) goto transfer;\n", a, w);
      }
      if (op == 0x03 || (op == 0 && (w & 63) == 9) || !in_fn(a + 4) || !in_piece(a + 4)) {
        // A call that returned goes on at its return address; so does a step whose successor
        // is not the next word of the function.
        s += "  pc = next;\n  goto redispatch;\n";
      } else if (runs.count(a + 4)) {
        add_word(s, "  goto F_%08X;\n", a + 4);
      }
    }
  }

  // A chained transfer's "@@address@@" names the word's label: its run, or its step.
  // A run whose switch tests are among the chaining run's enters past them.
  void resolve_run(Run& run) {
    std::string& code = run.code;
    for (size_t at = code.find("#RM"); at != std::string::npos; at = code.find("#RM", at)) {
      const size_t first = std::strtoul(code.substr(at + 3, 4).c_str(), nullptr, 10);
      const unsigned n = unsigned(code[at + 7] - '0');
      uint32_t room = uint32_t(std::strtoul(code.substr(at + 9, 6).c_str(), nullptr, 10));
      for (size_t i = first; i < first + n; ++i) {
        const uint32_t t = run.chains[i].target;
        if (t != run.start && run.loop.count(t) && runs[t].calls) room = std::max(room, runs[t].margin);
      }
      const std::string v = std::to_string(room);
      code.replace(at, 16, v);
      at += v.size();
    }
    for (size_t at = code.find("@@"); at != std::string::npos; at = code.find("@@", at)) {
      const uint32_t target = uint32_t(std::strtoul(code.substr(at + 2, 8).c_str(), nullptr, 16));
      const auto t = runs.find(target);
      const bool inside = t != runs.end() && (t->second.switches & ~run.switches) == 0;
      code.replace(at, 12, inside ? "C_" + hex8(target) : label(target));
    }
    for (size_t at = code.find("#SW#"); at != std::string::npos; at = code.find("#SW#", at))
      code.replace(at, 4, "sw_" + pid);
    for (size_t at = code.find("#CK#"); at != std::string::npos; at = code.find("#CK#", at)) code.erase(at, 4);
    // A fast chain "%%NNNN%%": the target's load-delay guard as far as this run's model leaves
    // it open.
    for (size_t at = code.find_first_of('%'); at != std::string::npos; at = code.find_first_of('%', at)) {
      if (code.compare(at, 2, "%%") != 0 && code.compare(at, 2, "%#") != 0) {
        ++at;
        continue;
      }
      code.replace(at, 8, chain_goto(run, code, at));
    }
    s += code;
  }

  // The goto of the fast chain whose marker is at at in the run's code.
  std::string chain_goto(const Run& run, const std::string& code, size_t at) const {
    const Chain& ch = run.chains[std::strtoul(code.substr(at + 2, 4).c_str(), nullptr, 10)];
    const auto t = runs.find(ch.target);
    // (A chain of a copy to anything but a copy hands the clock over first.)
    const std::string out = code.compare(at, 2, "%#") == 0 ? "g_sched.base = clk; " : "";
    std::string g;
    if (t == runs.end()) {
      g = out + "goto " + label(ch.target) + ";";
    } else {
      const LoadDelayModel& m = ch.after;
      const std::string fail = "L_" + hex8(ch.target);
      std::string tests, unwritten;  // (the body's switch tests were made when quiet began)
      bool never = m.pend != 32 || !m.ok;
      auto need_zero = [&](int r) {
        const int v = m.cd[r];
        if (v > 0) never = true;
        else if (v == LoadDelayModel::kUnwritten && r < 32) unwritten += " || cd[" + std::to_string(r) + "] != 0";
        else if (v < 0) tests += " || cd[" + std::to_string(r) + "] != 0";  // the entry latency
      };
      if (m.idx >= 0) need_zero(m.idx);
      for (int q = 0; q < 33; ++q)
        if (t->second.guard[q]) need_zero(q);
      // (Into the loop's copies: from the run itself, forgetting the loop's pages.)
      const bool into_copy = run.loop.count(ch.target) != 0;
      std::string go = (!into_copy ? "goto E_" : ch.target == run.start ? "goto S_" : "goto T_") + hex8(ch.target) + ";";
      if (into_copy && code.compare(at, 2, "%%") == 0)
        for (uint32_t x : run.page_sites) go = "pg_" + hex8(x) + " = ~0u; " + go;
      // (ep: the fetch epoch, which moves only outside the copies.)
      if (into_copy && code.compare(at, 2, "%%") == 0) go = "ep = g_fetch_epoch; " + go;
      // (A countdown this run did not write is 0 while cd_clear holds.)
      if (!unwritten.empty()) tests += " || (!cd_clear && (0" + unwritten + "))";
      if (!into_copy) go = out + go;
      if (never) g = out + "goto " + fail + ";";
      else if (tests.empty()) g = go;
      else g = "if (0" + tests + ") {\n          " + out + "goto " + fail + ";\n        }\n        " + go;
    }
    return g;
  }

  // Every goto to a label another piece holds leaves through cross_out with its address.
  void leave_for_other_pieces() {
    auto label_at = [&](size_t at) {  // "X_HHHHHHHH" at at
      if (at + 10 > s.size() || !std::isupper(static_cast<unsigned char>(s[at])) || s[at + 1] != '_') return false;
      for (size_t i = at + 2; i < at + 10; ++i)
        if (!std::isdigit(static_cast<unsigned char>(s[i])) && (s[i] < 'A' || s[i] > 'F')) return false;
      return true;
    };
    // (A loop copy's label follows its copy mark, kCopyBegin and eight hex digits.)
    auto after_copy_mark = [&](size_t label) { return label >= 9 && s[label - 9] == kCopyBegin[0]; };
    std::set<std::string> defined;
    for (size_t at = s.find(':', body_at); at != std::string::npos; at = s.find(':', at + 1))
      if (at >= body_at + 10 && label_at(at - 10) && (at + 1 >= s.size() || s[at + 1] != ':') &&
          (at - 10 == 0 || !(std::isalnum(static_cast<unsigned char>(s[at - 11])) || s[at - 11] == '_') ||
           after_copy_mark(at - 10)))
        defined.insert(s.substr(at - 10, 10));
    std::set<std::string> outside;
    for (size_t at = s.find("goto ", body_at); at != std::string::npos; at = s.find("goto ", at + 5)) {
      if (at > 0 && (std::isalnum(static_cast<unsigned char>(s[at - 1])) || s[at - 1] == '_')) continue;
      if (!label_at(at + 5)) continue;
      const std::string name = s.substr(at + 5, 10);
      if (defined.count(name) || (at + 15 < s.size() && (std::isalnum(static_cast<unsigned char>(s[at + 15])) || s[at + 15] == '_')))
        continue;
      s.replace(at + 5, 2, "XC_");
      outside.insert(name.substr(2));
    }
    for (const std::string& x : outside) s += "XC_" + x + ":\n  pc = 0x" + x + "u;\n  goto cross_out;\n";
  }

  void hoist_epoch_words() {
    std::string b = s.substr(body_at);
    // The runs' epoch words at file scope (the copies' functions read them too), named for the body.
    std::string statics;
    const std::string fn = pid;
    for (auto& [a, run] : runs) {
      const std::string from = "es_" + hex8(a), to = "es_" + fn + "_" + hex8(a);
      statics += "static uint64_t " + to + " = ~0ull;\n";
      for (size_t at = b.find(from); at != std::string::npos; at = b.find(from, at)) {
        const char after = at + from.size() < b.size() ? b[at + from.size()] : ' ';
        const bool whole = (at == 0 || !(std::isalnum(static_cast<unsigned char>(b[at - 1])) || b[at - 1] == '_')) &&
                           !(std::isalnum(static_cast<unsigned char>(after)) || after == '_');
        if (whole) {
          b.replace(at, from.size(), to);
          at += to.size();
        } else {
          at += from.size();
        }
      }
    }
    std::vector<std::pair<std::string, std::string>> page_names;
    for (uint32_t x : page_sites) {
      page_names.push_back({"uint32_t", "pg_" + hex8(x)});
      page_names.push_back({"uintptr_t", "hp_" + hex8(x)});
    }
    const std::string fns = split_copy_regions(b, fn, page_names);
    s.replace(body_at, std::string::npos, statics + "\n" + fns + b);
  }

  void name_guest_registers() {
    // The body reaches the guest registers only as GuestReg words (see the unit's head), and
    // reads r0 as the constant it is (no run writes it).
    std::string body;
    body.reserve(s.size() - body_at);
    for (size_t at = body_at; at < s.size();) {
      if (s.compare(at, 9, "ctx->gpr[") == 0) {
        const size_t close = s.find(']', at);
        const std::string r = s.substr(at + 9, close - at - 9);
        body += r == "0" ? std::string("0u") : "gpr[" + r + "].v";
        at = close + 1;
      } else {
        body += s[at++];
      }
    }
    s.replace(body_at, std::string::npos, body);
  }

  std::string text() {
    find_run_starts();
    find_polled_loads();
    make_runs();
    make_labels();
    add_switch_test();
    open_body();
    add_steps();
    for (auto& entry : runs) resolve_run(entry.second);
    if (piece) leave_for_other_pieces();
    s += "}\n\n";
    hoist_epoch_words();
    name_guest_registers();
    return s;
  }
};

// A shard's units: its bodies (cut in pieces where a unit's size needs it), packed into units.
struct ShardSources {
  ShardSources(const CaptureRecord& r_, unsigned parts_, size_t unit_bytes) : r(r_), parts(parts_) {
    // (2 KiB kept for what every unit ends with, its slot-site table and counter flush, and the
    // first unit's exports.)
    piece_bytes = unit_bytes > head.size() + 3072 ? unit_bytes - head.size() - 2048 : 1024;
  }

  const CaptureRecord& r;
  unsigned parts;
  const std::string head = unit_head();
  // Functions merged over shared code (merge_shared_code) have equal words: one body each, and a
  // thin export per entry that names its own address as the resume point.
  std::map<std::pair<uint32_t, size_t>, std::vector<uint32_t>> bodies;
  std::vector<const Function*> order;
  // The pieces the units are made of, each with its "#ST" slot-site markers still in it; a unit
  // holds the head and pieces of at most piece_bytes together.
  std::vector<std::string> pieces;
  std::vector<size_t> piece_words;  // the guest words each piece holds
  size_t piece_bytes = 0;
  std::vector<std::string> units;
  // Each unit's branch records of fast chains (target, taken): "#ST" markers resolve to 3 plus
  // their index.
  std::vector<std::map<std::pair<uint32_t, uint32_t>, size_t>> slot_sites;

  void find_bodies(const std::vector<Function>& functions) {
    for (const Function& f : functions) {
      auto& entries = bodies[{f.words.front(), f.words.size()}];
      if (entries.empty()) order.push_back(&f);
      entries.push_back(f.address);
    }
  }

  std::string emit_body(const Function& f, const std::set<uint32_t>* piece, const std::string& pid) const {
    return BodyText(r, f, piece, pid).text();
  }

  std::string exports_of(const Function& f) {
    std::string x;
    for (uint32_t e : bodies[{f.words.front(), f.words.size()}]) {
      add_word(x, "extern \"C\" void func_%08X(CpuContext* ctx) {\n", e);
      add_word(x, "  if (ctx->pc == 0) ctx->pc = 0x%08Xu;\n  body_%08X(ctx);\n}\n\n", e, f.words.front());
    }
    return x;
  }

  void add_pieces() {
    for (const Function* fp : order) {
      const Function& f = *fp;
      const std::string whole = emit_body(f, nullptr, hex8(f.words.front()));
      if (whole.size() <= piece_bytes || f.words.size() < 2) {
        pieces.push_back(whole + exports_of(f));
        piece_words.push_back(f.words.size());
        continue;
      }
      add_cut_body(f, whole);
    }
  }

  void add_cut_body(const Function& f, const std::string& whole) {
    // Too large for one unit: the body is cut into pieces of about equal words, each cut moved
    // (within a quarter piece) to the word that the fewest backward branches span, so that loops
    // mostly stay whole; a transfer between pieces leaves one and enters the other at that word.
    const size_t n = f.words.size();
    const size_t first_count = std::min(n, (whole.size() + piece_bytes * 3 / 4 - 1) / (piece_bytes * 3 / 4));
    std::vector<std::pair<uint32_t, uint32_t>> back;  // (target, branch) of each backward branch
    for (uint32_t a : f.words) {
      const uint32_t w = word_at(r, a), op = w >> 26;
      if (op != 0x01 && (op < 0x04 || op > 0x07)) continue;
      const uint32_t t = a + 4 + (uint32_t(int32_t(int16_t(w & 0xFFFF))) << 2);
      if (t <= a) back.push_back({t, a});
    }
    auto spanning = [&](uint32_t cut) {
      size_t k = 0;
      for (auto [t, a] : back) k += t < cut && cut <= a;
      // (Never, where it can be helped, between a transfer and its delay slot.)
      if (std::binary_search(f.words.begin(), f.words.end(), cut - 4) && is_transfer(word_at(r, cut - 4))) k += 1u << 20;
      return k;
    };
    auto make_cuts = [&](size_t count) {
      std::vector<size_t> cuts{0};
      for (size_t k = 1; k < count; ++k) {
        const size_t ideal = n * k / count, reach = n / count / 4;
        size_t best = ideal, best_span = spanning(f.words[ideal]);
        for (size_t c = ideal > reach ? ideal - reach : 1; c <= ideal + reach && c < n; ++c) {
          const size_t sp = spanning(f.words[c]);
          if (c > cuts.back() && (sp < best_span || (sp == best_span && (c > ideal ? c - ideal : ideal - c) <
                                                                      (best > ideal ? best - ideal : ideal - best)))) {
            best = c;
            best_span = sp;
          }
        }
        if (best > cuts.back()) cuts.push_back(best);
      }
      cuts.push_back(n);
      return cuts;
    };
    const std::string fn = hex8(f.words.front());
    // part_of: the piece that holds a word, -1 for none (defined with the dispatcher, declared
    // with each piece; two pieces may share a unit). It tests the stretches of consecutive words.
    const std::string where = "[[gnu::visibility(\"hidden\")]] int part_of_" + fn + "(uint32_t pc);\n";
    // The pieces' sizes follow their words only roughly (a run reaches past its piece's last
    // word): a piece still over the limit cuts the body again into more.
    std::vector<size_t> cuts;
    std::vector<std::string> cut;
    for (size_t count = first_count, round = 0;; ++round) {
      cuts = make_cuts(count);
      cut.clear();
      size_t largest = 0;
      for (size_t k = 0; k + 1 < cuts.size(); ++k) {
        const std::set<uint32_t> words(f.words.begin() + long(cuts[k]), f.words.begin() + long(cuts[k + 1]));
        cut.push_back(where + emit_body(f, &words, fn + "_" + std::to_string(k)));
        largest = std::max(largest, cut.back().size());
      }
      if (largest <= piece_bytes || count >= n || round == 3) break;
      count = std::min(n, count * largest / piece_bytes + 1);
    }
    add_dispatched_pieces(f, fn, cuts, cut);
  }

  // The cut body's pieces and its dispatcher, with the table of which piece holds each word.
  void add_dispatched_pieces(const Function& f, const std::string& fn, const std::vector<size_t>& cuts,
                             std::vector<std::string>& cut) {
    std::string dispatch = "[[gnu::visibility(\"hidden\")]] int part_of_" + fn + "(uint32_t pc) {\n";
    for (size_t k = 0; k + 1 < cuts.size(); ++k)
      for (size_t i = cuts[k]; i < cuts[k + 1];) {
        size_t j = i;
        while (j + 1 < cuts[k + 1] && f.words[j + 1] == f.words[j] + 4) ++j;
        dispatch += "  if (pc - 0x" + hex8(f.words[i]) + "u <= 0x" + hex8(f.words[j] - f.words[i]) +
                    "u && !(pc & 3)) return " + std::to_string(k) + ";\n";
        i = j + 1;
      }
    dispatch += "  return -1;\n}\n\n";
    for (size_t k = 0; k < cut.size(); ++k) {
      pieces.push_back(std::move(cut[k]));
      piece_words.push_back(cuts[k + 1] - cuts[k]);
      dispatch += "[[gnu::visibility(\"hidden\")]] void body_" + fn + "_" + std::to_string(k) + "(CpuContext* ctx);\n";
    }
    // The body's dispatcher: the piece that holds the word to start at, then each piece a
    // transfer crosses into (a word of no piece starts at the entry, as the whole body does).
    dispatch += "static void body_" + fn + "(CpuContext* ctx) {\n  int part = part_of_" + fn + "(ctx->pc);\n" +
                "  if (part < 0) part = part_of_" + fn + "(0x" + hex8(f.address) + "u);\n  for (;;) {\n" +
                "    shard_cross = 0;\n    switch (part) {\n";
    for (size_t k = 0; k + 1 < cuts.size(); ++k)
      dispatch += "      case " + std::to_string(k) + ": body_" + fn + "_" + std::to_string(k) + "(ctx); break;\n";
    dispatch += "      default: return;\n    }\n    if (!shard_cross) return;\n    part = part_of_" + fn +
                "(ctx->pc);\n  }\n}\n\n";
    pieces.push_back(dispatch + exports_of(f));
    piece_words.push_back(0);
  }

  void pack_units() {
    // Units balanced by size: the piece of the most words first, each to the unit with the fewest
    // words so far (the units compile side by side, so the largest decides when the shard is
    // ready); a piece that would take that unit's text past piece_bytes opens another unit.
    units.assign(parts, head);
    slot_sites.assign(parts, {});
    units[0] += "extern \"C\" {\nuint32_t overlay_abi(void) { return 34u; }\nvoid overlay_init(const void*) {}\n"
                "void overlay_flush_cycles(void) {}\n}\n\n";
    std::vector<size_t> by_size(pieces.size());
    for (size_t i = 0; i < by_size.size(); ++i) by_size[i] = i;
    std::stable_sort(by_size.begin(), by_size.end(), [&](size_t a, size_t b) { return piece_words[a] > piece_words[b]; });
    std::vector<size_t> load(parts, 0), bytes(parts, 0), held(parts, 0), unit_of(pieces.size(), 0);
    for (size_t i : by_size) {
      size_t u = size_t(std::min_element(load.begin(), load.end()) - load.begin());
      if (held[u] > 0 && bytes[u] + pieces[i].size() > piece_bytes) {
        // The least loaded unit with room, else a new one.
        u = units.size();
        for (size_t v = 0; v < units.size(); ++v)
          if (bytes[v] + pieces[i].size() <= piece_bytes && (u == units.size() || load[v] < load[u])) u = v;
        if (u == units.size()) {
          units.push_back(head);
          slot_sites.emplace_back();
          load.push_back(0);
          bytes.push_back(0);
          held.push_back(0);
        }
      }
      unit_of[i] = u;
      load[u] += piece_words[i];
      bytes[u] += pieces[i].size();
      ++held[u];
    }
    // (In the order of the bodies.)
    for (size_t i = 0; i < pieces.size(); ++i) {
      const size_t u = unit_of[i];
      std::string& s = units[u];
      const size_t from = s.size();
      s += pieces[i];
      for (size_t at = s.find("#ST", from); at != std::string::npos; at = s.find("#ST", at)) {
        const uint32_t t = uint32_t(std::strtoul(s.substr(at + 3, 8).c_str(), nullptr, 16)), tk = uint32_t(s[at + 11] - '0');
        auto& sites = slot_sites[u];
        const size_t index = sites.emplace(std::make_pair(t, tk), sites.size()).first->second;
        const std::string v = std::to_string(3 + index);
        s.replace(at, 13, v);
        at += v.size();
      }
    }
  }

  // Each unit's end: its table of fast chains' branch records and its counter flush.
  void end_units() {
    parts = unsigned(units.size());
    for (size_t u = 0; u < parts; ++u) {
      std::vector<std::pair<uint32_t, uint32_t>> table(slot_sites[u].size(), {0, 0});
      for (auto [site, index] : slot_sites[u]) table[index] = site;
      if (table.empty()) table.push_back({0, 0});
      std::string& s = units[u];
      s += "static const uint32_t kSlotSites[][2] = {";
      for (size_t i = 0; i < table.size(); ++i) add_word(s, i ? ", {0x%08Xu, %u}" : "{0x%08Xu, %u}", table[i].first, table[i].second);
      s += "};\n\n"
           "[[gnu::noinline]] static void flush_counters(Deferred d) {\n"
           "  if (d.slot >= 3) {\n    g_slot.target = kSlotSites[d.slot - 3][0];\n    g_slot.taken = kSlotSites[d.slot - 3][1];\n"
           "  } else if (d.slot) {\n    g_slot.target = d.slot_target;\n    g_slot.taken = d.slot - 1;\n  }\n"
           "  const uint64_t at = g_interp.step_count;\n  const uint32_t mark = (uint32_t)(d.sq & 0x1FFFFFu), steps = mark + d.tail, stores = (uint32_t)(d.sq >> 21) & 0x1FFFFFu,\n"
           "                 quiet_points = (uint32_t)(d.sq >> 42);\n"
           "  g_interp.step_count = at + steps;\n  g_dispatch_stats.insns_run += steps;\n"
           "  if (stores) {\n    g_bus_counters.stores += stores;\n    guest_store_pc = d.store_pc;\n  }\n"
           "  if (quiet_points) {\n    g_irq_delivery.stats.q_nothing += quiet_points;\n"
           "    g_interp.safe_point_mark = at + mark;\n"
           "    if (d.max_since > g_dispatch_stats.max_steps_between_safe_points) g_dispatch_stats.max_steps_between_safe_points = d.max_since;\n  }\n"
           "}\n";
    }
  }
};

}  // namespace

std::vector<std::string> emit_shard_sources(const CaptureRecord& r, const std::vector<Function>& functions,
                                            unsigned parts, size_t unit_bytes) {
  if (parts == 0) parts = 1;
  if (parts > functions.size()) parts = unsigned(functions.empty() ? 1 : functions.size());
  ShardSources sources(r, parts, unit_bytes);
  sources.find_bodies(functions);
  sources.add_pieces();
  sources.pack_units();
  sources.end_units();
  return sources.units;
}

std::string manifest_text(const std::vector<Function>& functions) {
  std::string s;
  for (const Function& f : functions) {
    add_word(s, "F %08X %08X\n", f.address, f.crc);
    for (auto [a, n] : f.ranges) add_word(s, "R %08X %X\n", a, n);
  }
  return s;
}

}  // namespace shardgen
