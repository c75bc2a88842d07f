#include "net/knet_http.h"

#include <arpa/inet.h>
#include <errno.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "net/knet_socket.h"

namespace {

void reset(KnetHttpRequest* req) {
  knet_socket_close(&req->fd);
  std::free(req->request);
  req->request = nullptr;
  req->status = 0;
  req->header_len = 0;
  req->state = kKnetHttpIdle;
  req->sent = 0;
  req->request_len = 0;
  req->response_len = 0;
  req->content_length = 0;
}

void fail(KnetHttpRequest* req) {
  knet_socket_close(&req->fd);
  req->state = kKnetHttpFailed;
}

void complete(KnetHttpRequest* req) {
  knet_socket_close(&req->fd);
  req->response[req->response_len] = 0;
  if (req->header_len == 0) knet_http_scan_headers(req);
  const char* r = req->response;
  if (req->response_len >= 12 && std::strncmp(r, "HTTP/", 5) == 0) {
    const char* space = std::strchr(r + 5, ' ');
    if (space && size_t(r + req->response_len - space) >= 4) {
      req->status = int32_t(std::strtol(space + 1, nullptr, 10));
      req->state = kKnetHttpDone;
      return;
    }
  }
  req->state = kKnetHttpFailed;
}

bool would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINPROGRESS; }

}  // namespace

int knet_url_parse(const char* url, char host[128], uint16_t* port, char path[512]) {
  if (!url || !host || !port || !path) return 0;
  host[0] = 0;
  path[0] = 0;
  *port = 0;
  if (!std::strstr(url, "://") || std::strncmp(url, "http://", 7) != 0) return 0;
  const char* auth = url + 7;
  const char* slash = std::strchr(auth, '/');
  const size_t auth_len = slash ? size_t(slash - auth) : std::strlen(auth);
  const char* colon = static_cast<const char*>(std::memchr(auth, ':', auth_len));
  const size_t host_len = colon ? size_t(colon - auth) : auth_len;
  const size_t host_keep = host_len > 127 ? 127 : host_len;
  std::memcpy(host, auth, host_keep);
  host[host_keep] = 0;
  unsigned long p = 80;
  if (colon) {
    p = 0;
    for (const char* c = colon + 1; c < auth + auth_len && std::isdigit(static_cast<unsigned char>(*c)); ++c) {
      p = p * 10 + unsigned(*c - '0');
      if (p > 65535) {
        p = 0;
        break;
      }
    }
  }
  *port = uint16_t(p);
  knet_copy_text(path, 512, slash ? slash : "/");
  return host[0] && *port != 0 ? 1 : 0;
}

int knet_url_resolve(const char* url, const char* base, char* out, size_t cap) {
  if (!url || !out || cap == 0) return 0;
  const char* scheme = base ? std::strstr(base, "://") : nullptr;
  if (std::strstr(url, "://") || !scheme) {
    knet_copy_text(out, cap, url);
    return 1;
  }
  const char* slash = std::strchr(scheme + 3, '/');
  char origin[256];
  char path[512];
  const size_t origin_len = slash ? size_t(slash - base) : std::strlen(base);
  const size_t origin_keep = origin_len > 255 ? 255 : origin_len;
  std::memcpy(origin, base, origin_keep);
  origin[origin_keep] = 0;
  knet_copy_text(path, sizeof path, slash && *slash ? slash : "/");
  if (url[0] == '/') {
    std::snprintf(out, cap, "%s%s", origin, url);
    return 1;
  }
  char* last = std::strrchr(path, '/');
  if (last) last[1] = 0;
  std::snprintf(out, cap, "%s%s%s", origin, path, url);
  return 1;
}

void knet_http_scan_headers(KnetHttpRequest* req) {
  if (!req || !req->response) return;
  const char* r = req->response;
  const size_t n = req->response_len;
  size_t end = 0;
  for (size_t i = 0; i + 4 <= n; ++i) {
    if (r[i] == '\r' && r[i + 1] == '\n' && r[i + 2] == '\r' && r[i + 3] == '\n') {
      end = i + 4;
      break;
    }
  }
  if (end == 0) return;
  req->header_len = end;
  if (end <= 14) return;
  // Only a header line whose name is Content-Length counts; a name that merely ends in it
  // (X-Content-Length) does not.
  static const char kName[] = "content-length";
  const size_t name_len = sizeof kName - 1;
  size_t line = 0;
  while (line < end) {
    size_t eol = line;
    while (eol < end && r[eol] != '\n') ++eol;
    if (eol - line > name_len) {
      bool match = true;
      for (size_t k = 0; k < name_len && match; ++k)
        match = std::tolower(static_cast<unsigned char>(r[line + k])) == kName[k];
      size_t at = line + name_len;
      if (match && r[at] == ':') {
        ++at;
        while (at < eol && (r[at] == ' ' || r[at] == '\t')) ++at;
        size_t v = 0;
        while (at < eol && std::isdigit(static_cast<unsigned char>(r[at]))) {
          v = v * 10 + size_t(r[at] - '0');
          if (v > kKnetHttpResponseCap) v = kKnetHttpResponseCap;
          ++at;
        }
        req->content_length = v;
        return;
      }
    }
    line = eol + 1;
  }
}

int knet_tcp_connect_done(int fd) {
  if (fd < 0 || fd >= FD_SETSIZE) return -1;
  fd_set wr, ex;
  FD_ZERO(&wr);
  FD_ZERO(&ex);
  FD_SET(fd, &wr);
  FD_SET(fd, &ex);
  timeval tv{0, 0};
  if (select(fd + 1, nullptr, &wr, &ex, &tv) < 0) return -1;
  if (FD_ISSET(fd, &ex)) return -1;
  if (!FD_ISSET(fd, &wr)) return 0;
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return -1;
  return 1;
}

void knet_http_release(KnetHttpRequest* req) {
  if (!req) return;
  reset(req);
  std::free(req->response);
  req->response = nullptr;
}

int knet_http_start(KnetHttpRequest* req, const char* url, const char* soap_action, const char* body,
                    int timeout_ms) {
  if (!req) return -1;
  reset(req);
  char host[128], path[512];
  uint16_t port = 0;
  if (!knet_url_parse(url, host, &port, path)) return -1;
  sockaddr_in addr{};
  if (knet_resolve_ipv4(host, port, &addr) != 0) return -1;
  if (!req->response) {
    req->response = static_cast<char*>(std::malloc(kKnetHttpResponseCap));
    if (!req->response) return -1;
  }
  const char* b = body ? body : "";
  const size_t cap = std::strlen(path) + std::strlen(b) + (soap_action ? std::strlen(soap_action) : 0) + 1024;
  req->request = static_cast<char*>(std::malloc(cap));
  if (!req->request) return -1;
  int n;
  if (!soap_action) {
    n = std::snprintf(req->request, cap,
                      "GET %s HTTP/1.1\r\nHost: %s:%u\r\nUser-Agent: tamsel-net\r\nAccept: text/xml\r\n"
                      "Connection: close\r\n\r\n",
                      path, host, unsigned(port));
  } else {
    n = std::snprintf(req->request, cap,
                      "POST %s HTTP/1.1\r\nHost: %s:%u\r\nUser-Agent: tamsel-net\r\n"
                      "Content-Type: text/xml; charset=\"utf-8\"\r\nSOAPAction: \"%s\"\r\n"
                      "Content-Length: %u\r\nConnection: close\r\n\r\n%s",
                      path, host, unsigned(port), soap_action, unsigned(std::strlen(b)), b);
  }
  if (n < 0 || size_t(n) >= cap) {
    reset(req);
    return -1;
  }
  req->request_len = size_t(n);
  knet_net_init();
  req->fd = socket(AF_INET, SOCK_STREAM, 0);
  if (req->fd < 0 || knet_set_nonblocking(req->fd) != 0) {
    reset(req);
    return -1;
  }
  const int rc = connect(req->fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  if (rc == 0 || would_block(errno)) {
    req->state = kKnetHttpConnecting;
    req->deadline_ms = knet_now_ms() + uint64_t(timeout_ms > 0 ? timeout_ms : 0);
    return 0;
  }
  reset(req);
  return -1;
}

int knet_http_step(KnetHttpRequest* req) {
  if (!req) return kKnetHttpFailed;
  if (req->state == kKnetHttpIdle || req->state == kKnetHttpDone || req->state == kKnetHttpFailed)
    return req->state;
  if (knet_now_ms() > req->deadline_ms) {
    if (req->state == kKnetHttpReceiving && req->header_len != 0)
      complete(req);
    else
      fail(req);
    return req->state;
  }
  if (req->state == kKnetHttpConnecting) {
    const int done = knet_tcp_connect_done(req->fd);
    if (done < 0) {
      fail(req);
      return req->state;
    }
    if (done == 0) return req->state;
    req->state = kKnetHttpSending;
  }
  if (req->state == kKnetHttpSending) {
    while (req->sent < req->request_len) {
      const ssize_t s = send(req->fd, req->request + req->sent, req->request_len - req->sent, MSG_NOSIGNAL);
      if (s < 0 && would_block(errno)) return req->state;
      if (s <= 0) {
        fail(req);
        return req->state;
      }
      req->sent += size_t(s);
    }
    req->state = kKnetHttpReceiving;
  }
  while (req->response_len < kKnetHttpResponseCap - 1) {
    const ssize_t r = recv(req->fd, req->response + req->response_len, kKnetHttpResponseCap - 1 - req->response_len, 0);
    if (r == 0) {
      complete(req);
      return req->state;
    }
    if (r < 0) {
      if (would_block(errno)) return req->state;
      if (req->header_len != 0)
        complete(req);
      else
        fail(req);
      return req->state;
    }
    req->response_len += size_t(r);
    if (req->header_len == 0) knet_http_scan_headers(req);
    if (req->header_len == 0) continue;
    if (req->content_length != 0 && req->response_len >= req->header_len + req->content_length) {
      complete(req);
      return req->state;
    }
  }
  complete(req);
  return req->state;
}
