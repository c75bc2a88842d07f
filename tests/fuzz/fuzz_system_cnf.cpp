// The boot entry of a disc's SYSTEM.CNF as the game-text reference reads it (the disc's text, at
// most 2047 bytes).
#include <cstdint>
#include <string>

#include "setup/text_guard.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 2047) size = 2047;
  const std::string name = system_cnf_boot_name(reinterpret_cast<const char*>(data), size);
  if (name.size() > 65 || name.find_first_of("\\/") != std::string::npos) __builtin_trap();
  return 0;
}
