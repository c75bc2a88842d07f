// NAT-PMP answers and host probes as datagrams, and the kernel's route table as text.
#include <cstdint>
#include <string>

#include "net/knet_discovery.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint32_t addr = 0;
  uint16_t port = 0;
  knet_natpmp_parse_address(data, size, &addr);
  knet_natpmp_parse_mapping(data, size, &port);
  uint8_t ack[64];
  knet_host_probe_answer(data, size, ack, sizeof ack);
  const std::string table(reinterpret_cast<const char*>(data), size > 16383 ? 16383 : size);
  char gw[48];
  knet_gateway_parse(table.c_str(), gw, sizeof gw);
  return 0;
}
