// Host cost of the two frame filters at 1920 x 1080: the half blend on alternating frames and the
// flash limiter on a picture that flips between bright and dark (every frame attenuated while
// its hold runs) and on a steady one (measuring only). Reports MB/s of frame data processed.
#include <chrono>
#include <cstdint>
#include <algorithm>
#include <cstdio>
#include <vector>

#include "savestate/frame_filter.h"

namespace {

constexpr int kW = 1920, kH = 1080, kFrames = 240;

// Times only the filter call; preparing each input frame is left out.
template <typename P, typename F>
void report(const char* name, P&& prepare, F&& filter) {
  double s = 0;
  for (int i = 0; i < kFrames; ++i) {
    prepare(i);
    const auto t0 = std::chrono::steady_clock::now();
    filter();
    s += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  const double mb = double(kW) * kH * 4 * kFrames / 1e6;
  std::printf("%-28s %8.1f MB/s  %6.3f ms/frame\n", name, mb / s, s * 1e3 / kFrames);
}

}  // namespace

int main() {
  std::vector<uint32_t> a(size_t(kW) * kH), b(size_t(kW) * kH);
  for (size_t i = 0; i < a.size(); ++i) a[i] = 0xFF000000u | uint32_t(i * 2654435761u >> 8);
  FrameBlend* blend = frame_blend_create();
  report("half blend", [&](int i) { b = a, b[0] = uint32_t(i); },
         [&] { frame_blend_apply(blend, b.data(), kW, kH, kW * 4); });
  frame_blend_destroy(blend);

  FlashLimiter* lim = flash_limiter_create();
  report("flash limiter (flashing)", [&](int i) { std::fill(b.begin(), b.end(), i % 2 ? 0xFFE0E0E0u : 0xFF101010u); },
         [&] { flash_limiter_apply(lim, b.data(), kW, kH, kW * 4); });
  FlashLimiterStats st;
  flash_limiter_stats(lim, &st);
  std::printf("  attenuated %llu of %llu frames\n", (unsigned long long)st.frames_attenuated,
              (unsigned long long)st.frames_analysed);
  flash_limiter_reset(lim);
  report("flash limiter (steady)", [&](int) { b = a; }, [&] { flash_limiter_apply(lim, b.data(), kW, kH, kW * 4); });
  flash_limiter_destroy(lim);
  return 0;
}
