// The lobby's periodic work beside the connection itself: the host endpoint driver and the host
// ICE path of the network layer, the host's public endpoint advertisement, LAN beacons, the UDP
// ping between the two players, and the ICE round-trip probe with its path report. Everything is
// non-blocking except the advertisement's STUN queries (at most four, once per advertisement).
#include <cstring>

#include "lobby/lobby_internal.h"
#include "net/ice_link.h"
#include "net/knet_beacon.h"
#include "net/knet_host_endpoint.h"
#include "net/knet_host_ice.h"
#include "net/knet_rtt_probe.h"
#include "net/knet_socket.h"
#include "net/knet_stun.h"

namespace {

constexpr uint64_t kHandoverLifetimeMs = 60000;
constexpr uint64_t kRttPingEveryMs = 2500;
constexpr uint64_t kStateLogEveryMs = 3000;
constexpr uint64_t kPathReportEveryMs = 9999;

int send_op(const char* op, void*) { return lobby_send_or_queue(op); }

void signal_hook(const char* peer, int type, uint32_t tag, const char* text, void*) {
  lobby_send_signal(peer, type, (int)tag, text);
}

void probe_sink(const KnetIceSignal* sig, void*) {
  if (sig) lobby_send_host_signal(sig->kind, sig->tag, sig->text);
}

const LobbyMember* own_row() {
  const LobbyClient& c = lobby_client();
  if (!c.id.player_id[0]) return nullptr;
  for (int i = 0; i < c.member_count; ++i)
    if (!std::strcmp(c.members[i].player_id, c.id.player_id)) return &c.members[i];
  return nullptr;
}

const LobbyMember* first_other_row() {
  const LobbyClient& c = lobby_client();
  for (int i = 0; i < c.member_count; ++i)
    if (c.members[i].player_id[0] && std::strcmp(c.members[i].player_id, c.id.player_id) != 0) return &c.members[i];
  return nullptr;
}

int bind_port() {
  int port = 0;
  return lobby_split_endpoint(lobby_client().local_bind, nullptr, 0, &port) ? port : 0;
}

bool relay_host() { return lobby_client().view.present && lobby_client().view.relay_host; }

void host_endpoint_step() {
  LobbyClient& c = lobby_client();
  LobbySide& s = lobby_side();
  if (!s.host_ep) s.host_ep = knet_host_endpoint_new();
  if (!s.host_ep) return;
  KnetHostEndpointConfig cfg;
  const int port = bind_port();
  cfg.enabled = lobby_connected() && c.in_lobby && relay_host() && !c.launch_accepted && !c.launch.own_is_spectator &&
                !c.view.relay_via_ice && (port > 0 || !c.is_host);
  cfg.host = c.is_host;
  cfg.port = (uint16_t)(port > 0 ? port : 0);
  cfg.probe_target = c.launch.host_endpoint;
  cfg.send_op = send_op;
  knet_host_endpoint_step(s.host_ep, &cfg);
}

void host_ice_step() {
  LobbyClient& c = lobby_client();
  LobbySide& s = lobby_side();
  if (ice_handover().pending && lobby_now_ms() - ice_handover().start_ms > kHandoverLifetimeMs) ice_handover_discard();
  if (!s.host_ice) s.host_ice = knet_host_ice_new();
  if (!s.host_ice) return;
  const LobbyMember* own = own_row();
  KnetHostIcePeer peers[8];
  int n = 0;
  bool enabled = lobby_connected() && c.in_lobby && own && !c.launch_accepted && !c.match_started &&
                 !c.launch.own_is_spectator && relay_host() && c.view.relay_via_ice;
  if (c.is_host) {
    for (int i = 0; i < c.member_count && n < 8; ++i) {
      const LobbyMember& m = c.members[i];
      if (m.kind == 1 || !m.player_id[0] || &m == own) continue;
      peers[n++] = {m.player_id, m.slot};
    }
  } else {
    const int host_slot = lobby_member_slot_of(c.host_player_id);
    if (host_slot < 0) enabled = false;
    else peers[n++] = {c.host_player_id, host_slot};
  }
  const TurnCredentials& t = lobby_client_state().turn;
  KnetHostIceConfig cfg;
  cfg.enabled = enabled;
  cfg.host = c.is_host;
  cfg.own_slot = own ? own->slot : -1;
  cfg.peers = peers;
  cfg.peer_count = n;
  if (t.ok && t.stun_host[0]) {
    cfg.stun_host = t.stun_host;
    cfg.stun_port = t.stun_port > 0 ? t.stun_port : 3478;
  }
  // The lobby's TURN server gives the room's links a relayed path where the routers between the
  // players let no direct one through; a room that asks for the relay uses it alone.
  if (t.ok && t.turn_host[0] && t.username[0] && t.password[0]) {
    cfg.turn_host = t.turn_host;
    cfg.turn_port = t.turn_port > 0 ? t.turn_port : 3478;
    cfg.turn_user = t.username;
    cfg.turn_pass = t.password;
  }
  cfg.force_relay = c.view.present && c.view.force_turn ? 1 : 0;
  cfg.on_signal = signal_hook;
  cfg.on_op = send_op;
  knet_host_ice_path(s.host_ice, &cfg);
  // A room relayed over its ICE links times each link with the links' own probes: the latency a
  // row shows is the one of the path the match will take.
  if (!enabled) return;
  for (const KnetHostIceSlot& slot : s.host_ice->slots)
    if (slot.active && slot.link && slot.rtt_ms >= 0) lobby_raise_seat_rtt(slot.peer, slot.rtt_ms);
}

bool loopback_endpoint(const char* e) {
  return !std::strncmp(e, "127.", 4) || !std::strncmp(e, "::1:", 4) || !std::strcmp(e, "::1") ||
         !std::strncmp(e, "localhost:", 10) || !std::strcmp(e, "localhost");
}

void advertise() {
  LobbyClient& c = lobby_client();
  LobbySide& s = lobby_side();
  if (!c.is_host || !c.in_lobby || c.launch_accepted) {
    s.adv_state = 0;
    s.adv_time = 0;
    return;
  }
  if (lobby_input_relay_inferred()) {
    s.adv_state = 2;
    return;
  }
  const TurnCredentials& t = lobby_client_state().turn;
  if (!t.ok && lobby_now_ms() < s.adv_time) return;
  if (!c.local_bind[0]) {
    s.adv_state = 2;
    return;
  }
  LobbyLaunchRecord& l = c.launch;
  if (!(l.host_endpoint[0] && loopback_endpoint(l.host_endpoint))) {
    lobby_rtt_socket_close();
    const int port = bind_port() > 0 ? bind_port() : 7777;
    int last = -1;
    bool mapped = false;
    for (int i = 0; i < 4 && !mapped; ++i) {
      KnetStunConfig cfg;
      knet_stun_config_defaults(&cfg);
      if (t.ok && t.stun_host[0] && i < 2) {
        cfg.server_host = t.stun_host;
        cfg.server_port = t.stun_port ? t.stun_port : 3478;
      }
      char local[64];
      if (i & 1) std::snprintf(local, sizeof local, "0.0.0.0:%d", port);
      else knet_copy_text(local, sizeof local, c.local_bind);
      char out[64];
      last = knet_stun_public_endpoint(&cfg, local, out, sizeof out);
      if (last != 0) continue;
      if (endpoint_is_public_ipv4(out)) {
        knet_copy_text(l.host_endpoint, sizeof l.host_endpoint, out);
        mapped = true;
      } else {
        LOBBY_LOG("STUN mapped private %s (bind=%s stun=%s) — retrying\n", out, local,
                  cfg.server_host && cfg.server_host[0] ? cfg.server_host : "(default)");
      }
    }
    if (!mapped)
      LOBBY_LOG("STUN advertise failed (%d) — keeping %s%s\n", last, l.host_endpoint[0] ? l.host_endpoint : "(none)",
                endpoint_is_public_ipv4(l.host_endpoint) ? "" : " (use LAN beacon for local list RTT)");
    lobby_rtt_socket_update();
  }
  lobby_lan_beacon_publish();
  s.adv_state = 2;
  if (l.host_endpoint[0]) {
    char esc[136], text[384];
    json_escape(l.host_endpoint, esc, sizeof esc);
    std::snprintf(text, sizeof text, "{\"op\":\"set_host_endpoint\",\"host_endpoint\":\"%s\"}", esc);
    lobby_queue_text(text);
    LOBBY_LOG("advertised host_endpoint=%s (LAN via local beacon)\n", l.host_endpoint);
  }
}

void lan_beacons() {
  LobbyClient& c = lobby_client();
  LobbySide& s = lobby_side();
  if (c.in_lobby && c.is_host && !c.launch_accepted) {
    if (!s.beacon_pub) lobby_lan_beacon_publish();
    if (s.beacon_pub) knet_beacon_send(s.beacon_pub);
    return;
  }
  lobby_lan_beacon_close_publisher();
  if (!lobby_probes_allowed()) return;
  if (!s.beacon_listen) knet_beacon_open(&s.beacon_listen, 0);
  if (!s.beacon_listen || knet_beacon_poll(s.beacon_listen) <= 0) return;
  if (c.lobby_count <= 0 || s.probing) return;
  for (int i = 0; i < c.lobby_count; ++i)
    if (c.lobbies[i].rtt_ms < 0) {
      lobby_list_ping(0);
      return;
    }
}

// Tells the room what the link to the other member is (telemetry, and the connection type every
// member's row shows). Only in a two-member room: there is one link then. A change is sent at once,
// the same class again after kPathReportEveryMs.
void report_path(const char* klass) {
  LobbyClient& c = lobby_client();
  LobbySide& s = lobby_side();
  if (c.member_count != 2) return;
  const uint64_t now = lobby_now_ms();
  if (std::strcmp(klass, s.path_class) == 0 && now - s.path_time <= kPathReportEveryMs) return;
  char op[64];
  std::snprintf(op, sizeof op, "{\"op\":\"path_report\",\"path\":\"%s\"}", klass);
  lobby_queue_only(op);
  knet_copy_text(s.path_class, sizeof s.path_class, klass);
  s.path_time = now;
  LOBBY_LOG("path_report %s (telemetry)\n", klass);
}

void rtt_ping() {
  LobbyClient& c = lobby_client();
  LobbySide& s = lobby_side();
  if (!c.in_lobby) return;
  // A room the host relays over its ICE links is timed over those links (host_ice_step), where the
  // match will run; the pings' own socket would only compete with them.
  if (c.launch_accepted || c.match_started || lobby_input_relay_inferred() || (relay_host() && c.view.relay_via_ice)) {
    lobby_rtt_socket_close();
    return;
  }
  lobby_rtt_socket_update();
  if (!s.rtt_sock) return;
  uint32_t rtt = 0;
  uint64_t token = 0;
  for (int i = 0; i < 16; ++i) {
    if (knet_direct_join_probe(s.rtt_sock, &rtt, &token) != 1) break;
    const LobbyMember* other = first_other_row();
    if (other) lobby_raise_seat_rtt(other->player_id, (int)rtt);
    // The other member answered straight over UDP: the link is direct. While the ICE probe runs,
    // or the room wants the relay, its path is the one that counts.
    if (!s.rtt_probe && !(c.view.present && c.view.force_turn)) report_path("direct");
    if (!c.is_host) {
      char ms[16];
      std::snprintf(ms, sizeof ms, "%u", rtt);
      lobby_send_host_signal(102, 0, ms);
    }
  }
  const uint64_t now = lobby_now_ms();
  if (now >= s.rtt_next && knet_udp_has_destination(s.rtt_sock)) {
    knet_direct_join_ping(s.rtt_sock, nullptr);
    s.rtt_next = now + kRttPingEveryMs;
  }
}

void ice_rtt_probe() {
  LobbyClient& c = lobby_client();
  LobbySide& s = lobby_side();
  if (!c.in_lobby || c.member_count < 2 || c.launch_accepted || c.match_started) {
    if (s.rtt_probe) lobby_host_path_clear();
    return;
  }
  if (relay_host() && c.view.relay_via_ice) {
    knet_rtt_probe_free(&s.rtt_probe);
    return;
  }
  const TurnCredentials& t = lobby_client_state().turn;
  if (!t.ok) {
    if (!t.request_pending && lobby_now_ms() >= s.turn_retry_ms) lobby_send_turn_request();
    return;
  }
  const int force_relay = c.view.present ? c.view.force_turn : 0;
  const LobbyMember* peer = first_other_row();
  if (!peer) {
    lobby_host_path_clear();
    return;
  }
  s.listening = 1;
  if (s.rtt_probe && (std::strcmp(s.rtt_peer, peer->player_id) != 0 || s.rtt_force_relay != force_relay)) {
    knet_rtt_probe_free(&s.rtt_probe);
    lobby_signal_queue_reset();
  }
  if (!s.rtt_probe) {
    const bool turn_ok = t.turn_host[0] && t.username[0] && t.password[0];
    if (force_relay && !turn_ok) return;
    KNetIceConfig cfg{};
    cfg.stun_host = t.stun_host[0] ? t.stun_host : knet_stun_default_server();
    cfg.stun_port = t.stun_host[0] ? (t.stun_port ? t.stun_port : 3478) : 19302;
    if (turn_ok) {
      cfg.turn_host = t.turn_host;
      cfg.turn_port = t.turn_port ? t.turn_port : 3478;
      cfg.turn_user = t.username;
      cfg.turn_pass = t.password;
    }
    cfg.controlling = (uint8_t)c.is_host;
    cfg.force_relay = (uint8_t)force_relay;
    KnetLocalAddress local[1];
    if (knet_list_local_addresses(local, 1) > 0) cfg.bind_address = local[0].address;
    if (knet_rtt_probe_create(&s.rtt_probe, &cfg, probe_sink, nullptr) != 0) return;
    knet_copy_text(s.rtt_peer, sizeof s.rtt_peer, peer->player_id);
    s.rtt_force_relay = force_relay;
    LOBBY_LOG("ICE RTT probe start (controlling=%d force_relay=%d)\n", c.is_host, force_relay);
  }
  int32_t kind = 0, flag = 0;
  static char text[2048];
  while (lobby_signal_pop(&kind, &flag, text, sizeof text)) {
    KnetIceSignal sig{};
    sig.kind = kind == 1 ? 2 : kind == 3 ? 4 : kind;
    sig.tag = (uint8_t)flag;
    sig.peer = 255;
    knet_copy_text(sig.text, sizeof sig.text, text);
    knet_rtt_probe_signal_in(s.rtt_probe, &sig);
  }
  knet_rtt_probe(s.rtt_probe);
  const int32_t rtt = knet_rtt_probe_ms(s.rtt_probe);
  if (rtt >= 0) {
    lobby_raise_seat_rtt(peer->player_id, rtt);
    if (!c.is_host && rtt != s.last_rtt_sent) {
      char ms[16];
      std::snprintf(ms, sizeof ms, "%d", rtt);
      lobby_send_host_signal(102, 0, ms);
      s.last_rtt_sent = rtt;
    }
  }
  char path[16];
  knet_rtt_probe_status(s.rtt_probe, path, sizeof path);
  const uint64_t now = lobby_now_ms();
  if (now - s.state_log_time >= kStateLogEveryMs) {
    s.state_log_time = now;
    LOBBY_LOG("ICE RTT state=%s path=%s rtt=%d\n", knet_ice_state_name(knet_rtt_probe_state(s.rtt_probe)), path, rtt);
  }
  const char* klass = nullptr;
  if (!std::strcmp(path, "host") || !std::strcmp(path, "srflx") || !std::strcmp(path, "prflx")) klass = "direct";
  else if (!std::strcmp(path, "relay")) klass = "relay";
  else if (!std::strcmp(path, "failed")) klass = "fail";
  if (klass) report_path(klass);
}

}  // namespace

void lobby_lan_beacon_publish() {
  LobbyClient& c = lobby_client();
  LobbySide& s = lobby_side();
  char host[64] = "";
  int port = 0;
  const bool has = lobby_split_endpoint(c.local_bind, host, sizeof host, &port);
  if (!has) {
    const char* colon = std::strrchr(c.local_bind, ':');
    knet_copy_text(host, sizeof host, c.local_bind);
    if (colon) host[colon - c.local_bind] = 0;
  }
  if (port <= 0) port = 7777;
  if (!c.is_host || !c.in_lobby || !c.launch.lobby_id[0] || c.launch_accepted || !lobby_ipv4_private(host) ||
      !lobby_probes_allowed()) {
    lobby_lan_beacon_close_publisher();
    return;
  }
  if (!s.beacon_pub && knet_beacon_publisher_open(&s.beacon_pub, 0) != 0) return;
  char endpoint[96];
  std::snprintf(endpoint, sizeof endpoint, "%s:%d", host, port);
  knet_beacon_set(s.beacon_pub, c.launch.lobby_id, endpoint, c.game_name);
  LOBBY_LOG("LAN beacon publish %s → %s\n", c.launch.lobby_id, endpoint);
}

void lobby_rtt_socket_update() {
  LobbyClient& c = lobby_client();
  LobbySide& s = lobby_side();
  const LobbyLaunchRecord& l = c.launch;
  const int seats = l.player_count < 2 ? l.max_slots : l.player_count;
  if (!s.rtt_sock) {
    const bool bound = c.is_host || seats < 3;
    if (knet_udp_open(&s.rtt_sock, bound && bind_port() > 0 ? c.local_bind : nullptr) != 0 &&
        (!bound || knet_udp_open(&s.rtt_sock, nullptr) != 0))
      return;
  }
  // The room's members adopt each other by their pings; a list's pings are only answered.
  knet_udp_set_room(s.rtt_sock, l.lobby_id);
  int port = 0;
  const char* dest = nullptr;
  if (lobby_split_endpoint(l.peer_endpoint, nullptr, 0, &port) && port) dest = l.peer_endpoint;
  else if (!c.is_host && l.host_endpoint[0]) dest = l.host_endpoint;
  // The server names a member by the address it connected from and the port of its bind: two
  // programs on one machine and one port read as one endpoint, and a ping sent there comes back
  // from this program's own socket (the port is shared), timing its own echo.
  if (dest && (!std::strcmp(dest, c.local_bind) || (c.is_host && !std::strcmp(dest, l.host_endpoint)))) dest = nullptr;
  if (dest && lobby_probes_allowed()) {
    if (!knet_udp_has_destination(s.rtt_sock)) knet_udp_set_destination(s.rtt_sock, dest);
  }
}

// A TURN request refused for want of a seat goes again as soon as the seat (and, when the refusal
// asked for one, a second member) is there, not after the refusal's wait.
void lobby_turn_after_seat() {
  LobbyClient& c = lobby_client();
  LobbySide& s = lobby_side();
  TurnCredentials& t = lobby_client_state().turn;
  if (!s.turn_seat_members || t.ok || t.request_pending || !lobby_connected() || !c.in_lobby || !own_row() ||
      c.member_count < s.turn_seat_members)
    return;
  s.turn_seat_members = 0;
  lobby_send_turn_request();
  lobby_flush_queue();
}

void lobby_pump_match_paths() {
  lobby_turn_after_seat();
  host_endpoint_step();
  host_ice_step();
  if (lobby_side().adv_state == 1) advertise();
  lan_beacons();
  rtt_ping();
  ice_rtt_probe();
}

void lobby_ice_signal_reset() { lobby_signal_queue_reset(); }
void lobby_ice_signal_listen(int flag) { lobby_side().listening = flag ? 1 : 0; }

int lobby_host_endpoint_stats(KnetHostEndpointStatus* out) {
  if (!out) return 0;
  *out = KnetHostEndpointStatus{};
  if (!lobby_side().host_ep) return 0;
  knet_host_endpoint_status(lobby_side().host_ep, out);
  return out->mode ? 1 : 0;
}

int lobby_host_path_stats(KnetHostIceStats* out) {
  if (!out) return 0;
  std::memset(out, 0, sizeof *out);
  if (!lobby_side().host_ice) return 0;
  knet_host_ice_stats(lobby_side().host_ice, out);
  return out->mode ? 1 : 0;
}

void lobby_host_endpoint_close() {
  if (lobby_side().host_ep) knet_host_endpoint_close_sockets(lobby_side().host_ep);
}

int lobby_host_ice_links_ready() {
  const LobbyClient& c = lobby_client();
  KnetHostIceStats st;
  if (!c.is_host || !lobby_host_path_stats(&st) || st.mode != 1) return 0;
  const LobbyMember* own = own_row();
  int others = 0;
  for (int i = 0; i < c.member_count; ++i)
    if (c.members[i].kind != 1 && c.members[i].player_id[0] && &c.members[i] != own) ++others;
  return others > 0 && st.completed >= others ? 1 : 0;
}

int lobby_host_ice_link_failed() {
  const LobbyClient& c = lobby_client();
  const LobbyMember* own = own_row();
  for (int i = 0; i < c.member_count; ++i)
    if (c.members[i].kind != 1 && &c.members[i] != own && !std::strcmp(c.members[i].path, "fail")) return 1;
  return 0;
}

int lobby_server_offers_turn() { return lobby_side().server_no_turn ? 0 : 1; }
