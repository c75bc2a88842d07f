// The render-pass runner on guest functions of our own in RAM, run by the real interpreter
// through the real bus: exact rollback, the device-read guard, the guest-cycle watchdog, the fault
// limit, the store filter's classes, nested calls, the camera override, and the renderer side of
// a pass (a scripted renderer table: begin, end, leaks, plans, eyes, read-back).
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../core/guest_runner.h"
#include "../geometry/gte_routine.h"
#include "clock/cost.h"
#include "clock/sched.h"
#include "core/bus.h"
#include "core/cpu_context.h"
#include "core/dispatch_fallback.h"
#include "core/interp.h"
#include "core/lockstep.h"
#include "framegen/render_pass_hooks.h"
#include "framegen/render_pass_runner.h"
#include "geometry/geom_pass.h"
#include "geometry/widescreen_perspective.h"
#include "geometry/widescreen_sites.h"
#include "host/mod_host_options.h"
#include "overlay/native_exec.h"

namespace {

// Both addresses lie in the cached view of main RAM. Test code is placed from kCode up to a little
// past kCode + 0x3000, well below kData, so a routine's stores do not overwrite its own
// instructions. The low half of kData must stay zero: the routines load it with a single lui of
// kData >> 16 and use small offsets from there.
constexpr uint32_t kCode = 0x80030000;
constexpr uint32_t kData = 0x80050000;
constexpr uint32_t T0 = 8, T1 = 9, T2 = 10, V0 = 2, RA = 31;

// Packs a MIPS I-type instruction. The mask keeps a negative immediate from spilling ones into the
// register and opcode fields: addiu(T0, T0, -1) gives 0x24000000 | 0x01000000 | 0x00080000 |
// 0xFFFF = 0x2508FFFF.
constexpr uint32_t i_type(uint32_t op, uint32_t rs, uint32_t rt, uint32_t imm) {
  return op << 26 | rs << 21 | rt << 16 | (imm & 0xFFFF);
}
constexpr uint32_t lui(uint32_t rt, uint32_t imm) { return i_type(0xF, 0, rt, imm); }
constexpr uint32_t ori(uint32_t rt, uint32_t rs, uint32_t imm) { return i_type(0xD, rs, rt, imm); }
// Operands follow assembler order, value register first and base register second, so they are
// swapped on the way into i_type, which takes the base as rs.
constexpr uint32_t sw(uint32_t rt, uint32_t rs, int32_t off) { return i_type(0x2B, rs, rt, uint32_t(off)); }
constexpr uint32_t lbu(uint32_t rt, uint32_t rs, int32_t off) { return i_type(0x24, rs, rt, uint32_t(off)); }
constexpr uint32_t jr_ra() { return RA << 21 | 8; }
constexpr uint32_t addiu(uint32_t rt, uint32_t rs, int32_t imm) { return i_type(0x9, rs, rt, uint32_t(imm)); }
// The offset counts instructions, not bytes, and starts from the delay slot after the branch.
constexpr uint32_t bne(uint32_t rs, uint32_t rt, int32_t off) { return i_type(0x5, rs, rt, uint32_t(off)); }
// Compares register zero with itself, so the branch is always taken. The offset of -1 counts back
// from the delay slot, which lands on the branch again.
constexpr uint32_t beq_self() { return i_type(0x4, 0, 0, 0xFFFF); }
constexpr uint32_t kNop = 0;

struct Fixture {
  // `end` is the first address past the routine. It also serves as the return address, so the
  // routine's final jr ra leaves the interpreted range.
  uint32_t start, end;
  int host_store_nesting;  // call the guard from inside a host store instead of running guest code
  uint64_t steps = 10000;  // the range interpreter's step limit
};

// The "translated" render function: runs the guest routine through the range interpreter.
int run_guest(CpuContext* ctx, void* user, uint32_t) {
  const auto* f = static_cast<const Fixture*>(user);
  // Here the guard is asked directly while the host store depth is 1. Its answer becomes the
  // function's result, and the depth is lowered on the normal return path, which a jump out of the
  // guard would skip.
  if (f->host_store_nesting) {
    ++g_host_store_depth;
    const int allowed = render_pass_device_guard(0x1F801800, 1);
    --g_host_store_depth;
    return allowed;
  }
  // Without this, jr ra would go to whatever the register held before. Pointing it at `end` makes
  // interpret_range see the routine leave its range, which it reports as 1.
  ctx->gpr[RA] = f->end;
  return interpret_range(ctx, f->start, f->end, f->steps);
}

// Gives each test a reset guest machine and a reset runner. The runner's reset matters because
// faults add up across passes: after eight of them passes are refused until render_pass_reset is
// called, so tests that provoke faults would otherwise disturb later ones.
class RenderPassRunner : public ::testing::Test {
 protected:
  void SetUp() override {
    guest_machine_reset(&ctx);
    render_pass_reset();
    ctx.gpr[29] = 0x801FFF00;
    // A marker for the register check. The poke routine overwrites T2 with 0x55, so finding 0x1234
    // after a pass shows that the register really was put back.
    ctx.gpr[T2] = 0x1234;
    // Markers at the two words the poke routine stores to. They differ from the values it writes
    // (0x55 and 7), so a store that survived a rollback shows up.
    bus_write32(kData, 0xDEADBEEF);
    bus_write32(kData + 4, 0xCAFEF00D);
  }
  // Stores 0x55 at kData, optionally reads the CD-ROM status port into v0, stores v0 at kData+4.
  Fixture poke(bool read_cd) {
    // Eight words, hence the end at kCode + 0x20. The store to kData comes before the optional
    // device read on purpose: an aborted pass then already has a change to undo and a last store
    // address to report. The port address is built as 0x1F800000 + 0x1800.
    const uint32_t code[] = {lui(T1, kData >> 16), ori(T2, 0, 0x55), sw(T2, T1, 0), lui(T0, 0x1F80),
                             read_cd ? lbu(V0, T0, 0x1800) : ori(V0, 0, 7), sw(V0, T1, 4), jr_ra(), kNop};
    guest_poke_words(kCode, code, 8);
    return Fixture{kCode, kCode + 0x20, 0};
  }
  bool run(Fixture& f) {
    // The first field is a size that the runner checks. The second is the moment between two
    // frames as a fraction of 65536, so 0x8000 is halfway. The rest is the rectangle as x, y,
    // width and height.
    const RenderPassRequest r{16, 0x8000, 0, 0, 320, 240};
    return render_pass_interpolate(&ctx, &r, run_guest, &f);
  }
  CpuContext ctx{};
};

}  // namespace

TEST_F(RenderPassRunner, APassRunsAndLeavesEverythingAsItWas) {
  Fixture f = poke(false);
  // Copied after poke, because placing the routine changes RAM too. Taken earlier, the copy would
  // differ from RAM even after an exact rollback.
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
  // The counter-check: run directly, the same code changes kData to 0x55. Without it, a routine
  // that stored nothing would satisfy all the rollback checks above.
  ASSERT_EQ(interpret_range(&ctx, f.start, f.end, 10000), 1);
  EXPECT_EQ(bus_read32(kData), 0x55u);
}

TEST_F(RenderPassRunner, CdromStatusReadRollsBackExactly) {
  Fixture f = poke(true);
  const std::vector<uint8_t> ram(bus_ram_base(), bus_ram_base() + bus_ram_size());
  // Both start at 1 so that the zeros expected below have to be written by dispatch_check_window.
  uint32_t lo = 1, hi = 1;
  const uint32_t phase = exec_phase, active = interp_active;
  testing::internal::CaptureStderr();
  // EXPECT rather than ASSERT while stderr is captured: an early return would leave the capture
  // open, and googletest does not allow a second one to start.
  EXPECT_FALSE(run(f));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("corvael: render pass device read=0x1F801800"), std::string::npos) << err;
  EXPECT_NE(err.find("last_store=0x80050000"), std::string::npos) << "the routine's store before the read: " << err;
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
  // The addresses are zero because no guest code runs; the third field selects the direct call of
  // the guard. Jumping from there would leave g_host_store_depth at 1. The guard returns 0
  // instead, and the pass is rolled back once its function has returned, which is why `skipped` is
  // empty.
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
  // Each run reads the device port and counts as one fault. The eighth reaches the limit, after
  // which even the harmless routine below is refused with code 3 until the reset.
  for (int i = 0; i < 8; ++i) EXPECT_FALSE(run(f)) << i;
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("corvael: render passes disabled for this session after 8 faults"), std::string::npos) << err;
  size_t lines = 0;
  // Counts the printed reports by searching again from one character past each hit; searching from
  // the hit itself would find the same text forever.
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
  // Each row breaks one field of an otherwise acceptable request. Together they show that the
  // phase is an open interval: 0 and 65536 are both refused, as those moments are the real frames
  // on either side.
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
  // The rectangle spans x from 1000 to 1100, past the 1024-pixel width of video memory.
  const RenderPassRequest off_vram{16, 0, 1000, 0, 100, 10};
  EXPECT_FALSE(render_pass_local_view(&ctx, &off_vram, run_guest, &f));
  EXPECT_FALSE(render_pass_interpolate(&ctx, &cases[1].r, nullptr, &f));
}

TEST(RenderPassStoreFilter, Classes) {
  install_render_pass_slots();  // as the host's start-up does
  // A code of -1 means the store may go ahead; 0 to 5 is the class it is refused under. The class
  // can depend on width and value as well as address: the same GP0 port takes 32 bits but not 16,
  // and GP1 takes 0x10000007 but not 0x08000001. RAM repeats every 2 MB, so 0x00610000 is 0x10000
  // again, while 0x00900000 lies past the 8 MB of mirrors.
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

  // Static because 2 MB is too much for many stacks, and because the lambda below has to convert
  // to a plain function pointer: it cannot capture, but it can reach a static counter. The counter
  // is cleared by hand, since statics keep their value when the test is repeated in one process.
  static uint8_t ram[0x200000];
  static uint8_t scratch[0x400];
  static uint32_t io_calls;
  io_calls = 0;
  const RenderPassStoreDesc d{ram, scratch, sizeof ram, sizeof scratch, 0,
                              [](uint32_t, uint32_t, uint32_t) { ++io_calls; }};
  // Masked to 2 MB, 0x80600004 becomes offset 4. The value is stored little-endian, so byte 4
  // holds the lowest part, 0xD4, and byte 7 the highest, 0xA1.
  EXPECT_EQ(render_pass_checkpoint_store(&d, 0x80600004, 0xA1B2C3D4, 4), -1);
  EXPECT_EQ(ram[4], 0xD4);
  EXPECT_EQ(ram[7], 0xA1) << "folded to the RAM size";
  // The test compares a difference rather than a total, because it does not use the fixture and so
  // does not reset the counters first.
  RenderPassStats before{};
  render_pass_stats(&before);
  EXPECT_EQ(render_pass_checkpoint_store(&d, 0x1F801810, 0, 2), 4);
  RenderPassStats after{};
  render_pass_stats(&after);
  EXPECT_EQ(after.refused_stores[4], before.refused_stores[4] + 1) << "counted under its class";
  EXPECT_EQ(render_pass_checkpoint_store(&d, 0x1F801814, 0x10000007, 4), -1);
  // One call for two port stores: the refused 16-bit GP0 write did not reach the callback, the
  // accepted GP1 write did.
  EXPECT_EQ(io_calls, 1u);
  RenderPassStoreDesc isolated = d;
  isolated.isolated = 1;
  // With the cache isolated, the store is reported as accepted yet leaves RAM alone. Offset 0 is
  // not written anywhere else in this test, so it still holds the zero of static storage.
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
  // Two runs, one for the completed pass and one for the aborted one. This shows that the digests
  // really were compared both times; a missing mismatch line alone would not.
  EXPECT_EQ(s.verify_runs, 2u);
  EXPECT_EQ(s.verify_mismatches, 0u);
}

// ---- the guest-cycle watchdog and the cycles a pass runs ----------------------------------------

namespace {

// Kept 0x100 bytes past kCode, so the poke routine and a loop can both be in RAM without
// overlapping.
constexpr uint32_t kLoop = kCode + 0x100;

// Stores 0x77 at kData, then spins on a branch to itself.
Fixture spin() {
  // The store comes before the loop so that the rollback has something to undo. The step limit is
  // set to its maximum, so the interpreter does not give up before the watchdog acts.
  const uint32_t code[] = {lui(T1, kData >> 16), ori(T2, 0, 0x77), sw(T2, T1, 0), beq_self(), kNop, jr_ra(), kNop};
  guest_poke_words(kLoop, code, 7);
  return Fixture{kLoop, kLoop + 0x1C, 0, ~0ull};
}

// Counts t0 down from `n`, then returns.
Fixture count_down(uint32_t n) {
  // The branch is word 2 and its delay slot word 3, so an offset of -2 returns to word 1, the
  // addiu. `n` has to fit in 16 bits for ori and must not be 0: the first subtraction would wrap
  // to 0xFFFFFFFF and the loop would run about four billion rounds.
  const uint32_t code[] = {ori(T0, 0, n), addiu(T0, T0, -1), bne(T0, 0, -2), kNop, jr_ra(), kNop};
  guest_poke_words(kLoop, code, 6);
  return Fixture{kLoop, kLoop + 0x18, 0};
}

}  // namespace

TEST(RenderPassWatchdog, BudgetFromTheEnvironmentText) {
  // Whole numbers from 1000 to 7999999 are taken as they stand. Everything else in the table gives
  // the default of 8000000 with `lowered` false: a smaller or larger number, trailing text, a
  // sign, no text at all. The default written out counts as not lowered either.
  const struct {
    const char* text;
    uint64_t budget;
    bool lowered;
  } cases[] = {{nullptr, 8000000, false}, {"", 8000000, false},       {"500", 8000000, false},
               {"999", 8000000, false},   {"1000", 1000, true},        {"2000000", 2000000, true},
               {"7999999", 7999999, true}, {"8000000", 8000000, false}, {"9000000", 8000000, false},
               {"2000000x", 8000000, false}, {"-5000", 8000000, false}, {"abc", 8000000, false}};
  for (const auto& c : cases) {
    // Starts as the opposite of the expected answer, so a parser that left the flag untouched
    // would fail in every row.
    bool lowered = !c.lowered;
    EXPECT_EQ(render_pass_watchdog_parse(c.text, &lowered), c.budget) << (c.text ? c.text : "(null)");
    EXPECT_EQ(lowered, c.lowered) << (c.text ? c.text : "(null)");
  }
}

TEST_F(RenderPassRunner, WatchdogEndsASpinningFunctionAndRollsBack) {
  Fixture f = spin();
  const std::vector<uint8_t> ram(bus_ram_base(), bus_ram_base() + bus_ram_size());
  sched_fold();
  const uint64_t clock = sched_now();
  testing::internal::CaptureStderr();
  EXPECT_FALSE(run(f));
  const std::string err = testing::internal::GetCapturedStderr();
  const uint64_t budget = render_pass_watchdog_budget();
  const char* env = std::getenv("PSX_RENDER_PASS_WATCHDOG");
  // The same test serves two set-ups. When the environment asks for 2000000 cycles, the lower
  // budget and its notice are required; otherwise the default must hold and no notice may appear.
  if (env && std::string(env) == "2000000") {
    EXPECT_EQ(budget, 2000000u);
    EXPECT_NE(err.find("corvael: render pass watchdog lowered to 2000000 guest cycles (PSX_RENDER_PASS_WATCHDOG)"),
              std::string::npos)
        << err;
  } else {
    EXPECT_EQ(budget, 8000000u);
    EXPECT_EQ(err.find("lowered"), std::string::npos) << err;
  }
  EXPECT_NE(err.find("corvael: render pass watchdog pc=0x80030"), std::string::npos) << err;
  EXPECT_NE(err.find("corvael: render pass rolled back (guest-cycle watchdog"), std::string::npos) << err;
  RenderPassOutcome o{};
  render_pass_last_outcome(&o);
  EXPECT_STREQ(o.rollback, "guest-cycle watchdog");
  RenderPassStats s{};
  render_pass_stats(&s);
  EXPECT_EQ(s.rollbacks_watchdog, 1u);
  EXPECT_EQ(s.faults, 1u);
  // The budget is compared when cycles are charged, not after each instruction, so the count ends
  // slightly above it. The upper bound allows that overshoot and still catches a watchdog that
  // reacts late.
  EXPECT_GE(s.last_cycles, budget);
  EXPECT_LT(s.last_cycles, budget + 100000) << "stopped at the first charge past the budget";
  EXPECT_EQ(std::memcmp(ram.data(), bus_ram_base(), ram.size()), 0) << "RAM as before";
  EXPECT_EQ(sched_now(), clock);
  EXPECT_EQ(sched_pass_watchdog_armed(), 0);
  EXPECT_EQ(sched_probe_flag, 0u);
  if (render_pass_verify_enabled()) {
    EXPECT_EQ(err.find("VERIFY mismatch"), std::string::npos) << err;
    EXPECT_EQ(s.verify_mismatches, 0u);
  }
  // Guest code runs normally afterwards, and a pass again.
  Fixture plain = poke(false);
  EXPECT_TRUE(run(plain));
}

TEST_F(RenderPassRunner, APassReportsTheGuestCyclesItRan) {
  Fixture small = count_down(100);
  ASSERT_TRUE(run(small));
  RenderPassStats s{};
  render_pass_stats(&s);
  const uint64_t hundred = s.last_cycles;
  Fixture big = count_down(1100);
  ASSERT_TRUE(run(big));
  render_pass_stats(&s);
  // Each extra round is two instructions.
  EXPECT_GE(s.last_cycles - hundred, 2000u);
  EXPECT_LT(s.last_cycles - hundred, 20000u);
}

// ---- nested calls, the camera override, the shard hook ------------------------------------------

namespace {

constexpr uint32_t kCallee = kCode + 0x200;

// Shared by the nested-call and the camera tests. The pass functions write their findings here
// because this struct is host memory, which the rollback leaves alone.
struct CallFixture {
  uint32_t start, end;
  int result;
  bool armed_inside;
  int32_t offsets_inside[3];
};

// Adds 1 to the word at kData + 8.
void poke_callee(bool spins) {
  // The store sits ahead of the word that may be the endless branch, so a spinning callee has
  // already changed guest memory when it is stopped.
  const uint32_t code[] = {lui(T1, kData >> 16), i_type(0x23, T1, T2, 8), addiu(T2, T2, 1), sw(T2, T1, 8),
                           spins ? beq_self() : kNop, kNop, jr_ra(), kNop};
  guest_poke_words(kCallee, code, 8);
}

int call_twice(CpuContext* ctx, void* user, uint32_t) {
  auto* f = static_cast<CallFixture*>(user);
  // The && stops at the first failure, so a callee that spins or has a bad range adds one failed
  // call, not two. The function returns 1 regardless: a failed nested call does not by itself fail
  // the pass, and the result travels back through the struct.
  f->result = render_pass_call(ctx, f->start, f->end) && render_pass_call(ctx, f->start, f->end);
  return 1;
}

// A quarter turn in 4096-based fixed point. Its entries also sit on the limits that are still
// accepted: -4096 and 4095 in the matrix, -65536 and 65535 in the translation. The refusal test
// goes one step past these same limits. The remaining fields stay zero.
GteCameraRecord turned_camera() {
  GteCameraRecord c{};
  c.matrix[0] = 0, c.matrix[1] = -4096, c.matrix[3] = 4095, c.matrix[4] = 0, c.matrix[8] = 4095;
  c.offset_x = -65536, c.offset_z = 65535;
  return c;
}

int set_camera(CpuContext*, void* user, uint32_t) {
  auto* f = static_cast<CallFixture*>(user);
  const GteCameraRecord c = turned_camera();
  f->result = render_pass_set_camera(&c, sizeof c) && render_pass_camera_offset(5, 6, 7);
  // These have to be read while the pass runs, because the override and the offsets are gone once
  // it ends.
  f->armed_inside = gte_camera_armed();
  gte_get_camera_offsets(f->offsets_inside);
  return 1;
}

int hook_calls;
void count_hook() { ++hook_calls; }
void other_hook() {}
int replace_hook(CpuContext*, void*, uint32_t) {
  shard_cycle_hook = other_hook;
  return 1;
}

}  // namespace

TEST_F(RenderPassRunner, NestedCallsRunInsideAPassOnly) {
  poke_callee(false);
  // SetUp puts no marker in this word, so its present value is what the rollback is compared with.
  const uint32_t before = bus_read32(kData + 8);
  CallFixture f{kCallee, kCallee + 0x20, 0, false, {}};
  EXPECT_FALSE(render_pass_call(&ctx, f.start, f.end)) << "no pass runs";
  const RenderPassRequest r{16, 0x8000, 0, 0, 320, 240};
  ASSERT_TRUE(render_pass_interpolate(&ctx, &r, call_twice, &f));
  EXPECT_EQ(f.result, 1);
  EXPECT_EQ(bus_read32(kData + 8), before) << "the calls' stores were rolled back";
  RenderPassStats s{};
  render_pass_stats(&s);
  EXPECT_EQ(s.calls_ok, 2u);
  // The single failure is the call made above with no pass running: it is refused, but still
  // counted.
  EXPECT_EQ(s.calls_failed, 1u);

  // A callee that spins runs out of its own budget, well inside the pass's.
  poke_callee(true);
  // The pass succeeds although its callee never returns by itself. The callee's own budget ends
  // the nested call, so no watchdog rollback is counted for the pass.
  ASSERT_TRUE(render_pass_interpolate(&ctx, &r, call_twice, &f));
  EXPECT_EQ(f.result, 0);
  render_pass_stats(&s);
  EXPECT_EQ(s.calls_failed, 2u);
  EXPECT_EQ(s.rollbacks_watchdog, 0u);
  // Misaligned or inverted ranges are refused.
  CallFixture bad{kCallee + 0x20, kCallee, 0, false, {}};
  ASSERT_TRUE(render_pass_interpolate(&ctx, &r, call_twice, &bad));
  EXPECT_EQ(bad.result, 0);
}

TEST_F(RenderPassRunner, CameraOverrideHoldsForThePassOnly) {
  const GteCameraRecord c = turned_camera();
  EXPECT_FALSE(render_pass_set_camera(&c, sizeof c)) << "no pass runs";
  EXPECT_FALSE(render_pass_camera_offset(1, 2, 3));
  // The values the host had in place beforehand. They differ from the 5, 6, 7 set inside the pass,
  // so the checks at the end tell a restored offset from a left-over one.
  gte_set_camera_offsets(11, 12, 13);
  CallFixture f{};
  const RenderPassRequest r{16, 0x8000, 0, 0, 320, 240};
  ASSERT_TRUE(render_pass_interpolate(&ctx, &r, set_camera, &f));
  EXPECT_EQ(f.result, 1);
  EXPECT_TRUE(f.armed_inside);
  EXPECT_EQ(f.offsets_inside[0], 5);
  EXPECT_EQ(f.offsets_inside[2], 7);
  EXPECT_FALSE(gte_camera_armed()) << "the override ended with the pass";
  int32_t offsets[3];
  gte_get_camera_offsets(offsets);
  EXPECT_EQ(offsets[0], 11);
  EXPECT_EQ(offsets[2], 13);
}

TEST_F(RenderPassRunner, CameraRecordsOutsideTheirRangesAreRefused) {
  struct Bad {
    const char* what;
    void (*spoil)(GteCameraRecord&);
  };
  // Each entry spoils a record that is otherwise accepted. The lambdas capture nothing, so they
  // convert to the plain function pointer in `Bad`.
  const Bad cases[] = {
      {"matrix 4096", [](GteCameraRecord& c) { c.matrix[4] = 4096; }},
      {"matrix -4097", [](GteCameraRecord& c) { c.matrix[2] = -4097; }},
      {"translation 65536", [](GteCameraRecord& c) { c.offset_y = 65536; }},
      {"translation -65537", [](GteCameraRecord& c) { c.offset_x = -65537; }},
      {"mode 2", [](GteCameraRecord& c) { c.projection_on = 2; }},
      {"value 0x10000", [](GteCameraRecord& c) { c.projection_h = 0x10000; }},
      {"mode 1 without extents", [](GteCameraRecord& c) { c.projection_on = 1, c.focal_x = 100; }},
  };
  struct Probe {
    const Bad* bad;
    int accepted, short_accepted, good_accepted;
  };
  for (const Bad& b : cases) {
    // The -1 values mean not run yet. They keep a pass function that was never called from looking
    // like a refusal, which is 0.
    Probe p{&b, -1, -1, -1};
    const RenderPassRequest r{16, 0x8000, 0, 0, 320, 240};
    ASSERT_TRUE(render_pass_interpolate(
        &ctx, &r,
        [](CpuContext*, void* user, uint32_t) {
          auto* q = static_cast<Probe*>(user);
          GteCameraRecord c = turned_camera();
          // The unspoiled record goes first. Its acceptance proves that a pass is running and the
          // base values are valid, so the later refusal can only come from the changed field.
          q->good_accepted = render_pass_set_camera(&c, sizeof c);
          q->short_accepted = render_pass_set_camera(&c, 75);
          q->bad->spoil(c);
          q->accepted = render_pass_set_camera(&c, sizeof c);
          return 1;
        },
        &p));
    EXPECT_EQ(p.good_accepted, 1) << b.what;
    EXPECT_EQ(p.short_accepted, 0) << "75 bytes";
    EXPECT_EQ(p.accepted, 0) << b.what;
  }
}

TEST_F(RenderPassRunner, ShardHookIsCalledOnceAndKept) {
  hook_calls = 0;
  // The hook is a process-wide pointer. It counts one call for each pass, so two passes make 2,
  // and it is taken out again at the end so that it does not count for later tests.
  shard_cycle_hook = count_hook;
  Fixture f = poke(false);
  ASSERT_TRUE(run(f));
  EXPECT_EQ(hook_calls, 1);
  const RenderPassRequest r{16, 0x8000, 0, 0, 320, 240};
  ASSERT_TRUE(render_pass_interpolate(&ctx, &r, replace_hook, nullptr));
  EXPECT_EQ(shard_cycle_hook, &count_hook) << "the pass's change was rolled back";
  // This pass returned normally, yet `skipped` is filled in: it reports state that had to be put
  // back, not just state lost in an abort.
  RenderPassOutcome o{};
  render_pass_last_outcome(&o);
  EXPECT_STREQ(o.skipped, "shard cycle hook");
  EXPECT_EQ(hook_calls, 2);
  set_native_cycle_hook(nullptr);
}

// ---- what other parts of the host keep across a pass -------------------------------------------

namespace {

struct MarkProbe {
  Fixture f;
  bool marked_inside;
};

// Runs the routine, then looks whether the interpreter marked its first word executed.
int run_and_look(CpuContext* ctx, void* user, uint32_t param) {
  auto* p = static_cast<MarkProbe*>(user);
  const int ok = run_guest(ctx, &p->f, param);
  // The marks are a bitmap with one bit per instruction word and 32 words, or 128 bytes, per
  // entry. For 0x80030000 the physical address is 0x30000, giving entry 0x600 and bit 0. The look
  // has to happen here, before the pass ends and the marks are put back.
  const uint32_t phys = p->f.start & 0x1FFFFF;
  p->marked_inside = (g_mem.executed_words[phys >> 7] >> ((phys >> 2) & 31)) & 1;
  return ok;
}

struct TagProbe {
  Fixture f;
  bool changed_inside;
  const ICacheTags* before;
};

int store_isolated(CpuContext* ctx, void* user, uint32_t param) {
  auto* p = static_cast<TagProbe*>(user);
  const int ok = run_guest(ctx, &p->f, param);
  // Compared inside the pass to prove that the store did touch the tags; otherwise the equality
  // checked afterwards would mean nothing.
  p->changed_inside = std::memcmp(p->before, &g_icache, sizeof g_icache) != 0;
  return ok;
}

// Leaves the native layer as an abort from inside three native calls would.
int enter_native(CpuContext*, void* user, uint32_t) {
  // Both the progress record and the depth counter are changed and deliberately not undone, on the
  // returning path as well as the aborting one. Putting them back is left to the runner.
  set_native_overlay_progress(3, 0x80012340);
  native_overlay_depth += 3;
  if (user) render_pass_device_guard(0x1F801800, 1);  // aborts the pass
  return 1;
}

}  // namespace

TEST_F(RenderPassRunner, CodeRunForTheFirstTimeInAPassLeavesNoMarks) {
  MarkProbe p{poke(false), false};
  const uint32_t phys = p.f.start & 0x1FFFFF;
  // Precondition of the test. If the word were already marked, the pass would change nothing and
  // the digest would match without any rollback.
  ASSERT_EQ((g_mem.executed_words[phys >> 7] >> ((phys >> 2) & 31)) & 1, 0u) << "fresh code";
  const uint64_t code_state = bus_code_state_digest();
  const RenderPassRequest r{16, 0x8000, 0, 0, 320, 240};
  ASSERT_TRUE(render_pass_interpolate(&ctx, &r, run_and_look, &p));
  EXPECT_TRUE(p.marked_inside);
  EXPECT_EQ(bus_code_state_digest(), code_state) << "the executed-code marks are as before";
}

TEST_F(RenderPassRunner, AnIsolatedStoreInAPassLeavesTheCacheTagsAsTheyWere) {
  if (!icache_enabled()) GTEST_SKIP() << "the instruction cache model is off (PSX_ICACHE=0)";
  const uint32_t control = g_mem.cache_control;
  g_mem.cache_control = 0x804;  // the cache on, tag test mode
  // Bit 16 of the status register isolates the cache: guest stores then go to the cache instead of
  // RAM. Bit and cache control are both put back at the end because they would change how later
  // guest code stores.
  ctx.cop0[kCop0Status] |= 0x10000;
  const ICacheTags before = g_icache;
  TagProbe p{poke(false), false, &before};
  const RenderPassRequest r{16, 0x8000, 0, 0, 320, 240};
  ASSERT_TRUE(render_pass_interpolate(&ctx, &r, store_isolated, &p));
  EXPECT_TRUE(p.changed_inside);
  EXPECT_EQ(std::memcmp(&before, &g_icache, sizeof g_icache), 0);
  EXPECT_EQ(g_mem.cache_control, 0x804u);
  EXPECT_EQ(bus_read32(kData), 0xDEADBEEFu) << "the isolated store never reached RAM";
  ctx.cop0[kCop0Status] &= ~0x10000u;
  g_mem.cache_control = control;
}

TEST_F(RenderPassRunner, NoPassWhileARecordingWindowIsOpen) {
  // While the window is open, both kinds of pass answer with code 4. It has to be closed with
  // lockstep_record_end before a pass can run again, which the last two checks confirm.
  ASSERT_EQ(lockstep_record_begin(), 1);
  EXPECT_EQ(render_pass_refusal(), 4);
  EXPECT_EQ(render_pass_stereo_refusal(), 4);
  Fixture f = poke(false);
  EXPECT_FALSE(run(f));
  RenderPassOutcome o{};
  render_pass_last_outcome(&o);
  EXPECT_STREQ(o.reason, "status");
  EXPECT_EQ(o.refusal, 4);
  uint32_t count = 0, interrupted = 0;
  lockstep_record_end(&count, &interrupted);
  EXPECT_EQ(count, 0u) << "the refused pass recorded nothing";
  EXPECT_EQ(render_pass_refusal(), 0);
  EXPECT_TRUE(run(f));
}

TEST_F(RenderPassRunner, NativeCallProgressComesBack) {
  int32_t depth = -1;
  uint32_t address = 1;
  const RenderPassRequest r{16, 0x8000, 0, 0, 320, 240};
  // The context pointer is just a non-null flag here: it tells enter_native to abort. Both ways
  // out must report the same left-over depth of 3 and end with the counters at zero.
  for (const bool abort : {false, true}) {
    ASSERT_EQ(render_pass_interpolate(&ctx, &r, enter_native, abort ? &ctx : nullptr), !abort);
    get_native_overlay_progress(&depth, &address);
    EXPECT_EQ(depth, 0) << abort;
    EXPECT_EQ(address, 0u) << abort;
    EXPECT_EQ(native_overlay_depth, 0u) << abort;
    RenderPassOutcome o{};
    render_pass_last_outcome(&o);
    EXPECT_STREQ(o.skipped, "shard stack +3") << abort;
  }
}

// ---- the renderer side ------------------------------------------------------------------------------

namespace {

// A renderer that writes down what it is asked and answers as told.
struct Script {
  std::string log;
  int status[3] = {0, 0, 0};  // interpolation, stereo, local view
  int begin_ok = 1;
  int eye_end_ok[2] = {1, 1};
  int leaks = 0;
  int publish_ok = 1;
  int readback_ok = 1;
  // -1 means the renderer has not been asked, as opposed to being told 0.
  int flip = -1;
  // Quarter, half and three quarters of 65536. The array has three entries, so plan_count must not
  // exceed 3.
  int32_t plan[3] = {16384, 32768, 49152};
  uint64_t ticks = 0, tick_step = 0;  // milliseconds
  int plan_count = 3;
  // In a member function the hidden `this` counts as argument 1, so the format is argument 2 and
  // the values start at 3. Lines longer than the 128-byte buffer are cut off, not overrun.
  void add(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
    char line[128];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    log += line;
    log += ';';
  }
};
// Needed because the table holds plain function pointers, which have no object of their own. It
// must be set for as long as the table is installed.
Script* g_script;

// Filled by position, so the order has to follow the fields of RenderPassRenderer. Several
// neighbours have the same signature, and swapping two of them would still compile.
const RenderPassRenderer kScripted = {
    [] { return g_script->status[0]; },
    [] { return g_script->status[1]; },
    [] { return g_script->status[2]; },
    [](int x, int y, int w, int h, int capture, int frames, int reuse) {
      g_script->add("begin %d,%d,%d,%d c%d f%d r%d", x, y, w, h, capture, frames, reuse);
      return g_script->begin_ok;
    },
    [](int x, int y, int w, int h, int reuse) {
      g_script->add("eye_begin %d,%d,%d,%d r%d", x, y, w, h, reuse);
      return g_script->begin_ok;
    },
    [](int, int, int, int) {
      g_script->add("local_begin");
      return g_script->begin_ok;
    },
    []() -> const char* { return "rect_range"; },
    [](int phase, int keep) { g_script->add("end %d k%d", phase, keep); },
    [](int eye, int keep) {
      g_script->add("eye_end %d k%d", eye, keep);
      // The mask keeps the index inside the two-element array whatever eye number arrives.
      return g_script->eye_end_ok[eye & 1];
    },
    [](int keep) {
      g_script->add("local_end k%d", keep);
      return 1;
    },
    [] { return g_script->leaks; },
    [] { return 1; },
    [](uint64_t) { g_script->add("cost"); },
    [](int window, int offset, int32_t* phases, int capacity, int* wanted) {
      g_script->add("plan %d %d %d", window, offset, capacity);
      *wanted = g_script->plan_count;
      // Writes no more phases than the caller has room for.
      for (int i = 0; i < g_script->plan_count && i < capacity; ++i) phases[i] = g_script->plan[i];
      return g_script->plan_count;
    },
    [](int eye, int w, int h, uint8_t* out) {
      g_script->add("readback %d %dx%d", eye, w, h);
      // Four bytes per pixel. The buffer is filled even when the script then reports a failure, so
      // the caller has to go by the result and not by the contents.
      std::memset(out, 0xAB, size_t(w) * size_t(h) * 4);
      return g_script->readback_ok;
    },
    [] { g_script->add("stage_reset"); },
    [] { g_script->add("stereo_reset"); },
    [](uint64_t sequence, uint64_t, const uint8_t*) {
      g_script->add("publish %llu", (unsigned long long)sequence);
      return g_script->publish_ok;
    },
    [](int on) {
      g_script->flip = on;
      return on;
    },
    [] { g_script->add("service"); },
    []() -> uint64_t { return g_script->ticks += g_script->tick_step; },
    []() -> uint64_t { return 1000; },
};

// Runs the poke routine, and makes the renderer see a write outside the rectangle when asked.
struct Leaky {
  Fixture f;
  bool leak;
};
int run_leaky(CpuContext* ctx, void* user, uint32_t param) {
  auto* l = static_cast<Leaky*>(user);
  // Raised while the pass is running, so the runner sees the renderer's count of outside writes
  // change between begin and end.
  if (l->leak) ++g_script->leaks;
  return run_guest(ctx, &l->f, param);
}

class RenderPassRenderer_ : public RenderPassRunner {
 protected:
  void SetUp() override {
    // The order matters: the base SetUp resets the runner, which calls into the installed
    // renderer, and those functions use g_script. The log is cleared last so that a test does not
    // find the reset's own entry in it.
    g_script = &script;
    render_pass_set_renderer(&kScripted);
    RenderPassRunner::SetUp();
    script.log.clear();
  }
  void TearDown() override {
    // The table is removed before the pointer is cleared, so the renderer functions cannot be
    // called with a null g_script.
    render_pass_set_renderer(nullptr);
    g_script = nullptr;
  }
  Script script;
};

}  // namespace

TEST_F(RenderPassRenderer_, BeginEndReuseAndLeaks) {
  Leaky l{poke(false), false};
  const RenderPassRequest r{16, 0x8000, 64, 0, 320, 240};
  ASSERT_TRUE(render_pass_interpolate(&ctx, &r, run_leaky, &l));
  ASSERT_TRUE(render_pass_interpolate(&ctx, &r, run_leaky, &l));
  EXPECT_EQ(script.log,
            "begin 64,0,320,240 c1 f1 r0;end 32768 k1;cost;"
            "begin 64,0,320,240 c1 f1 r1;end 32768 k1;cost;")
      << "the second pass at the same moment may reuse the renderer's backups";

  // A write outside the rectangle rolls the pass back and counts as a fault.
  script.log.clear();
  l.leak = true;
  const std::vector<uint8_t> ram(bus_ram_base(), bus_ram_base() + bus_ram_size());
  testing::internal::CaptureStderr();
  EXPECT_FALSE(render_pass_interpolate(&ctx, &r, run_leaky, &l));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("corvael: render pass rolled back (VRAM write outside the pass rect)"), std::string::npos) << err;
  // The renderer is still told to end the pass, but with keep 0, so the image is dropped along
  // with the guest's changes. Begin and end stay paired on this path too.
  EXPECT_EQ(script.log, "begin 64,0,320,240 c1 f1 r1;end 32768 k0;cost;");
  EXPECT_EQ(std::memcmp(ram.data(), bus_ram_base(), ram.size()), 0);
  RenderPassStats s{};
  render_pass_stats(&s);
  EXPECT_EQ(s.rollbacks_leak, 1u);
  EXPECT_EQ(s.faults, 1u);

  // A failed begin records the renderer's reason and never reaches the guest.
  script.log.clear();
  script.begin_ok = 0;
  l.leak = false;
  EXPECT_FALSE(render_pass_interpolate(&ctx, &r, run_leaky, &l));
  RenderPassOutcome o{};
  render_pass_last_outcome(&o);
  EXPECT_STREQ(o.reason, "rect_range");
  EXPECT_EQ(bus_read32(kData), 0xDEADBEEFu);
  render_pass_stats(&s);
  EXPECT_EQ(s.begin_failures, 1u);
}

TEST_F(RenderPassRenderer_, RefusalCodesInTheirOrder) {
  Fixture f = poke(false);
  const RenderPassRequest r{16, 0x8000, 0, 0, 320, 240};
  script.status[0] = 2;
  EXPECT_EQ(render_pass_refusal(), 2) << "the renderer's own code";
  EXPECT_FALSE(render_pass_interpolate(&ctx, &r, run_guest, &f));
  RenderPassOutcome o{};
  render_pass_last_outcome(&o);
  EXPECT_STREQ(o.reason, "status");
  EXPECT_EQ(o.refusal, 2);
  EXPECT_EQ(script.log, "") << "refused before the renderer is asked to begin";
  script.status[0] = 0;
  EXPECT_EQ(render_pass_refusal(), 0);
  EXPECT_EQ(render_pass_local_view_refusal(), 4) << "local views need a netplay session";
  EXPECT_FALSE(render_pass_local_view(&ctx, &r, run_guest, &f));
  render_pass_last_outcome(&o);
  EXPECT_EQ(o.refusal, 4);
  // Each kind of pass asks its own status entry: this code shows up for stereo while interpolation
  // stays at 0.
  script.status[1] = 7;
  EXPECT_EQ(render_pass_stereo_refusal(), 7);
}

TEST_F(RenderPassRenderer_, PlannedPassesFillOneSetOfImages) {
  Fixture f = poke(false);
  // For planned passes the second field is a number of frame periods, not a phase: it arrives at
  // the renderer as the first value of the plan call.
  const RenderPassRequest r{16, 1, 0, 0, 320, 240};
  EXPECT_EQ(render_pass_run_planned(&ctx, &r, run_guest, &f), 3);
  // One checkpoint of the request leads to three passes. The first begin has capture 1 and the
  // others 0, while all carry the total of 3, and the service call comes once, after the last
  // pass.
  EXPECT_EQ(script.log,
            "plan 1 0 16;begin 0,0,320,240 c1 f3 r0;end 16384 k1;cost;begin 0,0,320,240 c0 f3 r0;end 32768 k1;cost;"
            "begin 0,0,320,240 c0 f3 r0;end 49152 k1;cost;service;");
  RenderPassStats s{};
  render_pass_stats(&s);
  EXPECT_EQ(s.plans, 1u);
  EXPECT_EQ(s.planned_passes, 3u);
  EXPECT_EQ(s.successes, 3u);
  EXPECT_EQ(bus_read32(kData), 0xDEADBEEFu);

  int32_t phases[16];
  // The accepted window is 1 to 8 frame periods. 0 and 9 fall outside it, and so does an offset of
  // 9, while a window of 8 with an offset of 8 still works.
  EXPECT_EQ(render_pass_plan(0, 0, phases, 16), 0);
  EXPECT_EQ(render_pass_plan(9, 0, phases, 16), 0);
  EXPECT_EQ(render_pass_plan(2, 9, phases, 16), 0);
  script.status[0] = 1;
  EXPECT_EQ(render_pass_plan(2, 1, phases, 16), 0) << "interpolation passes are refused";
  script.status[0] = 0;
  EXPECT_EQ(render_pass_plan(8, 8, phases, 16), 3);
  EXPECT_EQ(phases[2], 49152);
}

TEST_F(RenderPassRenderer_, CaptureReadsTheEyeBackIntoABufferLargeEnough) {
  Fixture f = poke(false);
  const RenderPassRequest r{16, 0, 0, 0, 32, 24};
  std::vector<uint8_t> pixels(32 * 24 * 4, 0);
  // The image needs 32 x 24 x 4 = 3072 bytes. A buffer one byte short is refused before the
  // renderer is asked to begin, as the empty log shows.
  EXPECT_FALSE(render_pass_capture(&ctx, &r, run_guest, &f, pixels.data(), pixels.size() - 1));
  RenderPassOutcome o{};
  render_pass_last_outcome(&o);
  EXPECT_STREQ(o.reason, "arguments");
  EXPECT_EQ(script.log, "");
  const RenderPassRequest off{16, 0, 1000, 0, 32, 24};
  EXPECT_FALSE(render_pass_capture(&ctx, &off, run_guest, &f, pixels.data(), pixels.size()));

  ASSERT_TRUE(render_pass_capture(&ctx, &r, run_guest, &f, pixels.data(), pixels.size()));
  EXPECT_EQ(script.log, "eye_begin 0,0,32,24 r0;eye_end 0 k1;readback 0 32x24;");
  // Checking the last byte shows that the whole buffer was filled.
  EXPECT_EQ(pixels.back(), 0xAB);
  // The eye itself is rendered and kept, so this failure belongs to the copy alone and gets its
  // own reason.
  script.readback_ok = 0;
  EXPECT_FALSE(render_pass_capture(&ctx, &r, run_guest, &f, pixels.data(), pixels.size()));
  render_pass_last_outcome(&o);
  EXPECT_STREQ(o.reason, "capture_readback");
}

TEST_F(RenderPassRenderer_, StereoPairFromOneCheckpoint) {
  Fixture f = poke(false);
  hook_calls = 0;
  shard_cycle_hook = count_hook;
  const RenderPassRequest r{16, 2, 0, 0, 320, 240};
  ASSERT_TRUE(render_pass_stereo_pair(&ctx, &r, run_guest, &f));
  // Taken out here because the cases below run further pairs that are not meant to be counted.
  shard_cycle_hook = nullptr;
  EXPECT_EQ(hook_calls, 1) << "once for both eyes";
  EXPECT_EQ(script.log, "eye_begin 0,0,320,240 r0;eye_end 0 k1;eye_begin 0,0,320,240 r1;eye_end 1 k1;publish 1;");
  EXPECT_EQ(bus_read32(kData), 0xDEADBEEFu);
  RenderPassStereoStats st{};
  render_pass_stereo_stats(&st);
  EXPECT_EQ(st.pairs, 1u);
  EXPECT_EQ(st.published, 1u);

  const struct {
    const char* what;
    uint32_t param;
    int eye1_end, publish;
    bool read_cd;
    const char* reason;
  } cases[] = {
      {"no frame periods", 0, 1, 1, false, "arguments"},
      {"nine frame periods", 9, 1, 1, false, "arguments"},
      {"eye 1 not kept", 2, 0, 1, false, "eye_refused_or_discarded"},
      {"eye 0 aborted", 2, 1, 1, true, "eye_abort"},
      {"publish refused", 2, 1, 0, false, "pair_publish"},
  };
  for (const auto& c : cases) {
    // Both switches are set in every round, so a refusal arranged for one case does not carry over
    // to the next.
    script.eye_end_ok[1] = c.eye1_end;
    script.publish_ok = c.publish;
    Fixture g = poke(c.read_cd);
    const RenderPassRequest q{16, c.param, 0, 0, 320, 240};
    testing::internal::CaptureStderr();
    EXPECT_FALSE(render_pass_stereo_pair(&ctx, &q, run_guest, &g)) << c.what;
    testing::internal::GetCapturedStderr();
    render_pass_stereo_stats(&st);
    EXPECT_STREQ(st.last.reason, c.reason) << c.what;
    EXPECT_EQ(bus_read32(kData), 0xDEADBEEFu) << c.what;
  }
}

TEST_F(RenderPassRenderer_, StereoPairsArePacedToTheirFramePeriods) {
  Fixture f = poke(false);
  // Two frame periods give 26.7 ms at 80 %; every pair now takes 5 x 20 ms.
  script.tick_step = 20;
  const RenderPassRequest r{16, 2, 0, 0, 320, 240};
  ASSERT_TRUE(render_pass_stereo_pair(&ctx, &r, run_guest, &f));
  RenderPassStereoStats st{};
  render_pass_stereo_stats(&st);
  EXPECT_DOUBLE_EQ(st.avg_pair_ms, 100.0);
  // The average of 100 ms is far above the 26.7 ms allowed, so pairs are skipped. The thirtieth
  // attempt runs regardless, which lets a new measurement in; without it, one slow pair could
  // block stereo for good.
  for (int i = 0; i < 29; ++i) {
    EXPECT_FALSE(render_pass_stereo_pair(&ctx, &r, run_guest, &f)) << i;
    render_pass_stereo_stats(&st);
    EXPECT_STREQ(st.last.reason, "paced");
  }
  EXPECT_TRUE(render_pass_stereo_pair(&ctx, &r, run_guest, &f)) << "the 30th runs anyway";
  render_pass_stereo_stats(&st);
  EXPECT_EQ(st.skipped, 29u);
  EXPECT_EQ(st.published, 2u);
  // Eight frame periods (107 ms) leave room for a 100 ms pair.
  const RenderPassRequest slow{16, 8, 0, 0, 320, 240};
  EXPECT_TRUE(render_pass_stereo_pair(&ctx, &slow, run_guest, &f));
}

TEST_F(RenderPassRenderer_, PermissionFlipShownAndDisplayRate) {
  script.flip = -1;
  EXPECT_EQ(render_pass_netplay_allowed(), 0);
  // Any non-zero value is stored as 1.
  render_pass_set_netplay_allowed(5);
  EXPECT_EQ(render_pass_netplay_allowed(), 1);
  // Only 0 and 1 are meaningful here; 2 is refused before the renderer hears of it, so the
  // script's flip stays at -1.
  EXPECT_FALSE(render_pass_set_flip_shown(2));
  EXPECT_EQ(script.flip, -1);
  EXPECT_TRUE(render_pass_set_flip_shown(1));
  EXPECT_EQ(script.flip, 1);

  // No such package: the rate stays, the rest is set.
  g_host_options.interpolated_rate = 0;
  EXPECT_TRUE(render_pass_set_display_rate("rate", "no.such.package", "feature", 0));
  EXPECT_EQ(g_host_options.interpolated_rate, 0);
  EXPECT_EQ(g_host_options.interpolation_source, 1);
  EXPECT_EQ(g_host_options.interpolation_blend, 2);
  EXPECT_EQ(script.flip, 0);

  render_pass_set_flip_shown(1);
  render_pass_set_netplay_allowed(1);
  script.log.clear();
  // The reset withdraws the netplay permission and switches the flip display off in the renderer,
  // both of which were turned on just above.
  render_pass_reset();
  EXPECT_EQ(render_pass_netplay_allowed(), 0);
  EXPECT_EQ(script.flip, 0);
  EXPECT_EQ(script.log, "stereo_reset;");
}

namespace {

// Spins inside a host store (where the watchdog may not jump), then runs guest code again.
int spin_in_host_store(CpuContext* ctx, void* user, uint32_t) {
  auto* steps_after = static_cast<int*>(user);
  Fixture f = spin();
  // The limit has to be finite here. With the host store depth raised the watchdog may not jump,
  // so the interpreter's own limit is the way out of the endless loop.
  f.steps = 12000000;  // past the budget, then the range interpreter gives up
  ++g_host_store_depth;
  ctx->gpr[RA] = f.end;
  interpret_range(ctx, f.start, f.end, f.steps);
  --g_host_store_depth;
  *steps_after = 1;
  // Placed over the spin loop at the same address. 50000 rounds need about 150000 steps, so the
  // default limit of the fixture would be too small and a larger one is passed explicitly.
  Fixture g = count_down(50000);
  ctx->gpr[RA] = g.end;
  interpret_range(ctx, g.start, g.end, 1000000);
  *steps_after = 2;  // not reached: the watchdog jumped at the first charge
  return 1;
}

}  // namespace

TEST_F(RenderPassRunner, WatchdogWaitsForTheHostStoreToEnd) {
  int reached = 0;
  const RenderPassRequest r{16, 0x8000, 0, 0, 320, 240};
  testing::internal::CaptureStderr();
  EXPECT_FALSE(render_pass_interpolate(&ctx, &r, spin_in_host_store, &reached));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(reached, 1) << "the jump came after the host store, inside the next guest code";
  EXPECT_EQ(g_host_store_depth, 0);
  RenderPassOutcome o{};
  render_pass_last_outcome(&o);
  EXPECT_STREQ(o.rollback, "guest-cycle watchdog");
  size_t lines = 0;
  for (size_t at = err.find("render pass watchdog pc="); at != std::string::npos;
       at = err.find("render pass watchdog pc=", at + 1))
    ++lines;
  EXPECT_EQ(lines, 1u) << "one fault, however often it was asked: " << err;
  RenderPassStats s{};
  render_pass_stats(&s);
  EXPECT_EQ(s.faults, 1u);
  EXPECT_EQ(bus_read32(kData), 0xDEADBEEFu);
}

namespace {

// A pass that projects with its own camera, then, when asked, reads the CD-ROM status port.
struct GteFixture {
  bool read_cd;
  // -1 marks values that were never recorded, so a pass that fails before reaching them cannot
  // match the expected 1.
  int sites_inside = -1, depth_inside = -1;
};

int gte_pass(CpuContext* ctx, void* user, uint32_t) {
  auto* f = static_cast<GteFixture*>(user);
  std::vector<gte_routine::Reg> regs = gte_routine::camera_and_vertex(-300, 10);
  regs.push_back({true, 7, 2000});
  if (!gte_routine::run(ctx, kCode + 0x1000, gte_routine::load_and_run(regs, {gte_routine::kRtps, gte_routine::kNclip})))
    return 0;
  // Recorded before the device read, because the abort leaves this function at the read and
  // nothing after it would run.
  f->sites_inside = ws_render_pass_sites();
  f->depth_inside = geom_pass_depth();
  if (!f->read_cd) return 1;
  const uint32_t code[] = {lui(T0, 0x1F80), lbu(V0, T0, 0x1800), jr_ra(), kNop};
  guest_poke_words(kCode, code, 4);
  ctx->gpr[RA] = kCode + 16;
  return interpret_range(ctx, kCode, kCode + 16, 1000);
}

// Reads the geometry registers with guest instructions, storing 64 words from kData + 0x100, and
// so sees what the game would see. EXPECT is used because ASSERT cannot appear in a function that
// returns a value.
std::vector<uint32_t> guest_gte_view(CpuContext* ctx) {
  constexpr uint32_t out = kData + 0x100;
  EXPECT_TRUE(gte_routine::run(ctx, kCode + 0x2000, gte_routine::read_all(out)));
  std::vector<uint32_t> words(64);
  for (uint32_t i = 0; i < 64; ++i) words[i] = bus_read32(out + 4 * i);
  return words;
}

}  // namespace

TEST_F(RenderPassRunner, GeometryComesBackAfterAPassAndAfterAnAbort) {
  gte_set_dome(1, 16, 9);  // far vertices are widened, so every projection counts its depth
  // The guest's own frame: one projection.
  ASSERT_TRUE(gte_routine::run(&ctx, kCode + 0x3000,
                               gte_routine::load_and_run(gte_routine::camera_and_vertex(100, 50), {gte_routine::kRtps})));
  for (const bool read_cd : {false, true}) {
    SCOPED_TRACE(read_cd ? "aborted by a device read" : "returned");
    // Taking the statistics also empties them, so the count checked at the end covers this round
    // alone.
    gte_take_depth_stats(nullptr, nullptr, nullptr, nullptr);
    // Projects with the registers as they stand. In the second round this relies on the first pass
    // having given them back. It is the one projection that the final count of 1 refers to.
    ASSERT_TRUE(gte_routine::run(&ctx, kCode + 0x3000, gte_routine::load_and_run({}, {gte_routine::kRtps})));
    const std::vector<uint32_t> own = guest_gte_view(&ctx);
    GteFixture f{read_cd};
    const RenderPassRequest r{16, 0x8000, 0, 0, 320, 240};
    testing::internal::CaptureStderr();
    EXPECT_EQ(render_pass_interpolate(&ctx, &r, gte_pass, &f), !read_cd);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(f.sites_inside, 1);
    EXPECT_EQ(f.depth_inside, 1);
    EXPECT_EQ(geom_pass_depth(), 0);
    EXPECT_EQ(ws_render_pass_sites(), 0);
    EXPECT_EQ(guest_gte_view(&ctx), own) << "the guest reads its own registers";
    uint32_t n = 0;
    int32_t lo = 0;
    gte_take_depth_stats(&lo, nullptr, &n, nullptr);
    EXPECT_EQ(n, 1u) << "the pass's projections are not counted";
    EXPECT_EQ(lo, 1000);
  }
  // The dome setting is global, so it is cleared here to keep it out of later tests.
  gte_perspective_reset();
}
