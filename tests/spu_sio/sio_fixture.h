// Test fixture for the controller port: a fresh port with pad 0 connected, and helpers that drive
// bytes through the port the way a game does (data write, scheduler ticks, data and status reads,
// control bit 4 to clear the acknowledge).
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "clock/timers.h"
#include "spu_sio/memcard.h"
#include "spu_sio/pad.h"
#include "spu_sio/sio.h"

namespace sio_test {

constexpr uint32_t kData = 0x1F801040, kStat = 0x1F801044, kCtrl = 0x1F80104A;
constexpr uint16_t kSelect = kSioCtrlTxEnable | kSioCtrlSelect;
constexpr uint16_t kSelectIrq = kSelect | kSioCtrlAckIrqEnable;

class SioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sio_reset();
    g_irq.i_stat = 0;
    g_irq.cause = nullptr;
    pad_reset_ports(2);
    pad_set_connected(1, 0);
  }
  bool irq7() const { return (g_irq.i_stat >> kIrqSio) & 1; }

  // One byte through the port with a status poll like a game's: returns the answer; `acked`
  // reports whether the acknowledge level showed up 170 cycles after the byte.
  uint8_t xfer(uint8_t b, bool* acked = nullptr) {
    sio_write_register(kData, b);
    sio_tick(kSioByteCycles);
    const uint8_t rx = (uint8_t)sio_read_register(kData);
    sio_tick(kSioAckCycles);
    const bool ack = (sio_read_register(kStat) & kSioStatAckLevel) != 0;
    if (acked) *acked = ack;
    sio_write_register(kCtrl, sio_get_control() | kSioCtrlAck);
    return rx;
  }
  // A whole selection: select, bytes, deselect. Answers and acks per byte.
  std::vector<uint8_t> exchange(const std::vector<uint8_t>& out, std::vector<bool>* acks = nullptr,
                                uint16_t ctrl = kSelect) {
    sio_write_register(kCtrl, ctrl);
    std::vector<uint8_t> in;
    for (uint8_t b : out) {
      bool a = false;
      in.push_back(xfer(b, &a));
      if (acks) acks->push_back(a);
    }
    sio_write_register(kCtrl, 0);
    return in;
  }
};

}  // namespace sio_test
