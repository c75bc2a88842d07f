// Interpreter step and fallback-dispatch rules on small code fixtures placed in RAM.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "clock/cost.h"
#include "clock/sched.h"
#include "core/bus.h"
#include "core/contract.h"
#include "core/cpu_context.h"
#include "core/dispatch_fallback.h"
#include "core/guest_runner.h"
#include "core/interp.h"

namespace {

constexpr uint32_t kCode = 0x80100000;

// Instruction encoders.
constexpr uint32_t i_type(uint32_t op, uint32_t rs, uint32_t rt, uint32_t imm) {
  return (op << 26) | (rs << 21) | (rt << 16) | (imm & 0xFFFF);
}
constexpr uint32_t addiu(uint32_t rt, uint32_t rs, int32_t imm) { return i_type(9, rs, rt, (uint32_t)imm); }
constexpr uint32_t lw(uint32_t rt, uint32_t rs, int32_t off) { return i_type(0x23, rs, rt, (uint32_t)off); }
constexpr uint32_t lh(uint32_t rt, uint32_t rs, int32_t off) { return i_type(0x21, rs, rt, (uint32_t)off); }
constexpr uint32_t sw(uint32_t rt, uint32_t rs, int32_t off) { return i_type(0x2B, rs, rt, (uint32_t)off); }
constexpr uint32_t addu(uint32_t rd, uint32_t rs, uint32_t rt) { return (rs << 21) | (rt << 16) | (rd << 11) | 0x21; }
constexpr uint32_t beq(uint32_t rs, uint32_t rt, int32_t off) { return i_type(4, rs, rt, (uint32_t)off); }
constexpr uint32_t j(uint32_t target) { return (2u << 26) | ((target >> 2) & 0x3FFFFFF); }
constexpr uint32_t lui(uint32_t rt, uint32_t imm) { return i_type(0xF, 0, rt, imm); }

class InterpStep : public ::testing::Test {
 protected:
  void SetUp() override {
    guest_machine_reset(&ctx);
    ctx.gpr[29] = 0x801FFF00;
  }
  CpuContext ctx{};
};

TEST_F(InterpStep, JumpInBranchDelaySlotIsRefused) {
  const uint32_t code[] = {beq(0, 0, 4), j(kCode + 0x40), 0};
  guest_poke_words(kCode, code, 3);
  uint32_t next = 0;
  EXPECT_EQ(interp_step(&ctx, kCode, code[0], &next), 1);
  ASSERT_EQ(g_interp.abort.flag, 1u);
  EXPECT_STREQ(g_interp.abort.message, "control-transfer in delay slot");
  EXPECT_EQ(g_interp.abort.pc, kCode + 4);
}

TEST_F(InterpStep, UnassignedEncodings) {
  uint32_t next;
  // SPECIAL function 1 is a no-operation; COP1 stops the step.
  EXPECT_EQ(interp_step(&ctx, kCode, 0x00000001, &next), 0);
  EXPECT_EQ(g_interp.abort.flag, 0u);
  EXPECT_EQ(interp_step(&ctx, kCode, 17u << 26, &next), 1);
  EXPECT_STREQ(g_interp.abort.message, "primary opcode");
  EXPECT_FALSE(is_valid_instruction(17u << 26));
  EXPECT_TRUE(is_valid_instruction(addiu(1, 0, 5)));
}

TEST_F(InterpStep, JrMisalignedUsesBevVector) {
  ctx.cop0[kCop0Status] = 1u << 22;
  ctx.gpr[8] = kCode + 0x42;
  const uint32_t jr_t0 = (8u << 21) | 8;
  uint32_t next;
  EXPECT_EQ(interp_step(&ctx, kCode, jr_t0, &next), 1);
  EXPECT_EQ(ctx.pc, 0xBFC00180u);
  EXPECT_EQ((ctx.cop0[kCop0Cause] >> 2) & 31, 4u);
  EXPECT_EQ(ctx.cop0[kCop0Epc], kCode);
}

TEST_F(InterpStep, EndlessLoopYieldsAfterExactlyOneMillionSteps) {
  const uint32_t code[] = {beq(0, 0, -1), 0};
  guest_poke_words(kCode, code, 2);
  const uint64_t s0 = g_interp.step_count;
  ASSERT_EQ(dispatch_target(&ctx, kCode, 0), 1);
  // Each iteration is a branch step plus its delay-slot step; both count.
  EXPECT_EQ(g_dispatch_stats.guard_yields, 1u);
  EXPECT_EQ(ctx.pc, kCode);
  EXPECT_EQ(g_interp.step_count - s0, 1000000u);
}

// The interpreter and the translated-code contract (operand_hook, load32_fast, load16_fast) run
// over the same straight-line code must leave identical registers, clock and load-delay bytes.
TEST_F(InterpStep, StraightLineMatchesTheContract) {
  const uint32_t code[] = {lui(8, 0x8011), lw(9, 8, 0), addu(10, 9, 9), lw(11, 8, 4), lw(11, 8, 8),
                           lh(12, 8, 2), addiu(13, 12, 1), sw(13, 8, 12), addu(14, 0, 0), lw(15, 8, 0)};
  const uint32_t n = sizeof code / sizeof code[0];
  const uint32_t data[] = {0x11111111, 0x22222222, 0x33333333, 0};
  guest_poke_words(kCode, code, n);
  guest_poke_words(0x80110000, data, 4);

  CpuContext interp = ctx;
  sched_clock_reset();
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t next;
    ASSERT_EQ(interp_step(&interp, kCode + 4 * i, code[i], &next), 0);
  }
  block_end_flush();
  const uint64_t interp_cycles = sched_now();

  // What translated code does for the same instructions.
  CpuContext tr = ctx;
  sched_clock_reset();
  uint32_t* r = tr.gpr;
  operand_hook(&tr, 1u << 8);
  r[8] = 0x80110000;
  r[9] = load32_fast(&tr, r[8], 9, 1u << 8);
  operand_hook(&tr, (1u << 10) | (1u << 9));
  r[10] = r[9] + r[9];
  r[11] = load32_fast(&tr, r[8] + 4, 11, 1u << 8);
  r[11] = load32_fast(&tr, r[8] + 8, 11, 1u << 8);
  r[12] = (uint32_t)(int32_t)(int16_t)load16_fast(&tr, r[8] + 2, 12, 1u << 8);
  operand_hook(&tr, (1u << 13) | (1u << 12));
  r[13] = r[12] + 1;
  operand_hook(&tr, (1u << 13) | (1u << 8));
  tr.write32(r[8] + 12, r[13]);
  operand_hook(&tr, 1u << 14);
  r[14] = 0;
  r[15] = load32_fast(&tr, r[8], 15, 1u << 8);
  block_end_flush();
  const uint64_t tr_cycles = sched_now();

  EXPECT_EQ(interp_cycles, tr_cycles) << "icache " << icache_enabled();
  EXPECT_EQ(std::memcmp(interp.gpr, tr.gpr, sizeof tr.gpr), 0);
  EXPECT_EQ(std::memcmp(interp.ld_countdown, tr.ld_countdown, sizeof tr.ld_countdown), 0);
  EXPECT_EQ(interp.ld_index, tr.ld_index);
  EXPECT_EQ(interp.ld_prev, tr.ld_prev);
  EXPECT_EQ(interp.ld_pending, tr.ld_pending);
  EXPECT_EQ(interp.ld_latency, tr.ld_latency);
  // The cost rules: 5 non-loads at 1 cycle unless shadowed, loads 7 (none in flight) or 5.
  EXPECT_GT(interp_cycles, 0u);
}

TEST(InterpRecursionLimit, SmallValuesBecome32) {
  setenv("PSX_RECURSION_LIMIT", "5", 1);
  dispatch_fallback_reset();
  EXPECT_EQ(dispatch_recursion_limit(), 32u);
  unsetenv("PSX_RECURSION_LIMIT");
  dispatch_fallback_reset();
  EXPECT_EQ(dispatch_recursion_limit(), 256u);
}

}  // namespace
