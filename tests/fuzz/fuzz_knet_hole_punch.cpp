// Hole-punch probes ("KNETHP1") as they arrive over an ICE link.
#include <cstdint>

#include "net/knet_host_ice.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  char letter = 0;
  uint64_t first = 0;
  uint32_t second = 0;
  knet_hole_punch_parse(data, size, &letter, &first, &second);
  return 0;
}
