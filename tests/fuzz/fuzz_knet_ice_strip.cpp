// Descriptions a peer signals, filtered down to their relay candidates under relay-only operation.
// The first byte picks the output size (small sizes reach the overflow refusal).
#include <cstdint>
#include <string>
#include <vector>

#include "net/ice_link.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t out_size = data[0] & 0x80 ? 4096 : size_t(data[0]) + 1;
  const std::string in(reinterpret_cast<const char*>(data + 1), size - 1);
  std::vector<char> out(out_size);
  knet_ice_strip_non_relay(in.c_str(), out.data(), out.size());
  return 0;
}
