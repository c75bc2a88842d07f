// Dirty-code commands (statistics, the three single-record logs, the instruction gate and the
// one-shot break window), the instruction freeze and register-capture watches, the PC probes and
// the cycle watch, with the dispatch step that drives the probes.
#include "debug/code_probes.h"

#include <algorithm>
#include <cstring>

#include "clock/sched.h"
#include "core/bios_image.h"
#include "core/bus.h"
#include "core/cpu_context.h"
#include "core/dispatch_fallback.h"
#include "core/function_entry.h"
#include "debug/debug_internal.h"
#include "debug/debug_hooks.h"
#include "debug/json_fields.h"
#include "debug/request.h"
#include "debug/server.h"


namespace {

// Holds the watch state in file-level objects that two sides share: debug commands arm, clear and
// print it, and dispatch_probe_hook_impl updates it as guest code is dispatched. A command that
// changes a PC probe, cycle watch or break window flag ends in refresh_armed, which folds the
// three flags into dispatch_probe_armed. Each watch captures into fixed storage, so its dump can
// be read after it has disarmed itself. The dirty-code logs pair a running total with just the
// latest record. This mask turns a guest address into its physical form, so 0x80044580 and
// 0xA0044580 both become 0x00044580.
constexpr uint32_t kPhys = 0x1FFFFFFFu;

// ---- dirty-code logs and break window -------------------------------------------------------------
struct DirtyInsnLogRecord {
  uint64_t seq;
  uint32_t pc, insn, next_pc, target, before_s0, after_s0, sp, ra, v0, v1, a0, a1, a2, a3, t0, t1, t2, at, k0,
      k1, current_tcb, task_ptr, task_mode, task_submode;
  uint32_t frame;
  uint8_t transferred;
};
struct DirtyFlowLogRecord {
  uint64_t seq;
  uint32_t pc, target, ra, a0, a1, a2, a3, sp, frame;
};
struct DirtyBlockLogRecord {
  uint64_t seq;
  uint32_t target, ra, a0, a1, a2, a3, sp, t0, t1, t2, frame;
};
// A total counts appended records while the record beside it holds the latest one. A total of zero
// is the sole sign that a record is empty, so readers test it before printing.
struct DirtyLogs {
  DirtyInsnLogRecord insn;
  uint64_t insn_count;
  DirtyFlowLogRecord flow;
  uint64_t flow_total;
  DirtyBlockLogRecord block;
  uint64_t block_total;
};
DirtyLogs s_logs;

// The window is half-open, [lo, hi), and active drops to 0 on the first hit. The registers stay
// readable until the next arming, and hits carries over from one arming to the next.
struct DirtyBreakState {
  uint32_t active, lo, hi;
  uint64_t hits;
  uint32_t target, ra, a0, a1, a2, a3, sp, frame;
};
DirtyBreakState s_break;

// ---- instruction freeze (the count, nth, address and frozen flag live in the entry hook's state)
struct InsnFreezeSnapshot {
  uint32_t regs[32];
  uint32_t tcb, insn, pc, valid, target;
  uint32_t gate_lo, gate_hi;
};
InsnFreezeSnapshot s_freeze;

// State of two separate watches. The regs array is printed with the ra watch; the s3 watch has no
// armed flag of its own and counts as armed while s3_lo is below s3_hi.
struct RegisterCaptureWatches {
  uint32_t regs[32];
  uint32_t ra_src_addr, ra_before, ra_insn, ra_load_pc, ra_valid, ra_value;
  uint32_t s3_valid, s3_frame, s3_call_target, s3_new, s3_old, s3_insn, s3_pc, s3_excl, s3_hi, s3_lo;
};
RegisterCaptureWatches s_capture;

// Indexed by MIPS register number, so the order must match the gpr array: entry 8 is t0, 30 is fp
// and 31 is ra.
constexpr const char* kRegNames[32] = {"zero", "at", "v0", "v1", "a0", "a1", "a2", "a3", "t0", "t1", "t2",
                                       "t3",   "t4", "t5", "t6", "t7", "s0", "s1", "s2", "s3", "s4", "s5",
                                       "s6",   "s7", "t8", "t9", "k0", "k1", "gp", "sp", "fp", "ra"};

// ---- PC probes ----------------------------------------------------------------------------------
struct PcProbeSlot {
  uint32_t pc;
  uint64_t count;
  uint32_t t0_zero, t0_nonzero;
  uint32_t last_t0, last_fp, last_v0, last_mode, last_depth, last_ot_base, last_ot_index;
  uint32_t last_frame;
};
struct PcProbeSample {
  uint32_t pc, frame, t0, fp, v0, mode, depth, ot_base, ot_index;
};
// Slots in use are 0 to n_pcs - 1. Samples fill from the front and stop at sample_max, so they
// keep the earliest matches rather than the latest; sample_max must not exceed the 64 entries of
// the array.
struct PcProbes {
  PcProbeSlot slots[16];
  PcProbeSample samples[64];
  int n_pcs;
  uint8_t armed;
  uint32_t sample_max = 64;
  uint32_t samples_n;
};
PcProbes s_pc;

// A zero at the end of a row is padding, which pc_probe_add drops. Rows may overlap: the first two
// share 0x80044580 and 0x80044DA4, so loading both takes 9 + 8 - 2 = 15 of the 16 slots.
constexpr uint32_t kPresets[5][9] = {
    {0x80044580, 0x80044C80, 0x80044CB0, 0x80044CDC, 0x80044D10, 0x80044D18, 0x80044DA4, 0x80044E58, 0x80044EC8},
    {0x80044580, 0x800440A0, 0x80044120, 0x80044154, 0x800441A8, 0x800441C0, 0x80044268, 0x80044DA4, 0},
    {0x8006A52C, 0x8006A564, 0x8006A57C, 0x8006A590, 0x8006A5B4, 0x8006A610, 0x8006A69C, 0x8006A6B8, 0},
    {0x8006A608, 0x80023094, 0x80053E10, 0x800440A0, 0x80044580, 0x800441A8, 0x80052F98, 0x800444EC, 0x80044DA4},
    {0x8006AAF0, 0x8006AB58, 0x8006ACE0, 0x8006A52C, 0x8006A608, 0x8006AE90, 0x8006AD20, 0x80044580, 0},
};

void pc_probe_add(uint32_t addr) {
  addr &= kPhys;
  // The zero test comes after masking, so 0x80000000 is refused as well as plain 0.
  if (!addr || s_pc.n_pcs >= 16) return;
  for (int i = 0; i < s_pc.n_pcs; ++i)
    if (s_pc.slots[i].pc == addr) return;
  s_pc.slots[s_pc.n_pcs++].pc = addr;
}

// ---- cycle watch ----------------------------------------------------------------------------------
struct CycleWatchHit {
  uint32_t hit_index, pc;
  uint64_t cycles;
};
// With end_phys nonzero the watch times the stretch from anchor to end, and started tells that a
// stretch is open. With end_phys zero it records each arrival at the anchor.
struct CycleWatch {
  uint32_t anchor, end, anchor_phys, end_phys;
  uint32_t armed, started;
  uint64_t start;
  uint32_t max_hits, hits;
  uint32_t last_addr;
  uint64_t last_cycle;
  CycleWatchHit hit[1024];
};
CycleWatch s_cyc;

// Must run after any change to one of these three flags. Without it a newly armed watch might
// never be stepped, or the hook would stay on with nothing left to watch.
void refresh_armed() {
  dispatch_probe_armed = (s_pc.armed || s_cyc.armed || s_break.active) ? 1u : 0u;
}

// Needs a non-null ctx, unlike dispatch_watch_step. The counters of a matching slot keep rising
// after the sample array is full.
void pc_probe_step(const CpuContext* ctx, uint32_t addr) {
  const uint32_t phys = addr & kPhys;
  const uint32_t* r = ctx->gpr;
  for (int i = 0; i < s_pc.n_pcs; ++i) {
    PcProbeSlot& s = s_pc.slots[i];
    if (s.pc != phys) continue;
    ++s.count;
    // Register 8 is t0; the pair of counters splits the matches by whether it was zero, so
    // together they equal count until one of them wraps.
    if (r[8]) ++s.t0_nonzero;
    else ++s.t0_zero;
    s.last_t0 = r[8];
    s.last_fp = r[30];
    s.last_v0 = r[2];
    s.last_frame = guest_frame_counter();
    if (s_pc.samples_n < s_pc.sample_max)
      s_pc.samples[s_pc.samples_n++] = PcProbeSample{phys, s.last_frame, r[8], r[30], r[2], 0, 0, 0, 0};
    // Addresses are unique across slots, so no later slot can match.
    return;
  }
}

const char* bool_text(bool b) { return b ? "true" : "false"; }

// The registers of a snapshot as {"zero":"0x...",...}.
void add_regs(DebugText& t, const uint32_t* regs) {
  t.add("{");
  for (int i = 0; i < 32; ++i) t.add("%s\"%s\":\"0x%08X\"", i ? "," : "", kRegNames[i], regs[i]);
  t.add("}");
}

// The [lo, hi) window of a single-record log: its keys, defaults 0 and 0xFFFFFFFF.
void log_window(const char* line, const char* lo_key, const char* hi_key, uint32_t* lo, uint32_t* hi) {
  *lo = 0;
  *hi = 0xFFFFFFFFu;
  arg_hex(line, lo_key, 32, lo);
  arg_hex(line, hi_key, 32, hi);
}

// Leaves the JSON object open after a trailing comma: the caller must add at least one more field
// and the closing brace. The log command and the file dump finish it with different fields.
void add_insn_record(DebugText& t, const DirtyInsnLogRecord& r) {
  JsonFields(t.s).raw("{").u64("seq", r.seq).hex("pc", r.pc, 8).hex("insn", r.insn, 8).hex("next_pc", r.next_pc, 8)
      .hex("target", r.target, 8).hex("before_s0", r.before_s0, 8).hex("after_s0", r.after_s0, 8).hex("sp", r.sp, 8)
      .hex("ra", r.ra, 8).hex("v0", r.v0, 8).hex("v1", r.v1, 8).hex("a0", r.a0, 8).hex("a1", r.a1, 8).hex("a2", r.a2, 8)
      .hex("a3", r.a3, 8).hex("t0", r.t0, 8).hex("t1", r.t1, 8).hex("t2", r.t2, 8).raw(",");
}

// The file dumps: "[", the latest record when there is one, "]". Answers the reply.
void dump_log_file(int id, const char* line, const char* default_name, uint64_t count,
                   void (*write)(FILE* f)) {
  char name[512];
  if (!arg_str(line, "path", name, sizeof name)) std::strcpy(name, default_name);
  // The default name passes through the same check as a supplied one, before anything is opened.
  if (!debug_plain_file_name(name)) {
    reply_json(JsonFields().raw("{").i("id", id).flag("ok", false).str("error", kDebugBadPathError).raw("}\n"));
    return;
  }
  DebugOutFile out;
  if (!debug_out_open(name, &out)) {
    reply_json(JsonFields().raw("{").i("id", id).flag("ok", false).str("error", "open failed").raw("}\n"));
    return;
  }
  std::fputs("[", out.f);
  if (count > 0) write(out.f);
  std::fputs("]\n", out.f);
  // Success is reported after the commit, so a failed commit yields an error reply even though the
  // text was already written to the stream.
  if (!debug_out_commit(&out, true)) {
    reply_json(JsonFields().raw("{").i("id", id).flag("ok", false).str("error", "open failed").raw("}\n"));
    return;
  }
  char escaped[300];
  json_escape_into(escaped, sizeof escaped, name);
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).str("file", escaped).i("entries", count > 0 ? 1 : 0)
      .raw("}\n"));
}

}  // namespace

// ---- hooks --------------------------------------------------------------------------------------

void dispatch_probe_hook_impl(CpuContext* ctx, uint32_t addr) {
  if (s_pc.armed) pc_probe_step(ctx, addr);
  if (s_cyc.armed || s_break.active) dispatch_watch_step(addr, ctx);
}

// The two halves are independent: the cycle watch compares physical addresses, the break window
// compares addr exactly as passed. A null ctx is allowed and makes the captured registers zero.
bool dispatch_watch_step(uint32_t addr, const CpuContext* ctx) {
  if (s_cyc.armed) {
    const uint64_t now = sched_now();
    const uint32_t phys = addr & kPhys;
    // The same address at the same cycle counts as one arrival, so a dispatch reported twice is
    // not recorded twice. Either value changing makes it a new arrival.
    if (phys != s_cyc.last_addr || now != s_cyc.last_cycle) {
      s_cyc.last_addr = phys;
      s_cyc.last_cycle = now;
      if (s_cyc.end_phys) {
        // The end test needs an open stretch and the anchor test a closed one. If both addresses
        // are equal, the first arrival opens the stretch and the second closes it. Meeting the
        // anchor again inside a stretch does not move its start.
        if (s_cyc.started && phys == s_cyc.end_phys) {
          // Stores elapsed cycles: a start at 1000 and an end at 1450 gives 450. The index stays
          // in range because max_hits is at most 1024 and the watch disarms on reaching it.
          s_cyc.hit[s_cyc.hits] = CycleWatchHit{s_cyc.hits, phys, now - s_cyc.start};
          s_cyc.started = 0;
          if (++s_cyc.hits >= s_cyc.max_hits) s_cyc.armed = 0;
        } else if (!s_cyc.started && phys == s_cyc.anchor_phys) {
          s_cyc.start = now;
          s_cyc.started = 1;
        }
      } else if (phys == s_cyc.anchor_phys) {
        if (s_cyc.hits < s_cyc.max_hits) {
          // Without an end address the value stored is the absolute scheduler time, not a
          // difference.
          s_cyc.hit[s_cyc.hits] = CycleWatchHit{s_cyc.hits, phys, now};
          ++s_cyc.hits;
        }
        if (s_cyc.hits >= s_cyc.max_hits) s_cyc.armed = 0;
      }
    }
  }
  bool hit = false;
  if (s_break.active && addr >= s_break.lo && addr < s_break.hi) {
    ++s_break.hits;
    // One-shot: later dispatches inside the window change nothing until the range is armed again.
    s_break.active = 0;
    const uint32_t* r = ctx ? ctx->gpr : nullptr;
    s_break.target = addr;
    s_break.ra = r ? r[31] : 0;
    s_break.a0 = r ? r[4] : 0;
    s_break.a1 = r ? r[5] : 0;
    s_break.a2 = r ? r[6] : 0;
    s_break.a3 = r ? r[7] : 0;
    s_break.sp = r ? r[29] : 0;
    s_break.frame = guest_frame_counter();
    hit = true;
  }
  // Either half may have just disarmed, so the hook flag is recomputed; it stays set if the PC
  // probes are still armed.
  refresh_armed();
  return hit;
}

// While the trace is frozen nothing is written and the total does not advance, so the last record
// is preserved. Otherwise the record is cleared first, leaving the fields not set below at zero.
void dirty_insn_log_append(uint32_t pc, uint32_t insn, uint8_t transferred) {
  if (g_fn_entry.trace_frozen) return;
  s_logs.insn = DirtyInsnLogRecord{};
  // The sequence number is the total before the increment, so the first record has seq 0 and the
  // latest has the total minus 1.
  s_logs.insn.seq = s_logs.insn_count++;
  s_logs.insn.pc = pc;
  s_logs.insn.insn = insn;
  s_logs.insn.frame = guest_frame_counter();
  s_logs.insn.transferred = transferred;
}

void pc_probe_reset() {
  // Assigning a fresh object rather than zeroing the memory restores sample_max to 64.
  s_pc = PcProbes{};
  refresh_armed();
}

void pc_probe_add_list(const char* text) {
  if (!text) return;
  char copy[512];
  // strtok_r writes into its input, hence the copy. Text beyond 511 characters is cut, which can
  // shorten the last number.
  std::strncpy(copy, text, sizeof copy - 1);
  copy[sizeof copy - 1] = 0;
  char* save = nullptr;
  for (char* tok = strtok_r(copy, ", \t\n", &save); tok; tok = strtok_r(nullptr, ", \t\n", &save))
    pc_probe_add(uint32_t(std::strtoull(tok, nullptr, 0)));
}

void pc_probe_add_preset(int which) {
  if (which == 0) return;
  // Presets count from 1 and rows from 0, so 3 selects row 2, while 9 or -1 falls back to row 0.
  const int list = (which >= 1 && which <= 5) ? which - 1 : 0;
  for (uint32_t a : kPresets[list]) pc_probe_add(a);
}

int pc_probe_count() { return s_pc.n_pcs; }

int pc_probe_arm_if_any() {
  s_pc.armed = s_pc.n_pcs > 0 ? 1 : 0;
  refresh_armed();
  return s_pc.armed;
}

// Discards earlier hits and any open stretch. The mode follows the masked end, so an end of
// 0x80000000 also selects anchor mode.
void cyc_watch_arm(uint32_t anchor, uint32_t end, uint32_t max_hits) {
  s_cyc.armed = 0;
  s_cyc.anchor = anchor;
  s_cyc.end = end;
  s_cyc.anchor_phys = anchor & kPhys;
  s_cyc.end_phys = end & kPhys;
  s_cyc.started = 0;
  s_cyc.start = 0;
  s_cyc.hits = 0;
  // The upper bound is the length of the hit array, and the lower one guarantees room for at least
  // one hit.
  s_cyc.max_hits = max_hits < 1 ? 1 : max_hits > 1024 ? 1024 : max_hits;
  // A masked address cannot equal this value, so the first dispatch after arming is never taken
  // for a repeat.
  s_cyc.last_addr = 0xFFFFFFFFu;
  s_cyc.last_cycle = ~0ull;
  std::memset(s_cyc.hit, 0, sizeof s_cyc.hit);
  s_cyc.armed = 1;
  refresh_armed();
}

// ---- dirty-code commands ------------------------------------------------------------------------

DEBUG_HANDLER(dirty_insn_gate) {
  arg_hex(line, "lo", 32, &s_freeze.gate_lo);
  arg_hex(line, "hi", 32, &s_freeze.gate_hi);
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).hex("gate_lo", s_freeze.gate_lo, 8)
      .hex("gate_hi", s_freeze.gate_hi, 8).raw("}\n"));
}

// Arming replaces the previous window and its captured registers. Since hi is exclusive,
// lo=0x80010000 with hi=0x80010004 covers a single instruction word.
DEBUG_HANDLER(dirty_break_range) {
  uint32_t lo = 0, hi = 0;
  if (!arg_hex(line, "lo", 32, &lo)) return reply_error(id, "missing lo");
  if (!arg_hex(line, "hi", 32, &hi)) return reply_error(id, "missing hi");
  if (lo >= hi) return reply_error(id, "invalid range");
  // The hit count is saved across the reset so it keeps accumulating over repeated armings.
  const uint64_t hits = s_break.hits;
  s_break = DirtyBreakState{};
  s_break.hits = hits;
  s_break.lo = lo;
  s_break.hi = hi;
  s_break.active = 1;
  refresh_armed();
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).flag("active", true).hex("lo", lo, 8).hex("hi", hi, 8)
      .raw("}"));
}

DEBUG_HANDLER(dirty_break_state) {
  (void)line;
  const DirtyBreakState& b = s_break;
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).json("active", bool_text(b.active)).hex("lo", b.lo, 8)
      .hex("hi", b.hi, 8).u64("hits", b.hits).hex("target", b.target, 8).hex("ra", b.ra, 8).hex("a0", b.a0, 8)
      .hex("a1", b.a1, 8).hex("a2", b.a2, 8).hex("a3", b.a3, 8).hex("sp", b.sp, 8).u("frame", b.frame)
      .flag("paused", false).raw("}"));
}

// Disarms without erasing, so dirty_break_state still shows the bounds, hit count and registers of
// the last capture.
DEBUG_HANDLER(dirty_break_clear) {
  (void)line;
  s_break.active = 0;
  refresh_armed();
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).raw("}"));
}

DEBUG_HANDLER(dirty_insn_log) {
  uint32_t lo, hi;
  log_window(line, "pc_lo", "pc_hi", &lo, &hi);
  const bool changed_only = arg_int(line, "changed_only", 0) != 0;
  const DirtyInsnLogRecord& r = s_logs.insn;
  DebugText t(2048);
  JsonFields(t.s).raw("{").i("id", id).flag("ok", true).u64("total", s_logs.insn_count)
      .i("available", s_logs.insn_count > 0 ? 1 : 0).hex("pc_lo", lo, 8).hex("pc_hi", hi, 8)
      .i("changed_only", changed_only ? 1 : 0).list("entries");
  // With changed_only set, the record is listed just when s0 differs before and after the
  // instruction. The total in the reply is not affected by these filters.
  const bool listed = s_logs.insn_count > 0 && r.pc >= lo && r.pc < hi && (!changed_only || r.before_s0 != r.after_s0);
  if (listed) {
    add_insn_record(t, r);
    JsonFields(t.s).hex("at", r.at, 8).hex("k0", r.k0, 8).hex("k1", r.k1, 8).hex("current_tcb", r.current_tcb, 8)
        .hex("task_ptr", r.task_ptr, 8).hex("task_mode", r.task_mode, 8).hex("task_submode", r.task_submode, 8)
        .u("frame", r.frame).u("transferred", unsigned(r.transferred)).raw("}");
  }
  JsonFields(t.s).raw("]").i("emitted", listed ? 1 : 0).raw("}\n");
  reply_append(t.s.c_str());
}

namespace {

// The flow and block logs: the single record listed when its target lies in [target_lo, target_hi).
template <class Record>
void target_log(int id, const char* line, uint64_t total, const Record& r, void (*print)(DebugText&, const Record&)) {
  uint32_t lo, hi;
  log_window(line, "target_lo", "target_hi", &lo, &hi);
  DebugText t(1024);
  JsonFields(t.s).raw("{").i("id", id).flag("ok", true).u64("total", total).i("available", total > 0 ? 1 : 0)
      .hex("target_lo", lo, 8).hex("target_hi", hi, 8).list("entries");
  const bool listed = total > 0 && r.target >= lo && r.target < hi;
  if (listed) print(t, r);
  JsonFields(t.s).raw("]").i("emitted", listed ? 1 : 0).raw("}\n");
  reply_append(t.s.c_str());
}

}  // namespace

DEBUG_HANDLER(dirty_flow_log) {
  // The record type is spelled out because a lambda's type cannot be deduced against the function
  // pointer parameter; once the type is fixed, the lambda converts.
  target_log<DirtyFlowLogRecord>(id, line, s_logs.flow_total, s_logs.flow, [](DebugText& t, const DirtyFlowLogRecord& r) {
    JsonFields(t.s).raw("{").u64("seq", r.seq).hex("pc", r.pc, 8).hex("target", r.target, 8).hex("ra", r.ra, 8)
        .hex("a0", r.a0, 8).hex("a1", r.a1, 8).hex("a2", r.a2, 8).hex("a3", r.a3, 8).hex("sp", r.sp, 8)
        .u("frame", r.frame).raw("}");
  });
}

DEBUG_HANDLER(dirty_block_log) {
  target_log<DirtyBlockLogRecord>(id, line, s_logs.block_total, s_logs.block, [](DebugText& t, const DirtyBlockLogRecord& r) {
    JsonFields(t.s).raw("{").u64("seq", r.seq).hex("target", r.target, 8).hex("ra", r.ra, 8).hex("a0", r.a0, 8)
        .hex("a1", r.a1, 8).hex("a2", r.a2, 8).hex("a3", r.a3, 8).hex("sp", r.sp, 8).hex("t0", r.t0, 8)
        .hex("t1", r.t1, 8).hex("t2", r.t2, 8).u("frame", r.frame).raw("}");
  });
}

DEBUG_HANDLER(dirty_insn_dump_file) {
  dump_log_file(id, line, "dirty_insn_log.json", s_logs.insn_count, [](FILE* f) {
    const DirtyInsnLogRecord& r = s_logs.insn;
    DebugText t(1024);
    add_insn_record(t, r);
    JsonFields(t.s).u("frame", r.frame).u("transferred", unsigned(r.transferred)).raw("}");
    std::fputs(t.s.c_str(), f);
  });
}

DEBUG_HANDLER(dirty_block_dump_file) {
  dump_log_file(id, line, "dirty_block_log.json", s_logs.block_total, [](FILE* f) {
    const DirtyBlockLogRecord& r = s_logs.block;
    std::fprintf(f,
                 "{\"seq\":%llu,\"target\":\"0x%08X\",\"ra\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\","
                 "\"a2\":\"0x%08X\",\"a3\":\"0x%08X\",\"t0\":\"0x%08X\",\"t1\":\"0x%08X\",\"t2\":\"0x%08X\","
                 "\"sp\":\"0x%08X\",\"frame\":%u}",
                 (unsigned long long)r.seq, r.target, r.ra, r.a0, r.a1, r.a2, r.a3, r.t0, r.t1, r.t2, r.sp, r.frame);
  });
}

// Lists block slots page by page. A client adds per_pc_emitted to its skip for the next request:
// skip 100 with 300 emitted continues at skip 400, until skip reaches per_pc_matching.
DEBUG_HANDLER(dirty_ram_stats) {
  uint32_t lo = 0, hi = 0xFFFFFFFFu;
  arg_hex(line, "lo", 32, &lo);
  arg_hex(line, "hi", 32, &hi);
  // Bounds are masked separately, so 0x80010000 to 0x80020000 becomes 0x00010000 to 0x00020000. A
  // hi of 0x80000000 becomes 0 and matches nothing.
  const uint32_t plo = lo & kPhys, phi = hi & kPhys;
  const int skip_arg = arg_int(line, "skip", 0);
  const uint64_t skip = skip_arg < 0 ? 0 : uint64_t(skip_arg);
  const DispatchStats& d = g_dispatch_stats;
  DebugText t(65536);
  JsonFields(t.s).raw("{").i("id", id).flag("ok", true).u64("blocks_run", d.blocks_run).u64("insns_run", d.insns_run)
      .u64("aborts", d.aborts).u64("guard_yields", d.guard_yields).u64("native_handoffs", d.native_handoffs)
      .hex("dirty_bitmap", ram_dirty_bitmap_word(0), 8).list("per_pc");
  uint64_t matches = 0, emitted = 0;
  for (uint32_t i = 0; i < kDirtyBlockSlots; ++i) {
    const DirtyBlockSlot& s = g_dirty_blocks[i];
    if (s.pc == 0 || s.hits == 0) continue;
    const uint32_t p = s.pc & kPhys;
    if (p < plo || p >= phi) continue;
    // The match is counted before either test, so the total stays complete even for skipped slots.
    // Once the text passes 63487 characters no more slots are added, which keeps space for the
    // bitmaps and makes the emitted slots one unbroken run.
    if (++matches <= skip || t.s.size() > 63487) continue;
    JsonFields(t.s).add("%s{", emitted ? "," : "").hex("pc", s.pc, 8).u64("hits", s.hits).u64("insns", s.insns)
        .u64("entries", s.entries).hex("occ_crc", s.occ_crc, 8).u("occ_ok", unsigned(s.occ_ok))
        .hex("ext_ra", s.ext_ra, 8).raw("}");
    ++emitted;
  }
  // One bit per 4096-byte page, rounded up to whole 32-bit words: 2 MiB of RAM is 512 pages, hence
  // 16 words. The clamp keeps the index inside the bitmaps.
  uint32_t n = ((bus_ram_size() / 4096) + 31) / 32;
  if (n > kPageBitmapWords) n = kPageBitmapWords;
  JsonFields(t.s).raw("]").u64("per_pc_matching", matches)
      .u64("per_pc_skipped", (unsigned long long)std::min(skip, matches)).u64("per_pc_emitted", emitted)
      .list("dirty_bitmap_words");
  for (uint32_t i = 0; i < n && t.s.size() < 65472; ++i) t.add("%s\"0x%08X\"", i ? "," : "", ram_dirty_bitmap_word(i));
  uint64_t exact = 0;
  TextGuardMismatch last{};
  text_guard_last_mismatch(&exact, &last);
  JsonFields(t.s).raw("]").u64("text_native_blocked", text_guard_failures())
      .u("text_diverged_pages", g_mem.text_diverged_count).u64("text_exact_mismatches", exact)
      .hex("text_exact_last_range", last.range_start, 8).hex("text_exact_last_len", last.range_len, 8)
      .hex("text_exact_last_mismatch", last.addr, 8).hex("text_exact_last_live", unsigned(last.ram_byte), 8)
      .hex("text_exact_last_ref", unsigned(last.image_byte), 8).list("text_modified_bitmap_words");
  for (uint32_t i = 0; i < n; ++i) t.add("%s\"0x%08X\"", i ? "," : "", text_modified_bitmap_word(i));
  JsonFields(t.s).raw("]").list("text_diverged_bitmap_words");
  for (uint32_t i = 0; i < n && t.s.size() <= 65471; ++i) t.add("%s\"0x%08X\"", i ? "," : "", text_diverged_bitmap_word(i));
  t.add("]}\n");
  reply_append(t.s.c_str());
}

DEBUG_HANDLER(dirty_ram_unsupported) {
  (void)line;
  const MidBlockAbortRecord& m = g_mid_block_abort;
  char reason[512];
  // The message is free text, so it is escaped before it goes into a JSON string.
  json_escape_into(reason, sizeof reason, m.message);
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).u64("aborts", g_dispatch_stats.aborts)
      .u64("midblock", m.count).hex("entry", m.entry, 8).hex("entry_ra", m.ra, 8).hex("entry_sp", m.sp, 8)
      .u("entry_insns", uint32_t(m.steps)).hex("last_pc", m.pc, 8).hex("last_insn", m.insn, 8).str("reason", reason)
      .raw("}\n"));
}

// ---- instruction freeze and register-capture watches --------------------------------------------

DEBUG_HANDLER(insn_freeze) {
  uint32_t addr = 0;
  if (arg_hex(line, "addr", 32, &addr)) g_fn_entry.freeze_addr = addr & kPhys;
  g_fn_entry.freeze_nth = uint32_t(arg_int(line, "nth", 1));
  g_fn_entry.freeze_count = 0;
  g_fn_entry.trace_frozen = 0;
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).hex("freeze_addr", g_fn_entry.freeze_addr, 8)
      .u("nth", g_fn_entry.freeze_nth).raw("}\n"));
}

// Not a plain query: even without a target it lifts the freeze and marks the snapshot invalid. The
// target is kept unmasked, unlike the address of insn_freeze.
DEBUG_HANDLER(insn_freeze_target) {
  arg_hex(line, "target", 32, &s_freeze.target);
  g_fn_entry.trace_frozen = 0;
  s_freeze.valid = 0;
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).hex("freeze_on_target", s_freeze.target, 8).raw("}\n"));
}

// Reads without changing anything, so it can be polled while a freeze is pending.
DEBUG_HANDLER(insn_freeze_status) {
  (void)line;
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).hex("freeze_addr", g_fn_entry.freeze_addr, 8)
      .u("nth", g_fn_entry.freeze_nth).u("count", g_fn_entry.freeze_count).i("frozen", int(g_fn_entry.trace_frozen))
      .u64("insn_log_seq", s_logs.insn_count).raw("}\n"));
}

DEBUG_HANDLER(insn_freeze_snapshot) {
  (void)line;
  DebugText t(2048);
  t.add("{\"id\":%d,\"ok\":true,\"valid\":%d,\"pc\":\"0x%08X\",\"insn\":\"0x%08X\",\"tcb\":\"0x%08X\","
        "\"target\":\"0x%08X\",\"regs\":",
        id, int(s_freeze.valid), s_freeze.pc, s_freeze.insn, s_freeze.tcb, s_freeze.target);
  add_regs(t, s_freeze.regs);
  t.add("}\n");
  reply_append(t.s.c_str());
}

// With a value it sets the watch and marks the old capture invalid; without one it just reports.
// The old capture's fields are still printed after setting, so valid must be checked first.
DEBUG_HANDLER(ra_load_watch) {
  RegisterCaptureWatches& w = s_capture;
  if (arg_hex(line, "value", 32, &w.ra_value)) w.ra_valid = 0;
  DebugText t(2048);
  t.add("{\"id\":%d,\"ok\":true,\"watch\":\"0x%08X\",\"valid\":%d,\"load_pc\":\"0x%08X\",\"insn\":\"0x%08X\","
        "\"before_ra\":\"0x%08X\",\"src_addr\":\"0x%08X\",\"regs\":",
        id, w.ra_value, int(w.ra_valid), w.ra_load_pc, w.ra_insn, w.ra_before, w.ra_src_addr);
  add_regs(t, w.regs);
  t.add("}\n");
  reply_append(t.s.c_str());
}

// Changes settings just when lo is given; hi or excl alone is ignored.
DEBUG_HANDLER(s3_smear_watch) {
  RegisterCaptureWatches& w = s_capture;
  uint32_t lo = 0;
  if (arg_hex(line, "lo", 32, &lo)) {
    w.s3_lo = lo;
    // Both are zeroed first so that values from an earlier setup do not linger. Giving
    // lo=0x80100000 without hi leaves hi at 0, which reports armed as false.
    w.s3_hi = 0;
    w.s3_excl = 0;
    arg_hex(line, "hi", 32, &w.s3_hi);
    arg_hex(line, "excl", 32, &w.s3_excl);
    w.s3_valid = 0;
  }
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).json("armed", bool_text(w.s3_lo < w.s3_hi))
      .hex("lo", w.s3_lo, 8).hex("hi", w.s3_hi, 8).hex("excl", w.s3_excl, 8).i("valid", int(w.s3_valid))
      .hex("pc", w.s3_pc, 8).hex("insn", w.s3_insn, 8).hex("s3_old", w.s3_old, 8).hex("s3_new", w.s3_new, 8)
      .hex("call_target", w.s3_call_target, 8).u("frame", w.s3_frame).raw("}\n"));
}

// ---- PC probes and the cycle watch --------------------------------------------------------------

DEBUG_HANDLER(pc_probe_arm) {
  const int n = arg_int(line, "n", 32);
  const int qy = arg_int(line, "qy_intro", 0);
  // Must come before the sample limit is set, since the reset puts it back to 64. It also means a
  // request that ends in the error below has already dropped the earlier probes.
  pc_probe_reset();
  s_pc.sample_max = uint32_t(n < 1 ? 1 : n > 64 ? 64 : n);
  // The preset takes its slots before the listed addresses. It uses at most 9 of 16, leaving at
  // least 7 for the list; addresses beyond that are dropped, so n_pcs in the reply tells how many
  // were kept.
  pc_probe_add_preset(qy);
  char pcs[512];
  if (arg_str(line, "pcs", pcs, sizeof pcs)) pc_probe_add_list(pcs);
  if (!pc_probe_arm_if_any()) return reply_error(id, "pc_probe_arm needs pcs=... and/or qy_intro=1..5");
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).i("armed", 1).i("n_pcs", s_pc.n_pcs)
      .u("sample_max", s_pc.sample_max).i("qy_intro", qy).raw("}"));
}

// Builds one JSON object from many reply pieces: the header opens the slots array, and the later
// literal pieces close it, open samples and close the whole. Changing one piece means checking its
// neighbours.
DEBUG_HANDLER(pc_probe_dump) {
  (void)line;
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).i("armed", int(s_pc.armed)).i("n_pcs", s_pc.n_pcs)
      .u("sample_max", s_pc.sample_max).u("samples_n", s_pc.samples_n).list("slots"));
  for (int i = 0; i < s_pc.n_pcs; ++i) {
    const PcProbeSlot& s = s_pc.slots[i];
    reply_json(JsonFields().add("%s{", i ? "," : "").hex("pc", s.pc, 8).u64("count", s.count).u("t0_zero", s.t0_zero)
        .u("t0_nonzero", s.t0_nonzero).hex("last_t0", s.last_t0, 8).hex("last_fp", s.last_fp, 8)
        .hex("last_v0", s.last_v0, 8).hex("last_mode", s.last_mode, 8).hex("last_depth", s.last_depth, 8)
        .hex("last_ot_base", s.last_ot_base, 8).hex("last_ot_index", s.last_ot_index, 8).u("last_frame", s.last_frame)
        .raw("}"));
  }
  reply_append("],\"samples\":[");
  for (uint32_t i = 0; i < s_pc.samples_n; ++i) {
    const PcProbeSample& s = s_pc.samples[i];
    reply_json(JsonFields().add("%s{", i ? "," : "").hex("pc", s.pc, 8).u("frame", s.frame).hex("t0", s.t0, 8)
        .hex("fp", s.fp, 8).hex("v0", s.v0, 8).hex("mode", s.mode, 8).hex("depth", s.depth, 8)
        .hex("ot_base", s.ot_base, 8).hex("ot_index", s.ot_index, 8).raw("}"));
  }
  reply_append("]}");
}

DEBUG_HANDLER(pc_probe_clear) {
  (void)line;
  pc_probe_reset();
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).raw("}"));
}

// Without end the address stays 0, which selects anchor mode; the region field in the reply shows
// the mode chosen.
DEBUG_HANDLER(cyc_watch) {
  uint32_t anchor = 0, end = 0;
  if (!arg_hex(line, "pc", 64, &anchor)) return reply_error(id, "cyc_watch requires pc");
  arg_hex(line, "end", 64, &end);
  const int n = arg_int(line, "n", 16);
  // Clamping while n is still signed matters: -5 becomes 1 here, whereas converted first it would
  // be 4294967291 and be cut to 1024.
  cyc_watch_arm(anchor, end, uint32_t(n < 1 ? 1 : n > 1024 ? 1024 : n));
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).hex("anchor", s_cyc.anchor, 8)
      .hex("anchor_phys", s_cyc.anchor_phys, 8).hex("end", s_cyc.end, 8).hex("end_phys", s_cyc.end_phys, 8)
      .i("region", s_cyc.end_phys ? 1 : 0).u("max_hits", s_cyc.max_hits).raw("}"));
}

// Read cycles together with region: elapsed cycles per stretch when it is 1, absolute times when
// it is 0. Hits remain available after the watch has reached its limit and disarmed.
DEBUG_HANDLER(cyc_watch_dump) {
  (void)line;
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).hex("anchor", s_cyc.anchor, 8)
      .hex("anchor_phys", s_cyc.anchor_phys, 8).hex("end", s_cyc.end, 8).hex("end_phys", s_cyc.end_phys, 8)
      .i("region", s_cyc.end_phys ? 1 : 0).i("armed", s_cyc.armed ? 1 : 0).u("max_hits", s_cyc.max_hits)
      .u("hits", s_cyc.hits).list("entries"));
  for (uint32_t i = 0; i < s_cyc.hits && i < 1024; ++i) {
    const CycleWatchHit& h = s_cyc.hit[i];
    reply_json(JsonFields().add("%s{", i ? "," : "").u("hit_index", h.hit_index).hex("pc", h.pc, 8)
        .u64("cycles", h.cycles).raw("}"));
  }
  reply_append("]}");
}

DEBUG_HANDLER(cyc_watch_clear) {
  (void)line;
  // Zero is a valid idle state for this type, which has no default member values, and
  // cyc_watch_arm sets the repeat markers again before the next use.
  std::memset(&s_cyc, 0, sizeof s_cyc);
  refresh_armed();
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).raw("}"));
}
