// Tick snapshots on a real machine (the SPU tone program run on it): which ticks the schedule
// keeps, the save only at the true next PC of the safe point, the once-per-match lines, the tick-0
// pad reset, the pin and the agreed range against the dense ring, and the load back to the
// snapshot's own PC.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <set>
#include <string>

#include "clock/sched.h"
#include "core/bus.h"
#include "core/hash.h"
#include "core/cpu_context.h"
#include "core/interp.h"
#include "netplay/rb_digest.h"
#include "netplay/rb_episode.h"
#include "netplay/rb_host.h"
#include "netplay/tvo/snapshot_table.h"
#include "rb_fixture.h"
#include "savestate/state_fixture.h"
#include "support/test_support.h"
#include "spu_sio/pad.h"

namespace {

constexpr uint32_t kRamPc = 0x80010000u;
constexpr uint32_t kRomPc = 0xBFC00100u;

// A safe point that names pc as the guest's next PC (0: one that names none).
void at_safe_point(uint32_t pc) { g_irq_delivery.hint_pc = pc; }

std::set<uint32_t> kept_ticks() {
  std::set<uint32_t> s;
  for (uint32_t t = 0; t < 400; ++t)
    if (snap_table_has(g_rb.table, t)) s.insert(t);
  return s;
}

class Snapshots : public state_test::Machine {
 protected:
  void SetUp() override {
    state_test::Machine::SetUp();
    rb_snap_reset_settings_for_tests();
  }
  void TearDown() override {
    layer.stop();
    at_safe_point(0);
    for (const char* v : {"PSX_NET_SNAP_INTERVAL", "PSX_NET_SNAP_DENSE", "PSX_RB_SNAP_AUDIT"}) unsetenv(v);
    rb_snap_reset_settings_for_tests();
    state_test::Machine::TearDown();
  }
  // Live play of ticks first..last: each tick scheduled and saved at a safe point naming pc.
  void play(uint32_t first, uint32_t last, uint32_t pc = kRamPc) {
    for (uint32_t t = first; t <= last; ++t) {
      layer.tick(t);
      at_safe_point(t == 0 ? kRomPc : pc);
      rb_snap_schedule(t);
      rb_snap_save(&ctx, rb_true_next_pc());
    }
  }
  rb_test::Layer layer;
};

TEST_F(Snapshots, StartPrintsTheRingAndStopClearsIt) {
  testing::internal::CaptureStderr();
  ASSERT_TRUE(layer.start(&ctx));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("corvael: rb snap ring ready depth=40 snap_interval=16 tip_dense=16\n"), std::string::npos) << err;
  EXPECT_EQ(snap_table_capacity(g_rb.table), 40u);
  layer.stop();
  EXPECT_FALSE(rb_started());
  EXPECT_EQ(g_rb.table, nullptr);
  EXPECT_FALSE(g_rb.attached);
}

TEST_F(Snapshots, ScheduleKeepsIntervalTicksAndTheLastDenseOnes) {
  struct Case {
    const char* interval;  // null: unset
    const char* dense;
    std::set<uint32_t> kept;  // after live ticks 0..80
  };
  const std::set<uint32_t> grid = {0, 16, 32, 48, 64, 80};
  std::set<uint32_t> dense8 = grid, dense16 = grid;
  for (uint32_t t = 72; t <= 79; ++t) dense8.insert(t);
  for (uint32_t t = 63; t <= 79; ++t) dense16.insert(t);  // the last 16 off the interval
  std::set<uint32_t> every;
  for (uint32_t t = 41; t <= 80; ++t) every.insert(t);  // 40 entries: the lowest go first
  const Case cases[] = {
      {nullptr, nullptr, dense16},
      {nullptr, "25", dense16},  // out of range: the default 16
      {nullptr, "8", dense8},
      {nullptr, "0", grid},
      {"0", nullptr, dense16},  // out of range: the default 16
      {"33", nullptr, dense16},
      {"1", nullptr, every},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("interval=") + (c.interval ? c.interval : "-") + " dense=" + (c.dense ? c.dense : "-"));
    if (c.interval) setenv("PSX_NET_SNAP_INTERVAL", c.interval, 1);
    else unsetenv("PSX_NET_SNAP_INTERVAL");
    if (c.dense) setenv("PSX_NET_SNAP_DENSE", c.dense, 1);
    else unsetenv("PSX_NET_SNAP_DENSE");
    rb_snap_reset_settings_for_tests();
    testing::internal::CaptureStderr();
    ASSERT_TRUE(layer.start(&ctx));
    play(0, 80);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(kept_ticks(), c.kept);
    layer.stop();
  }
}

TEST_F(Snapshots, HighWaterMarkOutsideReplayAndEveryTickInReplay) {
  testing::internal::CaptureStderr();
  ASSERT_TRUE(layer.start(&ctx));
  g_rb.snap_high = 50;
  play(40, 50);
  EXPECT_TRUE(kept_ticks().empty()) << "ticks at or below the high-water mark are not saved again";
  play(51, 52);
  EXPECT_EQ(kept_ticks(), (std::set<uint32_t>{51, 52}));
  // A replay without sealed rows (every later input a guess) saves every tick it passes, off the
  // interval and below the mark alike, and raises it.
  tvo_engine_set_phase(g_rb_session, kRbReplay);
  play(43, 47);
  testing::internal::GetCapturedStderr();
  for (uint32_t t = 43; t <= 47; ++t) EXPECT_TRUE(snap_table_has(g_rb.table, t)) << t;
  EXPECT_EQ(g_rb.snap_high, 50u) << "the mark only rises";
  play(53, 54);
  EXPECT_EQ(g_rb.snap_high, 54u);
}

// An episode's replay saves only the re-run ticks a later rollback may load: the grid tick, the
// ticks before a guessed input of the peer, the target, and a tick eviction keeps (the agreed
// range). The other re-run ticks are not saved, and what the run before the repair left there is
// dropped, so that no later load finds the stale state.
TEST_F(Snapshots, AReplaySavesTheTicksALaterRollbackMayLoadAndDropsTheStaleOthers) {
  setenv("PSX_NET_SNAP_DENSE", "8", 1);
  rb_snap_reset_settings_for_tests();
  testing::internal::CaptureStderr();
  ASSERT_TRUE(layer.start(&ctx));
  play(80, 100);  // live: 80, 96 and the last 8 (93..100)
  ASSERT_TRUE(snap_table_has(g_rb.table, 95));
  g_rb.agreed_valid = true;
  g_rb.agreed_low = g_rb.agreed_tick = 94;
  constexpr uint32_t kLoad = 90, kTarget = 104, kFirstGuess = 101;
  RbSession* s = g_rb_session;
  const RbBeginRecord r{8, kLoad + 1, kLoad, kTarget, -1, 1, 0, 0};
  tvo_engine_begin(s, &r);
  tvo_engine_open_window(s, kLoad, kTarget);
  InputRecord rows[kTarget - kLoad + 1] = {};
  for (int seat = 0; seat < 2; ++seat) {
    for (uint32_t k = 0; k <= kTarget - kLoad; ++k) {
      rows[k] = InputRecord{};
      rows[k].tick = kLoad + k;
      rows[k].buttons = 0xFFFF;
      rows[k].present = 1;
      rows[k].predicted = seat == 1 && kLoad + k >= kFirstGuess ? 1 : 0;
    }
    ASSERT_TRUE(tvo_engine_apply_seal_rows(s, 8, kLoad, kTarget, seat, 0, rows, kTarget - kLoad + 1));
  }
  tvo_engine_set_phase(s, kRbReplay);
  play(kLoad + 1, kTarget);
  testing::internal::GetCapturedStderr();
  std::set<uint32_t> want = {80, 94, 96};
  for (uint32_t t = kFirstGuess - 1; t <= kTarget; ++t) want.insert(t);
  EXPECT_EQ(kept_ticks(), want);
  EXPECT_FALSE(rb_rerun_snap_needed(95));
  EXPECT_TRUE(rb_rerun_snap_needed(96));
}

TEST_F(Snapshots, ResumePcTest) {
  struct Case {
    uint32_t pc;
    bool loose, strict;
  };
  const Case cases[] = {
      {0xBFC00000u, true, true},   {0xBFC00100u, true, true},    {0xBFC00180u, false, false},  // BEV vector
      {0x80000080u, false, false}, {0x80000000u, false, false},  {0x80000048u, false, false},  // sentinel
      {0x800005ACu, true, false},  {0x80010000u, true, false},   {0xA0010000u, true, false},
      {0x80010002u, false, false}, {0x80200000u, false, false},  {0u, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rb_resume_pc_ok(c.pc, false), c.loose) << std::hex << c.pc;
    EXPECT_EQ(rb_resume_pc_ok(c.pc, true), c.strict) << std::hex << c.pc;
  }
}

TEST_F(Snapshots, SavesOnlyAtTheTrueNextPc) {
  testing::internal::CaptureStderr();
  ASSERT_TRUE(layer.start(&ctx));
  play(0, 15);
  layer.tick(16);
  rb_snap_schedule(16);
  // A safe point naming no next PC, or an address other than the one the guest continues at:
  // nothing is saved, whatever the context, the return address or the last block say.
  ctx.gpr[31] = kRamPc + 0x40;
  at_safe_point(0);
  rb_snap_save(&ctx, 0);
  at_safe_point(kRamPc + 8);
  rb_snap_save(&ctx, kRamPc + 0x40);
  EXPECT_FALSE(snap_table_has(g_rb.table, 16));
  EXPECT_TRUE(g_rb.save_pending);
  // Inside an interrupt handler no address is the guest's next PC.
  g_irq_delivery.handler_active = 1;
  rb_snap_save(&ctx, kRamPc + 8);
  g_irq_delivery.handler_active = 0;
  EXPECT_FALSE(snap_table_has(g_rb.table, 16));
  // Nor while a hold keeps interrupts back.
  sched_hold_interrupts();
  rb_snap_save(&ctx, rb_true_next_pc());
  sched_release_interrupts();
  EXPECT_FALSE(snap_table_has(g_rb.table, 16));
  // The next safe point that names it saves there, with that PC in the image.
  rb_snap_save(&ctx, kRamPc + 8);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(snap_table_has(g_rb.table, 16));
  EXPECT_FALSE(g_rb.save_pending);
  EXPECT_EQ(g_rb.sticky_pc, kRamPc + 8);
  // One DEFERRED line until the save succeeded, one "save ok" line per match.
  size_t n = 0;
  for (size_t at = err.find("rb snap save DEFERRED tick=16"); at != std::string::npos;
       at = err.find("rb snap save DEFERRED tick=16", at + 1))
    ++n;
  EXPECT_EQ(n, 1u) << err;
  EXPECT_NE(err.find("corvael: rb snap save ok tick=0 pc=0xbfc00100 interval=16 (count=1)"), std::string::npos) << err;
  EXPECT_EQ(err.find("save ok tick=16"), std::string::npos);

  uint64_t size = 0;
  const uint8_t* blob = static_cast<const uint8_t*>(snap_table_find(g_rb.table, 16, &size));
  CpuContext loaded = ctx;
  const uint32_t live_pc = ctx.pc;
  ASSERT_EQ(savestate_apply(blob, size_t(size), layer.bios, layer.entry, &loaded), 1);
  EXPECT_EQ(loaded.pc, kRamPc + 8);
  EXPECT_EQ(ctx.pc, live_pc) << "the live context is not changed by a save";
}

TEST_F(Snapshots, StaleRequestIsDroppedWithOneLinePerMatch) {
  testing::internal::CaptureStderr();
  ASSERT_TRUE(layer.start(&ctx));
  play(0, 3);
  for (uint32_t t : {5u, 7u}) {  // interval 1 would not matter: off-interval ticks go dense
    layer.tick(t);
    rb_snap_schedule(t);
    at_safe_point(0);
    rb_snap_save(&ctx, 0);   // deferred
    layer.tick(t + 1);       // the tick passes
    rb_snap_save(&ctx, 0);
    EXPECT_FALSE(g_rb.save_pending) << t;
    EXPECT_FALSE(snap_table_has(g_rb.table, t)) << t;
  }
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("corvael: rb snap save DROP tick=5 \xE2\x80\x94 sim advanced to 6 before a dispatchable PC "
                     "(stale defer)\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("DROP tick=7"), std::string::npos) << "once per match";
}

TEST_F(Snapshots, TickZeroResetsThePadsAndTakesOnlyABiosPc) {
  testing::internal::CaptureStderr();
  layer.seats = 3;
  ASSERT_TRUE(layer.start(&ctx));
  pad_reset_ports(2);
  pad_set_buttons(0, 0x1234);
  pad_set_connected(2, 0);
  layer.tick(0);
  rb_snap_schedule(0);
  at_safe_point(kRamPc);  // a RAM PC is no resume point at tick 0
  rb_snap_save(&ctx, kRamPc);
  EXPECT_FALSE(snap_table_has(g_rb.table, 0));
  EXPECT_EQ(g_pad.port[0].buttons, 0x1234);
  at_safe_point(kRomPc);
  rb_snap_save(&ctx, kRomPc);
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(snap_table_has(g_rb.table, 0));
  EXPECT_EQ(g_pad.port[0].buttons, 0xFFFF) << "the match's pads, reset before the tick-0 snapshot";
  EXPECT_TRUE(pad_is_connected(2)) << "three seats: three ports";
}

TEST_F(Snapshots, DenseRingNeverDropsThePinOrTheAgreedRange) {
  testing::internal::CaptureStderr();
  ASSERT_TRUE(layer.start(&ctx));
  play(0, 20);
  rb_pin_from_table(17);
  g_rb.agreed_valid = true;
  g_rb.agreed_low = 18;
  g_rb.agreed_tick = 19;
  play(21, 60);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("corvael: rb baseline pinned tick=17 bytes="), std::string::npos);
  const std::set<uint32_t> kept = kept_ticks();
  for (uint32_t t : {17u, 18u, 19u}) EXPECT_EQ(kept.count(t), 1u) << t;
  EXPECT_EQ(kept.count(20), 0u) << "an unprotected off-interval tick ages out";
  // The pinned tick is not saved a second time.
  const void* before = snap_table_find(g_rb.table, 17, nullptr);
  layer.tick(17);
  rb_snap_schedule(17);
  EXPECT_FALSE(g_rb.save_pending);
  EXPECT_EQ(snap_table_find(g_rb.table, 17, nullptr), before);
}

TEST_F(Snapshots, LoadResumesAtTheSnapshotsOwnPc) {
  testing::internal::CaptureStderr();
  ASSERT_TRUE(layer.start(&ctx));
  play(0, 16, kRamPc + 0x20);
  CpuContext zero;
  rb_ctx_copy_zero_pc(&zero, &ctx);
  const uint32_t at16 = rb_digest(&zero);
  // The tick's final digest, as a replay's last tick records it: with the PC the guest goes on at.
  // The snapshot loaded back is that state (no stale line).
  CpuContext next = ctx;
  next.pc = rb_true_next_pc();
  const uint32_t fin16 = rb_digest(&next);
  // The machine moves on; the engine asks for tick 16 back.
  bus_ram_base()[0x1234] ^= 0xFF;
  ctx.gpr[4] ^= 0x5A5A;
  ctx.pc = kRamPc + 0x400;
  g_rb.fin_valid = true;
  g_rb.fin_tick = 16;
  g_rb.fin_core = fin16;
  g_rb_session->callbacks.load_request(nullptr, 16);
  EXPECT_TRUE(rb_snap_busy());
  rb_snap_load(&ctx);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(ctx.pc, kRamPc + 0x20);
  rb_ctx_copy_zero_pc(&zero, &ctx);
  EXPECT_EQ(rb_digest(&zero), at16);
  EXPECT_EQ(err.find("SNAP-STALE"), std::string::npos) << err;
  EXPECT_NE(err.find("corvael: rb snap applied tick=16 pc=0x80010020 (resume deferred)"), std::string::npos) << err;
  EXPECT_TRUE(g_rb.resume_pending);
  EXPECT_EQ(g_rb.resume_pc, kRamPc + 0x20);
  EXPECT_TRUE(g_rb.pin_valid);
  EXPECT_EQ(g_rb.pin_tick, 16u);
  EXPECT_FALSE(g_rb.load_pending);
}

// A realign is taken at a safe point only where its resume follows at once. While an episode that
// is not replaying stands open (its own load's resume waits for its replay), the realign's load
// waits and the machine runs on as it was; once the episode has ended, or while it replays, the
// same safe point takes it and the guest resumes at the snapshot's own PC.
TEST_F(Snapshots, ARealignWaitsForAnOpenEpisodeThatIsNotReplaying) {
  struct Case {
    uint32_t phase;
    bool taken;
  };
  const Case cases[] = {{kRbSealing, false}, {kRbBaseline, false}, {kRbVerify, false},
                        {kRbTipHold, false}, {kRbReplay, true},    {kRbIdle, true}};
  testing::internal::CaptureStderr();
  ASSERT_TRUE(layer.start(&ctx));
  play(0, 16, kRamPc + 0x20);
  ASSERT_TRUE(snap_table_has(g_rb.table, 16));
  for (const Case& c : cases) {
    // The machine moves on past the snapshot.
    bus_ram_base()[0x1234] ^= 0xFF;
    ctx.pc = kRamPc + 0x400;
    const uint32_t ram = crc32_buffer(bus_ram_base(), bus_ram_size());
    tvo_engine_set_phase(g_rb_session, c.phase);
    rb_realign_queue(16, "test");
    at_safe_point(kRamPc + 0x400);
    rb_snap_save_at(&ctx, rb_true_next_pc());
    if (!c.taken) {
      EXPECT_EQ(ctx.pc, kRamPc + 0x400) << c.phase;
      EXPECT_EQ(crc32_buffer(bus_ram_base(), bus_ram_size()), ram) << c.phase;
      EXPECT_TRUE(g_rb.realign_load && g_rb.load_pending) << c.phase << ": the realign stays queued";
      EXPECT_FALSE(g_rb.resume_pending) << c.phase;
      // The episode ends (the phase an abort or a commit leaves): the next safe point takes it.
      tvo_engine_set_phase(g_rb_session, kRbIdle);
      rb_snap_save_at(&ctx, rb_true_next_pc());
    }
    EXPECT_EQ(ctx.pc, kRamPc + 0x20) << c.phase;
    EXPECT_NE(crc32_buffer(bus_ram_base(), bus_ram_size()), ram) << c.phase;
    EXPECT_FALSE(g_rb.realign_load || g_rb.load_pending) << c.phase;
    EXPECT_TRUE(g_rb.resume_pending) << c.phase;
    EXPECT_EQ(g_rb.resume_pc, kRamPc + 0x20) << c.phase;
    EXPECT_TRUE(rb_resume_now()) << c.phase << ": the resume is made at once";
    g_rb.resume_pending = false;
  }
  const std::string err = testing::internal::GetCapturedStderr();
  size_t applied = 0;
  for (size_t at = err.find("rb realign applied tick=16 pc=0x80010020"); at != std::string::npos;
       at = err.find("rb realign applied tick=16 pc=0x80010020", at + 1))
    ++applied;
  EXPECT_EQ(applied, std::size(cases)) << err;
  size_t waits = 0;
  for (size_t at = err.find("corvael: rb realign tick=16 waits for the open episode"); at != std::string::npos;
       at = err.find("corvael: rb realign tick=16 waits for the open episode", at + 1))
    ++waits;
  EXPECT_EQ(waits, 4u) << "one line for each realign that waited" << err;
}

TEST_F(Snapshots, SnapshotWithoutAResumablePcIsRefusedAndChangesNothing) {
  testing::internal::CaptureStderr();
  ASSERT_TRUE(layer.start(&ctx));
  play(0, 1);
  // A stored image whose PC is the exception vector (a blob from elsewhere): it is never rewritten
  // to some other address; the load is refused and the machine stays as it was.
  CpuContext bad = ctx;
  bad.pc = 0x80000080u;
  uint8_t* blob = nullptr;
  size_t size = 0;
  ASSERT_EQ(savestate_save_raw_blob(&bad, layer.bios, layer.entry, &blob, &size), 1);
  ASSERT_TRUE(snap_table_store(g_rb.table, 2, blob, size));
  bus_ram_base()[0x2000] ^= 0x77;
  const uint32_t ram = crc32_buffer(bus_ram_base(), bus_ram_size());
  const uint32_t pc = ctx.pc;
  ASSERT_NE(snap_table_find(g_rb.table, 1, nullptr), nullptr);  // the find buffer at its size
  const uint64_t held = snap_table_bytes(g_rb.table);
  g_rb_session->callbacks.load_request(nullptr, 2);
  rb_snap_load(&ctx);
  // A tick the table does not hold fails the same way.
  g_rb_session->callbacks.load_request(nullptr, 3);
  rb_snap_load(&ctx);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("loaded snap tick=2 has no safe resume pc (snap=0x80000080)"), std::string::npos) << err;
  EXPECT_NE(err.find("corvael: rb snap load FAILED tick=3 (pin=0 has=0 count="), std::string::npos) << err;
  EXPECT_EQ(ctx.pc, pc);
  EXPECT_EQ(crc32_buffer(bus_ram_base(), bus_ram_size()), ram);
  EXPECT_EQ(snap_table_bytes(g_rb.table), held) << "the way back kept as pages is given back";
  EXPECT_FALSE(g_rb.resume_pending);
  EXPECT_FALSE(g_rb.load_pending);
}

TEST_F(Snapshots, AuditWritesOneLinePerSnapshot) {
  corvael_test::TempDir dir;
  setenv("PSX_RB_SNAP_AUDIT", dir.path().c_str(), 1);
  rb_snap_reset_settings_for_tests();
  testing::internal::CaptureStderr();
  ASSERT_TRUE(layer.start(&ctx));
  play(0, 1);
  const uint8_t junk[64] = {1, 2, 3};
  rb_snap_audit(9, junk, sizeof junk);  // no chain of sections: nothing written
  testing::internal::GetCapturedStderr();
  rb_snap_reset_settings_for_tests();  // closes the file
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(corvael_test::read_file(dir.file("snap-audit-p-1.txt"), bytes));
  const std::string text(bytes.begin(), bytes.end());
  ASSERT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
  EXPECT_EQ(text.rfind("L 0 1:", 0), 0u) << text.substr(0, 80);
  EXPECT_NE(text.find("\nL 1 1:"), std::string::npos);
  EXPECT_NE(text.find(" a:"), std::string::npos) << "sound RAM's section, its CRC without the bytes";
}

}  // namespace
