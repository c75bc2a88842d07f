// Controller-port state blobs (save states and rollback peers): a blob is refused or taken over
// whole; an accepted one then exchanges a few bytes with the pads and cards, and is saved back.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "clock/sched.h"
#include "clock/timers.h"
#include "core/bus.h"
#include "spu_sio/sio.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  sched_clock_reset();
  timers_reset();
  sched_irq_init();
  bus_reset_all();
  sio_reset();
  std::vector<uint8_t> before(sio_state_size()), after(sio_state_size());
  sio_save_state(before.data());
  if (sio_load_state(data, uint32_t(size)) != 1) {
    sio_save_state(after.data());
    if (before != after) {
      std::fprintf(stderr, "a refused controller-port blob changed the state\n");
      std::abort();
    }
    return 0;
  }
  for (uint8_t b : {0x01, 0x42, 0x00, 0x81, 0x52, 0x00, 0x00}) {
    sio_write_register(0x1F801040u, b);
    sio_step(2000);
    sio_read_register(0x1F801040u);
  }
  sio_save_state(after.data());
  if (sio_load_state(after.data(), uint32_t(after.size())) != 1) {
    std::fprintf(stderr, "a controller-port blob written by the port is refused\n");
    std::abort();
  }
  return 0;
}
