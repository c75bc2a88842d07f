// Dispatch diagnostics (see dispatch_diag.h). Nothing in emulation reads these recorders.
#include "core/dispatch_diag.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "clock/sched.h"
#include "clock/timers.h"
#include "config/env_table.h"
#include "core/cpu_context.h"
#include "core/dispatch_fallback.h"
#include "core/exec_services.h"
#include "core/function_entry.h"

// Collects three kinds of dispatch diagnostics and prints two of them as JSON: lookups that missed
// under one segment but hit under another, calls per guest frame at three counted points, and
// crossings into watched addresses. Misses and crossings go into rings inside one heap block that
// diag() creates on first use; the re-entry counters are this separate static array. A crossing
// passes the watch list, is added to the current frame's totals, enters the ring and may then trip
// a fatal stop. Nothing here takes a lock. A frame of -1 means none seen yet, since 0 is a valid
// frame.
ReentryCounter g_reentry[3] = {{-1, 0, 0, {}, 0}, {-1, 0, 0, {}, 0}, {-1, 0, 0, {}, 0}};

namespace {

// Ring and table sizes must stay powers of two, because positions are found by masking with size -
// 1.
constexpr uint32_t kMissRing = 4096;
constexpr uint32_t kMissTable = 1024;
constexpr uint32_t kCrossRing = 16384;
constexpr uint32_t kSummaryRing = 512;
constexpr uint32_t kWatchMax = 32;
// Compared with the whole target, segment bits included: 0x0001A954 can match the watch list but
// does not raise the a954 count.
constexpr uint32_t kHot = 0x8001A954;

// An addr of 0 marks a free slot. home and kind keep the values of the first miss; later misses at
// the same address raise only hits.
struct MissSlot {
  uint32_t addr, home, kind;
  uint64_t hits;
};

struct CrossRecord {
  uint32_t frame;
  uint64_t cycle;
  uint32_t src, tgt, data, sp, ra, stk, istat, imask;
  uint16_t depth;
  uint8_t op, site;
};

// cycles runs from the frame's first watched crossing to the moment the summary is appended, so it
// is not the length of the guest frame.
struct FrameSummary {
  uint32_t frame, crossings, a954;
  int32_t dmax;
  uint32_t stk;
  uint64_t cycles;
};

// Must remain plain data: it is created by calloc and cleared by memset, with no constructor run.
// trip_frame and first_depth_frame are the fields whose empty value is -1, so both places set them
// afterwards.
struct DiagState {
  SegmentMissRecord miss_ring[kMissRing];
  uint64_t miss_total;
  MissSlot miss_table[kMissTable];
  uint32_t miss_unique;

  uint32_t watch[kWatchMax];
  uint32_t watch_count;
  uint32_t watch_loaded;
  uint32_t frame_trip, stk_kb_trip, warmup;
  uint32_t thresholds_read;
  uint32_t tripped;
  CrossRecord cross[kCrossRing];
  uint64_t cross_seq;
  int64_t trip_frame;
  uint32_t frame_crossings, frame_a954, frame_dmax, frame_stk;
  uint64_t frame_start_cycle;
  int64_t first_depth_frame;
  uint64_t first_depth_cycle;
  FrameSummary summary[kSummaryRing];
  uint64_t summary_seq;
};
DiagState* g_diag_ptr;

DiagState& diag() {
  if (!g_diag_ptr) {
    g_diag_ptr = static_cast<DiagState*>(std::calloc(1, sizeof(DiagState)));
    if (!g_diag_ptr) emulation_fatal("out of memory for the dispatch diagnostics");
    g_diag_ptr->trip_frame = -1;
    g_diag_ptr->first_depth_frame = -1;
  }
  return *g_diag_ptr;
}

// The MIPS segments that show the same physical memory. Their order decides which alias wins when
// several have an entry.
constexpr uint32_t kSegments[3] = {0x00000000, 0x80000000, 0xA0000000};

// Replaces the watch list. Base 0 accepts hex, octal and decimal, and the mask drops the segment,
// so "0x8001A954, 0x80046264" stores 0x0001A954 and 0x00046264. Parsing ends at the first text
// that is not a number, keeping the entries before it.
void parse_watch(const char* text) {
  DiagState& d = diag();
  d.watch_count = 0;
  const char* p = text;
  while (p && *p && d.watch_count < kWatchMax) {
    while (*p == '\t' || *p == ' ' || *p == ',' || *p == ';') ++p;
    if (!*p) break;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(p, &end, 0);
    if (end == p) break;
    d.watch[d.watch_count++] = (uint32_t)v & 0x1FFFFFFF;
    p = end;
  }
  d.watch_loaded = 1;
}

// addr must already be masked to its physical form, as the list entries are.
bool watched(uint32_t addr) {
  const DiagState& d = diag();
  for (uint32_t i = 0; i < d.watch_count; ++i)
    if (d.watch[i] == addr) return true;
  return false;
}

void append_summary() {
  DiagState& d = diag();
  // No watched crossing has opened a frame yet, so there is nothing to summarise.
  if (d.trip_frame < 0) return;
  d.summary[d.summary_seq++ & (kSummaryRing - 1)] =
      FrameSummary{(uint32_t)d.trip_frame, d.frame_crossings, d.frame_a954, (int32_t)d.frame_dmax,
                   d.frame_stk, sched_now() - d.frame_start_cycle};
}

// An unset or empty variable keeps the current value. Parsing is decimal, so "0x10" gives 0.
uint32_t env_u32(EnvVar var, uint32_t current) {
  const char* v = env_raw(var);
  if (!v || !*v) return current;
  return (uint32_t)std::strtoul(v, nullptr, 10);
}

const char* op_name(uint32_t op, bool with_res) {
  static const char* const kNames[] = {"JAL", "JALR", "JR", "J", "DD", "BR", "RES"};
  if (op < 6 || (with_res && op == 6)) return kNames[op];
  return "?";
}

// snprintf that never runs past the buffer; returns characters appended.
int put(char* buf, size_t size, size_t& len, const char* fmt, ...) __attribute__((format(printf, 4, 5)));
int put(char* buf, size_t size, size_t& len, const char* fmt, ...) {
  if (len >= size) return 0;
  va_list ap;
  va_start(ap, fmt);
  const int n = std::vsnprintf(buf + len, size - len, fmt, ap);
  va_end(ap);
  if (n < 0) return 0;
  // vsnprintf returns the length it wanted, not what it wrote. With size 10, len 6 and 8
  // characters to print, 3 fit before the terminator, so len becomes 9. Keeping len below size
  // stops size - len from wrapping in the callers.
  const size_t added = (size_t)n < size - len ? (size_t)n : size - len - 1;
  len += added;
  return (int)added;
}

}  // namespace

// ---- segment misses -------------------------------------------------------------------------------
uint32_t segment_alias_find(uint32_t addr, SegmentEntryPredicate has_entry) {
  // For 0x8001A954 this tries 0x0001A954, skips the address itself, then tries 0xA001A954.
  for (uint32_t seg : kSegments) {
    const uint32_t alias = (addr & 0x1FFFFFFF) | seg;
    if (alias == addr) continue;
    if (has_entry(alias)) return alias;
  }
  return 0;
}

uint32_t segment_miss_check(uint32_t addr, SegmentEntryPredicate has_entry, uint32_t ra,
                            uint32_t sp, uint32_t frame) {
  // Zero covers both a direct hit and a miss in every segment; a record is made only when another
  // segment has the entry.
  if (has_entry(addr)) return 0;
  const uint32_t home = segment_alias_find(addr, has_entry);
  if (home) segment_miss_record(addr, home, ra, sp, frame, 0);
  return home;
}

void segment_miss_record(uint32_t addr, uint32_t home, uint32_t ra, uint32_t sp, uint32_t frame,
                         uint32_t kind) {
  DiagState& d = diag();
  d.miss_ring[d.miss_total & (kMissRing - 1)] = SegmentMissRecord{d.miss_total, addr, home, ra, sp, frame, kind};
  ++d.miss_total;
  // Address 0 would look like a free slot, so it is counted in the ring and the total but kept out
  // of the table.
  if (addr == 0) return;
  // Linear probing from the word number: 0x8001A954 starts at slot 597. Slots are not freed
  // singly, so the first free one proves the address is new. Once all 1024 are taken, further new
  // addresses reach only the ring and the total.
  for (uint32_t i = 0; i < kMissTable; ++i) {
    MissSlot& s = d.miss_table[((addr >> 2) + i) & (kMissTable - 1)];
    if (s.addr == addr) {
      ++s.hits;
      return;
    }
    if (s.addr == 0) {
      s = MissSlot{addr, home, kind, 1};
      ++d.miss_unique;
      return;
    }
  }
}

void segment_miss_record_plain(uint32_t addr, uint32_t home, uint32_t ra, uint32_t sp, uint32_t frame) {
  segment_miss_record(addr, home, ra, sp, frame, 0);
}

uint64_t segment_miss_total() { return diag().miss_total; }
uint32_t segment_miss_unique() { return diag().miss_unique; }

void segment_miss_entry(uint32_t i, SegmentMissRecord* out) {
  // i is a ring position, not an age: it wraps at 4096, and a position not yet written gives a
  // zeroed record.
  if (out) *out = diag().miss_ring[i & (kMissRing - 1)];
}

uint32_t segment_miss_top(uint32_t* addr, uint32_t* home, uint64_t* count, uint32_t* kind, uint32_t n) {
  DiagState& d = diag();
  bool taken[kMissTable] = {};
  uint32_t out = 0;
  // Each pass picks the slot with the most hits not yet taken, the lower address winning a tie, so
  // the order is stable. Null output arrays are skipped, and the result is below n when the table
  // runs out.
  for (; out < n; ++out) {
    int best = -1;
    for (uint32_t i = 0; i < kMissTable; ++i) {
      const MissSlot& s = d.miss_table[i];
      if (!s.addr || taken[i]) continue;
      if (best < 0 || s.hits > d.miss_table[best].hits ||
          (s.hits == d.miss_table[best].hits && s.addr < d.miss_table[best].addr))
        best = (int)i;
    }
    if (best < 0) break;
    taken[best] = true;
    const MissSlot& s = d.miss_table[best];
    if (addr) addr[out] = s.addr;
    if (home) home[out] = s.home;
    if (count) count[out] = s.hits;
    if (kind) kind[out] = s.kind;
  }
  return out;
}

const char* segment_table_name(uint32_t kind) { return kind == 1 ? "bios" : "game"; }

void segment_miss_clear() {
  DiagState& d = diag();
  std::memset(d.miss_ring, 0, sizeof d.miss_ring);
  std::memset(d.miss_table, 0, sizeof d.miss_table);
  d.miss_total = 0;
  d.miss_unique = 0;
}

// ---- re-entry counters ------------------------------------------------------------------------------
void reentry_counter_update(ReentryCounterId id) {
  ReentryCounter& c = g_reentry[id];
  const int64_t f = guest_frame_counter();
  if (c.frame == f) {
    ++c.count;
    return;
  }
  // The first call in a new frame files the previous one. Three calls in frame 10 and the next in
  // frame 12 store {10, 3}; frame 11 leaves no entry. max_per_frame therefore covers closed
  // frames, not the running count.
  if (c.frame >= 0) {
    c.history[c.history_count & 31] = ReentryHistory{(uint32_t)c.frame, c.count, sched_now()};
    ++c.history_count;
    if (c.count > c.max_per_frame) c.max_per_frame = c.count;
  }
  c.frame = f;
  c.count = 1;
}

// ---- boundary probe ---------------------------------------------------------------------------------
void xprobe_record_crossing(CpuContext* ctx, uint32_t target, uint32_t source, int is_return) {
  DiagState& d = diag();
  // The environment is consulted once, even when the variable is unset, and not at all if
  // xprobe_set_watch ran first.
  if (!d.watch_loaded) {
    const char* v = env_raw(EnvVar::PSX_XPROBE_WATCH);
    if (v && *v) parse_watch(v);
    else d.watch_loaded = 1;
  }
  const uint32_t t29 = target & 0x1FFFFFFF;
  // Unwatched targets leave before any state changes, so a frame is closed by the next watched
  // crossing in a later frame, not by the frame's own end.
  if (d.watch_count == 0 || !watched(t29)) return;

  const uint32_t frame = guest_frame_counter();
  const uint32_t depth = mixed_entry_depth;
  // The comparison is made in 64 bits so that no 32-bit frame number can equal the initial -1.
  if ((int64_t)frame == d.trip_frame) {
    ++d.frame_crossings;
    if (target == kHot) ++d.frame_a954;
    if (depth > d.frame_dmax) d.frame_dmax = depth;
    if (depth > 0 && d.first_depth_frame < 0) {
      d.first_depth_frame = frame;
      d.first_depth_cycle = sched_now();
    }
  } else {
    // The old frame must be filed before its totals are overwritten below.
    append_summary();
    d.trip_frame = frame;
    d.frame_start_cycle = sched_now();
    d.frame_crossings = 1;
    d.frame_a954 = target == kHot ? 1 : 0;
    d.frame_dmax = 0;
    // Restarts the shared nesting depth for the new frame. The record below still carries the
    // depth read earlier, while frame_dmax starts at 0 without it.
    mixed_entry_depth = 0;
  }
  const uint32_t* r = ctx->gpr;
  d.cross[d.cross_seq++ & (kCrossRing - 1)] =
      CrossRecord{frame,       sched_now(),  source,       target, is_return ? r[2] : r[4], r[29], r[31], 0,
                  g_irq.i_stat, g_irq.i_mask, (uint16_t)(depth > 0xFFFF ? 0xFFFF : depth), 6,
                  (uint8_t)(is_return ? 21 : 20)};
  if (!d.thresholds_read) {
    d.thresholds_read = 1;
    d.frame_trip = env_u32(EnvVar::PSX_XPROBE_FRAME_TRIP, d.frame_trip);
    d.stk_kb_trip = env_u32(EnvVar::PSX_XPROBE_STK_KB, d.stk_kb_trip);
    d.warmup = env_u32(EnvVar::PSX_XPROBE_WARMUP, d.warmup);
  }
  // The limit is exclusive: with frame_trip 100 the 101st crossing of a frame trips, and 0 turns
  // the check off. tripped is set before the stop, so it already shows in anything printed from
  // there.
  if (!d.tripped && frame >= d.warmup && d.frame_trip > 0 && d.frame_crossings > d.frame_trip) {
    d.tripped = 1;
    emulation_fatal(
        "xprobe: interp<->compiled boundary onset trip (per-frame crossings/host-stack over armed "
        "threshold \xE2\x80\x94 see xprobe rings)");
  }
}

void xprobe_set_watch(const char* text) { parse_watch(text ? text : ""); }

int xprobe_watch_entry(uint32_t i, uint32_t* out) {
  const DiagState& d = diag();
  if (i >= d.watch_count) return 0;
  if (out) *out = d.watch[i];
  return 1;
}

uint32_t xprobe_watch_count() { return diag().watch_count; }

void xprobe_set_thresholds(uint32_t frame_trip, uint32_t stack_kb, uint32_t warmup) {
  DiagState& d = diag();
  d.frame_trip = frame_trip;
  d.stk_kb_trip = stack_kb;
  d.warmup = warmup;
  // Marks the thresholds as read, so the environment cannot replace them later; clearing tripped
  // arms the check again.
  d.thresholds_read = 1;
  d.tripped = 0;
}



int xprobe_json(char* buf, size_t size) {
  if (!buf || size == 0) return 0;
  DiagState& d = diag();
  // Files the running frame as it stands without resetting its totals, so that frame can appear
  // again once it closes.
  append_summary();
  size_t len = 0;
  buf[0] = 0;
  put(buf, size, len, "{\"tripped\":%u,\"trip_frame\":%lld,\"mixed_depth_now\":%u,\n", d.tripped,
      (long long)d.trip_frame, mixed_entry_depth);
  put(buf, size, len, "\"first_depth_frame\":%lld,\"first_depth_cycle\":%llu,\n",
      (long long)d.first_depth_frame, (unsigned long long)d.first_depth_cycle);
  put(buf, size, len, "\"frame_trip\":%u,\"stk_kb_trip\":%u,\"warmup\":%u,\n", d.frame_trip,
      d.stk_kb_trip, d.warmup);
  put(buf, size, len, "\"watched\":[");
  const uint64_t n = d.cross_seq < kCrossRing ? d.cross_seq : kCrossRing;
  bool first = true;
  for (uint64_t k = d.cross_seq - n; k < d.cross_seq; ++k) {
    // A record prints in fewer than 240 characters, so stopping here keeps each object whole and
    // leaves room for the closing text.
    if (size - len < 240) break;
    const CrossRecord& c = d.cross[k & (kCrossRing - 1)];
    if (c.op != 6 && !watched(c.tgt & 0x1FFFFFFF)) continue;
    put(buf, size, len,
        "%s{\"f\":%u,\"cyc\":%llu,\"op\":\"%s\",\"site\":%u,\"src\":\"0x%08X\",\"tgt\":\"0x%08X\","
        "\"ds\":\"0x%08X\",\"sp\":\"0x%08X\",\"ra\":\"0x%08X\",\"d\":%u,\"stk\":%u}",
        first ? "" : ",", c.frame, (unsigned long long)c.cycle, op_name(c.op, true), c.site, c.src,
        c.tgt, c.data, c.sp, c.ra, c.depth, c.stk);
    first = false;
  }
  put(buf, size, len, "],\n\"summary\":[");
  const uint64_t ns = d.summary_seq < kSummaryRing ? d.summary_seq : kSummaryRing;
  first = true;
  for (uint64_t k = d.summary_seq - ns; k < d.summary_seq; ++k) {
    if (size - len < 160) break;
    const FrameSummary& s = d.summary[k & (kSummaryRing - 1)];
    put(buf, size, len, "%s{\"f\":%u,\"cr\":%u,\"a954\":%u,\"dmax\":%d,\"stk\":%u,\"cyc\":%llu}",
        first ? "" : ",", s.frame, s.crossings, s.a954, s.dmax, s.stk, (unsigned long long)s.cycles);
    first = false;
  }
  put(buf, size, len, "],\n\"detail\":[");
  // The last (at most 24) records of the current trip frame.
  uint64_t k = d.cross_seq;
  uint32_t found = 0;
  // Steps back from the newest record, bounded by n so that it stays within records the ring still
  // holds; the loop below then prints them oldest first.
  while (k > d.cross_seq - n && found < 24 && d.cross[(k - 1) & (kCrossRing - 1)].frame == (uint32_t)d.trip_frame) {
    --k;
    ++found;
  }
  first = true;
  for (; k < d.cross_seq; ++k) {
    if (size - len < 240) break;
    const CrossRecord& c = d.cross[k & (kCrossRing - 1)];
    put(buf, size, len,
        "%s{\"f\":%u,\"cyc\":%llu,\"op\":\"%s\",\"site\":%u,\"src\":\"0x%08X\",\"tgt\":\"0x%08X\","
        "\"ds\":\"0x%08X\",\"sp\":\"0x%08X\",\"ra\":\"0x%08X\",\"d\":%u,\"stk\":%u,\"ist\":\"0x%X\","
        "\"imk\":\"0x%X\"}",
        first ? "" : ",", c.frame, (unsigned long long)c.cycle, op_name(c.op, false), c.site, c.src,
        c.tgt, c.data, c.sp, c.ra, c.depth, c.stk, c.istat, c.imask);
    first = false;
  }
  put(buf, size, len, "]}\n");
  return (int)len;
}

int xprobe_ring_json(char* buf, size_t size, const char* name, const ReentryCounter* c) {
  if (!buf || size == 0 || !c) return 0;
  size_t len = 0;
  buf[0] = 0;
  // Prints one member of a larger object, ending in a comma, so the caller must supply the braces
  // and something after it. A frame of -1 prints as 0.
  put(buf, size, len, "  \"%s\": {\"max_per_frame\":%u,\"cur_frame\":%u,\"cur_count\":%u,\"history\":[",
      name ? name : "?", c->max_per_frame, c->frame < 0 ? 0u : (uint32_t)c->frame, c->count);
  const uint64_t n = c->history_count < 32 ? c->history_count : 32;
  for (uint64_t k = c->history_count - n; k < c->history_count; ++k) {
    if (size - len < 96) break;
    const ReentryHistory& h = c->history[k & 31];
    put(buf, size, len, "%s{\"f\":%u,\"n\":%u,\"cyc\":%llu}", k == c->history_count - n ? "" : ",",
        h.frame, h.count, (unsigned long long)h.cycle);
  }
  put(buf, size, len, "]},\n");
  return (int)len;
}

int xprobe_counters_json(char* buf, size_t size) {
  static const char* const kNames[3] = {"reentry_interp_8001A954", "dispatch_8001A954",
                                        "dispatch_80046264"};
  size_t len = 0;
  if (!buf || size == 0) return 0;
  buf[0] = 0;
  // The names must stay in the index order of g_reentry. Each call returns what it really wrote,
  // so size - len stays at least 1.
  for (int i = 0; i < 3; ++i) len += (size_t)xprobe_ring_json(buf + len, size - len, kNames[i], &g_reentry[i]);
  return (int)len;
}

void dispatch_diag_reset() {
  // An unallocated block is left so. Clearing it also forgets the watch list and thresholds, so
  // the next crossing reads the environment again.
  if (g_diag_ptr) {
    std::memset(g_diag_ptr, 0, sizeof(DiagState));
    g_diag_ptr->trip_frame = -1;
    g_diag_ptr->first_depth_frame = -1;
  }
  for (ReentryCounter& c : g_reentry) c = ReentryCounter{-1, 0, 0, {}, 0};
}
