// The translated-code contract: cycle batching, the instruction step, fast loads, the game
// lookups and hand-written functions that follow the contract run from the dispatcher.
#include <gtest/gtest.h>

#include "core/contract.h"
#include "core_fixture.h"

using ContractTest = CoreFixture;

// --- cycle charging -----------------------------------------------------------------------

TEST_F(ContractTest, BatchLimitFollowsTheDeadline) {
  g_sched.base = 1000;
  g_sched.deadline = 1010;
  cycles_charge(1);
  EXPECT_EQ(g_sched.pending_limit, 10u);
  EXPECT_EQ(g_sched.pending, 1u);
  cycles_charge(8);
  EXPECT_EQ(g_sched.pending, 9u);
  cycles_charge(1);  // reaches the limit: folded into the clock
  EXPECT_EQ(g_sched.pending, 0u);
  EXPECT_EQ(g_sched.base, 1010u);

  g_sched.deadline = 1010;  // at or past the deadline: limit 1, flushed at once
  cycles_charge(3);
  EXPECT_EQ(g_sched.pending_limit, 0u);
  EXPECT_EQ(g_sched.base, 1013u);

  g_sched.deadline = g_sched.base + 1000;
  cycles_charge(100);  // first charge of a batch far from the deadline: batched whole
  EXPECT_EQ(g_sched.pending, 100u);
  EXPECT_EQ(g_sched.pending_limit, 64u);
}

TEST_F(ContractTest, NestedTranslatedCodeBatchesWithoutLimit) {
  g_sched.deadline = 5;
  guest_call_depth = 1;
  cycles_charge(50);
  cycles_charge(50);
  EXPECT_EQ(g_sched.pending, 100u);
  EXPECT_EQ(g_sched.base, 0u);
  function_epilogue();  // outermost function leaves: the batch is folded
  EXPECT_EQ(guest_call_depth, 0);
  EXPECT_EQ(g_sched.pending, 0u);
  EXPECT_EQ(g_sched.base, 100u);
}

TEST_F(ContractTest, ScaledChargeUnderAnotherRatioFlushes) {
  g_sched.deadline = 1000;
  g_cycle_scale.factor = 0x20000;  // 2.0
  cycles_charge(50);               // scales to 100: no batching without the switch
  EXPECT_EQ(g_sched.pending, 0u);
  EXPECT_EQ(g_sched.base, 100u);
  g_cycle_scale.factor = 0x8000;  // 0.5: the fraction carries between charges
  cycles_charge(1);
  EXPECT_EQ(g_sched.base, 100u);
  cycles_charge(1);
  EXPECT_EQ(g_sched.base, 101u);
  g_cycle_scale.factor = 0x10000;
}

TEST_F(ContractTest, BlockCounterCollectsUntilBlockEnd) {
  uint32_t counter = 0;
  g_sched.block_counter = &counter;
  cycles_charge(7);
  cycles_charge(5);
  EXPECT_EQ(counter, 12u);
  EXPECT_EQ(g_sched.base, 0u);
  block_end_flush();
  EXPECT_EQ(counter, 0u);
  EXPECT_EQ(g_sched.base, 12u);
  g_sched.block_counter = nullptr;
}

// --- instruction step and fast loads ------------------------------------------------------

TEST_F(ContractTest, FastLoadChargesSevenOrFive) {
  uint64_t c0 = charged();
  load32_fast(&ctx, 0x80001000, 9, 1u << 4);
  EXPECT_EQ(charged() - c0, 1u + 7);  // slot cycle + 5 + 2 with no load in flight
  EXPECT_EQ(ctx.ld_pending, 9);
  EXPECT_EQ(ctx.ld_latency, 5u);
  uint64_t c1 = charged();
  load32_fast(&ctx, 0x80001004, 9, 1u << 4);  // same destination as the pending load
  EXPECT_EQ(charged() - c1, 1u + 5);
  EXPECT_EQ(ctx.ld_prev, 0);
  uint64_t c2 = charged();
  load16_fast(&ctx, 0x80001008, 10, 1u << 4);  // t1 retires into its own slot
  EXPECT_EQ(charged() - c2, 1u + 5);
  EXPECT_EQ(ctx.ld_prev, 9);
}

TEST_F(ContractTest, ShadowOfALoadIsFreeUntilTheRegisterIsTouched) {
  load32_fast(&ctx, 0x80001000, 9, 0);
  operand_hook(&ctx, 0);  // retires t1 with countdown 5; this instruction is charged
  EXPECT_EQ(ctx.ld_index, 9);
  EXPECT_EQ(ctx.ld_countdown[9], 5);
  uint64_t c = charged();
  operand_hook(&ctx, 1u << 2);  // unrelated: runs in the shadow
  operand_hook(&ctx, 1u << 3);
  EXPECT_EQ(charged(), c);
  EXPECT_EQ(ctx.ld_countdown[9], 3);
  operand_hook(&ctx, 1u << 9);  // reads t1: free itself, but ends the shadow
  EXPECT_EQ(ctx.ld_countdown[9], 0);
  operand_hook(&ctx, 0);
  EXPECT_EQ(charged(), c + 1);
}

TEST_F(ContractTest, FastLoadsAgreeWithTheBusOnKseg2AndOtherRegions) {
  bus_ram_base()[0] = 0x12;
  bus_ram_base()[0x10] = 0x34;
  EXPECT_EQ(load32_fast(&ctx, 0xC0000000, 2, 0), mem_read32(0xC0000000));
  EXPECT_EQ(load32_fast(&ctx, 0xC0000000, 2, 0), 0u);
  EXPECT_EQ(load16_fast(&ctx, 0xC0000010, 2, 0), 0u);
  EXPECT_EQ(g_bus_counters.kseg2_reads, 4u);  // counted like any bus read (2 here, 2 above)
  EXPECT_EQ(load32_fast(&ctx, 0x80200000, 2, 0), 0x12u);  // 2 MiB mirror
  g_irq.i_stat = 0x8;
  // I/O through the slow path (bits 16-31 of I_STAT: what the bus carried last)
  bus_set_open_data(0x12345678u);
  EXPECT_EQ(load32_fast(&ctx, 0x1F801070, 2, 0), 0x12340008u);
}

// --- game lookups -------------------------------------------------------------------------

static int fn_noop(CpuContext*) { return 0; }

TEST_F(ContractTest, GameLookupsMatchAllAddressBits) {
  static const GameTableEntry game[] = {{0x80012324, 0, 0, 1, fn_noop}};
  static const GuardPair guards[] = {{0x80012324, 16}};
  static uint16_t index[8] = {1};
  DispatchTables t = generated_dispatch_tables;
  t.game = game;
  t.game_count = 1;
  t.guards = guards;
  t.guard_count = 1;
  t.game_index = index;
  t.game_index_lo = 0x12324;
  t.game_index_hi = 0x12340;
  t.game_text_lo = 0x10000;  // a translated game's text window
  t.game_text_hi = 0x417FF;
  dispatch_tables_install(&t);
  // The guard compares against the shipped text image: arm it with the bytes now in RAM.
  text_image_set(0x12324, bus_ram_base() + 0x12324, 16);
  EXPECT_TRUE(game_has_entry(0x80012324));
  EXPECT_FALSE(game_has_entry(0x80012326));  // unaligned
  EXPECT_FALSE(game_has_entry(0x00012324));  // another segment
  EXPECT_FALSE(game_has_entry(0xA0012324));
  EXPECT_FALSE(game_has_entry(0x80012328));  // no index entry
  EXPECT_EQ(game_lookup_guarded(0x80012324), &fn_noop);
  EXPECT_TRUE(game_text_contains(0xA00417FF));
  EXPECT_FALSE(game_text_contains(0x80041800));
  dispatch_tables_install(nullptr);
}

// --- hand-written translated functions ----------------------------------------------------
//
// Guest code (a0 points at a counter):
//   A: 80010000 addiu sp,sp,-8      B: 80010100 lui  t2,0x1234
//      80010004 sw    ra,4(sp)         80010104 sw   t2,4(a0)
//      80010008 lw    t1,0(a0)         80010108 jr   ra
//      8001000C addiu t1,t1,1          8001010C nop
//      80010010 sw    t1,0(a0)
//      80010014 jal   B
//      80010018 nop
//      8001001C lw    ra,4(sp)     <- re-entry point (return address of the jal)
//      80010020 lw    v0,0(a0)
//      80010024 addiu sp,sp,8
//      80010028 jr    ra
//      8001002C nop

enum : uint32_t { kZero = 0, kV0 = 2, kA0 = 4, kT1 = 9, kT2 = 10, kSp = 29, kRa = 31 };
static constexpr uint32_t bit(uint32_t r) { return 1u << r; }

static void store32(CpuContext* ctx, uint32_t pc, uint32_t addr, uint32_t value) {
  guest_store_pc = pc;
  ctx->write32(addr, value);
}

static void leave(CpuContext* ctx, uint32_t target) {
  block_end_flush();
  sched_safe_point_at(ctx, target);
  ctx->pc = target;
  function_epilogue();
}

static int fn_a(CpuContext* ctx) {
  uint32_t resume = ctx->pc;
  ++guest_call_depth;
  uint32_t* r = ctx->gpr;
  if (resume == 0x8001001C) {
    ctx->pc = 0;
    goto block_1c;
  }
  ctx->pc = 0;
  guest_function_pc = 0x80010000;
  icache_fetch(ctx, 0x80010000);
  operand_hook(ctx, bit(kSp));
  r[kSp] -= 8;
  operand_hook(ctx, bit(kSp) | bit(kRa));
  store32(ctx, 0x80010004, r[kSp] + 4, r[kRa]);
  r[kT1] = load32_fast(ctx, r[kA0], kT1, bit(kA0));
  operand_hook(ctx, bit(kT1));
  r[kT1] += 1;
  icache_fetch(ctx, 0x80010010);
  operand_hook(ctx, bit(kA0) | bit(kT1));
  store32(ctx, 0x80010010, r[kA0], r[kT1]);
  operand_hook(ctx, bit(kRa));
  r[kRa] = 0x8001001C;
  operand_hook(ctx, 0);
  leave(ctx, 0x80010100);
  return 0;
block_1c:
  icache_fetch(ctx, 0x8001001C);
  r[kRa] = load32_fast(ctx, r[kSp] + 4, kRa, bit(kSp));
  r[kV0] = load32_fast(ctx, r[kA0], kV0, bit(kA0));
  icache_fetch(ctx, 0x80010020);
  operand_hook(ctx, bit(kSp));
  r[kSp] += 8;
  operand_hook(ctx, bit(kRa));
  operand_hook(ctx, 0);
  leave(ctx, r[kRa]);
  return 0;
}

static int fn_a_1c(CpuContext* ctx) {  // BIOS-table stub of the re-entry point
  ctx->pc = 0x8001001C;
  return fn_a(ctx);
}

static int fn_b(CpuContext* ctx) {
  ++guest_call_depth;
  ctx->pc = 0;
  guest_function_pc = 0x80010100;
  uint32_t* r = ctx->gpr;
  icache_fetch(ctx, 0x80010100);
  operand_hook(ctx, bit(kT2));
  r[kT2] = 0x12340000;
  operand_hook(ctx, bit(kA0) | bit(kT2));
  store32(ctx, 0x80010104, r[kA0] + 4, r[kT2]);
  operand_hook(ctx, bit(kRa));
  operand_hook(ctx, 0);
  leave(ctx, r[kRa]);
  return 0;
}

class DispatcherTest : public ContractTest {
 protected:
  BiosTableEntry bios[3] = {{0x10000, 0, fn_a}, {0x1001C, 0, fn_a_1c}, {0x10100, 0, fn_b}};
  DispatchTables tables{};

  void SetUp() override {
    ContractTest::SetUp();
    tables = generated_dispatch_tables;
    tables.bios = bios;
    tables.bios_count = 3;
    tables.game_text_lo = 1;  // no game text in this fixture
    tables.game_text_hi = 0;
    dispatch_tables_install(&tables);
    ctx.gpr[kSp] = 0x801FFF00;
    ctx.gpr[kA0] = 0x80020000;
    mem_write32(0x80020000, 41);
  }
  void TearDown() override {
    dispatch_tables_install(nullptr);
    ContractTest::TearDown();
  }
};

TEST_F(DispatcherTest, EntryRunsToItsFirstExitAndLeavesTheTarget) {
  ctx.gpr[kRa] = 0x80000F00;
  uint64_t c = charged();
  fn_a(&ctx);
  EXPECT_EQ(ctx.pc, 0x80010100u);
  EXPECT_EQ(guest_function_pc, 0x80010000u);
  EXPECT_EQ(mem_read32(0x80020000), 42u);
  EXPECT_EQ(mem_read32(0x801FFEFC), 0x80000F00u);  // ra saved on the guest stack
  EXPECT_EQ(guest_store_pc, 0x80010010u);
  EXPECT_EQ(guest_call_depth, 0);
  // 2 steps, load (1 + 7), then: addiu charged (t1 retired), sw in the shadow, jal and nop
  // charged after the sw ended the shadow.
  EXPECT_EQ(charged() - c, 2u + 8 + 1 + 0 + 1 + 1);
  EXPECT_EQ(g_sched.pending, 0u);  // flushed on the way out

  // Re-entry resumes at its block and leaves guest_function_pc alone.
  guest_function_pc = 0;
  ctx.pc = 0x8001001C;
  fn_a(&ctx);
  EXPECT_EQ(ctx.pc, 0x80000F00u);
  EXPECT_EQ(ctx.gpr[kV0], 42u);
  EXPECT_EQ(guest_function_pc, 0u);

  // An unknown resume address starts at the entry.
  ctx.pc = 0x80010004;
  ctx.gpr[kSp] = 0x801FFF00;
  fn_a(&ctx);
  EXPECT_EQ(ctx.pc, 0x80010100u);
  EXPECT_EQ(guest_function_pc, 0x80010000u);
}

TEST_F(DispatcherTest, CallEntryRunsCallerCalleeAndReEntryUntilTheReturn) {
  ctx.gpr[kRa] = 0x80000F00;
  uint64_t hits = bios_table_hits;
  uint64_t c = charged();
  guest_dispatch_call_entry(&ctx, 0x80010000, 0x80000F00);
  EXPECT_EQ(bios_table_hits - hits, 3u);  // A, B, A's re-entry
  EXPECT_EQ(ctx.pc, 0u);
  EXPECT_EQ(ctx.gpr[kSp], 0x801FFF00u);
  EXPECT_EQ(ctx.gpr[kV0], 42u);
  EXPECT_EQ(mem_read32(0x80020004), 0x12340000u);
  EXPECT_EQ(guest_dispatch_depth, 0u);
  EXPECT_EQ(dispatch_return_mismatch, 0u);
  EXPECT_GT(charged() - c, 20u);
  EXPECT_EQ(current_function_pc, 0x1001Cu);
}

TEST_F(DispatcherTest, CallEntryFinishesWhenTheStackCrossedTheScratchpad) {
  // B called directly with the stack in the scratchpad and ra = ret.
  ctx.gpr[kRa] = 0x80000F00;
  ctx.gpr[kSp] = 0x1F8003F0;
  guest_dispatch_call_entry(&ctx, 0x80010100, 0x80000F00);
  EXPECT_EQ(ctx.pc, 0u);
  EXPECT_EQ(dispatch_mismatch_entered, 0u);
}

TEST_F(DispatcherTest, A0VectorStubRunsInPlace) {
  // addiu t0,zero,0x0100 / jr t0 / nop / nop at 0xA0: continue at 0x00000100 ... here the
  // stub jumps into B's physical address through its sign-extended immediate, so use the
  // lui/addiu form for B and the short form for a negative immediate.
  mem_write32(0xA0, 0x3C088001);  // lui   t0,0x8001
  mem_write32(0xA4, 0x25080100);  // addiu t0,t0,0x0100
  mem_write32(0xA8, 0x01000008);  // jr    t0
  mem_write32(0xAC, 0);
  ctx.gpr[kRa] = 0x80000F00;
  guest_dispatch_call_entry(&ctx, 0xA0, 0x80000F00);
  EXPECT_EQ(ctx.gpr[8], 0x80010100u);
  EXPECT_EQ(mem_read32(0x80020004), 0x12340000u);  // B ran

  mem_write32(0xB0, 0x2408FF00);  // addiu t0,zero,-256
  mem_write32(0xB4, 0x01000008);
  mem_write32(0xB8, 0);
  mem_write32(0xBC, 0);
  uint64_t c = charged();
  guest_dispatch_loop(&ctx, 0xB0, 0);  // one step: no table entry at 0xFFFFFF00 afterwards
  EXPECT_EQ(ctx.gpr[8], 0xFFFFFF00u);
  EXPECT_GE(charged() - c, 3u);
}
