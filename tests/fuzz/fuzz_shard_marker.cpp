// The ABI marker of a shard folder: the files it vouches for.
#include <cstdint>

#include "overlay/shard_access.h"
#include "overlay/shard_cache.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (const ShardMarkerItem& item : parse_shard_marker(reinterpret_cast<const char*>(data), size))
    if (!parse_shard_file_name(item.name.c_str(), nullptr, nullptr)) __builtin_trap();
  return 0;
}
