// The memory-card protocol as the guest drives it through the controller port: the input is a
// stream of register writes, data bytes, clock ticks and reads on a plugged blank card.
#include <cstdint>

#include "clock/timers.h"
#include "fuzz_support.h"
#include "spu_sio/memcard.h"
#include "spu_sio/pad.h"
#include "spu_sio/sio.h"

namespace {
constexpr uint32_t kData = 0x1F801040, kStat = 0x1F801044, kCtrl = 0x1F80104A;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Scratch& s = fuzz::scratch();
  s.clear();
  const std::string card = s.path("card1.mcd");
  MemoryCardPaths paths = {card.c_str(), 1, nullptr, 0};
  card_load_files(s.dir().c_str(), &paths);  // a missing file becomes a blank card
  sio_reset();
  g_irq.i_stat = 0;
  pad_reset_ports(2);
  card_protocol_reset();
  fuzz::Input in{data, size};
  for (int steps = 0; !in.empty() && steps < 4096; ++steps) {
    switch (in.u8() & 7) {
      case 0: sio_write_register(kCtrl, in.u16()); break;
      case 1: sio_write_register(kCtrl, kSioCtrlTxEnable | kSioCtrlSelect | (in.u8() & 1 ? kSioCtrlSlot : 0)); break;
      case 2: sio_tick(uint32_t(in.u8()) * 16 + 1); break;
      case 3:
        sio_read_register(kData);
        sio_read_register(kStat);
        break;
      case 4: sio_write_register(kCtrl, kSioCtrlAck | kSioCtrlTxEnable | kSioCtrlSelect); break;
      default:
        sio_write_register(kData, in.u8());
        sio_tick(kSioByteCycles + kSioAckCycles);
        break;
    }
  }
  card_flush_all();
  card_load_files(nullptr, nullptr);
  return 0;
}
