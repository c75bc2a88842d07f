// SPU sound-RAM transfers through DMA channel 4 and the debugger's RAM copy. Transfers complete
// at once: there are no busy or request bits. The FIFO register path is in spu.cpp.
#include <cstring>

#include "spu_sio/spu_internal.h"

void spu_dma_write(uint32_t word) {
  spu_mix_to_now();
  const uint32_t a = g_spu.transfer_addr;
  spu_irq_touch(g_spu.regs[kRegControl], a, 4);
  if (a + 3 <= 0x7FFFF) {
    g_spu.ram[a] = uint8_t(word);
    g_spu.ram[a + 1] = uint8_t(word >> 8);
    g_spu.ram[a + 2] = uint8_t(word >> 16);
    g_spu.ram[a + 3] = uint8_t(word >> 24);
  }
  g_spu.transfer_addr = (a + 4) & 0x7FFFF;
}

uint32_t spu_dma_read() {
  spu_mix_to_now();
  const uint32_t a = g_spu.transfer_addr;
  spu_irq_touch(g_spu.regs[kRegControl], a, 4);
  uint32_t w = 0;
  if (a + 3 <= 0x7FFFF) {
    w = uint32_t(g_spu.ram[a]) | (uint32_t(g_spu.ram[a + 1]) << 8) |
        (uint32_t(g_spu.ram[a + 2]) << 16) | (uint32_t(g_spu.ram[a + 3]) << 24);
  }
  g_spu.transfer_addr = (a + 4) & 0x7FFFF;
  return w;
}

uint32_t spu_dma_ready() { return 1; }

uint32_t spu_copy_ram(uint32_t offset, void* dst, uint32_t length) {
  if (!dst || offset > 0x7FFFF) return 0;
  const uint32_t n = length < kSpuRamSize - offset ? length : kSpuRamSize - offset;
  std::memcpy(dst, g_spu.ram + offset, n);
  return n;
}
