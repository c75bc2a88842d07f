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
#include "debug/json_fields.h"
#include "debug/request.h"
#include "debug/server.h"

namespace {

// Keeps the low 29 bits, which removes the MIPS segment: 0x80012340 and 0xA0012340 both become
// 0x00012340.
constexpr uint32_t kPhys = 0x1FFFFFFFu;

// The ring is null until code_probes_start allocates it. total counts records since the last
// reset, and the record numbered s sits at s & (kCallFocusRing - 1), so the size must be a power
// of two.
struct CallFocusRing {
  CallFocusRecord* ring = nullptr;
  uint64_t total = 0;
};
CallFocusRing s_focus;

// A static array, so unlike the allocated rings it exists from program start and its readers need
// no null test.
ProbeTraceRecord s_probe[kProbeTraceRing];
uint64_t s_probe_total;

// sreg_trace_append counts a record only when the ring exists, so a total above zero implies an
// allocated ring. sreg_trace_clear resets all but the pointer.
struct SregRing {
  SregTraceRecord* ring = nullptr;
  uint64_t total = 0;
  uint8_t per_thread[1280] = {};
};
SregRing s_sreg;

// With no records the answer is 0, because total - 1 would wrap to the largest 64-bit number.
uint64_t newest_of(uint64_t total) { return total ? total - 1 : 0; }


// The caller passes first as "nothing printed yet", so filtered-out records don't leave a stray
// comma. call_focus_dump budgets 1280 bytes for one record, a figure to revisit when fields are
// added.
void add_focus_record(DebugText& t, const CallFocusRecord& r, bool first) {
  JsonFields(t.s).add("%s{", first ? "" : ",").u64("seq", r.seq).hex("func", r.func, 8).hex("ra", r.ra, 8)
      .hex("pc", r.pc, 8).u("frame", r.frame).hex("sp", r.sp, 8).hex("v0", r.v0, 8).hex("v1", r.v1, 8)
      .hex("a0", r.a0, 8).hex("a1", r.a1, 8).hex("a2", r.a2, 8).hex("a3", r.a3, 8).hex("t0", r.t0, 8).hex("t1", r.t1, 8)
      .hex("s0", r.s0, 8).hex("s1", r.s1, 8).hex("s2", r.s2, 8).hex("s3", r.s3, 8).hex("stk10", r.stk10, 8)
      .hex("stk14", r.stk14, 8).hex("stk18", r.stk18, 8).hex("stk20", r.stk20, 8).hex("stk40", r.stk40, 8)
      .hex("obj", r.obj, 8).raw(",");
  JsonFields(t.s).hex("obj10", r.obj10, 8).hex("obj14", r.obj14, 8).hex("obj18", r.obj18, 8).hex("obj30", r.obj30, 8)
      .u("obj30_0", r.obj30_0).u("obj30_1", r.obj30_1).u("obj34", r.obj34).u("obj35", r.obj35).u("obj36", r.obj36)
      .u("obj37", r.obj37).u("obj38", r.obj38).u("obj3c", r.obj3c).u("obj40", r.obj40).u("obj44", r.obj44)
      .u("obj45", r.obj45).u("obj46", r.obj46).u("obj49", r.obj49).u("obj4a", r.obj4a).u("obj50", r.obj50)
      .u("obje0", r.obje0).u("obje3", r.obje3).u("obje4", r.obje4).u("obje5", r.obje5).u("obje6", r.obje6)
      .u("obje8", r.obje8).u("obje9", r.obje9).u("objea", r.objea).raw("}");
}

// A key holding a JSON true or a nonzero number.
bool arg_true(const char* line, const char* key) {
  // The word true is compared before the number is parsed because it isn't one. So "true" and "2"
  // both count as set, while "0", an absent key and other words do not.
  char text[32];
  if (!arg_str(line, key, text, sizeof text)) return false;
  if (std::strcmp(text, "true") == 0) return true;
  uint64_t v = 0;
  return arg_auto(line, key, &v) && v != 0;
}

// Equal bounds make the window empty, which is the disarmed state; there is no separate flag.
// Zeroing the sequence also makes the next query list no old records.
void callret_disarm() {
  g_interp.jalr_lo = g_interp.jalr_hi = 0;
  g_interp.jalr_seq = 0;
}

// Gives a JSON literal worked out from the window itself, so a reply can't claim to be armed while
// the bounds are empty.
const char* armed_text() { return jalr_ring_window_valid() ? "true" : "false"; }

// True means the record is kept. The seq test rejects a slot that holds a different record than
// the one expected at s, and the thread test applies only when a tcb was given, so 0 can be
// searched for too.
bool sreg_filtered(const SregTraceRecord& r, uint64_t s, bool has_tcb, uint32_t tcb) {
  return r.seq == s && (!has_tcb || r.tcb == tcb);
}

// The long form, used by sreg_trace_dump, which budgets 1024 bytes for each record. The register
// groups are arrays in the record, so they are written by loops with the index in the key name.
void add_sreg_full(DebugText& t, const SregTraceRecord& r, bool first) {
  JsonFields(t.s).add("%s{", first ? "" : ",").u64("seq", r.seq).hex("tcb", r.tcb, 8).hex("func", r.func, 8)
      .hex("ra", r.ra, 8).hex("sp", r.sp, 8);
  for (int i = 0; i < 8; ++i) t.add(",\"s%d\":\"0x%08X\"", i, r.s[i]);
  for (int i = 0; i < 4; ++i) t.add(",\"prev_s%d\":\"0x%08X\"", i, r.prev_s[i]);
  for (int i = 0; i < 4; ++i) t.add(",\"a%d\":\"0x%08X\"", i, r.a[i]);
  JsonFields(t.s).hex("stk10", r.stk10, 8).hex("stk14", r.stk14, 8).hex("stk18", r.stk18, 8).hex("stk1c", r.stk1c, 8)
      .hex("stk20", r.stk20, 8).hex("stk28", r.stk28, 8).hex("stk40", r.stk40, 8).hex("task_ptr", r.task_ptr, 8)
      .hex("task_state", r.task_state, 8).hex("task_mode", r.task_mode, 8).hex("task_submode", r.task_submode, 8)
      .u("frame", r.frame).u("reason", unsigned(r.reason)).raw("}");
}

// The short form for sreg_trace_find, which budgets 640 bytes. It leaves out s4 to s7, the a
// registers and some of the task fields, so up to 161 neighbouring records stay readable.
void add_sreg_short(DebugText& t, const SregTraceRecord& r, bool first) {
  JsonFields(t.s).add("%s{", first ? "" : ",").u64("seq", r.seq).u("frame", r.frame).hex("tcb", r.tcb, 8)
      .hex("func", r.func, 8).hex("ra", r.ra, 8).hex("sp", r.sp, 8).hex("s0", r.s[0], 8).hex("s1", r.s[1], 8)
      .hex("s2", r.s[2], 8).hex("s3", r.s[3], 8).hex("prev_s0", r.prev_s[0], 8).hex("prev_s1", r.prev_s[1], 8)
      .hex("stk10", r.stk10, 8).hex("stk14", r.stk14, 8).hex("stk18", r.stk18, 8).hex("stk1c", r.stk1c, 8)
      .hex("stk20", r.stk20, 8).hex("stk40", r.stk40, 8).hex("task_state", r.task_state, 8)
      .hex("task_mode", r.task_mode, 8).u("reason", unsigned(r.reason)).raw("}");
}

// Frame window keys given as number text: [frame_lo, frame_hi] with defaults 0 and all-ones.
void frame_window(const char* line, uint32_t* lo, uint32_t* hi) {
  // Each bound is replaced only when its key parses, so a request may limit one side and leave the
  // other open.
  uint64_t v = 0;
  *lo = 0;
  *hi = 0xFFFFFFFFu;
  if (arg_auto(line, "frame_lo", &v)) *lo = uint32_t(v);
  if (arg_auto(line, "frame_hi", &v)) *hi = uint32_t(v);
}

}  // namespace

// A null result means the "oom" error has already been sent, and the caller must return without
// replying again. Callers that loop on full() pass a stop mark below the reserve; those that pass
// 0 limit the size themselves.
std::unique_ptr<DebugText> debug_text_or_oom(int id, size_t reserve, size_t stop) {
  // Built with an empty reserve so that the large allocation happens in the try block below, where
  // its failure can be caught.
  std::unique_ptr<DebugText> t(new (std::nothrow) DebugText(0, stop));
  if (t) {
    // The nothrow form of new covers only the object. Growing the string reports failure by
    // exception, which is turned into the same null result here.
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
  // The slot index is the running total under a mask, so once the ring is full each new record
  // replaces the oldest.
  ProbeTraceRecord& slot = s_probe[s_probe_total & (kProbeTraceRing - 1)];
  slot = r;
  // The number is written after the copy, which would otherwise overwrite it with the caller's
  // seq. The first record gets 0 and leaves the total at 1.
  slot.seq = s_probe_total++;
}

void sreg_trace_append(const SregTraceRecord& r) {
  // Records that arrive before code_probes_start, or after a failed allocation, are dropped
  // without being counted, so total keeps matching the ring's contents.
  if (!s_sreg.ring) return;
  SregTraceRecord& slot = s_sreg.ring[s_sreg.total & (kSregTraceRing - 1)];
  slot = r;
  // The seq stored here is what sreg_filtered later compares with the position, so it has to equal
  // the total used to choose the slot.
  slot.seq = s_sreg.total++;
}

void code_probes_start() {
  fntrace_ring_allocate();
  // The null tests let this be called again without losing records or leaking a ring. If calloc
  // fails the pointer stays null, and the handlers and the appender test for that.
  if (!s_focus.ring) s_focus.ring = static_cast<CallFocusRecord*>(std::calloc(kCallFocusRing, sizeof(CallFocusRecord)));
  if (!s_sreg.ring) s_sreg.ring = static_cast<SregTraceRecord*>(std::calloc(kSregTraceRing, sizeof(SregTraceRecord)));
  fn_call_rings_start();
}

// ---- call focus ---------------------------------------------------------------------------------

DEBUG_HANDLER(call_focus_reset) {
  (void)line;
  // Wiping comes before total is zeroed, since total tells how many slots were used. After 10
  // records only 10 slots are cleared; after a wrap the whole ring is.
  if (s_focus.ring)
    std::memset(s_focus.ring, 0, size_t(ring_held(s_focus.total, kCallFocusRing)) * sizeof(CallFocusRecord));
  s_focus.total = 0;
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).raw("}"));
}

DEBUG_HANDLER(call_focus_stats) {
  (void)line;
  const uint64_t total = s_focus.total;
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).u64("total", total).u("capacity", kCallFocusRing)
      .u64("oldest_seq", (unsigned long long)(total - ring_held(total, kCallFocusRing)))
      .u64("newest_seq", newest_of(total)).raw("}"));
}

DEBUG_HANDLER(call_focus_dump) {
  // Separates a ring that does not exist from one that is merely empty, which gets a normal reply
  // with no entries.
  if (!s_focus.ring) return reply_error(id, "call_focus not initialized");
  const uint64_t total = s_focus.total;
  const uint64_t avail = ring_held(total, kCallFocusRing);
  const uint64_t oldest = total - avail;
  uint64_t seq_lo = oldest, seq_hi = total, v = 0;
  // Both bounds are forced into the range of records held, so the reply's seq_lo and seq_hi show
  // the window really searched and not the one requested.
  if (arg_auto(line, "seq_lo", &v)) seq_lo = std::clamp<uint64_t>(v, oldest, total);
  if (arg_auto(line, "seq_hi", &v)) seq_hi = std::clamp<uint64_t>(v, oldest, total);
  uint32_t func_lo = 0, func_hi = 0xFFFFFFFFu, func = 0;
  // A single func is turned into the half-open range [func, func + 1), so one test in the loop
  // serves both spellings. When func is given, func_lo and func_hi are not read.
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
  // Room for count records of 1280 bytes, with the stop mark 1024 bytes under that. The default
  // count of 128 reserves 164096 bytes and stops at 162816.
  auto t = debug_text_or_oom(id, size_t(count) * 1280 + 256, size_t(count) * 1280 - 1024);
  if (!t) return;
  JsonFields(t->s).raw("{").i("id", id).flag("ok", true).u64("total", total).u64("available", avail)
      .u64("oldest", oldest).u64("seq_lo", seq_lo).u64("seq_hi", seq_hi).list("entries");
  int emitted = 0;
  // A crossed window gives 0 here; the unsigned subtraction alone would wrap and make the loop run
  // almost without end.
  const uint64_t n = seq_hi > seq_lo ? seq_hi - seq_lo : 0;
  for (uint64_t i = 0; i < n && emitted < count && !t->full(); ++i) {
    // The index counts steps, and the position follows from the direction. For seq_lo 10 and
    // seq_hi 14, newest visits 13, 12, 11, 10 and the default visits 10 to 13, so count cuts off
    // opposite ends.
    const uint64_t s = newest ? seq_hi - 1 - i : seq_lo + i;
    const CallFocusRecord& r = s_focus.ring[s & (kCallFocusRing - 1)];
    if (r.seq != s || r.func < func_lo || r.func >= func_hi || r.frame < frame_lo || r.frame >= frame_hi) continue;
    add_focus_record(*t, r, emitted == 0);
    ++emitted;
  }
  JsonFields(t->s).raw("]").i("emitted", emitted).raw("}");
  reply_append(t->s.c_str());
}

// ---- call/return window -------------------------------------------------------------------------

DEBUG_HANDLER(callret_watch) {
  uint32_t lo = 0, hi = 0;
  // Whether each key was present is kept apart from its value, because lo=0 has a meaning of its
  // own below. The cases are tested in order: disarm, both bounds, lo alone, and then the query.
  const bool has_lo = arg_hex(line, "lo", 32, &lo);
  const bool has_hi = arg_hex(line, "hi", 32, &hi);
  // Tested first, so disarm wins even when the same request carries a window.
  if (arg_true(line, "disarm")) {
    callret_disarm();
    reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).flag("armed", false).str("lo", "0x00000000")
        .str("hi", "0x00000000").raw("}\n"));
    return;
  }
  if (has_lo && has_hi) {
    // The interpreter compares the physical pc, so the window is kept physical.
    g_interp.jalr_lo = lo & kPhys;
    // An empty window is stored too and not refused; the reply then shows armed as false with a
    // note. For 0x80010000 to 0x80020000 the stored window is 0x00010000 to 0x00020000.
    g_interp.jalr_hi = hi & kPhys;
    // Restarts the numbering so a later query lists only calls recorded under the new window.
    g_interp.jalr_seq = 0;
    reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).hex("lo", g_interp.jalr_lo, 8)
        .hex("hi", g_interp.jalr_hi, 8).json("armed", armed_text())
        .add("%s}\n", jalr_ring_window_valid() ? "" : ",\"note\":\"empty window (hi <= lo) - NOT recording\""));
    return;
  }
  // A nonzero lo alone is refused and the current window keeps recording; the reply shows that
  // window so the client can see what is still in force.
  if (has_lo && lo != 0) {
    reply_json(JsonFields().raw("{").i("id", id).flag("ok", false).str("error", "lo without hi")
        .json("armed", armed_text()).hex("lo", g_interp.jalr_lo, 8).hex("hi", g_interp.jalr_hi, 8)
        .str("note", "pass BOTH lo and hi (hi > lo) to arm, or disarm=true to stop; window left unchanged").raw("}\n"));
    return;
  }
  if (has_lo) {
    callret_disarm();
    reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).flag("armed", false).str("lo", "0x00000000")
        .str("hi", "0x00000000").str("note", "disarmed (legacy lo=0 spelling; prefer disarm=true)").raw("}\n"));
    return;
  }
  // Reached with neither key, and also with hi alone, which is ignored. This path only reads, so
  // it can be polled while recording continues.
  const uint64_t total = g_interp.jalr_seq;
  // The 64 is the ring's size and belongs with the mask of 63 below; the two must change together.
  // After 100 calls the listing covers 36 to 99.
  const uint64_t n = ring_held(total, 64);
  const size_t size = size_t(n + 1) * 512;
  auto t = debug_text_or_oom(id, size, size - 600);
  if (!t) return;
  JsonFields(t->s).raw("{").i("id", id).flag("ok", true).json("armed", armed_text()).hex("lo", g_interp.jalr_lo, 8)
      .hex("hi", g_interp.jalr_hi, 8).u64("total", total).list("entries");
  for (uint64_t s = total - n; s < total && !t->full(); ++s) {
    const JalrRecord& r = g_interp.jalr_ring[s & 63];
    JsonFields(t->s).add("%s{", s == total - n ? "" : ",").u64("cyc", r.cyc).u("f", r.f).hex("pc", r.pc, 8)
        .hex("tgt", r.tgt, 8).u("path", r.path).hex("sp_b", r.sp_b, 8).hex("ra_b", r.ra_b, 8).hex("s0_b", r.s0_b, 8)
        .hex("s3_b", r.s3_b, 8).hex("pc_a", r.pc_a, 8).hex("ra_a", r.ra_a, 8).hex("sp_a", r.sp_a, 8)
        .hex("s0_a", r.s0_a, 8).hex("s3_a", r.s3_a, 8).hex("v0_a", r.v0_a, 8).u("bail", r.bail).u("rfe", r.rfe)
        .u("esc", r.esc).u("in_exc", r.in_exc).u64("dstatic", r.dstatic).u64("dblocks", r.dblocks).u64("dexc", r.dexc)
        .hex("last_func", r.last_func, 8).raw("}");
  }
  t->add("]}");
  reply_append(t->s.c_str());
}

// ---- boundary probe -------------------------------------------------------------------------------

DEBUG_HANDLER(xprobe_watch) {
  char targets[512];
  // Without the key the watch list is left alone, and the rest of the handler reports it, so the
  // same command both sets and queries.
  if (arg_str(line, "targets", targets, sizeof targets)) xprobe_set_watch(targets);
  DebugText t(1024);
  // Read after the update, so the count and the addresses are those now being watched, as taken
  // from the list and not from the request text.
  const uint32_t n = xprobe_watch_count();
  JsonFields(t.s).raw("{").i("id", id).flag("ok", true).u("count", n).list("watching");
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t a = 0;
    xprobe_watch_entry(i, &a);
    t.add("%s\"0x%08X\"", i ? "," : "", a);
  }
  t.add("]");
  if (n == 0)
    JsonFields(t.s)
        .str("note", "no targets watched - the xprobe watched dump will be empty regardless of what the game calls; "
                     "pass targets=0x... to watch"
        );
  t.add("}");
  reply_append(t.s.c_str());
}

DEBUG_HANDLER(xprobe_arm) {
  const uint32_t frame_trip = uint32_t(arg_int(line, "frame_trip", 0));
  const uint32_t stk_kb = uint32_t(arg_int(line, "stk_kb", 0));
  const uint32_t warmup = uint32_t(arg_int(line, "warmup", 0));
  // All three thresholds are passed on every call, and an omitted key counts as 0. To change one
  // of them, a client has to send the other two again.
  xprobe_set_thresholds(frame_trip, stk_kb, warmup);
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).u("frame_trip", frame_trip).u("stk_kb", stk_kb)
      .u("warmup", warmup).raw("}"));
}

DEBUG_HANDLER(xprobe) {
  (void)line;
  std::unique_ptr<char[]> buf(new char[56000]);
  // Starts as an empty string, so if xprobe_json writes nothing the field becomes null and the
  // object stays valid JSON.
  buf[0] = 0;
  xprobe_json(buf.get(), 56000);
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).json("xprobe", buf[0] ? buf.get() : "null").raw("}"));
}

// ---- probe trace --------------------------------------------------------------------------------

DEBUG_HANDLER(probe_trace) {
  const uint64_t avail = ring_held(s_probe_total, kProbeTraceRing);
  // Limited to the records held, so s_probe_total - count can't wrap. A count of 0 is allowed and
  // gives only the totals with an empty array.
  const uint64_t count = std::min<uint64_t>(uint64_t(clamp_count(arg_int(line, "count", 200), 0, 65536)), avail);
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).u64("total", s_probe_total).u64("available", avail)
      .list("entries"));
  // Each record is sent as its own piece of the reply instead of being gathered in one large text,
  // so this command needs no buffer sized for up to 65536 records.
  for (uint64_t s = s_probe_total - count; s < s_probe_total; ++s) {
    const ProbeTraceRecord& r = s_probe[s & (kProbeTraceRing - 1)];
    reply_json(JsonFields().add("%s{", s == s_probe_total - count ? "" : ",").u64("seq", r.seq).hex("pc", r.pc, 8)
        .hex("func", r.func, 8).hex("store_pc", r.store_pc, 8).u("byte_seq", r.byte_seq).hex("ra", r.ra, 8)
        .hex("sp", r.sp, 8).hex("v0", r.v0, 8).hex("v1", r.v1, 8).hex("a0", r.a0, 8).hex("a1", r.a1, 8)
        .hex("a2", r.a2, 8).hex("a3", r.a3, 8).hex("sr", r.sr, 8).hex("epc", r.epc, 8).hex("istat", r.istat, 8)
        .hex("imask", r.imask, 8).u("frame", r.frame).u("in_exc", unsigned(r.in_exc)).raw("}"));
  }
  // Closes the array and object opened by the first piece. It has to be sent even when the loop
  // printed nothing.
  reply_append("]}\n");
}

DEBUG_HANDLER(probe_clear) {
  (void)line;
  // The whole array is wiped, not just the used part, and the total goes back to 0 so that
  // numbering starts again.
  std::memset(s_probe, 0, sizeof s_probe);
  s_probe_total = 0;
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).raw("}"));
}

// ---- function-entry trace -----------------------------------------------------------------------

DEBUG_HANDLER(fntrace_arm) {
  uint32_t target = 0;
  if (!arg_hex(line, "target", 32, &target)) return reply_error(id, "missing target");
  // The filter is changed before the reply is made, so "armed" counts the list after the addition.
  // A target of 0 is passed on as well, but its reply has neither the target nor the count.
  fntrace_filter_add(target);
  if (target == 0) return reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).raw("}"));
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).hex("target", target, 8)
      .u("armed", fntrace_filter_count()).raw("}"));
}

DEBUG_HANDLER(fntrace_arm_clear) {
  (void)line;
  fntrace_filter_clear();
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).raw("}"));
}

DEBUG_HANDLER(fntrace_armed) {
  (void)line;
  DebugText t(1024);
  const uint32_t n = fntrace_filter_count();
  JsonFields(t.s).raw("{").i("id", id).flag("ok", true).u("count", n).list("targets");
  for (uint32_t i = 0; i < n; ++i) t.add("%s\"0x%08X\"", i ? "," : "", fntrace_filter_entry(i));
  t.add("]}");
  reply_append(t.s.c_str());
}

DEBUG_HANDLER(fntrace_clear) {
  (void)line;
  fn_entry_ring_reset();
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).raw("}"));
}

DEBUG_HANDLER(fntrace_dump) {
  const FnTraceRecord* ring = g_fn_entry.trace;
  // A missing ring is treated as an empty one: total 0 makes every range below empty, so the null
  // pointer is not indexed.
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
  // Either sequence key selects the ordered mode, which runs oldest to newest. With neither, the
  // listing runs from the newest record back, and the reply shows both bounds as 0.
  const bool by_seq = has_lo || has_hi;
  if (by_seq) {
    // A seq_hi that is absent, 0 or beyond the end means "up to the newest". With 1000 records and
    // only seq_lo=900, the window is 900 to 1000.
    seq_hi = (seq_hi >= 1 && seq_hi <= total) ? seq_hi : total;
    // Raised to the oldest record held and then capped at seq_hi. The cap matters when the whole
    // request lies before the oldest record: the window becomes empty and seq_hi - seq_lo doesn't
    // wrap.
    seq_lo = std::min(std::max(seq_lo, oldest), seq_hi);
  }
  const int count = clamp_count(arg_int(line, "count", 256), 1, int(kFnTraceRing));
  // Fixed at 4 MiB whatever the count, with the stop mark 255 bytes lower. A large count can
  // therefore end early, which shows as an emitted value below it.
  auto t = debug_text_or_oom(id, 4194304, 4194049);
  if (!t) return;
  JsonFields(t->s).raw("{").i("id", id).flag("ok", true).u64("total", total).u64("available", avail)
      .u64("seq_lo", seq_lo).u64("seq_hi", seq_hi).hex("target_lo", target_lo, 8).hex("target_hi", target_hi, 8)
      .u("armed", fntrace_filter_count()).list("entries");
  int emitted = 0;
  const uint64_t n = by_seq ? seq_hi - seq_lo : avail;
  for (uint64_t i = 0; i < n && emitted < count && !t->full(); ++i) {
    const uint64_t s = by_seq ? seq_lo + i : total - 1 - i;
    const FnTraceRecord& r = ring[s & (kFnTraceRing - 1)];
    // The target range is half-open. Records that fail it don't use up count, so the scan goes on
    // until enough matches are found or the window ends.
    if (r.addr < target_lo || r.addr >= target_hi) continue;
    // The printed seq is the loop position, which is also what picks the slot; the record's own
    // fields supply the rest.
    JsonFields(t->s).add("%s{", emitted ? "," : "").u64("seq", s).hex("target", r.addr, 8).hex("ra", r.ra, 8)
        .hex("a0", r.a0, 8).hex("a1", r.a1, 8).hex("a2", r.a2, 8).hex("a3", r.a3, 8).hex("s3", r.s3, 8)
        .hex("sp", r.sp, 8).u("frame", r.frame).raw("}");
    ++emitted;
  }
  JsonFields(t->s).raw("]").i("emitted", emitted).raw("}\n");
  reply_append(t->s.c_str());
}

// ---- stack-register trace -----------------------------------------------------------------------

DEBUG_HANDLER(sreg_trace_stats) {
  (void)line;
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).u64("total", s_sreg.total)
      .u64("available", ring_held(s_sreg.total, kSregTraceRing)).u("capacity", kSregTraceRing).raw("}"));
}

DEBUG_HANDLER(sreg_trace_clear) {
  (void)line;
  // The used slots are wiped while total still tells how many there are. The per-thread bytes and
  // the total are then reset even if the ring was not allocated.
  if (s_sreg.ring)
    std::memset(s_sreg.ring, 0, size_t(ring_held(s_sreg.total, kSregTraceRing)) * sizeof(SregTraceRecord));
  std::memset(s_sreg.per_thread, 0, sizeof s_sreg.per_thread);
  s_sreg.total = 0;
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).raw("}"));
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
  // True when the request narrows the search by thread, function or frame. Only this decides the
  // default starting point below; the tests in the loop run in either case.
  const bool filtered = has_tcb || func_lo || frame_lo || func_hi != 0xFFFFFFFFu || frame_hi != 0xFFFFFFFFu;
  uint64_t v = 0, start;
  // An explicit seq_lo wins. Otherwise a filtered search starts at the oldest record, since
  // matches may lie anywhere, and an unfiltered one at the last count records: with 1000 held and
  // count 256, at 744.
  if (arg_auto(line, "seq_lo", &v)) start = std::clamp<uint64_t>(v, oldest, total);
  else if (filtered) start = oldest;
  else start = std::max<uint64_t>(oldest, total > uint64_t(count) ? total - uint64_t(count) : 0);
  auto t = debug_text_or_oom(id, size_t(count) * 1024 + 256, size_t(count) * 1024 - 768);
  if (!t) return;
  JsonFields(t->s).raw("{").i("id", id).flag("ok", true).u64("total", total).u64("available", avail)
      .u64("oldest_seq", oldest).list("entries");
  int emitted = 0;
  const uint64_t n = total - start;
  for (uint64_t i = 0; i < n && emitted < count && !t->full(); ++i) {
    // With newest the walk starts at the last record and goes back to start, so count keeps the
    // latest matches; otherwise it keeps the earliest.
    const uint64_t s = newest ? total - 1 - i : start + i;
    const SregTraceRecord& r = s_sreg.ring[s & (kSregTraceRing - 1)];
    if (!sreg_filtered(r, s, has_tcb, tcb) || r.func < func_lo || r.func >= func_hi || r.frame < frame_lo ||
        r.frame > frame_hi)
      continue;
    add_sreg_full(*t, r, emitted == 0);
    ++emitted;
  }
  JsonFields(t->s).raw("]").i("emitted", emitted).raw("}");
  reply_append(t->s.c_str());
}

DEBUG_HANDLER(sreg_trace_find) {
  const uint64_t total = s_sreg.ring ? s_sreg.total : 0;
  // Answers an empty or unallocated ring at once, so the search below can index the ring freely.
  if (total == 0) return reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).flag("found", false)
      .i("total", 0).json("entries", "[]").raw("}"));
  const uint64_t avail = ring_held(total, kSregTraceRing);
  const uint64_t oldest = total - avail;
  // The number of positions shown on each side of the match, at most 80, which bounds the text
  // size computed from it.
  const uint64_t window = uint64_t(clamp_count(arg_int(line, "window", 24), 0, 80));
  uint32_t tcb = 0, frame_lo = 0, frame_hi = 0xFFFFFFFFu;
  const bool has_tcb = arg_hex(line, "tcb", 32, &tcb);
  frame_window(line, &frame_lo, &frame_hi);
  // The defaults look for a specific event: a record with s0 equal to 0 in one of three fixed
  // functions. Passing zero=0 or yield_only=0 lifts the one condition or the other.
  const bool zero = arg_int(line, "zero", 1) != 0;
  const bool yield_only = arg_int(line, "yield_only", 1) != 0;
  const bool newest = arg_int(line, "newest", 0) != 0;
  // Room for the match and window records on either side. The default of 24 gives 49 * 640 + 512 =
  // 31872 bytes.
  const size_t size = size_t(2 * window + 1) * 640 + 512;
  auto t = debug_text_or_oom(id, size, size_t(2 * window + 1) * 640 - 128);
  if (!t) return;
  bool found = false;
  uint64_t m = 0;
  // Stops at the first match in the chosen direction, so newest decides between the latest and the
  // earliest occurrence.
  for (uint64_t i = 0; i < avail && !found; ++i) {
    const uint64_t s = newest ? total - 1 - i : oldest + i;
    const SregTraceRecord& r = s_sreg.ring[s & (kSregTraceRing - 1)];
    if (!sreg_filtered(r, s, has_tcb, tcb) || r.frame < frame_lo || r.frame > frame_hi) continue;
    // These guest addresses are tied to one particular program; with another one loaded,
    // yield_only=0 is needed for a general search.
    if (yield_only && r.func != 0x800223E0u && r.func != 0x800171D4u && r.func != 0x8005B40Cu) continue;
    if (zero && r.s[0] != 0) continue;
    found = true;
    m = s;
  }
  JsonFields(t->s).raw("{").i("id", id).flag("ok", true).u64("total", total).u64("available", avail)
      .u64("oldest_seq", oldest).json("found", found ? "true" : "false");
  if (!found) {
    JsonFields(t->s).json("entries", "[]").raw("}");
    reply_append(t->s.c_str());
    return;
  }
  const SregTraceRecord& hit = s_sreg.ring[m & (kSregTraceRing - 1)];
  JsonFields(t->s).u64("match_seq", m).u("match_frame", hit.frame).list("entries");
  // The test avoids m - window wrapping below zero. With m = 100 and window 24 the range starts at
  // 76; with m = 10 it starts at the oldest record.
  const uint64_t from = window < m ? std::max(oldest, m - window) : oldest;
  // One past the last position shown, capped at the total: m = 100 and window 24 give 125, so 124
  // is the last.
  const uint64_t to = std::min(total, m + window + 1);
  bool first = true;
  for (uint64_t s = from; s < to && !t->full(); ++s) {
    const SregTraceRecord& r = s_sreg.ring[s & (kSregTraceRing - 1)];
    // Neighbours are filtered only by slot validity and thread. The frame, function and s0
    // conditions pick the match and must not hide what surrounds it; with a tcb given, fewer than
    // window records may appear on a side.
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
  // At least one record is asked for, but the total still limits it, so an empty ring gives n = 0
  // and an empty array.
  const uint64_t n = std::min<uint64_t>(uint64_t(clamp_count(arg_int(line, "count", 64), 1, int(kFnEntryRing))), total);
  const size_t size = size_t(n) * 130 + 256;
  // The stop mark sits one 130-byte record below the reserve. For 64 records that is 8576 reserved
  // and 8446 as the mark.
  auto t = debug_text_or_oom(id, size, size - 130);
  if (!t) return;
  JsonFields(t->s).raw("{").i("id", id).flag("ok", true).u64("total", total).list("entries");
  for (uint64_t s = total - n; s < total && !t->full(); ++s) {
    const FnEntryRecord& r = g_fn_entry.entry_ring[s & (kFnEntryRing - 1)];
    JsonFields(t->s).add("%s{", s == total - n ? "" : ",").u64("seq", s).u64("cycle", r.cycle).hex("target", r.addr, 8)
        .hex("ra", r.ra, 8).hex("sp", r.sp, 8).raw("}");
  }
  t->add("]}");
  reply_append(t->s.c_str());
}

DEBUG_HANDLER(sp_ring) {
  const uint64_t total = g_fn_entry.stack_seq;
  const uint64_t n =
      std::min<uint64_t>(uint64_t(clamp_count(arg_int(line, "count", 64), 1, int(kStackSwitchRing))), total);
  // Budgets 200 bytes a record against 130 in disp_ring, because a stack switch also prints its
  // frame, both stack pointers and the tcb field.
  const size_t size = size_t(n) * 200 + 256;
  auto t = debug_text_or_oom(id, size, size - 200);
  if (!t) return;
  JsonFields(t->s).raw("{").i("id", id).flag("ok", true).u64("total", total).list("entries");
  for (uint64_t s = total - n; s < total && !t->full(); ++s) {
    const StackSwitchRecord& r = g_fn_entry.stack_ring[s & (kStackSwitchRing - 1)];
    // Here seq comes from the record itself, while disp_ring prints the loop position. The "tcb"
    // key carries the record's pcb_word.
    JsonFields(t->s).add("%s{", s == total - n ? "" : ",").u64("seq", r.seq).u64("cycle", r.cycle).u("frame", r.frame)
        .hex("prev_sp", r.prev_sp, 8).hex("new_sp", r.new_sp, 8).hex("target", r.addr, 8).hex("ra", r.ra, 8)
        .hex("tcb", r.pcb_word, 8).raw("}");
  }
  t->add("]}");
  reply_append(t->s.c_str());
}
