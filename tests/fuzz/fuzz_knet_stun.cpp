// STUN answers as the client and the host endpoint discovery receive them. The first 12 bytes
// of the input are the expected transaction id.
#include <cstdint>
#include <cstring>

#include "net/knet_stun.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint8_t tx[12] = {};
  const size_t head = size < 12 ? size : 12;
  std::memcpy(tx, data, head);
  uint32_t addr = 0;
  uint16_t port = 0;
  knet_stun_parse(data + head, size - head, tx, &addr, &port);
  knet_stun_parse(data + head, size - head, tx, nullptr, nullptr);
  // The answer matched against its own transaction id, as a well-formed server would send it.
  if (size >= 20) knet_stun_parse(data, size, data + 8, &addr, &port);
  return 0;
}
