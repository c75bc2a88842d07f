// Host environment values: PSX_RUNTIME_PERF_DIAG_MS, PSX_BENCH_WINDOW and PSX_GTE_FOV_SCALE. Any
// text is parsed without a crash and an accepted value keeps to its documented range.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "host/frame_stats.h"
#include "host/startup.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const char* t = text.c_str();
  uint32_t ms = 0;
  if (parse_perf_diag_ms(t, &ms) && (ms < 250 || ms > 600000)) std::abort();
  uint64_t start = 0, end = 0;
  if (parse_bench_window(t, &start, &end) && (start < 1 || end <= start)) std::abort();
  double scale = 0;
  if (parse_scale_value(t, &scale) && !(std::isfinite(scale) && scale > 0 && scale <= 8)) std::abort();
  return 0;
}
