// The lobby browser's round-trip times: direct-join pings over one UDP socket to a few candidate
// endpoints of every listed lobby, local-network addresses first; the first answer per lobby
// counts. At most 160 pings per start, to unicast addresses the server or a LAN beacon named.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "lobby/lobby_internal.h"
#include "net/knet_beacon.h"
#include "net/knet_socket.h"

namespace {

// Counted from the moment the pings are out; lobbies that haven't answered by then stay untimed.
constexpr uint64_t kProbeWindowMs = 1500;

bool has_port(const char* e) {
  int port = 0;
  return lobby_split_endpoint(e, nullptr, 0, &port) && port != 0;
}

// A private dotted-quad host and a non-zero port.
bool private_endpoint(const char* e) {
  char host[64];
  int port = 0;
  return lobby_split_endpoint(e, host, sizeof host, &port) && port != 0 && lobby_ipv4_private(host);
}

// Compares the first three octets by shifting the last one away: 0xC0A80107 and 0xC0A801C8 both
// become 0xC0A801 and match. An endpoint or address that doesn't parse never matches.
bool same_subnet24(const char* endpoint, const char* own) {
  char host[64];
  int port = 0;
  uint32_t a = 0, b = 0;
  if (!lobby_split_endpoint(endpoint, host, sizeof host, &port) || !lobby_dotted_quad(host, &a) ||
      !lobby_dotted_quad(own, &b))
    return false;
  return (a >> 8) == (b >> 8);
}

// Pings go only to unicast IPv4 addresses: never zero, broadcast or multicast.
bool unicast_target(const char* endpoint, sockaddr_in* out) {
  char host[64];
  int port = 0;
  uint32_t a = 0;
  if (!lobby_split_endpoint(endpoint, host, sizeof host, &port) || !lobby_dotted_quad(host, &a)) return false;
  const uint32_t o = a >> 24;
  // First octets from 224 up are multicast, reserved or broadcast. A last octet of 255 is refused
  // whatever the real netmask, as it is the broadcast address of a /24.
  if (o == 0 || o >= 224 || (a & 0xFF) == 0xFF) return false;
  *out = sockaddr_in{};
  out->sin_family = AF_INET;
  out->sin_addr.s_addr = htonl(a);
  // Address and port are kept in network byte order, the form in which lobby_list_probe_collect
  // compares them with a sender's.
  out->sin_port = htons((uint16_t)port);
  return true;
}

int own_private_addresses(char own[8][16]) {
  KnetLocalAddress list[16];
  const int n = knet_list_local_addresses(list, 16);
  int kept = 0;
  for (int i = 0; i < n && i < 16 && kept < 8; ++i)
    if (lobby_ipv4_private(list[i].address)) knet_copy_text(own[kept++], 16, list[i].address);
  return kept;
}

}  // namespace

// Fills out with up to five distinct endpoints, best first: the beacon's, private ones in one of
// our own /24 networks, other private ones, then the host endpoint. A beacon and four different
// LAN endpoints fill all five, leaving the host endpoint out.
int lobby_list_candidates(const LobbyListEntry* e, const char* beacon_endpoint, const char* const* own, int own_count,
                          char out[5][64]) {
  if (!e || !out) return 0;
  int n = 0;
  auto add = [&](const char* text) {
    if (n >= 5 || !text || !text[0]) return;
    for (int i = 0; i < n; ++i)
      if (!std::strcmp(out[i], text)) return;
    knet_copy_text(out[n++], 64, text);
  };
  if (beacon_endpoint && has_port(beacon_endpoint)) add(beacon_endpoint);
  for (int pass = 0; pass < 2; ++pass) {
    for (int i = 0; i < e->lan_count && i < 4; ++i) {
      const char* lan = e->lan_endpoints[i];
      if (!private_endpoint(lan)) continue;
      bool near = false;
      for (int k = 0; k < own_count && own && !near; ++k) near = same_subnet24(lan, own[k]);
      // The first pass adds only near endpoints and the second only the rest, so each is added in
      // one pass at most.
      if ((pass == 0) == near) add(lan);
    }
  }
  if (n < 5 && has_port(e->host_endpoint)) add(e->host_endpoint);
  return n;
}

// Expects lobby_list_ping to have opened list_sock. Without force, lobbies that already have a
// time are skipped; with it, all are timed again.
void lobby_list_probe_start(int force) {
  LobbyClient& c = lobby_client();
  LobbySide& s = lobby_side();
  s.row_count = 0;
  char own_buf[8][16];
  const int own_count = own_private_addresses(own_buf);
  const char* own[8];
  for (int i = 0; i < own_count; ++i) own[i] = own_buf[i];
  for (int li = 0; li < c.lobby_count; ++li) {
    LobbyListEntry& e = c.lobbies[li];
    if (force) e.rtt_ms = -1;
    else if (e.rtt_ms >= 0) continue;
    char beacon[64] = "";
    if (s.beacon_listen) knet_beacon_lookup(s.beacon_listen, e.lobby_id, beacon, sizeof beacon);
    char cand[5][64];
    const int n = lobby_list_candidates(&e, beacon, own, own_count, cand);
    // The row table is shared by the whole list, so once it is full the remaining lobbies get no
    // ping.
    for (int k = 0; k < n && s.row_count < kListProbeRows; ++k) {
      sockaddr_in to{};
      if (!unicast_target(cand[k], &to)) continue;
      if (knet_udp_set_destination(s.list_sock, cand[k]) != 0) continue;
      uint64_t token = 0;
      if (knet_direct_join_ping(s.list_sock, &token) != 0) continue;
      // A row is used up only after its ping was sent, so each pending row stands for an answer
      // that may come.
      ListProbeRow& r = s.rows[s.row_count++];
      r.token = token;
      r.addr = to.sin_addr.s_addr;
      r.port = to.sin_port;
      r.lobby = li;
      r.pending = 1;
    }
  }
  // With nothing sent there is nothing to wait for, so the socket closes at once and probing is
  // not raised.
  if (s.row_count == 0) {
    lobby_close_probe_sockets();
    return;
  }
  s.probing = 1;
  s.probe_deadline = lobby_now_ms() + kProbeWindowMs;
}

void lobby_list_ping(int force) {
  LobbySide& s = lobby_side();
  // Ends any probe still running before a new one starts.
  lobby_close_probe_sockets();
  // A player in a room is not looking at the list: its rows' pings would reach the room's host,
  // whose own latency socket times the room's members.
  if (lobby_client().lobby_count <= 0 || lobby_client().in_lobby || !lobby_probes_allowed()) return;
  // The listener is kept between calls and polled before the start, which looks up each lobby's
  // beacon in it.
  if (!s.beacon_listen) knet_beacon_open(&s.beacon_listen, 0);
  if (s.beacon_listen) knet_beacon_poll(s.beacon_listen);
  if (knet_udp_open(&s.list_sock, nullptr) != 0) return;
  lobby_list_probe_start(force);
}

// Meant to be called repeatedly while a probe runs: each call reads what has arrived and closes
// the probe when no row is pending or the deadline has passed.
void lobby_list_probe_collect() {
  LobbyClient& c = lobby_client();
  LobbySide& s = lobby_side();
  if (!s.probing || !s.list_sock) return;
  // Drained here rather than through the shared probe reader: an answer is matched by its token
  // and by the address it came from, since pings sent within one millisecond share a token.
  for (int i = 0; i < 1024; ++i) {
    // One byte more than is ever received, for the terminator.
    char buf[257];
    sockaddr_in from{};
    int would_block = 0;
    const int n = knet_recvfrom(s.list_sock->fd, buf, 256, &from, &would_block);
    if (n < 0) break;
    if (n == 0) continue;
    buf[n] = 0;
    const char* token = nullptr;
    uint64_t stamp = 0;
    const int kind = knet_direct_join_read(buf, &token, &stamp);
    if (kind == 1) {
      char pong[300];
      const int m = std::snprintf(pong, sizeof pong, "KNETDJ1\nPONG\n%s\n", token);
      // The fixed text of a pong takes 14 bytes, so a token of 240 gives 254 and stays below the
      // 256-byte limit.
      if (std::strlen(token) <= 240 && m > 0 && m < 256) knet_sendto(s.list_sock->fd, pong, (size_t)m, &from);
      continue;
    }
    if (kind != 2) continue;
    for (int r = 0; r < s.row_count; ++r) {
      ListProbeRow& row = s.rows[r];
      if (!row.pending || row.token != stamp || row.addr != from.sin_addr.s_addr || row.port != from.sin_port) continue;
      const uint64_t now = knet_now_ms();
      // The token is the sending time in milliseconds: sent at 1000 and answered at 1042 gives 42.
      // A clock that hasn't advanced gives 0, and the result is held to 60000.
      const int rtt = now > stamp ? (int)(now - stamp > 60000 ? 60000 : now - stamp) : 0;
      if (row.lobby >= 0 && row.lobby < c.lobby_count && c.lobbies[row.lobby].rtt_ms < 0)
        c.lobbies[row.lobby].rtt_ms = rtt;
      // The first answer settles the lobby, so its other rows stop waiting and later answers to
      // them are ignored.
      for (int k = 0; k < s.row_count; ++k)
        if (s.rows[k].lobby == row.lobby) s.rows[k].pending = 0;
      break;
    }
  }
  bool pending = false;
  for (int r = 0; r < s.row_count && !pending; ++r) pending = s.rows[r].pending;
  if (!pending || lobby_now_ms() > s.probe_deadline) {
    // Read before the close, so that closing can't affect it. The new round pings only lobbies
    // still without a time.
    const bool again = s.probe_again != 0;
    lobby_close_probe_sockets();
    if (again) lobby_list_ping(0);
  }
}

// Keeps rows attached to their lobbies when the list is rebuilt: moved gives the new index for
// each old one, negative if gone. With {2, -1, 0}, rows of lobby 0 go to 2, those of 1 are dropped
// and those of 2 go to 0.
void lobby_list_probe_follow(const int* moved, int old_count) {
  LobbyClient& c = lobby_client();
  LobbySide& s = lobby_side();
  if (!s.probing) return;
  bool pinged[kLobbyMaxListed] = {};
  for (int r = 0; r < s.row_count; ++r) {
    ListProbeRow& row = s.rows[r];
    row.lobby = row.lobby >= 0 && row.lobby < old_count ? moved[row.lobby] : -1;
    if (row.lobby < 0) row.pending = 0;
    else pinged[row.lobby] = true;
  }
  // An untimed lobby with no row joined after the pings went out or got none, so collect is asked
  // for another round.
  for (int i = 0; i < c.lobby_count; ++i)
    if (c.lobbies[i].rtt_ms < 0 && !pinged[i]) s.probe_again = 1;
}

int lobby_list_probe_running() { return lobby_side().probing; }
int lobby_list_probe_rows() { return lobby_side().row_count; }
