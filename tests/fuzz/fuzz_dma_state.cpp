// DMA state blobs (save states and rollback peers): a blob is refused or taken over whole; an
// accepted one then runs for a while as the clock would step it, and is saved back.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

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
  // The MDEC's power-on state once (its self-test is too slow per input), then back to it
  // through its own blob before every input.
  static std::vector<uint8_t> mdec_power_on;
  if (mdec_power_on.empty()) {
    renderer_select(0);
    gpu_set_fatal_sink(ignore_fatal);
    mdec_init();
    mdec_power_on.resize(mdec_state_size());
    mdec_save_state(mdec_power_on.data());
  }
  sched_clock_reset();
  timers_reset();
  sched_irq_init();
  bus_reset_all();
  gpu_reset(1);
  spu_reset();
  if (mdec_load_state(mdec_power_on.data(), uint32_t(mdec_power_on.size())) != 1) std::abort();
  dma_reset();
  // RAM is zero (words the MDEC takes and drops, so an input transfer runs as long as its
  // count says) but for a display-list end marker at 0x1000 and a quantisation-table command
  // with its table at 0x2000.
  uint8_t* ram = bus_ram_base();
  const uint32_t marker = 0x00FFFFFFu, table = 0x40000001u;
  std::memcpy(ram + 0x1000, &marker, 4);
  std::memcpy(ram + 0x2000, &table, 4);
  for (uint32_t i = 1; i <= 32; ++i) {
    const uint32_t w = 0x01010101u * i;
    std::memcpy(ram + 0x2000 + 4 * i, &w, 4);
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
