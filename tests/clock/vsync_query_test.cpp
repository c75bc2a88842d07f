// Vsync-query fast path: when it takes a call, its fallbacks, and the stack and register effects
// of the replacement.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "clock/sched.h"
#include "clock/vsync_query.h"
#include "core/bus.h"
#include "core/cpu_context.h"
#include "core/guest_runner.h"

namespace {

// Drives the vsync-query fast path against a guest machine whose RAM words and registers are set
// by hand. Each test starts from a reset machine and an unconfigured query module; a test that
// wants the replacement to run first hands the addresses below to vsync_query_configure. Calls
// then go through vsync_query_enter, which returns 1 when it has taken the call and 0 when it has
// declined, and the outcome is read from the registers, guest RAM and the global g_vsync_query
// counters.
constexpr uint32_t kFunc = 0x80050000;
constexpr uint32_t kCounter = 0x800F1000, kGpuPtr = 0x800F1004, kT1Ptr = 0x800F1008,
                   kT1Cache = 0x800F100C;

void set_word(uint32_t addr, uint32_t v) { guest_poke_words(addr, &v, 1); }
// The mask keeps the low 21 bits, the offset within 2 MB of main RAM: 0x801FFEF8 reads at
// 0x1FFEF8.
uint32_t ram_word(uint32_t addr) {
  uint32_t w;
  std::memcpy(&w, bus_ram_base() + (addr & 0x1FFFFF), 4);
  return w;
}

class VsyncQuery : public ::testing::Test {
 protected:
  void SetUp() override {
    guest_machine_reset(&ctx);
    vsync_query_reset();
    set_word(kCounter, 1234);
    // The two pointer words hold hardware addresses, GPUSTAT and the timer 1 counter. Fallbacks
    // changes the second one to see the call declined.
    set_word(kGpuPtr, 0x1F801814);
    set_word(kT1Ptr, 0x1F801110);
    set_word(kT1Cache, 3);
    // Register 4 is a0, the first argument: -1 is taken by the fast path, 0 falls back. 29 is the
    // stack pointer and 31 the return address.
    ctx.gpr[4] = 0xFFFFFFFF;
    ctx.gpr[29] = 0x801FFF00;
    ctx.gpr[31] = 0x80012340;
    ctx.gpr[16] = 0x16161616;
    ctx.gpr[17] = 0x17171717;
  }
  // The module's state is global, so a configuration left behind would reach the next test in the
  // process.
  void TearDown() override { vsync_query_reset(); }
  CpuContext ctx{};
};

TEST_F(VsyncQuery, OffUntilConfigured) {
  EXPECT_EQ(vsync_query_enter(&ctx, 0), 0);
  EXPECT_EQ(vsync_query_enter(&ctx, kFunc), 0);
  EXPECT_EQ(g_vsync_query.calls, 0u);
}

TEST_F(VsyncQuery, ReplacementLeavesTheRoutinesEffects) {
  vsync_query_configure(kFunc, kCounter, kGpuPtr, kT1Ptr, kT1Cache);
  // A pc one instruction into the routine is not an entry to it.
  EXPECT_EQ(vsync_query_enter(&ctx, kFunc + 4), 0);
  const uint64_t c0 = sched_now();
  ASSERT_EQ(vsync_query_enter(&ctx, kFunc), 1);
  EXPECT_EQ(ctx.pc, 0x80012340u);
  EXPECT_EQ(ctx.gpr[2], 1234u);  // the counter
  EXPECT_EQ(ctx.gpr[3], 3u);     // the timer-1 cache
  EXPECT_EQ(ctx.gpr[29], 0x801FFF00u);
  EXPECT_EQ(ctx.gpr[16], 0x16161616u);
  EXPECT_EQ(ctx.gpr[17], 0x17171717u);
  // The frame it pushed: ra, s1, s0 below the caller's stack.
  EXPECT_EQ(ram_word(0x801FFF00 - 32 + 24), 0x80012340u);
  EXPECT_EQ(ram_word(0x801FFF00 - 32 + 20), 0x17171717u);
  EXPECT_EQ(ram_word(0x801FFF00 - 32 + 16), 0x16161616u);
  EXPECT_GT(sched_now(), c0);
  EXPECT_EQ(g_vsync_query.handled, 1u);
  // The CD-ROM is idle: no horizon charge, even for a listed site.
  EXPECT_EQ(g_vsync_query.horizon.hits, 0u);
}

TEST_F(VsyncQuery, Fallbacks) {
  vsync_query_configure(kFunc, kCounter, kGpuPtr, kT1Ptr, kT1Cache);
  ctx.gpr[4] = 0;
  EXPECT_EQ(vsync_query_enter(&ctx, kFunc), 0);
  ctx.gpr[4] = 0xFFFFFFFF;
  vsync_query_set_enabled(0);
  EXPECT_EQ(vsync_query_enter(&ctx, kFunc), 0);
  vsync_query_set_enabled(1);
  set_word(kT1Ptr, 0x1F801100);
  EXPECT_EQ(vsync_query_enter(&ctx, kFunc), 0);
  // The zero argument and the disabled switch both count as mode fallbacks; the changed timer
  // pointer is the layout one.
  EXPECT_EQ(g_vsync_query.fallback_mode, 2u);
  EXPECT_EQ(g_vsync_query.fallback_layout, 1u);
  EXPECT_EQ(g_vsync_query.calls, 3u);
  EXPECT_EQ(ctx.gpr[29], 0x801FFF00u);
}

TEST_F(VsyncQuery, SiteLists) {
  // Fifty distinct sites are offered and 48 kept. The zero and the repeat that follow leave the
  // count as it is.
  for (uint32_t i = 0; i < 50; ++i) vsync_skip_add_site(0x80010000 + 4 * i);
  vsync_skip_add_site(0);
  vsync_skip_add_site(0x80010000);
  EXPECT_EQ(g_vsync_query.horizon.count, 48u);
  vsync_skip_add_extra_site(0x80020000);
  char json[1024];
  std::string s(json, vsync_query_stats_json(json, sizeof json));
  EXPECT_NE(s.find("\"horizon_sites\":48,"), std::string::npos) << s;
  EXPECT_NE(s.find("\"extra_horizon_sites\":1,"), std::string::npos) << s;
  // Starting from 9 shows that the zeros were really written.
  uint64_t hits = 9, cycles = 9;
  vsync_skip_get_stats(&hits, &cycles);
  EXPECT_EQ(hits, 0u);
  EXPECT_EQ(cycles, 0u);
  vsync_skip_get_stats(nullptr, nullptr);
}

}  // namespace
