// Guest programs of our own talk to the pads and memory cards through the real bus, clock,
// interpreter and controller port, busy-waiting on the port status and I_STAT like a game.
#include <gtest/gtest.h>

#include <algorithm>

#include <cstdint>
#include <vector>

#include "core/bus.h"
#include "core/cpu_context.h"
#include "core/guest_runner.h"
#include "core/interp.h"
#include "spu_sio/memcard.h"
#include "spu_sio/pad.h"
#include "spu_sio/sio.h"
#include "support/test_support.h"

namespace {

class SioGuest : public ::testing::Test {
 protected:
  void run(const char* exe) {
    guest_machine_reset(&ctx);
    sio_reset();
    pad_reset_ports(2);
    pad_set_buttons(0, 0xFFFF & ~0x4000);  // Cross held
    pad_set_analog_state(1, 1, 0x11, 0x22, 0x33, 0x44);
    MemoryCardPaths paths = {nullptr, 1, nullptr, 0};
    card_load_files(dir.path().c_str(), &paths);
    std::string error;
    ASSERT_TRUE(guest_load_exe(&ctx, corvael_test::guest_path(exe), &info, &error)) << error;
    guest_run(&ctx, &info);
    ASSERT_EQ(ctx.pc, 0u);
    ASSERT_EQ(g_interp.abort.count, 0u);
  }
  std::vector<uint32_t> mailbox(uint32_t at, uint32_t n) {
    std::vector<uint32_t> v;
    for (uint32_t i = 0; i < n; i++) v.push_back(guest_mailbox(at + i));
    return v;
  }
  CpuContext ctx{};
  GuestRun info;
  corvael_test::TempDir dir;
};

// The guest's own loop costs a few cycles between the event and its observation.
constexpr uint32_t kSlack = 60;

TEST_F(SioGuest, DigitalPollTimingAndStatusQuery) {
  run("sio_pad.exe");
  EXPECT_EQ(mailbox(0, 5), (std::vector<uint32_t>{0xFF, 0x41, 0x5A, 0xFF, 0xBF}));
  for (uint32_t i = 0; i < 5; i++) {
    const uint32_t rx = guest_mailbox(10 + i), irq = guest_mailbox(20 + i);
    EXPECT_GE(rx, 1088u) << i;
    EXPECT_LT(rx, 1088u + kSlack) << i;
    if (i < 4) {
      EXPECT_GE(irq - rx, 170u) << i;
      EXPECT_LT(irq - rx, 170u + kSlack) << i;
    } else {
      EXPECT_EQ(irq, 0xFFFFFFFFu) << "the last byte is not acknowledged";
    }
  }
  // Without control bit 12: the acknowledge level shows, interrupt 7 never comes.
  EXPECT_EQ(mailbox(30, 5), (std::vector<uint32_t>{0, 0, 0, 0, 0}));
  EXPECT_EQ(mailbox(40, 5), (std::vector<uint32_t>{1, 1, 1, 1, 0}));
  // 0x45: pad type 01, 02, LED (off on the pad in digital mode, on for the analog pad), 02 01 00.
  EXPECT_EQ(mailbox(100, 9),
            (std::vector<uint32_t>{0xFF, 0xF3, 0x5A, 0x01, 0x02, 0x00, 0x02, 0x01, 0x00}));
  EXPECT_EQ(mailbox(200, 9),
            (std::vector<uint32_t>{0xFF, 0x73, 0x5A, 0xFF, 0xFF, 0x33, 0x44, 0x11, 0x22}));
  EXPECT_EQ(mailbox(400, 9),
            (std::vector<uint32_t>{0xFF, 0xF3, 0x5A, 0x01, 0x02, 0x01, 0x02, 0x01, 0x00}));
}

TEST_F(SioGuest, CardWriteReadChecksumAndIdentify) {
  run("sio_card.exe");
  EXPECT_EQ(guest_mailbox(0), (uint32_t)'G');  // write of frame 0
  EXPECT_EQ(guest_mailbox(1), (uint32_t)'G');  // read back
  EXPECT_EQ(guest_mailbox(2), 0u);             // data compared equal
  EXPECT_EQ(guest_mailbox(3), (uint32_t)'N');  // write with a wrong checksum
  EXPECT_EQ(mailbox(8, 10), (std::vector<uint32_t>{0xFF, 0x00, 0x5A, 0x5D, 0x5C, 0x5D, 0x04, 0x00,
                                                    0x00, 0x80}));
  std::vector<uint8_t> disk;
  ASSERT_TRUE(corvael_test::read_file(dir.file("card1.mcd"), disk));
  ASSERT_EQ(disk.size(), kCardSize);
  for (uint32_t i = 0; i < kCardFrameSize; i++) ASSERT_EQ(disk[i], (uint8_t)(i ^ 0x5A)) << i;
}

// The hand-off log arms at the first card selection and then follows the card command bytes, the
// card's acknowledge interrupts and interrupt 7 being unmasked and masked; a reset empties it.
TEST_F(SioGuest, CardHandoffLogFollowsTheCardCommands) {
  run("sio_card.exe");
  EXPECT_EQ(card_handoff_armed(), 1);
  uint64_t total = 0;
  const CardHandoffRecord* log = card_handoff_log(&total);
  ASSERT_GE(total, 4u);
  std::vector<uint8_t> tx;
  uint64_t acks = 0;
  for (uint64_t i = total > kCardHandoffRing ? total - kCardHandoffRing : 0; i < total; ++i) {
    const CardHandoffRecord& r = log[i % kCardHandoffRing];
    if (r.kind == kHandoffTx) tx.push_back(r.byte);
    if (r.kind == kHandoffCardAck) ++acks;
  }
  EXPECT_GT(acks, 0u);
  EXPECT_NE(std::find(tx.begin(), tx.end(), uint8_t('R')), tx.end());
  EXPECT_NE(std::find(tx.begin(), tx.end(), uint8_t('S')), tx.end());
  if (total <= kCardHandoffRing) {
    ASSERT_GE(tx.size(), 2u);
    EXPECT_EQ(std::vector<uint8_t>(tx.begin(), tx.begin() + 2), (std::vector<uint8_t>{0x81, uint8_t('W')}));
  }
  imask_write(0x80, 0xFFFFFFFFu, 4);
  imask_write(0x01, 0xFFFFFFFFu, 4);  // only other lines change: not logged
  imask_write(0x00, 0xFFFFFFFFu, 4);
  uint64_t after = 0;
  log = card_handoff_log(&after);
  ASSERT_EQ(after, total + 2);
  EXPECT_EQ(log[total % kCardHandoffRing].kind, kHandoffB7Set);
  EXPECT_EQ(log[total % kCardHandoffRing].imask, 0x80);
  EXPECT_EQ(log[(total + 1) % kCardHandoffRing].kind, kHandoffB7Clear);
  sio_reset();
  card_handoff_log(&after);
  EXPECT_EQ(after, 0u);
  EXPECT_EQ(card_handoff_armed(), 0);
}

}  // namespace
