// Software renderer throughput on a realistic frame: a few thousand textured and Gouraud-shaded
// triangles plus sprites into a 320 x 240 picture, sent through the GP0 port as a game would.
// Reports frames per second and drawn megapixels per second at supersampling 1 and 4, each with
// dithering off and on (GP0(E1h) bit 9). Frames per second are given by wall clock and by the
// process's CPU time, which other load on the machine disturbs less. The native-wide runs draw
// every primitive a third time into a 400-column wide buffer (margin 40) of the displayed frame.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <vector>

#include "bench/gpu_bench_frame.h"
#include "gpu/gpu.h"
#include "gpu/renderer.h"
#include "gpu/soft_renderer.h"

namespace {

using gpu_bench::build_frame;

void run(int scale, bool dither, bool wide, const std::vector<uint32_t>& frame, int64_t area) {
  renderer_select(0);
  gpu_reset(1);
  sw_set_scale(scale);
  if (wide) {
    sw_wide_set_size(400, 40);
    sw_wide_set_params(1, 0, 0, 0);
    sw_wide_select(0);
  }
  gpu_gp0_write(0xE1000000u | 10u | (1u << 7) | (dither ? 1u << 9 : 0u));
  for (uint32_t w : frame) gpu_gp0_write(w);  // warm-up
  const int frames = scale == 1 ? 60 : 6;
  const auto t0 = std::chrono::steady_clock::now();
  const std::clock_t c0 = std::clock();
  for (int f = 0; f < frames; ++f)
    for (uint32_t w : frame) gpu_gp0_write(w);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu_secs = static_cast<double>(std::clock() - c0) / CLOCKS_PER_SEC;
  const double fps = frames / secs;
  const double mpix = static_cast<double>(area) * scale * scale * frames / secs / 1e6;
  std::printf("supersampling %d, dithering %s, native-wide %s: %.1f fps, %.1f Mpixel/s (%d frames, %.3f s); "
              "%.1f fps by CPU time\n",
              scale, dither ? "on " : "off", wide ? "on " : "off", fps, mpix, frames, secs, frames / cpu_secs);
  sw_wide_set_size(0, 0);
  sw_set_scale(1);
}

}  // namespace

int main() {
  int64_t area = 0;
  const std::vector<uint32_t> frame = build_frame(&area);
  std::printf("frame: 3000 triangles + 300 sprites, %zu GP0 words, about %lld pixels at scale 1\n", frame.size(),
              static_cast<long long>(area));
  for (int scale : {1, 4}) {
    for (bool dither : {false, true}) run(scale, dither, false, frame, area);
    run(scale, false, true, frame, area);
  }
  return 0;
}
