#pragma once
// The frame the GPU benchmarks draw: a few thousand textured and Gouraud-shaded triangles plus
// sprites into a 320 x 240 picture, as GP0 words a game would send.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace gpu_bench {

inline uint32_t rng_state = 12345;
inline uint32_t rnd(uint32_t n) {
  rng_state = rng_state * 1664525u + 1013904223u;
  return (rng_state >> 8) % n;
}
inline uint32_t xy(int x, int y) { return (static_cast<uint32_t>(y & 0x7FF) << 16) | static_cast<uint32_t>(x & 0x7FF); }

// The frame's first words: the drawing area (top-left, bottom-right) and the drawing offset.
inline constexpr size_t kFrameAreaWords = 3;

// One frame's display list, built once.
inline std::vector<uint32_t> build_frame(int64_t* area_pixels) {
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

// GP0 words that give the frame's textures content: its 8-bit texture page (page 10, VRAM x 640,
// 256 texels x 256 lines, about one texel in sixteen transparent) and its palette (line 480, 256
// colours, a quarter with bit 15 set so semi-transparent modes blend them), sent once before the
// frames. Without them every texel reads 0 and the textured triangles and sprites draw nothing.
inline std::vector<uint32_t> texture_words() {
  std::vector<uint32_t> w;
  uint32_t k = 777;
  auto next = [&k]() {
    k = k * 1664525u + 1013904223u;
    return k >> 8;
  };
  w.insert(w.end(), {0xA0000000u, xy(640, 0), (256u << 16) | 128u});
  for (int y = 0; y < 256; ++y) {
    for (int x = 0; x < 128; x += 2) {
      uint32_t word = 0;
      for (int b = 0; b < 4; ++b) {
        const uint32_t r = next();
        const uint32_t index = (r & 15) == 0 ? 0 : 1 + (r >> 4) % 255;
        word |= index << (8 * b);
      }
      w.push_back(word);
    }
  }
  w.insert(w.end(), {0xA0000000u, xy(0, 480), (1u << 16) | 256u});
  for (int i = 0; i < 256; i += 2) {
    uint32_t pair = 0;
    for (int h = 0; h < 2; ++h) {
      const uint32_t r = next();
      uint32_t c = i + h == 0 ? 0u : (r & 0x7FFF) | 0x0421;  // never 0 but for entry 0
      if ((r >> 15) % 4 == 0 && i + h != 0) c |= 0x8000;
      pair |= c << (16 * h);
    }
    w.push_back(pair);
  }
  return w;
}

}  // namespace gpu_bench
