// Cycle figures worked out by hand from the cost rules, for one piece of straight-line code run
// by the interpreter and by the translated-code contract helpers. The instruction cache is on
// (this program runs without PSX_ICACHE=0).
//
// Code at 0x80100000 (three 16-byte lines, each entered at its first word):
//   w0 lui t0,0x8011   w1 lw t1,0(t0)   w2 nop   w3 nop   w4 addu t2,t1,t1   w5 sw t2,4(t0)
//   w6 mult t1,t1      w7 mflo t3       w8 beq zero,zero,w11   w9 nop (slot)   w11 addiu t4,zero,1
//
// Warm cache (every fetch hits):
//   lui 1 | lw 1 issue + 7 (no load in flight) | nop 1, and it opens the load's shadow of 5 |
//   nop 0 (in the shadow) | addu 0 (in the shadow; touching t1 ends it) | sw 1 | mult 1, ready
//   14 cycles later (t1 = 0x11111111: 3 leading zeros) | mflo 1 + 13 waiting | beq 1 | slot 1 |
//   addiu 1  = 29.
// Cold cache: each of the three lines misses at its first word, 7 cycles each; the miss at w4
// also ends the load's shadow, so that addu costs its cycle: 29 + 21 + 1 = 51.
#include <gtest/gtest.h>

#include <cstdint>

#include "clock/cost.h"
#include "clock/sched.h"
#include "core/bios_backend.h"
#include "core/bios_hle.h"
#include "core/bios_image.h"
#include "core/contract.h"
#include "core/cpu_context.h"
#include "core/guest_runner.h"
#include "core/interp.h"
#include "core/run_loop.h"
#include "support/test_support.h"

namespace {

constexpr uint32_t kCode = 0x80100000, kData = 0x80110000;

constexpr uint32_t i_type(uint32_t op, uint32_t rs, uint32_t rt, uint32_t imm) {
  return (op << 26) | (rs << 21) | (rt << 16) | (imm & 0xFFFF);
}
constexpr uint32_t r_type(uint32_t rs, uint32_t rt, uint32_t rd, uint32_t fn) {
  return (rs << 21) | (rt << 16) | (rd << 11) | fn;
}
constexpr uint32_t kProgram[12] = {
    i_type(0xF, 0, 8, 0x8011), i_type(0x23, 8, 9, 0), 0, 0, r_type(9, 9, 10, 0x21),
    i_type(0x2B, 8, 10, 4),    r_type(9, 9, 0, 0x18), r_type(0, 0, 11, 0x12), i_type(4, 0, 0, 2),
    0,                         i_type(9, 0, 13, 99),  i_type(9, 0, 12, 1)};

uint64_t run_interpreter(CpuContext* ctx) {
  sched_clock_reset();
  uint32_t pc = kCode;
  while (pc != kCode + 48) {
    uint32_t next;
    if (interp_step(ctx, pc, kProgram[(pc - kCode) / 4], &next)) pc = ctx->pc;
    else pc = next;
  }
  block_end_flush();
  return sched_now();
}

// What translated code does for the same instructions.
uint64_t run_contract(CpuContext* c) {
  sched_clock_reset();
  uint32_t* r = c->gpr;
  auto fetch = [&](uint32_t w) { icache_fetch(c, kCode + 4 * w); };
  fetch(0), operand_hook(c, 1u << 8), r[8] = kData;
  fetch(1), r[9] = load32_fast(c, r[8], 9, 1u << 8);
  fetch(2), operand_hook(c, 0);
  fetch(3), operand_hook(c, 0);
  fetch(4), operand_hook(c, (1u << 10) | (1u << 9)), r[10] = r[9] + r[9];
  fetch(5), operand_hook(c, (1u << 10) | (1u << 8)), c->write32(r[8] + 4, r[10]);
  fetch(6), operand_hook(c, 1u << 9);
  const int64_t p = (int64_t)(int32_t)r[9] * (int32_t)r[9];
  c->lo = (uint32_t)p, c->hi = (uint32_t)((uint64_t)p >> 32);
  hilo_start(c, mult_cost_signed(r[9]));
  fetch(7), operand_hook(c, 1u << 11), hilo_wait(c), r[11] = c->lo;
  fetch(8), operand_hook(c, 0);
  fetch(9), operand_hook(c, 0);
  fetch(11), operand_hook(c, 1u << 12), r[12] = 1;
  block_end_flush();
  return sched_now();
}

TEST(InterpCycles, HandComputedFiguresForInterpreterAndContract) {
  CpuContext ctx{};
  guest_machine_reset(&ctx);
  ASSERT_TRUE(icache_enabled());
  guest_poke_words(kCode, kProgram, 12);
  const uint32_t data = 0x11111111;
  guest_poke_words(kData, &data, 1);
  const CpuContext fresh = ctx;

  for (const bool interp : {true, false}) {
    SCOPED_TRACE(interp ? "interpreter" : "contract helpers");
    icache_reset();
    CpuContext c = fresh;
    EXPECT_EQ(interp ? run_interpreter(&c) : run_contract(&c), 51u) << "cold cache";
    EXPECT_EQ(c.gpr[11], (uint32_t)(0x11111111ull * 0x11111111ull));
    EXPECT_EQ(c.gpr[12], 1u);
    EXPECT_EQ(c.gpr[13], 0u);  // skipped by the branch
    c = fresh;
    EXPECT_EQ(interp ? run_interpreter(&c) : run_contract(&c), 29u) << "warm cache";
  }
}

// A tight loop in RAM timed by the guest with timer 2 (cpu_timing.S): through the instruction
// cache every pass costs its three instructions' issue cycles; from KSEG1, and from KSEG0 while
// FFFE0130h bit 11 disables the cache, every fetch is a DRAM read, the issue cycle plus 6
// waitstates (dmachannels.md, CPU DRAM access; cpuspecifications.md Load Timing), 21 cycles a
// pass. The program starts with the cache control register as a BIOS leaves it.
TEST(InterpCycles, TightLoopCachedAndUncached) {
  CpuContext ctx{};
  GuestRun run;
  std::string error;
  ASSERT_TRUE(icache_enabled());
  ASSERT_TRUE(guest_run_exe(&ctx, "cpu_timing.exe", &run, &error)) << error;
  ASSERT_EQ(ctx.gpr[2], 0x0ED6u);
  const uint32_t overhead = guest_mailbox(3);
  auto per_pass = [&](uint32_t word) { return (guest_mailbox(word) - overhead + 500) / 1000; };
  EXPECT_EQ(per_pass(1), 3u) << "KSEG0, warm cache: " << guest_mailbox(1);
  EXPECT_EQ(per_pass(0), 3u) << "KSEG0, cold cache: " << guest_mailbox(0);
  EXPECT_GT(guest_mailbox(0), guest_mailbox(1)) << "the first pass fills the lines";
  EXPECT_EQ(per_pass(2), 21u) << "KSEG1: " << guest_mailbox(2);
  EXPECT_EQ(guest_mailbox(5), kBiosCacheControl);
  EXPECT_EQ(per_pass(4), 21u) << "KSEG0, cache disabled: " << guest_mailbox(4);
  EXPECT_EQ(per_pass(6), 3u) << "KSEG0, cache enabled again: " << guest_mailbox(6);
  // The tags hold physical addresses (memorymap.md, i-Cache tag format): KUSEG and KSEG0 copies of
  // the loop share their lines, so neither run refills them.
  EXPECT_EQ(guest_mailbox(7), guest_mailbox(1)) << "KUSEG after KSEG0: the lines hit";
  EXPECT_EQ(guest_mailbox(8), guest_mailbox(1)) << "KSEG0 after KUSEG: the lines hit";
}

// A RAM load after a RAM store, timed by the guest with timer 2 (write_queue.S). The store goes
// to the write queue, which writes the word to RAM in the 6 cycles after it (a DRAM access's
// waitstates); a load of that word while it is still queued is made after it (memorymap.md, Write
// queue). The loop lw/nop/addu/addiu/sw/bne/nop reads its word three cycles after the store: the
// console's 16 cycles a pass (16.04 with its test's timer reads), where without the wait it was
// 13. Without the store, with the store followed by enough other work, or with the store writing
// another word, the load does not wait and the loops keep their figures; a byte store into the
// word makes it wait.
TEST(InterpCycles, ARamLoadWaitsForItsWordStillInTheWriteQueue) {
  CpuContext ctx{};
  GuestRun run;
  std::string error;
  ASSERT_TRUE(guest_run_exe(&ctx, "write_queue.exe", &run, &error)) << error;
  ASSERT_EQ(guest_mailbox(7), 0x0E0Bu) << "the program did not run to its end";
  EXPECT_EQ(guest_mailbox(6), 3000u) << "1000 passes adding 3";
  const uint32_t overhead = guest_mailbox(5);
  struct Case {
    const char* what;
    uint32_t word, per_pass;
  } const cases[] = {
      {"store then load of the same word", 0, 16},
      {"no store (a nop in its place)", 1, 13},
      {"the store, then four instructions of other work", 2, 17},
      {"the store writes another word", 3, 13},
      {"a byte store into the word", 4, 16},
  };
  for (const Case& c : cases) {
    const uint32_t total = guest_mailbox(c.word);
    EXPECT_EQ((total - overhead + 500) / 1000, c.per_pass) << c.what << ": " << total;
  }
  // Exactly the console's 16 cycles for every pass whose load follows the previous pass's store
  // (all but the first: 3 cycles less), 13 before (its 16,040 came with 40 cycles of timer reads).
  // The timer reads alone come back to back, so the second waits a cycle for the first (two on-die
  // loads, 5 cycles); in the loops a nop lies before it.
  EXPECT_EQ(overhead, 5u);
  EXPECT_EQ(guest_mailbox(0), 16000u - 3 + overhead - 1);
  EXPECT_EQ(guest_mailbox(4), 16000u - 3 + overhead - 1);
  std::printf("write queue: %u %u %u %u %u, timer reads %u\n", guest_mailbox(0), guest_mailbox(1), guest_mailbox(2),
              guest_mailbox(3), guest_mailbox(4), overhead);
}

// Loads from the on-die I/O registers (ondie_load.S): "On-die I/O (IRQ/DMA/timers) 5 cycles"
// back-to-back, "lw + 4 nop +2 cycles/load", "lw + 7 nop +2" (cpuspecifications.md, Load Timing
// and Load Shadow). Back-to-back reads of timer 2 step 5 counts (they stepped 4); a load of
// I_MASK costs 4 cycles beyond its own, 2 once four or more independent instructions follow, and
// falls in between after one.
TEST(InterpCycles, OnDieRegisterLoadsTakeTheConsolesCycles) {
  CpuContext ctx{};
  GuestRun run;
  std::string error;
  ASSERT_TRUE(guest_run_exe(&ctx, "ondie_load.exe", &run, &error)) << error;
  ASSERT_EQ(guest_mailbox(15), 0x0D1Eu) << "the program did not run to its end";
  for (uint32_t i = 0; i < 7; ++i) EXPECT_EQ(guest_mailbox(i) & 0xFFFF, 5u) << "timer read " << i + 1;
  const struct {
    uint32_t nops;
    double beyond_lo, beyond_hi;  // the load's cycles beyond its own one
  } cases[] = {{0, 4, 4}, {1, 2, 4}, {4, 2, 2}, {7, 2, 2}};
  for (uint32_t c = 0; c < 4; ++c) {
    const double beyond = (double(guest_mailbox(7 + c)) - double(guest_mailbox(11 + c))) / 2000.0 - 1 -
                          cases[c].nops;
    EXPECT_GE(beyond, cases[c].beyond_lo - 0.01) << "lw + " << cases[c].nops << " nop";
    EXPECT_LE(beyond, cases[c].beyond_hi + 0.01) << "lw + " << cases[c].nops << " nop";
    std::printf("on-die load + %u nop: %.3f cycles beyond its own\n", cases[c].nops, beyond);
  }
}

// A test boot ROM of our own (rom_timing.S) times its own fetches and loads with timer 2, before and
// after it sets the ROM's delay/size register and COM_DELAY as a BIOS does. With those values a
// word from the ROM takes 27..33 cycles (cpuspecifications.md, Load Timing: an 8-bit ROM with a
// programmable delay): an uncached pass of three instructions three such fetches, and a lw the same
// against one from the scratchpad, which takes one cycle and no bus access.
TEST(InterpCycles, RomFetchesAndLoadsTakeTheTimeTheMemoryControlSets) {
  CpuContext ctx;
  guest_machine_reset(&ctx);
  ASSERT_TRUE(icache_enabled());
  bios_load_image((corvael_test::build_dir() + "/tests/guest/rom_timing.rom").c_str());
  ASSERT_EQ(bios_backend_select(bios_backend_builtin()), 1);
  bios_hle_reset();
  bios_hle_install(0, 0);
  ctx.pc = 0xBFC00000;
  guest_run_loop(&ctx);
  ASSERT_EQ(guest_mailbox(9), 0xD0Eu) << "the program did not run to its end";
  auto per_pass = [](uint32_t word, uint32_t overhead) {
    return (guest_mailbox(word) - guest_mailbox(overhead) + 50) / 100;
  };
  const uint32_t bios_pass = per_pass(2, 3);
  EXPECT_GE(bios_pass, 3u * 27) << "KSEG1 ROM: " << guest_mailbox(2);
  EXPECT_LE(bios_pass, 3u * 33) << "KSEG1 ROM: " << guest_mailbox(2);
  EXPECT_GT(per_pass(0, 1), bios_pass) << "the power-on timing reads slower than the BIOS's";
  // Through KSEG0 the lines fill once (from the ROM, slowly), then every fetch hits: 3 cycles a
  // pass, and the timer reads' few cycles.
  EXPECT_EQ(guest_mailbox(5) / 100, 3u) << "KSEG0 ROM, warm: " << guest_mailbox(5);
  EXPECT_GT(guest_mailbox(4), guest_mailbox(5) + 4 * 27) << "the cold pass fills lines from the ROM";
  const uint32_t rom_lw = (guest_mailbox(6) - guest_mailbox(7) + 50) / 100 + 1;
  EXPECT_GE(rom_lw, 27u) << "ROM " << guest_mailbox(6) << ", scratchpad " << guest_mailbox(7);
  EXPECT_LE(rom_lw, 33u) << "ROM " << guest_mailbox(6) << ", scratchpad " << guest_mailbox(7);
  EXPECT_LT(guest_mailbox(8), guest_mailbox(6)) << "RAM reads faster than the ROM";
  std::printf("ROM: %u cycles a pass uncached (power-on %u), lw %u\n", bios_pass, per_pass(0, 1), rom_lw);
}

// Line fills as memorymap.md (i-Cache, fill behaviour) gives them, by the tags a fetch leaves
// valid: a miss fills from the fetched word to the end of its line; with IBLKSZ 0 (FFFE0130h bits
// 8-9) a miss at word 0 fills two words; a miss on a word whose line tag matches refills the whole
// line. Each fill costs 3 cycles and one a word.
TEST(InterpCycles, LineFillsByRefillSizeAndTag) {
  CpuContext ctx{};
  guest_machine_reset(&ctx);
  ASSERT_TRUE(icache_enabled());
  constexpr uint32_t kLine = 0x80100040;
  struct Case {
    const char* what;
    uint32_t control;
    uint32_t fetches[3];  // words of the line, in order; 4 ends the list
    uint32_t valid;       // the words left valid
    uint64_t cycles;
  } const cases[] = {
      {"word 0, four-word refill", kBiosCacheControl, {0, 4, 4}, 0xF, 7},
      {"word 2", kBiosCacheControl, {2, 4, 4}, 0xC, 5},
      {"word 0, two-word refill", kBiosCacheControl & ~0x300u, {0, 4, 4}, 0x3, 5},
      {"word 1, two-word refill", kBiosCacheControl & ~0x300u, {1, 4, 4}, 0xE, 6},
      {"word 2 then word 0: the tag matches", kBiosCacheControl, {2, 0, 4}, 0xF, 12},
      {"two-word refill then word 2", kBiosCacheControl & ~0x300u, {0, 2, 4}, 0xF, 12},
      {"word 0 after word 3", kBiosCacheControl, {3, 0, 1}, 0xF, 11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    icache_reset();
    icache_set_control(c.control);
    sched_clock_reset();
    for (uint32_t w : c.fetches)
      if (w < 4) icache_fetch(&ctx, kLine + 4 * w);
    block_end_flush();
    EXPECT_EQ(sched_now(), c.cycles);
    uint32_t valid = 0;
    for (uint32_t w = 0; w < 4; ++w) valid |= (g_icache.tag[((kLine >> 2) + w) & 0x3FF] == icache_tag_key(kLine) + 4 * w) << w;
    EXPECT_EQ(valid, c.valid);
  }
  icache_set_control(kBiosCacheControl);
}

}  // namespace
