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
#include "debug/postmortem_print.h"
#include "debug/request.h"
#include "debug/server.h"
#include "debug/startup_env.h"

namespace {

constexpr uint32_t kHleRing = 16384;
constexpr uint32_t kTtyRing = 65536;
constexpr uint32_t kDispatchCheckSlots = 4096;



// Function trace rings (allocated by the server start; no recorder in this build).
struct FnCallTrace {
  FnEntryTraceRecord* entry = nullptr;
  FnExitTraceRecord* exit = nullptr;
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
  parse_ring_window_args(line, total, seq_lo, seq_hi, addr_lo, addr_hi, count);
  *oldest = total - ring_held(total, kFnCallRing);
  if (*seq_lo < *oldest) *seq_lo = *oldest;
  if (*seq_hi > total) *seq_hi = total;
}

}  // namespace

void fn_call_rings_start() {
  if (!s_fn.entry) s_fn.entry = static_cast<FnEntryTraceRecord*>(std::calloc(kFnCallRing, sizeof(FnEntryTraceRecord)));
  if (!s_fn.exit) s_fn.exit = static_cast<FnExitTraceRecord*>(std::calloc(kFnCallRing, sizeof(FnExitTraceRecord)));
}

// ---- BIOS ---------------------------------------------------------------------------------------

DEBUG_HANDLER(bios_info) {
  (void)line;
  const psx_bios_image& d = g_bios_current.descriptor;
  char image_id[256], sha[160];
  json_escape_into(image_id, sizeof image_id, d.image_id);
  json_escape_into(sha, sizeof sha, d.sha256);
  const uint32_t loaded = bios_image_checksum();
  reply_printf("{\"id\":%d,\"ok\":true,\"image_id\":\"%s\",\"sha256\":\"%s\",\"crc32\":\"%08X\",\"size\":%u,"
               "\"bundled\":%d,\"kbless_ram_lo\":\"0x%X\",\"kbless_ram_hi\":\"0x%X\",\"kbless_rom_off\":\"0x%X\","
               "\"shell_entry_phys\":\"0x%X\",\"deliver_event_ret\":\"0x%X\",\"image_wordsum\":\"%08X\","
               "\"loaded_wordsum\":\"%08X\",\"match\":%d}\n",
               id, image_id, sha, d.crc32, d.size, int(d.bundled), d.kbless_ram_lo, d.kbless_ram_hi, d.kbless_rom_off,
               d.shell_entry_phys, d.deliver_event_ret, d.image_wordsum, loaded, d.image_wordsum == loaded ? 1 : 0);
}

DEBUG_HANDLER(hle_dump) {
  const int tail = arg_int(line, "tail", 0);
  const uint64_t total = bios_call_trace_count();
  if (tail <= 0) {
    char mode[128];
    json_escape_into(mode, sizeof mode, bios_hle_mode_name());
    reply_printf("{\"id\":%d,\"ok\":true,\"backend\":\"%s\",\"boot_skip\":%d,\"boot_turbo_active\":%d,\"total\":%llu}\n",
                 id, mode, bios_shell_skip_armed(), bios_shell_skip_pending(), (unsigned long long)total);
    return;
  }
  const int fn = arg_int(line, "fn", -1);
  const int route = arg_int(line, "route", -1);
  const int since = arg_int(line, "since", -1);
  const uint64_t floor = total - ring_held(total, kHleRing);
  const uint64_t start = since >= 0 ? std::max<uint64_t>(uint64_t(since), floor)
                                    : total - std::min<uint64_t>({total, kHleRing, uint64_t(tail)});
  auto t = debug_text_or_oom(id, 8u << 20, 0);
  if (!t) return;
  t->add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"start\":%llu,\"entries\":[", id, (unsigned long long)total,
         (unsigned long long)start);
  bool first = true, truncated = false;
  for (uint64_t s = start; s < total; ++s) {
    const BiosCallRecord* r = bios_call_trace_entry(s);
    if (!r) continue;
    if (fn >= 0 && r->function != uint32_t(fn)) continue;
    if (route >= 0 && r->outcome != uint32_t(route)) continue;
    if (t->s.size() > 8388096) {
      truncated = true;
      break;
    }
    t->add("%s{\"seq\":%llu,\"cycle\":%llu,\"cycle_last\":%llu,\"vec\":\"0x%X\",\"fn\":\"0x%02X\",\"a0\":\"0x%08X\","
           "\"a1\":\"0x%08X\",\"a2\":\"0x%08X\",\"a3\":\"0x%08X\",\"ra\":\"0x%08X\",\"v0\":\"0x%08X\",\"repeat\":%u,"
           "\"tcb\":\"0x%08X\",\"exc\":%u,\"route\":%u}",
           first ? "" : ",", (unsigned long long)r->seq, (unsigned long long)r->first_cycle,
           (unsigned long long)r->last_cycle, r->kind, r->function, r->a0, r->a1, r->a2, r->a3, r->ra, r->result,
           r->count, r->tcb, unsigned(r->in_interrupt), unsigned(r->outcome));
    first = false;
  }
  t->add("],\"truncated\":%d}\n", truncated ? 1 : 0);
  reply_append(t->s.c_str());
}

DEBUG_HANDLER(guest_tty_dump) {
  const int tail = clamp_count(arg_int(line, "tail", 4096), 0, int(kTtyRing));
  std::unique_ptr<char[]> bytes(new (std::nothrow) char[kTtyRing]);
  auto t = debug_text_or_oom(id, size_t(tail) * 2 + 256, 0);
  if (!t || !bytes) {
    if (t) reply_error(id, "oom");
    return;
  }
  uint64_t total = 0;
  const size_t n = bios_tty_tail(bytes.get(), size_t(tail), &total);
  t->add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"tail\":%llu,\"hex\":\"", id, (unsigned long long)total,
         (unsigned long long)n);
  static const char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < n; ++i) {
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
  const int tail = arg_int(line, "tail", 0);
  if (tail <= 0) return reply_printf("{\"id\":%d,\"ok\":true,\"total\":0,\"unique\":0,\"counts\":[]}\n", id);
  reply_printf("{\"id\":%d,\"ok\":true,\"total\":0,\"tail\":%d,\"entries\":[]}\n", id, tail);
}

// The thread trace ring has no producer in this build (the thread-context trace hook records
// nothing): it is always empty.
DEBUG_HANDLER(thread_trace) {
  (void)line;
  reply_printf("{\"id\":%d,\"ok\":true,\"total\":0,\"available\":0,\"entries\":[],\"emitted\":0,\"oldest_seq\":0}", id);
}

DEBUG_HANDLER(thread_trace_clear) {
  (void)line;
  reply_printf("{\"id\":%d,\"ok\":true}", id);
}

DEBUG_HANDLER(thread_ctx_ring) {
  uint64_t total = 0;
  const ContextTraceRecord* ring = context_trace_ring(&total);
  const uint64_t avail = ring_held(total, kContextTraceSize);
  const uint64_t n = std::min<uint64_t>(uint64_t(clamp_count(arg_int(line, "count", 64), 0, int(kContextTraceSize))), avail);
  auto t = debug_text_or_oom(id, size_t(n) * 240 + 256, 0);
  if (!t) return;
  t->add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%llu,\"entries\":[", id, (unsigned long long)total,
         (unsigned long long)avail);
  for (uint64_t s = total - n; s < total && ring; ++s) {
    const ContextTraceRecord& r = ring[s % kContextTraceSize];
    t->add("%s{\"seq\":%u,\"frame\":%u,\"op\":\"%s\",\"tcb\":\"0x%08X\",\"resume_pc\":\"0x%08X\",\"sp\":\"0x%08X\","
           "\"ra\":\"0x%08X\",\"sr\":\"0x%08X\",\"epc\":\"0x%08X\"}",
           s == total - n ? "" : ",", uint32_t(r.seq), r.frame, r.kind ? "restore" : "save", r.tcb, r.resume_pc,
           r.r29, r.r31, r.sr, r.epc);
  }
  t->add("]}\n");
  reply_append(t->s.c_str());
}

// The restore trace ring has no producer in this build: it is always empty.
DEBUG_HANDLER(restore_trace) {
  (void)line;
  reply_printf("{\"id\":%d,\"ok\":true,\"total\":0,\"available\":0,\"entries\":[]}", id);
}

DEBUG_HANDLER(restore_trace_window) {
  const int byte_seq = arg_int(line, "byte_seq", -1);
  if (byte_seq < 0) return reply_error(id, "missing byte_seq");
  reply_printf("{\"id\":%d,\"ok\":true,\"total\":0,\"available\":0,\"byte_seq\":%d,\"entries\":[],\"emitted\":0}", id,
               byte_seq);
}

DEBUG_HANDLER(restore_trace_clear) {
  (void)line;
  reply_printf("{\"id\":%d,\"ok\":true}", id);
}

// ---- function trace rings -----------------------------------------------------------------------

DEBUG_HANDLER(fn_stats) {
  (void)line;
  const DebugStartSettings& f = g_debug_start;
  reply_printf("{\"id\":%d,\"ok\":true,\"entry_total\":%llu,\"exit_total\":%llu,\"stack_top\":%d,"
               "\"unmatched_returns\":%llu,\"stack_overflows\":%llu,\"tail_calls\":%llu,\"entry_capacity\":%u,"
               "\"exit_capacity\":%u,\"filter_lo\":\"0x%08X\",\"filter_hi\":\"0x%08X\",\"active\":%d,"
               "\"direct_seen\":%llu,\"direct_no_cpu\":%llu,\"direct_filtered\":%llu}\n",
               id, (unsigned long long)s_fn.entry_total, (unsigned long long)s_fn.exit_total, s_fn.stack_top,
               (unsigned long long)s_fn.unmatched_returns, (unsigned long long)s_fn.stack_overflows,
               (unsigned long long)s_fn.tail_calls, kFnCallRing, kFnCallRing, f.fn_filter_lo, f.fn_filter_hi,
               f.fn_filter_on, (unsigned long long)s_fn.direct_seen, (unsigned long long)s_fn.direct_no_cpu,
               (unsigned long long)s_fn.direct_filtered);
}

DEBUG_HANDLER(fn_clear) {
  (void)line;
  // Only the slots written since the last clear hold anything.
  if (s_fn.entry)
    std::memset(s_fn.entry, 0, size_t(ring_held(s_fn.entry_total, kFnCallRing)) * sizeof(FnEntryTraceRecord));
  if (s_fn.exit)
    std::memset(s_fn.exit, 0, size_t(ring_held(s_fn.exit_total, kFnCallRing)) * sizeof(FnExitTraceRecord));
  FnEntryTraceRecord* entry = s_fn.entry;
  FnExitTraceRecord* exit = s_fn.exit;
  s_fn = FnCallTrace{};
  s_fn.entry = entry;
  s_fn.exit = exit;
  reply_printf("{\"id\":%d,\"ok\":true}", id);
}

DEBUG_HANDLER(fn_disable) {
  (void)line;
  g_debug_start.fn_filter_on = 0;
  reply_printf("{\"id\":%d,\"ok\":true,\"active\":0}\n", id);
}

DEBUG_HANDLER(fn_filter) {
  DebugStartSettings& f = g_debug_start;
  arg_hex(line, "lo", 32, &f.fn_filter_lo);
  arg_hex(line, "hi", 32, &f.fn_filter_hi);
  f.fn_filter_on = 1;
  reply_printf("{\"id\":%d,\"ok\":true,\"lo\":\"0x%08X\",\"hi\":\"0x%08X\",\"active\":%d}\n", id, f.fn_filter_lo,
               f.fn_filter_hi, f.fn_filter_on);
}

DEBUG_HANDLER(fn_entry_tail) {
  if (!s_fn.entry) return reply_error(id, "not initialized");
  const int count = clamp_count(arg_int(line, "count", 64), 1, 256);
  const uint64_t total = s_fn.entry_total;
  const uint64_t from = total - std::min<uint64_t>({total, uint64_t(count), kFnCallRing});
  auto t = debug_text_or_oom(id, size_t(count) * 512 + 256, size_t(count) * 512 - 256);
  if (!t) return;
  t->add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"entries\":[", id, (unsigned long long)total);
  int emitted = 0;
  for (uint64_t s = from; s < total && !t->full(); ++s) {
    const FnEntryTraceRecord& r = s_fn.entry[s & (kFnCallRing - 1)];
    if (r.seq != s) continue;
    t->add("%s{\"seq\":%llu,\"func\":\"0x%08X\",\"ra\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\",\"a2\":\"0x%08X\","
           "\"a3\":\"0x%08X\",\"t1\":\"0x%08X\",\"s0\":\"0x%08X\",\"s1\":\"0x%08X\",\"s2\":\"0x%08X\",\"s3\":\"0x%08X\","
           "\"frame\":%u}",
           emitted ? "," : "", (unsigned long long)r.seq, r.func, r.ra, r.a0, r.a1, r.a2, r.a3, r.t1, r.s0, r.s1, r.s2,
           r.s3, r.frame);
    ++emitted;
  }
  t->add("],\"emitted\":%d}", emitted);
  reply_append(t->s.c_str());
}

namespace {

// The entry and exit dumps: records in [seq_lo, seq_hi) whose func lies in [addr_lo, addr_hi),
// oldest first, in a buffer of `per_record` bytes per counted record.
template <class Record>
void fn_dump(int id, const char* line, const Record* ring, uint64_t total, size_t per_record,
             void (*print)(DebugText&, const Record&, bool first)) {
  if (!ring) return reply_error(id, "not initialized");
  uint64_t oldest, seq_lo, seq_hi;
  uint32_t addr_lo, addr_hi;
  int count;
  fn_window(line, total, &oldest, &seq_lo, &seq_hi, &addr_lo, &addr_hi, &count);
  const size_t size = size_t(count) * per_record + 256;
  auto t = debug_text_or_oom(id, size, size - per_record);
  if (!t) return;
  t->add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"oldest\":%llu,\"seq_lo\":%llu,\"seq_hi\":%llu,\"entries\":[", id,
         (unsigned long long)total, (unsigned long long)oldest, (unsigned long long)seq_lo, (unsigned long long)seq_hi);
  int emitted = 0;
  for (uint64_t s = seq_lo; s < seq_hi && emitted < count && !t->full(); ++s) {
    const Record& r = ring[s & (kFnCallRing - 1)];
    if (r.seq != s || r.func < addr_lo || r.func >= addr_hi) continue;
    print(*t, r, emitted == 0);
    ++emitted;
  }
  t->add("],\"emitted\":%d}", emitted);
  reply_append(t->s.c_str());
}

}  // namespace

DEBUG_HANDLER(fn_entry_dump) {
  fn_dump<FnEntryTraceRecord>(id, line, s_fn.entry, s_fn.entry_total, 640,
                              [](DebugText& t, const FnEntryTraceRecord& r, bool first) {
                                t.add("%s{\"seq\":%llu,\"func\":\"0x%08X\",\"ra\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\","
                                      "\"a2\":\"0x%08X\",\"a3\":\"0x%08X\",\"t1\":\"0x%08X\",\"s0\":\"0x%08X\",\"s1\":\"0x%08X\","
                                      "\"s2\":\"0x%08X\",\"s3\":\"0x%08X\",\"depth\":%u,\"frame\":%u,\"exit_seq\":%llu}",
                                      first ? "" : ",", (unsigned long long)r.seq, r.func, r.ra, r.a0, r.a1, r.a2, r.a3,
                                      r.t1, r.s0, r.s1, r.s2, r.s3, r.depth, r.frame, (unsigned long long)r.exit_seq);
                              });
}

DEBUG_HANDLER(fn_exit_dump) {
  fn_dump<FnExitTraceRecord>(id, line, s_fn.exit, s_fn.exit_total, 512,
                             [](DebugText& t, const FnExitTraceRecord& r, bool first) {
                               t.add("%s{\"seq\":%llu,\"entry_seq\":%llu,\"func\":\"0x%08X\",\"v0\":\"0x%08X\",\"v1\":\"0x%08X\","
                                     "\"depth\":%u,\"frame\":%u}",
                                     first ? "" : ",", (unsigned long long)r.seq, (unsigned long long)r.entry_seq, r.func,
                                     r.v0, r.v1, r.depth, r.frame);
                             });
}

// ---- dispatch -------------------------------------------------------------------------------------

DEBUG_HANDLER(dispatch_tail) {
  (void)line;
  reply_printf("{\"id\":%d,\"ok\":true,\"total\":0,\"count\":0,\"addrs\":[\n", id);
  reply_append("]}\n");
}

DEBUG_HANDLER(dispatch_check) {
  uint64_t v = 0;
  arg_auto(line, "addr", &v);
  const uint32_t addr = uint32_t(v);
  bool found = false;
  if (addr != 0) {
    uint32_t slot = (addr >> 2) & (kDispatchCheckSlots - 1);
    for (uint32_t probe = 0; probe < kDispatchCheckSlots; ++probe, slot = (slot + 1) & (kDispatchCheckSlots - 1)) {
      if (s_dispatch_check[slot] == 0) break;
      if (s_dispatch_check[slot] == addr) {
        found = true;
        break;
      }
    }
  }
  reply_printf("{\"id\":%d,\"ok\":true,\"addr\":\"0x%08X\",\"found\":%s,\"total\":0}\n", id, addr,
               found ? "true" : "false");
}

DEBUG_HANDLER(dispatch_stats) {
  (void)line;
  reply_printf("{\"id\":%d,\"ok\":true,\"static_hits\":%llu,\"miss_total\":%llu,\"miss_unique\":%d,"
               "\"segment_miss_total\":%llu,\"segment_miss_unique\":%u}",
               id, (unsigned long long)bios_table_hits, (unsigned long long)dispatch_miss_total(),
               int(dispatch_miss_unique()), (unsigned long long)segment_miss_total(), segment_miss_unique());
}

DEBUG_HANDLER(unknown_dispatch_log) {
  const int tail = arg_int(line, "tail", 0);
  const uint64_t total = dispatch_miss_total();
  const int unique = int(dispatch_miss_unique());
  auto t = debug_text_or_oom(id, 2u << 20, 0);
  if (!t) return;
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
      if (dispatch_miss_table_entry(i, &phys, &count) && count) rows.push_back(Row{i, phys, count});
    }
    std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.count > b.count; });
    t->add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"unique\":%d,\"summary\":[", id, (unsigned long long)total, unique);
    for (size_t i = 0; i < rows.size() && i < 200 && t->s.size() <= 2097024; ++i)
      t->add("%s{\"phys\":\"0x%08X\",\"count\":%llu}", i ? "," : "", rows[i].phys, (unsigned long long)rows[i].count);
    t->add("]}\n");
  } else {
    const uint64_t n = std::min<uint64_t>({uint64_t(tail), total, kDispatchMissRing});
    t->add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"unique\":%d,\"tail\":%d,\"entries\":[", id, (unsigned long long)total,
           unique, tail);
    for (uint64_t s = total - n; s < total && t->s.size() <= 2096896; ++s) {
      DispatchMissRecord r{};
      dispatch_miss_entry(&r, s);
      t->add("%s{\"seq\":%llu,\"addr\":\"0x%08X\",\"phys\":\"0x%08X\",\"ra\":\"0x%08X\",\"a0\":\"0x%08X\","
             "\"a1\":\"0x%08X\",\"frame\":%u}",
             s == total - n ? "" : ",", (unsigned long long)r.index, r.target, r.phys, r.ra, r.a0, r.a1, r.frame);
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
  t->add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"unique\":%u,", id, (unsigned long long)total, segment_miss_unique());
  if (tail <= 0) {
    uint32_t addr[200], home[200], kind[200];
    uint64_t count[200];
    const uint32_t n = segment_miss_top(addr, home, count, kind, 200);
    t->add("\"summary\":[");
    for (uint32_t i = 0; i < n && t->s.size() <= 524176; ++i)
      t->add("%s{\"pc\":\"0x%08X\",\"home\":\"0x%08X\",\"count\":%llu,\"kind\":\"%s\"}", i ? "," : "", addr[i], home[i],
             (unsigned long long)count[i], kind[i] == 1 ? "bios" : "game");
  } else {
    const uint64_t n = std::min<uint64_t>({uint64_t(tail), total, 4096});
    t->add("\"tail\":%d,\"entries\":[", tail);
    for (uint64_t s = total - n; s < total && t->s.size() <= 524128; ++s) {
      SegmentMissRecord r{};
      segment_miss_entry(uint32_t(s), &r);
      t->add("%s{\"seq\":%llu,\"pc\":\"0x%08X\",\"home\":\"0x%08X\",\"ra\":\"0x%08X\",\"sp\":\"0x%08X\",\"frame\":%u,"
             "\"kind\":\"%s\"}",
             s == total - n ? "" : ",", (unsigned long long)r.seq, r.addr, r.home, r.ra, r.sp, r.frame,
             r.kind == 1 ? "bios" : "game");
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
  reply_printf("{\"id\":%d,\"ok\":true,\"entries\":%llu,\"clean\":%llu,\"mismatch\":%llu,\"native_hits\":%llu,"
               "\"verifies\":%llu,\"invalidations\":%llu,\"patch_ranges\":%llu,\"patch_skips\":%llu}",
               id, (unsigned long long)k.entries, (unsigned long long)k.clean, (unsigned long long)k.mismatch,
               (unsigned long long)k.native_hits, (unsigned long long)k.verifies, (unsigned long long)k.invalidations,
               (unsigned long long)k.patch_ranges, (unsigned long long)k.patch_skips);
}

namespace {

void lockstep_command(int id, const char* line, const char* key, size_t size, void (*set_count_only)(int),
                      void (*set_window)(uint32_t, uint32_t), int (*report)(char*, size_t)) {
  const int lo = arg_int(line, "lo", -1);
  const int hi = arg_int(line, "hi", -1);
  const int record_only = arg_int(line, "record_only", -1);
  if (record_only >= 0) set_count_only(record_only);
  if (lo >= 0 && hi >= 0) set_window(uint32_t(lo), uint32_t(hi));
  std::unique_ptr<char[]> buf(new char[size]);
  buf[0] = 0;
  report(buf.get(), size);
  reply_printf("{\"id\":%d,\"ok\":true,\"%s\":%s}", id, key, buf[0] ? buf.get() : "null");
}

}  // namespace

DEBUG_HANDLER(lockstep) {
  lockstep_command(id, line, "lockstep", 4096, lockstep_block_set_count_only, lockstep_block_set_window,
                   lockstep_block_report);
}

DEBUG_HANDLER(lockstep_func) {
  lockstep_command(id, line, "lockstep_func", 8192, lockstep_entry_set_count_only, lockstep_entry_set_window,
                   lockstep_entry_report);
}

DEBUG_HANDLER(data_shards) {
  const int enable = arg_int(line, "enable", -1);
  if (enable == 0 || enable == 1) data_shard_set_enabled(enable);
  const DataShardRecorder& s = g_shards;
  reply_printf("{\"id\":%d,\"ok\":true,\"enabled\":%d,\"enters\":%llu,\"replays\":%llu,\"captures_armed\":%llu,"
               "\"captures_ok\":%llu,\"captures_poisoned\":%llu,\"verify_fail\":%llu,\"shards\":%u,"
               "\"bytes_replayed\":%llu,\"cyc_credited\":%llu,\"recording\":%d,\"last_key\":\"0x%08X\","
               "\"last_poison_key\":\"0x%08X\",\"poison_mmio\":%u,\"poison_dma\":%u,\"poison_thread\":%u,"
               "\"poison_budget\":%u,\"poison_stale\":%u}",
               id, int(s.enabled), (unsigned long long)s.enters, (unsigned long long)s.replays,
               (unsigned long long)s.captures_armed, (unsigned long long)s.captures_ok,
               (unsigned long long)s.captures_poisoned, (unsigned long long)s.verify_failures, s.shards,
               (unsigned long long)s.bytes_replayed, (unsigned long long)s.cycles_credited,
               data_shard_capture_active ? 1 : 0, s.last_key, s.last_poison_key, s.poison_counts[kShardPoisonMmio],
               s.poison_counts[kShardPoisonDma], s.poison_counts[kShardPoisonThread],
               s.poison_counts[kShardPoisonBudget], s.poison_counts[kShardPoisonStale]);
}
