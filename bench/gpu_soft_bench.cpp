// Software renderer throughput on a realistic frame: a few thousand textured and Gouraud-shaded
// triangles plus sprites into a 320 x 240 picture, sent through the GP0 port as a game would, with
// a texture page and palette uploaded once before the frames.
// Reports frames per second and drawn megapixels per second at supersampling 1 and 4, each with
// dithering off and on (GP0(E1h) bit 9). Frames per second are given by wall clock and by the
// process's CPU time, which other load on the machine disturbs less. The native-wide runs draw
// every primitive a third time into a 400-column wide buffer (margin 40) of the displayed frame.
//   gpu_soft_bench [SCALE...]   (supersampling factors 1 to 4; default 1 and 4)
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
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
  if (wide) sw_wide_set_size(400, 40);
  // Every drawing-area command hands the choice of wide buffer to the widescreen routing, which
  // without a game in native-wide mode selects none. The wide runs select buffer 0 again after
  // the frame's drawing-area words, as the routing does when the area is the displayed one.
  const size_t head = gpu_bench::kFrameAreaWords;
  auto send_frame = [&]() {
    for (size_t i = 0; i < head; ++i) gpu_gp0_write(frame[i]);
    if (wide) {
      sw_wide_set_params(1, 0, 0, 0);
      sw_wide_select(0);
    }
    for (size_t i = head; i < frame.size(); ++i) gpu_gp0_write(frame[i]);
  };
  gpu_gp0_write(0xE1000000u | 10u | (1u << 7) | (dither ? 1u << 9 : 0u));
  for (uint32_t w : gpu_bench::texture_words()) gpu_gp0_write(w);
  send_frame();  // warm-up
  const int frames = scale == 1 ? 60 : 6;
  const auto t0 = std::chrono::steady_clock::now();
  const std::clock_t c0 = std::clock();
  for (int f = 0; f < frames; ++f) send_frame();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu_secs = static_cast<double>(std::clock() - c0) / CLOCKS_PER_SEC;
  const double fps = frames / secs;
  const double mpix = static_cast<double>(area) * scale * scale * frames / secs / 1e6;
  // The pictures drawn, so that a change to the renderer can be checked for the same bits.
  uint64_t h = 0xCBF29CE484222325ull;
  auto mix = [&h](const uint16_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001B3ull;
  };
  mix(g_sw.vram, 1024 * 512);
  if (g_sw.hires) mix(g_sw.hires, static_cast<size_t>(g_sw.hires_width) * static_cast<size_t>(g_sw.hires_height));
  if (wide) {
    if (!g_sw.wide.selected) {
      std::fprintf(stderr, "gpu_soft_bench: the native-wide run drew no wide buffer\n");
      std::exit(1);
    }
    mix(g_sw.wide.selected, static_cast<size_t>(sw_wide_width()) * 512 * static_cast<size_t>(scale * scale));
  }
  std::printf("supersampling %d, dithering %s, native-wide %s: %.1f fps, %.1f Mpixel/s (%d frames, %.3f s); "
              "%.1f fps by CPU time; picture digest %016llx\n",
              scale, dither ? "on " : "off", wide ? "on " : "off", fps, mpix, frames, secs, frames / cpu_secs,
              static_cast<unsigned long long>(h));
  sw_wide_set_size(0, 0);
  sw_set_scale(1);
}

}  // namespace

int main(int argc, char** argv) {
  // Arguments: the supersampling factors to run (1 to 4; default 1 and 4).
  std::vector<int> scales;
  for (int i = 1; i < argc; ++i) {
    const int s = std::atoi(argv[i]);
    if (s < 1 || s > 4) {
      std::fprintf(stderr, "gpu_soft_bench: supersampling factors are 1 to 4, not '%s'\n", argv[i]);
      return 2;
    }
    scales.push_back(s);
  }
  if (scales.empty()) scales = {1, 4};
  int64_t area = 0;
  const std::vector<uint32_t> frame = build_frame(&area);
  std::printf("frame: 3000 triangles + 300 sprites, %zu GP0 words, about %lld pixels at scale 1\n", frame.size(),
              static_cast<long long>(area));
  for (int scale : scales) {
    for (bool dither : {false, true}) run(scale, dither, false, frame, area);
    run(scale, false, true, frame, area);
  }
  return 0;
}
