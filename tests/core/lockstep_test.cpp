// Lockstep verifier: recording, comparison against a changed second run, the trace limits and
// the entry verifier's replay through the interpreter, on small code fixtures in RAM.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "clock/sched.h"
#include "core/bus.h"
#include "core/cpu_context.h"
#include "core/guest_runner.h"
#include "core/lockstep.h"

namespace {

constexpr uint32_t kCode = 0x80100000;
constexpr uint32_t kData = 0x80100100;

constexpr uint32_t i_type(uint32_t op, uint32_t rs, uint32_t rt, uint32_t imm) {
  return (op << 26) | (rs << 21) | (rt << 16) | (imm & 0xFFFF);
}
constexpr uint32_t lui(uint32_t rt, uint32_t imm) { return i_type(0xF, 0, rt, imm); }
constexpr uint32_t lw(uint32_t rt, uint32_t rs, int32_t off) { return i_type(0x23, rs, rt, (uint32_t)off); }
constexpr uint32_t lh(uint32_t rt, uint32_t rs, int32_t off) { return i_type(0x21, rs, rt, (uint32_t)off); }
constexpr uint32_t sw(uint32_t rt, uint32_t rs, int32_t off) { return i_type(0x2B, rs, rt, (uint32_t)off); }
constexpr uint32_t addu(uint32_t rd, uint32_t rs, uint32_t rt) { return (rs << 21) | (rt << 16) | (rd << 11) | 0x21; }
constexpr uint32_t jr(uint32_t rs) { return (rs << 21) | 8; }

// t1 = [data] + a0; [data + 4] = t1; t2 = half [data + 8]; return.
const uint32_t kRoutine[] = {lui(8, 0x8010), lw(9, 8, 0x100), 0, addu(9, 9, 4), sw(9, 8, 0x104),
                             lh(10, 8, 0x108), jr(31), 0};

uint32_t ram_word(uint32_t addr) {
  uint32_t w;
  std::memcpy(&w, bus_ram_base() + (addr & 0x1FFFFF), 4);
  return w;
}

class Lockstep : public ::testing::Test {
 protected:
  void SetUp() override {
    guest_machine_reset(&ctx);
    lockstep_reset();
    lockstep_entry_set_window(0, 0);
    lockstep_block_set_window(0, 0);
    guest_poke_words(kCode, kRoutine, sizeof kRoutine / 4);
    const uint32_t data[] = {100, 0, 0x1234};
    guest_poke_words(kData, data, 3);
  }
  void TearDown() override { lockstep_reset(); }

  void prepare(uint32_t a0) {
    ctx.gpr[4] = a0;
    ctx.gpr[31] = 0;
    ctx.gpr[29] = 0x801FFF00;
  }
  void run(uint32_t a0) {
    prepare(a0);
    GuestRun r;
    r.entry = kCode;
    guest_run(&ctx, &r);
  }
  void record(uint32_t a0) {
    ASSERT_EQ(lockstep_record_begin(), 1);
    run(a0);
    uint32_t count = 0, interrupted = 9;
    ASSERT_EQ(lockstep_record_end(&count, &interrupted), 1);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(interrupted, 0u);
  }
  struct End {
    int ok;
    uint32_t index, kind, pc, addr, actual, expected;
  };
  End compare(uint32_t a0) {
    End e{};
    EXPECT_EQ(lockstep_compare_begin(), 1);
    EXPECT_EQ(lockstep_sandbox, 1u);
    run(a0);
    e.ok = lockstep_compare_end(&e.index, &e.kind, &e.pc, &e.addr, &e.actual, &e.expected);
    EXPECT_EQ(lockstep_state, 0u);
    EXPECT_EQ(lockstep_sandbox, 0u);
    return e;
  }
  CpuContext ctx{};
};

TEST_F(Lockstep, SameRunMatchesWithReadsFromTheRecording) {
  record(1);
  EXPECT_EQ(ram_word(kData + 4), 101u);
  // Memory changes before the second run: its reads still see the recorded values, and its
  // write is not performed.
  uint32_t changed[] = {500, 7};
  guest_poke_words(kData, changed, 2);
  End e = compare(1);
  EXPECT_EQ(e.ok, 1);
  EXPECT_EQ(e.index, 3u);
  EXPECT_EQ(e.kind, 0u);
  EXPECT_EQ(ctx.gpr[9], 101u);
  EXPECT_EQ(ctx.gpr[10], 0x1234u);
  EXPECT_EQ(ram_word(kData + 4), 7u);
}

TEST_F(Lockstep, ChangedSecondRunReportsItsFirstMismatch) {
  record(1);
  // Another argument: the write goes to the right address with another value (kind 3); the
  // record is consumed, so the run goes on matching.
  End v = compare(2);
  EXPECT_EQ(v.ok, 0);
  EXPECT_EQ(v.kind, (uint32_t)kLockstepMismatchWriteValue);
  EXPECT_EQ(v.addr, kData + 4);
  EXPECT_EQ(v.actual, 102u);
  EXPECT_EQ(v.expected, 101u);
  EXPECT_EQ(v.index, 3u);

  // One instruction changed: the word load becomes a halfword load of the same address
  // (kind 1); the load gets 0 and the record is not consumed.
  uint32_t patched = lh(9, 8, 0x100);
  guest_poke_words(kCode + 4, &patched, 1);
  End r = compare(1);
  EXPECT_EQ(r.ok, 0);
  EXPECT_EQ(r.kind, (uint32_t)kLockstepMismatchReadAddr);
  EXPECT_EQ(r.addr, kData);
  EXPECT_EQ(r.actual, kData);
  EXPECT_EQ(r.expected, kData);
  EXPECT_EQ(ctx.gpr[9], 1u);  // 0 from the refused read, plus a0

  // A store to another address: kind 2, expected = the recorded address.
  guest_poke_words(kCode, kRoutine, sizeof kRoutine / 4);
  uint32_t moved = sw(9, 8, 0x10C);
  guest_poke_words(kCode + 16, &moved, 1);
  End w = compare(1);
  EXPECT_EQ(w.kind, (uint32_t)kLockstepMismatchWriteAddr);
  EXPECT_EQ(w.actual, kData + 12);
  EXPECT_EQ(w.expected, kData + 4);
}

TEST_F(Lockstep, PartialAndOverlongComparisonsFail) {
  record(1);
  // Only the first record is consumed.
  ASSERT_EQ(lockstep_compare_begin(), 1);
  EXPECT_EQ(bus_read32(kData), 100u);
  uint32_t index = 0;
  EXPECT_EQ(lockstep_compare_end(&index, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(index, 1u);
  // A read past the end returns 0 and marks the comparison exhausted.
  ASSERT_EQ(lockstep_compare_begin(), 1);
  bus_read32(kData);
  bus_write32(kData + 4, 101);
  bus_read16(kData + 8);
  EXPECT_EQ(bus_read32(kData), 0u);
  EXPECT_EQ(g_lockstep.exhausted, 1u);
  EXPECT_EQ(lockstep_compare_end(&index, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
}

TEST_F(Lockstep, TraceLimitMakesTheRecordingUnusable) {
  for (uint32_t n : {65536u, 65537u}) {
    ASSERT_EQ(lockstep_record_begin(), 1);
    for (uint32_t i = 0; i < n; ++i) bus_read32(kData);
    uint32_t count = 0;
    int usable = lockstep_record_end(&count, nullptr);
    EXPECT_EQ(count, 65536u) << n;
    EXPECT_EQ(usable, n == 65536u) << n;
    EXPECT_EQ(lockstep_compare_begin(), n == 65536u) << n;
    lockstep_compare_end(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  }
}

TEST_F(Lockstep, IsolatedStoreMakesTheRecordingUnusable) {
  ASSERT_EQ(lockstep_record_begin(), 1);
  EXPECT_EQ(lockstep_record_begin(), 0);  // one recording at a time
  ctx.cop0[kCop0Status] |= 0x10000;
  bus_write32(kData, 5);
  ctx.cop0[kCop0Status] &= ~0x10000u;
  EXPECT_EQ(lockstep_record_end(nullptr, nullptr), 0);
  EXPECT_EQ(lockstep_compare_begin(), 0);
}

TEST_F(Lockstep, SuspendedAccessesAreNotRecorded) {
  ASSERT_EQ(lockstep_record_begin(), 1);
  lockstep_suspend();
  bus_read32(kData);
  lockstep_resume();
  bus_read32(kData);
  uint32_t count = 0;
  EXPECT_EQ(lockstep_record_end(&count, nullptr), 1);
  EXPECT_EQ(count, 1u);
}

// The entry verifier records the "translated" run (here the routine itself), then replays the
// recording through the interpreter from the snapshot.
TEST_F(Lockstep, EntryVerifierReplaysAndReportsTheFirstDivergence) {
  lockstep_entry_set_window(0, 100);
  prepare(1);
  entry_verify_arm(kCode, &ctx);
  ASSERT_EQ(g_entry_verify.armed, 1u);
  block_verify_arm(kCode, &ctx);
  ASSERT_EQ(lockstep_state, 1u);
  run(1);
  entry_verify_finish(kCode, &ctx, 1);
  EXPECT_EQ(lockstep_state, 0u);
  EXPECT_EQ(g_entry_verify.segments_checked, 1u);
  EXPECT_EQ(g_entry_verify.finding.found, 0u);

  // Now the "translated" run stores a0 + 1 where the interpreter stores [data] + a0.
  prepare(1);
  entry_verify_arm(kCode, &ctx);
  block_verify_arm(kCode, &ctx);
  bus_read32(kData);
  bus_write32(kData + 4, 2);
  bus_read16(kData + 8);
  ctx.gpr[9] = 2;
  ctx.pc = 0;
  entry_verify_finish(kCode, &ctx, 1);
  ASSERT_EQ(g_entry_verify.finding.found, 1u);
  char json[4096];
  int n = lockstep_entry_report(json, sizeof json);
  std::string s(json, n);
  EXPECT_NE(s.find("\"found\":1,\"kind\":\"write-val\""), std::string::npos) << s;
  EXPECT_NE(s.find("\"addr\":\"0x80100104\",\"interp_expected\":\"0x00000065\","
                   "\"compiled_actual\":\"0x00000002\""),
            std::string::npos)
      << s;
  EXPECT_NE(s.find("\"segments_checked\":2"), std::string::npos) << s;
  EXPECT_NE(s.find("\"trace\":[\"R4:80100100=00000064\",\"W4:80100104=00000002\","
                   "\"R2:80100108=00001234\"]}"),
            std::string::npos)
      << s;
  // A finding stays until the window is set again.
  entry_verify_arm(kCode, &ctx);
  EXPECT_EQ(g_entry_verify.armed, 0u);
}

TEST_F(Lockstep, EntryVerifierSkips) {
  // Off without a window; outside it counts as disabled; a conflict while a recording is open.
  entry_verify_arm(kCode, &ctx);
  EXPECT_EQ(g_entry_verify.armed, 0u);
  lockstep_entry_set_window(5, 9);
  entry_verify_arm(kCode, &ctx);
  EXPECT_EQ(g_entry_verify.skipped_disabled, 1u);
  lockstep_entry_set_window(0, 9);
  ASSERT_EQ(lockstep_record_begin(), 1);
  entry_verify_arm(kCode, &ctx);
  EXPECT_EQ(g_entry_verify.skipped_conflict, 1u);
  lockstep_record_end(nullptr, nullptr);
  // Armed but never recorded: unhandled.
  entry_verify_arm(kCode, &ctx);
  entry_verify_finish(kCode, &ctx, 1);
  EXPECT_EQ(g_entry_verify.skipped_unhandled, 1u);
  // Kernel addresses are not armed.
  entry_verify_arm(0x80001000, &ctx);
  EXPECT_EQ(g_entry_verify.armed, 0u);
}

}  // namespace

TEST_F(Lockstep, WindowStateSaysWhichRecordingWindowIsOpen) {
  uint32_t count = 0, interrupted = 0, i, k, pc, a, x, y;
  EXPECT_EQ(interp_window_state(), 0u);
  ASSERT_EQ(lockstep_record_begin(), 1);
  EXPECT_EQ(interp_window_state(), 1u);
  run(1);
  ASSERT_EQ(lockstep_record_end(&count, &interrupted), 1);
  EXPECT_EQ(interp_window_state(), 0u);
  ASSERT_EQ(lockstep_compare_begin(), 1);
  EXPECT_EQ(interp_window_state(), 2u);
  run(1);
  EXPECT_EQ(lockstep_compare_end(&i, &k, &pc, &a, &x, &y), 1);
  EXPECT_EQ(interp_window_state(), 0u);
  // The entry verifier armed for a function opens its recording at the function's first block.
  lockstep_entry_set_window(0, 100);
  prepare(1);
  entry_verify_arm(kCode, &ctx);
  EXPECT_EQ(interp_window_state(), 1u);
  entry_verify_finish(kCode, &ctx, 0);
  EXPECT_EQ(interp_window_state(), 0u);
  // The block verifier's own recording is the second kind.
  lockstep_entry_set_window(0, 0);
  lockstep_block_set_window(0, 100);
  block_verify_arm(kCode, &ctx);
  ASSERT_EQ(g_block_verify.armed, 1u);
  EXPECT_EQ(interp_window_state(), 1u | kLockstepBlockWindow);
  lockstep_reset();
  EXPECT_EQ(interp_window_state(), 0u);
}
