// The launcher's pictures (artwork, the window icon) as it decodes them from a file: a picture is
// refused from its header when it is over 16,384 pixels a side or 4096 x 4096 pixels in all, so a
// small file never makes the launcher decode a huge one.
#include <cstdint>

#include "fuzz_support.h"
#include "launcher/launcher_gamepads.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = fuzz::scratch().write("art.png", data, size);
  int w = -1, h = -1;
  unsigned char* px = launcher_load_pixels(path.c_str(), &w, &h);
  if (px) {
    if (w <= 0 || h <= 0 || w > 16384 || h > 16384 || (long long)w * h > 4096LL * 4096) __builtin_trap();
    // Every pixel is there: the last one is read.
    volatile unsigned char last = px[(size_t)w * h * 4 - 1];
    (void)last;
  } else if (w != 0 || h != 0) {
    __builtin_trap();
  }
  launcher_free_pixels(px);
  return 0;
}
