#pragma once
// Host timing: the host span ring, the frame wall-time ring and the host profile. The recorders
// are safe on any thread, take no lock (per-slot lock words taken by one compare-and-swap) and
// record nothing until the debug server started.
#include <cstdint>

#include "core/debug_slots.h"

inline constexpr uint32_t kHostSpanRing = 65536;
inline constexpr uint32_t kFrameWallRing = 131072;

uint64_t host_clock_us_now();

// Whether a span from start to now is long enough to be kept (50 us or more).
bool host_span_kept(uint64_t start, uint64_t now);
void host_span_record_duration(uint32_t kind, uint64_t start, uint64_t duration, uint32_t value);
// First thing in every host frame.
void host_frame_mark(uint32_t frame, uint32_t value, uint32_t extra);
// The frame number last given to host_frame_mark.
uint64_t host_frame_counter();

struct HostSpanEntry {
  uint64_t start;
  uint32_t duration, frame, value;
  uint16_t kind, frame_thread;
};
struct HostFrameEntry {
  uint64_t time_us;
  uint32_t frame, value, extra, faults, kib_read;
};
uint64_t host_span_total();
bool host_span_entry(uint64_t n, HostSpanEntry* out);
uint64_t host_frame_total();
bool host_frame_entry(uint64_t n, HostFrameEntry* out);
const char* host_span_kind_name(uint32_t kind);
