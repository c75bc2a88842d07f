// The GP0/GP1 word stream into the software renderer, as the bus and DMA hand it over: each
// input record is one tag byte and one word (GP0 write, GP1 write, GPUREAD, status read); at
// the end the display area is rendered as the presenter does.
#include <cstdint>
#include <vector>

#include "fuzz_support.h"
#include "gpu/gpu.h"
#include "gpu/gpu_state.h"
#include "gpu/renderer.h"
#include "gpu/soft_renderer.h"

namespace {
void ignore_fatal(const char*) {}
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = (renderer_select(0), gpu_set_fatal_sink(ignore_fatal), true);
  (void)ready;
  gpu_reset(1);
  fuzz::Input in{data, size};
  if (!in.empty()) sw_set_scale(1 + (in.u8() & 1));
  while (in.left >= 5) {
    const uint8_t tag = in.u8();
    const uint32_t word = in.u32();
    switch (tag & 7) {
      case 0: gpu_gp1_write(word); break;
      case 1: gpu_read_data(); break;
      case 2: gpu_read_status(); break;
      default:
        gpu_set_gp0_source_addr(0x1F801810u);
        gpu_gp0_write(word);
        break;
    }
  }
  // Room for the whole of VRAM at scale 2; the display area comes from the GPU state.
  static std::vector<uint32_t> out(2048 * 1024);
  const int x = int(g_gpu.display_area_x), y = int(g_gpu.display_area_y);
  sw_render_display(out.data(), 2048 * 4, x, y, 640, 480);
  sw_render_display_hires(out.data(), 2048 * 4, x, y, 320, 240);
  sw_set_scale(1);
  return 0;
}
