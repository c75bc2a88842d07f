#pragma once
// Printers of the freeze dump: each appends the newest records of one trace ring to a file
// descriptor as a JSON array (oldest first, at most `cap` records, `[]` when the ring is absent or
// empty); a negative descriptor writes nothing. They format without stdio or allocation, so the
// fatal-signal path may call them. And the dispatch-miss records that "ping" and the last-run
// report read.
#include <cstdint>

#include "core/debug_slots.h"

// Thread event kind names (1 "save" ... 33 "deferred_switch_stale"; others "unknown").
const char* thread_event_name(uint32_t kind);

struct DispatchMissRecord {
  uint64_t index;
  uint32_t target, phys, ra, a0, a1, frame;
};
inline constexpr uint32_t kDispatchMissRing = 65536;
inline constexpr uint32_t kDispatchMissTable = 1024;
uint64_t dispatch_miss_total();
uint32_t dispatch_miss_unique();
void dispatch_miss_entry(DispatchMissRecord* out, uint64_t i);  // record i mod 65,536
// Slot i of the count table (false outside it); a count of 0 marks an empty slot.
bool dispatch_miss_table_entry(uint32_t i, uint32_t* phys, uint64_t* count);
