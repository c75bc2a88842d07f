#pragma once
// The command ring of threaded mode: the main thread (the one producer) records renderer
// operations as records in a single-producer, single-consumer ring and the render thread executes
// them in order through a callback. Frame-end markers bound how far the producer runs ahead, and
// a synchronisation parks the render thread and hands the GL context to the producer until the
// release. The ring knows nothing of GL: it calls the executor, context and timer callbacks it
// was started with.
//
// Records pass without a lock: the producer writes only at and beyond the write position and the
// render thread reads only below it; both positions are published with sequentially consistent
// exchanges. The mutex guards the sleep, park and stop protocol only.
#include <cstddef>
#include <cstdint>

// 16 bytes at a 16-byte-aligned offset; the payload follows.
struct GlRingRecordHeader {
  uint32_t size;   // header plus payload rounded up to 16: (payload + 31) & ~15
  uint16_t op;     // 1..42 a command, 0 a filler or a frame-end marker
  uint16_t flags;  // op 0: 0x8000 frame end, 0 filler
  uint32_t payload;
  uint32_t sequence;
};
static_assert(sizeof(GlRingRecordHeader) == 16, "a ring record header is 16 bytes");

constexpr uint16_t kGlRingFrameEnd = 0x8000;

struct GlRingConfig {
  uint64_t bytes;        // a power of two, at least 1 MiB
  int32_t frames_ahead;  // 0 or less: 1
  void (*executor)(void* user, const GlRingRecordHeader* header, const void* payload);
  // take 1: make the GL context current on the calling thread; 0: release it.
  void (*context)(void* user, int take);
  void* user;
  // Called on the render thread when its deadline is due; returns the next deadline (0 none).
  uint64_t (*timer)(void* user, uint64_t now_ns);
};

struct GlRingStats {
  uint64_t records, bytes, frames_produced, frames_consumed, syncs, releases, refused, throttle_waits,
      full_waits, throttle_ns, full_ns, sync_ns, busy_ns, idle_ns, high_water;
  int32_t frames_ahead, running, held;
};

struct GlSyncHistoryEntry {
  uint64_t frame;
  uint64_t duration_ns;
  const char* reason;
};

// Starts the render thread (the caller's context is released first). 1 running, 0 refused or
// failed (the context is back on the caller).
int gl_ring_start(const GlRingConfig* config);
// Executes what is committed, stops the render thread and frees the ring. Held: the caller keeps
// the context; otherwise the caller takes it back.
void gl_ring_stop();
// One record: the payload pointer to fill before gl_ring_commit, or null (not running, a record
// already reserved, op 0, or more than half the ring: "oversize", counted).
void* gl_ring_reserve(uint16_t op, uint16_t flags, uint32_t payload_bytes);
void gl_ring_commit();
// A frame-end marker, then waits while more than the frames-ahead limit are unconsumed.
void gl_ring_frame_end();
// Drains the ring, parks the render thread and takes the context on the caller's thread.
void gl_ring_sync(const char* reason);
// Gives the context back and lets the render thread go on.
void gl_ring_release();
// Waits until the render thread has executed everything committed so far.
void gl_ring_drain();
void gl_ring_get_stats(GlRingStats* out);
// The newest min(capacity, 64, synchronisations) entries, newest first.
int gl_ring_sync_history(GlSyncHistoryEntry* entries, int capacity);
int gl_ring_frames_queued();
// Real frames the render thread has received (frame-end markers executed).
uint64_t gl_frames_received();
int gl_ring_is_running();
int gl_on_render_thread();
int gl_ring_is_held();
uint64_t gl_ring_idle_ns();
uint64_t gl_ring_wait_count();
// The producer's throttle plus ring-full wait time so far (any thread).
uint64_t gl_ring_wait_ns();
// On the render thread: brings the timer's deadline forward to `deadline_ns`.
void gl_ring_timer_hint(uint64_t deadline_ns);
uint64_t gl_monotonic_ns();
// The ring's statistics as JSON members (the present-thread fragment at the end). Returns the
// length; a text that does not fit is cut.
int gl_ring_stats_json(char* buffer, size_t size);
