// A shard's ".resident" sidecar (its first 255 bytes) and the shard file name test.
#include <cstdint>
#include <cstring>
#include <string>

#include "overlay/shard_access.h"
#include "overlay/shard_cache.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  resident_sidecar_text(text, size);
  // The name as a C string, as a directory entry hands it: up to its first NUL byte.
  const std::string name(text, strnlen(text, size < 64 ? size : 64));
  uint32_t a = 0, b = 0;
  if (parse_shard_file_name(name.c_str(), &a, &b) && name.size() != 20 && name.size() != 29) __builtin_trap();
  return 0;
}
