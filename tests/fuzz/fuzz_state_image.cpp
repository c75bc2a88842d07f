// Machine state images (save-state slots, received netplay states): checked and applied to a
// powered machine; an image that loads must, written back out, load again.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "cdrom/cdrom.h"
#include "clock/dma.h"
#include "clock/mdec.h"
#include "clock/sched.h"
#include "clock/timers.h"
#include "core/bus.h"
#include "core/cpu_context.h"
#include "gpu/gpu.h"
#include "gpu/gpu_state.h"
#include "gpu/renderer.h"
#include "savestate/state_image.h"
#include "spu_sio/sio.h"
#include "spu_sio/spu.h"
#include "state_machine.h"

namespace {
void ignore_fatal(const char*) {}

CpuContext* machine() {
  static CpuContext ctx;
  static const bool ready = [] {
    renderer_select(0);
    gpu_set_fatal_sink(ignore_fatal);
    fuzz_state_machine_power_on(&ctx);
    return true;
  }();
  (void)ready;
  return &ctx;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CpuContext* ctx = machine();
  char reason[256];
  savestate_check_image(data, size, kFuzzStateBios, kFuzzStateEntry, reason, sizeof reason);
  if (savestate_apply(data, size, kFuzzStateBios, kFuzzStateEntry, ctx) != 1) return 0;
  // A clock no machine reaches is refused before anything is applied: taken over, the write-back
  // below would step the devices through the whole span.
  if (g_sched.base > kSchedMaxStateCycle) {
    std::fprintf(stderr, "a state image with the clock at %llu was taken over\n", (unsigned long long)g_sched.base);
    std::abort();
  }
  // As the program's load paths do: the frame clock starts again from the loaded base.
  sched_reset_frame_clock(ctx);
  uint8_t* again = nullptr;
  size_t n = 0;
  if (savestate_save_blob(ctx, kFuzzStateBios, kFuzzStateEntry, &again, &n) != 1 ||
      savestate_apply(again, n, kFuzzStateBios, kFuzzStateEntry, ctx) != 1) {
    std::fprintf(stderr, "a state image written by the machine is refused\n");
    std::abort();
  }
  std::free(again);
  return 0;
}
