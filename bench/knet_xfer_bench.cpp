// Blob-transfer throughput: an 8 MiB random blob from a host to 1 and to 7 guests on loopback UDP,
// and to 1 guest over an ICE link on loopback (the host's hub and the guest's link opened by the
// sessions, their signals carried in the process); all sessions driven from one thread. Loss comes
// from KNET_SIM_LOSS_PCT (applied on every end, so acknowledgements are lost too). Prints MB/s per
// case.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <sys/socket.h>

#include "net/ice_link.h"
#include "net/knet_session.h"
#include "net/knet_socket.h"

namespace {

void local_input(uint32_t, KnetInputRecord* r, void*) { r->len = 2; }
void tick_ready(uint32_t, const KnetInputRecord*, int, void*) {}

KnetSessionConfig config(uint8_t slots, uint8_t local) {
  KnetSessionConfig c{};
  c.slot_count = slots;
  c.local_slot = local;
  c.delay = 3;
  c.redundancy = 3;
  c.key = 0xB10B;
  c.magic = kKnetMagic;
  memset(c.secret, 0x37, sizeof c.secret);
  c.secret_set = 1;
  return c;
}

// Signals a session hands out, waiting to be carried to the other side.
struct Signals {
  std::vector<KnetIceSignal> out;
};
void keep_signal(const KnetIceSignal* sig, void* user) {
  KnetIceSignal s = *sig;
  if (s.kind == KNET_ICE_LOCAL_DESCRIPTION) s.kind = KNET_ICE_REMOTE_DESCRIPTION;
  if (s.kind == KNET_ICE_LOCAL_CANDIDATE) s.kind = KNET_ICE_REMOTE_CANDIDATE;
  static_cast<Signals*>(user)->out.push_back(s);
}

// Moves the blob once the sessions run; MB/s, or a negative value when the transfer did not finish
// or arrived damaged.
double transfer(std::vector<KnetSession*>& s, const std::vector<uint8_t>& blob, uint64_t deadline) {
  const auto t0 = std::chrono::steady_clock::now();
  if (knet_xfer_begin(s[0], 0, 0, blob.data(), uint32_t(blob.size())) != 0) return -1;
  while (knet_xfer_pending_mask(s[0]) && knet_now_ms() < deadline)
    for (KnetSession* x : s) knet_session_poll(x);
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  bool ok = knet_xfer_pending_mask(s[0]) == 0;
  for (size_t i = 1; i < s.size() && ok; ++i) {
    const uint8_t* data = nullptr;
    uint32_t size = 0;
    ok = knet_xfer_take(s[i], nullptr, nullptr, &data, &size) == 1 && size == blob.size() &&
         memcmp(data, blob.data(), size) == 0;
  }
  return ok ? double(blob.size()) / 1e6 / secs : -1;
}

double run_ice(int guests, const std::vector<uint8_t>& blob) {
  const uint8_t slots = uint8_t(guests + 1);
  std::vector<Signals> sig(slots);
  std::vector<KnetSession*> s(slots);
  double result = -1;
  for (uint8_t i = 0; i < slots; ++i) {
    KnetSessionCallbacks cb{local_input, tick_ready, nullptr, keep_signal, &sig[i]};
    KnetSessionConfig c = config(slots, i);
    s[i] = knet_session_create(&c, &cb);
  }
  KNetIceConfig ice{};
  ice.bind_address = "127.0.0.1";
  ice.controlling = 1;
  bool opened = s[0] && knet_session_open_ice_hub(s[0], &ice, ((1u << slots) - 1) & ~1u) == 0;
  ice.controlling = 0;
  for (uint8_t i = 1; i < slots && opened; ++i)
    opened = s[i] && knet_session_open_ice(s[i], &ice) == 0;
  const uint64_t deadline = knet_now_ms() + 120000;
  if (opened) {
    while (!knet_session_running(s[0]) && knet_now_ms() < deadline) {
      for (KnetSession* x : s) knet_session_poll(x);
      for (const KnetIceSignal& m : sig[0].out)
        if (m.peer >= 1 && m.peer < slots) knet_session_signal(s[m.peer], &m);
      sig[0].out.clear();
      for (uint8_t i = 1; i < slots; ++i) {
        for (const KnetIceSignal& m : sig[i].out) knet_session_signal_slot(s[0], i, &m);
        sig[i].out.clear();
      }
      knet_sleep_us(1000);
    }
    for (int r = 0; r < 50; ++r)
      for (KnetSession* x : s) knet_session_poll(x);
    result = transfer(s, blob, deadline);
  }
  for (KnetSession* x : s) knet_session_free(x);
  return result;
}

// Returns MB/s, or a negative value when the transfer did not finish or arrived damaged.
double run(int guests, const std::vector<uint8_t>& blob) {
  const uint8_t slots = uint8_t(guests + 1);
  KnetSessionCallbacks cb{local_input, tick_ready, nullptr, nullptr, nullptr};
  std::vector<KnetSession*> s(slots);
  KnetSessionConfig hc = config(slots, 0);
  s[0] = knet_session_create(&hc, &cb);
  if (!s[0] || knet_session_open_udp_host(s[0], "127.0.0.1:0") != 0) return -1;
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(knet_session_endpoint(s[0])->sock, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string host = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  for (uint8_t i = 1; i < slots; ++i) {
    KnetSessionConfig gc = config(slots, i);
    s[i] = knet_session_create(&gc, &cb);
    if (!s[i] || knet_session_open_udp(s[i], "127.0.0.1:0", host.c_str()) != 0) return -1;
  }
  const uint64_t deadline = knet_now_ms() + 120000;
  while (!knet_session_running(s[0]) && knet_now_ms() < deadline)
    for (KnetSession* x : s) knet_session_poll(x);
  for (int r = 0; r < 50; ++r)
    for (KnetSession* x : s) knet_session_poll(x);
  const double result = transfer(s, blob, deadline);
  for (KnetSession* x : s) knet_session_free(x);
  return result;
}

}  // namespace

int main() {
  std::vector<uint8_t> blob(8u << 20);
  uint32_t seed = 1;
  for (uint8_t& b : blob) {
    seed = seed * 1664525u + 1013904223u;
    b = uint8_t(seed >> 24);
  }
  const char* loss = getenv("KNET_SIM_LOSS_PCT");
  int status = 0;
  for (const int guests : {1, 7}) {
    const double mbs = run(guests, blob);
    if (mbs < 0) status = 1;
    printf("knet_xfer_bench: 8 MiB to %d guest%s, loss %s %%: %s %.1f MB/s\n", guests,
           guests == 1 ? "" : "s", loss ? loss : "0", mbs < 0 ? "FAILED" : "", mbs < 0 ? 0.0 : mbs);
  }
  const double ice = run_ice(1, blob);
  if (ice < 0) status = 1;
  printf("knet_xfer_bench: 8 MiB to 1 guest over ICE, loss %s %%: %s %.1f MB/s\n", loss ? loss : "0",
         ice < 0 ? "FAILED" : "", ice < 0 ? 0.0 : ice);
  return status;
}
