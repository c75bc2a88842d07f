// Call traces: the call-focus ring, the interpreter's call/return window, the boundary probe, the
// probe trace, the function-entry trace and its filter, the stack-register trace, and the
// function-entry and stack-switch rings of the entry hook.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "core/dispatch_diag.h"
#include "core/function_entry.h"
#include "core/interp.h"
#include "debug/code_probes.h"
#include "debug/debug_internal.h"
#include "debug/request.h"
#include "debug/server.h"

namespace {

constexpr uint32_t kPhys = 0x1FFFFFFFu;

struct CallFocusRing {
  CallFocusRecord* ring = nullptr;
  uint64_t total = 0;
};
CallFocusRing s_focus;

ProbeTraceRecord s_probe[kProbeTraceRing];
uint64_t s_probe_total;

struct SregRing {
  SregTraceRecord* ring = nullptr;
  uint64_t total = 0;
  uint8_t per_thread[1280] = {};
};
SregRing s_sreg;

uint64_t newest_of(uint64_t total) { return total ? total - 1 : 0; }


void add_focus_record(DebugText& t, const CallFocusRecord& r, bool first) {
  t.add("%s{\"seq\":%llu,\"func\":\"0x%08X\",\"ra\":\"0x%08X\",\"pc\":\"0x%08X\",\"frame\":%u,\"sp\":\"0x%08X\","
        "\"v0\":\"0x%08X\",\"v1\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\",\"a2\":\"0x%08X\",\"a3\":\"0x%08X\","
        "\"t0\":\"0x%08X\",\"t1\":\"0x%08X\",\"s0\":\"0x%08X\",\"s1\":\"0x%08X\",\"s2\":\"0x%08X\",\"s3\":\"0x%08X\","
        "\"stk10\":\"0x%08X\",\"stk14\":\"0x%08X\",\"stk18\":\"0x%08X\",\"stk20\":\"0x%08X\",\"stk40\":\"0x%08X\","
        "\"obj\":\"0x%08X\",",
        first ? "" : ",", (unsigned long long)r.seq, r.func, r.ra, r.pc, r.frame, r.sp, r.v0, r.v1, r.a0, r.a1, r.a2,
        r.a3, r.t0, r.t1, r.s0, r.s1, r.s2, r.s3, r.stk10, r.stk14, r.stk18, r.stk20, r.stk40, r.obj);
  t.add("\"obj10\":\"0x%08X\",\"obj14\":\"0x%08X\",\"obj18\":\"0x%08X\",\"obj30\":\"0x%08X\",\"obj30_0\":%u,"
        "\"obj30_1\":%u,\"obj34\":%u,\"obj35\":%u,\"obj36\":%u,\"obj37\":%u,\"obj38\":%u,\"obj3c\":%u,\"obj40\":%u,"
        "\"obj44\":%u,\"obj45\":%u,\"obj46\":%u,\"obj49\":%u,\"obj4a\":%u,\"obj50\":%u,\"obje0\":%u,\"obje3\":%u,"
        "\"obje4\":%u,\"obje5\":%u,\"obje6\":%u,\"obje8\":%u,\"obje9\":%u,\"objea\":%u}",
        r.obj10, r.obj14, r.obj18, r.obj30, r.obj30_0, r.obj30_1, r.obj34, r.obj35, r.obj36, r.obj37, r.obj38,
        r.obj3c, r.obj40, r.obj44, r.obj45, r.obj46, r.obj49, r.obj4a, r.obj50, r.obje0, r.obje3, r.obje4, r.obje5,
        r.obje6, r.obje8, r.obje9, r.objea);
}

// A key holding a JSON true or a nonzero number.
bool arg_true(const char* line, const char* key) {
  char text[32];
  if (!arg_str(line, key, text, sizeof text)) return false;
  if (std::strcmp(text, "true") == 0) return true;
  uint64_t v = 0;
  return arg_auto(line, key, &v) && v != 0;
}

void callret_disarm() {
  g_interp.jalr_lo = g_interp.jalr_hi = 0;
  g_interp.jalr_seq = 0;
}

const char* armed_text() { return jalr_ring_window_valid() ? "true" : "false"; }

bool sreg_filtered(const SregTraceRecord& r, uint64_t s, bool has_tcb, uint32_t tcb) {
  return r.seq == s && (!has_tcb || r.tcb == tcb);
}

void add_sreg_full(DebugText& t, const SregTraceRecord& r, bool first) {
  t.add("%s{\"seq\":%llu,\"tcb\":\"0x%08X\",\"func\":\"0x%08X\",\"ra\":\"0x%08X\",\"sp\":\"0x%08X\"", first ? "" : ",",
        (unsigned long long)r.seq, r.tcb, r.func, r.ra, r.sp);
  for (int i = 0; i < 8; ++i) t.add(",\"s%d\":\"0x%08X\"", i, r.s[i]);
  for (int i = 0; i < 4; ++i) t.add(",\"prev_s%d\":\"0x%08X\"", i, r.prev_s[i]);
  for (int i = 0; i < 4; ++i) t.add(",\"a%d\":\"0x%08X\"", i, r.a[i]);
  t.add(",\"stk10\":\"0x%08X\",\"stk14\":\"0x%08X\",\"stk18\":\"0x%08X\",\"stk1c\":\"0x%08X\",\"stk20\":\"0x%08X\","
        "\"stk28\":\"0x%08X\",\"stk40\":\"0x%08X\",\"task_ptr\":\"0x%08X\",\"task_state\":\"0x%08X\","
        "\"task_mode\":\"0x%08X\",\"task_submode\":\"0x%08X\",\"frame\":%u,\"reason\":%u}",
        r.stk10, r.stk14, r.stk18, r.stk1c, r.stk20, r.stk28, r.stk40, r.task_ptr, r.task_state, r.task_mode,
        r.task_submode, r.frame, unsigned(r.reason));
}

void add_sreg_short(DebugText& t, const SregTraceRecord& r, bool first) {
  t.add("%s{\"seq\":%llu,\"frame\":%u,\"tcb\":\"0x%08X\",\"func\":\"0x%08X\",\"ra\":\"0x%08X\",\"sp\":\"0x%08X\","
        "\"s0\":\"0x%08X\",\"s1\":\"0x%08X\",\"s2\":\"0x%08X\",\"s3\":\"0x%08X\",\"prev_s0\":\"0x%08X\","
        "\"prev_s1\":\"0x%08X\",\"stk10\":\"0x%08X\",\"stk14\":\"0x%08X\",\"stk18\":\"0x%08X\",\"stk1c\":\"0x%08X\","
        "\"stk20\":\"0x%08X\",\"stk40\":\"0x%08X\",\"task_state\":\"0x%08X\",\"task_mode\":\"0x%08X\",\"reason\":%u}",
        first ? "" : ",", (unsigned long long)r.seq, r.frame, r.tcb, r.func, r.ra, r.sp, r.s[0], r.s[1], r.s[2],
        r.s[3], r.prev_s[0], r.prev_s[1], r.stk10, r.stk14, r.stk18, r.stk1c, r.stk20, r.stk40, r.task_state,
        r.task_mode, unsigned(r.reason));
}

// Frame window keys given as number text: [frame_lo, frame_hi] with defaults 0 and all-ones.
void frame_window(const char* line, uint32_t* lo, uint32_t* hi) {
  uint64_t v = 0;
  *lo = 0;
  *hi = 0xFFFFFFFFu;
  if (arg_auto(line, "frame_lo", &v)) *lo = uint32_t(v);
  if (arg_auto(line, "frame_hi", &v)) *hi = uint32_t(v);
}

}  // namespace

std::unique_ptr<DebugText> debug_text_or_oom(int id, size_t reserve, size_t stop) {
  std::unique_ptr<DebugText> t(new (std::nothrow) DebugText(0, stop));
  if (t) {
    try {
      t->s.reserve(reserve);
    } catch (const std::bad_alloc&) {
      t.reset();
    }
  }
  if (!t) reply_error(id, "oom");
  return t;
}

// ---- recorders ------------------------------------------------------------------------------------

void probe_trace_append(const ProbeTraceRecord& r) {
  ProbeTraceRecord& slot = s_probe[s_probe_total & (kProbeTraceRing - 1)];
  slot = r;
  slot.seq = s_probe_total++;
}

void sreg_trace_append(const SregTraceRecord& r) {
  if (!s_sreg.ring) return;
  SregTraceRecord& slot = s_sreg.ring[s_sreg.total & (kSregTraceRing - 1)];
  slot = r;
  slot.seq = s_sreg.total++;
}

void code_probes_start() {
  fntrace_ring_allocate();
  if (!s_focus.ring) s_focus.ring = static_cast<CallFocusRecord*>(std::calloc(kCallFocusRing, sizeof(CallFocusRecord)));
  if (!s_sreg.ring) s_sreg.ring = static_cast<SregTraceRecord*>(std::calloc(kSregTraceRing, sizeof(SregTraceRecord)));
  fn_call_rings_start();
}

// ---- call focus ---------------------------------------------------------------------------------

DEBUG_HANDLER(call_focus_reset) {
  (void)line;
  if (s_focus.ring)
    std::memset(s_focus.ring, 0, size_t(ring_held(s_focus.total, kCallFocusRing)) * sizeof(CallFocusRecord));
  s_focus.total = 0;
  reply_printf("{\"id\":%d,\"ok\":true}", id);
}

DEBUG_HANDLER(call_focus_stats) {
  (void)line;
  const uint64_t total = s_focus.total;
  reply_printf("{\"id\":%d,\"ok\":true,\"total\":%llu,\"capacity\":%u,\"oldest_seq\":%llu,\"newest_seq\":%llu}", id,
               (unsigned long long)total, kCallFocusRing,
               (unsigned long long)(total - ring_held(total, kCallFocusRing)), (unsigned long long)newest_of(total));
}

DEBUG_HANDLER(call_focus_dump) {
  if (!s_focus.ring) return reply_error(id, "call_focus not initialized");
  const uint64_t total = s_focus.total;
  const uint64_t avail = ring_held(total, kCallFocusRing);
  const uint64_t oldest = total - avail;
  uint64_t seq_lo = oldest, seq_hi = total, v = 0;
  if (arg_auto(line, "seq_lo", &v)) seq_lo = std::clamp<uint64_t>(v, oldest, total);
  if (arg_auto(line, "seq_hi", &v)) seq_hi = std::clamp<uint64_t>(v, oldest, total);
  uint32_t func_lo = 0, func_hi = 0xFFFFFFFFu, func = 0;
  if (arg_hex(line, "func", 32, &func)) {
    func_lo = func;
    func_hi = func + 1;
  } else {
    arg_hex(line, "func_lo", 32, &func_lo);
    arg_hex(line, "func_hi", 32, &func_hi);
  }
  uint32_t frame_lo = 0, frame_hi = 0xFFFFFFFFu;
  frame_window(line, &frame_lo, &frame_hi);
  const int count = clamp_count(arg_int(line, "count", 128), 1, 512);
  const bool newest = arg_int(line, "newest", 0) != 0;
  auto t = debug_text_or_oom(id, size_t(count) * 1280 + 256, size_t(count) * 1280 - 1024);
  if (!t) return;
  t->add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%llu,\"oldest\":%llu,\"seq_lo\":%llu,\"seq_hi\":%llu,"
         "\"entries\":[",
         id, (unsigned long long)total, (unsigned long long)avail, (unsigned long long)oldest,
         (unsigned long long)seq_lo, (unsigned long long)seq_hi);
  int emitted = 0;
  const uint64_t n = seq_hi > seq_lo ? seq_hi - seq_lo : 0;
  for (uint64_t i = 0; i < n && emitted < count && !t->full(); ++i) {
    const uint64_t s = newest ? seq_hi - 1 - i : seq_lo + i;
    const CallFocusRecord& r = s_focus.ring[s & (kCallFocusRing - 1)];
    if (r.seq != s || r.func < func_lo || r.func >= func_hi || r.frame < frame_lo || r.frame >= frame_hi) continue;
    add_focus_record(*t, r, emitted == 0);
    ++emitted;
  }
  t->add("],\"emitted\":%d}", emitted);
  reply_append(t->s.c_str());
}

// ---- call/return window -------------------------------------------------------------------------

DEBUG_HANDLER(callret_watch) {
  uint32_t lo = 0, hi = 0;
  const bool has_lo = arg_hex(line, "lo", 32, &lo);
  const bool has_hi = arg_hex(line, "hi", 32, &hi);
  if (arg_true(line, "disarm")) {
    callret_disarm();
    reply_printf("{\"id\":%d,\"ok\":true,\"armed\":false,\"lo\":\"0x00000000\",\"hi\":\"0x00000000\"}\n", id);
    return;
  }
  if (has_lo && has_hi) {
    // The interpreter compares the physical pc, so the window is kept physical.
    g_interp.jalr_lo = lo & kPhys;
    g_interp.jalr_hi = hi & kPhys;
    g_interp.jalr_seq = 0;
    reply_printf("{\"id\":%d,\"ok\":true,\"lo\":\"0x%08X\",\"hi\":\"0x%08X\",\"armed\":%s%s}\n", id, g_interp.jalr_lo,
                 g_interp.jalr_hi, armed_text(),
                 jalr_ring_window_valid() ? "" : ",\"note\":\"empty window (hi <= lo) - NOT recording\"");
    return;
  }
  if (has_lo && lo != 0) {
    reply_printf("{\"id\":%d,\"ok\":false,\"error\":\"lo without hi\",\"armed\":%s,\"lo\":\"0x%08X\",\"hi\":\"0x%08X\","
                 "\"note\":\"pass BOTH lo and hi (hi > lo) to arm, or disarm=true to stop; window left unchanged\"}\n",
                 id, armed_text(), g_interp.jalr_lo, g_interp.jalr_hi);
    return;
  }
  if (has_lo) {
    callret_disarm();
    reply_printf("{\"id\":%d,\"ok\":true,\"armed\":false,\"lo\":\"0x00000000\",\"hi\":\"0x00000000\","
                 "\"note\":\"disarmed (legacy lo=0 spelling; prefer disarm=true)\"}\n",
                 id);
    return;
  }
  const uint64_t total = g_interp.jalr_seq;
  const uint64_t n = ring_held(total, 64);
  const size_t size = size_t(n + 1) * 512;
  auto t = debug_text_or_oom(id, size, size - 600);
  if (!t) return;
  t->add("{\"id\":%d,\"ok\":true,\"armed\":%s,\"lo\":\"0x%08X\",\"hi\":\"0x%08X\",\"total\":%llu,\"entries\":[", id,
         armed_text(), g_interp.jalr_lo, g_interp.jalr_hi, (unsigned long long)total);
  for (uint64_t s = total - n; s < total && !t->full(); ++s) {
    const JalrRecord& r = g_interp.jalr_ring[s & 63];
    t->add("%s{\"cyc\":%llu,\"f\":%u,\"pc\":\"0x%08X\",\"tgt\":\"0x%08X\",\"path\":%u,\"sp_b\":\"0x%08X\","
           "\"ra_b\":\"0x%08X\",\"s0_b\":\"0x%08X\",\"s3_b\":\"0x%08X\",\"pc_a\":\"0x%08X\",\"ra_a\":\"0x%08X\","
           "\"sp_a\":\"0x%08X\",\"s0_a\":\"0x%08X\",\"s3_a\":\"0x%08X\",\"v0_a\":\"0x%08X\",\"bail\":%u,\"rfe\":%u,"
           "\"esc\":%u,\"in_exc\":%u,\"dstatic\":%llu,\"dblocks\":%llu,\"dexc\":%llu,\"last_func\":\"0x%08X\"}",
           s == total - n ? "" : ",", (unsigned long long)r.cyc, r.f, r.pc, r.tgt, r.path, r.sp_b, r.ra_b, r.s0_b,
           r.s3_b, r.pc_a, r.ra_a, r.sp_a, r.s0_a, r.s3_a, r.v0_a, r.bail, r.rfe, r.esc, r.in_exc,
           (unsigned long long)r.dstatic, (unsigned long long)r.dblocks, (unsigned long long)r.dexc, r.last_func);
  }
  t->add("]}");
  reply_append(t->s.c_str());
}

// ---- boundary probe -------------------------------------------------------------------------------

DEBUG_HANDLER(xprobe_watch) {
  char targets[512];
  if (arg_str(line, "targets", targets, sizeof targets)) xprobe_set_watch(targets);
  DebugText t(1024);
  const uint32_t n = xprobe_watch_count();
  t.add("{\"id\":%d,\"ok\":true,\"count\":%u,\"watching\":[", id, n);
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t a = 0;
    xprobe_watch_entry(i, &a);
    t.add("%s\"0x%08X\"", i ? "," : "", a);
  }
  t.add("]");
  if (n == 0)
    t.add(",\"note\":\"no targets watched - the xprobe watched dump will be empty regardless of what the game calls; "
          "pass targets=0x... to watch\"");
  t.add("}");
  reply_append(t.s.c_str());
}

DEBUG_HANDLER(xprobe_arm) {
  const uint32_t frame_trip = uint32_t(arg_int(line, "frame_trip", 0));
  const uint32_t stk_kb = uint32_t(arg_int(line, "stk_kb", 0));
  const uint32_t warmup = uint32_t(arg_int(line, "warmup", 0));
  xprobe_set_thresholds(frame_trip, stk_kb, warmup);
  reply_printf("{\"id\":%d,\"ok\":true,\"frame_trip\":%u,\"stk_kb\":%u,\"warmup\":%u}", id, frame_trip, stk_kb, warmup);
}

DEBUG_HANDLER(xprobe) {
  (void)line;
  std::unique_ptr<char[]> buf(new char[56000]);
  buf[0] = 0;
  xprobe_json(buf.get(), 56000);
  reply_printf("{\"id\":%d,\"ok\":true,\"xprobe\":%s}", id, buf[0] ? buf.get() : "null");
}

// ---- probe trace --------------------------------------------------------------------------------

DEBUG_HANDLER(probe_trace) {
  const uint64_t avail = ring_held(s_probe_total, kProbeTraceRing);
  const uint64_t count = std::min<uint64_t>(uint64_t(clamp_count(arg_int(line, "count", 200), 0, 65536)), avail);
  reply_printf("{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%llu,\"entries\":[", id,
               (unsigned long long)s_probe_total, (unsigned long long)avail);
  for (uint64_t s = s_probe_total - count; s < s_probe_total; ++s) {
    const ProbeTraceRecord& r = s_probe[s & (kProbeTraceRing - 1)];
    reply_printf("%s{\"seq\":%llu,\"pc\":\"0x%08X\",\"func\":\"0x%08X\",\"store_pc\":\"0x%08X\",\"byte_seq\":%u,"
                 "\"ra\":\"0x%08X\",\"sp\":\"0x%08X\",\"v0\":\"0x%08X\",\"v1\":\"0x%08X\",\"a0\":\"0x%08X\","
                 "\"a1\":\"0x%08X\",\"a2\":\"0x%08X\",\"a3\":\"0x%08X\",\"sr\":\"0x%08X\",\"epc\":\"0x%08X\","
                 "\"istat\":\"0x%08X\",\"imask\":\"0x%08X\",\"frame\":%u,\"in_exc\":%u}",
                 s == s_probe_total - count ? "" : ",", (unsigned long long)r.seq, r.pc, r.func, r.store_pc,
                 r.byte_seq, r.ra, r.sp, r.v0, r.v1, r.a0, r.a1, r.a2, r.a3, r.sr, r.epc, r.istat, r.imask, r.frame,
                 unsigned(r.in_exc));
  }
  reply_append("]}\n");
}

DEBUG_HANDLER(probe_clear) {
  (void)line;
  std::memset(s_probe, 0, sizeof s_probe);
  s_probe_total = 0;
  reply_printf("{\"id\":%d,\"ok\":true}", id);
}

// ---- function-entry trace -----------------------------------------------------------------------

DEBUG_HANDLER(fntrace_arm) {
  uint32_t target = 0;
  if (!arg_hex(line, "target", 32, &target)) return reply_error(id, "missing target");
  fntrace_filter_add(target);
  if (target == 0) return reply_printf("{\"id\":%d,\"ok\":true}", id);
  reply_printf("{\"id\":%d,\"ok\":true,\"target\":\"0x%08X\",\"armed\":%u}", id, target, fntrace_filter_count());
}

DEBUG_HANDLER(fntrace_arm_clear) {
  (void)line;
  fntrace_filter_clear();
  reply_printf("{\"id\":%d,\"ok\":true}", id);
}

DEBUG_HANDLER(fntrace_armed) {
  (void)line;
  DebugText t(1024);
  const uint32_t n = fntrace_filter_count();
  t.add("{\"id\":%d,\"ok\":true,\"count\":%u,\"targets\":[", id, n);
  for (uint32_t i = 0; i < n; ++i) t.add("%s\"0x%08X\"", i ? "," : "", fntrace_filter_entry(i));
  t.add("]}");
  reply_append(t.s.c_str());
}

DEBUG_HANDLER(fntrace_clear) {
  (void)line;
  fn_entry_ring_reset();
  reply_printf("{\"id\":%d,\"ok\":true}", id);
}

DEBUG_HANDLER(fntrace_dump) {
  const FnTraceRecord* ring = g_fn_entry.trace;
  const uint64_t total = ring ? g_fn_entry.trace_seq : 0;
  const uint64_t avail = ring_held(total, kFnTraceRing);
  const uint64_t oldest = total - avail;
  uint32_t target_lo = 0, target_hi = 0xFFFFFFFFu;
  arg_hex(line, "target_lo", 32, &target_lo);
  arg_hex(line, "target_hi", 32, &target_hi);
  uint64_t v = 0, seq_lo = 0, seq_hi = 0;
  const bool has_lo = arg_auto(line, "seq_lo", &v);
  if (has_lo) seq_lo = v;
  const bool has_hi = arg_auto(line, "seq_hi", &v);
  if (has_hi) seq_hi = v;
  const bool by_seq = has_lo || has_hi;
  if (by_seq) {
    seq_hi = (seq_hi >= 1 && seq_hi <= total) ? seq_hi : total;
    seq_lo = std::min(std::max(seq_lo, oldest), seq_hi);
  }
  const int count = clamp_count(arg_int(line, "count", 256), 1, int(kFnTraceRing));
  auto t = debug_text_or_oom(id, 4194304, 4194049);
  if (!t) return;
  t->add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%llu,\"seq_lo\":%llu,\"seq_hi\":%llu,"
         "\"target_lo\":\"0x%08X\",\"target_hi\":\"0x%08X\",\"armed\":%u,\"entries\":[",
         id, (unsigned long long)total, (unsigned long long)avail, (unsigned long long)seq_lo,
         (unsigned long long)seq_hi, target_lo, target_hi, fntrace_filter_count());
  int emitted = 0;
  const uint64_t n = by_seq ? seq_hi - seq_lo : avail;
  for (uint64_t i = 0; i < n && emitted < count && !t->full(); ++i) {
    const uint64_t s = by_seq ? seq_lo + i : total - 1 - i;
    const FnTraceRecord& r = ring[s & (kFnTraceRing - 1)];
    if (r.addr < target_lo || r.addr >= target_hi) continue;
    t->add("%s{\"seq\":%llu,\"target\":\"0x%08X\",\"ra\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\","
           "\"a2\":\"0x%08X\",\"a3\":\"0x%08X\",\"s3\":\"0x%08X\",\"sp\":\"0x%08X\",\"frame\":%u}",
           emitted ? "," : "", (unsigned long long)s, r.addr, r.ra, r.a0, r.a1, r.a2, r.a3, r.s3, r.sp, r.frame);
    ++emitted;
  }
  t->add("],\"emitted\":%d}\n", emitted);
  reply_append(t->s.c_str());
}

// ---- stack-register trace -----------------------------------------------------------------------

DEBUG_HANDLER(sreg_trace_stats) {
  (void)line;
  reply_printf("{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%llu,\"capacity\":%u}", id,
               (unsigned long long)s_sreg.total, (unsigned long long)ring_held(s_sreg.total, kSregTraceRing),
               kSregTraceRing);
}

DEBUG_HANDLER(sreg_trace_clear) {
  (void)line;
  if (s_sreg.ring)
    std::memset(s_sreg.ring, 0, size_t(ring_held(s_sreg.total, kSregTraceRing)) * sizeof(SregTraceRecord));
  std::memset(s_sreg.per_thread, 0, sizeof s_sreg.per_thread);
  s_sreg.total = 0;
  reply_printf("{\"id\":%d,\"ok\":true}", id);
}

DEBUG_HANDLER(sreg_trace_dump) {
  const int count = clamp_count(arg_int(line, "count", 256), 1, 4096);
  const bool newest = arg_int(line, "newest", 0) != 0;
  const uint64_t total = s_sreg.ring ? s_sreg.total : 0;
  const uint64_t avail = ring_held(total, kSregTraceRing);
  const uint64_t oldest = total - avail;
  uint32_t tcb = 0, func_lo = 0, func_hi = 0xFFFFFFFFu, frame_lo = 0, frame_hi = 0xFFFFFFFFu;
  const bool has_tcb = arg_hex(line, "tcb", 32, &tcb);
  arg_hex(line, "func_lo", 32, &func_lo);
  arg_hex(line, "func_hi", 32, &func_hi);
  frame_window(line, &frame_lo, &frame_hi);
  const bool filtered = has_tcb || func_lo || frame_lo || func_hi != 0xFFFFFFFFu || frame_hi != 0xFFFFFFFFu;
  uint64_t v = 0, start;
  if (arg_auto(line, "seq_lo", &v)) start = std::clamp<uint64_t>(v, oldest, total);
  else if (filtered) start = oldest;
  else start = std::max<uint64_t>(oldest, total > uint64_t(count) ? total - uint64_t(count) : 0);
  auto t = debug_text_or_oom(id, size_t(count) * 1024 + 256, size_t(count) * 1024 - 768);
  if (!t) return;
  t->add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%llu,\"oldest_seq\":%llu,\"entries\":[", id,
         (unsigned long long)total, (unsigned long long)avail, (unsigned long long)oldest);
  int emitted = 0;
  const uint64_t n = total - start;
  for (uint64_t i = 0; i < n && emitted < count && !t->full(); ++i) {
    const uint64_t s = newest ? total - 1 - i : start + i;
    const SregTraceRecord& r = s_sreg.ring[s & (kSregTraceRing - 1)];
    if (!sreg_filtered(r, s, has_tcb, tcb) || r.func < func_lo || r.func >= func_hi || r.frame < frame_lo ||
        r.frame > frame_hi)
      continue;
    add_sreg_full(*t, r, emitted == 0);
    ++emitted;
  }
  t->add("],\"emitted\":%d}", emitted);
  reply_append(t->s.c_str());
}

DEBUG_HANDLER(sreg_trace_find) {
  const uint64_t total = s_sreg.ring ? s_sreg.total : 0;
  if (total == 0) return reply_printf("{\"id\":%d,\"ok\":true,\"found\":false,\"total\":0,\"entries\":[]}", id);
  const uint64_t avail = ring_held(total, kSregTraceRing);
  const uint64_t oldest = total - avail;
  const uint64_t window = uint64_t(clamp_count(arg_int(line, "window", 24), 0, 80));
  uint32_t tcb = 0, frame_lo = 0, frame_hi = 0xFFFFFFFFu;
  const bool has_tcb = arg_hex(line, "tcb", 32, &tcb);
  frame_window(line, &frame_lo, &frame_hi);
  const bool zero = arg_int(line, "zero", 1) != 0;
  const bool yield_only = arg_int(line, "yield_only", 1) != 0;
  const bool newest = arg_int(line, "newest", 0) != 0;
  const size_t size = size_t(2 * window + 1) * 640 + 512;
  auto t = debug_text_or_oom(id, size, size_t(2 * window + 1) * 640 - 128);
  if (!t) return;
  bool found = false;
  uint64_t m = 0;
  for (uint64_t i = 0; i < avail && !found; ++i) {
    const uint64_t s = newest ? total - 1 - i : oldest + i;
    const SregTraceRecord& r = s_sreg.ring[s & (kSregTraceRing - 1)];
    if (!sreg_filtered(r, s, has_tcb, tcb) || r.frame < frame_lo || r.frame > frame_hi) continue;
    if (yield_only && r.func != 0x800223E0u && r.func != 0x800171D4u && r.func != 0x8005B40Cu) continue;
    if (zero && r.s[0] != 0) continue;
    found = true;
    m = s;
  }
  t->add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%llu,\"oldest_seq\":%llu,\"found\":%s", id,
         (unsigned long long)total, (unsigned long long)avail, (unsigned long long)oldest, found ? "true" : "false");
  if (!found) {
    t->add(",\"entries\":[]}");
    reply_append(t->s.c_str());
    return;
  }
  const SregTraceRecord& hit = s_sreg.ring[m & (kSregTraceRing - 1)];
  t->add(",\"match_seq\":%llu,\"match_frame\":%u,\"entries\":[", (unsigned long long)m, hit.frame);
  const uint64_t from = window < m ? std::max(oldest, m - window) : oldest;
  const uint64_t to = std::min(total, m + window + 1);
  bool first = true;
  for (uint64_t s = from; s < to && !t->full(); ++s) {
    const SregTraceRecord& r = s_sreg.ring[s & (kSregTraceRing - 1)];
    if (!sreg_filtered(r, s, has_tcb, tcb)) continue;
    add_sreg_short(*t, r, first);
    first = false;
  }
  t->add("]}");
  reply_append(t->s.c_str());
}

// ---- function-entry and stack-switch rings of the entry hook ------------------------------------

DEBUG_HANDLER(disp_ring) {
  const uint64_t total = g_fn_entry.entry_seq;
  const uint64_t n = std::min<uint64_t>(uint64_t(clamp_count(arg_int(line, "count", 64), 1, int(kFnEntryRing))), total);
  const size_t size = size_t(n) * 130 + 256;
  auto t = debug_text_or_oom(id, size, size - 130);
  if (!t) return;
  t->add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"entries\":[", id, (unsigned long long)total);
  for (uint64_t s = total - n; s < total && !t->full(); ++s) {
    const FnEntryRecord& r = g_fn_entry.entry_ring[s & (kFnEntryRing - 1)];
    t->add("%s{\"seq\":%llu,\"cycle\":%llu,\"target\":\"0x%08X\",\"ra\":\"0x%08X\",\"sp\":\"0x%08X\"}",
           s == total - n ? "" : ",", (unsigned long long)s, (unsigned long long)r.cycle, r.addr, r.ra, r.sp);
  }
  t->add("]}");
  reply_append(t->s.c_str());
}

DEBUG_HANDLER(sp_ring) {
  const uint64_t total = g_fn_entry.stack_seq;
  const uint64_t n =
      std::min<uint64_t>(uint64_t(clamp_count(arg_int(line, "count", 64), 1, int(kStackSwitchRing))), total);
  const size_t size = size_t(n) * 200 + 256;
  auto t = debug_text_or_oom(id, size, size - 200);
  if (!t) return;
  t->add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"entries\":[", id, (unsigned long long)total);
  for (uint64_t s = total - n; s < total && !t->full(); ++s) {
    const StackSwitchRecord& r = g_fn_entry.stack_ring[s & (kStackSwitchRing - 1)];
    t->add("%s{\"seq\":%llu,\"cycle\":%llu,\"frame\":%u,\"prev_sp\":\"0x%08X\",\"new_sp\":\"0x%08X\","
           "\"target\":\"0x%08X\",\"ra\":\"0x%08X\",\"tcb\":\"0x%08X\"}",
           s == total - n ? "" : ",", (unsigned long long)r.seq, (unsigned long long)r.cycle, r.frame, r.prev_sp,
           r.new_sp, r.addr, r.ra, r.pcb_word);
  }
  t->add("]}");
  reply_append(t->s.c_str());
}
