// The benchmark frame of the GPU benchmarks.
#include "bench/gpu_bench_frame.h"

namespace {

// The fixed seed repeats the same sequence in each process, but the state carries over, so a
// second build_frame continues it and gives other shapes.
uint32_t rng_state = 12345;
// Gives 0 to n - 1, so n must not be zero; the shift drops the low bits, which have short periods.
uint32_t rnd(uint32_t n) {
  rng_state = rng_state * 1664525u + 1013904223u;
  return (rng_state >> 8) % n;
}
uint32_t xy(int x, int y) { return (static_cast<uint32_t>(y & 0x7FF) << 16) | static_cast<uint32_t>(x & 0x7FF); }

}  // namespace

std::vector<uint32_t> build_frame(int64_t* area_pixels) {
  std::vector<uint32_t> w;
  int64_t area = 0;
  w.insert(w.end(), {0xE3000000u, 0xE4000000u | (239u << 10) | 319u, 0xE5000000u});
  w.insert(w.end(), {0x02000000u, 0, (240u << 16) | 320u});
  const uint32_t clut = (480u << 6), page8 = 10u | (1u << 7);
  for (int i = 0; i < 3000; ++i) {
    const int x = static_cast<int>(rnd(300)), y = static_cast<int>(rnd(220));
    const int s = 6 + static_cast<int>(rnd(20));
    // An estimate: s = 10 adds 50 where the textured shape covers 47, and pixels clipped past the
    // drawing area still count.
    area += s * s / 2;
    if (i % 2 == 0) {  // shaded textured triangle (0x34)
      w.insert(w.end(), {0x34000000u | rnd(0xFFFFFF), xy(x, y), (clut << 16) | rnd(0xFFFF), rnd(0xFFFFFF),
                         xy(x + s, y + 2), (page8 << 16) | rnd(0xFFFF), rnd(0xFFFFFF), xy(x + 3, y + s), rnd(0xFFFF)});
    } else {  // Gouraud triangle (0x30), some semi-transparent
      // Here i is odd, so i = 1, 7, 13 and so on blend: 500 triangles.
      w.insert(w.end(), {0x30000000u | (i % 6 == 1 ? 0x02000000u : 0u) | rnd(0xFFFFFF), xy(x, y), rnd(0xFFFFFF),
                         xy(x + s, y + 1), rnd(0xFFFFFF), xy(x + 1, y + s)});
    }
  }
  for (int i = 0; i < 300; ++i) {  // 16x16 sprites
    // Corners stop at 303 and 223, keeping sprites wholly inside 320 x 240.
    w.insert(w.end(), {0x7C808080u, xy(static_cast<int>(rnd(304)), static_cast<int>(rnd(224))), (clut << 16) | rnd(0xFFFF)});
    area += 256;
  }
  *area_pixels = area;
  return w;
}

