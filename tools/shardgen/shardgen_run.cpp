// The shard generator's run emitter: one straight run from its start, with its guard, its
// words and its end (emit_run).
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

#include "tools/shardgen/shardgen_internal.h"

namespace shardgen {

namespace detail {

namespace {

// The emitter of one run (see emit_run): the words it takes, the model after each, and the text.
struct RunText {
  RunText(const CaptureRecord& r_, const Function& f_, uint32_t start_) : r(r_), f(f_), start(start_) {
    run.start = start;
  }

  const CaptureRecord& r;
  const Function& f;
  const uint32_t start;
  Run run;
  struct Item {
    uint32_t a, w;
    Kind k;
    LoadDelayModel before;  // the model before the word
    LoadDelayModel at_call; // for a call word: after its step, before the call
  };
  std::vector<Item> items;
  LoadDelayModel m;
  bool has_load = false, has_load8 = false;
  unsigned store_widths = 0;  // 1, 2, 4: SB, SH, SW in the run
  std::string end;
  char b[300];
  uint32_t a = start;
  std::vector<uint32_t> seg_cycles;  // the cycles of each segment (see segments)
  std::vector<uint32_t> words;       // the words whose marks and tags the guard checks
  uint32_t calls = 0, run_cycles = 0;

  bool in_fn(uint32_t x) const { return std::binary_search(f.words.begin(), f.words.end(), x); }
  static std::string to_step(uint32_t x) { return "    goto L_" + hex8(x) + ";\n"; }

  // The words the run takes, up to the first the step must take or the transfer that ends it.
  void take_words() {
    for (;;) {
      if (!in_fn(a)) {
        std::snprintf(b, sizeof b, "    pc = 0x%08Xu;\n    goto redispatch;\n", a);
        end = materialise(m) + b;
        break;
      }
      const uint32_t w = word_at(r, a);
      const Kind k = kind_of(a, w);
      if (k == Kind::kSlow || items.size() >= kRunMaxWords) {
        end = materialise(m) + to_step(a);
        break;
      }
      if (k == Kind::kBranch || k == Kind::kJump || k == Kind::kJumpReg) {
        end_at_transfer(w, k);
        break;
      }
      LoadDelayModel t = m;
      model_word(t, w, a);
      // A HI/LO read may use up the consumed slot's countdown while it waits: only a countdown of
      // 0 stays known.
      if (k == Kind::kHiLo && t.ok && t.read(t.idx) != 0) t.ok = false;
      if (!t.ok || t.cycles > kRunMaxCycles) {
        end = materialise(m) + to_step(a);
        break;
      }
      Item it{a, w, k, m, {}};
      if (k == Kind::kLoad || k == Kind::kLoad8) has_load = true;
      if (k == Kind::kLoad8) has_load8 = true;
      if (k == Kind::kStore) store_widths |= (w >> 26) == 0x2B ? 4 : (w >> 26) == 0x29 ? 2 : 1;
      if (k == Kind::kMulDiv || k == Kind::kHiLo) {
        it.at_call = t;
        t.stored_clock();
      }
      items.push_back(it);
      m = t;
      a += 4;
    }
  }

  // The run's end at a branch or jump and its slot: the slot's word, the branch record, the
  // charge and the transfer (a fast chain where the target is a word of this body).
  void end_at_transfer(uint32_t w, Kind k) {
    const uint32_t sa = a + 4;
    const uint32_t sw = in_fn(sa) ? word_at(r, sa) : 0;
    LoadDelayModel t = m;
    model_word(t, w, a);
    if (in_fn(sa)) model_word(t, sw, sa);
    if (!in_fn(sa) || !slot_kind_ok(kind_of(sa, sw)) || !t.ok || t.cycles > kRunMaxCycles) {
      end = materialise(m) + to_step(a);
      return;
    }
    // The slot's address is checked before the branch takes effect (a branch without a link
    // changes no register), so a refusal hands the branch itself to the step.
    const uint32_t sop = sw >> 26;
    const bool slot_mem = sop >= 0x20;
    if (slot_mem) has_load |= sop <= 0x26;
    has_load8 |= sop == 0x20 || sop == 0x24;
    if (sop >= 0x28) store_widths |= sop == 0x2B ? 4 : sop == 0x29 ? 2 : 1;
    const std::string fail = bail_code(m, to_step(a), 0);
    std::string c;
    if (slot_mem) c += memory_check(sa, sw, fail);
    // (The slot's clock: the branch's cycle in, from the model after the branch.)
    LoadDelayModel after_branch = m;
    model_word(after_branch, w, a);
    if (slot_mem && sop <= 0x26) c += queue_code(sa, sw, queue_cycle(after_branch, sw, sa), fail);
    const uint32_t op = w >> 26, rs = (w >> 21) & 31, rt = (w >> 16) & 31;
    const uint32_t target = a + 4 + (uint32_t(int32_t(int16_t(w & 0xFFFF))) << 2);
    if (k == Kind::kJumpReg) {
      std::snprintf(b, sizeof b, "    if (ctx->gpr[%u] & 3) {\n", rs);
      c += b + fail + "    }\n";
      std::snprintf(b, sizeof b, "    const uint32_t tgt = ctx->gpr[%u];\n    const uint32_t tk = 1;\n", rs);
    } else if (k == Kind::kJump) {
      std::snprintf(b, sizeof b, "    const uint32_t tgt = 0x%08Xu;\n    const uint32_t tk = 1;\n",
                    ((a + 4) & 0xF0000000u) | ((w & 0x3FFFFFF) << 2));
    } else {
      char g[96];
      if (op == 0x04 || op == 0x05)
        std::snprintf(g, sizeof g, "ctx->gpr[%u] %s ctx->gpr[%u]", rs, op == 0x04 ? "==" : "!=", rt);
      else if (op == 0x06 || op == 0x07)
        std::snprintf(g, sizeof g, "(int32_t)ctx->gpr[%u] %s 0", rs, op == 0x06 ? "<=" : ">");
      else
        std::snprintf(g, sizeof g, "(int32_t)ctx->gpr[%u] %s 0", rs, (rt & 1) ? ">=" : "<");
      std::snprintf(b, sizeof b, "    const uint32_t tgt = 0x%08Xu;\n    const uint32_t tk = (%s) ? 1u : 0u;\n",
                    target, g);
    }
    c += b;
    c += effect(sa, sw);
    if (sop >= 0x28) c += queue_code(sa, sw, queue_cycle(after_branch, sw, sa), "");
    items.push_back({a, w, k, m, {}});
    m = t;
    // (A run that may chain to itself stores its fixed words once per entry from elsewhere.)
    const uint32_t jump_to = ((a + 4) & 0xF0000000u) | ((w & 0x3FFFFFF) << 2);
    const bool may_loop = k != Kind::kJumpReg && ((k == Kind::kJump ? jump_to : target) == start ||
                                                  (k != Kind::kJump && a + 8 == start));
    // (The run's cycles are charged after the fast chain, which folds them into the clock at
    // once.)
    run.end_text = materialise(m, true, may_loop, false, &run.end_fixed, true);
    c += run.end_text;
    // (The branch record: on the fast chains, where the direction is known, and before the
    // transfer otherwise.)
    const std::string slot = "    d.slot_target = tgt;\n    d.slot = 1 + tk;\n" +
                             (m.steps ? "    d.tail += " + std::to_string(m.steps) + "u;\n" : std::string());
    std::snprintf(b, sizeof b, "    ctx->pc = tk ? tgt : 0x%08Xu;\n", a + 8);
    const std::string set_pc = b;
    // A direct transfer to a word of this body goes on there at once when its safe point would
    // be the quiet one (chain_quiet makes that safe point's own changes); the word's run
    // checks its guard as after any transfer.
    if (k != Kind::kJumpReg) add_chains(c, w, k, target, slot, set_pc);
    if (k == Kind::kJumpReg) c += "#CK#" + slot + charge_code(m) + set_pc;
    c += k == Kind::kJumpReg ? "    goto leave;\n" : "    goto transfer;\n";
    end = c;
  }

  // A direct transfer to a word of this body goes on there at once when its safe point would be
  // the quiet one (see end_at_transfer).
  void add_chains(std::string& c, uint32_t w, Kind k, uint32_t target, const std::string& slot,
                  const std::string& set_pc) {
    const uint32_t taken = k == Kind::kJump ? (((a + 4) & 0xF0000000u) | ((w & 0x3FFFFFF) << 2)) : target;
    const bool chain_taken = in_fn(taken), chain_next = k != Kind::kJump && in_fn(a + 8);
    // The fast path, after a quiet safe point of this body with only runs since (chain_light
    // would answer 2): the run charged at least one cycle, so the clock is not at the last
    // check; the deadline more than 63 cycles away after the fold makes the target's batch
    // test hold (its guard's other clock switches were found plain at the start of the chain
    // and runs change none of them); resume latch and reason are still 0; sw: the body's
    // switch tests held when the quiet stretch began. The target's load-delay guard follows
    // from this run's model (see the "%%" resolution).
    uint32_t seg_total = 0, calls = 0;
    for (const Item& x : items)
      if (x.k == Kind::kMulDiv || x.k == Kind::kHiLo) {
        seg_total += x.at_call.cycles;
        ++calls;
      }
    // A loop run with calls that chains to itself asks for its roomy margin here (the same
    // as its own test, see R_ below) and enters with it known.
    const bool self = calls && (taken == start || (k != Kind::kJump && a + 8 == start));
    const uint32_t room = self ? 63 + seg_total + m.cycles + kDivCycles * calls : 63;
    if ((chain_taken || chain_next) && m.cycles + seg_total > 0) {
      auto fast = [&](uint32_t t) {
        char mark[16];
        std::snprintf(mark, sizeof mark, "%%%%%04zu%%%%", run.chains.size());
        run.chains.push_back({t, m, self && t == start});
        return std::string(mark);
      };
      c += "    if (quiet && sw";
      if (!(chain_taken && chain_next) && k != Kind::kJump) c += chain_taken ? " && tk" : " && !tk";
      // (#RM: the room, raised where a chain enters a loop copy that takes its margin as
      // known, see add_loop_copies.)
      char rm[32];
      std::snprintf(rm, sizeof rm, "#RM%04zu%u:%06u#", run.chains.size(),
                    k == Kind::kJump ? 1u : unsigned(chain_taken) + unsigned(chain_next), room);
      c += ") {\n      const uint64_t now = g_sched.base + g_sched.pending + " + std::to_string(m.cycles) + "u;\n"
           "      if (__builtin_expect(now + " + rm + "u < g_sched.deadline, 1)) {\n        chain_fast(d, lim, clk, now, " + std::to_string(m.steps) +
           "u);\n        ctx->pc = 0;\n";
      // (#ST: the branch record as an entry of the unit's table, see flush_counters.)
      const uint32_t tgt_word = k == Kind::kJump ? taken : target;
      if (k == Kind::kJump) {
        c += "        d.slot = #ST" + hex8(tgt_word) + "1#;\n        " + fast(taken) + "\n";
      } else {
        if (chain_taken) c += "        if (tk) {\n          d.slot = #ST" + hex8(tgt_word) + "1#;\n          " + fast(taken) + "\n        }\n";
        if (chain_next) c += "        d.slot = #ST" + hex8(tgt_word) + "0#;\n        " + fast(a + 8) + "\n";
      }
      c += "      }\n    }\n";
    }
    c += "#CK#" + slot;
    c += charge_code(m);
    c += set_pc;
    if (chain_taken || chain_next) {
      c += "    flush(d);\n    if (const int q = quiet ? chain_light(ctx, ctx->pc) : chain_quiet(ctx, ctx->pc)) {\n"
           "      if (!quiet && q == 2) sw = #SW#(ctx);\n      quiet = quiet || q == 2;\n      ctx->pc = 0;\n";
      if (k == Kind::kJump) {
        c += std::string("      goto @@") + hex8(taken) + "@@" + ";\n";
      } else {
        c += "      if (tk) {\n";
        c += chain_taken ? std::string("        goto @@") + hex8(taken) + "@@" + ";\n"
                         : "        ctx->pc = tgt;\n        goto transfer;\n";
        c += "      }\n";
        c += chain_next ? std::string("      goto @@") + hex8(a + 8) + "@@" + ";\n"
                        : "      ctx->pc = 0x" + hex8(a + 8) + "u;\n      goto transfer;\n";
      }
      c += "    }\n";
    }
  }

  void segments() {
    // Cycles of each segment: up to the first call, between calls, and after the last.
    for (const Item& it : items)
      if (it.k == Kind::kMulDiv || it.k == Kind::kHiLo) seg_cycles.push_back(it.at_call.cycles);
    seg_cycles.push_back(m.cycles);
  }

  void add_guard() {
    // Branch ends count into the last segment; m is the model after the whole run.
    const LoadDelayModel& guards = m;
    // The guard: every switch the step consults for these words is off, the load-delay state is
    // quiet, the countdowns the run reads are 0, load accounting is on for its loads, the words are
    // marked executed and their instruction-cache tags hit, and its cycles fit the open batch.
    for (const Item& it : items) {
      words.push_back(it.a);
      if (it.k == Kind::kBranch || it.k == Kind::kJump || it.k == Kind::kJumpReg) words.push_back(it.a + 4);
    }
    std::string& s = run.code;
    // The switch tests come first: a chain from a run whose guard made them (C_, see the chain's
    // label) enters after them, since runs change none of them.
    run.switches = (has_load ? 1u : 0u) | (store_widths ? 2u : 0u) | ((store_widths & 1) ? 4u : 0u) |
                   ((store_widths & 2) ? 8u : 0u) | ((store_widths & 4) ? 16u : 0u) | (has_load8 ? 32u : 0u);
    s += "F_" + hex8(start) + ":\n";
    s += "  if (!plain_ok()" + switch_tests(run.switches) + ") goto L_" + hex8(start) + ";\n";
    // C_: past the switch tests; G_: past the clock's too; E_: past the load-delay guard (a fast
    // chain whose model shows it).
    // Near the deadline (an empty batch with 63 cycles or fewer left) a run whose first segment
    // still ends short of it runs too, with the batch limit the step's first charge would set.
    std::snprintf(b, sizeof b,
                  "C_%08X:\n  lim = 64;\n  if (!batch_takes(%uu)) {\n    if (!batch_near(%uu)) goto L_%08X;\n"
                  "    lim = (uint32_t)(g_sched.deadline - g_sched.base);\n  }\nG_%08X:\n",
                  start, seg_cycles[0], seg_cycles[0], start, start);
    s += b;
    s += "  if (ctx->ld_pending != 32 || ctx->ld_countdown[ctx->ld_index] != 0";
    for (int q = 0; q < 33; ++q)
      if (guards.guard[q]) {
        run.guard[q] = true;
        std::snprintf(b, sizeof b, " || ctx->ld_countdown[%d] != 0", q);
        s += b;
      }
    s += ") goto L_" + hex8(start) + ";\n";
    s += "  cd_clear = countdowns_clear(ctx);\n";
    run.copy_from_e = s.size();
    s += "E_" + hex8(start) + ": {\n";
    s += "    uint8_t* const cd = ctx->ld_countdown;\n";
  }

  void add_fetch_checks() {
    std::string& s = run.code;
    // Marks and tags: checked in full until they held once; from then on they still hold while the
    // fetch epoch has not moved (as the interpreter's decoded blocks rely on).
    // (es_: the body's record of the epoch of the last check, which starts outside the 32-bit
    // epoch's range: never checked yet.)
    s += "    if (es_" + hex8(start) + " != g_fetch_epoch) {\n";
    std::map<uint32_t, uint32_t> marks;
    for (uint32_t x : words) {
      const uint32_t phys = x & 0x1FFFFFFF;
      marks[phys >> 7] |= 1u << ((phys >> 2) & 31);
    }
    for (auto [word, mask] : marks) {
      std::snprintf(b, sizeof b,
                    "      if ((g_mem.executed_words[(0x%08Xu & g_mem.ram_mask) >> 7] & 0x%08Xu) != 0x%08Xu) goto L_%08X;\n",
                    word << 7, mask, mask, start);
      s += b;
    }
    std::snprintf(b, sizeof b, "      if (g_icache_switch < 0) goto L_%08X;\n      if (g_icache_switch > 0) {\n", start);
    s += b;
    for (uint32_t x : words) {
      std::snprintf(b, sizeof b, "        if (g_icache.tag[0x%03X] != 0x%08Xu) goto L_%08X;\n", (x >> 2) & 0x3FF,
                    icache_tag_key(x), start);
      s += b;
    }
    s += "      }\n      es_" + hex8(start) + " = g_fetch_epoch;\n";
    // H_: a fast chain of the run to itself, whose epoch test has just held, goes on here.
    // H_: a fast chain of the run to itself goes on here, with `again` (see materialise) set.
    s += "    }\n    again = false;\nH_" + hex8(start) + ":;\n";
    run.copy_from_r = s.size();
  }

  void add_roomy() {
    std::string& s = run.code;
    // roomy: the deadline lies so far ahead that no call of the run can reach it and no batch after
    // one can lack room, whatever the multiplier answers: the clock moves at most by the run's
    // cycles and a divide's latency (the longest a multiplier keeps HI/LO busy) per call, a read
    // stalling at most to a ready cycle no further ahead; every deadline test of the calls below
    // then holds and is skipped. R_: a chain of the run to itself that found that room goes on here.
    for (uint32_t c : seg_cycles) run_cycles += c;
    for (const Item& it : items) calls += it.k == Kind::kMulDiv || it.k == Kind::kHiLo;
    if (calls) {
      std::snprintf(b, sizeof b, "    roomy = (int64_t)(g_sched.deadline - (g_sched.base + g_sched.pending)) > %u;\nR_%08X:;\n",
                    63 + run_cycles + kDivCycles * calls, start);
      s += b;
      run.copy_from_r = s.size();
    }
  }

  // The words up to the run's end: each word's checks and effect, and each call with its tests.
  void add_words() {
    std::string& s = run.code;
    size_t seg = 0;
    const Item* last_call = nullptr;
    for (const Item& it : items) {
      if (it.k == Kind::kBranch || it.k == Kind::kJump || it.k == Kind::kJumpReg) break;
      const Kind k = it.k;
      if (k == Kind::kLoad || k == Kind::kLoad8 || k == Kind::kStore)
        s += memory_check(it.a, it.w, bail_code(it.before, to_step(it.a), 0));
      if (k == Kind::kLoad || k == Kind::kLoad8)
        s += queue_code(it.a, it.w, queue_cycle(it.before, it.w, it.a), bail_code(it.before, to_step(it.a), 0));
      if (k == Kind::kMulDiv || k == Kind::kHiLo) {
        // The call's fold (and a read's stall) must stay short of the next deadline, as in the
        // interpreter's groups: then it runs no device event, and the run changes nothing that the
        // switches of a guard or a quiet safe point read. Otherwise the step takes the word.
        std::snprintf(b, sizeof b, "    if (!roomy && (g_sched.base + g_sched.pending + %uu >= g_sched.deadline%s)) {\n",
                      it.at_call.cycles, k == Kind::kHiLo ? " || ctx->muldiv_ready_cycle >= g_sched.deadline" : "");
        s += b;
        s += bail_code(it.before, to_step(it.a), 1);
        s += "    }\n";
        // (The call folds the cycles charged since the last fold together with the batch.)
        s += hilo_call(it.w, it.at_call.cycles, k == Kind::kHiLo ? stall_after(last_call ? last_call->w : 0, it.at_call.cycles) : 0);
        last_call = &it;
        ++seg;
        const uint32_t next = it.a + 4;
        // After the call's fold the batch is empty and the deadline ahead of the clock: with more
        // than 63 cycles left batch_takes holds (the guard found its switches plain). Otherwise
        // the step goes on, with the words and counters so far.
        std::snprintf(b, sizeof b, "    if (!roomy && g_sched.deadline - g_sched.base <= 63 && !batch_takes(%uu)) {\n", seg_cycles[seg]);
        s += b;
        LoadDelayModel after = it.at_call;
        after.stored_clock();
        s += "      ++shard_exit_counts[2];\n" + materialise(after);
        if (in_fn(next)) s += to_step(next);
        else s += "      pc = 0x" + hex8(next) + "u;\n      goto redispatch;\n";
        s += "    }\n";
      } else {
        s += effect(it.a, it.w);
        if (k == Kind::kStore) s += queue_code(it.a, it.w, queue_cycle(it.before, it.w, it.a), "");
      }
    }
  }

  void finish() {
    std::string& s = run.code;
    s += end;
    s += "  }\n";
    run.calls = calls;
    run.margin = 63 + run_cycles + kDivCycles * calls;
    run.code_end = s.size();
  }
};

}  // namespace

// One straight run from start: its guard, its words, and its end (a step, a transfer, or the
// redispatch); empty code when its first word is the step's. A multiply, divide or HI/LO read
// stores the words, makes its call and opens a new segment, whose cycles must fit the batch
// again.
Run emit_run(const CaptureRecord& r, const Function& f, uint32_t start) {
  RunText t(r, f, start);
  t.take_words();
  if (t.items.empty()) return t.run;
  t.segments();
  t.add_guard();
  t.add_fetch_checks();
  t.add_roomy();
  t.add_words();
  t.finish();
  return t.run;
}


// A load of a device register polled in a short loop (see the run starts), at its step's label:
// while the step's switches are plain, the load-delay state quiet and the address an aligned one
// on the device page, the word is read through the interpreter's own slow load (its latency
// charge, its load-delay bookkeeping, the bus read), and the plain ALU words after it that the
// model can follow from the device's latency run here as well (the delay slot, the word that
// waits for the value): the pass stays out of the step. The words are stored and their cycles
// charged before the next run's label, which checks its own guard. Empty when the word is not
// such a load. label: the label of a word of the body (its run's or its step's).
std::string emit_device_load(const CaptureRecord& r, const Function& f, uint32_t x,
                             const std::function<std::string(uint32_t)>& label) {
  auto in_fn = [&](uint32_t a) { return std::binary_search(f.words.begin(), f.words.end(), a); };
  const uint32_t w = word_at(r, x), op = w >> 26, rs = (w >> 21) & 31, rt = (w >> 16) & 31;
  if (op != 0x20 && op != 0x21 && op != 0x23 && op != 0x24 && op != 0x25) return "";
  if (kind_of(x, w) != Kind::kLoad && kind_of(x, w) != Kind::kLoad8) return "";
  // (A load in a branch's slot is the branch's step.)
  if (in_fn(x - 4) && is_transfer(word_at(r, x - 4))) return "";
  // The model after the call: the slow load retired the slot and issued the read with the
  // device's latency, which the context holds; everything it wrote is stored.
  LoadDelayModel m;
  m.load(int(rt), (1u << rs) & ~1u);  // (the slow load leaves r0's countdown)
  m.cycles = 0;
  m.steps = 0;
  m.lat = LoadDelayModel::kEntryLatency;
  m.lat_pos = true;
  for (bool& d : m.dirty) d = false;
  m.stored_idx = m.idx;
  m.stored_pend = m.pend;
  m.stored_lat = m.lat;
  m.stored_prev = m.prev;
  std::vector<uint32_t> words{x};
  std::string effects;
  uint32_t a = x + 4;
  for (; in_fn(a) && words.size() < 9; a += 4) {
    const uint32_t wa = word_at(r, a);
    const Kind k = kind_of(a, wa);
    if (k != Kind::kAlu && k != Kind::kMove) break;
    LoadDelayModel t = m;
    model_word(t, wa, a);
    bool open = false;  // a countdown left at the latency less one, which the context does not hold
    for (int q = 0; q < 33; ++q) open |= t.cd[q] == LoadDelayModel::kLatLess1;
    if (!t.ok || open || t.cycles > kRunMaxCycles) break;
    m = t;
    effects += effect(a, wa);
    words.push_back(a);
  }
  const uint32_t simm = uint32_t(int32_t(int16_t(w & 0xFFFF)));
  const char* align = (op == 0x21 || op == 0x25) ? "1" : op == 0x23 ? "3" : "0";
  const std::string ea = "ea_" + hex8(x);
  char b[400];
  std::string s = "  {\n";
  std::snprintf(b, sizeof b, "    const uint32_t %s = ctx->gpr[%u] + 0x%08Xu;\n", ea.c_str(), rs, simm);
  s += b;
  s += "    if (plain_ok() && !(0" + switch_tests(1) + ") &&\n";
  std::snprintf(b, sizeof b,
                "        ((%s & 0x1FFFFFFFu) - kIoPhys) < kIoPageSize && %s < 0xC0000000u && (%s & %su) == 0 &&\n",
                ea.c_str(), ea.c_str(), ea.c_str(), align);
  s += b;
  s += "        ctx->ld_pending == 32 && ctx->ld_countdown[ctx->ld_index] == 0";
  for (int q = 0; q < 33; ++q)
    if (m.guard[q]) s += " && ctx->ld_countdown[" + std::to_string(q) + "] == 0";
  std::map<uint32_t, uint32_t> marks;
  for (uint32_t y : words) {
    const uint32_t phys = y & 0x1FFFFFFF;
    marks[phys >> 7] |= 1u << ((phys >> 2) & 31);
  }
  for (auto [word, mask] : marks) {
    std::snprintf(b, sizeof b, " &&\n        (g_mem.executed_words[(0x%08Xu & g_mem.ram_mask) >> 7] & 0x%08Xu) == 0x%08Xu",
                  word << 7, mask, mask);
    s += b;
  }
  s += " &&\n        (g_icache_switch == 0 || (g_icache_switch > 0";
  for (uint32_t y : words) {
    std::snprintf(b, sizeof b, " && g_icache.tag[0x%03X] == 0x%08Xu", (y >> 2) & 0x3FF, icache_tag_key(y));
    s += b;
  }
  s += "))) {\n";
  s += "      cd_clear = countdowns_clear(ctx);\n      ++g_interp.step_count;\n      ++g_dispatch_stats.insns_run;\n";
  const char* call = (op == 0x21 || op == 0x25) ? "bus_load16_slow" : "bus_load8_slow";
  const char* conv = op == 0x20 ? "(uint32_t)(int32_t)(int8_t)" : op == 0x21 ? "(uint32_t)(int32_t)(int16_t)" : "";
  // (A word load names its own address, for the counters' upper half: bus_load32_slow_at.)
  if (op == 0x23)
    std::snprintf(b, sizeof b, "      const uint32_t v = bus_load32_slow_at(ctx, %s, %uu, 0x%08Xu, 0x%08Xu);\n", ea.c_str(), rt,
                  1u << rs, x);
  else
    std::snprintf(b, sizeof b, "      const uint32_t v = %s%s(ctx, %s, %uu, 0x%08Xu);\n", conv, call, ea.c_str(), rt, 1u << rs);
  s += b;
  if (rt) s += "      ctx->gpr[" + std::to_string(rt) + "] = v;\n";
  else s += "      (void)v;\n";
  const std::string step_next = in_fn(x + 4) ? "      goto L_" + hex8(x + 4) + ";\n"
                                             : "      pc = 0x" + hex8(x + 4) + "u;\n      goto redispatch;\n";
  if (words.size() == 1) return s + step_next + "    }\n  }\n";
  // (Charging from here is plain batching with room: the step's charges of these words, one at a
  // time, would each be taken into the batch; the first on an empty one opens it at 64.)
  std::snprintf(b, sizeof b, "      if (ctx->ld_latency == 0 || !batch_takes(%uu)) {\n", m.cycles);
  s += b;
  s += "  " + step_next + "      }\n      lim = 64;\n      uint8_t* const cd = ctx->ld_countdown;\n      (void)cd;\n";
  s += effects + materialise(m);
  if (in_fn(a)) s += "      goto " + label(a) + ";\n";
  else s += "      pc = 0x" + hex8(a) + "u;\n      goto redispatch;\n";
  return s + "    }\n  }\n";
}

}  // namespace detail

}  // namespace shardgen
