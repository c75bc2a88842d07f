// BIOS thread edge cases and thread switches made by interrupt handlers, on raw-word fixtures:
// the kernel's process block and TCBs are written by the test, the handler behind the vector
// makes another TCB current, and a dispatcher hook stands in for the interrupted code.
#include <gtest/gtest.h>

#include <cstdlib>

#include "clock/sched.h"
#include "clock/timers.h"
#include "core/bios_threads.h"
#include "core/bus.h"
#include "core/cpu_context.h"
#include "core/guest_runner.h"
#include "core/run_loop.h"

namespace {

constexpr uint32_t lui(uint32_t rt, uint32_t imm) { return 0x3C000000 | rt << 16 | (imm & 0xFFFF); }
constexpr uint32_t ori(uint32_t rt, uint32_t rs, uint32_t imm) {
  return 0x34000000 | rs << 21 | rt << 16 | (imm & 0xFFFF);
}
constexpr uint32_t addiu(uint32_t rt, uint32_t rs, uint32_t imm) {
  return 0x24000000 | rs << 21 | rt << 16 | (imm & 0xFFFF);
}
constexpr uint32_t sw(uint32_t rt, int32_t off, uint32_t base) {
  return 0xAC000000 | base << 21 | rt << 16 | (uint32_t(off) & 0xFFFF);
}
constexpr uint32_t mfc0(uint32_t rt, uint32_t rd) { return 0x40000000 | rt << 16 | rd << 11; }
constexpr uint32_t jr(uint32_t rs) { return rs << 21 | 8; }
constexpr uint32_t kRfe = 0x42000010, kNop = 0, kSyscall = 0x0000000C;
constexpr uint32_t T0 = 8, T1 = 9, K0 = 26, K1 = 27, RA = 31;

constexpr uint32_t kPcb = 0x80000200;
constexpr uint32_t kTcbBase = 0x80000300;
constexpr uint32_t tcb(uint32_t n) { return kTcbBase + 192 * n; }
constexpr uint32_t kMain = 0x80012000;     // the interrupted thread's code (hooked)
constexpr uint32_t kThread1 = 0x80013000;  // thread 1: mailbox[2] = 0xB1, return
constexpr uint32_t kChain = 0x80014000;    // syscall / return (fiber chain)

void poke(uint32_t addr, uint32_t v) { guest_poke_words(addr, &v, 1); }
uint32_t peek(uint32_t addr) {
  uint32_t v = 0;
  bus_peek32(addr, &v);
  return v;
}

struct Threads : ::testing::Test {
  void SetUp() override { boot(); }
  void boot() {
    guest_machine_reset(&ctx);
    bios_threads_reset();
    run_loop_reset();
    ram_mark_dirty(0, 0x20000);
    poke(0x80000108, kPcb);
    poke(0x80000110, kTcbBase);
    poke(0x80000114, 34 * 192);
    for (uint32_t n = 0; n < 34; ++n) poke(tcb(n), kTcbInUse);
    poke(kPcb, tcb(0));
    // Thread 1 starts at kThread1 with r31 = 0.
    poke(tcb(1) + 0x88, kThread1);
    const uint32_t t1[] = {lui(T0, 0x801F), addiu(T1, 0, 0xB1), sw(T1, 8, T0), jr(RA), kNop};
    guest_poke_words(kThread1, t1, 5);
  }
  void TearDown() override {
    // The interrupt controller and the bus keep pointers into this fixture's context.
    irq_set_cause_register(nullptr);
    bus_set_status_register_ref(nullptr);
    guest_dispatch_hook = nullptr;
    unsetenv("PSX_HLE_SCHEDULER");
    unsetenv("PSX_DEFER_SWITCH");
  }
  CpuContext ctx{};
};

TEST_F(Threads, ChangeThreadToAFreeTcbTakesTheExceptionReturn) {
  poke(tcb(2), kTcbFree);
  poke(tcb(0) + 0x88, 0x80012340);             // current thread's resume PC
  poke(tcb(0) + 0x0C + 4 * 7, 0x55);           // its r8
  poke(tcb(0) + 0x94, 0x04 | 0x400);           // SR with IEp set
  ctx.gpr[4] = 3;
  ctx.gpr[5] = tcb(2);
  ctx.pc = 0x80012000;
  EXPECT_EQ(bios_syscall_entry(&ctx, 0), 1);
  EXPECT_EQ(ctx.pc, 0x80012340u);
  EXPECT_EQ(ctx.gpr[8], 0x55u);
  EXPECT_EQ(ctx.cop0[kCop0Status] & 0x3F, 0x01u);  // popped
  EXPECT_EQ(peek(kPcb), tcb(0));
}

TEST_F(Threads, CriticalSectionCalls) {
  ctx.cop0[kCop0Status] = 0x401;
  ctx.gpr[4] = 1;
  EXPECT_EQ(bios_syscall_entry(&ctx, 0), 0);
  EXPECT_EQ(ctx.gpr[2], 1u);
  EXPECT_EQ(ctx.cop0[kCop0Status], 0x400u);
  ctx.gpr[4] = 2;
  ctx.cop0[kCop0Status] = 0;
  EXPECT_EQ(bios_syscall_entry(&ctx, 0), 0);
  EXPECT_EQ(ctx.cop0[kCop0Status], 0x401u);
}

TEST_F(Threads, FiberStackSizeFromTheEnvironment) {
  struct Case {
    const char* value;
    uint32_t kb;
  };
  for (const Case c : {Case{nullptr, 1024}, Case{"100", 256}, Case{"2048", 2048}}) {
    if (c.value) setenv("PSX_FIBER_STACK_KB", c.value, 1);
    else unsetenv("PSX_FIBER_STACK_KB");
    bios_threads_reset();
    EXPECT_EQ(bios_thread_fiber_stack_kb(), c.kb) << (c.value ? c.value : "unset");
  }
  unsetenv("PSX_FIBER_STACK_KB");
}

TEST_F(Threads, ThirtyThirdFiberIsFatal) {
  // Thread n runs `syscall` with a0 = 3, a1 = TCB n+1: each one starts the next.
  const uint32_t chain[] = {kSyscall, jr(RA), kNop};
  guest_poke_words(kChain, chain, 3);
  for (uint32_t n = 1; n < 34; ++n) {
    poke(tcb(n) + 0x88, kChain);
    poke(tcb(n) + 0x0C + 4 * 3, 3);            // a0
    poke(tcb(n) + 0x0C + 4 * 4, tcb(n + 1));   // a1
  }
  setenv("PSX_HLE_SCHEDULER", "0", 1);
  setenv("PSX_FIBER_STACK_KB", "100", 1);
  bios_threads_reset();
  ctx.gpr[4] = 3;
  ctx.gpr[5] = tcb(1);
  EXPECT_EXIT(bios_syscall_entry(&ctx, 0), ::testing::ExitedWithCode(1),
              "BIOS thread fiber table full");
  unsetenv("PSX_FIBER_STACK_KB");
}

TEST_F(Threads, SyscallWithoutHandlerIsFatal) {
  ctx.gpr[4] = 5;
  ctx.pc = 0x80012000;
  EXPECT_EXIT(bios_syscall_entry(&ctx, 0), ::testing::ExitedWithCode(1),
              "SYSCALL 5 with no handler @ PC=0x80012000");
}

TEST_F(Threads, RestoreResumeFaultRejectsTheSentinel) {
  EXPECT_EXIT(restore_resume_fault(0x80000048), ::testing::ExitedWithCode(1),
              "savestate restore: non-dispatchable resume PC 0x80000048");
}

// A state load arriving while the guest runs: the loop resumes at the restored PC.
int restore_from_hook(CpuContext*, uint32_t phys) {
  if (phys == (kMain & 0x1FFFFFFF)) restore_resume_fault(0x80012324);
  return 0;
}

TEST_F(Threads, RestoreResumeFaultResumesThere) {
  const uint32_t at[] = {lui(T0, 0x801F), addiu(T1, 0, 0x77), sw(T1, 12, T0), jr(RA), kNop};
  guest_poke_words(0x80012324, at, 5);
  poke(kPcb, 0);  // no current thread: the loop starts at ctx.pc
  ctx.pc = kMain;
  guest_dispatch_hook = restore_from_hook;
  guest_run_loop(&ctx);
  EXPECT_EQ(guest_mailbox(3), 0x77u);
  EXPECT_EQ(restore_resume_pending(), 1);
  EXPECT_EQ(g_run_loop.escapes, 1u);
  restore_resume_clear();
}

// ---- switches made by an interrupt handler ------------------------------------------------------

struct SwitchCase {
  const char* name;
  uint32_t depth;      // dispatcher depth at the safe point
  const char* defer;   // PSX_DEFER_SWITCH
  uint32_t resume;     // the interrupted PC
  bool drop;           // make another TCB current before the deferred switch is due
  bool deferred;       // expected: the first safe point defers
  bool thread1_ran;    // expected
};

SwitchCase s_case;
bool s_hooked;
bool s_deferred_seen;

// Stands in for the interrupted code: raises VBlank and runs a safe point at the given depth.
int interrupted_code(CpuContext* ctx, uint32_t phys) {
  if (phys != (kMain & 0x1FFFFFFF) || s_hooked) return 0;
  s_hooked = true;
  g_irq.i_mask = 1;
  g_irq.i_stat = 1;
  irq_update_cause();
  ctx->cop0[kCop0Status] = 0x401;
  const uint32_t depth = guest_dispatch_depth;
  guest_dispatch_depth = s_case.depth;
  sched_safe_point_at(ctx, s_case.resume);  // an immediate switch does not come back
  s_deferred_seen = g_irq_delivery.switch_pending != 0;
  EXPECT_EQ(peek(kPcb), tcb(0));  // the old thread goes on meanwhile
  EXPECT_EQ(ctx->pc, s_case.resume);
  if (s_case.drop) poke(kPcb, tcb(2));
  guest_dispatch_depth = 1;
  sched_safe_point_at(ctx, s_case.resume);  // a clean block edge: the deferred switch is due
  guest_dispatch_depth = depth;
  return 1;
}

TEST_F(Threads, HandlerSwitchesImmediatelyOrDeferred) {
  const SwitchCase cases[] = {
      {"dispatcher depth 0: immediate", 0, nullptr, kMain, false, false, true},
      {"nested dispatcher: deferred, then carried out", 1, nullptr, kMain, false, true, true},
      {"PSX_DEFER_SWITCH=0: immediate", 1, "0", kMain, false, false, true},
      {"deferred, but the old thread is no longer current: dropped", 1, nullptr, kMain, true, true,
       false},
      {"resume PC below physical 0x10000: immediate", 1, nullptr, 0x80001000, false, false, true},
  };
  for (const SwitchCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.defer) setenv("PSX_DEFER_SWITCH", c.defer, 1);
    else unsetenv("PSX_DEFER_SWITCH");
    boot();
    // Vector and handler: make TCB 1 current, acknowledge, return.
    const uint32_t v[2] = {lui(K0, 0x8000), addiu(K0, K0, 0x0C80)};
    guest_poke_words(0x80000080, v, 2);
    const uint32_t h[] = {lui(T0, 0x8000), lui(T1, 0x8000), ori(T1, T1, tcb(1) & 0xFFFF),
                          sw(T1, 0x200, T0), lui(T0, 0x1F80), sw(0, 0x1070, T0),
                          mfc0(K1, 14), kNop, jr(K1), kRfe};
    guest_poke_words(0x80000C80, h, sizeof h / 4);
    poke(tcb(0) + 0x88, kMain);
    s_case = c;
    s_hooked = false;
    s_deferred_seen = false;
    guest_dispatch_hook = interrupted_code;
    guest_run_loop(&ctx);
    guest_dispatch_hook = nullptr;
    EXPECT_EQ(g_irq_delivery.stats.deliveries, 1u);
    EXPECT_EQ(s_deferred_seen, c.deferred);
    EXPECT_EQ(guest_mailbox(2) == 0xB1, c.thread1_ran);
    EXPECT_EQ(g_run_loop.escapes, c.thread1_ran ? 1u : 0u);
    EXPECT_EQ(g_irq_delivery.switch_pending, 0u);
    if (c.deferred && c.thread1_ran) {
      EXPECT_EQ(peek(tcb(0) + 0x88), kMain);  // saved at the edge
    }
    poke(0x801F0008, 0);
  }
}

}  // namespace
