// [video] fov_scale of settings.toml as the GTE reads it: never throws, and whatever the file holds
// the scale it hands on is a usable one (above 0, at most 8).
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "fuzz_support.h"
#include "geometry/widescreen_perspective.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Scratch& s = fuzz::scratch();
  const std::string path = s.write("settings.toml", data, size);
  const double v = read_fov_scale(path);
  if (!(v > 0.0 && v <= 8.0)) {
    std::fprintf(stderr, "fov_scale %g handed on\n", v);
    std::abort();
  }
  return 0;
}
