#pragma once
// The picture the renderer screenshot tests draw on every back end: VRAM seeded with a pattern,
// a 320 x 240 display at (0, 0) and two fills drawn through the current renderer; and the reader
// of the screenshots the commands write.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "gpu/gpu.h"
#include "gpu/gpu_state.h"
#include "gpu/renderer.h"
#include "tests/host/demo_support.h"

namespace picture_scene {

inline uint16_t pattern(int x, int y) {
  return uint16_t(((x * 5 + y) & 31) | (((x + y * 3) & 31) << 5) | (((x * 3) & 31) << 10));
}

inline void draw() {
  uint16_t* vram = get_vram_shadow();
  for (int y = 0; y < 512; ++y)
    for (int x = 0; x < 1024; ++x) vram[y * 1024 + x] = pattern(x, y);
  renderer_load_vram(0, 0, 1024, 512, vram);
  gpu_gp1_write(0x03000000u);
  gpu_gp1_write(0x05000000u);
  gpu_gp1_write(0x06000000u | (3168u << 12) | 608u);
  gpu_gp1_write(0x07000000u | (256u << 10) | 16u);
  gpu_gp1_write(0x08000001u);
  renderer_fill_rect(16, 16, 64, 48, 0x7C1F);
  renderer_fill_rect(200, 100, 100, 120, 0x03E0);
}

// The 320 x 240 RGB picture of a screenshot file.
inline std::vector<uint8_t> read_shot(const std::string& path) {
  std::vector<uint8_t> rgb;
  int w = 0, h = 0;
  EXPECT_TRUE(demo_png_read(path, &rgb, &w, &h)) << path;
  EXPECT_EQ(w, 320);
  EXPECT_EQ(h, 240);
  return rgb;
}

}  // namespace picture_scene
