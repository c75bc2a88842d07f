// The present thread with fake callbacks (no GL): slots come back in order, a submit with every
// other slot busy waits for the present to end, results go to the caller or the release
// callback, and a stop shows what is queued and releases what nobody took. Also built with
// ThreadSanitizer; every test runs under an alarm.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "render_gl/gl_present_thread.h"

namespace {

struct Fake {
  std::mutex lock;
  std::vector<std::pair<int, uint64_t>> presented;  // slot, item
  std::vector<uint64_t> released;
  // At 1 the present callback runs straight through; at 0 it spins before recording anything, so a
  // test can keep a slot busy for as long as it needs.
  std::atomic<int> gate{1};
  int context_ok = 1;
  std::atomic<int> context_calls{0};
};
// The callbacks ignore their user pointer and reach the running test's fixture through this, so it
// must be set before the thread starts.
Fake* s_fake;

int context(void*, int begin) {
  s_fake->context_calls.fetch_add(1);
  // Only the begin call can be made to fail; the end call reports 1 whatever context_ok holds.
  return begin ? s_fake->context_ok : 1;
}

uint64_t present(void*, int slot, uint64_t item) {
  while (!s_fake->gate.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::lock_guard<std::mutex> hold(s_fake->lock);
  s_fake->presented.emplace_back(slot, item);
  // The offset ties each result to its item: item 11 comes back as 1011.
  return item + 1000;
}

// Runs with the present thread's mutex held.
void release(void*, uint64_t result) { s_fake->released.push_back(result); }

class GlPresentThread : public ::testing::Test {
 protected:
  void SetUp() override {
    alarm(30);
    s_fake = &fake_;
  }
  void TearDown() override {
    // The gate opens before the stop, because a stop presents what is queued and a closed gate
    // would hold it until the alarm. The stop in turn must come before fake_ is destroyed, since
    // the callbacks use it.
    fake_.gate = 1;
    gl_present_thread_stop();
    alarm(0);
  }
  void start(int slots) {
    PresentThreadConfig c{slots, context, present, release, nullptr};
    ASSERT_EQ(gl_present_thread_start(&c), 1);
  }
  Fake fake_;
};

TEST_F(GlPresentThread, StartRefusesBadConfigurationsAndAFailedContext) {
  PresentThreadConfig c{1, context, present, release, nullptr};
  EXPECT_EQ(gl_present_thread_start(&c), 0);
  // 1 and 5 are refused, while other tests start with 2 and 4.
  c.slots = 5;
  EXPECT_EQ(gl_present_thread_start(&c), 0);
  c.slots = 2;
  c.present = nullptr;
  EXPECT_EQ(gl_present_thread_start(&c), 0);
  c.present = present;
  fake_.context_ok = 0;
  EXPECT_EQ(gl_present_thread_start(&c), 0);
  EXPECT_EQ(gl_present_thread_running(), 0);
  EXPECT_EQ(gl_present_current_slot(), -1);
  // A non-zero start value shows that a refused submit still writes 0 to the result.
  uint64_t r = 7;
  EXPECT_EQ(gl_present_submit(1, &r, nullptr), -1);
  EXPECT_EQ(r, 0u);
  fake_.context_ok = 1;
  EXPECT_EQ(gl_present_thread_start(&c), 1);
  EXPECT_EQ(gl_present_current_slot(), 0);
  EXPECT_EQ(gl_present_thread_start(&c), 0) << "already running";
}

TEST_F(GlPresentThread, WithTwoSlotsTheSecondSubmitWaitsForTheFirstPresent) {
  start(2);
  fake_.gate = 0;
  uint64_t result = 1, waited = 1;
  EXPECT_EQ(gl_present_submit(11, &result, &waited), 1);
  EXPECT_EQ(waited, 0u);
  std::atomic<bool> opened{false};
  std::thread opener([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    opened = true;
    fake_.gate = 1;
  });
  // This queues slot 1 and needs slot 0 back, which the closed gate holds until opener runs. The
  // return value is the slot that is now current.
  EXPECT_EQ(gl_present_submit(12, &result, &waited), 0);
  // opener sets this flag before the gate, so a submit that really waited must see it true.
  EXPECT_TRUE(opened.load()) << "returned while slot 0 was still being presented";
  EXPECT_GT(waited, 0u);
  EXPECT_EQ(result, 1011u) << "slot 0's present result comes back with it";
  opener.join();
  gl_present_wait_idle();
  PresentThreadStats s;
  gl_present_get_stats(&s);
  EXPECT_EQ(s.submits, 2u);
  EXPECT_EQ(s.presents, 2u);
  EXPECT_EQ(s.waits, 1u);
  EXPECT_EQ(s.slots, 2);
  std::lock_guard<std::mutex> hold(fake_.lock);
  const std::vector<std::pair<int, uint64_t>> want = {{0, 11}, {1, 12}};
  EXPECT_EQ(fake_.presented, want);
}

TEST_F(GlPresentThread, ASubmitWithoutAResultPointerReleasesTheSlotsResult) {
  start(2);
  gl_present_submit(5, nullptr, nullptr);  // slot 0 queued, slot 1 current
  gl_present_wait_idle();
  // Slot 0 comes round again with result 1005 (5 + 1000) and no pointer to take it, so it goes to
  // release.
  EXPECT_EQ(gl_present_submit(6, nullptr, nullptr), 0);
  EXPECT_EQ(fake_.released, std::vector<uint64_t>{1005});
}

TEST_F(GlPresentThread, AStopShowsEveryQueuedSlotAndReleasesTheUntakenResults) {
  start(4);
  fake_.gate = 0;
  // Three submits use slots 0 to 2 and leave 3 current, so none has to wait although the gate is
  // closed.
  for (uint64_t i = 1; i <= 3; ++i) EXPECT_EQ(gl_present_submit(i, nullptr, nullptr), int(i));
  PresentThreadStats s;
  gl_present_get_stats(&s);
  EXPECT_GE(s.queued_high, 2);
  fake_.gate = 1;
  gl_present_thread_stop();
  EXPECT_EQ(gl_present_thread_running(), 0);
  gl_present_get_stats(&s);
  EXPECT_EQ(s.presents, 3u);
  std::vector<uint64_t> released = fake_.released;
  // Sorting keeps the check independent of the order of release.
  std::sort(released.begin(), released.end());
  EXPECT_EQ(released, (std::vector<uint64_t>{1001, 1002, 1003}));
  EXPECT_EQ(fake_.context_calls.load(), 2) << "begin and end on the present thread";
}

}  // namespace
