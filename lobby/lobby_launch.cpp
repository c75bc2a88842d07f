// The launch: the endpoints a match uses, the decision on the server's launch message, the ICE
// links handed to the match for a host relay over ICE, and the launch hand-off text that lets a
// fresh process take a seat without reconnecting.
#include <cstring>

#include "lobby/lobby_internal.h"
#include "net/knet_account.h"
#include "net/knet_beacon.h"
#include "net/knet_host_endpoint.h"
#include "net/knet_host_ice.h"
#include "net/knet_rtt_probe.h"
#include "net/knet_socket.h"

namespace {

// Gives 0 for a null, empty or malformed endpoint, so callers test the result for zero to learn
// whether an endpoint can be used at all.
int endpoint_port(const char* e) {
  int port = 0;
  return e && e[0] && lobby_split_endpoint(e, nullptr, 0, &port) ? port : 0;
}

// The launch message's match key: exactly 64 hexadecimal digits, else none.
void read_match_key(const LobbyJson& doc, const LobbyJsonNode* m, LobbyLaunchRecord& l) {
  // Larger than the 65 bytes a valid key needs, so an overlong value arrives cut to 79 bytes,
  // still fails the length test of 64 and cannot pass as a valid key that was shortened.
  char hex[80] = "";
  l.match_key_set = 0;
  if (doc.text(m, "match_key", hex, sizeof hex)) l.match_key_set = lobby_match_key_from_hex(hex, l.match_key) ? 1 : 0;
  else std::memset(l.match_key, 0, sizeof l.match_key);
  std::memset(hex, 0, sizeof hex);
}

// Callers may pass a null error or a size of 0 when they want only the return code.
void set_error(char* error, size_t size, const char* text) {
  if (error && size) knet_copy_text(error, size, text);
}

// Both arguments are handed to every format, and snprintf ignores the ones it doesn't use. A
// format that uses both must therefore place its %s before its %d.
void handover_error(const char* fmt, const char* a = nullptr, int b = 0) {
  IceHandoverRecord& h = ice_handover();
  std::snprintf(h.error, sizeof h.error, fmt, a ? a : "", b);
}

// Builds the hand-over of connected ICE links; 0, or -1 with the error text set.
int build_handover() {
  LobbyClient& c = lobby_client();
  IceHandoverRecord& h = ice_handover();
  // Frees what an earlier launch left behind and resets the record, error text included. It has to
  // come before hub and start_ms are set, or it would wipe them.
  ice_handover_discard();
  h.hub = c.is_host;
  h.start_ms = lobby_now_ms();
  KnetHostIcePath* path = lobby_side().host_ice;
  if (!path) {
    handover_error("no ICE agents exist (this build cannot run ICE, or the room was not seated)");
    return -1;
  }
  if (c.is_host) {
    for (int i = 0; i < c.member_count; ++i) {
      const LobbyMember& m = c.members[i];
      // Empty member slots and the host's own entry have no link to hand over.
      if (!m.player_id[0] || !std::strcmp(m.player_id, c.id.player_id)) continue;
      if (m.kind == 1) {
        handover_error("\"%s\" is a spectator; spectators are not on the ICE host-relay path", m.player_id);
        return -1;
      }
      // Checked before the link is taken: a link taken with no seat left to hold it would have no
      // owner to free it.
      if (h.seat_count >= kIceHandoverSeats) {
        handover_error("too many guests for the ICE hub");
        return -1;
      }
      KnetIceLink* link = knet_host_ice_take_link(path, m.player_id);
      if (!link) {
        handover_error("\"%s\" (seat %d) is not connected over ICE", m.display_name[0] ? m.display_name : m.player_id,
                       m.slot);
        return -1;
      }
      // The seat is counted as soon as its link is taken, so a failure at a later guest still lets
      // ice_handover_discard find and free this one. With three guests and the third not
      // connected, the record holds two links when -1 is returned.
      IceHandoverSeat& s = h.seats[h.seat_count++];
      s.slot = m.slot;
      knet_copy_text(s.player_id, sizeof s.player_id, m.player_id);
      s.link = link;
    }
    if (h.seat_count == 0) {
      handover_error("no guest is seated");
      return -1;
    }
  } else {
    // A guest needs a single link, the one to its host, and keeps it in guest_link rather than in
    // the seat table.
    h.guest_link = knet_host_ice_take_link(path, c.host_player_id);
    if (!h.guest_link) {
      handover_error("this client is not connected to the host over ICE");
      return -1;
    }
  }
  // Set last, so the two take functions refuse a hand-over that stopped halfway.
  h.pending = 1;
  return 0;
}

// The links already taken stay with the hand-over record until it is discarded.
void handover_failed() {
  // Discarding resets the whole record, so the error text is carried across it on the stack.
  // lobby_launch_message logs that text afterwards, and ice_handover_error still returns it.
  IceHandoverRecord& h = ice_handover();
  char error[sizeof h.error];
  std::memcpy(error, h.error, sizeof error);
  ice_handover_discard();
  std::memcpy(h.error, error, sizeof error);
}

// Swaps the host of a relay endpoint for an address this client is known to reach the server by,
// and keeps the port. A relay that doesn't split, or whose host is already private, stays as it
// is.
void rewrite_relay(char* relay, size_t cap) {
  const LobbyClient& c = lobby_client();
  char host[64];
  int port = 0;
  if (!lobby_split_endpoint(relay, host, sizeof host, &port)) return;
  if (lobby_ipv4_private(host)) return;
  const char* peer = c.id.server_peer;
  const char* replace = nullptr;
  // A private or loopback peer means the server sits on the local network or this machine, where
  // the advertised address may not lead back to it. Otherwise a loopback relay host gives way to
  // the server host this client dialled, as loopback would point at the client itself.
  if (peer[0] && (lobby_ipv4_private(peer) || lobby_loopback_text(peer))) replace = peer;
  else if (lobby_loopback_text(host) && c.id.server_host[0] && !lobby_loopback_text(c.id.server_host))
    replace = c.id.server_host;
  if (!replace) return;
  char next[200];
  std::snprintf(next, sizeof next, "%s:%d", replace, port);
  if (std::strcmp(next, relay) != 0) {
    LOBBY_LOG("relay_endpoint %s → %s (WS peer/host)\n", relay, next);
    knet_copy_text(relay, cap, next);
  }
}

// The common end of each accepted launch: raises the flags that lobby_launch_pending and the
// hand-off read, then shuts down what served the waiting room, namely latency probe, latency
// socket, queued signals and LAN beacon.
void accept_launch() {
  LobbyClient& c = lobby_client();
  LobbySide& s = lobby_side();
  lobby_set_status_text("");
  c.launch_accepted = 1;
  c.match_started = 1;
  if (c.launch.transport_ice) lobby_match_channel_arm();
  knet_rtt_probe_free(&s.rtt_probe);
  lobby_rtt_socket_close();
  lobby_signal_queue_reset();
  s.listening = 1;
  lobby_lan_beacon_close_publisher();
  s.adv_state = 0;
  s.adv_time = 0;
}

// Lowers only launch_accepted. match_started keeps its value, as do the endpoints and counts
// already read from the message.
void refuse_launch(const char* status) {
  lobby_set_status_text(status);
  lobby_client().launch_accepted = 0;
}

}  // namespace

void lobby_lan_beacon_close_publisher() { knet_beacon_close(&lobby_side().beacon_pub); }

// Forgets what was measured about the path to the host, so that nothing from the old path is shown
// for a new one.
void lobby_host_path_clear() {
  LobbySide& s = lobby_side();
  knet_rtt_probe_free(&s.rtt_probe);
  s.rtt_peer[0] = 0;
  s.rtt_force_relay = 0;
  s.path_class[0] = 0;
  s.path_time = 0;
  s.state_log_time = 0;
  s.last_rtt_sent = -1;
  // accept_launch raises listening for the match, so a path reset during a launch or a running
  // match must not lower it.
  if (!lobby_client().launch_accepted && !lobby_client().match_started) s.listening = 0;
}

// The local bind of a match: the wildcard address on this client's own bind port (the dialog's bind
// may name one interface, while the server hands the other players whatever address reaches this
// machine; the advertised port may be a NAT's mapping of this one), else on the port the lobby
// advertised for this side (a process that took the seat over from a launch record has no bind
// of its own).
static void own_bind(char* out, size_t size, const char* advertised) {
  // With no port on either side, out is left untouched. lobby_compute_match_endpoints empties it
  // beforehand, so it then reads as no bind.
  int port = endpoint_port(lobby_client().local_bind);
  if (!port) port = endpoint_port(advertised);
  if (port) std::snprintf(out, size, "0.0.0.0:%d", port);
}

// Derives bind_endpoint and peer_endpoint from the record, so host and guest endpoints, seat
// counts and relay flags must be final before the call. An empty peer means nobody to aim at,
// which is normal for a host that waits for several guests.
void lobby_compute_match_endpoints() {
  LobbyClient& c = lobby_client();
  LobbyLaunchRecord& l = c.launch;
  // A player count below 2 can't describe a match, so the room's size stands in: player_count 1
  // with max_slots 4 gives 4 seats.
  const int seats = l.player_count < 2 ? l.max_slots : l.player_count;
  const bool inferred = !l.transport_host && lobby_input_relay_inferred();
  // Both start empty because several branches below set only one of them, and a peer from the
  // previous launch must not survive.
  l.bind_endpoint[0] = l.peer_endpoint[0] = 0;
  // The taken ICE links carry this match, so no peer address is needed. Port 0 lets the system
  // choose a free port.
  if (l.relay_via_ice_hub) {
    knet_copy_text(l.bind_endpoint, sizeof l.bind_endpoint, "0.0.0.0:0");
  } else if (inferred) {
    knet_copy_text(l.bind_endpoint, sizeof l.bind_endpoint, "0.0.0.0:0");
    // Behind a relay both sides aim at the relay itself. lobby_launch_message writes the relay
    // address into both fields, so the guest endpoint matters only when the host endpoint has no
    // usable port.
    if (endpoint_port(l.host_endpoint)) knet_copy_text(l.peer_endpoint, sizeof l.peer_endpoint, l.host_endpoint);
    else if (endpoint_port(l.guest_endpoint)) knet_copy_text(l.peer_endpoint, sizeof l.peer_endpoint, l.guest_endpoint);
  } else if (c.is_host) {
    own_bind(l.bind_endpoint, sizeof l.bind_endpoint, l.host_endpoint);
    // Only a two-seat host has one guest to aim at. With three or more seats, or with host
    // transport, the peer stays empty.
    if (seats < 3 && !l.transport_host && endpoint_port(l.guest_endpoint))
      knet_copy_text(l.peer_endpoint, sizeof l.peer_endpoint, l.guest_endpoint);
  } else {
    // In a two-seat match the host sends to the guest's advertised endpoint, so the guest has to
    // bind a known port. In a larger one the host is given no guest address, and any free port
    // will do.
    if (seats > 2) knet_copy_text(l.bind_endpoint, sizeof l.bind_endpoint, "0.0.0.0:0");
    else own_bind(l.bind_endpoint, sizeof l.bind_endpoint, l.guest_endpoint);
    knet_copy_text(l.peer_endpoint, sizeof l.peer_endpoint, l.host_endpoint);
  }
}

namespace {
// Returns -1 for anything that is not a hexadecimal digit. Both letter cases are accepted.
int hex_digit(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}
}  // namespace

// Decodes two digits per byte, high digit first: \"a3\" becomes 10 << 4 | 3 = 163. A null text, a
// wrong length or one bad digit gives false.
bool lobby_match_key_from_hex(const char* hex, uint8_t key[32]) {
  // The length is settled before any digit is read, so the index 2 * i + 1, at most 63, stays
  // inside the text.
  bool ok = hex && std::strlen(hex) == 64;
  for (size_t i = 0; i < 32 && ok; ++i) {
    const int hi = hex_digit(hex[2 * i]), lo = hex_digit(hex[2 * i + 1]);
    ok = hi >= 0 && lo >= 0;
    key[i] = uint8_t(ok ? hi << 4 | lo : 0);
  }
  // Clears the bytes decoded before the bad digit as well, so a caller never holds part of a key.
  if (!ok) std::memset(key, 0, 32);
  return ok;
}

// Each step writes two lowercase digits and a terminator, which the next step overwrites. The last
// terminator lands at index 64, hence the 65 bytes. lobby_match_key_from_hex reads the result
// back.
void lobby_match_key_hex(const uint8_t key[32], char hex[65]) {
  for (size_t i = 0; i < 32; ++i) std::snprintf(hex + 2 * i, 3, "%02x", key[i]);
}

// On false the key is all zeros and must not be used, so callers have to check the result.
bool lobby_new_match_key(uint8_t key[32]) {
  if (knet_random_bytes(key, 32) == 0) return true;
  std::memset(key, 0, 32);
  return false;
}

// Names the lobby for log lines and error texts. A missing room id shows as \"?\" and an empty
// path as \"/\"; without a server host only the room is named.
void lobby_describe(char* out, size_t size) {
  if (!out || !size) return;
  const LobbyClient& c = lobby_client();
  const char* room = c.launch.lobby_id[0] ? c.launch.lobby_id : "?";
  if (c.id.server_host[0])
    std::snprintf(out, size, "the lobby at ws://%s:%d%s (room %s)", c.id.server_host, int(c.id.server_port),
                  c.id.path[0] ? c.id.path : "/", room);
  else
    std::snprintf(out, size, "the lobby (room %s)", room);
}

// Fills the launch record from the message, derives the match endpoints, then ends in exactly one
// accept_launch or refuse_launch. The order matters: transport and relay fields feed the
// endpoints, and the endpoints feed the decision.
void lobby_launch_message(const LobbyJson& doc, const LobbyJsonNode* m) {
  LobbyClient& c = lobby_client();
  LobbyLaunchRecord& l = c.launch;
  LobbySide& s = lobby_side();
  doc.text(m, "host_endpoint", l.host_endpoint, sizeof l.host_endpoint);
  doc.text(m, "guest_endpoint", l.guest_endpoint, sizeof l.guest_endpoint);
  char relay[64] = "", transport[16] = "";
  doc.text(m, "relay_endpoint", relay, sizeof relay);
  doc.text(m, "transport", transport, sizeof transport);
  // Any other transport name, or none, leaves both flags 0 and is judged by its endpoints further
  // down; only \"ice_p2p\" is compared again there.
  l.transport_host = !std::strcmp(transport, "host");
  l.transport_ice = !std::strcmp(transport, "ice");
  if (s.host_ep) knet_host_endpoint_close_sockets(s.host_ep);
  ice_handover_discard();
  // The record's present value is the default, so a message without these counts keeps those
  // already known.
  l.player_count = doc.integer(m, "player_count", l.player_count);
  l.max_slots = doc.integer(m, "max_slots", l.max_slots);
  l.session_id = doc.integer(m, "session_id", l.session_id);
  lobby_read_caps_node(doc, m);
  // relay_via: the launch's own field, else the one inside match_caps.
  char via[12] = "";
  if (!doc.text(m, "relay_via", via, sizeof via))
    if (const LobbyJsonNode* caps = doc.object(m, "match_caps")) doc.text(caps, "relay_via", via, sizeof via);
  c.view.relay_via_ice = !std::strcmp(via, "ice");
  if (c.view.relay_via_ice) {
    c.view.present = 1;
    // The hub is used only when the host carries the match and its relay runs over ICE; ICE
    // relaying under another transport doesn't set it.
    l.relay_via_ice_hub = l.transport_host;
  } else {
    l.relay_via_ice_hub = 0;
  }
  // A relay with a usable port replaces both endpoints, so the later steps see one address for
  // either side. ICE transport ignores the relay field.
  if (!l.transport_ice && endpoint_port(relay)) {
    rewrite_relay(relay, sizeof relay);
    knet_copy_text(l.host_endpoint, sizeof l.host_endpoint, relay);
    knet_copy_text(l.guest_endpoint, sizeof l.guest_endpoint, relay);
    c.view.present = 1;
    c.view.force_input_relay = 1;
  } else if (c.view.present) {
    c.view.force_input_relay = 0;
  }
  lobby_compute_match_endpoints();
  lobby_parse_lobby_fields(doc, m);
  read_match_key(doc, m, l);
  // Decided before any transport is looked at, so no kind of match starts without a key.
  if (!l.match_key_set) {
    char where[256];
    lobby_describe(where, sizeof where);
    LOBBY_LOG("launch refused - %s gave no match key (a lobby server of an older version?)\n", where);
    refuse_launch("missing_match_key");
    return;
  }
  if (l.relay_via_ice_hub) {
    if (build_handover() == 0) {
      accept_launch();
    } else {
      // Must come before the log line: it frees the links already taken and keeps the error text
      // that the log prints.
      handover_failed();
      refuse_launch("ice_not_connected");
      LOBBY_LOG("launch refused - %s\n", ice_handover().error);
    }
    return;
  }
  // The same seat and relay rules as in lobby_compute_match_endpoints, so the decision matches the
  // endpoints computed there.
  const int seats = l.player_count < 2 ? l.max_slots : l.player_count;
  const bool relay_inferred = !l.transport_host && lobby_input_relay_inferred();
  const bool no_peer = endpoint_port(l.peer_endpoint) == 0;
  const bool hub = c.is_host && seats > 2 && !relay_inferred;
  if (l.transport_ice) {
    LOBBY_LOG("launch transport=ice (peer-to-peer, signalled over the lobby)\n");
    accept_launch();
  } else if (!std::strcmp(transport, "ice_p2p")) {
    // This transport is accepted only when a relay is inferred and its address has a port; without
    // a relay it is refused whatever endpoints came along.
    if (relay_inferred) {
      if (no_peer) refuse_launch("missing_endpoint");
      else accept_launch();
    } else {
      LOBBY_LOG("launch transport=ice_p2p refused — online lobbies require a relaying lobby server (upgrade the lobby "
                "server)\n");
      refuse_launch("sfu_required");
    }
  } else if (relay_inferred) {
    if (no_peer) refuse_launch("missing_endpoint");
    else accept_launch();
  } else if (!l.host_endpoint[0]) {
    refuse_launch("missing_endpoint");
  } else if (!c.is_host) {
    // A guest always needs somewhere to send, so a host endpoint without a usable port is refused
    // as well.
    if (no_peer) refuse_launch("missing_endpoint");
    else accept_launch();
  } else if (hub || l.guest_endpoint[0]) {
    // A host with three or more seats may start without a guest endpoint, since its guests come to
    // it. A two-seat host with an empty guest_endpoint is refused.
    accept_launch();
  } else {
    refuse_launch("missing_endpoint");
  }
}

const LobbyLaunchRecord& lobby_launch_record() { return lobby_client().launch; }
int lobby_launch_pending() { return lobby_client().launch_accepted; }

// Withdraws the accepted launch and wipes its key. The other record fields stay, and match_started
// is left to lobby_match_end.
void lobby_launch_clear() {
  lobby_client().launch_accepted = 0;
  std::memset(lobby_client().launch.match_key, 0, sizeof lobby_client().launch.match_key);
  lobby_client().launch.match_key_set = 0;
  knet_rtt_probe_free(&lobby_side().rtt_probe);
  lobby_rtt_socket_close();
}

void lobby_match_end() {
  lobby_client().match_started = 0;
  knet_rtt_probe_free(&lobby_side().rtt_probe);
  lobby_rtt_socket_close();
}

// Puts the room back to its state before a start: launch and match flags down, unclaimed ICE links
// freed, everyone unready, and latencies and paths forgotten.
void lobby_return_to_room() {
  lobby_launch_clear();
  lobby_match_end();
  ice_handover_discard();
  LobbyClient& c = lobby_client();
  for (int i = 0; i < c.member_count; ++i) c.members[i].ready = 0;
  c.own_ready = c.all_ready = 0;
  // The links of the last match are gone: a latency and a path show again once the new ones are
  // timed and reported.
  lobby_seat_rtt_clear();
  for (int i = 0; i < c.member_count; ++i) {
    c.members[i].path[0] = 0;
    c.members[i].path_fresh = 0;
  }
  lobby_side().path_class[0] = 0;
  lobby_side().start_wait_since = 0;  // the room's links are made afresh: a start waits for them anew
  // A match its host carried over its own socket left the room's caps without the relay over the
  // room's links (the start's caps become the room's): the host names its own way again, so the
  // next match may take the links.
  if (c.is_host && c.view.present && c.view.relay_host) {
    // The relay over ICE is wanted only if the host asked for it and it can run now. Caps are sent
    // only when that differs from what the room has.
    const int want = c.host_ice_relay_wanted && lobby_host_ice_relay_available() ? 1 : 0;
    if (c.view.relay_via_ice != want) {
      const LobbyMatchCaps room = c.view;
      lobby_send_match_caps(&room);
      c.view.relay_via_ice = want;
    }
  }
}

uint32_t lobby_update_count() { return lobby_client().update_count; }

// Moves the links to the caller and returns their number, or -1 with the error text set. On
// failure the record keeps its links, so a call with too small an array can be repeated with a
// larger one.
int ice_handover_take_hub(IceHandoverSeat* out, int capacity) {
  IceHandoverRecord& h = ice_handover();
  if (!h.pending || !h.hub) {
    // An error already there, such as the reason build_handover failed, says more than this one
    // and is kept.
    if (!h.error[0]) std::snprintf(h.error, sizeof h.error, "no ICE hub handover is pending");
    return -1;
  }
  if (!out || capacity < h.seat_count) {
    std::snprintf(h.error, sizeof h.error, "output array too small for %d seats", h.seat_count);
    return -1;
  }
  const int n = h.seat_count;
  for (int i = 0; i < n; ++i) out[i] = h.seats[i];
  // A plain reset, not ice_handover_discard, which would free the links just handed out.
  h = IceHandoverRecord{};  // the links belong to the caller now
  return n;
}

// The guest's counterpart of ice_handover_take_hub: the caller owns the returned link, and a
// second call gets null.
KnetIceLink* ice_handover_take_guest() {
  IceHandoverRecord& h = ice_handover();
  if (!h.pending || h.hub || !h.guest_link) {
    if (!h.error[0]) std::snprintf(h.error, sizeof h.error, "no ICE guest handover is pending");
    return nullptr;
  }
  KnetIceLink* link = h.guest_link;
  h = IceHandoverRecord{};
  return link;
}

// Points into the shared record, so a later discard or successful take resets the text behind the
// pointer. Copy it to keep it.
const char* ice_handover_error() { return ice_handover().error; }
int ice_handover_pending() { return ice_handover().pending; }
int ice_handover_is_hub() { return ice_handover().pending && ice_handover().hub ? 1 : 0; }

// Frees only links nobody has taken, since a successful take has already emptied the record.
void ice_handover_discard() {
  IceHandoverRecord& h = ice_handover();
  for (int i = 0; i < h.seat_count && i < kIceHandoverSeats; ++i) knet_ice_free(h.seats[i].link);
  knet_ice_free(h.guest_link);
  h = IceHandoverRecord{};
}

void lobby_ice_free(KnetIceLink* link) {
  if (link) knet_ice_free(link);
}

// ---- hand-off -----------------------------------------------------------------------------------

static int identity_from(const LobbyJson& doc, char* error, size_t size) {
  LobbyClient& c = lobby_client();
  const LobbyJsonNode* r = doc.root();
  char id[40] = "";
  doc.text(r, "handoff_player_id", id, sizeof id);
  if (!id[0]) {
    set_error(error, size, "the launch record names no player");
    return -1;
  }
  // Copies the whole 40-byte buffer, so player_id must be at least that large. A longer id was
  // already cut to 39 bytes.
  std::memcpy(c.id.player_id, id, sizeof id);
  char url[256] = "";
  doc.text(r, "handoff_lobby_url", url, sizeof url);
  if (url[0]) {
    // Taken before the URL is parsed, so that host, port and path can be put back if parsing
    // fails.
    const LobbyIdentity keep = c.id;
    if (lobby_parse_url(url, nullptr, nullptr, 0) != 0) {
      // An unusable URL changes nothing.
      std::memcpy(c.id.server_host, keep.server_host, sizeof keep.server_host);
      c.id.server_port = keep.server_port;
      std::memcpy(c.id.path, keep.path, sizeof keep.path);
    }
  }
  // Emptied first because LobbyJson::text leaves the buffer alone when the value is not a string,
  // and the previous server's address would then remain.
  c.id.server_peer[0] = 0;
  doc.text(r, "handoff_server_ip", c.id.server_peer, sizeof c.id.server_peer);
  return 0;
}

// Applies only the player and server identity; no seat or room is touched.
int lobby_read_handoff_identity(const char* text, char* error, size_t size) {
  LobbyJson doc;
  if (!text || !doc.parse(text)) {
    set_error(error, size, "the launch record names no player");
    return -1;
  }
  return identity_from(doc, error, size);
}

// Replays the stored seat and room messages through the normal dispatch, identity first and seat
// before room. The room is optional. A failure is not rolled back: without a seat, the identity
// has already been replaced.
static int seat_from(const LobbyJson& doc, char* error, size_t size) {
  if (identity_from(doc, error, size) != 0) return -1;
  const LobbyJsonNode* seat = doc.object(doc.root(), "handoff_seat");
  if (!seat) {
    set_error(error, size, "the launch record has no seat");
    return -1;
  }
  lobby_dispatch_doc(doc, seat);
  if (const LobbyJsonNode* room = doc.object(doc.root(), "handoff_room")) lobby_dispatch_doc(doc, room);
  return 0;
}

// Parses a hand-off text and applies its seat and room: 0, or -1 with the error set.
static int parse_and_seat(const char* text, LobbyJson& doc, char* error, size_t size) {
  if (error && size) error[0] = 0;
  // Null text fails with the error left empty.
  if (!text) return -1;
  if (!doc.parse(text)) {
    set_error(error, size, "the launch record names no player");
    return -1;
  }
  return seat_from(doc, error, size);
}

int lobby_handoff_seat(const char* text, char* error, size_t size) {
  LobbyJson doc;
  return parse_and_seat(text, doc, error, size);
}

// Seats the player, then replays the stored launch through the dispatch. The outcome is read from
// launch_accepted.
int lobby_handoff_launch(const char* text, char* error, size_t size) {
  LobbyJson doc;
  if (parse_and_seat(text, doc, error, size) != 0) return -1;
  const LobbyJsonNode* launch = doc.object(doc.root(), "handoff_launch");
  if (!launch) {
    set_error(error, size, "the launch record has no launch");
    return -1;
  }
  lobby_dispatch_doc(doc, launch);
  if (lobby_client().launch_accepted) {
    lobby_side().handoff_done = 1;
    return 0;
  }
  const char* status = lobby_client().launch.status;
  if (error && size) {
    char where[256];
    lobby_describe(where, sizeof where);
    // A missing key gets its own message naming the lobby it came from; other refusals quote the
    // status, or a general text when there is none.
    if (!std::strcmp(status, "missing_match_key"))
      std::snprintf(error, size, "the launch from %s carries no match key: the match cannot be authenticated", where);
    else if (status[0]) std::snprintf(error, size, "the match could not be joined: %s", status);
    else set_error(error, size, "the launch was refused");
  }
  return -1;
}

int lobby_handoff_done() { return lobby_side().handoff_done; }

// Returns 1 for any string value, even an empty one, and cuts it to fit out. A missing key,
// another type or malformed text gives 0. The text is parsed anew on each call.
int lobby_handoff_field(const char* text, const char* key, char* out, size_t size) {
  if (out && size) out[0] = 0;
  if (!text || !key || !out || !size) return 0;
  LobbyJson doc;
  if (!doc.parse(text)) return 0;
  return doc.text(doc.root(), key, out, size) ? 1 : 0;
}
