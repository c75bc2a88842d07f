// DMA state blobs (save states and rollback peers): a blob is refused or taken over whole; an
// accepted one then runs for a while as the clock would step it, and is saved back.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "clock/dma.h"
#include "clock/mdec.h"
#include "clock/sched.h"
#include "clock/timers.h"
#include "core/bus.h"
#include "gpu/gpu.h"
#include "gpu/gpu_state.h"
#include "gpu/renderer.h"
#include "spu_sio/spu.h"

namespace {
void ignore_fatal(const char*) {}
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = (renderer_select(0), gpu_set_fatal_sink(ignore_fatal), true);
  (void)ready;
  sched_clock_reset();
  timers_reset();
  sched_irq_init();
  bus_reset_all();
  gpu_reset(1);
  spu_reset();
  mdec_init();
  dma_reset();
  // RAM holds a little data for the moves: a display list at 0x1000 and counting words.
  uint8_t* ram = bus_ram_base();
  for (uint32_t i = 0; i < 0x4000; i += 4) {
    const uint32_t w = i == 0x1000 ? 0x00FFFFFFu : 0x30000000u + i;
    std::memcpy(ram + i, &w, 4);
  }
  uint8_t before[kDmaStateSize], after[kDmaStateSize];
  dma_save_state(before);
  std::string reason;
  if (dma_load_state(data, uint32_t(size), &reason) != 1) {
    dma_save_state(after);
    if (std::memcmp(before, after, sizeof before) != 0) {
      std::fprintf(stderr, "a refused DMA blob changed the state (%s)\n", reason.c_str());
      std::abort();
    }
    return 0;
  }
  for (uint32_t cycles : {1u, 16u, 768u, 16384u, 16384u, 100000u}) {
    dma_next_event();
    dma_cycles_to_irq(0xFFFFFFFFu);
    dma_step(cycles);
  }
  dma_save_state(after);
  if (dma_load_state(after, kDmaStateSize) != 1) {
    std::fprintf(stderr, "a DMA blob written by the controller is refused\n");
    std::abort();
  }
  return 0;
}
