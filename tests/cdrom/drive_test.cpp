// Drive registers, interrupts, queue, lid, read timing, held sectors and the data FIFO, driven
// through the ports with the clock advanced by the scheduler's catch-up.
#include <algorithm>
#include <cstring>

#include "drive_test_util.h"

using namespace drive_test;

namespace {

std::vector<uint8_t> image_user(const char* disc, uint32_t lba) {
  DiscImage img;
  disc_image_init(&img);
  std::vector<uint8_t> out(2048);
  EXPECT_TRUE(disc_image_open(&img, fixture(disc)));
  EXPECT_TRUE(disc_image_read_user(&img, lba, out.data()));
  disc_image_destroy(&img);
  return out;
}

std::vector<uint8_t> read_fifo(int n) {
  std::vector<uint8_t> out;
  for (int i = 0; i < n; ++i) out.push_back(cd_r(2));
  return out;
}

// Setloc LBA 16 + n, Setmode, ReadN (its INT3 acknowledged); returns the cycle of the ReadN.
// Starts a read and returns when the head is on the target: the command's cycle, and for a far
// Setloc (a fresh drive counts from 00:00:00) the seek's travel.
uint64_t start_read(uint8_t mode, uint8_t frame = 0x16, uint32_t* travel_out = nullptr) {
  exec(0x0E, {mode});
  exec(0x02, {0x00, 0x02, frame});
  const int32_t divisor = g_cdrom.speed_divisor;
  const uint32_t travel = divisor > 0 ? cdrom_seek_travel(g_cdrom.far_seek) / uint32_t(divisor) : 0;
  if (travel_out) *travel_out = travel;
  command(0x06);
  const uint64_t t = sched_now() + travel;
  settle();
  EXPECT_EQ(irq_flag(), 3);
  ack();
  return t;
}

// Cycles from writing a command to the drive's interrupt line (measured in steps of 250).
uint64_t cycles_to_irq(uint8_t cmd, const std::vector<uint8_t>& params = {}) {
  g_irq.i_stat = 0;
  cd_w(0, 0);
  for (uint8_t p : params) cd_w(2, p);
  cd_w(1, cmd);
  const uint64_t t0 = sched_now();
  for (int i = 0; i < 1000 && !(g_irq.i_stat & 4); ++i) run(250);
  return sched_now() - t0;
}

}  // namespace

TEST_F(DriveTest, ResetStateAndStatusRegister) {
  EXPECT_EQ(g_cdrom.stat, 0x02);
  EXPECT_EQ(g_cdrom.irq_enable, 0x1F);
  EXPECT_EQ(cd_r(0) & 0x18, 0x18);  // parameter FIFO empty, not full
  cd_w(0, 0);
  for (int i = 0; i < 17; ++i) cd_w(2, uint8_t(i));
  EXPECT_EQ(g_cdrom.param_count, 16);
  EXPECT_EQ(cd_r(0) & 0x18, 0);
  cd_w(0, 1);
  cd_w(3, 0x40);  // acknowledge with no flag bits empties the parameter FIFO only
  cd_w(0, 0);
  EXPECT_EQ(g_cdrom.param_count, 0);
}

// The controller takes its time over a command: while it works the drive is busy and shows
// neither flag nor response bytes, and an acknowledge has nothing to clear; then the response
// shows and the interrupt line follows 5,000 cycles later, once.
TEST_F(DriveTest, FirstResponseAfterProcessingThenTheLineFiveThousandCyclesLaterOnce) {
  g_irq.i_stat = 0;
  command(0x01);
  const uint64_t t0 = sched_now();
  EXPECT_EQ(irq_flag(), 0);
  EXPECT_EQ(cd_r(0) & 0xA0, 0x80);  // busy, response FIFO empty
  EXPECT_EQ(cd_r(1), 0x00);
  ack();
  settle();
  EXPECT_EQ(irq_flag(), 3);
  EXPECT_EQ(cd_r(0) & 0xA0, 0x20);
  run(4999);
  EXPECT_EQ(g_irq.i_stat & 4, 0u);
  run(1);
  EXPECT_EQ(g_irq.i_stat & 4, 4u);
  EXPECT_GE(sched_now() - t0, 24000u);
  g_irq.i_stat = 0;
  run(20000);
  EXPECT_EQ(g_irq.i_stat & 4, 0u);  // once per response
  // A masked response sets the flag (0xE3 at index 1) but never raises the line.
  ack();
  cd_w(0, 1);
  cd_w(2, 0x00);
  command(0x01);
  settle();
  cd_w(0, 1);
  EXPECT_EQ(cd_r(3), 0xE3);
  run(10000);
  EXPECT_EQ(g_irq.i_stat & 4, 0u);
  // The one-byte response reads once, then zeros.
  EXPECT_EQ(cd_r(1), 0x02);
  EXPECT_EQ(cd_r(1), 0x00);
}

// First response delays, command write to interrupt line, as consoles measure them: about
// 24,000-50,000 cycles for most commands (shorter with the motor stopped), 34,000-50,000 for
// Setloc and ReadN, 28,000 for Pause, 69,000-94,000 for Init.
TEST_F(DriveTest, FirstResponseDelaysPerCommand) {
  const struct {
    uint8_t cmd;
    std::vector<uint8_t> params;
    uint64_t lo, hi;
  } cases[] = {
      {0x01, {}, 24000, 50000},           {0x0B, {}, 24000, 50000},
      {0x0C, {}, 24000, 50000},           {0x0E, {0x80}, 24000, 50000},
      {0x02, {0x00, 0x02, 0x16}, 34000, 50000}, {0x06, {}, 34000, 50000},
      {0x09, {}, 28000, 28250},           {0x0A, {}, 69000, 94000},
  };
  for (const auto& c : cases) {
    const uint64_t t = cycles_to_irq(c.cmd, c.params);
    EXPECT_GE(t, c.lo) << int(c.cmd);
    EXPECT_LE(t, c.hi) << int(c.cmd);
    ack();
    wait_flag(200000);  // a completion response, if any
    ack();
  }
  // With the motor stopped the controller answers sooner, still after 24,000 cycles.
  exec(0x08);
  wait_flag(40000000, 4096);  // the brakes take most of a second
  ack();
  ASSERT_EQ(g_cdrom.stat & 0x02, 0);
  const uint64_t idle = cycles_to_irq(0x01);
  ack();
  const uint64_t spinning = cycles_to_irq(0x01);  // the first GetStat reported the motor on
  EXPECT_GE(idle, 24000u);
  EXPECT_LT(idle, spinning);
}

// Stop's second response waits for the brakes: from its first response's interrupt to the
// second's the console takes 0C3BC41h-0DA554Dh cycles from single speed, 184476Bh-192B306h from
// double speed and 1CE8h-1EEFh with the motor already off; the motor bit goes with it.
TEST_F(DriveTest, StopAnswersWhenTheDiscHasStopped) {
  const struct {
    uint8_t mode;
    bool stopped_first;
    uint64_t lo, hi;
  } cases[] = {{0x00, false, 0x0C3BC41, 0x0DA554D},
               {0x80, false, 0x184476B, 0x192B306},
               {0x00, true, 0x1CE8, 0x1EEF}};
  for (const auto& c : cases) {
    mount(fixture("disc.cue").c_str());
    exec(0x0E, {c.mode});
    if (c.stopped_first) {
      exec(0x08);
      ASSERT_EQ(wait_flag(40000000, 4096), 2);
      ack();
    }
    command(0x08);
    ASSERT_EQ(wait_flag(100000), 3);
    const uint64_t first = sched_now();
    EXPECT_EQ(response(), (std::vector<uint8_t>{uint8_t(c.stopped_first ? 0x00 : 0x02)}));
    ack();
    ASSERT_EQ(wait_flag(40000000, 64), 2) << int(c.mode);
    EXPECT_GE(sched_now() - first, c.lo) << int(c.mode) << " " << c.stopped_first;
    EXPECT_LE(sched_now() - first, c.hi) << int(c.mode) << " " << c.stopped_first;
    EXPECT_EQ(response(), (std::vector<uint8_t>{0x00}));
    ack();
  }
  // A command before that cancels the second response and finds the motor still on.
  mount(fixture("disc.cue").c_str());
  exec(0x08);
  run(1000000);
  EXPECT_EQ(exec(0x0B), (std::vector<uint8_t>{0x02}));  // Mute answers the status as it is
  run(30000000);
  EXPECT_EQ(irq_flag(), 0);
}

TEST_F(DriveTest, CommandWhileUnacknowledgedIsQueued) {
  command(0x01);
  command(0x0F);                 // replaced by the next one
  command(0x19, {0x20});
  EXPECT_EQ(cd_r(0) & 0x80, 0x80);
  settle();
  ack();                         // runs the queued Test, which the controller then processes
  EXPECT_EQ(cd_r(0) & 0x80, 0x80);
  settle();
  EXPECT_EQ(cd_r(0) & 0x80, 0);
  EXPECT_EQ(irq_flag(), 3);
  EXPECT_EQ(response(), (std::vector<uint8_t>{0x94, 0x09, 0x19, 0xC0}));
}

TEST_F(DriveTest, SetlocChecksAndSeekDelays) {
  exec(0x02, {0x00, 0x02, 0x00});
  EXPECT_EQ(g_cdrom.setloc_lba, 0);
  uint8_t irq = 0;
  EXPECT_EQ(exec(0x02, {0x00, 0x02, 0x75}, &irq), (std::vector<uint8_t>{0x03, 0x10}));
  EXPECT_EQ(irq, 5);
  EXPECT_EQ(g_cdrom.setloc_lba, 0);
  exec(0x02, {0x00, 0x03});  // two bytes: acknowledged, nothing changes
  EXPECT_EQ(g_cdrom.setloc_lba, 0);
  EXPECT_EQ(exec(0x1C, {}, &irq), (std::vector<uint8_t>{0x03, 0x40}));  // invalid command
  EXPECT_EQ(irq, 5);

  // 16 sectors away is a near seek (2,048 cycles, due before the first response shows: the
  // completion comes 1,000 cycles after its acknowledge, never inside it), 17 a far one
  // (1,806,336 cycles, more the farther it goes). From a spinning idle drive the
  // first response is the status before the seek (0x02). The drive then stays on the target,
  // idle: stat 0x02, and GetlocL answers the target's header (minute, second, frame, mode 2).
  struct Case {
    uint8_t frame;
    uint32_t delay;
  } cases[] = {{0x16, 2048}, {0x33, 1806336}};
  for (const Case& c : cases) {
    exec(0x02, {0x00, 0x02, c.frame});
    command(0x15);
    const uint64_t t0 = sched_now();
    settle();
    EXPECT_EQ(response(), (std::vector<uint8_t>{0x02}));
    ack();
    EXPECT_EQ(irq_flag(), 0) << int(c.frame);
    const uint64_t due = std::max<uint64_t>(t0 + c.delay, sched_now() + kCdAckToNextResponse);
    run(due - 1 - sched_now());
    EXPECT_EQ(irq_flag(), 0) << int(c.frame);
    run(1);
    EXPECT_EQ(irq_flag(), 2) << int(c.frame);
    EXPECT_EQ(response(), (std::vector<uint8_t>{0x02}));
    ack();
    EXPECT_EQ(exec(0x01), (std::vector<uint8_t>{0x02}));
    const std::vector<uint8_t> header = exec(0x10, {}, &irq);
    EXPECT_EQ(irq, 3);
    ASSERT_EQ(header.size(), 8u);
    EXPECT_EQ(std::vector<uint8_t>(header.begin(), header.begin() + 4),
              (std::vector<uint8_t>{0x00, 0x02, c.frame, 0x02}));
    EXPECT_EQ(g_cdrom.stat, 0x02);
  }
  // At double speed the newest header is three sectors short of the target, yet the next seek
  // is measured from the target: 16 sectors on is still a near one (19 from that header).
  exec(0x0E, {0x80});
  exec(0x02, {0x00, 0x02, 0x30});
  exec(0x15);
  ASSERT_EQ(wait_flag(4000000), 2);
  ack();
  const std::vector<uint8_t> behind = exec(0x10);
  ASSERT_EQ(behind.size(), 8u);
  EXPECT_EQ(std::vector<uint8_t>(behind.begin(), behind.begin() + 4),
            (std::vector<uint8_t>{0x00, 0x02, 0x27, 0x02}));
  exec(0x02, {0x00, 0x02, 0x46});
  command(0x15);
  EXPECT_EQ(g_cdrom.second_due - sched_now(), 2048u);
  settle();
  ack();
  ASSERT_EQ(wait_flag(4000000), 2);
  ack();
  // Init answers as usual and sets the mode to 0x20.
  exec(0x0E, {0x80});
  exec(0x0A);
  wait_flag(200000);
  ack();
  EXPECT_EQ(exec(0x0F), (std::vector<uint8_t>{0x02, 0x20, 0x00, 0x00, 0x00}));
}

TEST_F(DriveTest, ReadTimingAtBothSpeeds) {
  struct Case {
    uint8_t mode;
    uint32_t first, period;
  } cases[] = {{0x80, 451584, 225792}, {0x00, 903168, 451584}};
  for (const Case& c : cases) {
    const uint64_t t0 = start_read(c.mode);
    g_irq.i_stat = 0;
    run(t0 + c.first - 1 - sched_now());
    EXPECT_EQ(irq_flag(), 0);
    run(1);
    EXPECT_EQ(irq_flag(), 1);
    EXPECT_EQ(sched_now() - t0, c.first);
    run(4999);
    EXPECT_EQ(g_irq.i_stat & 4, 0u);
    run(1);
    EXPECT_EQ(g_irq.i_stat & 4, 4u);
    ack();
    run(c.period - 5000 - 1);
    EXPECT_EQ(irq_flag(), 0);
    run(1);
    EXPECT_EQ(irq_flag(), 1);
    ack();
    EXPECT_EQ(g_cdrom.current_lba, 17);
    exec(0x09);
    wait_flag(4000000, 4096);
    ack();
  }
}

TEST_F(DriveTest, UnacknowledgedSectorIsHeldThenDeliveredAfterTheAck) {
  start_read(0x80, 0x20);  // LBA 20
  run(451584);
  EXPECT_EQ(irq_flag(), 1);  // sector 20, left unacknowledged
  run(225792);
  EXPECT_EQ(g_cdrom.held, 1);
  EXPECT_EQ(g_cdrom.held_count, 1u);
  EXPECT_EQ(g_cdrom.held_dropped, 0u);
  run(225792);
  EXPECT_EQ(g_cdrom.held_count, 2u);
  EXPECT_EQ(g_cdrom.held_dropped, 1u);  // sector 21 replaced by 22
  ack();
  EXPECT_EQ(irq_flag(), 0);
  run(499);
  EXPECT_EQ(irq_flag(), 0);
  run(1);
  EXPECT_EQ(irq_flag(), 1);
  EXPECT_EQ(g_cdrom.held, 0);
  cd_w(0, 0);
  cd_w(3, 0x80);
  EXPECT_EQ(cd_r(0) & 0x40, 0x40);
  EXPECT_EQ(read_fifo(2048), image_user("disc.cue", 22));
  EXPECT_EQ(cd_r(0) & 0x40, 0);
  EXPECT_EQ(cd_r(2), 0);  // nothing left
}

TEST_F(DriveTest, LidOpenErrorAndAutomaticClose) {
  cdrom_open_lid();
  const uint64_t t0 = sched_now();
  EXPECT_EQ(irq_flag(), 5);
  EXPECT_EQ(response(), (std::vector<uint8_t>{0x11, 0x08}));
  ack();
  EXPECT_FALSE(cdrom_disc_present());
  uint8_t irq = 0;
  EXPECT_EQ(exec(0x06, {}, &irq), (std::vector<uint8_t>{0x11}));  // ReadN without a disc
  EXPECT_EQ(irq, 5);
  run(kCdLidOpenCycles - (sched_now() - t0) - 1);
  EXPECT_EQ(g_cdrom.lid_open, 1);
  run(1);
  EXPECT_EQ(g_cdrom.lid_open, 0);
  EXPECT_EQ(g_cdrom.stat, 0x12);
  EXPECT_EQ(exec(0x01), (std::vector<uint8_t>{0x12}));
  EXPECT_EQ(g_cdrom.stat, 0x02);

  // Opened while an INT3 waits: the error follows the acknowledge at once.
  command(0x01);
  settle();
  cdrom_open_lid();
  EXPECT_EQ(irq_flag(), 3);
  g_irq.i_stat = 0;
  ack();
  EXPECT_EQ(irq_flag(), 5);
  EXPECT_EQ(response(), (std::vector<uint8_t>{0x11, 0x08}));
  run(5000);
  EXPECT_EQ(g_irq.i_stat & 4, 4u);
}

TEST_F(DriveTest, CookedImageIn2340ModeGivesHeaderedSectorsAndDmaLengths) {
  mount(fixture("disc.iso").c_str());
  exec(0x0E, {0xA0});
  EXPECT_EQ(cdrom_dma_length_words(), 585u);
  start_read(0xA0, 0x16);
  run(451584);
  EXPECT_EQ(irq_flag(), 1);
  ack();
  cd_w(0, 0);
  cd_w(3, 0x80);
  EXPECT_EQ(g_cdrom.fifo.size, 2060);
  EXPECT_EQ(cdrom_dma_length_words(), 515u);
  std::vector<uint8_t> got = read_fifo(2060);
  EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + 12),
            (std::vector<uint8_t>{0x00, 0x02, 0x16, 0x02, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(std::vector<uint8_t>(got.begin() + 12, got.end()), image_user("disc.iso", 16));
  // Request 0x00 empties the FIFO; 0x80 again reloads the same sector.
  cd_w(3, 0x00);
  EXPECT_EQ(cd_r(2), 0);
  cd_w(3, 0x80);
  EXPECT_EQ(read_fifo(4), (std::vector<uint8_t>{0x00, 0x02, 0x16, 0x02}));
}

TEST_F(DriveTest, PauseDelayFollowsThePosition) {
  start_read(0x00, 0x16);
  run(903168);
  ack();
  // Reading at single speed: position LBA 17 -> 2 x (1,124,584 + 17 x 42,596 / 4,500).
  command(0x09);
  const uint64_t t0 = sched_now();
  settle();
  ack();
  const uint32_t delay = 2 * (1124584 + 17 * 42596 / 4500);
  run(t0 + delay - 1 - sched_now());
  EXPECT_EQ(irq_flag(), 0);
  run(1);
  EXPECT_EQ(irq_flag(), 2);
  EXPECT_EQ(sched_now() - t0, delay);
  EXPECT_EQ(g_cdrom.stat & 0x20, 0);
  // A new command cancels a pending completion (Init's, due 218,000 cycles after it).
  ack();
  exec(0x0A);
  exec(0x01);
  run(250000);
  EXPECT_EQ(irq_flag(), 0);
}

TEST_F(DriveTest, SpeedDivisorAndFramePacedRates) {
  struct Case {
    int32_t divisor, rate;
    uint8_t mode;
    uint32_t first, period;
  } cases[] = {
      {4, 32, 0x00, 225792, 112896},
      {0, 32, 0x80, 17640, 17640},
      {0, 4096, 0x80, 500, 500},
  };
  for (const Case& c : cases) {
    cdrom_set_base_speed_divisor(c.divisor);
    cdrom_set_instant_rate(c.rate);
    cdrom_restore_speed_divisor();
    // Away from real speed the sector countdown waits while the guest owes an acknowledge,
    // here the ReadN's own: it starts when that is acknowledged.
    uint32_t travel = 0;
    start_read(c.mode, 0x16, &travel);
    const uint64_t t0 = sched_now() + travel;
    run(t0 + c.first - 1 - sched_now());
    EXPECT_EQ(irq_flag(), 0) << c.divisor << "/" << c.rate;
    run(1);
    EXPECT_EQ(irq_flag(), 1) << c.divisor << "/" << c.rate;
    EXPECT_EQ(sched_now() - t0, c.first);
    const uint64_t t1 = sched_now();
    ack();
    run(t1 + c.period - 1 - sched_now());
    EXPECT_EQ(irq_flag(), 0);
    run(1);
    EXPECT_EQ(irq_flag(), 1);
    ack();
    exec(0x09);
    wait_flag(4000000, 256);
    ack();
  }
  cdrom_set_base_speed_divisor(1);
  cdrom_set_instant_rate(32);
  cdrom_restore_speed_divisor();
}
