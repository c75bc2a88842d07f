// A line of the compile command's output: the result line parser accepts only the three numbers
// and key=digits words, and what it accepts has the fixed head.
#include <cstdint>
#include <cstring>
#include <string>

#include "overlay/compile_backend.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string line(reinterpret_cast<const char*>(data), size);
  uint32_t ok = 0, failed = 0, skipped = 0;
  if (parse_shard_result(line.c_str(), &ok, &failed, &skipped) &&
      std::strncmp(line.c_str(), "PSX_SHARD_RESULT ok=", 20) != 0)
    __builtin_trap();
  char out[64];
  json_escape_into(out, sizeof out, line.data(), line.size());
  if (std::strlen(out) >= sizeof out) __builtin_trap();
  return 0;
}
