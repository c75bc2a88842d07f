// host:port texts from the command line, settings and lobby records.
#include <cstdint>
#include <string>

#include "net/knet_socket.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  uint16_t port = 0;
  char host[64];
  knet_parse_host_port(text.c_str(), host, sizeof host, &port);
  char tiny[2];
  knet_parse_host_port(text.c_str(), tiny, sizeof tiny, &port);
  knet_parse_host_port(text.c_str(), nullptr, 0, &port);
  return 0;
}
