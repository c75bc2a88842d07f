// Fibers: stack sizes, no-op switches, conversion, and a round trip between two fibers.
#include <gtest/gtest.h>

#include "clock/fiber.h"

namespace {

struct PingState {
  Fiber* main;
  int steps;
};

void ping_entry(void* arg, Fiber*) {
  PingState* s = static_cast<PingState*>(arg);
  for (;;) {
    ++s->steps;
    psx_fiber_switch(s->main);
  }
}

TEST(Fiber, ConvertIsIdempotent) {
  Fiber* a = psx_fiber_convert_thread();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(psx_fiber_convert_thread(), a);
  EXPECT_EQ(psx_fiber_current(), a);
  EXPECT_EQ(psx_fiber_stack_size(a), 0u);  // the thread's own stack
}

TEST(Fiber, SmallStacksAreRaisedTo8K) {
  for (uint64_t size : {uint64_t(0), uint64_t(4096), uint64_t(8191)}) {
    Fiber* f = psx_fiber_create(size, ping_entry, nullptr);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(psx_fiber_stack_size(f), 8192u) << size;
    psx_fiber_delete(f);
  }
  Fiber* big = psx_fiber_create(65536, ping_entry, nullptr);
  EXPECT_EQ(psx_fiber_stack_size(big), 65536u);
  psx_fiber_delete(big);
  psx_fiber_delete(nullptr);  // ignored
}

TEST(Fiber, SwitchRoundTripsAndIgnoresNullAndSelf) {
  Fiber* main = psx_fiber_convert_thread();
  PingState s{main, 0};
  Fiber* f = psx_fiber_create(0, ping_entry, &s);
  ASSERT_NE(f, nullptr);
  psx_fiber_switch(nullptr);
  psx_fiber_switch(main);
  EXPECT_EQ(s.steps, 0);
  for (int i = 1; i <= 3; ++i) {
    psx_fiber_switch(f);
    EXPECT_EQ(s.steps, i);
    EXPECT_EQ(psx_fiber_current(), main);
  }
  psx_fiber_delete(f);
}

TEST(FiberDeath, ReturningEntryAborts) {
  ASSERT_DEATH(
      {
        psx_fiber_convert_thread();
        Fiber* f = psx_fiber_create(0, [](void*, Fiber*) {}, nullptr);
        psx_fiber_switch(f);
      },
      "");
}

}  // namespace
