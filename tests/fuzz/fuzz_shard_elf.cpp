// The ELF dynamic symbol table of a shard, read before the shard may be opened.
#include <cstdint>
#include <string>
#include <vector>

#include "overlay/shard_access.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> names;
  if (elf_dynamic_exports(data, size, &names))
    for (const std::string& n : names)
      if (n.size() >= size) __builtin_trap();
  return 0;
}
