/*
 * Keeps one process-wide lobby record and serves two things from it: a ring of received signals,
 * taken oldest first, and TURN credentials whose age is judged by a replaceable clock. A
 * credential request is only queued as JSON text in the record; sending it and filling the ring
 * happen elsewhere.
 */
#include "netplay/lobby_ops.h"

#include <cstring>
#include <ctime>

namespace {

LobbyClientState g_lobby;

int64_t system_seconds() { return (int64_t)std::time(nullptr); }
int64_t (*g_now)() = system_seconds;

}  // namespace

LobbyClientState& lobby_client_state() { return g_lobby; }

void lobby_set_wall_clock(int64_t (*now_seconds)()) { g_now = now_seconds ? now_seconds : system_seconds; }

bool lobby_signal_pop(int32_t* kind, int32_t* sender, char* buf, size_t size) {
  return lobby_signal_pop_from(kind, sender, buf, size, nullptr, 0);
}

bool lobby_signal_pop_from(int32_t* kind, int32_t* sender, char* buf, size_t size, char* from, size_t from_size) {
  LobbyClientState& l = g_lobby;
  if (l.ring_count <= 0) return false;
  const LobbySignal& s = l.ring[l.ring_read];
  if (kind) *kind = s.kind;
  if (sender) *sender = s.sender;
  if (buf && size) {
    const size_t n = strnlen(s.text, sizeof s.text);
    const size_t k = n < size - 1 ? n : size - 1;
    std::memcpy(buf, s.text, k);
    buf[k] = '\0';
  }
  if (from && from_size) {
    const size_t n = strnlen(s.from, sizeof s.from);
    const size_t k = n < from_size - 1 ? n : from_size - 1;
    std::memcpy(from, s.from, k);
    from[k] = '\0';
  }
  // The slot is released only after both copies, because s refers into the ring. The index wraps
  // from 31 to 0.
  l.ring_read = (l.ring_read + 1) % 32;
  --l.ring_count;
  return true;
}

int32_t lobby_request_turn_credentials() {
  LobbyClientState& l = g_lobby;
  if (!l.connected) return -1;
  const TurnCredentials& t = l.turn;
  const int64_t now = g_now();
  // With received 1000 and a lifetime of 600, now 1539 leaves 61 s and queues nothing, while 1540
  // leaves 60 s and asks again.
  if (t.ok && t.received > 0 && t.received <= now && t.ttl_secs > 0 && t.received + (int64_t)t.ttl_secs - now > 60)
    return 0;
  if (l.outgoing.size() < 8) l.outgoing.push_back("{\"op\":\"get_turn_credentials\"}");
  l.turn.request_pending = 1;
  return 0;
}

const TurnCredentials& lobby_turn_credentials() {
  TurnCredentials& t = g_lobby.turn;
  if (t.ok && t.received > 0 && t.ttl_secs > 0) {
    const int64_t now = g_now();
    if (now < t.received || now >= t.received + (int64_t)t.ttl_secs) {
      // The record is wiped in place, so references returned earlier see the cleared fields too.
      std::memset(&t, 0, sizeof t);  // received 0, pending cleared
    }
  }
  return t;
}
