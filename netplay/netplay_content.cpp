// Content agreement: every machine of a match derives a 256-bit identity at the start (from the
// title profile and the settings fingerprint) and the machines exchange it in four parts. The
// match holds its frames until every occupied seat confirmed every part and has seen every other
// seat confirmed; a differing part, or a peer that reports one, stops it with a message.
//
// A part is taken only from the occupied remote seat the network layer names as its sender (the
// session authenticates every datagram); the seat a message claims must be that sender.
#include <chrono>
#include <cstdio>
#include <cstring>

#include "net/knet_session.h"
#include "netplay/netplay_match.h"
#include "netplay/netplay_match_internal.h"

namespace {

constexpr uint32_t kContentEpoch = 0x504D4431u;  // "PMD1"
constexpr uint8_t kContentKind = 4;
constexpr uint8_t kContentStop = 0x80;

uint32_t now_ms32() {
  using namespace std::chrono;
  return uint32_t(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}
uint32_t (*s_clock)() = nullptr;
uint32_t clock_ms() { return s_clock ? s_clock() : now_ms32(); }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool agreed() {
  const NetplayMatch& m = g_match;
  if (!m.identity_armed) return true;
  const uint32_t others = m.expected_mask & ~(1u << m.own_seat);
  return !m.content_mismatch && m.confirmed_mask == m.expected_mask && (m.full_view_mask & others) == others;
}

void mismatch() {
  g_match.content_mismatch = 1;
  if (g_match.content_logged) return;
  g_match.content_logged = 1;
  std::fprintf(stderr,
               "corvael: LAN content differs between peers; choose matching mods, options and media before "
               "restarting.\n");
  std::fflush(stderr);
}

}  // namespace

bool netplay_content_arm(const char* identity, int own_seat, uint32_t expected_mask) {
  NetplayMatch& m = g_match;
  std::memset(m.identity, 0, sizeof m.identity);
  std::memset(m.peer_parts, 0, sizeof m.peer_parts);
  m.identity_armed = 0;
  m.content_mismatch = m.content_logged = 0;
  m.full_view_mask = 0;
  m.last_identity_send = 0;
  m.own_seat = uint8_t(own_seat);
  m.expected_mask = (expected_mask | 1u << own_seat) & 0x1FF;
  m.confirmed_mask = 1u << own_seat;
  if (!identity || !*identity) return true;
  if (std::strlen(identity) != 64 || own_seat < 0 || own_seat > 8) return false;
  for (int i = 0; i < 64; ++i) {
    const int d = hex_digit(identity[i]);
    if (d < 0) return false;
    m.identity[i / 8] = m.identity[i / 8] << 4 | uint32_t(d);
  }
  m.identity_armed = 1;
  return true;
}

int netplay_content_receive(int sender, uint32_t epoch, uint32_t a, uint32_t b, uint32_t c, uint8_t seat, uint8_t kind,
                            uint8_t flags) {
  NetplayMatch& m = g_match;
  if (!m.identity_armed || kind != kContentKind || epoch != kContentEpoch) return 0;
  // Only an occupied remote seat speaking for itself counts; anything else is taken and dropped.
  if (sender < 0 || sender > 8 || sender == m.own_seat || !(m.expected_mask >> sender & 1) || seat != sender) {
    ++m.content_foreign;
    return 1;
  }
  const int part = flags & 3;
  if (!(flags & kContentStop) && a == m.identity[2 * part] && b == m.identity[2 * part + 1]) {
    m.peer_parts[sender] |= uint8_t(1u << part);
    if (m.peer_parts[sender] == 15) m.confirmed_mask |= 1u << sender;
    if ((c & m.expected_mask) == m.expected_mask) m.full_view_mask |= 1u << sender;
    return 1;
  }
  mismatch();
  return 1;
}

int netplay_content_state() {
  if (!g_match.identity_armed) return 1;
  if (g_match.content_mismatch) return -1;
  return agreed() ? 1 : 0;
}

void netplay_content_step(bool pop_queue) {
  NetplayMatch& m = g_match;
  if (!m.identity_armed || !m.session || !knet_session_running(m.session)) return;
  if (pop_queue) {
    uint32_t epoch = 0, a = 0, b = 0, c = 0;
    uint8_t seat = 0, kind = 0, flags = 0;
    while (knet_pop_rb_sync(m.session, &epoch, &a, &b, &c, &seat, &kind, &flags))
      netplay_content_receive(knet_session_last_sender(m.session), epoch, a, b, c, seat, kind, flags);
  }
  // Once agreed and every machine is past tick 90 the parts stop.
  if (agreed() && knet_session_tick(m.session) > 90) {
    bool all_past = true;
    const uint32_t others = m.expected_mask & ~(1u << m.own_seat);
    for (int s = 0; s < 9 && all_past; ++s) {
      uint32_t tip = 0;
      if (others >> s & 1) all_past = knet_session_remote_tip(m.session, s, &tip) > 0 && tip > 90;
    }
    if (all_past) return;
  }
  const uint32_t now = clock_ms();
  if (m.last_identity_send && now - m.last_identity_send < 100) return;
  m.last_identity_send = now ? now : 1;
  const uint8_t stop = m.content_mismatch ? kContentStop : 0;
  for (uint8_t p = 0; p < 4; ++p)
    knet_send_rb_sync(m.session, kContentEpoch, m.identity[2 * p], m.identity[2 * p + 1], m.confirmed_mask, m.own_seat,
                      kContentKind, uint8_t(p | stop));
}
