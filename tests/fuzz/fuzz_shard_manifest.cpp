// A shard's ".ranges" manifest as the cache scan and the loader read it. An accepted manifest
// always holds a function whose last entry passes the function check.
#include <cstdint>

#include "overlay/shard_cache.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ShardManifest m;
  if (parse_shard_manifest(reinterpret_cast<const char*>(data), size, &m)) {
    if (m.functions.empty() || !check_function_record(m.functions.back())) __builtin_trap();
    for (const ShardFunctionRecord& f : m.functions)
      if (f.range_count < 1 || f.range_count > 16 || (f.address & 0xE0000000u) != m.segment) __builtin_trap();
  }
  return 0;
}
