#pragma once
// A digest of the guest-visible machine state at the end of a benchmark run: guest RAM, VRAM
// and the guest clock. Two builds that mean to run the guest the same way print the same digest,
// which is how a speed change is checked for exactness.
#include <cstdint>

#include "clock/sched.h"
#include "core/bus.h"
#include "gpu/renderer.h"

inline uint64_t bench_state_digest() {
  uint64_t h = 0xCBF29CE484222325ull;
  const uint8_t* ram = bus_ram_base();
  for (uint32_t i = 0; i < 0x200000; ++i) h = (h ^ ram[i]) * 0x100000001B3ull;
  for (int y = 0; y < 512; ++y)
    for (int x = 0; x < 1024; ++x) h = (h ^ renderer_vram_read(x, y)) * 0x100000001B3ull;
  return (h ^ sched_now()) * 0x100000001B3ull;
}
