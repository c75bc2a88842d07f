// Dispatch diagnostics: the segment-miss table (dispatches whose translation exists only under
// another segment alias), three per-frame re-entry counters for two hot guest addresses, and the
// boundary probe ("xprobe") that counts crossings between native overlay code and guest functions
// for watched addresses. The debug server and the last-run report print them.
#pragma once

#include <cstddef>
#include <cstdint>

struct CpuContext;

struct SegmentMissRecord {
  uint64_t seq;
  uint32_t addr, home, ra, sp, frame, kind;
};

typedef int (*SegmentEntryPredicate)(uint32_t addr);

uint32_t segment_miss_check(uint32_t addr, SegmentEntryPredicate has_entry, uint32_t ra,
                            uint32_t sp, uint32_t frame);
void segment_miss_record(uint32_t addr, uint32_t home, uint32_t ra, uint32_t sp, uint32_t frame,
                         uint32_t kind);
void segment_miss_record_plain(uint32_t addr, uint32_t home, uint32_t ra, uint32_t sp,
                               uint32_t frame);
uint32_t segment_alias_find(uint32_t addr, SegmentEntryPredicate has_entry);
uint64_t segment_miss_total();
uint32_t segment_miss_unique();
void segment_miss_entry(uint32_t i, SegmentMissRecord* out);
uint32_t segment_miss_top(uint32_t* addr, uint32_t* home, uint64_t* count, uint32_t* kind,
                          uint32_t n);
const char* segment_table_name(uint32_t kind);
void segment_miss_clear();

// Re-entry counters.
enum ReentryCounterId {
  kReentryInterp8001A954 = 0,
  kReentryDispatch8001A954 = 1,
  kReentryDispatch80046264 = 2,
};
struct ReentryHistory {
  uint32_t frame, count;
  uint64_t cycle;
};
struct ReentryCounter {
  int64_t frame;  // -1 = none yet
  uint32_t count;
  uint32_t max_per_frame;
  ReentryHistory history[32];
  uint64_t history_count;
};
extern ReentryCounter g_reentry[3];
void reentry_counter_update(ReentryCounterId id);

// Boundary probe.
void xprobe_record_crossing(CpuContext* ctx, uint32_t target, uint32_t source, int is_return);
void xprobe_set_watch(const char* text);
int xprobe_watch_entry(uint32_t i, uint32_t* out);
uint32_t xprobe_watch_count();
void xprobe_set_thresholds(uint32_t frame_trip, uint32_t stack_kb, uint32_t warmup);
int xprobe_json(char* buf, size_t size);
int xprobe_counters_json(char* buf, size_t size);
int xprobe_ring_json(char* buf, size_t size, const char* name, const ReentryCounter* counter);

void dispatch_diag_reset();
