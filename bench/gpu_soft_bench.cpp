// Software renderer throughput on a realistic frame: a few thousand textured and Gouraud-shaded
// triangles plus sprites into a 320 x 240 picture, sent through the GP0 port as a game would.
// Reports frames per second and drawn megapixels per second at supersampling 1 and 4, each with
// dithering off and on (GP0(E1h) bit 9). Frames per second are given by wall clock and by the
// process's CPU time, which other load on the machine disturbs less.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <vector>

#include "gpu/gpu.h"
#include "gpu/renderer.h"
#include "gpu/soft_renderer.h"

namespace {

uint32_t rng_state = 12345;
uint32_t rnd(uint32_t n) {
  rng_state = rng_state * 1664525u + 1013904223u;
  return (rng_state >> 8) % n;
}
uint32_t xy(int x, int y) { return (static_cast<uint32_t>(y & 0x7FF) << 16) | static_cast<uint32_t>(x & 0x7FF); }

// One frame's display list, built once.
std::vector<uint32_t> build_frame(int64_t* area_pixels) {
  std::vector<uint32_t> w;
  int64_t area = 0;
  w.insert(w.end(), {0xE3000000u, 0xE4000000u | (239u << 10) | 319u, 0xE5000000u});
  w.insert(w.end(), {0x02000000u, 0, (240u << 16) | 320u});
  const uint32_t clut = (480u << 6), page8 = 10u | (1u << 7);
  for (int i = 0; i < 3000; ++i) {
    const int x = static_cast<int>(rnd(300)), y = static_cast<int>(rnd(220));
    const int s = 6 + static_cast<int>(rnd(20));
    area += s * s / 2;
    if (i % 2 == 0) {  // shaded textured triangle (0x34)
      w.insert(w.end(), {0x34000000u | rnd(0xFFFFFF), xy(x, y), (clut << 16) | rnd(0xFFFF), rnd(0xFFFFFF),
                         xy(x + s, y + 2), (page8 << 16) | rnd(0xFFFF), rnd(0xFFFFFF), xy(x + 3, y + s), rnd(0xFFFF)});
    } else {  // Gouraud triangle (0x30), some semi-transparent
      w.insert(w.end(), {0x30000000u | (i % 6 == 1 ? 0x02000000u : 0u) | rnd(0xFFFFFF), xy(x, y), rnd(0xFFFFFF),
                         xy(x + s, y + 1), rnd(0xFFFFFF), xy(x + 1, y + s)});
    }
  }
  for (int i = 0; i < 300; ++i) {  // 16x16 sprites
    w.insert(w.end(), {0x7C808080u, xy(static_cast<int>(rnd(304)), static_cast<int>(rnd(224))), (clut << 16) | rnd(0xFFFF)});
    area += 256;
  }
  *area_pixels = area;
  return w;
}

void run(int scale, bool dither, const std::vector<uint32_t>& frame, int64_t area) {
  renderer_select(0);
  gpu_reset(1);
  sw_set_scale(scale);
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
  std::printf("supersampling %d, dithering %s: %.1f fps, %.1f Mpixel/s (%d frames, %.3f s); %.1f fps by CPU time\n",
              scale, dither ? "on " : "off", fps, mpix, frames, secs, frames / cpu_secs);
  sw_set_scale(1);
}

}  // namespace

int main() {
  int64_t area = 0;
  const std::vector<uint32_t> frame = build_frame(&area);
  std::printf("frame: 3000 triangles + 300 sprites, %zu GP0 words, about %lld pixels at scale 1\n", frame.size(),
              static_cast<long long>(area));
  for (int scale : {1, 4})
    for (bool dither : {false, true}) run(scale, dither, frame, area);
  return 0;
}
