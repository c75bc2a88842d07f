// Host DMA into guest RAM: whole words written as a transfer would leave them (the mod runtime's
// uploads).
#include "clock/dma.h"

#include "core/bus.h"

bool dma_host_write(uint32_t address, const void* data, uint32_t length, const char*) {
  const uint32_t physical = address & 0x1FFFFFFF;
  if (!data || address > 0xBFFFFFFF || (address & 3) || (length & 3) || physical >= bus_ram_size() ||
      length > bus_ram_size() - physical)
    return false;
  const uint8_t* b = static_cast<const uint8_t*>(data);
  for (uint32_t i = 0; i < length; i += 4)
    host_write32(address + i, uint32_t(b[i]) | uint32_t(b[i + 1]) << 8 | uint32_t(b[i + 2]) << 16 | uint32_t(b[i + 3]) << 24);
  if (length) ram_mark_dirty(physical, length);
  return true;
}
