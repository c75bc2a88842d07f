// The command ring's statistics as JSON.
#include <cstdio>

#include "render_gl/gl_backend.h"
#include "render_gl/gl_present.h"
#include "render_gl/gl_ring.h"
#include "render_gl/gl_threaded.h"

// Formats one snapshot of the ring's counters, the newest 16 synchronisations and the present
// thread's fragment as JSON members without enclosing braces. Each piece is appended at the
// running length, and the text ends early once the buffer is full. Nanosecond counters are printed
// as milliseconds, the history durations as microseconds.
int gl_ring_stats_json(char* buffer, size_t size) {
  if (!buffer || size == 0) return 0;
  GlRingStats s;
  gl_ring_get_stats(&s);
  GlSyncHistoryEntry h[16];
  const int n = gl_ring_sync_history(h, 16);
  size_t at = 0;
  auto put = [&](int k) {
    // snprintf returns the length it wanted, not what it wrote. With size 100, at 90 and a wanted
    // length of 30, at is pulled back from 120 to 99, the terminator's place, and false stops the
    // caller.
    if (k <= 0) return false;
    at += size_t(k);
    if (at >= size) at = size - 1;
    return at < size - 1;
  };
  const auto ms = [](uint64_t ns) { return double(ns) / 1e6; };
  using ull = unsigned long long;
  if (!put(std::snprintf(buffer, size,
                         "\"active\":%d,\"held\":%d,\"max_frames\":%d,\"records\":%llu,\"bytes\":%llu,"
                         "\"frames_produced\":%llu,\"frames_consumed\":%llu,\"presents\":%llu,\"presents_stale\":%llu,"
                         "\"acquires\":%llu,\"releases\":%llu,\"oversize\":%llu,\"backpressure_waits\":%llu,"
                         "\"backpressure_ms\":%.3f,\"ring_full_waits\":%llu,\"ring_full_ms\":%.3f,\"acquire_ms\":%.3f,"
                         "\"render_busy_ms\":%.3f,\"render_idle_ms\":%.3f,\"ring_high_water\":%llu,\"recent_acquires\":[",
                         g_glb.threaded, s.held, s.frames_ahead, ull(s.records), ull(s.bytes), ull(s.frames_produced),
                         ull(s.frames_consumed), ull(gl_present_records()), ull(gl_presents_stale()), ull(s.syncs),
                         ull(s.releases), ull(s.refused),
                         ull(s.throttle_waits), ms(s.throttle_ns), ull(s.full_waits), ms(s.full_ns), ms(s.sync_ns),
                         ms(s.busy_ns), ms(s.idle_ns), ull(s.high_water))))
    return int(at);
  for (int i = 0; i < n; ++i)
    if (!put(std::snprintf(buffer + at, size - at, "%s{\"frame\":%llu,\"wait_us\":%.1f,\"reason\":\"%s\"}",
                           i ? "," : "", ull(h[i].frame), double(h[i].duration_ns) / 1000.0, h[i].reason)))
      return int(at);
  if (!put(std::snprintf(buffer + at, size - at, "],"))) return int(at);
  // The result of put is not needed here, as nothing follows; the call still clamps the length
  // that is returned.
  put(gl_present_thread_stats(buffer + at, size - at));
  return int(at);
}
