#pragma once
// A GPU state saved after the guest set the mask bits, a drawing offset and a texture window,
// loaded into a run that had set other values: the frame drawn after the load must be the frame
// the saving run draws. Driven through the GP0 port on whichever renderer table is selected, so the
// same case runs on the software, OpenGL and Vulkan renderers.
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "gpu/gpu.h"
#include "gpu/renderer.h"

namespace gpu_state_load {

inline void gp0(std::initializer_list<uint32_t> words) {
  for (uint32_t w : words) {
    gpu_set_gp0_source_addr(0x1F801810u);
    gpu_gp0_write(w);
  }
}
inline uint32_t xy(int x, int y) { return uint32_t(y & 0x7FF) << 16 | uint32_t(x & 0x7FF); }

// A CPU-to-VRAM transfer of w x h words made by `word`.
template <typename F>
void upload(int x, int y, int w, int h, F word) {
  gp0({0xA0000000u, xy(x, y), uint32_t(h) << 16 | uint32_t(w)});
  std::vector<uint16_t> words;
  for (int j = 0; j < h; ++j)
    for (int i = 0; i < w; ++i) words.push_back(word(i, j));
  if (words.size() & 1) words.push_back(0);
  for (size_t k = 0; k < words.size(); k += 2) gp0({uint32_t(words[k]) | uint32_t(words[k + 1]) << 16});
}

// The frame's area, a 15-bit texture page at (512, 0) and a block of words with the mask bit set
// in a checkerboard where the frame draws.
inline void prepare() {
  gpu_gp1_write(0x01000000u);  // command buffer reset
  gp0({0xE3000000u, 0xE4000000u | 511u << 10 | 1023u, 0xE5000000u, 0xE6000000u, 0xE2000000u});
  gp0({0x02203040u, xy(0, 0), 128u << 16 | 256u});
  upload(512, 0, 64, 64, [](int u, int v) {
    return uint16_t((u & 31) | (v & 31) << 5 | ((u * 3 + v) & 31) << 10 | ((u / 4 + v / 4) % 2 ? 0x8000 : 0) | 1);
  });
  upload(96, 8, 32, 32, [](int i, int j) { return uint16_t(((i + j) % 2 ? 0x8000 : 0) | 0x2108); });
}

constexpr uint32_t kTexpage15 = 8 | 2 << 7;  // (512, 0), 15-bit

// E1h-E6h of the saving run: the mask bit set and checked, a texture window, a drawing offset and
// a drawing area of the top-left 256 x 256.
inline void saving_settings() {
  gp0({0xE1000000u | kTexpage15, 0xE2000000u | 3u | 3u << 5 | 1u << 10 | 2u << 15, 0xE3000000u,
       0xE4000000u | 255u << 10 | 255u, 0xE5000000u | 16u | 8u << 11, 0xE6000003u});
}
// The run the state is loaded into: everything else.
inline void other_settings() {
  gp0({0xE1000000u | 12u | 1u << 7, 0xE2000000u | 31u | 31u << 5, 0xE3000000u, 0xE4000000u | 511u << 10 | 1023u,
       0xE5000000u | (uint32_t(-40) & 0x7FF) | 100u << 11, 0xE6000000u});
}

// A textured rectangle (texture window), a flat rectangle over the masked block (mask check and
// set) and two triangles, one textured; the drawing offset moves them all.
inline void draw_frame() {
  gp0({0x65000000u, xy(0, 0), 0, 64u << 16 | 64u});
  gp0({0x600000F0u, xy(72, 0), 48u << 16 | 48u});
  gp0({0x2000F000u, xy(0, 72), xy(100, 72), xy(0, 112)});
  gp0({0x25000000u, xy(120, 60), 0x0000, xy(220, 60), kTexpage15 << 16 | 0x0030, xy(120, 110), 0x3000});
}

// The frame's area after the frame; with `load`, the saving run's settings are saved, the other
// run's sent and the saved state loaded before the frame is drawn.
inline std::vector<uint16_t> frame(bool load) {
  prepare();
  saving_settings();
  if (load) {
    std::vector<uint8_t> blob(gpu_state_size());
    gpu_state_write(blob.data());
    other_settings();
    EXPECT_EQ(gpu_state_restore(blob.data(), uint32_t(blob.size())), 1);
  }
  draw_frame();
  std::vector<uint16_t> out(256 * 128);
  renderer_transfer_out(0, 0, 256, 128, out.data());
  return out;
}

// Back to the settings after a reset, for the tests that follow in the same program.
inline void settle() {
  gp0({0xE1000000u, 0xE2000000u, 0xE3000000u, 0xE4000000u | 511u << 10 | 1023u, 0xE5000000u, 0xE6000000u});
}

// Words of the two frames that differ.
inline int differing(const std::vector<uint16_t>& a, const std::vector<uint16_t>& b) {
  int n = 0;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) n += a[i] != b[i];
  return n;
}

}  // namespace gpu_state_load
