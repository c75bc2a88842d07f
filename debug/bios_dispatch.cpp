// BIOS and dispatch commands: the BIOS descriptor, the HLE call trace, the guest TTY, the guest
// thread stores; the function trace rings and filter, dispatch statistics, the unknown-dispatch
// log, segment misses, kernel bless, the lockstep verifiers and the data-shard switch.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "clock/data_shard.h"
#include "core/bios_backend.h"
#include "core/bios_hle.h"
#include "core/bios_image.h"
#include "core/bios_threads.h"
#include "core/cpu_context.h"
#include "core/dispatch_diag.h"
#include "core/lockstep.h"
#include "debug/code_probes.h"
#include "debug/debug_internal.h"
#include "debug/json_fields.h"
#include "debug/postmortem_print.h"
#include "debug/request.h"
#include "debug/server.h"
#include "debug/startup_env.h"

namespace {

// Depth hle_dump assumes for the BIOS call trace when it works out the oldest call worth asking
// for. With 20000 calls counted, the floor is 20000 - 16384 = 3616.
constexpr uint32_t kHleRing = 16384;
// Upper limit for the tail of guest_tty_dump and also the size of its byte buffer, so a clamped
// tail fits in that buffer.
constexpr uint32_t kTtyRing = 65536;
// Must stay a power of two: dispatch_check wraps its slot index with a mask of this value minus
// one, and any other size would leave slots it can't reach.
constexpr uint32_t kDispatchCheckSlots = 4096;



// Function trace rings (allocated by the server start; no recorder in this build).
struct FnCallTrace {
  // Both pointers are null until fn_call_rings_start succeeds, and the dumps answer "not
  // initialized" while they are. fn_clear has to carry them over its reset.
  FnEntryTraceRecord* entry = nullptr;
  FnExitTraceRecord* exit = nullptr;
  // These count records since the last clear and are not slot numbers: they run past the ring
  // size, and record s sits in slot s & (kFnCallRing - 1).
  uint64_t entry_total = 0, exit_total = 0;
  int stack_top = 0;
  uint64_t unmatched_returns = 0, stack_overflows = 0, tail_calls = 0, direct_seen = 0, direct_no_cpu = 0,
           direct_filtered = 0;
};
FnCallTrace s_fn;

// Guest addresses a producer marks as dispatched; 0 is the empty marker.
uint32_t s_dispatch_check[kDispatchCheckSlots];

// The [seq_lo, seq_hi) window of the function trace dumps, clamped to the records held.
void fn_window(const char* line, uint64_t total, uint64_t* oldest, uint64_t* seq_lo, uint64_t* seq_hi,
               uint32_t* addr_lo, uint32_t* addr_hi, int* count) {
  // The request's window is parsed first and clamped afterwards, so a bound naming records that
  // are gone or not yet written is pulled to the nearest one held. With total 100, a seq_hi of 500
  // becomes 100.
  parse_ring_window_args(line, total, seq_lo, seq_hi, addr_lo, addr_hi, count);
  *oldest = total - ring_held(total, kFnCallRing);
  // Lower bound first raised to the oldest record held. Nothing here orders the two bounds: a
  // window whose low end is at or above its high end simply gives fn_dump's loop no step to take.
  if (*seq_lo < *oldest) *seq_lo = *oldest;
  if (*seq_hi > total) *seq_hi = total;
}

}  // namespace

// Can be called again without harm: a ring that exists is kept with its records. calloc leaves the
// slots zeroed, and a failed allocation leaves the pointer null, which the dumps and fn_clear test
// for.
void fn_call_rings_start() {
  if (!s_fn.entry) s_fn.entry = static_cast<FnEntryTraceRecord*>(std::calloc(kFnCallRing, sizeof(FnEntryTraceRecord)));
  if (!s_fn.exit) s_fn.exit = static_cast<FnExitTraceRecord*>(std::calloc(kFnCallRing, sizeof(FnExitTraceRecord)));
}

// ---- BIOS ---------------------------------------------------------------------------------------

DEBUG_HANDLER(bios_info) {
  (void)line;
  // A reference to the current descriptor, so the reply describes whichever BIOS is current at the
  // time of the request.
  const psx_bios_image& d = g_bios_current.descriptor;
  // The two strings are escaped into fixed local buffers before they go into the JSON, which keeps
  // a quote or backslash in a descriptor from breaking the reply.
  char image_id[256], sha[160];
  json_escape_into(image_id, sizeof image_id, d.image_id);
  json_escape_into(sha, sizeof sha, d.sha256);
  // Computed from the image at request time. It is compared with the descriptor's image_wordsum
  // below, and "match" is 1 only when the two words are equal.
  const uint32_t loaded = bios_image_checksum();
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).str("image_id", image_id).str("sha256", sha)
      .field("crc32", "\"%08X\"", d.crc32).u("size", d.size).i("bundled", int(d.bundled))
      .hex("kbless_ram_lo", d.kbless_ram_lo, 0).hex("kbless_ram_hi", d.kbless_ram_hi, 0)
      .hex("kbless_rom_off", d.kbless_rom_off, 0).hex("shell_entry_phys", d.shell_entry_phys, 0)
      .hex("deliver_event_ret", d.deliver_event_ret, 0).field("image_wordsum", "\"%08X\"", d.image_wordsum)
      .field("loaded_wordsum", "\"%08X\"", loaded).i("match", d.image_wordsum == loaded ? 1 : 0).raw("}\n"));
}

// Has two replies. Without a positive tail it gives only the mode, the boot flags and the total;
// with one it lists calls, optionally narrowed by fn, route and since.
DEBUG_HANDLER(hle_dump) {
  const int tail = arg_int(line, "tail", 0);
  const uint64_t total = bios_call_trace_count();
  if (tail <= 0) {
    char mode[128];
    json_escape_into(mode, sizeof mode, bios_hle_mode_name());
    reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).str("backend", mode)
        .i("boot_skip", bios_shell_skip_armed()).i("boot_turbo_active", bios_shell_skip_pending()).u64("total", total)
        .raw("}\n"));
    return;
  }
  // The value -1 stands for "no filter" in all three keys, because 0 is a valid function number,
  // route and sequence number.
  const int fn = arg_int(line, "fn", -1);
  const int route = arg_int(line, "route", -1);
  const int since = arg_int(line, "since", -1);
  // The oldest sequence number still held. A since below it is raised to it, so a client polling
  // with an old number gets what is left and doesn't ask for overwritten records.
  const uint64_t floor = total - ring_held(total, kHleRing);
  // When since is given it replaces tail as the starting point, and tail then only selects this
  // listing form. With total 20000, since=5000 starts at 5000, while tail=100 without since starts
  // at 19900.
  const uint64_t start = since >= 0 ? std::max<uint64_t>(uint64_t(since), floor)
                                    : total - std::min<uint64_t>({total, kHleRing, uint64_t(tail)});
  // Reserves 8 MiB at once so that the text doesn't have to be moved while thousands of records
  // are appended. On failure the helper has already replied, so the handler just returns.
  auto t = debug_text_or_oom(id, 8u << 20, 0);
  if (!t) return;
  JsonFields(t->s).raw("{").i("id", id).flag("ok", true).u64("total", total).u64("start", start).list("entries");
  bool first = true, truncated = false;
  for (uint64_t s = start; s < total; ++s) {
    const BiosCallRecord* r = bios_call_trace_entry(s);
    // A sequence number may have no record to return; it is passed over and leaves a gap in the
    // listed seq values.
    if (!r) continue;
    if (fn >= 0 && r->function != uint32_t(fn)) continue;
    if (route >= 0 && r->outcome != uint32_t(route)) continue;
    // The limit is 512 bytes under the 8 MiB reserve, leaving room for one more record and the
    // closing text. As the test comes after the filters, truncated is set only when a further
    // matching record was left out.
    if (t->s.size() > 8388096) {
      truncated = true;
      break;
    }
    // The separator depends on whether a record was already printed and not on s, since the
    // filters may drop the first ones and a leading comma would make the array invalid.
    JsonFields(t->s).add("%s{", first ? "" : ",").u64("seq", r->seq).u64("cycle", r->first_cycle)
        .u64("cycle_last", r->last_cycle).hex("vec", r->kind, 0).hex("fn", r->function, 2).hex("a0", r->a0, 8)
        .hex("a1", r->a1, 8).hex("a2", r->a2, 8).hex("a3", r->a3, 8).hex("ra", r->ra, 8).hex("v0", r->result, 8)
        .u("repeat", r->count).hex("tcb", r->tcb, 8).u("exc", unsigned(r->in_interrupt))
        .u("route", unsigned(r->outcome)).raw("}");
    first = false;
  }
  JsonFields(t->s).raw("]").i("truncated", truncated ? 1 : 0).raw("}\n");
  reply_append(t->s.c_str());
}

DEBUG_HANDLER(guest_tty_dump) {
  // The clamp keeps both the copy into the kTtyRing-sized buffer and the text size below within
  // bounds; a negative tail becomes 0 and gives an empty hex string.
  const int tail = clamp_count(arg_int(line, "tail", 4096), 0, int(kTtyRing));
  std::unique_ptr<char[]> bytes(new (std::nothrow) char[kTtyRing]);
  // Each byte becomes two hex digits, hence tail * 2, with 256 more for the surrounding fields. A
  // tail of 4096 reserves 8448 bytes.
  auto t = debug_text_or_oom(id, size_t(tail) * 2 + 256, 0);
  if (!t || !bytes) {
    // Only the failed byte buffer is reported here. If the text is what failed, debug_text_or_oom
    // has sent the error already and a second one would answer the same request twice.
    if (t) reply_error(id, "oom");
    return;
  }
  uint64_t total = 0;
  const size_t n = bios_tty_tail(bytes.get(), size_t(tail), &total);
  // The "tail" in the reply is the number of bytes actually obtained, which can be lower than the
  // number asked for.
  t->add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"tail\":%llu,\"hex\":\"", id, (unsigned long long)total,
         (unsigned long long)n);
  // Output is sent as hex, so control characters, quotes and bytes above 0x7F need no JSON
  // escaping.
  static const char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < n; ++i) {
    // The cast matters where char is signed: a byte such as 0xE3 would otherwise be negative and c
    // >> 4 would index before the digit table. As unsigned it gives 'e' and then '3'.
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    t->s.push_back(kHex[c >> 4]);
    t->s.push_back(kHex[c & 15]);
  }
  t->add("\"}\n");
  reply_append(t->s.c_str());
}

// The BIOS call table ring and histogram have no producer in this build: both are empty.
DEBUG_HANDLER(bioscall_dump) {
  char table[32];
  arg_str(line, "table", table, sizeof table);
  (void)arg_int(line, "index", -1);
  // The tail only picks the reply's shape: counts without it, entries with it.
  const int tail = arg_int(line, "tail", 0);
  if (tail <= 0) return reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).i("total", 0).i("unique", 0)
      .json("counts", "[]").raw("}\n"));
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).i("total", 0).i("tail", tail).json("entries", "[]")
      .raw("}\n"));
}

// The thread trace ring has no producer in this build (the thread-context trace hook records
// nothing): it is always empty.
DEBUG_HANDLER(thread_trace) {
  (void)line;
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).i("total", 0).i("available", 0).json("entries", "[]")
      .i("emitted", 0).i("oldest_seq", 0).raw("}"));
}

DEBUG_HANDLER(thread_trace_clear) {
  (void)line;
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).raw("}"));
}

DEBUG_HANDLER(thread_ctx_ring) {
  uint64_t total = 0;
  // The ring pointer and its total are taken in one call, so the window below is worked out from
  // the total that belongs to this pointer.
  const ContextTraceRecord* ring = context_trace_ring(&total);
  const uint64_t avail = ring_held(total, kContextTraceSize);
  // Bounded twice, by the ring size and by the records held, so total - n can't wrap below zero.
  // With 10 records, the default count of 64 gives n = 10.
  const uint64_t n = std::min<uint64_t>(uint64_t(clamp_count(arg_int(line, "count", 64), 0, int(kContextTraceSize))), avail);
  auto t = debug_text_or_oom(id, size_t(n) * 240 + 256, 0);
  if (!t) return;
  JsonFields(t->s).raw("{").i("id", id).flag("ok", true).u64("total", total).u64("available", avail).list("entries");
  // The ring pointer is tested in the loop condition, so a null ring gives an empty entries array
  // instead of a read through null.
  for (uint64_t s = total - n; s < total && ring; ++s) {
    const ContextTraceRecord& r = ring[s % kContextTraceSize];
    // The sp and ra values come from r29 and r31, the MIPS stack pointer and return address
    // registers. The seq is cut to 32 bits here, so it can differ from the 64-bit position s after
    // 2^32 records.
    JsonFields(t->s).add("%s{", s == total - n ? "" : ",").u("seq", uint32_t(r.seq)).u("frame", r.frame)
        .str("op", r.kind ? "restore" : "save").hex("tcb", r.tcb, 8).hex("resume_pc", r.resume_pc, 8)
        .hex("sp", r.r29, 8).hex("ra", r.r31, 8).hex("sr", r.sr, 8).hex("epc", r.epc, 8).raw("}");
  }
  t->add("]}\n");
  reply_append(t->s.c_str());
}

// The restore trace ring has no producer in this build: it is always empty.
DEBUG_HANDLER(restore_trace) {
  (void)line;
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).i("total", 0).i("available", 0).json("entries", "[]")
      .raw("}"));
}

DEBUG_HANDLER(restore_trace_window) {
  const int byte_seq = arg_int(line, "byte_seq", -1);
  // A negative value can't be told apart from an absent key, so both get this error.
  if (byte_seq < 0) return reply_error(id, "missing byte_seq");
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).i("total", 0).i("available", 0).i("byte_seq", byte_seq)
      .json("entries", "[]").i("emitted", 0).raw("}"));
}

DEBUG_HANDLER(restore_trace_clear) {
  (void)line;
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).raw("}"));
}

// ---- function trace rings -----------------------------------------------------------------------

DEBUG_HANDLER(fn_stats) {
  (void)line;
  // The filter bounds and switch live in the startup settings, not in s_fn. That is why fn_clear,
  // which resets s_fn, leaves the filter as it was.
  const DebugStartSettings& f = g_debug_start;
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).u64("entry_total", s_fn.entry_total)
      .u64("exit_total", s_fn.exit_total).i("stack_top", s_fn.stack_top)
      .u64("unmatched_returns", s_fn.unmatched_returns).u64("stack_overflows", s_fn.stack_overflows)
      .u64("tail_calls", s_fn.tail_calls).u("entry_capacity", kFnCallRing).u("exit_capacity", kFnCallRing)
      .hex("filter_lo", f.fn_filter_lo, 8).hex("filter_hi", f.fn_filter_hi, 8).i("active", f.fn_filter_on)
      .u64("direct_seen", s_fn.direct_seen).u64("direct_no_cpu", s_fn.direct_no_cpu)
      .u64("direct_filtered", s_fn.direct_filtered).raw("}\n"));
}

DEBUG_HANDLER(fn_clear) {
  (void)line;
  // Only the slots written since the last clear hold anything.
  if (s_fn.entry)
    std::memset(s_fn.entry, 0, size_t(ring_held(s_fn.entry_total, kFnCallRing)) * sizeof(FnEntryTraceRecord));
  if (s_fn.exit)
    std::memset(s_fn.exit, 0, size_t(ring_held(s_fn.exit_total, kFnCallRing)) * sizeof(FnExitTraceRecord));
  // The ring pointers are saved across the value reset of the struct. Without this the two buffers
  // would leak and the dumps would answer "not initialized". The reset also has to follow the
  // memsets, which need the old totals.
  FnEntryTraceRecord* entry = s_fn.entry;
  FnExitTraceRecord* exit = s_fn.exit;
  s_fn = FnCallTrace{};
  s_fn.entry = entry;
  s_fn.exit = exit;
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).raw("}"));
}

DEBUG_HANDLER(fn_disable) {
  (void)line;
  // Only the switch is turned off; the bounds stay in the settings and the records already held
  // can still be dumped.
  g_debug_start.fn_filter_on = 0;
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).i("active", 0).raw("}\n"));
}

DEBUG_HANDLER(fn_filter) {
  DebugStartSettings& f = g_debug_start;
  // The parser gets the addresses of the live settings, so accepted bounds replace the current
  // ones directly and no separate commit step follows.
  arg_hex(line, "lo", 32, &f.fn_filter_lo);
  arg_hex(line, "hi", 32, &f.fn_filter_hi);
  // The switch is set whichever keys the request carried, so a request with no bounds turns the
  // filter back on after fn_disable.
  f.fn_filter_on = 1;
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).hex("lo", f.fn_filter_lo, 8)
      .hex("hi", f.fn_filter_hi, 8).i("active", f.fn_filter_on).raw("}\n"));
}

DEBUG_HANDLER(fn_entry_tail) {
  if (!s_fn.entry) return reply_error(id, "not initialized");
  const int count = clamp_count(arg_int(line, "count", 64), 1, 256);
  const uint64_t total = s_fn.entry_total;
  // Takes the smallest of what exists, what was asked for and what the ring can hold. With 1000
  // records and count 64 the listing starts at 936.
  const uint64_t from = total - std::min<uint64_t>({total, uint64_t(count), kFnCallRing});
  auto t = debug_text_or_oom(id, size_t(count) * 512 + 256, size_t(count) * 512 - 256);
  if (!t) return;
  JsonFields(t->s).raw("{").i("id", id).flag("ok", true).u64("total", total).list("entries");
  int emitted = 0;
  for (uint64_t s = from; s < total && !t->full(); ++s) {
    const FnEntryTraceRecord& r = s_fn.entry[s & (kFnCallRing - 1)];
    // A slot is trusted only if its stored seq equals the position being read. A slot holding some
    // other record is skipped, which is why the reply gives its own emitted count.
    if (r.seq != s) continue;
    JsonFields(t->s).add("%s{", emitted ? "," : "").u64("seq", r.seq).hex("func", r.func, 8).hex("ra", r.ra, 8)
        .hex("a0", r.a0, 8).hex("a1", r.a1, 8).hex("a2", r.a2, 8).hex("a3", r.a3, 8).hex("t1", r.t1, 8)
        .hex("s0", r.s0, 8).hex("s1", r.s1, 8).hex("s2", r.s2, 8).hex("s3", r.s3, 8).u("frame", r.frame).raw("}");
    ++emitted;
  }
  JsonFields(t->s).raw("]").i("emitted", emitted).raw("}");
  reply_append(t->s.c_str());
}

namespace {

// The entry and exit dumps: records in [seq_lo, seq_hi) whose func lies in [addr_lo, addr_hi),
// oldest first, in a buffer of `per_record` bytes per counted record.
template <class Record>
void fn_dump(int id, const char* line, const Record* ring, uint64_t total, size_t per_record,
             void (*print)(DebugText&, const Record&, bool first)) {
  // Runs before the ring is indexed, so both dump commands share one answer for a ring that was
  // not allocated.
  if (!ring) return reply_error(id, "not initialized");
  uint64_t oldest, seq_lo, seq_hi;
  uint32_t addr_lo, addr_hi;
  int count;
  fn_window(line, total, &oldest, &seq_lo, &seq_hi, &addr_lo, &addr_hi, &count);
  const size_t size = size_t(count) * per_record + 256;
  // The stop mark lies one record below the reserve, so the record that crosses it still fits. For
  // 64 entries of 640 bytes the reserve is 41216 and the mark 40576.
  auto t = debug_text_or_oom(id, size, size - per_record);
  if (!t) return;
  JsonFields(t->s).raw("{").i("id", id).flag("ok", true).u64("total", total).u64("oldest", oldest).u64("seq_lo", seq_lo)
      .u64("seq_hi", seq_hi).list("entries");
  int emitted = 0;
  // The count limits records printed, not records visited: a narrow address filter goes on
  // scanning up to seq_hi until it has count matches.
  for (uint64_t s = seq_lo; s < seq_hi && emitted < count && !t->full(); ++s) {
    const Record& r = ring[s & (kFnCallRing - 1)];
    // Stale slots are dropped before the address test. The address window is half-open, so
    // 0x80010000 to 0x80010004 selects just the function at 0x80010000.
    if (r.seq != s || r.func < addr_lo || r.func >= addr_hi) continue;
    print(*t, r, emitted == 0);
    ++emitted;
  }
  JsonFields(t->s).raw("]").i("emitted", emitted).raw("}");
  reply_append(t->s.c_str());
}

}  // namespace

DEBUG_HANDLER(fn_entry_dump) {
  // The record size passed here is larger than for exits because an entry carries the arguments
  // and saved registers. The lambda captures nothing, which lets it convert to fn_dump's plain
  // function pointer.
  fn_dump<FnEntryTraceRecord>(id, line, s_fn.entry, s_fn.entry_total, 640,
                              [](DebugText& t, const FnEntryTraceRecord& r, bool first) {
                                // The exit_seq printed last, together with entry_seq in the exit
                                // dump, lets a client pair the two lists.
                                JsonFields(t.s).add("%s{", first ? "" : ",").u64("seq", r.seq).hex("func", r.func, 8)
                                    .hex("ra", r.ra, 8).hex("a0", r.a0, 8).hex("a1", r.a1, 8).hex("a2", r.a2, 8)
                                    .hex("a3", r.a3, 8).hex("t1", r.t1, 8).hex("s0", r.s0, 8).hex("s1", r.s1, 8)
                                    .hex("s2", r.s2, 8).hex("s3", r.s3, 8).u("depth", r.depth).u("frame", r.frame)
                                    .u64("exit_seq", r.exit_seq).raw("}");
                              });
}

DEBUG_HANDLER(fn_exit_dump) {
  fn_dump<FnExitTraceRecord>(id, line, s_fn.exit, s_fn.exit_total, 512,
                             [](DebugText& t, const FnExitTraceRecord& r, bool first) {
                               JsonFields(t.s).add("%s{", first ? "" : ",").u64("seq", r.seq)
                                   .u64("entry_seq", r.entry_seq).hex("func", r.func, 8).hex("v0", r.v0, 8)
                                   .hex("v1", r.v1, 8).u("depth", r.depth).u("frame", r.frame).raw("}");
                             });
}

// ---- dispatch -------------------------------------------------------------------------------------

DEBUG_HANDLER(dispatch_tail) {
  (void)line;
  // The reply goes out in two parts: this one opens the addrs array and the append after it closes
  // the array and the object. Both are needed for valid JSON.
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).i("total", 0).i("count", 0).list("addrs").raw("\n"));
  reply_append("]}\n");
}

DEBUG_HANDLER(dispatch_check) {
  uint64_t v = 0;
  arg_auto(line, "addr", &v);
  // The parsed number is cut to 32 bits, the width of the table's entries.
  const uint32_t addr = uint32_t(v);
  bool found = false;
  // Zero marks an empty slot, so looking it up would compare equal to any free slot; it is
  // answered as not found without a search.
  if (addr != 0) {
    // The low two bits are dropped because instruction addresses are word aligned. For example,
    // 0x80012348 >> 2 is 0x200048D2, and the mask leaves slot 0x8D2.
    uint32_t slot = (addr >> 2) & (kDispatchCheckSlots - 1);
    // Linear probing with wraparound; the probe count ends the search even when the table has no
    // empty slot.
    for (uint32_t probe = 0; probe < kDispatchCheckSlots; ++probe, slot = (slot + 1) & (kDispatchCheckSlots - 1)) {
      // An empty slot ends the chain. This holds only while entries are not zeroed one by one: a
      // hole in the middle would hide the addresses stored beyond it.
      if (s_dispatch_check[slot] == 0) break;
      if (s_dispatch_check[slot] == addr) {
        found = true;
        break;
      }
    }
  }
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).hex("addr", addr, 8)
      .json("found", found ? "true" : "false").i("total", 0).raw("}\n"));
}

DEBUG_HANDLER(dispatch_stats) {
  (void)line;
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).u64("static_hits", bios_table_hits)
      .u64("miss_total", dispatch_miss_total()).i("miss_unique", int(dispatch_miss_unique()))
      .u64("segment_miss_total", segment_miss_total()).u("segment_miss_unique", segment_miss_unique()).raw("}"));
}

DEBUG_HANDLER(unknown_dispatch_log) {
  const int tail = arg_int(line, "tail", 0);
  const uint64_t total = dispatch_miss_total();
  const int unique = int(dispatch_miss_unique());
  auto t = debug_text_or_oom(id, 2u << 20, 0);
  if (!t) return;
  // The summary ranks target addresses by their count, while the listing further down shows single
  // misses in the order they happened.
  if (tail <= 0) {
    // The summary reads the count table without changing it: two summaries in a row agree, and
    // misses older than the ring keep their counts.
    struct Row {
      uint32_t slot, phys;
      uint64_t count;
    };
    std::vector<Row> rows;
    for (uint32_t i = 0; i < kDispatchMissTable; ++i) {
      uint32_t phys = 0;
      uint64_t count = 0;
      // Slots without a count are left out, so rows holds only addresses that were really missed.
      if (dispatch_miss_table_entry(i, &phys, &count) && count) rows.push_back(Row{i, phys, count});
    }
    // Sorted by count, highest first. The sort is stable, so rows with equal counts stay in table
    // order and repeated requests list them the same way.
    std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.count > b.count; });
    JsonFields(t->s).raw("{").i("id", id).flag("ok", true).u64("total", total).i("unique", unique).list("summary");
    for (size_t i = 0; i < rows.size() && i < 200 && t->s.size() <= 2097024; ++i)
      JsonFields(t->s).add("%s{", i ? "," : "").hex("phys", rows[i].phys, 8).u64("count", rows[i].count).raw("}");
    t->add("]}\n");
  } else {
    // Limited by the ring as well as the total, so older misses, which survive only as counts, are
    // not asked for.
    const uint64_t n = std::min<uint64_t>({uint64_t(tail), total, kDispatchMissRing});
    JsonFields(t->s).raw("{").i("id", id).flag("ok", true).u64("total", total).i("unique", unique).i("tail", tail)
        .list("entries");
    for (uint64_t s = total - n; s < total && t->s.size() <= 2096896; ++s) {
      // Zeroed for each record, so no field is printed with a leftover value from the record
      // before.
      DispatchMissRecord r{};
      dispatch_miss_entry(&r, s);
      JsonFields(t->s).add("%s{", s == total - n ? "" : ",").u64("seq", r.index).hex("addr", r.target, 8)
          .hex("phys", r.phys, 8).hex("ra", r.ra, 8).hex("a0", r.a0, 8).hex("a1", r.a1, 8).u("frame", r.frame).raw("}");
    }
    t->add("]}\n");
  }
  reply_append(t->s.c_str());
}

DEBUG_HANDLER(segment_misses) {
  const int tail = arg_int(line, "tail", 0);
  const uint64_t total = segment_miss_total();
  auto t = debug_text_or_oom(id, 512u << 10, 0);
  if (!t) return;
  JsonFields(t->s).raw("{").i("id", id).flag("ok", true).u64("total", total).u("unique", segment_miss_unique())
      .raw(",");
  if (tail <= 0) {
    // Parallel arrays: index i describes the same miss address in all four. Their length is the
    // 200 passed to segment_miss_top and must change with it.
    uint32_t addr[200], home[200], kind[200];
    uint64_t count[200];
    const uint32_t n = segment_miss_top(addr, home, count, kind, 200);
    JsonFields(t->s).list("summary");
    for (uint32_t i = 0; i < n && t->s.size() <= 524176; ++i)
      JsonFields(t->s).add("%s{", i ? "," : "").hex("pc", addr[i], 8).hex("home", home[i], 8).u64("count", count[i])
          .str("kind", kind[i] == 1 ? "bios" : "game").raw("}");
  } else {
    // The listing goes back at most 4096 misses whatever the tail says. With 5000 misses and a
    // tail of 9000 it starts at 904.
    const uint64_t n = std::min<uint64_t>({uint64_t(tail), total, 4096});
    JsonFields(t->s).i("tail", tail).list("entries");
    for (uint64_t s = total - n; s < total && t->s.size() <= 524128; ++s) {
      SegmentMissRecord r{};
      segment_miss_entry(uint32_t(s), &r);
      JsonFields(t->s).add("%s{", s == total - n ? "" : ",").u64("seq", r.seq).hex("pc", r.addr, 8)
          .hex("home", r.home, 8).hex("ra", r.ra, 8).hex("sp", r.sp, 8).u("frame", r.frame)
          .str("kind", r.kind == 1 ? "bios" : "game").raw("}");
    }
  }
  t->add("]}\n");
  reply_append(t->s.c_str());
}

DEBUG_HANDLER(synth_recurse) {
  (void)id;
  (void)line;
}

DEBUG_HANDLER(kernel_bless) {
  (void)line;
  KernelBlessStats k{};
  kernel_bless_stats(&k);
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).u64("entries", k.entries).u64("clean", k.clean)
      .u64("mismatch", k.mismatch).u64("native_hits", k.native_hits).u64("verifies", k.verifies)
      .u64("invalidations", k.invalidations).u64("patch_ranges", k.patch_ranges).u64("patch_skips", k.patch_skips)
      .raw("}"));
}

namespace {

void lockstep_command(int id, const char* line, const char* key, size_t size, void (*set_count_only)(int),
                      void (*set_window)(uint32_t, uint32_t), int (*report)(char*, size_t)) {
  // The value -1 marks an absent key, which lets 0 be a real bound and a real setting for
  // record_only.
  const int lo = arg_int(line, "lo", -1);
  const int hi = arg_int(line, "hi", -1);
  const int record_only = arg_int(line, "record_only", -1);
  // Settings are applied before the report is made, so the report in the reply is taken after the
  // change. With none of the keys given, the command is a plain query.
  if (record_only >= 0) set_count_only(record_only);
  // The window changes only when both bounds are present; a lone lo or hi is ignored and the old
  // window stays.
  if (lo >= 0 && hi >= 0) set_window(uint32_t(lo), uint32_t(hi));
  std::unique_ptr<char[]> buf(new char[size]);
  // Makes the buffer an empty string beforehand, so a report that writes nothing is sent as null
  // and the reply stays valid JSON.
  buf[0] = 0;
  report(buf.get(), size);
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).add(",\"%s\":%s}", key, buf[0] ? buf.get() : "null"));
}

}  // namespace

DEBUG_HANDLER(lockstep) {
  // The two verifiers share the argument handling and differ in the functions passed, the reply
  // key and the report size, 4096 bytes here and 8192 for lockstep_func.
  lockstep_command(id, line, "lockstep", 4096, lockstep_block_set_count_only, lockstep_block_set_window,
                   lockstep_block_report);
}

DEBUG_HANDLER(lockstep_func) {
  lockstep_command(id, line, "lockstep_func", 8192, lockstep_entry_set_count_only, lockstep_entry_set_window,
                   lockstep_entry_report);
}

DEBUG_HANDLER(data_shards) {
  const int enable = arg_int(line, "enable", -1);
  // Only 0 and 1 switch anything. An absent key or another number leaves the setting alone and
  // just returns the counters.
  if (enable == 0 || enable == 1) data_shard_set_enabled(enable);
  // Taken by reference after the switch, so "enabled" shows the state the request left behind.
  const DataShardRecorder& s = g_shards;
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).i("enabled", int(s.enabled)).u64("enters", s.enters)
      .u64("replays", s.replays).u64("captures_armed", s.captures_armed).u64("captures_ok", s.captures_ok)
      .u64("captures_poisoned", s.captures_poisoned).u64("verify_fail", s.verify_failures).u("shards", s.shards)
      .u64("bytes_replayed", s.bytes_replayed).u64("cyc_credited", s.cycles_credited)
      .i("recording", data_shard_capture_active ? 1 : 0).hex("last_key", s.last_key, 8)
      .hex("last_poison_key", s.last_poison_key, 8).u("poison_mmio", s.poison_counts[kShardPoisonMmio])
      .u("poison_dma", s.poison_counts[kShardPoisonDma]).u("poison_thread", s.poison_counts[kShardPoisonThread])
      .u("poison_budget", s.poison_counts[kShardPoisonBudget]).u("poison_stale", s.poison_counts[kShardPoisonStale])
      .raw("}"));
}
