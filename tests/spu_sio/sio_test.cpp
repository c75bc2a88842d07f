// Controller port timing, routing and control-register behaviour, and the pad protocol driven
// through the port exactly as the guest drives it (data writes, scheduler ticks, status reads).
#include "spu_sio/sio_fixture.h"

namespace {

using namespace sio_test;

// Ticks one cycle short of each deadline and then the last cycle, so a byte or an acknowledge that
// comes even one cycle early or late fails.
TEST_F(SioTest, ByteCompletesAfter1088CyclesAndIrqFollows170CyclesLaterOnlyWithBit12) {
  sio_write_register(kCtrl, kSelectIrq);
  sio_write_register(kData, 0x01);
  EXPECT_EQ(sio_read_register(kStat) & (kSioStatTxReady | kSioStatTxIdle), 0);
  EXPECT_EQ(sio_next_event(0xFFFFFFFF), (uint32_t)kSioByteCycles);
  // The argument is an interrupt mask. With bit 7 removed the port reports no event, although a
  // byte is shifting.
  EXPECT_EQ(sio_next_event(~(1u << 7)), kSioNoEvent);
  sio_tick(kSioByteCycles - 1);
  EXPECT_EQ(sio_read_register(kStat) & kSioStatRxReady, 0);
  sio_tick(1);
  EXPECT_EQ(sio_read_register(kStat) & 7, 7);
  EXPECT_EQ(sio_read_register(kData), 0xFFu);
  // The acknowledge delay counts from the end of the byte, not from the data write, so it shows up
  // as an event only now.
  EXPECT_EQ(sio_next_event(0xFFFFFFFF), (uint32_t)kSioAckCycles);
  sio_tick(kSioAckCycles - 1);
  EXPECT_FALSE(irq7());
  sio_tick(1);
  EXPECT_TRUE(irq7());
  EXPECT_TRUE(sio_get_status() & kSioStatIrq);

  // Same byte without control bit 12: the level shows, no interrupt.
  sio_write_register(kCtrl, 0);
  // The first half left bit 7 latched in I_STAT; without this clear the irq7() check below would
  // see the old interrupt.
  g_irq.i_stat = 0;
  sio_write_register(kCtrl, kSelect);
  sio_write_register(kData, 0x01);
  sio_tick(kSioByteCycles + kSioAckCycles);
  EXPECT_FALSE(irq7());
  EXPECT_TRUE(sio_get_status() & kSioStatAckLevel);
}

// No ticks pass between the three writes: 0x01 starts shifting, 0x42 takes the single buffer
// place, and 0x00 finds both occupied.
TEST_F(SioTest, OneByteBufferThirdWriteDropped) {
  sio_write_register(kCtrl, kSelect);
  sio_write_register(kData, 0x01);
  sio_write_register(kData, 0x42);
  sio_write_register(kData, 0x00);
  EXPECT_EQ(g_sio.tx_writes_buffered, 1u);
  EXPECT_EQ(g_sio.tx_writes_dropped_busy, 1u);
  sio_tick(kSioByteCycles);
  EXPECT_EQ(g_sio.transfer_count, 1u);
  sio_tick(kSioByteCycles);
  EXPECT_EQ(g_sio.transfer_count, 2u);
  EXPECT_EQ(sio_read_register(kData), 0x41u);  // the buffered 0x42 reached the pad
  // Ten more byte times with the count still at 2 show that the dropped write is not sent later.
  sio_tick(10 * kSioByteCycles);
  EXPECT_EQ(g_sio.transfer_count, 2u);
}

TEST_F(SioTest, AckLevelSeenByTwoStatusReadsAndClearedByControlBit4) {
  sio_write_register(kCtrl, kSelectIrq);
  sio_write_register(kData, 0x01);
  sio_tick(kSioByteCycles + kSioAckCycles);
  EXPECT_TRUE(sio_read_register(kStat) & kSioStatAckLevel);
  EXPECT_TRUE(sio_read_register(kStat) & kSioStatAckLevel);
  // Register reads use up the level: two see it and the third does not, so a caller that needs the
  // result again must keep it from the first read.
  EXPECT_FALSE(sio_read_register(kStat) & kSioStatAckLevel);
  // The select bit stays set here, so the selection goes on and 0x42 arrives as the command after
  // the address byte 0x01.
  sio_write_register(kCtrl, kSelectIrq);
  sio_write_register(kData, 0x42);
  sio_tick(kSioByteCycles + kSioAckCycles);
  EXPECT_TRUE(sio_get_status() & (kSioStatAckLevel | kSioStatIrq));
  sio_write_register(kCtrl, kSelectIrq | kSioCtrlAck);
  EXPECT_EQ(sio_get_status() & (kSioStatAckLevel | kSioStatIrq), 0);
}

TEST_F(SioTest, DeselectDropsPendingAckAndTxDisableCancelsByte) {
  sio_write_register(kCtrl, kSelectIrq);
  sio_write_register(kData, 0x01);
  sio_tick(kSioByteCycles);
  sio_write_register(kCtrl, 0);  // deselect before the acknowledge
  // Far longer than the 170 cycles the acknowledge needs, so a missing interrupt means it was
  // dropped, not delayed.
  sio_tick(1000);
  EXPECT_FALSE(irq7());

  sio_write_register(kCtrl, kSelectIrq);
  sio_write_register(kData, 0x01);
  sio_tick(100);
  sio_write_register(kCtrl, kSioCtrlSelect);  // transmit off while the byte shifts
  sio_tick(5000);
  EXPECT_EQ(g_sio.transfer_count, 1u);  // only the first selection's byte reached a device
  // State 0 shows that the cancelled 0x01 never addressed the pad; had it arrived, the pad would
  // be waiting for a command.
  EXPECT_EQ(g_pad.proto.state, 0);
}

TEST_F(SioTest, IdleByteOtherThanAddressReadsFFWithoutAck) {
  std::vector<bool> acks;
  // 0x55 addresses no device, so the 0x42 after it in the same selection is not taken as a pad
  // command either.
  auto in = exchange({0x55, 0x42}, &acks, kSelectIrq);
  EXPECT_EQ(in, (std::vector<uint8_t>{0xFF, 0xFF}));
  EXPECT_EQ(acks, (std::vector<bool>{false, false}));
  EXPECT_FALSE(irq7());
  // Transmit disabled: the write is ignored.
  sio_write_register(kCtrl, kSioCtrlSelect);
  sio_write_register(kData, 0x01);
  EXPECT_EQ(g_sio.tx_gated, 1u);
  EXPECT_EQ(sio_next_event(0xFFFFFFFF), kSioNoEvent);
}

TEST_F(SioTest, LegacyCountdownAssertsAckOnThirdAccess) {
  g_sio.sio_irq_pending = 1;
  g_sio.sio_irq_countdown = 3;
  sio_read_register(0x1F801048);
  // Counts as the second access although no cycles pass: the countdown goes from 3 to 2 on the
  // read, to 1 here and to 0 on the write below.
  sio_advance(0);
  EXPECT_FALSE(irq7());
  sio_write_register(0x1F801048, 0);
  EXPECT_TRUE(irq7());
  // 0x285 is 0x200 (interrupt) + 0x80 (acknowledge level) + 0x04 and 0x01 (transmitter idle and
  // ready).
  EXPECT_EQ(sio_get_status() & 0x285, 0x285);
}

TEST_F(SioTest, ResetBitRestoresPowerOnState) {
  sio_write_register(0x1F80104E, 0x88);
  sio_write_register(kCtrl, kSelect);
  sio_write_register(kData, 0x01);
  sio_write_register(kCtrl, kSioCtrlReset);
  // 5 is transmit ready (1) plus transmit idle (4): the byte that was shifting is gone, which the
  // missing event below confirms.
  EXPECT_EQ(sio_get_status(), 5);
  EXPECT_EQ(sio_get_control(), 0);
  EXPECT_EQ(sio_read_register(0x1F80104E), 0u);
  EXPECT_EQ(sio_next_event(0xFFFFFFFF), kSioNoEvent);
}

// ---- pad protocol ------------------------------------------------------------------------

TEST_F(SioTest, DigitalPadPoll) {
  // Held buttons are 0 bits. The value is 0x4110 and goes out low byte first, as 0x10 then 0x41.
  pad_set_buttons(0, 0xBEEF ^ 0xFFFF);
  std::vector<bool> acks;
  auto in = exchange({0x01, 0x42, 0x00, 0x00, 0x00}, &acks);
  EXPECT_EQ(in, (std::vector<uint8_t>{0xFF, 0x41, 0x5A, 0x10, 0x41}));
  EXPECT_EQ(acks, (std::vector<bool>{true, true, true, true, false}));
}

TEST_F(SioTest, AnalogPollSendsRightStickThenLeft) {
  pad_set_analog_state(0, 1, 0x11, 0x22, 0x33, 0x44);
  std::vector<bool> acks;
  auto in = exchange({0x01, 0x42, 0, 0, 0, 0, 0, 0, 0}, &acks);
  EXPECT_EQ(in, (std::vector<uint8_t>{0xFF, 0x73, 0x5A, 0xFF, 0xFF, 0x33, 0x44, 0x11, 0x22}));
  EXPECT_FALSE(acks.back());
  EXPECT_TRUE(acks[7]);
}

TEST_F(SioTest, EscapeModeStatusQueryAnalogLockAndLeave) {
  pad_set_axes(0, 1, 2, 3, 4);
  exchange({0x01, 0x43, 0x00, 0x01, 0x00});
  EXPECT_EQ(g_pad.port[0].config_mode, 1);
  // In configuration mode even a digital pad gives the nine-byte answer with sticks, under the
  // identifier 0xF3.
  auto poll = exchange({0x01, 0x42, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(poll, (std::vector<uint8_t>{0xFF, 0xF3, 0x5A, 0xFF, 0xFF, 3, 4, 1, 2}));
  auto q45 = exchange({0x01, 0x45, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(q45, (std::vector<uint8_t>{0xFF, 0xF3, 0x5A, 0x01, 0x02, 0x00, 0x02, 0x01, 0x00}));
  // The fourth byte, 0x01, selects analog mode and the fifth, 0x03, locks it.
  exchange({0x01, 0x44, 0x00, 0x01, 0x03, 0, 0, 0, 0});
  EXPECT_EQ(pad_get_mode(0), kPadAnalog);
  EXPECT_EQ(pad_get_mode_locked(0), 1);
  q45 = exchange({0x01, 0x45, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(q45, (std::vector<uint8_t>{0xFF, 0xF3, 0x5A, 0x01, 0x02, 0x01, 0x02, 0x01, 0x00}))
      << "the LED byte shows the analog mode";
  exchange({0x01, 0x43, 0x00, 0x00, 0x00, 0, 0, 0, 0});
  EXPECT_EQ(g_pad.port[0].config_mode, 0);
  // Locked: a host request for digital waits; NeGcon crosses the lock.
  pad_request_type(0, kPadDigital);
  // A requested type is taken up through port traffic, so a poll has to run before the mode is
  // checked.
  exchange({0x01, 0x42, 0, 0});
  EXPECT_EQ(pad_get_mode(0), kPadAnalog);
  pad_request_type(0, kPadNeGcon);
  exchange({0x01, 0x42, 0, 0});
  EXPECT_EQ(pad_get_mode(0), kPadNeGcon);
}

TEST_F(SioTest, PendingKindWaitsForConfigurationModeToEnd) {
  exchange({0x01, 0x43, 0x00, 0x01, 0x00});
  pad_request_type(0, kPadAnalog);
  exchange({0x01, 0x42, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(pad_get_mode(0), kPadDigital);
  exchange({0x01, 0x43, 0x00, 0x00, 0x00, 0, 0, 0, 0});
  auto in = exchange({0x01, 0x42, 0, 0, 0});
  EXPECT_EQ(pad_get_mode(0), kPadAnalog);
  // The identifier is already the analog one, so the waiting type was applied before this poll's
  // second byte was answered.
  EXPECT_EQ(in[1], 0x73);
}

TEST_F(SioTest, RumbleMappingDrivesMotors) {
  pad_set_analog_state(0, 1, 0x80, 0x80, 0x80, 0x80);
  exchange({0x01, 0x43, 0x00, 0x01, 0x00});
  // The bytes from the fourth on map poll positions to motors: 0x00 is the small motor, 0x01 the
  // large one. The poll below therefore sends 0x01 to the small motor and 0xC8 to the large.
  exchange({0x01, 0x4D, 0x00, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF});
  exchange({0x01, 0x43, 0x00, 0x00, 0x00, 0, 0, 0, 0});
  exchange({0x01, 0x42, 0x00, 0x01, 0xC8, 0, 0, 0, 0});
  uint8_t small = 0, large = 0;
  pad_get_rumble(0, &small, &large);
  EXPECT_EQ(small, 0x01);
  EXPECT_EQ(large, 0xC8);
  pad_set_connected(0, 0);
  pad_get_rumble(0, &small, &large);
  EXPECT_EQ(small + large, 0);
}

TEST_F(SioTest, JogConWheelDirectionBits) {
  pad_set_type_axes(0, kPadJogCon, 0x90, 0x80, 0x80, 0x80);
  auto a = exchange({0x01, 0x42, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(a[1], 0xE3);
  // The wheel is sent as an offset from centre: 0x90 - 0x80 = 0x10.
  EXPECT_EQ(a[5], 0x10);
  EXPECT_EQ(a[7] & 3, 1);
  pad_set_axes(0, 0x80, 0x80, 0x80, 0x80);
  auto b = exchange({0x01, 0x42, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(b[5], 0x00);
  EXPECT_EQ(b[6], 0x00);
  // Moving back from 0x90 to centre gives offset 0, and the direction bits change from 1 to 2.
  EXPECT_EQ(b[7] & 3, 2);
}

TEST_F(SioTest, NeGconNeverEntersConfigurationAndSocket2Unreachable) {
  pad_set_type_axes(0, kPadNeGcon, 0x40, 0x80, 0x80, 0x80);
  pad_set_negcon(0, 7, 8, 9);
  std::vector<bool> acks;
  auto in = exchange({0x01, 0x43, 0x00}, &acks);
  EXPECT_EQ(in[1], 0x23);
  // The pad answers its identifier but does not acknowledge the command, which ends the exchange
  // there.
  EXPECT_FALSE(acks[1]);
  auto poll = exchange({0x01, 0x42, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(poll, (std::vector<uint8_t>{0xFF, 0x23, 0x5A, 0xFF, 0xFF, 0x40, 7, 8, 9}));

  // exchange() appends to the vector, so without this acks[0] would still be the result of the
  // first exchange.
  acks.clear();
  in = exchange({0x01, 0x42}, &acks, kSelect | kSioCtrlSlot);
  EXPECT_EQ(in[0], 0xFF);
  EXPECT_FALSE(acks[0]);
}

TEST_F(SioTest, HostPortSetup) {
  // Asking for one pad still connects two.
  pad_reset_ports(1);
  EXPECT_TRUE(pad_is_connected(0) && pad_is_connected(1));
  EXPECT_FALSE(pad_is_connected(2));
  // A count above the number of ports is limited: pad 3 is connected, and index 4 is refused with
  // -1.
  pad_reset_ports(9);
  EXPECT_TRUE(pad_is_connected(3));
  EXPECT_EQ(pad_get_buttons(4), -1);
  uint8_t axes[4] = {};
  pad_get_axes(7, axes);
  // An index out of range still fills the array, with centred axes, so the caller's zeros do not
  // survive.
  EXPECT_EQ(axes[0], 0x80);
  // An analog pad in configuration mode switched to NeGcon drops the mode and the rumble map.
  pad_set_analog_state(0, 1, 0x80, 0x80, 0x80, 0x80);
  g_pad.port[0].config_mode = 1;
  // Any value other than 0xFF serves here, so that the reset of the map can be seen below.
  g_pad.port[0].rumble_map[0] = 0;
  pad_set_type_axes(0, kPadNeGcon, 0x80, 0x80, 0x80, 0x80);
  EXPECT_EQ(pad_get_mode(0), kPadNeGcon);
  EXPECT_EQ(g_pad.port[0].config_mode, 0);
  EXPECT_EQ(g_pad.port[0].rumble_map[0], 0xFF);
}

TEST_F(SioTest, ForceConfigAnswersFixedTablesOutsideEscapeMode) {
  pad_set_force_config(1);
  // No 0x43 was sent, yet the pad answers 0x45 as if it were in configuration mode.
  auto in = exchange({0x01, 0x45, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(in, (std::vector<uint8_t>{0xFF, 0xF3, 0x5A, 0x01, 0x02, 0x00, 0x02, 0x01, 0x00}));
  std::vector<bool> acks;
  exchange({0x01, 0x44, 0x00}, &acks);
  // The forced answers do not cover 0x44: its command byte gets no acknowledge.
  EXPECT_FALSE(acks[1]);
}

}  // namespace
