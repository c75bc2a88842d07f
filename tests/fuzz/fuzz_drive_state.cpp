// CD-ROM drive state blobs (save states and rollback peers): a blob is refused or taken over
// whole; an accepted one then runs for a while with no disc mounted, and is saved back.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cdrom/cdrom.h"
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
  cdrom_init("/nonexistent/corvael-fuzz-no-disc.cue");
  std::vector<uint8_t> before(cdrom_state_size()), after(cdrom_state_size());
  cdrom_state_save(before.data());
  if (!cdrom_state_load(data, uint32_t(size))) {
    cdrom_state_save(after.data());
    if (before != after) {
      std::fprintf(stderr, "a refused drive blob changed the state\n");
      std::abort();
    }
    return 0;
  }
  for (uint32_t cycles : {1u, 768u, 16384u, 100000u, 451584u}) {
    cdrom_cycles_to_next_event(0xFFFFFFFFu);
    cdrom_tick(cycles);
  }
  after.resize(cdrom_state_size());
  cdrom_state_save(after.data());
  if (!cdrom_state_load(after.data(), uint32_t(after.size()))) {
    std::fprintf(stderr, "a drive blob written by the drive is refused\n");
    std::abort();
  }
  return 0;
}
