// The command ring and the render thread's loop. Nothing here touches GL or the back end: the
// ring builds on its own (its ThreadSanitizer test compiles it alone).
#include "render_gl/gl_ring.h"

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cstdlib>
#include <cstring>


namespace {

// Moves variable-size records from one producer thread to one render thread through a power-of-two
// byte buffer, and passes the GL context between the two. After gl_ring_start succeeds, a record
// goes through gl_ring_reserve, the caller's fill and gl_ring_commit; render_thread_main then
// executes it and advances the read position. A side with nothing to do sleeps on a condition
// variable and raises sleeping or producer_waiting, so the other side can skip the lock while the
// flag is down. gl_ring_sync parks the render thread until gl_ring_release, and gl_ring_stop joins
// it.
constexpr uint64_t kWakeBytes = 0x20000;
constexpr uint64_t kWakeRecords = 256;
constexpr int kSpins = 4096;
constexpr int kHistory = 64;
constexpr uint64_t kPark = 1;              // low word of the request word
constexpr uint64_t kStop = uint64_t(1) << 32;  // high word

struct GlCommandRing {
  uint8_t* buffer;
  // A position becomes a buffer offset as position & mask, which needs a power-of-two size: in a 1
  // MiB ring, position 0x100040 lies at offset 0x40.
  uint64_t size, mask;
  int32_t frames_ahead;
  GlRingConfig config;
  uint64_t deadline;  // render thread only
  // Byte positions that keep growing past size while the ring runs: write - read is the fill
  // level, and equal values mean an empty ring.
  std::atomic<uint64_t> write, read;
  std::atomic<uint64_t> produced, consumed;
  std::atomic<int> sleeping, producer_waiting, running, parked;
  std::atomic<uint64_t> requests;  // park and stop, read together
  pthread_mutex_t lock;
  pthread_cond_t work, progress;
  // The reserved, uncommitted record. pending_start already lies past any filler, so one commit
  // publishes filler and record together.
  uint64_t pending_start, pending_size;
  int pending;
  uint64_t wake_bytes, wake_records;
  uint32_t sequence;
  // 1 while the producer has the GL context and the render thread is parked.
  int held;
  // Statistics: the atomics are shared with the render thread, the rest is the producer's.
  uint64_t records, bytes, syncs, releases, refused, throttle_waits, full_waits, throttle_ns, full_ns, sync_ns,
      high_water;
  std::atomic<uint64_t> busy_ns, idle_ns, waits;
  std::atomic<uint64_t> wait_ns;  // throttle plus ring-full wait time, read by the render thread
  GlSyncHistoryEntry history[kHistory];
  pthread_t thread;
};

GlCommandRing s_ring;
thread_local int t_render_thread;

void cpu_pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// The render thread raises sleeping and then tests write, while a committing producer moves write
// and then loads sleeping. With sequentially consistent accesses at least one of them sees the
// other, so no wake is lost, and an awake render thread costs the producer no lock.
void wake_render_thread() {
  GlCommandRing& r = s_ring;
  r.wake_bytes = r.wake_records = 0;
  if (!r.sleeping.load()) return;
  pthread_mutex_lock(&r.lock);
  pthread_cond_broadcast(&r.work);
  pthread_mutex_unlock(&r.lock);
}

// The producer waits on the progress condition until `done` holds.
template <typename Done>
void producer_wait(Done done) {
  GlCommandRing& r = s_ring;
  // Needed before waiting: records below the batch limits may not have been signalled to a
  // sleeping render thread, and waiting for them would not end.
  wake_render_thread();
  pthread_mutex_lock(&r.lock);
  // Raised before the first test of done: the render thread advances read and then loads this
  // flag, so either the test sees the new position or the broadcast follows.
  r.producer_waiting.store(1);
  while (!done()) pthread_cond_wait(&r.progress, &r.lock);
  r.producer_waiting.store(0);
  pthread_mutex_unlock(&r.lock);
}

void wait_for_space(uint64_t end) {
  GlCommandRing& r = s_ring;
  producer_wait([&] { return end - r.read.load() <= r.size; });
}

void write_header(uint64_t offset, uint32_t size, uint16_t op, uint16_t flags, uint32_t payload, uint32_t sequence) {
  GlRingRecordHeader h{size, op, flags, payload, sequence};
  std::memcpy(s_ring.buffer + offset, &h, sizeof h);
}

// read moves after a record's callback returns, so read == w means that the work up to w has been
// executed, not merely fetched.
void drain_to(uint64_t w) {
  GlCommandRing& r = s_ring;
  if (r.read.load() == w) return;
  producer_wait([&] { return r.read.load() == w; });
}

void* render_thread_main(void*) {
  GlCommandRing& r = s_ring;
  t_render_thread = 1;
  r.config.context(r.config.user, 1);
  bool holds = true;
  for (;;) {
    // a. The timer.
    if (r.config.timer && r.deadline) {
      const uint64_t now = gl_monotonic_ns();
      if (now >= r.deadline) {
        // Cleared before the callback so that a gl_ring_timer_hint made inside it survives. The
        // earlier time wins: a hint of 500 with a result of 800 leaves 500, and a result of 0
        // leaves the hint.
        r.deadline = 0;
        const uint64_t t = r.config.timer(r.config.user, now);
        if (t && (t < r.deadline || r.deadline == 0)) r.deadline = t;
        r.busy_ns.fetch_add(gl_monotonic_ns() - now);
      }
    }
    // b. One record.
    const uint64_t rd = r.read.load();
    if (r.write.load() != rd) {
      const uint64_t t0 = gl_monotonic_ns();
      GlRingRecordHeader h;
      std::memcpy(&h, r.buffer + (rd & r.mask), sizeof h);
      if (h.op != 0)
        r.config.executor(r.config.user, reinterpret_cast<const GlRingRecordHeader*>(r.buffer + (rd & r.mask)),
                          r.buffer + (rd & r.mask) + sizeof h);
      else if (h.flags & kGlRingFrameEnd)
        r.consumed.fetch_add(1);
      // Comes after the executor, because the producer may overwrite the bytes below read at once.
      // consumed has risen before this too, so a producer woken below sees both.
      r.read.exchange(rd + h.size);
      r.busy_ns.fetch_add(gl_monotonic_ns() - t0);
      if (r.producer_waiting.load()) {
        pthread_mutex_lock(&r.lock);
        pthread_cond_broadcast(&r.progress);
        pthread_mutex_unlock(&r.lock);
      }
      continue;
    }
    // c. A short spin before blocking.
    bool changed = false;
    for (int i = 0; i < kSpins && !changed; ++i) {
      changed = r.write.load(std::memory_order_acquire) != rd;
      if (!changed) cpu_pause();
    }
    if (changed) continue;
    // d. Sleep until work, a request or the timer.
    const uint64_t t0 = gl_monotonic_ns();
    pthread_mutex_lock(&r.lock);
    r.sleeping.store(1);
    for (;;) {
      // A request ends the sleep even with records left; parking and stopping both test for an
      // empty ring, and otherwise the outer loop goes on executing.
      if (r.write.load() != r.read.load() || r.requests.load()) break;
      if (r.deadline == 0) {
        pthread_cond_wait(&r.work, &r.lock);
        continue;
      }
      const uint64_t now = gl_monotonic_ns();
      if (now >= r.deadline) break;
      timespec ts;
      clock_gettime(CLOCK_REALTIME, &ts);
      // The deadline is monotonic, but a condition variable with default attributes times out on
      // the realtime clock, so the remaining time is added to that. 900,000,000 ns plus
      // 250,000,000 remaining carries one second and leaves 150,000,000.
      const uint64_t ns = uint64_t(ts.tv_nsec) + (r.deadline - now);
      ts.tv_sec += time_t(ns / 1000000000u);
      ts.tv_nsec = long(ns % 1000000000u);
      const uint64_t w = r.write.load();
      pthread_cond_timedwait(&r.work, &r.lock, &ts);
      if (r.write.load() != w) break;
    }
    r.sleeping.store(0);
    // e. Parking, once the ring is empty.
    if ((r.requests.load() & kPark) && r.write.load() == r.read.load()) {
      pthread_mutex_unlock(&r.lock);
      // Released outside the lock and before parked is set: the producer takes the context as soon
      // as it sees parked, and a GL context can be current on one thread at a time.
      r.config.context(r.config.user, 0);
      pthread_mutex_lock(&r.lock);
      r.parked.store(1);
      pthread_cond_broadcast(&r.progress);
      while ((r.requests.load() & kPark) && !(r.requests.load() & kStop)) pthread_cond_wait(&r.work, &r.lock);
      r.parked.store(0);
      if (r.requests.load() & kStop) {
        // The ring was stopped while the producer held the context, so this thread must not
        // release it on the way out.
        holds = false;
      } else {
        pthread_mutex_unlock(&r.lock);
        r.config.context(r.config.user, 1);
        pthread_mutex_lock(&r.lock);
      }
    }
    // f, g.
    const bool stop = (r.requests.load() & kStop) != 0;
    const uint64_t w = r.write.load();
    pthread_mutex_unlock(&r.lock);
    r.idle_ns.fetch_add(gl_monotonic_ns() - t0);
    if (stop && w == r.read.load()) break;
  }
  if (holds) r.config.context(r.config.user, 0);
  t_render_thread = 0;
  return nullptr;
}

void destroy_sync_objects() {
  pthread_cond_destroy(&s_ring.work);
  pthread_cond_destroy(&s_ring.progress);
  pthread_mutex_destroy(&s_ring.lock);
}

}  // namespace

uint64_t gl_monotonic_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

// Every failing return leaves the context with the caller: the checks and the allocation come
// before its release, and a failed pthread_create takes it back.
int gl_ring_start(const GlRingConfig* c) {
  GlCommandRing& r = s_ring;
  if (r.running.load() || !c || !c->executor || !c->context) return 0;
  if (c->bytes < 0x100000 || (c->bytes & (c->bytes - 1))) return 0;
  auto* buffer = static_cast<uint8_t*>(std::aligned_alloc(64, c->bytes));
  if (!buffer) return 0;
  // The record is zeroed whole (the atomics one by one).
  r.buffer = buffer;
  r.size = c->bytes;
  r.mask = c->bytes - 1;
  r.frames_ahead = c->frames_ahead > 0 ? c->frames_ahead : 1;
  r.config = *c;
  r.deadline = 0;
  r.write = 0, r.read = 0, r.produced = 0, r.consumed = 0;
  r.sleeping = 0, r.producer_waiting = 0, r.parked = 0, r.requests = 0;
  r.pending_start = r.pending_size = 0;
  r.pending = 0;
  r.wake_bytes = r.wake_records = 0;
  r.sequence = 0;
  r.held = 0;
  r.records = r.bytes = r.syncs = r.releases = r.refused = r.throttle_waits = r.full_waits = r.throttle_ns =
      r.full_ns = r.sync_ns = r.high_water = 0;
  r.busy_ns = 0, r.idle_ns = 0, r.waits = 0, r.wait_ns = 0;
  std::memset(r.history, 0, sizeof r.history);
  pthread_mutex_init(&r.lock, nullptr);
  pthread_cond_init(&r.work, nullptr);
  pthread_cond_init(&r.progress, nullptr);
  // Must precede pthread_create, since the new thread takes the context before it looks at the
  // ring.
  c->context(c->user, 0);
  r.running.exchange(1);
  if (pthread_create(&r.thread, nullptr, render_thread_main, nullptr) != 0) {
    r.running.store(0);
    c->context(c->user, 1);
    destroy_sync_objects();
    std::free(r.buffer);
    r.buffer = nullptr;
    return 0;
  }
  return 1;
}

void* gl_ring_reserve(uint16_t op, uint16_t flags, uint32_t payload_bytes) {
  GlCommandRing& r = s_ring;
  if (!r.running.load() || r.pending || op == 0) return nullptr;
  // The sum is 64-bit, so a huge payload cannot wrap. 20 payload bytes give 51 & ~15 = 48: the
  // 16-byte header, the payload and 12 bytes of padding.
  const uint64_t size = (uint64_t(payload_bytes) + 31) & ~uint64_t(15);
  // Filler is shorter than the record it precedes, so with at most half the ring per record the
  // two together stay below the ring size and the wait for space can be met.
  if (size > r.size / 2) {
    ++r.refused;
    return nullptr;
  }
  const uint64_t w = r.write.load();
  const uint64_t offset = w & r.mask;
  // A record is not split at the buffer's end. In a 1 MiB ring at offset 0xFFFE0, a 48-byte record
  // finds 32 bytes left, so filler is 32 and the record starts at offset 0.
  const uint64_t filler = offset + size > r.size ? r.size - offset : 0;
  const uint64_t start = w + filler, end = start + size;
  if (end - r.read.load() > r.size) {
    const uint64_t t0 = gl_monotonic_ns();
    ++r.full_waits;
    if (end - r.read.load() > r.size) wait_for_space(end);
    const uint64_t waited = gl_monotonic_ns() - t0;
    r.full_ns += waited;
    r.wait_ns.fetch_add(waited);
    r.waits.fetch_add(1);
  }
  if (filler) write_header(offset, uint32_t(filler), 0, 0, 0, 0);
  write_header(start & r.mask, uint32_t(size), op, flags, payload_bytes, r.sequence++);
  r.pending_start = start;
  r.pending_size = size;
  r.pending = 1;
  return r.buffer + (start & r.mask) + sizeof(GlRingRecordHeader);
}

void gl_ring_commit() {
  GlCommandRing& r = s_ring;
  if (!r.pending) return;
  r.pending = 0;
  const uint64_t w = r.pending_start + r.pending_size;
  // Publishes the record: until here the render thread sees neither the headers nor the payload.
  r.write.exchange(w);
  ++r.records;
  r.bytes += r.pending_size;
  const uint64_t fill = w - r.read.load();
  if (fill > r.high_water) r.high_water = fill;
  r.wake_bytes += r.pending_size;
  ++r.wake_records;
  if (r.wake_bytes >= kWakeBytes || r.wake_records >= kWakeRecords) wake_render_thread();
}

void gl_ring_frame_end() {
  GlCommandRing& r = s_ring;
  if (!r.running.load()) return;
  // With the render thread parked no marker is written; raising both counts keeps frame numbers
  // going without adding to the backlog.
  if (r.held) {
    r.produced.fetch_add(1);
    r.consumed.fetch_add(1);
    return;
  }
  r.produced.fetch_add(1);
  const uint64_t w = r.write.load();
  if (w + 16 - r.read.load() > r.size) wait_for_space(w + 16);
  // No filler is needed: positions are multiples of 16 and so is size, so 16 bytes fit before the
  // buffer's end.
  write_header(w & r.mask, 16, 0, kGlRingFrameEnd, 0, r.sequence++);
  r.write.exchange(w + 16);
  wake_render_thread();
  // With frames_ahead 1, produced 5 and consumed 4 pass, while consumed 3 makes the producer wait
  // for one more marker.
  const auto behind = [&] { return r.produced.load() - r.consumed.load() > uint64_t(r.frames_ahead); };
  if (behind()) {
    const uint64_t t0 = gl_monotonic_ns();
    ++r.throttle_waits;
    producer_wait([&] { return !behind(); });
    const uint64_t waited = gl_monotonic_ns() - t0;
    r.throttle_ns += waited;
    r.wait_ns.fetch_add(waited);
    r.waits.fetch_add(1);
  }
}

void gl_ring_sync(const char* reason) {
  GlCommandRing& r = s_ring;
  if (!r.running.load() || r.held) return;
  const uint64_t t0 = gl_monotonic_ns();
  drain_to(r.write.load());
  pthread_mutex_lock(&r.lock);
  // If the render thread has not yet left its previous park, parked is still 1; setting the bit
  // again under the lock keeps it there, so the wait below can be skipped.
  r.requests.fetch_or(kPark);
  pthread_cond_broadcast(&r.work);
  pthread_mutex_unlock(&r.lock);
  if (!r.parked.load()) producer_wait([&] { return r.parked.load() != 0; });
  r.config.context(r.config.user, 1);
  r.held = 1;
  const uint64_t d = gl_monotonic_ns() - t0;
  GlSyncHistoryEntry& e = r.history[r.syncs & (kHistory - 1)];
  e.frame = r.produced.load();
  e.duration_ns = d;
  // Keeps the pointer, not a copy, so the text must outlive the entry, as a string literal does.
  e.reason = reason ? reason : "?";
  ++r.syncs;
  r.sync_ns += d;
}

void gl_ring_release() {
  GlCommandRing& r = s_ring;
  if (!r.running.load() || !r.held) return;
  // The context goes first: once kPark is clear the render thread may take it.
  r.config.context(r.config.user, 0);
  pthread_mutex_lock(&r.lock);
  r.requests.fetch_and(~kPark);
  pthread_cond_broadcast(&r.work);
  pthread_mutex_unlock(&r.lock);
  ++r.releases;
  r.held = 0;
}

void gl_ring_drain() {
  GlCommandRing& r = s_ring;
  if (r.running.load() && !r.held) drain_to(r.write.load());
}

void gl_ring_stop() {
  GlCommandRing& r = s_ring;
  if (!r.running.load()) return;
  const bool held = r.held != 0;
  if (!held) drain_to(r.write.load());
  pthread_mutex_lock(&r.lock);
  r.requests.store(kStop);
  pthread_cond_broadcast(&r.work);
  pthread_mutex_unlock(&r.lock);
  pthread_join(r.thread, nullptr);
  r.running.store(0);
  r.held = 0;
  if (!held) r.config.context(r.config.user, 1);
  destroy_sync_objects();
  std::free(r.buffer);
  r.buffer = nullptr;
}

// The plain counters are read without synchronisation, so the call belongs on the producer's
// thread.
void gl_ring_get_stats(GlRingStats* out) {
  if (!out) return;
  const GlCommandRing& r = s_ring;
  *out = GlRingStats{};
  out->records = r.records;
  out->bytes = r.bytes;
  out->frames_produced = r.produced.load();
  out->frames_consumed = r.consumed.load();
  out->syncs = r.syncs;
  out->releases = r.releases;
  out->refused = r.refused;
  out->throttle_waits = r.throttle_waits;
  out->full_waits = r.full_waits;
  out->throttle_ns = r.throttle_ns;
  out->full_ns = r.full_ns;
  out->sync_ns = r.sync_ns;
  out->busy_ns = r.busy_ns.load();
  out->idle_ns = r.idle_ns.load();
  out->high_water = r.high_water;
  out->frames_ahead = r.frames_ahead;
  out->running = r.running.load();
  out->held = r.held;
}

int gl_ring_sync_history(GlSyncHistoryEntry* entries, int capacity) {
  const GlCommandRing& r = s_ring;
  if (!entries || capacity <= 0) return 0;
  uint64_t n = r.syncs < uint64_t(kHistory) ? r.syncs : uint64_t(kHistory);
  if (n > uint64_t(capacity)) n = uint64_t(capacity);
  // After 70 synchronisations the newest entry is 69 & 63 = 5, and the walk goes back from there.
  for (uint64_t i = 0; i < n; ++i) entries[i] = r.history[(r.syncs - 1 - i) & (kHistory - 1)];
  return int(n);
}

int gl_ring_frames_queued() {
  // The newest frame is not counted: produced 5 and consumed 3 give 1. The signed type turns a
  // momentarily negative difference into 0.
  const int64_t q = int64_t(s_ring.produced.load() - s_ring.consumed.load()) - 1;
  return q > 0 ? int(q) : 0;
}

uint64_t gl_frames_received() { return s_ring.consumed.load(); }
int gl_ring_is_running() { return s_ring.running.load(); }
int gl_on_render_thread() { return t_render_thread; }
int gl_ring_is_held() { return s_ring.held; }
uint64_t gl_ring_idle_ns() { return s_ring.idle_ns.load(); }
uint64_t gl_ring_wait_count() { return s_ring.waits.load(); }
uint64_t gl_ring_wait_ns() { return s_ring.wait_ns.load(); }

// deadline is a plain field of the render thread, so calls from other threads are ignored. 0 means
// no deadline and therefore loses to any t.
void gl_ring_timer_hint(uint64_t t) {
  if (!t_render_thread || t == 0) return;
  if (t < s_ring.deadline || s_ring.deadline == 0) s_ring.deadline = t;
}
