// A running peer session's receive pump fed through a callbacks endpoint. The input is a list of
// datagrams, each a two-byte head (low byte of the length; then bit 7: seal the datagram with the
// harness secret so that it passes the tag check and reaches the decoder, bits 0-2: length / 256)
// followed by its bytes. After the pump the session is polled and advanced as a match would be.
#include <cstdint>
#include <cstring>
#include <deque>
#include <vector>

#include "net/knet_session.h"

namespace {

std::deque<std::vector<uint8_t>> g_in;

int sink_send(void*, const void*, size_t len) { return int(len); }
int feed_recv(void*, void* buf, size_t cap, size_t* out) {
  if (g_in.empty()) return -1;
  std::vector<uint8_t> d = std::move(g_in.front());
  g_in.pop_front();
  const size_t n = d.size() < cap ? d.size() : cap;
  if (n) std::memcpy(buf, d.data(), n);
  *out = n;
  return 0;
}
void local_input(uint32_t, KnetInputRecord* r, void*) { r->len = 2; }
void tick_ready(uint32_t, const KnetInputRecord*, int, void*) {}
uint64_t g_now = 1;
uint64_t fuzz_clock(void*) { return g_now += 5; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  KnetSessionConfig cfg{};
  cfg.slot_count = 3;
  cfg.local_slot = 1;
  cfg.delay = 3;
  cfg.redundancy = 3;
  cfg.key = 0x1234;
  cfg.magic = kKnetMagic;
  std::memset(cfg.secret, 0x5A, sizeof cfg.secret);
  cfg.secret_set = 1;
  KnetAuthKey key;
  knet_auth_key_derive(&key, cfg.secret, sizeof cfg.secret);
  KnetSessionCallbacks cb{local_input, tick_ready, fuzz_clock, nullptr, nullptr};
  KnetSession* s = knet_session_create(&cfg, &cb);
  if (!s) return 0;
  knet_session_open_callbacks(s, sink_send, feed_recv, nullptr);

  // A START sealed with the harness secret first, so the session runs.
  uint8_t b[kKnetMsgMax];
  int n = knet_msg_start(b, sizeof b, kKnetMagic, cfg.key, 0);
  uint64_t seq = 1;
  n = knet_msg_auth_seal(b, n, sizeof b, &key, seq++);
  g_in.emplace_back(b, b + n);
  size_t pos = 0;
  while (pos + 2 <= size && g_in.size() < 600) {
    const size_t len = size_t(data[pos]) | (size_t(data[pos + 1] & 7) << 8);
    const bool seal = data[pos + 1] & 0x80;
    pos += 2;
    const size_t take = len < size - pos ? len : size - pos;
    std::vector<uint8_t> d(data + pos, data + pos + take);
    pos += take;
    if (seal && take <= size_t(kKnetMsgInnerMax)) {
      d.resize(take + kKnetAuthBytes);
      if (knet_msg_auth_seal(d.data(), int(take), int(d.size()), &key, seq++) < 0) d.resize(take);
    }
    g_in.push_back(std::move(d));
  }
  for (int round = 0; round < 12 && !g_in.empty(); ++round) {
    knet_session_poll(s);
    const uint32_t t = knet_session_tick(s);
    if (knet_session_advance(s, t) == 0) knet_session_tick_next(s);
  }
  uint8_t kind;
  uint32_t value;
  uint16_t h0, h1;
  while (knet_pop_note(s, &kind, &value, &h0, &h1)) {
  }
  char text[1100];
  knet_take_text(s, text, sizeof text);
  while (knet_take_name(s, &kind, text, 16)) {
  }
  uint32_t a, c, d, e, f, g = 0;
  uint8_t u, v, w;
  KnetSealRow rows[kKnetMaxSealRows];
  int count;
  const uint8_t* blob = nullptr;
  while (knet_xfer_take(s, &u, &v, &blob, &a)) {
    if (blob && a) g ^= blob[a - 1];
    knet_xfer_release_taken(s, 0);
  }
  while (knet_pop_digest_report(s, &a, &c)) {
  }
  while (knet_pop_rb_sync(s, &a, &c, &d, &e, &u, &v, &w)) {
  }
  while (knet_pop_rb_seal_rows(s, &a, &c, &d, &u, &e, rows, &count)) {
  }
  while (knet_pop_rb_baseline(s, &a, &c, &d, &e, &f, &g)) {
  }
  while (knet_pop_rb_post(s, &a, &c, &d, &e, &u)) {
  }
  while (knet_pop_rb_resolved(s, &a)) {
  }
  KnetStats st;
  knet_session_stats(s, &st);
  g_in.clear();
  knet_session_free(s);
  return 0;
}
