#pragma once
// The benchmark frame of the GPU benchmarks: a few thousand textured and Gouraud-shaded triangles
// plus sprites into a 320 x 240 picture, as GP0 words a game would send.
#include <cstdint>
#include <vector>

// The frame's words; *area_pixels gets the drawn area at scale 1.
std::vector<uint32_t> build_frame(int64_t* area_pixels);
