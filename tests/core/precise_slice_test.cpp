// Precise slices (translated blocks run instruction by instruction when an interrupt is due inside
// them) and the range interpreter, on small code fixtures placed in RAM.
//
// The slice switches are read once per process, so this file is built into several programs with
// different environments; PRECISE_EXPECT_* tell each program what its environment selects, and
// PRECISE_FULL marks the program that also runs the behaviour tests.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "clock/sched.h"
#include "clock/timers.h"
#include "core/bus.h"
#include "core/contract.h"
#include "core/cpu_context.h"
#include "core/dispatch_fallback.h"
#include "core/guest_runner.h"
#include "core/interp.h"

#ifndef PRECISE_EXPECT_ENABLED
#define PRECISE_EXPECT_ENABLED 1
#endif
#ifndef PRECISE_EXPECT_ALWAYS
#define PRECISE_EXPECT_ALWAYS 0
#endif
#ifndef PRECISE_EXPECT_MARGIN
#define PRECISE_EXPECT_MARGIN 0
#endif

namespace {

// Slice fixtures sit in game text that has no translation and need not be interpreted: the
// words are written straight into RAM, so their pages are not marked as code.
constexpr uint32_t kCode = 0x80040000;
constexpr uint32_t kOutside = 0x80070000;  // beyond the fixture's game text
constexpr uint32_t kEntry = kCode + 0x100;  // a game-table entry inside the game text
constexpr uint32_t kCallee = 0x80050000;    // a translated function (host code) in the game text
constexpr uint32_t kRange = 0x80030000;     // range fixtures: interpreted code outside the game text
constexpr uint32_t kHandler = 0x80000C80;

constexpr uint32_t T0 = 8, T1 = 9, T2 = 10, V0 = 2, K0 = 26, K1 = 27, RA = 31;

constexpr uint32_t i_type(uint32_t op, uint32_t rs, uint32_t rt, uint32_t imm) {
  return (op << 26) | (rs << 21) | (rt << 16) | (imm & 0xFFFF);
}
constexpr uint32_t addiu(uint32_t rt, uint32_t rs, int32_t imm) { return i_type(9, rs, rt, (uint32_t)imm); }
constexpr uint32_t lui(uint32_t rt, uint32_t imm) { return i_type(0xF, 0, rt, imm); }
constexpr uint32_t sw(uint32_t rt, uint32_t rs, int32_t off) { return i_type(0x2B, rs, rt, (uint32_t)off); }
constexpr uint32_t beq(uint32_t rs, uint32_t rt, int32_t off) { return i_type(4, rs, rt, (uint32_t)off); }
constexpr uint32_t bne(uint32_t rs, uint32_t rt, int32_t off) { return i_type(5, rs, rt, (uint32_t)off); }
constexpr uint32_t j(uint32_t target) { return (2u << 26) | ((target >> 2) & 0x3FFFFFF); }
constexpr uint32_t jal(uint32_t target) { return (3u << 26) | ((target >> 2) & 0x3FFFFFF); }
constexpr uint32_t jr(uint32_t rs) { return (rs << 21) | 8; }
constexpr uint32_t mfc0(uint32_t rt, uint32_t rd) { return 0x40000000 | rt << 16 | rd << 11; }
constexpr uint32_t kRfe = 0x42000010;
constexpr uint32_t kNop = 0;
constexpr uint32_t kCop1 = 17u << 26;  // the interpreter stops on it

int never_called(CpuContext*) { return 0; }

int s_callee_calls;
int callee_fn(CpuContext* ctx) {
  ++s_callee_calls;
  ctx->gpr[2] = 41;
  ctx->pc = 0;  // return through r31
  return 0;
}

// Game text over physical [0x40000, 0x5FFFF] with game-table entries at kEntry and kCallee.
uint16_t s_index[0x8000];
const GameTableEntry s_game[2] = {{kEntry, 0, 0, 0, never_called}, {kCallee, 0, 0, 0, callee_fn}};
DispatchTables s_tables;

[[maybe_unused]] void install_game_text() {
  s_tables = generated_dispatch_tables;
  for (auto& e : s_index) e = 0;
  s_index[((kEntry & 0x1FFFFFFF) - 0x40000) >> 2] = 1;
  s_index[((kCallee & 0x1FFFFFFF) - 0x40000) >> 2] = 2;
  s_tables.game_index = s_index;
  s_tables.game_index_lo = 0x40000;
  s_tables.game_index_hi = 0x5FFFC;
  s_tables.game = s_game;
  s_tables.game_count = 2;
  s_tables.game_text_lo = 0x40000;
  s_tables.game_text_hi = 0x5FFFF;
  dispatch_tables_install(&s_tables);
}

// Code words written into RAM without marking their pages as code.
void poke_raw(uint32_t addr, const uint32_t* words, uint32_t count) {
  std::memcpy(bus_ram_base() + (addr & 0x1FFFFF), words, 4 * count);
}

class Precise : public ::testing::Test {
 protected:
  void SetUp() override {
    guest_machine_reset(&ctx);
    precise_slice_init();
    ram_mark_dirty(0, 0x20000);
    ctx.gpr[29] = 0x801FFF00;
  }
  void TearDown() override {
    dispatch_tables_install(&generated_dispatch_tables);
    irq_set_cause_register(nullptr);
    bus_set_status_register_ref(nullptr);
  }
  // A block that stays in place: two ALU steps, then a jump out of the game text.
  void poke_exit_block(uint32_t at) {
    const uint32_t code[] = {addiu(T0, 0, 5), addiu(T1, T0, 3), j(kOutside), addiu(T2, 0, 7)};
    poke_raw(at, code, 4);
  }
  CpuContext ctx{};
};

// The decision: slice when the block's cycles plus the margin reach the next interrupt event.
TEST_F(Precise, DecisionFollowsCyclesToTheNextInterruptAndTheSwitches) {
  poke_exit_block(kCode);
  g_irq.i_mask = 1;  // VBlank is the next unmasked event; nothing is pending
  g_irq.i_stat = 0;
  uint32_t c = sched_cycles_to_next_irq();
  ASSERT_GT(c, (uint32_t)PRECISE_EXPECT_MARGIN + 1);
  ASSERT_LT(c, 0xFFFFFFFFu);

  const uint64_t steps0 = g_interp.step_count;
  ctx.pc = 0x1234;
  const int below = precise_slice(&ctx, kCode, c - PRECISE_EXPECT_MARGIN - 1, 0);
  EXPECT_EQ(below, PRECISE_EXPECT_ENABLED && PRECISE_EXPECT_ALWAYS ? 1 : 0);
  if (!below) {
    EXPECT_EQ(ctx.pc, 0x1234u);  // the block runs translated: nothing touched
    EXPECT_EQ(g_interp.step_count, steps0);
    EXPECT_EQ(g_precise.slices, 0u);
  }

  c = sched_cycles_to_next_irq();
  const int at = precise_slice(&ctx, kCode, c - PRECISE_EXPECT_MARGIN, 0);
  EXPECT_EQ(at, PRECISE_EXPECT_ENABLED);

  // Far from any event (nothing unmasked): only force or the always switch slice.
  g_irq.i_mask = 0;
  EXPECT_EQ(precise_slice(&ctx, kCode, 100, 0), PRECISE_EXPECT_ENABLED && PRECISE_EXPECT_ALWAYS ? 1 : 0);
  EXPECT_EQ(precise_slice(&ctx, kCode, 100, 1), PRECISE_EXPECT_ENABLED);
  if (PRECISE_EXPECT_ENABLED) {
    EXPECT_EQ(ctx.pc, kOutside);
  }
}

#ifdef PRECISE_FULL

TEST_F(Precise, SliceRunsTheBlockUntilItLeavesTheGameTextAndChargesTheStepCycles) {
  poke_exit_block(kCode);
  const uint32_t code[] = {addiu(T0, 0, 5), addiu(T1, T0, 3), j(kOutside), addiu(T2, 0, 7)};
  interp_active = 0;
  exec_phase = 0;
  sched_clock_reset();
  ASSERT_EQ(precise_slice(&ctx, kCode, 4, 1), 1);
  block_end_flush();
  const uint64_t slice_cycles = sched_now();

  EXPECT_EQ(ctx.pc, kOutside);
  EXPECT_EQ(ctx.gpr[T0], 5u);
  EXPECT_EQ(ctx.gpr[T1], 8u);
  EXPECT_EQ(ctx.gpr[T2], 7u);  // the jump's delay slot ran
  const PreciseSliceRecord& r = g_precise.last;
  EXPECT_EQ(r.start_pc, kCode);
  EXPECT_EQ(r.start_insn, code[0]);
  EXPECT_EQ(r.in_game_text, 0u);
  EXPECT_EQ(r.exit_pc, kOutside);
  EXPECT_EQ(r.exit_reason, 1u);
  EXPECT_EQ(g_precise.slices, 1u);
  EXPECT_EQ(g_precise.deliveries, 0u);
  // Flags restored.
  EXPECT_EQ(g_precise.running, 0u);
  EXPECT_EQ(interp_active, 0u);
  EXPECT_EQ(exec_phase, 0u);

  // The same instructions stepped by hand cost the same: the slice adds no cycles of its own.
  CpuContext by_hand{};
  by_hand.gpr[29] = ctx.gpr[29];
  by_hand.cop0[kCop0Status] = ctx.cop0[kCop0Status];
  sched_clock_reset();
  uint32_t next = 0;
  ASSERT_EQ(interp_step(&by_hand, kCode, code[0], &next), 0);
  ASSERT_EQ(interp_step(&by_hand, kCode + 4, code[1], &next), 0);
  ASSERT_EQ(interp_step(&by_hand, kCode + 8, code[2], &next), 1);
  block_end_flush();
  EXPECT_GT(slice_cycles, 0u);
  EXPECT_EQ(sched_now(), slice_cycles);
}

TEST_F(Precise, SliceFollowsBranchesInsideTheGameTextAndStopsAtAGameTableEntry) {
  install_game_text();
  // t0 = 3; loop: t0 -= 1; t1 += 1 (delay slot) while t0 != 0; then jump to the entry.
  const uint32_t code[] = {addiu(T0, 0, 3), addiu(T0, T0, -1), bne(T0, 0, -2), addiu(T1, T1, 1),
                           j(kEntry), kNop};
  poke_raw(kCode, code, 6);
  ASSERT_EQ(precise_slice(&ctx, kCode, 6, 1), 1);
  EXPECT_EQ(ctx.gpr[T0], 0u);
  EXPECT_EQ(ctx.gpr[T1], 3u);
  EXPECT_EQ(ctx.pc, kEntry);
  EXPECT_EQ(g_precise.last.in_game_text, 1u);
  EXPECT_EQ(g_precise.last.exit_pc, kEntry);
  EXPECT_EQ(g_precise.last.exit_reason, 1u);
}

TEST_F(Precise, EndlessLoopInsideTheGameTextEndsAfter200000Steps) {
  install_game_text();
  const uint32_t code[] = {beq(0, 0, -1), kNop};
  poke_raw(kCode, code, 2);
  ASSERT_EQ(precise_slice(&ctx, kCode, 2, 1), 1);
  EXPECT_EQ(g_precise.last.exit_reason, 4u);
  EXPECT_EQ(g_precise.last.steps, 200000u);
  EXPECT_EQ(ctx.pc, kCode);
}

TEST_F(Precise, AbortEndsTheSliceAtTheBlockOrTheLastTransferTarget) {
  install_game_text();
  poke_raw(kCode, &kCop1, 1);
  ASSERT_EQ(precise_slice(&ctx, kCode, 1, 1), 1);
  EXPECT_EQ(g_precise.last.exit_reason, 2u);
  EXPECT_EQ(ctx.pc, kCode);
  EXPECT_EQ(g_interp.abort.flag, 0u);  // cleared by the slice

  const uint32_t code[] = {j(kCode + 0x40), addiu(T0, 0, 1)};
  poke_raw(kCode, code, 2);
  poke_raw(kCode + 0x40, &kCop1, 1);
  ASSERT_EQ(precise_slice(&ctx, kCode, 2, 1), 1);
  EXPECT_EQ(g_precise.last.exit_reason, 2u);
  EXPECT_EQ(ctx.pc, kCode + 0x40);
  EXPECT_EQ(ctx.gpr[T0], 1u);
  EXPECT_EQ(g_interp.abort.flag, 0u);
  EXPECT_EQ(g_precise.running, 0u);
}

// A pending, deliverable interrupt makes the slice run whatever the block's size, and is delivered
// once, before the first step, through a safe point with reason 7. Execution then goes on at the
// address the safe point leaves: inside the game text the block runs from its start; outside it
// the slice ends there.
TEST_F(Precise, PendingInterruptIsDeliveredOnceInsideTheSlice) {
  for (const bool game_text : {true, false}) {
    SCOPED_TRACE(game_text ? "in game text" : "outside game text");
    guest_machine_reset(&ctx);
    precise_slice_init();
    ram_mark_dirty(0, 0x20000);
    if (game_text) install_game_text();
    // Vector: lui k0,0x8000 / addiu k0,k0,0x0C80 / jr k0 / nop.
    const uint32_t v[4] = {lui(K0, 0x8000), addiu(K0, K0, 0x0C80), jr(K0), kNop};
    guest_poke_words(0x80000080, v, 4);
    // Handler: mailbox[0] = 1, no acknowledge (the request stays pending), return to EPC.
    const uint32_t h[] = {lui(T0, 0x801F), addiu(K0, 0, 1), sw(K0, T0, 0), mfc0(K1, kCop0Epc), kNop,
                          jr(K1), kRfe};
    guest_poke_words(kHandler, h, sizeof h / 4);
    poke_exit_block(kCode);
    ctx.cop0[kCop0Status] = 0x401;
    g_irq.i_mask = 1;
    g_irq.i_stat = 1;
    irq_update_cause();

    uint64_t ring0 = 0;
    sched_irq_ring(&ring0);
    ASSERT_EQ(precise_slice(&ctx, kCode, 1, 0), 1);
    EXPECT_EQ(g_precise.deliveries, 1u);
    EXPECT_EQ(g_irq_delivery.stats.deliveries, 1u);  // the request stays pending: still only one
    EXPECT_EQ(guest_mailbox(0), 1u);
    const PreciseSliceRecord& r = g_precise.last;
    EXPECT_EQ(r.irq_pc, kCode);
    EXPECT_EQ(r.irq_istat, 1u);
    EXPECT_EQ(r.irq_imask, 1u);
    EXPECT_EQ(r.irq_sr, 0x401u);
    uint64_t ring1 = 0;
    const IrqEntryRecord* ring = sched_irq_ring(&ring1);
    ASSERT_EQ(ring1, ring0 + 1);
    EXPECT_EQ(ring[(ring1 - 1) % kIrqRingSize].pump_site, 7u);
    EXPECT_EQ(ring[(ring1 - 1) % kIrqRingSize].take_pc, kCode);
    EXPECT_EQ(r.exit_reason, 1u);
    if (game_text) {
      EXPECT_EQ(ctx.gpr[T1], 8u);
      EXPECT_EQ(ctx.pc, kOutside);
    } else {
      EXPECT_EQ(r.steps, 0u);
      EXPECT_EQ(ctx.gpr[T1], 0u);
      EXPECT_EQ(ctx.pc, kCode);
    }
    EXPECT_EQ(g_precise.running, 0u);
  }
}

TEST_F(Precise, MaskedInterruptDoesNotForceASlice) {
  poke_exit_block(kCode);
  ctx.cop0[kCop0Status] = 0x400;  // IEc clear: not deliverable now
  g_irq.i_mask = 0;
  g_irq.i_stat = 1;
  irq_update_cause();
  EXPECT_EQ(precise_slice(&ctx, kCode, 1, 0), 0);
  // Forced anyway: it runs without delivering.
  EXPECT_EQ(precise_slice(&ctx, kCode, 1, 1), 1);
  EXPECT_EQ(g_precise.deliveries, 0u);
  EXPECT_EQ(ctx.pc, kOutside);
}

// ---- range interpreter ----------------------------------------------------------------------

TEST_F(Precise, RangeRefusalsRunNothingAndLeaveTheWindowUnset) {
  struct Case {
    const char* what;
    uint32_t start, end;
  } cases[] = {
      {"end equals start", kRange, kRange},
      {"end below start", kRange + 0x20, kRange},
      {"start misaligned", kRange + 2, kRange + 0x20},
      {"end misaligned", kRange, kRange + 0x22},
      {"segments differ", kRange, 0xA0030020},
  };
  const uint32_t code[] = {addiu(T0, 0, 1), addiu(T0, 0, 2)};
  guest_poke_words(kRange, code, 2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ctx.pc = 0x5555;
    const uint64_t steps0 = g_interp.step_count;
    EXPECT_EQ(interpret_range(&ctx, c.start, c.end, 100), 0);
    InterpRangeResult res{};
    interp_range_result(&res);
    EXPECT_EQ(res.status, 6u);
    EXPECT_EQ(g_interp.step_count, steps0);
    EXPECT_EQ(ctx.pc, 0x5555u);
    EXPECT_EQ(ctx.gpr[T0], 0u);
    uint32_t lo = 1, hi = 1;
    dispatch_check_window(&lo, &hi);
    EXPECT_EQ(lo, hi);
  }
  EXPECT_EQ(interpret_range(nullptr, kRange, kRange + 8, 100), 0);
  // A window already set (a render pass running) refuses another range and keeps its window.
  set_dispatch_check_window(0x200000, 0x200100);
  EXPECT_EQ(interpret_range(&ctx, kRange, kRange + 8, 100), 0);
  InterpRangeResult res{};
  interp_range_result(&res);
  EXPECT_EQ(res.status, 6u);
  uint32_t lo = 0, hi = 0;
  dispatch_check_window(&lo, &hi);
  EXPECT_EQ(lo, 0x200000u);
  EXPECT_EQ(hi, 0x200100u);
  set_dispatch_check_window(0, 0);
}

TEST_F(Precise, RangeRunsToItsEndAndCallsOutThroughTheBackEnd) {
  install_game_text();
  s_callee_calls = 0;
  // [kRange, kRange + 0x18): t0 = 1; call the translated function (jal + delay slot);
  // t1 = v0 + 1; t2 = 9.
  const uint32_t code[] = {addiu(T0, 0, 1), jal(kCallee), kNop, addiu(T1, V0, 1), addiu(T2, 0, 9), kNop};
  guest_poke_words(kRange, code, 6);
  const uint32_t end = kRange + 0x18;
  ctx.gpr[RA] = end;
  ASSERT_EQ(interpret_range(&ctx, kRange, end, 1000), 1);
  EXPECT_EQ(s_callee_calls, 1);
  EXPECT_EQ(ctx.gpr[T0], 1u);
  EXPECT_EQ(ctx.gpr[V0], 41u);
  EXPECT_EQ(ctx.gpr[T1], 42u);
  EXPECT_EQ(ctx.gpr[T2], 9u);
  uint32_t lo = 1, hi = 1;
  dispatch_check_window(&lo, &hi);
  EXPECT_EQ(lo, hi);  // cleared again
}

TEST_F(Precise, RangeFailuresKeepTheirResultRecord) {
  const uint32_t end = kRange + 0x40;
  struct Case {
    const char* what;
    uint32_t code[4];
    uint64_t budget;
    uint32_t status, current;
  } cases[] = {
      // A plain jump out of the window is no call made from inside it.
      {"jump out", {j(kOutside), kNop, kNop, kNop}, 1000, 2, kOutside},
      // Execution reaching address 0 is not the end of the range.
      {"reaches 0", {jr(0), kNop, kNop, kNop}, 1000, 1, 0},
      // A loop calling out on every pass: the budget is checked before each dispatch.
      {"budget", {jal(kCallee), kNop, beq(0, 0, -3), kNop}, 10, 4, kRange + 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    guest_machine_reset(&ctx);
    install_game_text();
    ctx.gpr[29] = 0x801FFF00;
    guest_poke_words(kRange, c.code, 4);
    ctx.gpr[RA] = end;
    EXPECT_EQ(interpret_range(&ctx, kRange, end, c.budget), 0);
    InterpRangeResult res{};
    interp_range_result(&res);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.current, c.current);
    EXPECT_EQ(res.start, kRange);
    EXPECT_EQ(res.end, end);
    if (c.status == 4) {
      EXPECT_GT(res.steps, c.budget);
    } else {
      EXPECT_EQ(res.ra, end);
    }
    uint32_t lo = 1, hi = 1;
    dispatch_check_window(&lo, &hi);
    EXPECT_EQ(lo, hi);
  }
}

#endif  // PRECISE_FULL

}  // namespace
