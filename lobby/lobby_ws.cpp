// The lobby connection: URL, the connect attempt on its own thread (a generation number makes a
// stale attempt harmless), the HTTP upgrade, client text frames (masked) and server frames
// (unmasked, up to a 16-bit length), closing, and the receiving half of the pump.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lobby/lobby_internal.h"
#include "net/knet_account.h"
#include "net/knet_beacon.h"
#include "net/knet_host_endpoint.h"
#include "net/knet_host_ice.h"
#include "net/knet_rtt_probe.h"
#include "net/knet_socket.h"

namespace {

// This budget applies to each address and not to the whole attempt: a host name with three
// addresses that don't answer can take about nine seconds, plus the name lookup.
constexpr int kConnectTimeoutMs = 3000;
// Longest single wait for room in a full socket buffer. Each stall in send_all gets a new wait, so
// this does not limit the time for a whole frame.
constexpr int kSendStallMs = 1000;
// Fixed by RFC 6455. upgrade_accepted appends it to the key text before hashing.
constexpr const char* kWsGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// The connect thread's view of the server; written before the thread starts, read only by it.
struct AttemptTarget {
  char host[128];
  int port;
  char path[128];
  // 16 random bytes give 24 base64 characters, which fit here with the terminator.
  char key[32];
};
// lobby_connect fills this only after any earlier thread has been joined. connect_finish also
// takes the key from here, after its own join, so that the server's answer is checked against the
// key that was sent.
AttemptTarget g_target;
// Detail behind a failed attempt: a getaddrinfo code when the result is -2, otherwise an errno
// value. The two number ranges mean different things, so connect_finish must look at the result
// code before it picks the text. When several addresses fail, the last recorded failure remains.
std::atomic<int> g_result_errno{0};

// Skips 0 on wrap-around: 0xFFFFFFFF is followed by 1.
uint32_t next_generation(uint32_t g) { return g + 1 == 0 ? 1 : g + 1; }

// The ready flag is stored last, so whoever sees it set finds the descriptor, error and generation
// of the same attempt already in place.
void publish(uint32_t gen, int fd, int err) {
  LobbyConnectAttempt& a = lobby_attempt();
  a.result_fd.store(fd);
  a.result_err.store(err);
  a.result_gen.store(gen);
  a.result_ready.store(1);
}

// lobby_close changes both conditions. The generation test still holds after lobby_connect has
// cleared the cancel flag for its next attempt.
bool superseded(uint32_t gen) {
  LobbyConnectAttempt& a = lobby_attempt();
  return a.cancel.load() || a.generation.load() != gen;
}

// Tries the host's IPv4 addresses in order and returns 0 with a blocking socket, -2 when the name
// lookup failed, or -3 when no address connected or the attempt was cancelled. The cancel flag is
// first looked at after getaddrinfo returns, so a slow lookup runs to its end.
int tcp_connect(const char* host, int port, int* out_fd) {
  LobbyConnectAttempt& a = lobby_attempt();
  *out_fd = -1;
  char service[16];
  std::snprintf(service, sizeof service, "%d", port);
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const int rc = getaddrinfo(host, service, &hints, &res);
  if (rc != 0) {
    g_result_errno.store(rc);
    return -2;
  }
  if (!res) return -3;
  int result = -3;
  for (addrinfo* ai = res; ai && !a.cancel.load(); ai = ai->ai_next) {
    const int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    const int fl = fcntl(fd, F_GETFL, 0);
    // Non-blocking mode makes connect return at once with EINPROGRESS, which leaves the waiting to
    // the loop below and its time limit.
    fcntl(fd, F_SETFL, fl | O_NONBLOCK);
    bool ok = false;
    if (connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
      ok = true;
    } else if (errno == EINPROGRESS || errno == EAGAIN) {
      // Waited in slices so that a cancel is seen within 100 ms.
      const uint64_t until = knet_now_ms() + kConnectTimeoutMs;
      while (!a.cancel.load()) {
        const uint64_t now = knet_now_ms();
        if (now >= until) break;
        pollfd p{fd, POLLOUT, 0};
        const int left = (int)(until - now);
        // With 250 ms left the waits are 100, 100 and 50 ms, and the cancel flag is read between
        // them.
        const int n = poll(&p, 1, left < 100 ? left : 100);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        if (n == 0) continue;
        int soerr = 0;
        socklen_t len = sizeof soerr;
        // Being writable only means that the attempt has ended. SO_ERROR says whether it ended in
        // a connection or, for example, in a refusal.
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) == 0 && soerr == 0) ok = true;
        else g_result_errno.store(soerr);
        break;
      }
      // A wait that runs out leaves no error on the socket, so the reason for the log line is set
      // here.
      if (!ok && knet_now_ms() >= until) g_result_errno.store(ETIMEDOUT);
    } else {
      g_result_errno.store(errno);
    }
    if (ok && !a.cancel.load()) {
      // Blocking again for the upgrade request; connect_finish switches the socket back once the
      // client takes it over.
      fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
      *out_fd = fd;
      result = 0;
      break;
    }
    close(fd);
  }
  freeaddrinfo(res);
  return result;
}

// Returns 0 only when every byte was accepted. If send takes 200 of 300 bytes, the next round
// starts at offset 200 with 100 left.
int send_all(int fd, const uint8_t* data, size_t len) {
  size_t sent = 0;
  while (sent < len) {
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; without it the
    // default SIGPIPE action would end the process.
    const ssize_t n = send(fd, data + sent, len - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += (size_t)n;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A full socket buffer: wait (bounded) rather than leave half a frame in the stream.
      pollfd p{fd, POLLOUT, 0};
      if (poll(&p, 1, kSendStallMs) > 0) continue;
    }
    return -1;
  }
  return 0;
}

int upgrade_request(int fd, const AttemptTarget& t) {
  char req[512];
  const int n = std::snprintf(req, sizeof req,
                              "GET %s HTTP/1.1\r\nHost: %s:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n",
                              t.path[0] ? t.path : "/", t.host, t.port, t.key);
  // snprintf returns the length it needed, so 512 or more means the text was cut. Such a request
  // is not sent at all.
  if (n <= 0 || (size_t)n >= sizeof req) return -4;
  return send_all(fd, (const uint8_t*)req, (size_t)n) == 0 ? 0 : -4;
}

// Works on its own copy of the target and does not touch the client record. Each path publishes
// exactly once, and the attempt is checked again after each step that can block. A published
// descriptor belongs to connect_finish from then on; on the other paths it is closed here. The
// server's answer is not read here but later, by pump_receive.
void connect_thread(uint32_t gen) {
  const AttemptTarget t = g_target;
  int fd = -1;
  const int rc = tcp_connect(t.host, t.port, &fd);
  if (rc != 0) {
    if (fd >= 0) close(fd);
    // -1 stands for a superseded attempt, which connect_finish drops without a log line; real
    // failures are -2 and below.
    publish(gen, -1, superseded(gen) ? -1 : rc);
    return;
  }
  if (superseded(gen)) {
    close(fd);
    publish(gen, -1, -1);
    return;
  }
  const int up = upgrade_request(fd, t);
  if (superseded(gen)) {
    close(fd);
    publish(gen, -1, -1);
    return;
  }
  if (up != 0) {
    close(fd);
    publish(gen, -1, up);
    return;
  }
  publish(gen, fd, 0);
}

// Called only once a result is ready. It takes the result out of the attempt record and either
// hands the socket to the client or closes it.
void connect_finish() {
  LobbyConnectAttempt& a = lobby_attempt();
  LobbyClient& c = lobby_client();
  // publish is the last thing the thread does, so this join is short.
  if (a.thread_running && a.thread.joinable()) a.thread.join();
  a.thread_running = false;
  a.connecting.store(0);
  const int fd = a.result_fd.load();
  const int err = a.result_err.load();
  const uint32_t gen = a.result_gen.load();
  a.result_ready.store(0);
  a.result_fd.store(-1);
  // A socket from an old generation may be a working connection, but nobody wants it any more.
  // Closing it here keeps the descriptor from leaking.
  if (gen != a.generation.load() || err != 0) {
    if (fd >= 0) close(fd);
    if (gen == a.generation.load() && err < -1) {
      const int e = g_result_errno.load();
      const char* why = err == -2   ? gai_strerror(e)
                        : err == -4 ? "the upgrade request could not be sent"
                        : e         ? std::strerror(e)
                                    : "no address answered";
      LOBBY_LOG("cannot connect to %s:%d: %s\n", c.id.server_host, c.id.server_port, why);
    }
    return;
  }
  if (fd < 0) return;
  c.fd = fd;
  // From here on reads in the pump return at once, and send_all has to deal with EAGAIN by
  // polling.
  knet_set_nonblocking(fd);
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  c.id.server_peer[0] = 0;
  if (getpeername(fd, (sockaddr*)&peer, &len) == 0) {
    if (peer.ss_family == AF_INET)
      inet_ntop(AF_INET, &((sockaddr_in*)&peer)->sin_addr, c.id.server_peer, sizeof c.id.server_peer);
    else if (peer.ss_family == AF_INET6)
      inet_ntop(AF_INET6, &((sockaddr_in6*)&peer)->sin6_addr, c.id.server_peer, sizeof c.id.server_peer);
  }
  if (c.id.server_peer[0] && std::strcmp(c.id.server_peer, c.id.server_host) != 0)
    LOBBY_LOG("WS connected peer %s (url host %s)\n", c.id.server_peer, c.id.server_host);
  std::memcpy(c.ws_key, g_target.key, sizeof c.ws_key);
  // Connected means that TCP is up and the request has been sent. The open flag follows only when
  // pump_receive has accepted the server's answer.
  c.connected = 1;
  c.open = 0;
  c.greeted = 0;
  c.upgrade_fill = 0;
  lobby_client_state().connected = true;
}

// The lobby-side records that live only while connected.
void drop_side_records() {
  // Runs before a new attempt and on close, so no probe socket, beacon or round-trip record
  // carries over from one connection to the next.
  LobbySide& s = lobby_side();
  knet_rtt_probe_free(&s.rtt_probe);
  s.rtt_peer[0] = 0;
  s.rtt_force_relay = 0;
  s.path_class[0] = 0;
  s.path_time = s.state_log_time = 0;
  s.last_rtt_sent = -1;
  lobby_rtt_socket_close();
  lobby_close_probe_sockets();
  knet_beacon_close(&s.beacon_pub);
  knet_beacon_close(&s.beacon_listen);
}

}  // namespace

void lobby_close_probe_sockets() {
  LobbySide& s = lobby_side();
  knet_udp_close(&s.list_sock);
  s.row_count = 0;
  // lobby_pump tests this flag before it collects probe answers, so it has to fall together with
  // the socket.
  s.probing = 0;
  s.probe_deadline = 0;
  s.probe_again = 0;
}

void lobby_rtt_socket_close() {
  LobbySide& s = lobby_side();
  knet_udp_close(&s.rtt_sock);
  s.rtt_next = 0;
}

// Stores host, port and path in the client's identity as well as in the optional outputs. A URL
// that does not parse, or that asks for a secure connection, returns -1 and leaves all of them
// unchanged.
int lobby_parse_url(const char* url, int* port, char* path, size_t path_size) {
  LobbyClient& c = lobby_client();
  std::string host, p;
  uint16_t prt = 8765;
  int secure = 0;
  const bool ok = knet_parse_lobby_url(url, &host, &prt, &p, &secure);
  if (secure || !ok) return -1;
  knet_copy_text(c.id.server_host, sizeof c.id.server_host, host.c_str());
  c.id.server_port = prt;
  knet_copy_text(c.id.path, sizeof c.id.path, p.c_str());
  if (port) *port = prt;
  if (path && path_size) knet_copy_text(path, path_size, p.c_str());
  return 0;
}

// Returns 0 when an attempt was started, is under way or has already led to a connection; -1 for a
// bad URL or missing random bytes; -3 when no thread could be started. 0 does not mean connected:
// lobby_pump has to run to collect the result.
int lobby_connect(const char* url) {
  LobbyClient& c = lobby_client();
  LobbyConnectAttempt& a = lobby_attempt();
  if ((c.connected && c.fd >= 0) || a.connecting.load()) return 0;
  // lobby_close does not wait for the thread, so an old one may still be here. It must be joined
  // first, since assigning to a std::thread that is still joinable ends the program.
  if (a.thread_running) {
    a.cancel.store(1);
    if (!a.result_ready.load() && a.thread.joinable()) {
      a.thread.join();
      a.thread_running = false;
    }
    // A joined thread has published by now. After lobby_close its generation is out of date, so
    // this call closes its socket.
    if (a.result_ready.load()) connect_finish();
  }
  drop_side_records();
  if (c.fd >= 0) close(c.fd);
  c.fd = -1;
  lobby_client_reset();
  const char* u = url;
  if (!u) u = lobby_url();
  if (lobby_parse_url(u, nullptr, nullptr, 0) != 0) return -1;
  uint8_t raw[16];
  if (knet_random_bytes(raw, sizeof raw) != 0) return -1;
  knet_copy_text(g_target.host, sizeof g_target.host, c.id.server_host);
  g_target.port = c.id.server_port;
  knet_copy_text(g_target.path, sizeof g_target.path, c.id.path);
  lobby_base64(raw, sizeof raw, g_target.key);
  // The record is reset before the thread exists; a store made later could overwrite the result it
  // has just published.
  a.cancel.store(0);
  a.result_ready.store(0);
  a.result_fd.store(-1);
  a.result_err.store(-1);
  g_result_errno.store(0);
  const uint32_t gen = next_generation(a.generation.load());
  a.generation.store(gen);
  a.connecting.store(1);
  try {
    a.thread = std::thread(connect_thread, gen);
  } catch (...) {
    // Left at 1, this would make every later call return 0 at the top without starting anything.
    a.connecting.store(0);
    return -3;
  }
  a.thread_running = true;
  return 0;
}

void lobby_close() {
  LobbyClient& c = lobby_client();
  LobbySide& s = lobby_side();
  LobbyConnectAttempt& a = lobby_attempt();
  if (s.host_ep) knet_host_endpoint_reset(s.host_ep);
  ice_handover_discard();
  knet_host_ice_free(&s.host_ice);
  a.cancel.store(1);
  a.connecting.store(0);
  // Must come before connect_finish below: with the generation moved on, a result that is already
  // waiting counts as stale and its socket is closed instead of adopted.
  a.generation.store(next_generation(a.generation.load()));
  if (a.result_ready.load()) connect_finish();
  automatch_reset();
  automatch_record().probe_fd >= 0 ? (void)close(automatch_record().probe_fd) : (void)0;
  automatch_record().probe_fd = -1;
  automatch_record().probe_sent_ms = 0;
  drop_side_records();
  if (!c.launch_accepted) s.listening = 0;
  if (c.fd >= 0) close(c.fd);
  c.fd = -1;
  lobby_client_reset();
}

// Already 1 while the WebSocket upgrade is still unanswered.
int lobby_connected() { return lobby_client().connected && lobby_client().fd >= 0 ? 1 : 0; }

// Stays 1 after lobby_close until the old thread's result has been collected, although the
// connecting flag is 0 by then.
int lobby_connect_busy() {
  const LobbyConnectAttempt& a = lobby_attempt();
  return a.connecting.load() || a.thread_running || a.result_ready.load() ? 1 : 0;
}

// Joins a finished connect thread (program end, tests).
void lobby_connect_wait() {
  // Only joins. A published result stays in the record until connect_finish takes it.
  LobbyConnectAttempt& a = lobby_attempt();
  if (a.thread_running && a.thread.joinable()) a.thread.join();
  a.thread_running = false;
}

// Writes the header of a final text frame and returns its size, 8 bytes at most. Length 5 with a
// mask gives 81 85 and the four mask bytes; length 300 without one gives 81 7E 01 2C. Longer texts
// than 65535 bytes are refused.
int ws_frame_header(size_t length, const uint8_t* mask, uint8_t* out) {
  if (length > 0xFFFF || !out) return -1;
  int n = 0;
  out[n++] = 0x81;
  if (length < 126) {
    out[n++] = (uint8_t)length | (mask ? 0x80 : 0);
  } else {
    out[n++] = 126 | (mask ? 0x80 : 0);
    out[n++] = (uint8_t)(length >> 8);
    out[n++] = (uint8_t)length;
  }
  if (mask)
    for (int i = 0; i < 4; ++i) out[n++] = mask[i];
  return n;
}

int ws_send_text(int fd, const char* text, int mask) {
  if (!text || fd < 0) return -1;
  const size_t len = std::strlen(text);
  uint8_t m[4] = {};
  if (mask && knet_random_bytes(m, sizeof m) != 0) return -1;
  uint8_t header[8];
  const int hl = ws_frame_header(len, mask ? m : nullptr, header);
  if (hl < 0) return -1;
  std::vector<uint8_t> body;
  try {
    body.assign((const uint8_t*)text, (const uint8_t*)text + len);
  } catch (...) {
    return -1;
  }
  // The four mask bytes repeat over the text, so byte 5 uses m[1]. The work is done on a copy, and
  // the caller's text stays as it was.
  if (mask)
    for (size_t i = 0; i < len; ++i) body[i] ^= m[i & 3];
  int rc = send_all(fd, header, (size_t)hl);
  if (rc == 0 && len) rc = send_all(fd, body.data(), len);
  // Clears the copy before the vector frees its memory; explicit_bzero is not optimised away.
  explicit_bzero(body.data(), body.size());
  return rc;
}

int ws_send_control(int fd, uint8_t opcode, const uint8_t* payload, size_t length) {
  if (fd < 0 || length > 125 || (length && !payload)) return -1;
  uint8_t f[2 + 4 + 125];
  // The argument is the whole first byte, final bit included: 0x8A for a pong, not 0xA.
  f[0] = opcode;
  f[1] = (uint8_t)(0x80 | length);
  if (knet_random_bytes(f + 2, 4) != 0) return -1;
  for (size_t i = 0; i < length; ++i) f[6 + i] = payload[i] ^ f[2 + (i & 3)];
  return send_all(fd, f, 6 + length);
}

// Takes complete frames from the front of the buffer and leaves a partial one for the next read. A
// five-letter text needs 7 bytes, so with 4 received nothing is consumed.
void lobby_parse_frames() {
  LobbyClient& c = lobby_client();
  // The largest accepted length is 65535, which leaves exactly one byte for the terminator. The
  // next text frame overwrites the buffer.
  static char text[65536];
  while (c.frame_fill >= 2 && c.connected) {
    const uint8_t b0 = c.frames[0], b1 = c.frames[1];
    if ((b1 & 0x80) || (b1 & 0x7F) == 127) {
      c.frame_fill = 0;  // a masked or 64-bit frame: nothing after it can be trusted
      return;
    }
    size_t header = 2, len = b1 & 0x7F;
    if (len == 126) {
      if (c.frame_fill < 4) return;
      len = (size_t)c.frames[2] << 8 | c.frames[3];
      header = 4;
    }
    if (c.frame_fill < header + len) return;
    const int opcode = b0 & 0x0F;
    const bool is_text = opcode == 1;
    if (is_text) {
      std::memcpy(text, c.frames + header, len);
      text[len] = 0;
    }
    // A ping is answered at once with a pong carrying its payload (RFC 6455 5.5.2): the server
    // closes a connection that stays silent through its pings.
    if (opcode == 9 && len <= 125) ws_send_control(c.fd, 0x8A, c.frames + header, len);
    // The frame leaves the buffer before its text is dispatched, so a handler that closes the
    // connection finds no half-consumed data. The text was copied out above because this move
    // overwrites it.
    std::memmove(c.frames, c.frames + header + len, c.frame_fill - header - len);
    c.frame_fill -= header + len;
    if (is_text) {
      lobby_dispatch(text);
    } else if (opcode == 8) {
      lobby_close();
      return;
    }
  }
}

// The server's answer must be "HTTP/1.1 101" with the accept value of our key (RFC 6455 4.1).
static bool upgrade_accepted(const char* head, const char* key) {
  // The character after the code is checked too, so that "1010" does not pass as 101.
  if (std::strncmp(head, "HTTP/1.1 101", 12) != 0 || (head[12] != ' ' && head[12] != '\r')) return false;
  std::string want = std::string(key) + kWsGuid;
  uint8_t digest[SHA_DIGEST_LENGTH];
  // The 20-byte digest becomes 28 base64 characters, which fit the 32-byte buffer.
  SHA1((const unsigned char*)want.data(), want.size(), digest);
  char expect[32];
  lobby_base64(digest, sizeof digest, expect);
  // Header lines after the status line; names compare without case.
  const char* p = std::strstr(head, "\r\n");
  // p stands on a line end here; another carriage return right after it is the blank line that
  // closes the head.
  while (p && p[2] != '\r') {
    p += 2;
    const char* eol = std::strstr(p, "\r\n");
    if (!eol) break;
    static const char kName[] = "sec-websocket-accept:";
    if ((size_t)(eol - p) > sizeof kName - 1 && strncasecmp(p, kName, sizeof kName - 1) == 0) {
      const char* v = p + sizeof kName - 1;
      while (v < eol && (*v == ' ' || *v == '\t')) ++v;
      const char* e = eol;
      while (e > v && (e[-1] == ' ' || e[-1] == '\t')) --e;
      return (size_t)(e - v) == std::strlen(expect) && std::memcmp(v, expect, (size_t)(e - v)) == 0;
    }
    p = eol;
  }
  return false;
}

// Receiving half of the pump: 1 when the connection is open and every read ended cleanly.
static int pump_receive() {
  LobbyClient& c = lobby_client();
  if (!c.connected || c.fd < 0) return 0;
  if (!c.open) {
    // One byte is kept back for the terminator that strstr relies on.
    const size_t room = sizeof c.upgrade - 1 - c.upgrade_fill;
    if (room == 0) {
      lobby_close();
      return 0;
    }
    const ssize_t n = recv(c.fd, c.upgrade + c.upgrade_fill, room, 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 0;
    if (n <= 0) {
      lobby_close();
      return 0;
    }
    c.upgrade_fill += (size_t)n;
    c.upgrade[c.upgrade_fill] = 0;
    const char* end = std::strstr(c.upgrade, "\r\n\r\n");
    if (!end) {
      if (c.upgrade_fill >= sizeof c.upgrade - 1) lobby_close();
      return 0;
    }
    if (!upgrade_accepted(c.upgrade, c.ws_key)) {
      LOBBY_LOG("the lobby server did not accept the WebSocket upgrade\n");
      lobby_close();
      return 0;
    }
    c.open = 1;
    const size_t head = (size_t)(end + 4 - c.upgrade);
    const size_t rest = c.upgrade_fill - head;
    // The server may send frames right behind its answer. Of 180 bytes with a 150-byte head, the
    // last 30 are the start of the frame stream.
    std::memcpy(c.frames, c.upgrade + head, rest);
    c.frame_fill = rest;
    lobby_flush_queue();
    lobby_parse_frames();
    return 0;
  }
  lobby_flush_queue();
  lobby_parse_frames();
  // Bounded: a server that streams without pause cannot hold the caller's frame.
  for (int i = 0; i < 64 && c.connected && c.fd >= 0; ++i) {
    const size_t room = sizeof c.frames - c.frame_fill;
    // Complete frames were consumed just before, so a full buffer holds one that can never be
    // completed.
    if (room == 0) {
      lobby_close();
      return 0;
    }
    const ssize_t n = recv(c.fd, c.frames + c.frame_fill, room, 0);
    // The normal way out: everything that had arrived has been read.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 1;
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      lobby_close();
      return 0;
    }
    c.frame_fill += (size_t)n;
    lobby_parse_frames();
  }
  return c.connected && c.fd >= 0 && c.open ? 1 : 0;
}

// Steps of the pump that the lobby-list probe and automatch need; the lobby's own periodic work
// (host endpoint, ICE path, beacons, seat pings) follows the receive step.
int lobby_pump() {
  automatch_probe_answer();
  // Collected before the receive step, so a new socket is read in the same call.
  if (lobby_attempt().result_ready.load()) connect_finish();
  if (!pump_receive()) return 0;
  lobby_pump_match_paths();
  if (lobby_side().probing) lobby_list_probe_collect();
  return 0;
}
