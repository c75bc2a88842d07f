// URLs from a router's answers (LOCATION, control URLs): parsed, and resolved against each other.
// The input holds the URL, then optionally a zero byte and a base URL.
#include <cstdint>
#include <string>

#include "net/knet_http.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t split = input.find('\0');
  const std::string url = input.substr(0, split);
  const std::string base = split == std::string::npos ? std::string() : input.substr(split + 1);
  char host[128], path[512];
  uint16_t port = 0;
  knet_url_parse(url.c_str(), host, &port, path);
  char out[640];
  knet_url_resolve(url.c_str(), split == std::string::npos ? nullptr : base.c_str(), out, sizeof out);
  knet_url_parse(out, host, &port, path);
  char tiny[3];
  knet_url_resolve(url.c_str(), base.c_str(), tiny, sizeof tiny);
  return 0;
}
