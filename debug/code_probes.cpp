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
#include "debug/request.h"
#include "debug/server.h"


namespace {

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
struct DirtyLogs {
  DirtyInsnLogRecord insn;
  uint64_t insn_count;
  DirtyFlowLogRecord flow;
  uint64_t flow_total;
  DirtyBlockLogRecord block;
  uint64_t block_total;
};
DirtyLogs s_logs;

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

struct RegisterCaptureWatches {
  uint32_t regs[32];
  uint32_t ra_src_addr, ra_before, ra_insn, ra_load_pc, ra_valid, ra_value;
  uint32_t s3_valid, s3_frame, s3_call_target, s3_new, s3_old, s3_insn, s3_pc, s3_excl, s3_hi, s3_lo;
};
RegisterCaptureWatches s_capture;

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
struct PcProbes {
  PcProbeSlot slots[16];
  PcProbeSample samples[64];
  int n_pcs;
  uint8_t armed;
  uint32_t sample_max = 64;
  uint32_t samples_n;
};
PcProbes s_pc;

constexpr uint32_t kPresets[5][9] = {
    {0x80044580, 0x80044C80, 0x80044CB0, 0x80044CDC, 0x80044D10, 0x80044D18, 0x80044DA4, 0x80044E58, 0x80044EC8},
    {0x80044580, 0x800440A0, 0x80044120, 0x80044154, 0x800441A8, 0x800441C0, 0x80044268, 0x80044DA4, 0},
    {0x8006A52C, 0x8006A564, 0x8006A57C, 0x8006A590, 0x8006A5B4, 0x8006A610, 0x8006A69C, 0x8006A6B8, 0},
    {0x8006A608, 0x80023094, 0x80053E10, 0x800440A0, 0x80044580, 0x800441A8, 0x80052F98, 0x800444EC, 0x80044DA4},
    {0x8006AAF0, 0x8006AB58, 0x8006ACE0, 0x8006A52C, 0x8006A608, 0x8006AE90, 0x8006AD20, 0x80044580, 0},
};

void pc_probe_add(uint32_t addr) {
  addr &= kPhys;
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

void refresh_armed() {
  dispatch_probe_armed = (s_pc.armed || s_cyc.armed || s_break.active) ? 1u : 0u;
}

void pc_probe_step(const CpuContext* ctx, uint32_t addr) {
  const uint32_t phys = addr & kPhys;
  const uint32_t* r = ctx->gpr;
  for (int i = 0; i < s_pc.n_pcs; ++i) {
    PcProbeSlot& s = s_pc.slots[i];
    if (s.pc != phys) continue;
    ++s.count;
    if (r[8]) ++s.t0_nonzero;
    else ++s.t0_zero;
    s.last_t0 = r[8];
    s.last_fp = r[30];
    s.last_v0 = r[2];
    s.last_frame = guest_frame_counter();
    if (s_pc.samples_n < s_pc.sample_max)
      s_pc.samples[s_pc.samples_n++] = PcProbeSample{phys, s.last_frame, r[8], r[30], r[2], 0, 0, 0, 0};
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

void add_insn_record(DebugText& t, const DirtyInsnLogRecord& r) {
  t.add("{\"seq\":%llu,\"pc\":\"0x%08X\",\"insn\":\"0x%08X\",\"next_pc\":\"0x%08X\",\"target\":\"0x%08X\","
        "\"before_s0\":\"0x%08X\",\"after_s0\":\"0x%08X\",\"sp\":\"0x%08X\",\"ra\":\"0x%08X\",\"v0\":\"0x%08X\","
        "\"v1\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\",\"a2\":\"0x%08X\",\"a3\":\"0x%08X\",\"t0\":\"0x%08X\","
        "\"t1\":\"0x%08X\",\"t2\":\"0x%08X\",",
        (unsigned long long)r.seq, r.pc, r.insn, r.next_pc, r.target, r.before_s0, r.after_s0, r.sp, r.ra, r.v0,
        r.v1, r.a0, r.a1, r.a2, r.a3, r.t0, r.t1, r.t2);
}

// The file dumps: "[", the latest record when there is one, "]". Answers the reply.
void dump_log_file(int id, const char* line, const char* default_name, uint64_t count,
                   void (*write)(FILE* f)) {
  char name[512];
  if (!arg_str(line, "path", name, sizeof name)) std::strcpy(name, default_name);
  if (!debug_plain_file_name(name)) {
    reply_printf("{\"id\":%d,\"ok\":false,\"error\":\"%s\"}\n", id, kDebugBadPathError);
    return;
  }
  DebugOutFile out;
  if (!debug_out_open(name, &out)) {
    reply_printf("{\"id\":%d,\"ok\":false,\"error\":\"open failed\"}\n", id);
    return;
  }
  std::fputs("[", out.f);
  if (count > 0) write(out.f);
  std::fputs("]\n", out.f);
  if (!debug_out_commit(&out, true)) {
    reply_printf("{\"id\":%d,\"ok\":false,\"error\":\"open failed\"}\n", id);
    return;
  }
  char escaped[300];
  json_escape_into(escaped, sizeof escaped, name);
  reply_printf("{\"id\":%d,\"ok\":true,\"file\":\"%s\",\"entries\":%d}\n", id, escaped, count > 0 ? 1 : 0);
}

}  // namespace

// ---- hooks --------------------------------------------------------------------------------------

void dispatch_probe_hook_impl(CpuContext* ctx, uint32_t addr) {
  if (s_pc.armed) pc_probe_step(ctx, addr);
  if (s_cyc.armed || s_break.active) dispatch_watch_step(addr, ctx);
}

bool dispatch_watch_step(uint32_t addr, const CpuContext* ctx) {
  if (s_cyc.armed) {
    const uint64_t now = sched_now();
    const uint32_t phys = addr & kPhys;
    if (phys != s_cyc.last_addr || now != s_cyc.last_cycle) {
      s_cyc.last_addr = phys;
      s_cyc.last_cycle = now;
      if (s_cyc.end_phys) {
        if (s_cyc.started && phys == s_cyc.end_phys) {
          s_cyc.hit[s_cyc.hits] = CycleWatchHit{s_cyc.hits, phys, now - s_cyc.start};
          s_cyc.started = 0;
          if (++s_cyc.hits >= s_cyc.max_hits) s_cyc.armed = 0;
        } else if (!s_cyc.started && phys == s_cyc.anchor_phys) {
          s_cyc.start = now;
          s_cyc.started = 1;
        }
      } else if (phys == s_cyc.anchor_phys) {
        if (s_cyc.hits < s_cyc.max_hits) {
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
  refresh_armed();
  return hit;
}

void dirty_insn_log_append(uint32_t pc, uint32_t insn, uint8_t transferred) {
  if (g_fn_entry.trace_frozen) return;
  s_logs.insn = DirtyInsnLogRecord{};
  s_logs.insn.seq = s_logs.insn_count++;
  s_logs.insn.pc = pc;
  s_logs.insn.insn = insn;
  s_logs.insn.frame = guest_frame_counter();
  s_logs.insn.transferred = transferred;
}

void pc_probe_reset() {
  s_pc = PcProbes{};
  refresh_armed();
}

void pc_probe_add_list(const char* text) {
  if (!text) return;
  char copy[512];
  std::strncpy(copy, text, sizeof copy - 1);
  copy[sizeof copy - 1] = 0;
  char* save = nullptr;
  for (char* tok = strtok_r(copy, ", \t\n", &save); tok; tok = strtok_r(nullptr, ", \t\n", &save))
    pc_probe_add(uint32_t(std::strtoull(tok, nullptr, 0)));
}

void pc_probe_add_preset(int which) {
  if (which == 0) return;
  const int list = (which >= 1 && which <= 5) ? which - 1 : 0;
  for (uint32_t a : kPresets[list]) pc_probe_add(a);
}

int pc_probe_count() { return s_pc.n_pcs; }

int pc_probe_arm_if_any() {
  s_pc.armed = s_pc.n_pcs > 0 ? 1 : 0;
  refresh_armed();
  return s_pc.armed;
}

void cyc_watch_arm(uint32_t anchor, uint32_t end, uint32_t max_hits) {
  s_cyc.armed = 0;
  s_cyc.anchor = anchor;
  s_cyc.end = end;
  s_cyc.anchor_phys = anchor & kPhys;
  s_cyc.end_phys = end & kPhys;
  s_cyc.started = 0;
  s_cyc.start = 0;
  s_cyc.hits = 0;
  s_cyc.max_hits = max_hits < 1 ? 1 : max_hits > 1024 ? 1024 : max_hits;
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
  reply_printf("{\"id\":%d,\"ok\":true,\"gate_lo\":\"0x%08X\",\"gate_hi\":\"0x%08X\"}\n", id, s_freeze.gate_lo,
               s_freeze.gate_hi);
}

DEBUG_HANDLER(dirty_break_range) {
  uint32_t lo = 0, hi = 0;
  if (!arg_hex(line, "lo", 32, &lo)) return reply_error(id, "missing lo");
  if (!arg_hex(line, "hi", 32, &hi)) return reply_error(id, "missing hi");
  if (lo >= hi) return reply_error(id, "invalid range");
  const uint64_t hits = s_break.hits;
  s_break = DirtyBreakState{};
  s_break.hits = hits;
  s_break.lo = lo;
  s_break.hi = hi;
  s_break.active = 1;
  refresh_armed();
  reply_printf("{\"id\":%d,\"ok\":true,\"active\":true,\"lo\":\"0x%08X\",\"hi\":\"0x%08X\"}", id, lo, hi);
}

DEBUG_HANDLER(dirty_break_state) {
  (void)line;
  const DirtyBreakState& b = s_break;
  reply_printf("{\"id\":%d,\"ok\":true,\"active\":%s,\"lo\":\"0x%08X\",\"hi\":\"0x%08X\",\"hits\":%llu,"
               "\"target\":\"0x%08X\",\"ra\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\",\"a2\":\"0x%08X\","
               "\"a3\":\"0x%08X\",\"sp\":\"0x%08X\",\"frame\":%u,\"paused\":false}",
               id, bool_text(b.active), b.lo, b.hi, (unsigned long long)b.hits, b.target, b.ra, b.a0, b.a1, b.a2,
               b.a3, b.sp, b.frame);
}

DEBUG_HANDLER(dirty_break_clear) {
  (void)line;
  s_break.active = 0;
  refresh_armed();
  reply_printf("{\"id\":%d,\"ok\":true}", id);
}

DEBUG_HANDLER(dirty_insn_log) {
  uint32_t lo, hi;
  log_window(line, "pc_lo", "pc_hi", &lo, &hi);
  const bool changed_only = arg_int(line, "changed_only", 0) != 0;
  const DirtyInsnLogRecord& r = s_logs.insn;
  DebugText t(2048);
  t.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%d,\"pc_lo\":\"0x%08X\",\"pc_hi\":\"0x%08X\","
        "\"changed_only\":%d,\"entries\":[",
        id, (unsigned long long)s_logs.insn_count, s_logs.insn_count > 0 ? 1 : 0, lo, hi, changed_only ? 1 : 0);
  const bool listed = s_logs.insn_count > 0 && r.pc >= lo && r.pc < hi && (!changed_only || r.before_s0 != r.after_s0);
  if (listed) {
    add_insn_record(t, r);
    t.add("\"at\":\"0x%08X\",\"k0\":\"0x%08X\",\"k1\":\"0x%08X\",\"current_tcb\":\"0x%08X\",\"task_ptr\":\"0x%08X\","
          "\"task_mode\":\"0x%08X\",\"task_submode\":\"0x%08X\",\"frame\":%u,\"transferred\":%u}",
          r.at, r.k0, r.k1, r.current_tcb, r.task_ptr, r.task_mode, r.task_submode, r.frame, unsigned(r.transferred));
  }
  t.add("],\"emitted\":%d}\n", listed ? 1 : 0);
  reply_append(t.s.c_str());
}

namespace {

// The flow and block logs: the single record listed when its target lies in [target_lo, target_hi).
template <class Record>
void target_log(int id, const char* line, uint64_t total, const Record& r, void (*print)(DebugText&, const Record&)) {
  uint32_t lo, hi;
  log_window(line, "target_lo", "target_hi", &lo, &hi);
  DebugText t(1024);
  t.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%d,\"target_lo\":\"0x%08X\",\"target_hi\":\"0x%08X\","
        "\"entries\":[",
        id, (unsigned long long)total, total > 0 ? 1 : 0, lo, hi);
  const bool listed = total > 0 && r.target >= lo && r.target < hi;
  if (listed) print(t, r);
  t.add("],\"emitted\":%d}\n", listed ? 1 : 0);
  reply_append(t.s.c_str());
}

}  // namespace

DEBUG_HANDLER(dirty_flow_log) {
  target_log<DirtyFlowLogRecord>(id, line, s_logs.flow_total, s_logs.flow, [](DebugText& t, const DirtyFlowLogRecord& r) {
    t.add("{\"seq\":%llu,\"pc\":\"0x%08X\",\"target\":\"0x%08X\",\"ra\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\","
          "\"a2\":\"0x%08X\",\"a3\":\"0x%08X\",\"sp\":\"0x%08X\",\"frame\":%u}",
          (unsigned long long)r.seq, r.pc, r.target, r.ra, r.a0, r.a1, r.a2, r.a3, r.sp, r.frame);
  });
}

DEBUG_HANDLER(dirty_block_log) {
  target_log<DirtyBlockLogRecord>(id, line, s_logs.block_total, s_logs.block, [](DebugText& t, const DirtyBlockLogRecord& r) {
    t.add("{\"seq\":%llu,\"target\":\"0x%08X\",\"ra\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\",\"a2\":\"0x%08X\","
          "\"a3\":\"0x%08X\",\"sp\":\"0x%08X\",\"t0\":\"0x%08X\",\"t1\":\"0x%08X\",\"t2\":\"0x%08X\",\"frame\":%u}",
          (unsigned long long)r.seq, r.target, r.ra, r.a0, r.a1, r.a2, r.a3, r.sp, r.t0, r.t1, r.t2, r.frame);
  });
}

DEBUG_HANDLER(dirty_insn_dump_file) {
  dump_log_file(id, line, "dirty_insn_log.json", s_logs.insn_count, [](FILE* f) {
    const DirtyInsnLogRecord& r = s_logs.insn;
    DebugText t(1024);
    add_insn_record(t, r);
    t.add("\"frame\":%u,\"transferred\":%u}", r.frame, unsigned(r.transferred));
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

DEBUG_HANDLER(dirty_ram_stats) {
  uint32_t lo = 0, hi = 0xFFFFFFFFu;
  arg_hex(line, "lo", 32, &lo);
  arg_hex(line, "hi", 32, &hi);
  const uint32_t plo = lo & kPhys, phi = hi & kPhys;
  const int skip_arg = arg_int(line, "skip", 0);
  const uint64_t skip = skip_arg < 0 ? 0 : uint64_t(skip_arg);
  const DispatchStats& d = g_dispatch_stats;
  DebugText t(65536);
  t.add("{\"id\":%d,\"ok\":true,\"blocks_run\":%llu,\"insns_run\":%llu,\"aborts\":%llu,\"guard_yields\":%llu,"
        "\"native_handoffs\":%llu,\"dirty_bitmap\":\"0x%08X\",\"per_pc\":[",
        id, (unsigned long long)d.blocks_run, (unsigned long long)d.insns_run, (unsigned long long)d.aborts,
        (unsigned long long)d.guard_yields, (unsigned long long)d.native_handoffs, ram_dirty_bitmap_word(0));
  uint64_t matches = 0, emitted = 0;
  for (uint32_t i = 0; i < kDirtyBlockSlots; ++i) {
    const DirtyBlockSlot& s = g_dirty_blocks[i];
    if (s.pc == 0 || s.hits == 0) continue;
    const uint32_t p = s.pc & kPhys;
    if (p < plo || p >= phi) continue;
    if (++matches <= skip || t.s.size() > 63487) continue;
    t.add("%s{\"pc\":\"0x%08X\",\"hits\":%llu,\"insns\":%llu,\"entries\":%llu,\"occ_crc\":\"0x%08X\",\"occ_ok\":%u,"
          "\"ext_ra\":\"0x%08X\"}",
          emitted ? "," : "", s.pc, (unsigned long long)s.hits, (unsigned long long)s.insns,
          (unsigned long long)s.entries, s.occ_crc, unsigned(s.occ_ok), s.ext_ra);
    ++emitted;
  }
  uint32_t n = ((bus_ram_size() / 4096) + 31) / 32;
  if (n > kPageBitmapWords) n = kPageBitmapWords;
  t.add("],\"per_pc_matching\":%llu,\"per_pc_skipped\":%llu,\"per_pc_emitted\":%llu,\"dirty_bitmap_words\":[",
        (unsigned long long)matches, (unsigned long long)std::min(skip, matches), (unsigned long long)emitted);
  for (uint32_t i = 0; i < n && t.s.size() < 65472; ++i) t.add("%s\"0x%08X\"", i ? "," : "", ram_dirty_bitmap_word(i));
  uint64_t exact = 0;
  TextGuardMismatch last{};
  text_guard_last_mismatch(&exact, &last);
  t.add("],\"text_native_blocked\":%llu,\"text_diverged_pages\":%u,\"text_exact_mismatches\":%llu,"
        "\"text_exact_last_range\":\"0x%08X\",\"text_exact_last_len\":\"0x%08X\",\"text_exact_last_mismatch\":\"0x%08X\","
        "\"text_exact_last_live\":\"0x%08X\",\"text_exact_last_ref\":\"0x%08X\",\"text_modified_bitmap_words\":[",
        (unsigned long long)text_guard_failures(), g_mem.text_diverged_count, (unsigned long long)exact,
        last.range_start, last.range_len, last.addr, unsigned(last.ram_byte), unsigned(last.image_byte));
  for (uint32_t i = 0; i < n; ++i) t.add("%s\"0x%08X\"", i ? "," : "", text_modified_bitmap_word(i));
  t.add("],\"text_diverged_bitmap_words\":[");
  for (uint32_t i = 0; i < n && t.s.size() <= 65471; ++i) t.add("%s\"0x%08X\"", i ? "," : "", text_diverged_bitmap_word(i));
  t.add("]}\n");
  reply_append(t.s.c_str());
}

DEBUG_HANDLER(dirty_ram_unsupported) {
  (void)line;
  const MidBlockAbortRecord& m = g_mid_block_abort;
  char reason[512];
  json_escape_into(reason, sizeof reason, m.message);
  reply_printf("{\"id\":%d,\"ok\":true,\"aborts\":%llu,\"midblock\":%llu,\"entry\":\"0x%08X\",\"entry_ra\":\"0x%08X\","
               "\"entry_sp\":\"0x%08X\",\"entry_insns\":%u,\"last_pc\":\"0x%08X\",\"last_insn\":\"0x%08X\","
               "\"reason\":\"%s\"}\n",
               id, (unsigned long long)g_dispatch_stats.aborts, (unsigned long long)m.count, m.entry, m.ra, m.sp,
               uint32_t(m.steps), m.pc, m.insn, reason);
}

// ---- instruction freeze and register-capture watches --------------------------------------------

DEBUG_HANDLER(insn_freeze) {
  uint32_t addr = 0;
  if (arg_hex(line, "addr", 32, &addr)) g_fn_entry.freeze_addr = addr & kPhys;
  g_fn_entry.freeze_nth = uint32_t(arg_int(line, "nth", 1));
  g_fn_entry.freeze_count = 0;
  g_fn_entry.trace_frozen = 0;
  reply_printf("{\"id\":%d,\"ok\":true,\"freeze_addr\":\"0x%08X\",\"nth\":%u}\n", id, g_fn_entry.freeze_addr,
               g_fn_entry.freeze_nth);
}

DEBUG_HANDLER(insn_freeze_target) {
  arg_hex(line, "target", 32, &s_freeze.target);
  g_fn_entry.trace_frozen = 0;
  s_freeze.valid = 0;
  reply_printf("{\"id\":%d,\"ok\":true,\"freeze_on_target\":\"0x%08X\"}\n", id, s_freeze.target);
}

DEBUG_HANDLER(insn_freeze_status) {
  (void)line;
  reply_printf("{\"id\":%d,\"ok\":true,\"freeze_addr\":\"0x%08X\",\"nth\":%u,\"count\":%u,\"frozen\":%d,"
               "\"insn_log_seq\":%llu}\n",
               id, g_fn_entry.freeze_addr, g_fn_entry.freeze_nth, g_fn_entry.freeze_count,
               int(g_fn_entry.trace_frozen), (unsigned long long)s_logs.insn_count);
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

DEBUG_HANDLER(s3_smear_watch) {
  RegisterCaptureWatches& w = s_capture;
  uint32_t lo = 0;
  if (arg_hex(line, "lo", 32, &lo)) {
    w.s3_lo = lo;
    w.s3_hi = 0;
    w.s3_excl = 0;
    arg_hex(line, "hi", 32, &w.s3_hi);
    arg_hex(line, "excl", 32, &w.s3_excl);
    w.s3_valid = 0;
  }
  reply_printf("{\"id\":%d,\"ok\":true,\"armed\":%s,\"lo\":\"0x%08X\",\"hi\":\"0x%08X\",\"excl\":\"0x%08X\",\"valid\":%d,"
               "\"pc\":\"0x%08X\",\"insn\":\"0x%08X\",\"s3_old\":\"0x%08X\",\"s3_new\":\"0x%08X\","
               "\"call_target\":\"0x%08X\",\"frame\":%u}\n",
               id, bool_text(w.s3_lo < w.s3_hi), w.s3_lo, w.s3_hi, w.s3_excl, int(w.s3_valid), w.s3_pc, w.s3_insn,
               w.s3_old, w.s3_new, w.s3_call_target, w.s3_frame);
}

// ---- PC probes and the cycle watch --------------------------------------------------------------

DEBUG_HANDLER(pc_probe_arm) {
  const int n = arg_int(line, "n", 32);
  const int qy = arg_int(line, "qy_intro", 0);
  pc_probe_reset();
  s_pc.sample_max = uint32_t(n < 1 ? 1 : n > 64 ? 64 : n);
  pc_probe_add_preset(qy);
  char pcs[512];
  if (arg_str(line, "pcs", pcs, sizeof pcs)) pc_probe_add_list(pcs);
  if (!pc_probe_arm_if_any()) return reply_error(id, "pc_probe_arm needs pcs=... and/or qy_intro=1..5");
  reply_printf("{\"id\":%d,\"ok\":true,\"armed\":1,\"n_pcs\":%d,\"sample_max\":%u,\"qy_intro\":%d}", id, s_pc.n_pcs,
               s_pc.sample_max, qy);
}

DEBUG_HANDLER(pc_probe_dump) {
  (void)line;
  char buf[512];
  std::snprintf(buf, sizeof buf, "{\"id\":%d,\"ok\":true,\"armed\":%d,\"n_pcs\":%d,\"sample_max\":%u,\"samples_n\":%u,"
                "\"slots\":[", id, int(s_pc.armed), s_pc.n_pcs, s_pc.sample_max, s_pc.samples_n);
  reply_append(buf);
  for (int i = 0; i < s_pc.n_pcs; ++i) {
    const PcProbeSlot& s = s_pc.slots[i];
    std::snprintf(buf, sizeof buf,
                  "%s{\"pc\":\"0x%08X\",\"count\":%llu,\"t0_zero\":%u,\"t0_nonzero\":%u,\"last_t0\":\"0x%08X\","
                  "\"last_fp\":\"0x%08X\",\"last_v0\":\"0x%08X\",\"last_mode\":\"0x%08X\",\"last_depth\":\"0x%08X\","
                  "\"last_ot_base\":\"0x%08X\",\"last_ot_index\":\"0x%08X\",\"last_frame\":%u}",
                  i ? "," : "", s.pc, (unsigned long long)s.count, s.t0_zero, s.t0_nonzero, s.last_t0, s.last_fp,
                  s.last_v0, s.last_mode, s.last_depth, s.last_ot_base, s.last_ot_index, s.last_frame);
    reply_append(buf);
  }
  reply_append("],\"samples\":[");
  for (uint32_t i = 0; i < s_pc.samples_n; ++i) {
    const PcProbeSample& s = s_pc.samples[i];
    std::snprintf(buf, sizeof buf,
                  "%s{\"pc\":\"0x%08X\",\"frame\":%u,\"t0\":\"0x%08X\",\"fp\":\"0x%08X\",\"v0\":\"0x%08X\","
                  "\"mode\":\"0x%08X\",\"depth\":\"0x%08X\",\"ot_base\":\"0x%08X\",\"ot_index\":\"0x%08X\"}",
                  i ? "," : "", s.pc, s.frame, s.t0, s.fp, s.v0, s.mode, s.depth, s.ot_base, s.ot_index);
    reply_append(buf);
  }
  reply_append("]}");
}

DEBUG_HANDLER(pc_probe_clear) {
  (void)line;
  pc_probe_reset();
  reply_printf("{\"id\":%d,\"ok\":true}", id);
}

DEBUG_HANDLER(cyc_watch) {
  uint32_t anchor = 0, end = 0;
  if (!arg_hex(line, "pc", 64, &anchor)) return reply_error(id, "cyc_watch requires pc");
  arg_hex(line, "end", 64, &end);
  const int n = arg_int(line, "n", 16);
  cyc_watch_arm(anchor, end, uint32_t(n < 1 ? 1 : n > 1024 ? 1024 : n));
  reply_printf("{\"id\":%d,\"ok\":true,\"anchor\":\"0x%08X\",\"anchor_phys\":\"0x%08X\",\"end\":\"0x%08X\","
               "\"end_phys\":\"0x%08X\",\"region\":%d,\"max_hits\":%u}",
               id, s_cyc.anchor, s_cyc.anchor_phys, s_cyc.end, s_cyc.end_phys, s_cyc.end_phys ? 1 : 0, s_cyc.max_hits);
}

DEBUG_HANDLER(cyc_watch_dump) {
  (void)line;
  char buf[256];
  std::snprintf(buf, sizeof buf,
                "{\"id\":%d,\"ok\":true,\"anchor\":\"0x%08X\",\"anchor_phys\":\"0x%08X\",\"end\":\"0x%08X\","
                "\"end_phys\":\"0x%08X\",\"region\":%d,\"armed\":%d,\"max_hits\":%u,\"hits\":%u,\"entries\":[",
                id, s_cyc.anchor, s_cyc.anchor_phys, s_cyc.end, s_cyc.end_phys, s_cyc.end_phys ? 1 : 0,
                s_cyc.armed ? 1 : 0, s_cyc.max_hits, s_cyc.hits);
  reply_append(buf);
  for (uint32_t i = 0; i < s_cyc.hits && i < 1024; ++i) {
    const CycleWatchHit& h = s_cyc.hit[i];
    std::snprintf(buf, sizeof buf, "%s{\"hit_index\":%u,\"pc\":\"0x%08X\",\"cycles\":%llu}", i ? "," : "",
                  h.hit_index, h.pc, (unsigned long long)h.cycles);
    reply_append(buf);
  }
  reply_append("]}");
}

DEBUG_HANDLER(cyc_watch_clear) {
  (void)line;
  std::memset(&s_cyc, 0, sizeof s_cyc);
  refresh_armed();
  reply_printf("{\"id\":%d,\"ok\":true}", id);
}
