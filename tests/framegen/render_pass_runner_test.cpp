// The render-pass runner on guest functions of our own in RAM, run by the real interpreter
// through the real bus: exact rollback, the device-read guard, the fault limit and the store
// filter's classes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "../core/guest_runner.h"
#include "clock/sched.h"
#include "core/bus.h"
#include "core/cpu_context.h"
#include "core/dispatch_fallback.h"
#include "core/interp.h"
#include "framegen/framegen_stub.h"
#include "framegen/render_pass_runner.h"

namespace {

constexpr uint32_t kCode = 0x80030000;
constexpr uint32_t kData = 0x80050000;
constexpr uint32_t T0 = 8, T1 = 9, T2 = 10, V0 = 2, RA = 31;

constexpr uint32_t i_type(uint32_t op, uint32_t rs, uint32_t rt, uint32_t imm) {
  return op << 26 | rs << 21 | rt << 16 | (imm & 0xFFFF);
}
constexpr uint32_t lui(uint32_t rt, uint32_t imm) { return i_type(0xF, 0, rt, imm); }
constexpr uint32_t ori(uint32_t rt, uint32_t rs, uint32_t imm) { return i_type(0xD, rs, rt, imm); }
constexpr uint32_t sw(uint32_t rt, uint32_t rs, int32_t off) { return i_type(0x2B, rs, rt, uint32_t(off)); }
constexpr uint32_t lbu(uint32_t rt, uint32_t rs, int32_t off) { return i_type(0x24, rs, rt, uint32_t(off)); }
constexpr uint32_t jr_ra() { return RA << 21 | 8; }
constexpr uint32_t kNop = 0;

struct Fixture {
  uint32_t start, end;
  int host_store_nesting;  // call the guard from inside a host store instead of running guest code
};

// The "translated" render function: runs the guest routine through the range interpreter.
int run_guest(CpuContext* ctx, void* user, uint32_t) {
  const auto* f = static_cast<const Fixture*>(user);
  if (f->host_store_nesting) {
    ++g_host_store_depth;
    const int allowed = render_pass_device_guard(0x1F801800, 1);
    --g_host_store_depth;
    return allowed;
  }
  ctx->gpr[RA] = f->end;
  return interpret_range(ctx, f->start, f->end, 10000);
}

class RenderPassRunner : public ::testing::Test {
 protected:
  void SetUp() override {
    guest_machine_reset(&ctx);
    render_pass_reset();
    ctx.gpr[29] = 0x801FFF00;
    ctx.gpr[T2] = 0x1234;
    bus_write32(kData, 0xDEADBEEF);
    bus_write32(kData + 4, 0xCAFEF00D);
  }
  // Stores 0x55 at kData, optionally reads the CD-ROM status port into v0, stores v0 at kData+4.
  Fixture poke(bool read_cd) {
    const uint32_t code[] = {lui(T1, kData >> 16), ori(T2, 0, 0x55), sw(T2, T1, 0), lui(T0, 0x1F80),
                             read_cd ? lbu(V0, T0, 0x1800) : ori(V0, 0, 7), sw(V0, T1, 4), jr_ra(), kNop};
    guest_poke_words(kCode, code, 8);
    return Fixture{kCode, kCode + 0x20, 0};
  }
  bool run(Fixture& f) {
    const RenderPassRequest r{16, 0x8000, 0, 0, 320, 240};
    return render_pass_interpolate(&ctx, &r, run_guest, &f);
  }
  CpuContext ctx{};
};

}  // namespace

TEST_F(RenderPassRunner, APassRunsAndLeavesEverythingAsItWas) {
  Fixture f = poke(false);
  const std::vector<uint8_t> ram(bus_ram_base(), bus_ram_base() + bus_ram_size());
  const CpuContext before = ctx;
  sched_fold();
  const uint64_t clock = sched_now();
  ASSERT_TRUE(run(f));
  EXPECT_EQ(sched_now(), clock) << "the pass's cycles do not move the clock";
  EXPECT_EQ(bus_read32(kData), 0xDEADBEEFu);
  EXPECT_EQ(bus_read32(kData + 4), 0xCAFEF00Du);
  EXPECT_EQ(std::memcmp(ram.data(), bus_ram_base(), ram.size()), 0);
  EXPECT_EQ(std::memcmp(&before, &ctx, sizeof ctx), 0);
  EXPECT_EQ(render_pass_active, 0u);
  RenderPassStats s{};
  render_pass_stats(&s);
  EXPECT_EQ(s.successes, 1u);

  // The same routine outside a pass really writes.
  ctx.gpr[RA] = f.end;
  ASSERT_EQ(interpret_range(&ctx, f.start, f.end, 10000), 1);
  EXPECT_EQ(bus_read32(kData), 0x55u);
}

TEST_F(RenderPassRunner, CdromStatusReadRollsBackExactly) {
  Fixture f = poke(true);
  const std::vector<uint8_t> ram(bus_ram_base(), bus_ram_base() + bus_ram_size());
  uint32_t lo = 1, hi = 1;
  const uint32_t phase = exec_phase, active = interp_active;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(run(f));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("corvael: render pass device read=0x1F801800"), std::string::npos) << err;
  EXPECT_NE(err.find("corvael: render pass rolled back (read from an uncheckpointed device"), std::string::npos)
      << err;
  RenderPassOutcome o{};
  render_pass_last_outcome(&o);
  ASSERT_NE(o.rollback, nullptr);
  EXPECT_STREQ(o.rollback, "read from an uncheckpointed device");
  EXPECT_STREQ(o.reason, "device_read");
  EXPECT_EQ(std::memcmp(ram.data(), bus_ram_base(), ram.size()), 0) << "RAM as before";
  EXPECT_EQ(ctx.gpr[T2], 0x1234u);
  // The abort left the range interpreter mid-run; the host context is balanced again.
  EXPECT_NE(std::string(o.skipped).find("guest span"), std::string::npos) << o.skipped;
  dispatch_check_window(&lo, &hi);
  EXPECT_EQ(lo, 0u);
  EXPECT_EQ(hi, 0u);
  EXPECT_EQ(exec_phase, phase);
  EXPECT_EQ(interp_active, active);
  // And guest code still runs normally afterwards.
  Fixture plain = poke(false);
  EXPECT_TRUE(run(plain));
}

TEST_F(RenderPassRunner, NoJumpOverAHostStore) {
  Fixture f{0, 0, 1};
  EXPECT_FALSE(run(f)) << "the guard refused the read and the pass returned on its own";
  EXPECT_EQ(g_host_store_depth, 0);
  RenderPassOutcome o{};
  render_pass_last_outcome(&o);
  EXPECT_STREQ(o.rollback, "read from an uncheckpointed device");
  EXPECT_STREQ(o.skipped, "");
}

TEST_F(RenderPassRunner, EighthFaultDisablesPasses) {
  Fixture f = poke(true);
  testing::internal::CaptureStderr();
  for (int i = 0; i < 8; ++i) EXPECT_FALSE(run(f)) << i;
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("corvael: render passes disabled for this session after 8 faults"), std::string::npos) << err;
  size_t lines = 0;
  for (size_t at = err.find("device read="); at != std::string::npos; at = err.find("device read=", at + 1)) ++lines;
  EXPECT_EQ(lines, 4u) << "only the first four are printed";
  Fixture plain = poke(false);
  EXPECT_FALSE(run(plain));
  RenderPassOutcome o{};
  render_pass_last_outcome(&o);
  EXPECT_STREQ(o.reason, "status");
  EXPECT_EQ(o.refusal, 3);
  render_pass_reset();
  EXPECT_TRUE(run(plain)) << "a reset enables passes again";
}

TEST_F(RenderPassRunner, ArgumentsAreChecked) {
  Fixture f = poke(false);
  const struct {
    RenderPassRequest r;
    const char* what;
  } cases[] = {{{15, 1, 0, 0, 1, 1}, "size"},
               {{16, 0, 0, 0, 1, 1}, "phase 0"},
               {{16, 65536, 0, 0, 1, 1}, "phase 1.0"},
               {{16, 1, 0, 0, 0, 1}, "no width"}};
  for (const auto& c : cases) {
    EXPECT_FALSE(render_pass_interpolate(&ctx, &c.r, run_guest, &f)) << c.what;
    RenderPassOutcome o{};
    render_pass_last_outcome(&o);
    EXPECT_STREQ(o.reason, "arguments") << c.what;
  }
  const RenderPassRequest off_vram{16, 0, 1000, 0, 100, 10};
  EXPECT_FALSE(render_pass_local_view(&ctx, &off_vram, run_guest, &f));
  EXPECT_FALSE(render_pass_interpolate(&ctx, &cases[1].r, nullptr, &f));
}

TEST(RenderPassStoreFilter, Classes) {
  const struct {
    uint32_t addr, value, size;
    int code;
  } cases[] = {
      {0x80010000, 1, 4, -1},  {0x00610000, 1, 1, -1},   // RAM and a mirror
      {0x1F800010, 1, 4, -1},                             // scratchpad
      {0x1F801810, 0, 2, 4},   {0x1F801810, 0, 4, -1},   // GP0 16-bit, 32-bit
      {0x1F801814, 0x08000001, 4, 4}, {0x1F801814, 0x10000007, 4, -1}, {0x1F801814, 0x04000000, 2, 4},
      {0x1F801070, 0, 4, -1},  {0x1F8010A8, 0, 4, -1},   {0x1F8010F4, 0, 4, -1},
      {0x1F8010C0, 0, 4, 3},   {0x1F801C00, 0, 2, 0},    {0x1F801801, 0, 1, 1},
      {0x1F801100, 0, 2, 2},   {0x1F801040, 0, 1, 5},    {0x1F000000, 0, 4, 5},
      {0xFFFE0130, 0, 4, 5},   {0x00900000, 0, 4, 5},
  };
  for (const auto& c : cases) EXPECT_EQ(render_pass_store_class(c.addr, c.value, c.size), c.code) << std::hex << c.addr;

  static uint8_t ram[0x200000];
  static uint8_t scratch[0x400];
  static uint32_t io_calls;
  io_calls = 0;
  const RenderPassStoreDesc d{ram, scratch, sizeof ram, sizeof scratch, 0,
                              [](uint32_t, uint32_t, uint32_t) { ++io_calls; }};
  EXPECT_EQ(render_pass_checkpoint_store(&d, 0x80600004, 0xA1B2C3D4, 4), -1);
  EXPECT_EQ(ram[4], 0xD4);
  EXPECT_EQ(ram[7], 0xA1) << "folded to the RAM size";
  EXPECT_EQ(render_pass_checkpoint_store(&d, 0x1F801810, 0, 2), 4);
  EXPECT_EQ(render_pass_checkpoint_store(&d, 0x1F801814, 0x10000007, 4), -1);
  EXPECT_EQ(io_calls, 1u);
  RenderPassStoreDesc isolated = d;
  isolated.isolated = 1;
  EXPECT_EQ(render_pass_checkpoint_store(&isolated, 0x80000000, 0xFF, 1), -1);
  EXPECT_EQ(ram[0], 0) << "the isolated cache took it";
}

// Built a second time with PSX_RENDER_PASS_VERIFY=1: the state digest before a pass equals the one
// after the rollback, for a pass that ran and for one that was aborted mid-run.
TEST_F(RenderPassRunner, VerifyModeFindsTheStateUnchanged) {
  if (!render_pass_verify_enabled()) GTEST_SKIP() << "PSX_RENDER_PASS_VERIFY is not set in this program";
  Fixture plain = poke(false);
  testing::internal::CaptureStderr();
  EXPECT_TRUE(run(plain));
  Fixture cd = poke(true);
  EXPECT_FALSE(run(cd));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("VERIFY mismatch"), std::string::npos) << err;
  RenderPassStats s{};
  render_pass_stats(&s);
  EXPECT_EQ(s.verify_runs, 2u);
  EXPECT_EQ(s.verify_mismatches, 0u);
}
