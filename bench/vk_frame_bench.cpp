// The Vulkan renderer's throughput on the software benchmark's frame (3000 triangles and 300
// sprites through the GP0 port), at internal scales 1 and 4, each frame ended by a present that
// waits for the GPU; the software renderer's figure on the same frame is printed beside it. Run
// under an X server (xvfb-run); on lavapipe the Vulkan figures are a floor.
#include <SDL3/SDL.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "bench/gpu_bench_frame.h"
#include "gpu/gpu.h"
#include "gpu/gpu_state.h"
#include "gpu/renderer.h"
#include "gpu/soft_renderer.h"
#include "render_vk/vk_backend.h"

namespace {

double frames_per_second(const std::vector<uint32_t>& frame, int frames, void (*end_frame)()) {
  for (uint32_t w : frame) gpu_gp0_write(w);  // warm-up
  end_frame();
  const auto t0 = std::chrono::steady_clock::now();
  for (int f = 0; f < frames; ++f) {
    for (uint32_t w : frame) gpu_gp0_write(w);
    end_frame();
  }
  return frames / std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void software_end() {}
void vulkan_end() { vk_present_display(0, 0, 320, 240, false, false); }

}  // namespace

int main() {
  int64_t area = 0;
  const std::vector<uint32_t> frame = gpu_bench::build_frame(&area);
  if (!SDL_Init(SDL_INIT_VIDEO)) {
    std::printf("no video (%s); run under xvfb-run\n", SDL_GetError());
    return 1;
  }
  SDL_Window* window = SDL_CreateWindow("vk_frame_bench", 1280, 960, SDL_WINDOW_VULKAN);
  if (!window) {
    std::printf("no Vulkan window: %s\n", SDL_GetError());
    return 1;
  }
  std::printf("frame: 3000 triangles + 300 sprites, %zu GP0 words, about %lld pixels at scale 1\n", frame.size(),
              static_cast<long long>(area));
  for (int scale : {1, 4}) {
    const int frames = scale == 1 ? 60 : 20;
    renderer_select(kRendererSoftware);
    gpu_reset(1);
    sw_set_scale(scale);
    const double soft = frames_per_second(frame, scale == 1 ? 60 : 6, software_end);
    sw_set_scale(1);
    vk_set_present_mode_flag(0);
    vk_set_scale(scale);
    vk_set_cpu_vram(get_vram_shadow());
    if (!vk_init(window)) return 1;
    renderer_select(kRendererVulkan);
    gpu_reset(1);
    const double vk = frames_per_second(frame, frames, vulkan_end);
    std::printf("scale %d: vulkan %.1f fps (%d frames), software %.1f fps\n", scale, vk, frames, soft);
    renderer_select(kRendererSoftware);
    vk_shutdown();
  }
  SDL_DestroyWindow(window);
  SDL_Quit();
  return 0;
}
