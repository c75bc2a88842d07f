// Host timing recorders and their commands.
#include "debug/host_timing.h"

#include <sys/resource.h>
#include <time.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "debug/debug_internal.h"
#include "debug/json_fields.h"
#include "debug/request.h"
#include "debug/server.h"

namespace {

// Keeps two rings of timing records, one for spans of host work and one for frames, and prints
// them as JSON on request. A recorder takes the next number from an atomic counter, masks it into
// a slot and tries the slot's lock word once, giving the record up if the slot is busy. Readers
// take the same lock and accept a slot only if it still holds the number they asked for. The rings
// are null until host_timing_start allocates them, and until then no record is stored.
struct SpanSlot {
  std::atomic<uint32_t> lock;
  uint64_t number;  // span number + 1, 0 = never written
  uint64_t start;
  uint32_t duration, frame, value;
  uint16_t kind, frame_thread;
};
// Follows the same number and lock rules as SpanSlot. faults and kib_read are process totals at
// the moment of the mark, so the cost of one frame is the difference between neighbouring entries.
struct FrameSlot {
  std::atomic<uint32_t> lock;
  uint64_t number;
  uint64_t time_us;
  uint32_t frame, value, extra, faults, kib_read;
};

std::atomic<SpanSlot*> s_spans{nullptr};
std::atomic<FrameSlot*> s_frames{nullptr};
std::atomic<uint64_t> s_span_total{0};
std::atomic<uint64_t> s_frame_total{0};
std::atomic<uint32_t> s_current_frame{0};
// A default thread id equals no running thread, so spans recorded before the first frame mark get
// frame_thread 0.
std::atomic<std::thread::id> s_frame_thread{};

// Makes one attempt and never waits, so a recorder cannot stall behind a reader. The acquire here
// pairs with the release in unlock, which makes the previous holder's writes to the slot visible.
bool try_lock(std::atomic<uint32_t>& l) {
  uint32_t expect = 0;
  return l.compare_exchange_strong(expect, 1, std::memory_order_acquire);
}
void unlock(std::atomic<uint32_t>& l) { l.store(0, std::memory_order_release); }

}  // namespace

uint64_t host_clock_us_now() { return host_clock_us(); }

void host_timing_start() {
  // The trailing () zeroes the slots, which the "never written" test on number depends on. A ring
  // that already exists is kept.
  if (!s_spans.load()) s_spans.store(new SpanSlot[kHostSpanRing]());
  if (!s_frames.load()) s_frames.store(new FrameSlot[kFrameWallRing]());
}

void host_span_record_duration(uint32_t kind, uint64_t start, uint64_t duration, uint32_t value) {
  SpanSlot* ring = s_spans.load(std::memory_order_acquire);
  if (!ring) return;
  // The number is taken before the lock, so a span dropped at a busy slot still counts in the
  // total and its number is simply missing for readers.
  const uint64_t s = s_span_total.fetch_add(1);
  // The mask needs a power-of-two ring: with 65536 slots, span 65537 lands in slot 1.
  SpanSlot& slot = ring[s & (kHostSpanRing - 1)];
  if (!try_lock(slot.lock)) return;
  // Keeps a late writer from replacing a newer record. Spans 5 and 65541 share slot 5; if the
  // second wrote first, number is 65542 and span 5 is dropped.
  if (slot.number <= s) {
    slot.start = start;
    // Saturates instead of wrapping, at about 71 minutes in microseconds.
    slot.duration = duration > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(duration);
    slot.frame = s_current_frame.load(std::memory_order_relaxed);
    slot.value = value;
    slot.kind = uint16_t(kind);
    slot.frame_thread = s_frame_thread.load(std::memory_order_relaxed) == std::this_thread::get_id() ? 1 : 0;
    slot.number = s + 1;
  }
  unlock(slot.lock);
}

// The order test comes first because the unsigned subtraction would wrap to a huge length if start
// lay after now.
bool host_span_kept(uint64_t start, uint64_t now) { return now >= start && now - start >= 50; }

void host_span_record_impl(uint32_t kind, uint64_t start, uint32_t value) {
  // Tested here as well so that the clock is not read while nothing records.
  if (!s_spans.load(std::memory_order_acquire)) return;
  const uint64_t now = host_clock_us();
  if (!host_span_kept(start, now)) return;
  host_span_record_duration(kind, start, now - start, value);
}

void host_frame_mark(uint32_t frame, uint32_t value, uint32_t extra) {
  // Thread and frame are stored before the ring test, so host_frame_counter, which input routes
  // wait on, works without a ring.
  s_frame_thread.store(std::this_thread::get_id(), std::memory_order_relaxed);
  s_current_frame.store(frame, std::memory_order_relaxed);
  FrameSlot* ring = s_frames.load(std::memory_order_acquire);
  if (!ring) return;
  const uint64_t n = s_frame_total.fetch_add(1);
  FrameSlot& slot = ring[n & (kFrameWallRing - 1)];
  if (!try_lock(slot.lock)) return;
  if (slot.number <= n) {
    slot.time_us = host_clock_us();
    slot.frame = frame;
    slot.value = value;
    slot.extra = extra;
    slot.faults = slot.kib_read = 0;
    rusage u;
    if (getrusage(RUSAGE_SELF, &u) == 0) {
      slot.faults = uint32_t(u.ru_minflt + u.ru_majflt);
      // ru_inblock counts 512-byte blocks, so 10 blocks give 5 KiB.
      slot.kib_read = uint32_t(u.ru_inblock / 2);
    }
    slot.number = n + 1;
  }
  unlock(slot.lock);
}

uint64_t host_frame_counter() { return s_current_frame.load(std::memory_order_relaxed); }
uint64_t host_span_total() { return s_span_total.load(); }
uint64_t host_frame_total() { return s_frame_total.load(); }

bool host_span_entry(uint64_t n, HostSpanEntry* out) {
  SpanSlot* ring = s_spans.load(std::memory_order_acquire);
  const uint64_t total = s_span_total.load();
  // n >= total must be tested before the subtraction, which would otherwise wrap. With a total of
  // 65540 the oldest readable span is 4.
  if (!ring || n >= total || total - n > kHostSpanRing) return false;
  SpanSlot& slot = ring[n & (kHostSpanRing - 1)];
  if (!try_lock(slot.lock)) return false;
  // Fails if the span was dropped, is not written yet, or was overwritten after total was read;
  // out is then left untouched.
  const bool ok = slot.number == n + 1;
  if (ok) *out = HostSpanEntry{slot.start, slot.duration, slot.frame, slot.value, slot.kind, slot.frame_thread};
  unlock(slot.lock);
  return ok;
}

bool host_frame_entry(uint64_t n, HostFrameEntry* out) {
  FrameSlot* ring = s_frames.load(std::memory_order_acquire);
  const uint64_t total = s_frame_total.load();
  if (!ring || n >= total || total - n > kFrameWallRing) return false;
  FrameSlot& slot = ring[n & (kFrameWallRing - 1)];
  if (!try_lock(slot.lock)) return false;
  const bool ok = slot.number == n + 1;
  if (ok) *out = HostFrameEntry{slot.time_us, slot.frame, slot.value, slot.extra, slot.faults, slot.kib_read};
  unlock(slot.lock);
  return ok;
}

const char* host_span_kind_name(uint32_t kind) {
  // The position in the list is the kind value, so a new name goes at the end and the bound below
  // must grow with it.
  static const char* const names[] = {"none", "autocapture_tick", "provider_poll", "publish_commit", "loader_rescan",
                                      "dll_register", "lazy_load", "capture_on_dma", "capture_before_dma",
                                      "ac_request", "ac_done_join", "ac_prepare_image", "ac_child",
                                      "overlay_dispatch", "mod_work", "frame_present", "disc_read"};
  return kind < 17 ? names[kind] : "?";
}

// ---- commands -----------------------------------------------------------------------------------

namespace {
uint64_t listing_start(const char* line, uint64_t total, uint64_t ring, uint64_t* oldest) {
  *oldest = total > ring ? total - ring : 0;
  // With a total of 70000 and a ring of 65536, oldest is 4464: from=100 starts at 4464 and
  // from=5000 at 5000. A start beyond total gives an empty list.
  const int from = arg_int(line, "from", -1);
  return (from >= 0 && uint64_t(from) >= *oldest) ? uint64_t(from) : *oldest;
}
}  // namespace

void debug_cmd_frame_wall_ring(int id, const char* line) {
  int n = arg_int(line, "n", 20000);
  n = n < 1 ? 1 : n > int(kFrameWallRing) ? int(kFrameWallRing) : n;
  const uint64_t total = host_frame_total();
  uint64_t oldest = 0;
  const uint64_t from = listing_start(line, total, kFrameWallRing, &oldest);
  try {
    const size_t cap = (size_t(n) + 3) * 64;
    DebugText t(cap);
    JsonFields(t.s).raw("{").i("id", id).flag("ok", true).u64("total", total).u64("oldest", oldest).u64("from", from)
        .u64("now_us", host_clock_us()).i("stride", 6).list("f");
    int listed = 0;
    for (uint64_t i = from; i < total && listed < n; ++i) {
      // One entry takes at most 76 characters, so 96 leaves room for it and the closing brackets.
      // The list can therefore end before n entries.
      if (cap < t.s.size() + 96) break;
      HostFrameEntry e;
      // A skipped frame leaves no gap in the flat list, so positions cannot be turned back into
      // frame numbers by counting from "from".
      if (!host_frame_entry(i, &e)) continue;
      t.add("%s%u,%llu,%u,%u,%u,%u", listed ? "," : "", e.frame, (unsigned long long)e.time_us, e.value, e.extra,
            e.faults, e.kib_read);
      ++listed;
    }
    t.add("]}");
    reply_append(t.s.c_str());
  } catch (const std::bad_alloc&) {
    reply_error(id, "oom");
  }
}

void debug_cmd_host_span_ring(int id, const char* line) {
  int n = arg_int(line, "n", 4096);
  n = n < 1 ? 1 : n > int(kHostSpanRing) ? int(kHostSpanRing) : n;
  const uint64_t total = host_span_total();
  uint64_t oldest = 0;
  const uint64_t from = listing_start(line, total, kHostSpanRing, &oldest);
  try {
    const size_t cap = size_t(n) * 96 + 160;
    DebugText t(cap);
    JsonFields(t.s).raw("{").i("id", id).flag("ok", true).u64("total", total).u64("oldest", oldest)
        .u64("now_us", host_clock_us()).list("events");
    int listed = 0;
    for (uint64_t i = from; i < total && listed < n; ++i) {
      if (cap < t.s.size() + 128) break;
      HostSpanEntry e;
      if (!host_span_entry(i, &e)) continue;
      // Each event carries its own number, so a client can see gaps and continue after the last
      // one listed.
      t.add("%s[%llu,\"%s\",%llu,%u,%u,%u,%u]", listed ? "," : "", (unsigned long long)i, host_span_kind_name(e.kind),
            (unsigned long long)e.start, e.duration, e.frame, unsigned(e.frame_thread), e.value);
      ++listed;
    }
    t.add("]}");
    reply_append(t.s.c_str());
  } catch (const std::bad_alloc&) {
    reply_error(id, "oom");
  }
}

void debug_cmd_host_profile(int id, const char* line) {
  // No host PC sampler exists in this build: nothing is ever sampled.
  int top = arg_int(line, "top", 60);
  top = top < 1 ? 1 : top > 400 ? 400 : top;
  (void)top;
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).i("supported", 0).u64("seq", 0ull)
      .hex64("image_base", 0ull, 0).u64("samples", 0ull).u64("unbinned", 0ull).json("top", "[]").json("modules", "[]")
      .raw("}"));
}
