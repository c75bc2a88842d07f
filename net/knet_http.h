// A small non-blocking HTTP/1.1 client for plain HTTP on the local network: a router's device
// description and its SOAP control requests. One request at a time per record; no TLS, redirects,
// chunked bodies or keep-alive. The response ends when the peer closes, the Content-Length is
// reached or the 64 KiB buffer is full.
#pragma once

#include <cstddef>
#include <cstdint>

enum KnetHttpState : int32_t {
  kKnetHttpIdle = 0,
  kKnetHttpConnecting = 1,
  kKnetHttpSending = 2,
  kKnetHttpReceiving = 3,
  kKnetHttpDone = 4,
  kKnetHttpFailed = 5,
};

constexpr size_t kKnetHttpResponseCap = 65536;

struct KnetHttpRequest {
  int32_t state = kKnetHttpIdle;
  int fd = -1;
  char* request = nullptr;
  size_t request_len = 0;
  size_t sent = 0;
  char* response = nullptr;  // kKnetHttpResponseCap bytes, kept across requests
  size_t response_len = 0;   // at most cap - 1, followed by a zero once done
  size_t content_length = 0;
  size_t header_len = 0;     // up to and including the blank line; 0 until found
  uint64_t deadline_ms = 0;
  int32_t status = 0;
};

// Only "http://" (case matters). Host cut to 127 characters, path to 511; no path gives "/".
int knet_url_parse(const char* url, char host[128], uint16_t* port, char path[512]);
// An absolute URL as it stands; otherwise against the base's origin (and its path's folder for a
// URL that does not begin with '/').
int knet_url_resolve(const char* url, const char* base, char* out, size_t cap);

// GET without a SOAP action, POST with one. 0 when the connection is under way.
int knet_http_start(KnetHttpRequest* req, const char* url, const char* soap_action, const char* body,
                    int timeout_ms);
int knet_http_step(KnetHttpRequest* req);
void knet_http_scan_headers(KnetHttpRequest* req);
// Closes the socket and frees the texts (the record itself belongs to the caller).
void knet_http_release(KnetHttpRequest* req);
// 1 writable without error, -1 error condition, 0 neither.
int knet_tcp_connect_done(int fd);
