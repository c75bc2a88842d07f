// HTTP answers from a router as the small HTTP client scans them.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "net/knet_http.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static char* buffer = static_cast<char*>(std::malloc(kKnetHttpResponseCap));
  KnetHttpRequest req;
  req.response = buffer;
  req.response_len = size < kKnetHttpResponseCap - 1 ? size : kKnetHttpResponseCap - 1;
  std::memcpy(buffer, data, req.response_len);
  buffer[req.response_len] = 0;
  knet_http_scan_headers(&req);
  if (req.header_len > req.response_len) std::abort();
  req.response = nullptr;
  return 0;
}
