// SPU state blobs (save states and rollback peers): a blob is refused or taken over whole; an
// accepted one then mixes a few thousand samples, and is saved back.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "clock/sched.h"
#include "clock/timers.h"
#include "core/bus.h"
#include "spu_sio/spu.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  sched_clock_reset();
  timers_reset();
  sched_irq_init();
  bus_reset_all();
  spu_reset();
  std::vector<uint8_t> before(spu_state_size()), after;
  spu_save_state(before.data());
  if (!spu_load_state(data, uint32_t(size))) {
    after.resize(spu_state_size());
    spu_save_state(after.data());
    if (before != after) {
      std::fprintf(stderr, "a refused SPU blob changed the state\n");
      std::abort();
    }
    return 0;
  }
  for (int i = 0; i < 4; ++i) {
    sched_add_cycles(768u * 512u);
    sched_fold();
    spu_mix_to_now();
  }
  after.resize(spu_state_size());
  spu_save_state(after.data());
  if (!spu_load_state(after.data(), uint32_t(after.size()))) {
    std::fprintf(stderr, "an SPU blob written by the SPU is refused\n");
    std::abort();
  }
  return 0;
}
