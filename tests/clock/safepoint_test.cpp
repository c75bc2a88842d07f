// Safe points and interrupt delivery on small handler fixtures of raw R3000A words, run through
// the real dispatcher and interpreter: vector decoding, BEV, the sentinel resume PC, the masked
// path, the hold-off after a delivery, and thread switches made by a handler.
#include <gtest/gtest.h>

#include <cstring>

#include "clock/idle_skip.h"
#include "clock/safe_point_quiet.h"
#include "clock/sched.h"
#include "clock/timers.h"
#include "core/bios_threads.h"
#include "core/bus.h"
#include "core/cpu_context.h"
#include "core/guest_runner.h"
#include "core/run_loop.h"
#include "netplay/netplay_entry.h"
#include "savestate/rewind.h"
#include "spu_sio/sio.h"

namespace {

// Encoders for the few instructions the fixtures use.
constexpr uint32_t lui(uint32_t rt, uint32_t imm) { return 0x3C000000 | rt << 16 | (imm & 0xFFFF); }
constexpr uint32_t addiu(uint32_t rt, uint32_t rs, uint32_t imm) {
  return 0x24000000 | rs << 21 | rt << 16 | (imm & 0xFFFF);
}
constexpr uint32_t sw(uint32_t rt, int32_t off, uint32_t base) {
  return 0xAC000000 | base << 21 | rt << 16 | (uint32_t(off) & 0xFFFF);
}
constexpr uint32_t mfc0(uint32_t rt, uint32_t rd) { return 0x40000000 | rt << 16 | rd << 11; }
constexpr uint32_t jr(uint32_t rs) { return rs << 21 | 8; }
constexpr uint32_t kRfe = 0x42000010;
constexpr uint32_t kNop = 0;
constexpr uint32_t K0 = 26, K1 = 27, T0 = 8;

constexpr uint32_t kResume = 0x80010000;  // where the interrupted code "is"
constexpr uint32_t kHandler = 0x80000C80;

struct SafePoint : ::testing::Test {
  void SetUp() override {
    guest_machine_reset(&ctx);
    bios_threads_reset();
    run_loop_reset();
    ram_mark_dirty(0, 0x20000);
    ctx.cop0[kCop0Status] = 0x401;  // IEc + IM2
    ctx.gpr[K0] = 0x12345678;
    // The rewind settings are read once per process, by the first full check; until then the
    // enabled form always makes the full check. Read them here, so that each test starts as a
    // running machine's safe points do, whatever ran before it in the process.
    rewind_safe_point_step(&ctx, 0);
  }
  // The interrupt controller and the bus keep pointers into this fixture's context.
  void TearDown() override {
    irq_set_cause_register(nullptr);
    bus_set_status_register_ref(nullptr);
  }
  // Vector words: lui k0,0x8000 / addiu k0,k0,0x0C80 / jr k0 / nop.
  void install_vector() {
    const uint32_t v[4] = {lui(K0, 0x8000), addiu(K0, K0, 0x0C80), jr(K0), kNop};
    guest_poke_words(0x80000080, v, 4);
  }
  // Handler: mailbox[0] = k0, optionally acknowledge everything, return to EPC with RFE.
  void install_handler(bool ack) {
    const uint32_t h[] = {lui(T0, 0x801F),        sw(K0, 0, T0),
                          lui(T0, 0x1F80),        ack ? sw(0, 0x1070, T0) : kNop,
                          mfc0(K1, kCop0Epc),     kNop,
                          jr(K1),                 kRfe};
    guest_poke_words(kHandler, h, sizeof h / 4);
  }
  void raise_vblank() {
    g_irq.i_mask = 1;
    g_irq.i_stat = 1;
    irq_update_cause();
  }
  CpuContext ctx{};
};

TEST_F(SafePoint, VectorWordsDecodeToTheHandlerAndSetItsRegister) {
  install_vector();
  install_handler(true);
  raise_vblank();
  sched_safe_point_at(&ctx, kResume);
  EXPECT_EQ(g_irq_delivery.stats.deliveries, 1u);
  EXPECT_EQ(guest_mailbox(0), 0x80000C80u);  // k0 as the handler saw it
  EXPECT_EQ(ctx.cop0[kCop0Epc], kResume);
  EXPECT_EQ(ctx.pc, kResume);
  EXPECT_EQ(ctx.cop0[kCop0Status] & 0x3F, 0x01u);  // interrupt stack popped again
  EXPECT_EQ(g_irq.i_stat, 0u);
  EXPECT_EQ(g_irq_delivery.handler_active, 0u);
  // The handler returned to the interrupted PC: every register comes back (with no current
  // thread k0 is not kept either).
  EXPECT_EQ(ctx.gpr[T0], 0u);
  EXPECT_EQ(ctx.gpr[K0], 0x12345678u);
}

// ROM code is served by the BIOS back end; the dispatcher hook stands in for it here.
uint32_t s_hook_phys = 0, s_hook_k0 = 0;
int record_rom_vector(CpuContext* ctx, uint32_t phys) {
  s_hook_phys = phys;
  s_hook_k0 = ctx->gpr[K0];
  g_irq.i_stat = 0;
  return 1;
}

TEST_F(SafePoint, BevRunsTheRomVectorAndDecodesNothing) {
  install_vector();
  ctx.cop0[kCop0Status] |= 1u << 22;
  raise_vblank();
  guest_dispatch_hook = record_rom_vector;
  sched_safe_point_at(&ctx, kResume);
  guest_dispatch_hook = nullptr;
  EXPECT_EQ(g_irq_delivery.stats.deliveries, 1u);
  EXPECT_EQ(s_hook_phys, 0x1FC00180u);
  EXPECT_EQ(s_hook_k0, 0x12345678u);  // k0 untouched by vector decoding
  EXPECT_EQ(g_irq_delivery.handler_active, 0u);
}

TEST_F(SafePoint, ResumePcZeroBecomesTheSentinel) {
  install_vector();
  install_handler(true);
  guest_poke_words(0x80000048, (const uint32_t[]){0xDEADBEEF}, 1);
  raise_vblank();
  sched_clear_hint();
  sched_safe_point(&ctx);
  uint32_t w = 0;
  ASSERT_TRUE(bus_peek32(0x80000048, &w));
  EXPECT_EQ(w, 0u);
  EXPECT_EQ(ctx.cop0[kCop0Epc], 0x80000048u);
  uint64_t n = 0;
  const IrqEntryRecord* ring = sched_irq_ring(&n);
  ASSERT_EQ(n, 1u);
  EXPECT_EQ(ring[0].take_pc, 0u);
  EXPECT_EQ(ring[0].real_epc, 0x80000048u);
  EXPECT_EQ(ring[0].exit_reason, 3u);
  EXPECT_EQ(ring[0].restored, 1u);
  EXPECT_EQ(ring[0].same_thread, 0u);
  EXPECT_EQ(g_irq_delivery.handler_active, 0u);
}

TEST_F(SafePoint, MaskedBySrOnlyCounts) {
  install_vector();
  install_handler(true);
  const uint32_t srs[] = {0x400 /* IEc clear */, 0x001 /* IM2 clear */};
  for (uint32_t sr : srs) {
    SCOPED_TRACE(sr);
    ctx.cop0[kCop0Status] = sr;
    raise_vblank();
    const uint64_t masked = g_irq_delivery.stats.masked;
    sched_safe_point_at(&ctx, kResume);
    EXPECT_EQ(g_irq_delivery.stats.deliveries, 0u);
    EXPECT_EQ(g_irq_delivery.stats.masked, masked + 1);
    EXPECT_EQ(g_irq.i_stat, 1u);
    EXPECT_EQ(sched_interrupt_deliverable(&ctx), 0);
  }
}

TEST_F(SafePoint, HoldOffAfterDelivery) {
  struct Case {
    bool ack;
    uint64_t holdoff;
  };
  // Unacknowledged, I_STAT unchanged: the long hold-off; acknowledged: the short one.
  for (const Case c : {Case{false, 8192}, Case{true, 128}}) {
    SCOPED_TRACE(c.ack);
    SetUp();
    install_vector();
    install_handler(c.ack);
    raise_vblank();
    sched_safe_point_at(&ctx, kResume);
    ASSERT_EQ(g_irq_delivery.stats.deliveries, 1u);
    EXPECT_EQ(g_irq_delivery.holdoff_until - sched_now(), c.holdoff);
    if (c.ack) continue;
    // Still pending: nothing until the hold-off has passed.
    sched_safe_point_at(&ctx, kResume);
    EXPECT_EQ(g_irq_delivery.stats.deliveries, 1u);
    EXPECT_EQ(g_irq_delivery.gate_state, kGateHoldOff);
    EXPECT_EQ(sched_interrupt_deliverable(&ctx), 0);
    sched_cycles_flush(8192);
    EXPECT_EQ(sched_interrupt_deliverable(&ctx), 1);
    sched_safe_point_at(&ctx, kResume);
    EXPECT_EQ(g_irq_delivery.stats.deliveries, 2u);
  }
}

TEST_F(SafePoint, LastCheckAndResumeLatchQueries) {
  idle_skip_reset();
  idle_skip_set_enabled(0);  // the switch is known: every safe point makes the full check
  sched_safe_point_at(&ctx, kResume);
  EXPECT_EQ(sched_at_last_check(kResume | 0xA0000000), 1);  // 29-bit compare
  EXPECT_EQ(sched_at_last_check(kResume + 4), 0);
  sched_cycles_flush(1);
  EXPECT_EQ(sched_at_last_check(kResume), 0);
  idle_skip_reset();
  sched_hold_interrupts();
  EXPECT_EQ(sched_is_safe_resume_pc(kResume), 0);
  sched_release_interrupts();
  sched_release_interrupts();  // not below 0
  EXPECT_EQ(sched_is_safe_resume_pc(kResume), 1);
}

}  // namespace

// The quiet forms of the safe point the interpreter's transfers take, with SR.IEc clear
// (sched_safe_point_quiet) and set (sched_safe_point_enabled_quiet): where one answers, the clock,
// the batch, the delivery state (block PC, last check, counts, gate) and the check counters end as
// the full safe point leaves them; where it declines (the other SR.IEc, an interrupt pending, the
// batch reaching the deadline), nothing changed. The enabled form tells whether its full check
// ran any code (1) or only its marks and counts (2): a due debug poll, an I_STAT change since the
// last check (recorded there) and the idle skipper each make it 1, but the idle skipper after an
// I/O access since its last check makes it 3 (its detector starts again, in the same state the
// full check leaves it).
TEST_F(SafePoint, QuietFormsEndAsTheFullSafePointOrChangeNothing) {
  struct Case {
    const char* name;
    bool enabled_form;
    uint32_t status;
    bool irq_pending;
    bool at_deadline;
    int quiet;  // the answer (the IEc-clear form's true is 1)
    int setup;  // 1: the debug poll due at this check, 2: I_STAT moved (not pending), 3: idle skipper
                // on, 4: idle skipper on and an I/O access since its last check
  };
  const Case cases[] = {
      {"quiet", false, 0x400, false, false, 1, 0},
      {"interrupts enabled", false, 0x401, false, false, 0, 0},
      {"interrupt pending", false, 0x400, true, false, 0, 0},
      {"batch reaches the deadline", false, 0x400, false, true, 0, 0},
      {"enabled, nothing pending", true, 0x401, false, false, 2, 0},
      {"enabled, IM2 clear", true, 0x001, false, false, 2, 0},
      {"enabled form, interrupts disabled", true, 0x400, false, false, 0, 0},
      {"enabled, interrupt pending", true, 0x401, true, false, 0, 0},
      {"enabled, batch reaches the deadline", true, 0x401, false, true, 0, 0},
      {"enabled, the debug poll due", true, 0x401, false, false, 1, 1},
      {"enabled, I_STAT moved", true, 0x401, false, false, 1, 2},
      {"enabled, idle skipper on", true, 0x401, false, false, 1, 3},
      {"enabled, idle skipper on, I/O since", true, 0x401, false, false, 3, 4},
  };
  constexpr uint32_t kPc = 0x80012340;
  idle_skip_configure(0, 0);
  sched_check_events();  // sets the first deadline
  ASSERT_GT(g_sched.deadline, g_sched.base + 64);
  static SchedState sched0, sched1;
  static IrqDeliveryState irq0, irq1;
  for (const Case& c : cases) {
    ctx.cop0[kCop0Status] = c.status;
    g_irq.i_stat = c.irq_pending ? 1 : c.setup == 2 ? 2 : 0;
    g_irq.i_mask = c.irq_pending ? 1 : 0;
    g_irq_delivery.last_istat = c.irq_pending ? 1 : 0;
    g_irq_delivery.check_count = c.setup == 1 ? 16383 : 5;
    // (the detector from its reset state, which the full form below starts from too)
    const auto detector_reset = [&] {
      idle_skip_reset();
      idle_skip_configure(0, 0);
      idle_skip_set_enabled(c.setup >= 3 ? 1 : 0);
      g_bus_counters.io_accesses = c.setup == 4 ? 1 : 0;
    };
    detector_reset();
    g_sched.pending = c.at_deadline ? (uint32_t)(g_sched.deadline - g_sched.base) : 5;
    g_sched.pending_limit = 64;
    std::memcpy(&sched0, &g_sched, sizeof sched0);
    std::memcpy(&irq0, &g_irq_delivery, sizeof irq0);
    const uint32_t checks0 = sched_checks_since_vblank;
    const int quiet = c.enabled_form ? sched_safe_point_enabled_quiet(&ctx, kPc) : sched_safe_point_quiet(&ctx);
    EXPECT_EQ(quiet, c.quiet) << c.name;
    std::memcpy(&sched1, &g_sched, sizeof sched1);
    std::memcpy(&irq1, &g_irq_delivery, sizeof irq1);
    const uint32_t checks1 = sched_checks_since_vblank;
    const uint64_t detector1 = idle_skip_detector_digest();
    if (!quiet) {
      EXPECT_EQ(std::memcmp(&sched1, &sched0, sizeof sched0), 0) << c.name;
      EXPECT_EQ(std::memcmp(&irq1, &irq0, sizeof irq0), 0) << c.name;
      EXPECT_EQ(checks1, checks0) << c.name;
      continue;
    }
    if (c.enabled_form) {
      EXPECT_EQ(g_irq_delivery.block_pc, kPc) << c.name;
    }
    std::memcpy(&g_sched, &sched0, sizeof sched0);
    std::memcpy(&g_irq_delivery, &irq0, sizeof irq0);
    sched_checks_since_vblank = checks0;
    detector_reset();
    if (c.enabled_form) sched_safe_point_at(&ctx, kPc);
    else sched_safe_point(&ctx);
    EXPECT_EQ(idle_skip_detector_digest(), detector1) << c.name;
    EXPECT_EQ(std::memcmp(&g_sched, &sched1, sizeof sched1), 0) << c.name;
    EXPECT_EQ(std::memcmp(&g_irq_delivery, &irq1, sizeof irq1), 0) << c.name;
    EXPECT_EQ(sched_checks_since_vblank, checks1) << c.name;
    EXPECT_EQ(g_sched.pending, 0u);
  }
  idle_skip_set_enabled(0);
  g_bus_counters.io_accesses = 0;
  g_irq.i_stat = g_irq.i_mask = 0;
  ctx.cop0[kCop0Status] = 0;
}

// After the enabled form's 2, a later safe point with only charges in between (as a chain of
// interpreted blocks makes them) ends as the full safe point does when its repeat is taken, at
// another address and with the clock moved; that includes the check just before a due debug poll.
TEST_F(SafePoint, TheEnabledFormsRepeatEndsAsTheFullSafePoint) {
  constexpr uint32_t kPc = 0x80012340, kNext = 0x80012400;
  idle_skip_configure(0, 0);
  sched_check_events();
  ctx.cop0[kCop0Status] = 0x401;
  g_irq.i_stat = g_irq.i_mask = 0;
  static SchedState sched0, sched1;
  static IrqDeliveryState irq0, irq1;
  for (const uint64_t count : {uint64_t(5), uint64_t(16381)}) {
    g_irq_delivery.last_istat = 0;
    g_irq_delivery.check_count = count;
    g_sched.pending = 5;
    g_sched.pending_limit = 64;
    ASSERT_EQ(sched_safe_point_enabled_quiet(&ctx, kPc), 2);
    g_sched.pending = 17;
    g_sched.pending_limit = 64;
    ASSERT_LT(g_sched.base + g_sched.pending, g_sched.deadline);
    ASSERT_FALSE(sched_check_poll_due()) << count;
    std::memcpy(&sched0, &g_sched, sizeof sched0);
    std::memcpy(&irq0, &g_irq_delivery, sizeof irq0);
    const uint32_t checks0 = sched_checks_since_vblank;
    sched_safe_point_enabled_repeat(kNext);
    std::memcpy(&sched1, &g_sched, sizeof sched1);
    std::memcpy(&irq1, &g_irq_delivery, sizeof irq1);
    const uint32_t checks1 = sched_checks_since_vblank;
    EXPECT_EQ(g_irq_delivery.block_pc, kNext);
    std::memcpy(&g_sched, &sched0, sizeof sched0);
    std::memcpy(&g_irq_delivery, &irq0, sizeof irq0);
    sched_checks_since_vblank = checks0;
    sched_safe_point_at(&ctx, kNext);
    EXPECT_EQ(std::memcmp(&g_sched, &sched1, sizeof sched1), 0) << count;
    EXPECT_EQ(std::memcmp(&g_irq_delivery, &irq1, sizeof irq1), 0) << count;
    EXPECT_EQ(sched_checks_since_vblank, checks1) << count;
  }
  // The next check's poll is due: the repeat may not be taken.
  g_irq_delivery.check_count = 16383;
  EXPECT_TRUE(sched_check_poll_due());
  ctx.cop0[kCop0Status] = 0;
}

// The enabled-interrupts quiet safe point leaves the VBlank poll out only while it would do
// nothing: a frame's worth of cycles still raises VBlank there, and SIO0 progress since the last
// poll is still recorded for the VBlank hold-back (and the answer says that code ran).
TEST_F(SafePoint, EnabledQuietFormStillPollsVBlankAndSio) {
  constexpr uint32_t kPc = 0x80012340;
  idle_skip_configure(0, 0);
  sched_check_events();
  ctx.cop0[kCop0Status] = 0x001;  // IEc set, IM2 clear: a raised VBlank is masked, not delivered
  g_irq.i_mask = 1;
  struct Case {
    const char* name;
    bool frame_due;
    uint32_t transfers;
  };
  const Case cases[] = {{"nothing due", false, 0}, {"a frame due", true, 0}, {"SIO0 progress", false, 3}};
  for (const Case& c : cases) {
    g_irq.i_stat = 0;
    g_sched.pending = 5;
    g_sched.pending_limit = 64;
    const uint32_t frame = g_video_timing.cycles_per_frame;
    vblank_set_accumulator(c.frame_due ? frame + 10 : 10);
    g_sio.transfer_count += c.transfers;
    g_irq_delivery.last_istat = 0;
    // 2 only where the poll was left out.
    ASSERT_EQ(sched_safe_point_enabled_quiet(&ctx, kPc), c.frame_due || c.transfers ? 1 : 2) << c.name;
    EXPECT_EQ(g_irq.i_stat & 1, c.frame_due ? 1u : 0u) << c.name;
    EXPECT_EQ(vblank_get_accumulator(), 10u) << c.name;
    EXPECT_EQ(g_vblank_sio_seen, g_sio.transfer_count) << c.name;
  }
  g_irq.i_stat = g_irq.i_mask = 0;
  ctx.cop0[kCop0Status] = 0;
}

// Where the idle skipper is forced off (the determinism self-check here, a netplay session alike),
// the first full safe point still reads its switch, so the quiet forms stand from then on: before,
// the forced answer came without the read, every later safe point took the whole walk and the
// poll-loop fast-forward never ran in a match. The skipper stays off whatever the switch says.
TEST_F(SafePoint, WithTheIdleSkipperForcedOffTheSwitchIsReadAndTheQuietFormsStand) {
  constexpr uint32_t kPc = 0x80012340;
  for (const char* env : {static_cast<const char*>(nullptr), "1", "0"}) {
    SCOPED_TRACE(env ? env : "unset");
    if (env) setenv("PSX_IDLE_SKIP", env, 1);
    else unsetenv("PSX_IDLE_SKIP");
    idle_skip_reset();
    g_rb_selfcheck_state = 1;
    sched_check_events();
    ctx.cop0[kCop0Status] = 0x401;
    g_irq.i_stat = g_irq.i_mask = 0;
    g_irq_delivery.last_istat = 0;
    g_irq_delivery.check_count = 5;
    ASSERT_FALSE(idle_skip_switch_known());
    sched_safe_point_at(&ctx, kPc);
    EXPECT_TRUE(idle_skip_switch_known());
    EXPECT_EQ(idle_skip_enabled(), 0);
    g_sched.pending = 5;
    EXPECT_GE(sched_safe_point_enabled_quiet(&ctx, kPc), 2);
    g_rb_selfcheck_state = 0;
  }
  unsetenv("PSX_IDLE_SKIP");
  idle_skip_reset();
  ctx.cop0[kCop0Status] = 0;
}
