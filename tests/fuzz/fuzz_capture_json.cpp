// A published capture file folded into a compact history line.
#include <cstdint>
#include <string>

#include "overlay/capture_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string out = capture_json_compact(reinterpret_cast<const char*>(data), size);
  if (out.size() > size) __builtin_trap();
  // Compacting is idempotent.
  if (capture_json_compact(out.data(), out.size()) != out) __builtin_trap();
  return 0;
}
