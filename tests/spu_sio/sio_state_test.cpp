// The serial ports' state blob: stable round trip, older layouts, refusal of bad lengths and
// crafted indices without touching the port, a selection resumed from a state that answers and
// acknowledges as the original, and serial port 1's registers.
#include <cstring>

#include "sio_fixture.h"

using namespace sio_test;

namespace {

using Blob = std::vector<uint8_t>;

Blob save() {
  Blob b(sio_state_size());
  sio_save_state(b.data());
  return b;
}

void put32(Blob& b, size_t at, int32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(uint32_t(v) >> (8 * i));
}

class SioStateTest : public SioTest {};

}  // namespace

TEST_F(SioStateTest, SavedMidPollResumesWithTheSameAnswers) {
  pad_set_analog_state(0, 1, 0x10, 0x20, 0x30, 0x40);
  exchange({0x01, 0x43, 0x00, 0x01, 0x00});
  exchange({0x01, 0x4D, 0x00, 0x01, 0x00, 0xFF, 0xFF, 0xFF, 0xFF});  // swapped motors
  sio_write_register(kCtrl, kSelect);
  xfer(0x01);
  xfer(0x42);
  const Blob mid = save();
  ASSERT_EQ(mid.size(), 603u);
  std::vector<uint8_t> first;
  for (int i = 0; i < 6; ++i) first.push_back(xfer(i == 1 ? 0xC8 : 0x00));

  sio_reset();
  ASSERT_EQ(sio_load_state(mid.data(), uint32_t(mid.size())), 1);
  EXPECT_EQ(save(), mid);
  std::vector<uint8_t> again;
  for (int i = 0; i < 6; ++i) again.push_back(xfer(i == 1 ? 0xC8 : 0x00));
  EXPECT_EQ(again, first);
  uint8_t small = 0, large = 0;
  pad_get_rumble(0, &small, &large);
  EXPECT_EQ(large, 0xC8);  // the restored mapping sends the first motor byte to the large motor
  EXPECT_EQ(small, 0x00);
}

TEST_F(SioStateTest, MidShiftStateAcknowledgesOnTheSameCycle) {
  sio_write_register(kCtrl, kSelectIrq);
  sio_write_register(kData, 0x01);
  sio_tick(500);
  const Blob b = save();
  auto cycles_to_irq = [this] {
    uint32_t n = 0;
    while (!irq7() && n < 5000) {
      sio_tick(1);
      ++n;
    }
    return n;
  };
  const uint32_t original = cycles_to_irq();
  EXPECT_EQ(original, uint32_t(kSioByteCycles - 500 + kSioAckCycles));
  sio_reset();
  g_irq.i_stat = 0;
  ASSERT_EQ(sio_load_state(b.data(), uint32_t(b.size())), 1);
  EXPECT_EQ(sio_next_event(0xFFFFFFFF), uint32_t(kSioByteCycles - 500));
  EXPECT_EQ(cycles_to_irq(), original);
}

TEST_F(SioStateTest, OlderLayoutsFillTheMissingPadFields) {
  pad_set_analog_state(0, 1, 0x80, 0x80, 0x80, 0x80);
  exchange({0x01, 0x43, 0x00, 0x01, 0x00});
  exchange({0x01, 0x4D, 0x00, 0x01, 0x00, 0xFF, 0xFF, 0xFF, 0xFF});
  exchange({0x01, 0x44, 0x00, 0x01, 0x03});  // analog, locked
  const Blob full = save();
  uint8_t saved_maps[kPadPorts][6];
  for (uint32_t p = 0; p < kPadPorts; ++p) std::memcpy(saved_maps[p], g_pad.port[p].rumble_map, 6);
  struct Case {
    uint32_t length;
    bool rumble_kept, locked_kept;
  };
  for (const Case c : {Case{549, false, false}, Case{581, true, false}, Case{589, true, false},
                       Case{597, true, true}, Case{603, true, true}}) {
    SCOPED_TRACE(c.length);
    ASSERT_EQ(sio_state_size_ok(full.data(), c.length), 1);
    ASSERT_EQ(sio_load_state(full.data(), c.length), 1);
    const uint8_t standard[6] = {0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF};
    for (uint32_t p = 0; p < kPadPorts; ++p) {
      const uint8_t* want = c.rumble_kept ? saved_maps[p] : standard;
      EXPECT_EQ(std::memcmp(g_pad.port[p].rumble_map, want, 6), 0) << p;
    }
    EXPECT_EQ(saved_maps[0][0], 0x01);  // the swapped mapping of pad 0
    EXPECT_EQ(g_pad.port[0].mode_locked, c.locked_kept ? 1 : 0);
    EXPECT_EQ(g_pad.port[0].analog_type, 1);
    EXPECT_EQ(sio_load_state(full.data(), 603), 1);
  }
}

// Serial port 1 (nothing connected) keeps its mode, control and baud registers across a save and
// load; a blob from before they were stored leaves them at 0.
TEST_F(SioStateTest, SerialPort1RegistersComeBack) {
  constexpr uint32_t kMode1 = 0x1F801058, kCtrl1 = 0x1F80105A, kBaud1 = 0x1F80105E;
  sio_write_register(kMode1, 0x004E);
  sio_write_register(kCtrl1, 0x0025);
  sio_write_register(kBaud1, 0x00DC);
  const Blob b = save();
  sio_reset();
  EXPECT_EQ(sio_read_register(kMode1) & 0xFFFF, 0u);
  ASSERT_EQ(sio_load_state(b.data(), uint32_t(b.size())), 1);
  EXPECT_EQ(sio_read_register(kMode1) & 0xFFFF, 0x004Eu);
  EXPECT_EQ(sio_read_register(kCtrl1) & 0xFFFF, 0x0025u);
  EXPECT_EQ(sio_read_register(kBaud1) & 0xFFFF, 0x00DCu);
  ASSERT_EQ(sio_load_state(b.data(), 597), 1);
  EXPECT_EQ(sio_read_register(kMode1) & 0xFFFF, 0u);
  EXPECT_EQ(sio_read_register(kBaud1) & 0xFFFF, 0u);
}

TEST_F(SioStateTest, BadLengthsAndCraftedIndicesAreRefused) {
  sio_write_register(kCtrl, kSelect);
  xfer(0x01);
  const Blob good = save();
  for (uint32_t length : {596u, 550u, 0u, 598u, 602u, 604u}) {
    EXPECT_EQ(sio_state_size_ok(good.data(), length), 0) << length;
    EXPECT_EQ(sio_load_state(good.data(), length), 0) << length;
  }
  EXPECT_EQ(sio_load_state(nullptr, 597), 0);
  struct Case {
    const char* what;
    size_t at;
    int32_t value;
    int width;
  };
  const Case cases[] = {
      {"slot 2", 19, 2, 4},
      {"slot -2", 19, -2, 4},
      {"pad state 3", 15, 3, 4},
      {"pad byte index 9", 32, 9, 1},
      {"mc_state 23", 46, 23, 4},
      {"mc_state -1", 46, -1, 4},
      {"card index 129", 187, 129, 4},
      {"card index -1", 187, -1, 4},
      {"parked 0 state 23", 193, 23, 4},
      {"parked 0 index 129", 193 + 138, 129, 4},
      {"parked 1 index 129", 336 + 138, 129, 4},
      {"parked 1 index -5", 336 + 138, -5, 4},
  };
  for (const Case& c : cases) {
    Blob bad = good;
    if (c.width == 1) bad[c.at] = uint8_t(c.value);
    else put32(bad, c.at, c.value);
    EXPECT_EQ(sio_load_state(bad.data(), uint32_t(bad.size())), 0) << c.what;
    EXPECT_EQ(save(), good) << c.what;
  }
  // The limits themselves load: index 128 ends a frame, slot -1 is "none".
  Blob edge = good;
  put32(edge, 187, 128);
  put32(edge, 19, -1);
  EXPECT_EQ(sio_load_state(edge.data(), uint32_t(edge.size())), 1);
  // A reply longer than the pad's buffer puts the pad protocol back to idle instead.
  Blob longer = good;
  longer[31] = 9;
  ASSERT_EQ(sio_load_state(longer.data(), uint32_t(longer.size())), 1);
  EXPECT_EQ(g_pad.proto.state, 0);
  EXPECT_EQ(g_pad.proto.length, 0);
}

TEST_F(SioStateTest, TimingStatsShowTheByteInFlight) {
  sio_write_register(kCtrl, kSelect);
  sio_write_register(kData, 0x01);
  sio_write_register(kData, 0x42);  // waits behind the first
  sio_tick(100);
  SioTimingStats st;
  sio_timing_stats(&st);
  EXPECT_EQ(st.sio_model, 1u);
  EXPECT_EQ(st.sio_quantum_cycles, 64u);
  EXPECT_EQ(st.shift_active, 1u);
  EXPECT_EQ(st.shift_remaining, uint64_t(kSioByteCycles - 100));
  EXPECT_EQ(st.tx_buffered, 1u);
  EXPECT_EQ(st.tx_writes_buffered, 1u);
  EXPECT_EQ(st.tx_writes_dropped_cross_device, 0u);
  EXPECT_STREQ(sio_bus_owner_name(st.bus_owner), "pad");
  EXPECT_STREQ(sio_bus_owner_name(7), "unknown");
}

// The start-up's port options are the host's: a console reset keeps them, and a state loads
// without taking them from the blob.
TEST_F(SioStateTest, PortOptionsOutliveAResetAndAStateLoad) {
  sio_set_option_flag(1);
  sio_set_port_option(1);
  const Blob b = save();
  pad_reset_all();
  EXPECT_EQ(sio_get_option_flag(), 1);
  EXPECT_EQ(sio_get_port_option(), 1);
  sio_set_option_flag(0);
  sio_set_port_option(0);
  ASSERT_EQ(sio_load_state(b.data(), uint32_t(b.size())), 1);
  EXPECT_EQ(sio_get_option_flag(), 0);
  EXPECT_EQ(sio_get_port_option(), 0);
}
