// Interpreter step and fallback-dispatch rules on small code fixtures placed in RAM.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "clock/cost.h"
#include "clock/sched.h"
#include "clock/timers.h"
#include "core/bios_threads.h"
#include "core/bus.h"
#include "core/contract.h"
#include "core/cpu_context.h"
#include "core/dispatch_fallback.h"
#include "core/guest_runner.h"
#include "core/interp.h"
#include "core/run_loop.h"
#include "geometry/widescreen.h"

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
constexpr uint32_t mtc0(uint32_t rt, uint32_t rd) { return 0x40800000 | rt << 16 | rd << 11; }
constexpr uint32_t mfc0(uint32_t rt, uint32_t rd) { return 0x40000000 | rt << 16 | rd << 11; }
constexpr uint32_t jr(uint32_t rs) { return rs << 21 | 8; }
constexpr uint32_t kSyscall = 0x0000000C;
constexpr uint32_t kRfe = 0x42000010;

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

// With nothing at the exception vector an unassigned word stops the step with the reason
// instead of entering an empty vector (the exceptions themselves: the cpu_exceptions program).
TEST_F(InterpStep, UnassignedEncodingsStopWithoutAHandler) {
  uint32_t next;
  EXPECT_EQ(interp_step(&ctx, kCode, 0x00000001, &next), 1);
  EXPECT_STREQ(g_interp.abort.message, "reserved instruction (no exception handler)");
  EXPECT_EQ(interp_step(&ctx, kCode, 17u << 26, &next), 1);
  EXPECT_STREQ(g_interp.abort.message, "coprocessor unusable (no exception handler)");
  EXPECT_EQ(g_interp.abort.pc, kCode);
  EXPECT_FALSE(is_valid_instruction(17u << 26));
  EXPECT_TRUE(is_valid_instruction(addiu(1, 0, 5)));
}

// The jump completes (its delay slot runs), then the fetch at the target raises the address
// error: EPC and BadVaddr are the target, BD is clear, and BEV selects the ROM vector.
TEST_F(InterpStep, JrMisalignedFaultsAtTheTargetWithBevVector) {
  ctx.cop0[kCop0Status] = 1u << 22;
  ctx.cop0[kCop0Cause] = kCauseBd;
  ctx.gpr[8] = kCode + 0x42;
  const uint32_t code[] = {jr(8), addiu(9, 0, 7)};
  guest_poke_words(kCode, code, 2);
  uint32_t next;
  EXPECT_EQ(interp_step(&ctx, kCode, code[0], &next), 1);
  EXPECT_EQ(ctx.pc, 0xBFC00180u);
  EXPECT_EQ(ctx.gpr[9], 7u);
  EXPECT_EQ(ctx.cop0[kCop0Cause] & (kCauseBd | 0x7C), 4u << 2);
  EXPECT_EQ(ctx.cop0[kCop0Epc], kCode + 0x42);
  EXPECT_EQ(ctx.cop0[kCop0BadVaddr], kCode + 0x42);
}

// COP0 commands: RFE is the console's only one; the TLB commands raise Reserved Instruction
// (code 10) at their own PC, every other command word does nothing and the run goes on.
TEST_F(InterpStep, Cop0CommandsOtherThanRfe) {
  const struct {
    uint32_t word;
    bool reserved;
  } cases[] = {{0x43E00000, false}, {0x42000000, false}, {0x42000020, false}, {0x42000001, true},
               {0x42000002, true},  {0x42000006, true},  {0x42000008, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.word);
    guest_machine_reset(&ctx);
    ctx.cop0[kCop0Status] = 0x0000000D;
    uint32_t next = 0;
    const int r = interp_step(&ctx, kCode, c.word, &next);
    EXPECT_EQ(g_interp.abort.flag, 0u);
    if (c.reserved) {
      EXPECT_EQ(r, 1);
      EXPECT_EQ(ctx.pc, 0x80000080u);
      EXPECT_EQ(ctx.cop0[kCop0Cause] & 0x7C, 10u << 2);
      EXPECT_EQ(ctx.cop0[kCop0Epc], kCode);
      EXPECT_EQ(ctx.cop0[kCop0Status] & 0x3F, 0x34u);  // mode bits pushed
    } else {
      EXPECT_EQ(r, 0);
      EXPECT_EQ(next, kCode + 4);
      EXPECT_EQ(ctx.cop0[kCop0Status], 0x0000000Du);
    }
  }
}

// SYSCALL that no built-in service takes goes to the guest's vector with code 8: EPC is the
// SYSCALL, or the branch with BD (and BT, TAR) when it sits in a taken branch's delay slot.
TEST_F(InterpStep, SyscallReachesTheGuestVectorAlsoFromADelaySlot) {
  const uint32_t handler[] = {jr(0), 0};  // returns to 0: the nested run ends
  for (const bool in_slot : {false, true}) {
    SCOPED_TRACE(in_slot ? "delay slot" : "plain");
    guest_machine_reset(&ctx);
    guest_poke_words(0x80000080, handler, 2);
    const uint32_t code[] = {in_slot ? beq(0, 0, 7) : kSyscall, kSyscall};
    guest_poke_words(kCode, code, 2);
    ctx.gpr[4] = 0x55;  // no built-in service
    ctx.cop0[kCop0Status] = 0x401;
    uint32_t next;
    interp_step(&ctx, kCode, code[0], &next);
    EXPECT_EQ(ctx.cop0[kCop0Cause] & 0x7C, 8u << 2);
    EXPECT_EQ(ctx.cop0[kCop0Epc], kCode);
    EXPECT_EQ(ctx.cop0[kCop0Cause] & (kCauseBd | kCauseBt), in_slot ? kCauseBd | kCauseBt : 0u);
    if (in_slot) {
      EXPECT_EQ(ctx.cop0[kCop0Tar], kCode + 4 + 7 * 4);
    }
    EXPECT_EQ(ctx.cop0[kCop0Status] & 0x3F, 0x04u);
  }
}

// MTC0 that makes a software interrupt pending and enabled (CAUSE 0x100 with SR 0x101) runs a safe
// point at pc + 4, which delivers it; the other CAUSE bits are not writable and start nothing. In a
// delay slot the interrupt waits for the branch target (the transfer's safe point).
TEST_F(InterpStep, Mtc0SoftwareInterruptRunsASafePoint) {
  const uint32_t vector[] = {lui(26, 0x8000), addiu(26, 26, 0x0C80), jr(26), 0};
  const uint32_t handler[] = {mtc0(0, 13), mfc0(27, 14), 0, jr(27), kRfe};
  const struct {
    const char* what;
    uint32_t value;
    bool in_slot;
    uint64_t deliveries;
  } cases[] = {{"software interrupt 0", 0x100, false, 1},
               {"read-only CAUSE bits", 0xFFFFFCFF, false, 0},
               {"in a delay slot", 0x100, true, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    guest_machine_reset(&ctx);
    bios_threads_reset();
    run_loop_reset();
    ram_mark_dirty(0, 0x20000);
    guest_poke_words(0x80000080, vector, 4);
    guest_poke_words(0x80000C80, handler, 5);
    const uint32_t code[] = {c.in_slot ? beq(0, 0, 7) : mtc0(8, 13), mtc0(8, 13)};
    guest_poke_words(kCode, code, 2);
    ctx.cop0[kCop0Status] = 0x101;
    ctx.gpr[8] = c.value;
    uint32_t next = 0;
    const int r = interp_step(&ctx, kCode, code[0], &next);
    EXPECT_EQ(g_irq_delivery.stats.deliveries, c.deliveries);
    if (c.in_slot) {
      EXPECT_EQ(r, 1);
      EXPECT_EQ(ctx.pc, kCode + 4 + 7 * 4);
      EXPECT_EQ(ctx.cop0[kCop0Cause] & 0x300, 0x100u);  // still pending
    } else {
      EXPECT_EQ(r, 0);
      EXPECT_EQ(next, kCode + 4);
      EXPECT_EQ(ctx.cop0[kCop0Cause] & 0x300, 0u);
      if (c.deliveries) {
        EXPECT_EQ(ctx.cop0[kCop0Epc], kCode + 4);
      }
    }
  }
  irq_set_cause_register(nullptr);
  bus_set_status_register_ref(nullptr);
}

// The scratchpad is not executable: dispatching into it (any mirror) raises an instruction bus
// error at the target, before a word of it runs.
TEST_F(InterpStep, ScratchpadFetchIsAnInstructionBusError) {
  for (const uint32_t target : {0x1F800000u, 0x9F800010u, 0xBF8003F4u}) {  // the last: three words end the 1 KiB
    SCOPED_TRACE(testing::Message() << std::hex << target);
    guest_machine_reset(&ctx);
    const uint32_t code[] = {addiu(9, 0, 1), jr(31), 0};
    std::memcpy(bus_scratchpad_base() + (target & 0x3FF), code, sizeof code);
    ctx.cop0[kCop0BadVaddr] = 0x1234;
    ASSERT_EQ(dispatch_target(&ctx, target, 0), 1);
    EXPECT_EQ(ctx.pc, 0x80000080u);
    EXPECT_EQ(ctx.cop0[kCop0Cause] & 0x7C, 6u << 2);
    EXPECT_EQ(ctx.cop0[kCop0Epc], target);
    EXPECT_EQ(ctx.cop0[kCop0BadVaddr], 0x1234u);  // only address errors set it
    EXPECT_EQ(ctx.gpr[9], 0u);
  }
}

// Every interpreted dispatch counts a hit in its entry's dirty-block slot, whichever target came
// before it, and the reset empties the table for the next run.
TEST_F(InterpStep, DirtyBlockSlotsCountEveryDispatch) {
  const uint32_t a = kCode, b = kCode + 0x40, ret = kCode + 0x80;
  const uint32_t code[] = {addiu(9, 9, 1), jr(31), 0};
  const auto hits = [](uint32_t target) -> int64_t {
    for (const DirtyBlockSlot& s : g_dirty_blocks)
      if (s.pc == (target & 0x1FFFFFFF)) return (int64_t)s.hits;
    return -1;
  };
  const auto run = [&](uint32_t target) {
    ctx.gpr[31] = ret;
    ASSERT_EQ(dispatch_target(&ctx, target, ret), 1);
    EXPECT_EQ(ctx.pc, ret);
  };
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    guest_machine_reset(&ctx);
    ctx.gpr[29] = 0x801FFF00;
    guest_poke_words(a, code, 3);
    guest_poke_words(b, code, 3);
    for (const uint32_t t : {a, a, a}) run(t);
    EXPECT_EQ(hits(a), 3);
    EXPECT_EQ(hits(b), -1);
    for (const uint32_t t : {b, a}) run(t);
    EXPECT_EQ(hits(a), 4);
    EXPECT_EQ(hits(b), 1);
    EXPECT_EQ(ctx.gpr[9], 5u);
  }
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

// A state load rebases the clock: a kernel-area load still waiting for its register must not land
// in the restored registers, and the dispatch statistics start a new frame.
TEST_F(InterpStep, FrameClockRebaseDropsAPendingKernelLoad) {
  constexpr uint32_t kKernel = 0x80008000;
  const uint32_t data = 0x5555;
  guest_poke_words(0x80110000, &data, 1);
  ctx.gpr[8] = 0x80110000;
  ctx.gpr[9] = 1;
  uint32_t next;
  ASSERT_EQ(interp_step(&ctx, kKernel, lw(9, 8, 0), &next), 0);
  ASSERT_EQ(g_interp.soft_load.active, 1u);
  ctx.gpr[9] = 0x1234;  // the restored register file
  g_interp.step_count = 77;
  sched_reset_frame_clock(&ctx);
  interp_step(&ctx, kKernel + 4, 0, &next);
  interp_step(&ctx, kKernel + 8, 0, &next);
  EXPECT_EQ(ctx.gpr[9], 0x1234u);
  EXPECT_EQ(g_interp.safe_point_mark, 77u);
}

// The BLTZ window verdict is analysed once per PC and analysed again only when the word at the PC
// or the code generation changed.
TEST_F(InterpStep, RegimmWindowVerdictFollowsTheWordAndTheCodeGeneration) {
  const uint32_t bltz = i_type(1, 8, 0, 4);
  guest_poke_words(kCode, &bltz, 1);
  const uint64_t n0 = g_interp.regimm_analyses;
  EXPECT_EQ(interp_regimm_window_verdict(kCode), 0);  // no widening data: never a site
  EXPECT_EQ(interp_regimm_window_verdict(kCode), 0);
  EXPECT_EQ(g_interp.regimm_analyses - n0, 1u);
  const uint32_t other = i_type(1, 9, 0, 4);
  guest_poke_words(kCode, &other, 1);
  const uint32_t generation = g_mem.code_generation;
  interp_regimm_window_verdict(kCode);
  EXPECT_EQ(g_interp.regimm_analyses - n0, 2u);
  if (g_mem.code_generation == generation) ++g_mem.code_generation;
  interp_regimm_window_verdict(kCode);
  interp_regimm_window_verdict(kCode);
  EXPECT_EQ(g_interp.regimm_analyses - n0, 3u);
  EXPECT_EQ(interp_regimm_window_verdict(0x1F800000), 0);  // outside RAM: no analysis
  EXPECT_EQ(g_interp.regimm_analyses - n0, 3u);
}

// The window reaches 512 bytes to either side of the BLTZ, both ends included: a height compare
// exactly 512 bytes away still makes the BLTZ before a width compare a clip test, one word further
// does not.
TEST_F(InterpStep, RegimmWindowReachesFiveHundredTwelveBytesEitherSide) {
  ws_sites_reset();
  const uint32_t bltz = i_type(1, 8, 0, 4), width = i_type(0x0A, 8, 9, 320), height = i_type(0x0A, 10, 11, 224);
  guest_poke_words(kCode, &bltz, 1);
  guest_poke_words(kCode + 4, &width, 1);
  struct Case { uint32_t at; int verdict; };
  const Case cases[] = {{kCode + 512, 1}, {kCode - 512, 1}, {kCode + 516, 0}, {kCode - 516, 0}};
  for (const Case& c : cases) {
    guest_poke_words(c.at, &height, 1);
    ++g_mem.code_generation;
    EXPECT_EQ(interp_regimm_window_verdict(kCode), c.verdict) << std::hex << c.at;
    const uint32_t zero = 0;
    guest_poke_words(c.at, &zero, 1);
  }
}

// A nested call that comes back with another stack pointer enters return-mismatch mode; the mode
// holds until execution reaches the return address with the stack pointer of the call.
TEST_F(InterpStep, ReturnMismatchRoundTrip) {
  const uint32_t ret = kCode + 8, sp = 0x801FFF00;
  ctx.gpr[29] = sp - 16;
  ctx.gpr[31] = ret;
  const uint64_t entered = dispatch_mismatch_entered, resolved = dispatch_mismatch_resolved;
  EXPECT_EQ(call_return_check(&ctx, ret, sp), 1);
  EXPECT_EQ(dispatch_return_mismatch, 1u);
  EXPECT_EQ(dispatch_mismatch_entered - entered, 1u);
  ctx.pc = ret;  // back at the return address, but the stack is still off
  EXPECT_EQ(call_return_check(&ctx, ret, sp), 1);
  ctx.gpr[29] = sp;
  ctx.pc = kCode + 0x40;  // the stack is right, the address is not
  EXPECT_EQ(call_return_check(&ctx, ret, sp), 1);
  EXPECT_EQ(dispatch_return_mismatch, 1u);
  ctx.pc = ret;
  EXPECT_EQ(call_return_check(&ctx, ret, sp), 0);
  EXPECT_EQ(dispatch_return_mismatch, 0u);
  EXPECT_EQ(dispatch_mismatch_resolved - resolved, 1u);
  EXPECT_EQ(ctx.pc, 0u);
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
