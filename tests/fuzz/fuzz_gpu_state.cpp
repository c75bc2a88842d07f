// GPU state blobs (save states and rollback peers): restore, then a few commands and the
// status, and the blob written back must restore again.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "gpu/gpu.h"
#include "gpu/gpu_state.h"
#include "gpu/renderer.h"

namespace {
void ignore_fatal(const char*) {}
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = (renderer_select(0), gpu_set_fatal_sink(ignore_fatal), true);
  (void)ready;
  gpu_reset(1);
  if (gpu_state_restore(data, uint32_t(size)) != 1) return 0;
  gpu_read_status();
  gpu_read_data();
  for (uint32_t w : {0x02000000u, 0x00000000u, 0x00100010u, 0x28FFFFFFu, 0u, 0x00100000u,
                     0x00000010u, 0x00100010u, 0xA0000000u, 0u, 0x00010001u, 0x12345678u})
    gpu_gp0_write(w);
  gpu_vblank_hook();
  std::vector<uint8_t> again(gpu_state_size());
  gpu_state_write(again.data());
  if (gpu_state_restore(again.data(), uint32_t(again.size())) != 1) {
    std::fprintf(stderr, "a GPU state written by the GPU is refused\n");
    std::abort();
  }
  return 0;
}
