// The command ring with fake callbacks (no GL): record sizes and the oversize refusal, the filler
// at the wrap, the frames-ahead throttle, and the synchronisation protocol (sync, release, park
// after the last record, stop while held), with the context handed over so that at most one
// thread holds it. Every test runs under an alarm, so that a lost wake-up fails instead of
// hanging. The same tests run built with ThreadSanitizer around the ring alone
// (CORVAEL_RING_ALONE: without the back end, so without the JSON).
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "render_gl/gl_ring.h"

namespace {

// One executed record as the render thread saw it. The address is that of the header inside the
// ring's buffer, not of a copy, so tests can compare where records were placed.
struct Seen {
  uint16_t op;
  uint32_t size, payload, sequence;
  const void* address;
  uint32_t first_word;
};

// State shared by the test thread and the render thread. The lock guards seen and context_log.
// sleep_ms is a plain int, so tests set it before they commit the first record whose execution
// reads it.
struct Fake {
  std::mutex lock;
  std::vector<Seen> seen;
  std::vector<std::string> context_log;  // "take main", "release render", ...
  std::atomic<int> holders{0};
  std::atomic<int> overlap{0};
  std::atomic<int> executed{0};
  std::atomic<int> gate{1};  // 0: the executor waits
  int sleep_ms = 0;
  std::thread::id main = std::this_thread::get_id();
};
// The callbacks ignore their user pointer and reach the current fixture's state through this, so
// it must be set before the ring starts.
Fake* s_fake;

// Holds each record at the gate, then notes it. The counter goes up last, so a count of n means
// that n entries are already in seen.
void executor(void*, const GlRingRecordHeader* h, const void* payload) {
  Fake& f = *s_fake;
  while (!f.gate.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (f.sleep_ms) std::this_thread::sleep_for(std::chrono::milliseconds(f.sleep_ms));
  uint32_t word = 0;
  // A payload under 4 bytes has no whole word to copy; its first_word stays 0.
  if (h->payload >= 4) std::memcpy(&word, payload, 4);
  {
    std::lock_guard<std::mutex> hold(f.lock);
    f.seen.push_back(Seen{h->op, h->size, h->payload, h->sequence, h, word});
  }
  f.executed.fetch_add(1);
}

// fetch_add returns the count before the take, so anything but 0 means that another thread still
// holds the context. From the initial 1, "release main" gives 0 and "take render" then finds 0;
// taken the other way round, it would find 1 and set overlap. The flag is never cleared, so one
// check at the end covers the whole test.
void context(void*, int take) {
  Fake& f = *s_fake;
  if (take && f.holders.fetch_add(1) != 0) f.overlap.store(1);
  if (!take) f.holders.fetch_sub(1);
  std::lock_guard<std::mutex> hold(f.lock);
  f.context_log.push_back(std::string(take ? "take " : "release ") +
                          (std::this_thread::get_id() == f.main ? "main" : "render"));
}

class GlRing : public ::testing::Test {
 protected:
  void SetUp() override {
    alarm(30);
    s_fake = &fake_;
    fake_.holders = 1;  // the caller holds the context before the start
  }
  void TearDown() override {
    // The gate opens before the stop, because a stop runs the records that are left and would wait
    // forever on an executor held at the gate. Overlap is read afterwards, so the final hand-over
    // counts too.
    fake_.gate = 1;
    gl_ring_stop();
    EXPECT_EQ(fake_.overlap.load(), 0) << "two threads held the context";
    alarm(0);
  }
  void start(int frames_ahead = 2) {
    GlRingConfig c{0x100000, frames_ahead, executor, context, nullptr, nullptr};
    ASSERT_EQ(gl_ring_start(&c), 1);
  }
  // Reserves, fills and commits one record. The word is written only if the payload has room for
  // it.
  void record(uint16_t op, uint32_t payload, uint32_t word = 0) {
    void* p = gl_ring_reserve(op, 0, payload);
    ASSERT_NE(p, nullptr) << payload;
    if (payload >= 4) std::memcpy(p, &word, 4);
    gl_ring_commit();
  }
  std::vector<std::string> log() {
    std::lock_guard<std::mutex> hold(fake_.lock);
    return fake_.context_log;
  }
  Fake fake_;
};

TEST_F(GlRing, StartRefusesBadConfigurations) {
  GlRingConfig c{0x100000, 1, executor, context, nullptr, nullptr};
  // 0x80000 is half the size used elsewhere here, and 0x180000 is one and a half times it, so not
  // a power of two.
  GlRingConfig small = c, odd = c, no_exec = c;
  small.bytes = 0x80000;
  odd.bytes = 0x180000;
  no_exec.executor = nullptr;
  EXPECT_EQ(gl_ring_start(&small), 0);
  EXPECT_EQ(gl_ring_start(&odd), 0);
  EXPECT_EQ(gl_ring_start(&no_exec), 0);
  EXPECT_EQ(gl_ring_start(nullptr), 0);
  EXPECT_EQ(gl_ring_reserve(1, 0, 4), nullptr) << "not running";
  EXPECT_EQ(gl_ring_start(&c), 1);
  EXPECT_EQ(gl_ring_start(&c), 0) << "already running";
  EXPECT_EQ(gl_ring_reserve(0, 0, 4), nullptr) << "op 0";
  ASSERT_NE(gl_ring_reserve(1, 0, 4), nullptr);
  EXPECT_EQ(gl_ring_reserve(1, 0, 4), nullptr) << "one reservation at a time";
  gl_ring_commit();
}

TEST_F(GlRing, RecordSizesAndTheOversizeRefusal) {
  start();
  record(1, 0);
  record(2, 1);
  record(3, 16);
  record(4, 17);
  ASSERT_NE(gl_ring_reserve(5, 0, 524272), nullptr);  // 524,288 bytes: half the ring
  gl_ring_commit();
  EXPECT_EQ(gl_ring_reserve(6, 0, 524273), nullptr);
  gl_ring_drain();
  GlRingStats s;
  gl_ring_get_stats(&s);
  EXPECT_EQ(s.refused, 1u);
  EXPECT_EQ(s.records, 5u);
  ASSERT_EQ(fake_.seen.size(), 5u);
  // A record takes its 16-byte header plus the payload, rounded up to a multiple of 16: a payload
  // of 1 gives 17, so 32, and one of 17 gives 33, so 48.
  const uint32_t sizes[5] = {16, 32, 32, 48, 524288};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(fake_.seen[i].size, sizes[i]) << i;
    EXPECT_EQ(fake_.seen[i].sequence, uint32_t(i)) << i;
  }
  EXPECT_EQ(fake_.seen[4].payload, 524272u);
#ifndef CORVAEL_RING_ALONE
  char json[2048];
  const int n = gl_ring_stats_json(json, sizeof json);
  EXPECT_NE(std::string(json, size_t(n)).find("\"oversize\":1,"), std::string::npos) << json;
#endif
}

TEST_F(GlRing, ARecordAtTheWrapFollowsAFiller) {
  start();
  // 400,016-byte records: the third does not fit before the end of the 1 MiB buffer.
  for (uint32_t i = 0; i < 4; ++i) record(uint16_t(7 + i), 400000, 0xC0DE0000u + i);
  gl_ring_drain();
  ASSERT_EQ(fake_.seen.size(), 4u);
  for (uint32_t i = 0; i < 4; ++i) {
    EXPECT_EQ(fake_.seen[i].op, 7 + i);
    EXPECT_EQ(fake_.seen[i].first_word, 0xC0DE0000u + i) << i;
    EXPECT_EQ(fake_.seen[i].sequence, i) << "the filler takes no sequence number";
  }
  const auto* a = static_cast<const uint8_t*>(fake_.seen[0].address);
  // Two records end at 800,032, which leaves 248,544 bytes, too few for 400,016. The third
  // therefore starts again at the address of the first.
  EXPECT_EQ(static_cast<const uint8_t*>(fake_.seen[2].address), a) << "after the filler: offset 0";
  EXPECT_EQ(static_cast<const uint8_t*>(fake_.seen[3].address), a + 400016);
  // The filler: a bare header covering the rest of the buffer, skipped by the render thread.
  GlRingRecordHeader filler;
  // The filler can still be read after the drain: the fourth record ends at 800,032, exactly where
  // the filler's header begins.
  std::memcpy(&filler, a + 2 * 400016, sizeof filler);
  EXPECT_EQ(filler.size, 0x100000u - 2 * 400016);
  EXPECT_EQ(filler.op, 0);
  EXPECT_EQ(filler.flags, 0);
  EXPECT_EQ(filler.payload, 0u);
  EXPECT_EQ(filler.sequence, 0u);
}

TEST_F(GlRing, TheThirdFrameEndWaitsForTheFirstMarker) {
  start(2);
  // With the gate closed the render thread stays on the first record and cannot reach a marker, so
  // both frames allowed ahead remain queued.
  fake_.gate = 0;
  record(1, 4);
  gl_ring_frame_end();
  gl_ring_frame_end();
  std::atomic<bool> opened{false};
  std::thread opener([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Set before the gate opens. In the other order the frame end could return while opened was
    // still false, and the check below would fail by chance.
    opened = true;
    fake_.gate = 1;
  });
  gl_ring_frame_end();
  EXPECT_TRUE(opened.load()) << "returned before the render thread passed the first marker";
  opener.join();
  GlRingStats s;
  gl_ring_get_stats(&s);
  EXPECT_EQ(s.frames_produced, 3u);
  // Only a lower bound, since the render thread goes on consuming markers while the counters are
  // read.
  EXPECT_GE(s.frames_consumed, 1u);
  EXPECT_EQ(s.throttle_waits, 1u);
  EXPECT_LE(gl_ring_frames_queued(), 1);
}

TEST_F(GlRing, SyncTwiceIsOneSyncAndReleaseWithoutSyncIsNothing) {
  start();
  gl_ring_release();
  GlRingStats s;
  gl_ring_get_stats(&s);
  EXPECT_EQ(s.releases, 0u);
  gl_ring_sync("first");
  gl_ring_sync("second");
  EXPECT_EQ(gl_ring_is_held(), 1);
  gl_ring_get_stats(&s);
  EXPECT_EQ(s.syncs, 1u);
  // While held, frame ends write no marker.
  gl_ring_frame_end();
  gl_ring_get_stats(&s);
  // The parked render thread could not consume a marker, so one written here would leave produced
  // ahead of consumed.
  EXPECT_EQ(s.frames_produced, s.frames_consumed);
  gl_ring_release();
  gl_ring_release();
  gl_ring_get_stats(&s);
  EXPECT_EQ(s.releases, 1u);
  EXPECT_EQ(gl_ring_is_held(), 0);
  GlSyncHistoryEntry h[4];
  ASSERT_EQ(gl_ring_sync_history(h, 4), 1);
  EXPECT_STREQ(h[0].reason, "first");
  // The render thread works again after the release.
  record(9, 4);
  // The drain also makes sure that the render thread's last take is in the log before it is
  // compared.
  gl_ring_drain();
  EXPECT_EQ(fake_.executed.load(), 1);
  const std::vector<std::string> want = {"release main", "take render", "release render", "take main",
                                         "release main", "take render"};
  EXPECT_EQ(log(), want);
}

TEST_F(GlRing, AParkWaitsForTheRecordsLeftAndAStopWhileHeldKeepsTheContext) {
  start();
  // Five records of at least 10 ms each keep the ring from being empty when the sync is asked for.
  fake_.sleep_ms = 10;
  for (int i = 0; i < 5; ++i) record(1, 4, uint32_t(i));
  gl_ring_sync(nullptr);
  EXPECT_EQ(fake_.executed.load(), 5) << "the park came before the ring was empty";
  GlSyncHistoryEntry h[1];
  ASSERT_EQ(gl_ring_sync_history(h, 1), 1);
  // A null reason is stored as "?".
  EXPECT_STREQ(h[0].reason, "?");
  gl_ring_stop();
  EXPECT_EQ(gl_ring_is_running(), 0);
  const std::vector<std::string> want = {"release main", "take render", "release render", "take main"};
  EXPECT_EQ(log(), want) << "a stop while held hands nothing over";
}

TEST_F(GlRing, AStopExecutesWhatIsLeftAndHandsTheContextBack) {
  start();
  fake_.sleep_ms = 5;
  for (int i = 0; i < 4; ++i) record(1, 4);
  gl_ring_stop();
  EXPECT_EQ(fake_.executed.load(), 4);
  // Unlike a stop while held, this one makes the render thread give up the context, after the last
  // record.
  const std::vector<std::string> want = {"release main", "take render", "release render", "take main"};
  EXPECT_EQ(log(), want);
}

#ifndef CORVAEL_RING_ALONE
TEST_F(GlRing, AFreshJsonShowsZeroCounters) {
  start();
  char json[2048];
  const int n = gl_ring_stats_json(json, sizeof json);
  const std::string text(json, size_t(n));
  EXPECT_NE(text.find("\"max_frames\":2,"), std::string::npos) << text;
  EXPECT_NE(text.find("\"recent_acquires\":[],\"present_thread\":{\"active\":0"), std::string::npos) << text;
  // The closing comma in the pattern makes the match exact: a value such as 0.5 would not pass for
  // 0.
  for (const char* key : {"held", "records", "bytes", "frames_produced", "frames_consumed", "presents", "presents_stale",
                          "acquires", "releases", "oversize", "backpressure_waits", "ring_full_waits", "ring_high_water"})
    EXPECT_NE(text.find("\"" + std::string(key) + "\":0,"), std::string::npos) << key << " in " << text;
  for (const char* key : {"backpressure_ms", "ring_full_ms", "acquire_ms"})
    EXPECT_NE(text.find("\"" + std::string(key) + "\":0.000,"), std::string::npos) << key << " in " << text;
  // A short buffer cuts the text.
  char small[32];
  // The result is the length actually written, 31 characters and a terminator in 32 bytes, not the
  // full length as snprintf would give. The other tests rely on this when they build a string from
  // it.
  EXPECT_EQ(gl_ring_stats_json(small, sizeof small), 31);
  EXPECT_EQ(std::strlen(small), 31u);
}
#endif

}  // namespace
