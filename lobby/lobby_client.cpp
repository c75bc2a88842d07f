/*
 * Holds the process-wide records of the lobby connection and gives the rest of the program access
 * to them. Setters store the player's choices, and readers copy out rows of lobbies, members and
 * chat after checking the index. Outgoing texts wait in a queue that lobby_flush_queue sends once
 * the socket is open and the hello has gone out, while incoming signals sit in a ring that drops
 * its oldest entry when full. lobby_client_reset wipes what belongs to one connection and keeps
 * the player's choices; lobby_client_reset_all starts everything here afresh except the clock and
 * the probe switch. Nothing here takes a lock.
 */
#include "lobby/lobby_client.h"

#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "config/env_table.h"
#include "lobby/lobby_internal.h"
#include "net/knet_host_endpoint.h"
#include "net/knet_socket.h"
#include "netplay/netplay_messages.h"
#include "netplay/netplay_profile.h"

namespace {

LobbyClient g_client;
LobbySide g_side;
AutomatchRecord g_am;
IceHandoverRecord g_handover;
LobbyConnectAttempt g_attempt;
char g_default_url[256] = "ws://127.0.0.1:8765/";
// Null means the real clock, knet_now_ms; lobby_set_clock can put another source in its place.
uint64_t (*g_clock)() = nullptr;
int g_probes_allowed = 1;

constexpr const char* kNightly = "0.0.0-nightly";

void fresh_side() {
  g_side = LobbySide{};
  g_side.last_rtt_sent = -1;
}

// The constructor fills the global records, and the g_boot object runs it at program start. It
// stands after those records in the file, so they are already constructed by then.
struct Boot {
  Boot() {
    std::memset(&g_client, 0, sizeof g_client);
    // Zero is a valid descriptor number, so the memset alone would make the record look connected.
    // The same holds for probe_fd below.
    g_client.fd = -1;
    g_client.create_max_slots = 2;
    g_client.can_spectate = 1;
    g_client.host_ice_relay_wanted = 1;
    std::snprintf(g_client.game_version, sizeof g_client.game_version, "%s", kNightly);
    // -1 means no measurement yet, since 0 would read as a perfect round trip.
    for (int32_t& r : g_client.seat_rtt) r = -1;
    lobby_caps_defaults(&g_client.view);
    fresh_side();
    std::memset(&g_am, 0, sizeof g_am);
    g_am.probe_fd = -1;
    g_am.probe_rtt_ms = -1;
    g_am.probe_type = 200;
  }
} g_boot;

}  // namespace

LobbyClient& lobby_client() { return g_client; }
LobbySide& lobby_side() { return g_side; }
AutomatchRecord& automatch_record() { return g_am; }
IceHandoverRecord& ice_handover() { return g_handover; }
LobbyConnectAttempt& lobby_attempt() { return g_attempt; }

void lobby_set_probes_allowed(int flag) { g_probes_allowed = flag ? 1 : 0; }
int lobby_probes_allowed() { return g_probes_allowed; }

uint64_t lobby_now_ms() { return g_clock ? g_clock() : knet_now_ms(); }
void lobby_set_clock(uint64_t (*now)()) { g_clock = now; }

// Puts all seats back to unmeasured, which also lets lobby_raise_seat_rtt start again from a low
// value.
void lobby_seat_rtt_clear() {
  for (int32_t& r : g_client.seat_rtt) r = -1;
}

// Saves the kept fields in locals, wipes the record and puts them back; a new setting that should
// survive a reconnect must be added to both halves. The socket is not closed here, so it has to be
// closed beforehand, as its number is lost.
void lobby_client_reset() {
  LobbyClient& c = g_client;
  // Kept across connections: who we are, what we play, and the choices the launcher made.
  LobbyIdentity keep_id{};
  std::memcpy(keep_id.player_id, c.id.player_id, sizeof keep_id.player_id);
  std::memcpy(keep_id.display_name, c.id.display_name, sizeof keep_id.display_name);
  // The copies below use the sizes of these locals, so they must match the sizes of the record's
  // fields.
  char game[64], version[64], fp[65];
  std::memcpy(game, c.game_name, sizeof game);
  std::memcpy(version, c.game_version, sizeof version);
  std::memcpy(fp, c.disc_fp, sizeof fp);
  const int32_t max_slots = c.create_max_slots, allow = c.create_allow_spectators, spectate = c.can_spectate,
                ice_relay = c.host_ice_relay_wanted;
  const LobbyBiosOffer bios = c.bios_offer;
  const LobbyMemcardOffer card = c.memcard_offer;
  const LobbyModOffer mods = c.mod_offer;
  // The queue may hold a hello with the account session: wipe it, not just forget it.
  explicit_bzero(&c, sizeof c);
  std::memcpy(c.id.player_id, keep_id.player_id, sizeof keep_id.player_id);
  std::memcpy(c.id.display_name, keep_id.display_name, sizeof keep_id.display_name);
  std::memcpy(c.game_name, game, sizeof game);
  std::memcpy(c.game_version, version, sizeof version);
  if (!c.game_version[0]) std::snprintf(c.game_version, sizeof c.game_version, "%s", kNightly);
  std::memcpy(c.disc_fp, fp, sizeof fp);
  c.create_max_slots = max_slots;
  c.create_allow_spectators = allow;
  c.can_spectate = spectate;
  c.host_ice_relay_wanted = ice_relay;
  c.bios_offer = bios;
  c.memcard_offer = card;
  c.mod_offer = mods;
  c.fd = -1;
  lobby_seat_rtt_clear();
  lobby_caps_defaults(&c.view);
  // The TURN credentials and the ICE signal queue belong to the connection too.
  LobbyClientState& shared = lobby_client_state();
  shared.connected = false;
  explicit_bzero(&shared.turn, sizeof shared.turn);
  lobby_signal_queue_reset();
}

// Closing comes first, while the record still holds the socket.
void lobby_client_reset_all() {
  lobby_close();
  // The side record starts afresh below: the host endpoint driver it holds goes first.
  knet_host_endpoint_free(&g_side.host_ep);
  ice_handover_discard();
  explicit_bzero(&g_client, sizeof g_client);
  // The temporary's constructor does the work on the globals, including a new side record; the
  // assignment itself copies nothing of use.
  g_boot = Boot();
  lobby_client_state() = LobbyClientState{};
  std::snprintf(g_default_url, sizeof g_default_url, "%s", "ws://127.0.0.1:8765/");
}

// ---- accessors ----------------------------------------------------------------------------------

const LobbyIdentity& lobby_client_identity() { return g_client.id; }
const char* lobby_display_name() { return g_client.id.display_name; }

// Null is ignored. The name is cut to the field's size before it is compared, so a long name that
// shortens to the current one does not count as a change.
void lobby_set_display_name(const char* name) {
  if (!name) return;
  char next[64];
  knet_copy_text(next, sizeof next, name);
  const bool changed = std::strcmp(next, g_client.id.display_name) != 0;
  std::memcpy(g_client.id.display_name, next, sizeof next);
  // The name travels in the hello, so a connected client sends it again, but only when the name
  // really differs.
  if (changed && lobby_connected()) lobby_send_hello();
}

void lobby_set_game(const char* name, const char* version) {
  knet_copy_text(g_client.game_name, sizeof g_client.game_name, name ? name : "");
  knet_copy_text(g_client.game_version, sizeof g_client.game_version, version && *version ? version : kNightly);
}

// The name of the current netplay profile wins over the version set with lobby_set_game, and the
// nightly text is the last resort.
const char* lobby_game_version() {
  if (netplay_profile_current()) {
    const char* n = netplay_profile_name(nullptr);
    if (n) return n;
  }
  return g_client.game_version[0] ? g_client.game_version : kNightly;
}

// Accepts exactly 64 hexadecimal digits and stores them in lower case, so fingerprints can be
// compared as text. Anything else leaves the stored value empty, because it is cleared first and
// the new one is built in a local.
void lobby_set_disc_fp(const char* text) {
  g_client.disc_fp[0] = 0;
  if (!text || std::strlen(text) != 64) return;
  char fp[65];
  for (int i = 0; i < 64; ++i) {
    if (!std::isxdigit((unsigned char)text[i])) return;
    fp[i] = (char)std::tolower((unsigned char)text[i]);
  }
  fp[64] = 0;
  std::memcpy(g_client.disc_fp, fp, sizeof fp);
}

const char* lobby_disc_fp() { return g_client.disc_fp; }
int lobby_in_lobby() { return g_client.in_lobby; }
int lobby_is_host() { return g_client.is_host; }
const char* lobby_host_player_id() { return g_client.host_player_id; }
int lobby_list_count() { return g_client.lobby_count; }

// An index outside the list returns 0 and leaves out untouched. The player and member readers
// below follow the same rule.
int lobby_list_entry(int index, LobbyListEntry* out) {
  if (!out || index < 0 || index >= g_client.lobby_count) return 0;
  *out = g_client.lobbies[index];
  return 1;
}

int lobby_player_count() { return g_client.player_count; }

int lobby_player_entry(int index, OnlinePlayerEntry* out) {
  if (!out || index < 0 || index >= g_client.player_count) return 0;
  *out = g_client.players[index];
  return 1;
}

int lobby_member_count() { return g_client.member_count; }

int lobby_member_row(int index, LobbyMember* out) {
  if (!out || index < 0 || index >= g_client.member_count) return 0;
  *out = g_client.members[index];
  return 1;
}

// Returns -1 for an unknown or empty id, since 0 is a valid slot.
int lobby_member_slot_of(const char* player_id) {
  if (!player_id || !*player_id) return -1;
  for (int i = 0; i < g_client.member_count; ++i)
    if (!std::strcmp(g_client.members[i].player_id, player_id)) return g_client.members[i].slot;
  return -1;
}

// Both ids must be non-empty; otherwise a row without an id would match a room whose host is not
// known yet.
int lobby_row_is_host(const LobbyMember* row) {
  return row && row->player_id[0] && g_client.host_player_id[0] && !std::strcmp(row->player_id, g_client.host_player_id)
             ? 1
             : 0;
}

int lobby_own_ready() { return g_client.own_ready; }
// A player alone in the room does not count as all ready; at least two are needed.
int lobby_all_ready() { return g_client.in_lobby && g_client.launch.player_count > 1 && g_client.all_ready ? 1 : 0; }

// Until a positive base is set, spectators are numbered from 64.
int lobby_spectator_slot_base() {
  return g_client.launch.spectator_slot_base > 0 ? g_client.launch.spectator_slot_base : 64;
}

int lobby_slot_valid(int slot) {
  if (slot >= 0 && slot <= 7) return 1;
  const int base = lobby_spectator_slot_base();
  return slot >= base && slot < base + 4 ? 1 : 0;
}

// Maps a slot to its place in seat_rtt: players 0 to 7 keep their number and the four spectator
// slots follow as 8 to 11. With base 64, slot 66 gives 10. Other slots give -1.
static int rtt_index(int slot) {
  if (slot >= 0 && slot <= 7) return slot;
  const int base = lobby_spectator_slot_base();
  if (slot >= base && slot < base + 4) return 8 + (slot - base);
  return -1;
}

int lobby_slot_rtt(int slot) {
  if (slot < 0 || !lobby_slot_valid(slot)) return -1;
  // The player's own seat has no round trip to show.
  if (g_client.in_lobby && slot == g_client.launch.local_slot) return -1;
  const int i = rtt_index(slot);
  return i < 0 ? -1 : g_client.seat_rtt[i];
}

int lobby_spectator_slot(int index) { return index >= 0 && index < 4 ? lobby_spectator_slot_base() + index : -1; }

// Gives the relay slot that matches the spectator's own seat. With seats from 64 and a relay base
// of 10, local slot 65 gives 11. Returns -1 for a player or when no relay base is set.
int lobby_spectator_relay_slot() {
  const LobbyLaunchRecord& l = g_client.launch;
  if (!l.own_is_spectator || l.spectator_relay_base <= 0) return -1;
  const int i = l.local_slot - lobby_spectator_slot_base();
  return i >= 0 && i < 4 ? l.spectator_relay_base + i : -1;
}

int lobby_allow_spectators() { return g_client.launch.allow_spectators; }
int lobby_max_spectators() { return g_client.launch.max_spectators; }
int lobby_spectator_count() { return g_client.launch.spectator_count; }
int lobby_own_is_spectator() { return g_client.launch.own_is_spectator; }
void lobby_set_allow_spectators(int flag) { g_client.create_allow_spectators = flag ? 1 : 0; }
int lobby_allow_spectators_setting() { return g_client.create_allow_spectators; }
void lobby_set_max_slots(int count) { g_client.create_max_slots = count < 2 ? 2 : count > 8 ? 8 : count; }
void lobby_set_can_spectate(int flag) { g_client.can_spectate = flag ? 1 : 0; }

// Index 0 is the line at head, and the modulo wraps past the end of the array. Lobby chat and
// server chat share this reader, each with its own head and count.
static int ring_line(const ChatLine* ring, int head, int count, int index, ChatLine* out) {
  if (!out || index < 0 || index >= count) return 0;
  *out = ring[(head + index) % kLobbyChatLines];
  return 1;
}

int lobby_chat_count() { return g_client.chat_count; }
int lobby_chat_line(int index, ChatLine* out) {
  return ring_line(g_client.chat, g_client.chat_head, g_client.chat_count, index, out);
}
int lobby_server_chat_count() { return g_client.server_chat_count; }
int lobby_server_chat_line(int index, ChatLine* out) {
  return ring_line(g_client.server_chat, g_client.server_chat_head, g_client.server_chat_count, index, out);
}
void lobby_chat_clear() {
  std::memset(g_client.chat, 0, sizeof g_client.chat);
  g_client.chat_head = g_client.chat_count = 0;
}

void lobby_set_status_text(const char* text) {
  knet_copy_text(g_client.launch.status, sizeof g_client.launch.status, text ? text : "");
}

int lobby_swap_ask_pending(char* name, size_t size, int* from_slot) {
  if (!g_client.ask_pending) return 0;
  if (name && size) knet_copy_text(name, size, g_client.asker_name);
  if (from_slot) *from_slot = g_client.asker_from_slot;
  return 1;
}

int lobby_swap_state() { return g_client.swap_state; }
// State 1 survives the acknowledgement; other states return to 0.
void lobby_swap_state_ack() {
  if (g_client.swap_state != 1) g_client.swap_state = 0;
}

// A non-empty environment value wins over the stored default, and it is looked up on each call.
const char* lobby_url() {
  const char* env = env_raw(EnvVar::PSX_NET_LOBBY_URL);
  return env && *env ? env : g_default_url;
}

void lobby_set_default_url(const char* url) {
  knet_copy_text(g_default_url, sizeof g_default_url, url && *url ? url : "ws://127.0.0.1:8765/");
}

// ---- outgoing queue -----------------------------------------------------------------------------

static void queue_append(const char* text) {
  LobbyClient& c = g_client;
  if (c.queue_count >= kLobbyQueueEntries) return;  // full: the new text is dropped
  std::memcpy(c.queue[c.queue_count], text, std::strlen(text) + 1);
  ++c.queue_count;
}

// Texts the netplay layer queued through its own entry points join the queue first.
static void take_netplay_texts() {
  auto& out = lobby_client_state().outgoing;
  for (const std::string& s : out)
    if (s.size() < kLobbyQueueText) queue_append(s.c_str());
  // Cleared even for texts that were too long to queue, so they are not tried again.
  out.clear();
}

// When the connection is not ready the texts stay queued, so this has to be called again once the
// hello has been sent.
void lobby_flush_queue() {
  LobbyClient& c = g_client;
  take_netplay_texts();
  // Nothing goes ahead of the hello: a request asked for while the connection was opening (a
  // room made, a room joined) would reach the server before the account's session does.
  if (!c.open || !c.greeted || c.fd < 0) return;
  for (int i = 0; i < c.queue_count; ++i) {
    ws_send_text(c.fd, c.queue[i], 1);
    // A sent text may hold the account session, so its slot is wiped as soon as it has gone out.
    explicit_bzero(c.queue[i], sizeof c.queue[i]);
  }
  c.queue_count = 0;
}

// Netplay texts that are already waiting are taken in first, which keeps the order in which things
// were asked for. A result of 0 does not mean that the text was sent, as it may still wait for the
// hello.
int lobby_queue_text(const char* text) {
  if (!text || std::strlen(text) >= kLobbyQueueText) return -1;
  take_netplay_texts();
  queue_append(text);
  lobby_flush_queue();
  return 0;
}

// ---- helpers ------------------------------------------------------------------------------------

int lobby_split_endpoint(const char* text, char* host, size_t host_size, int* port) {
  if (!text) return 0;
  const char* colon = std::strrchr(text, ':');
  if (!colon || colon == text || !colon[1]) return 0;
  if (host && host_size) {
    const size_t n = (size_t)(colon - text);
    const size_t k = n < host_size - 1 ? n : host_size - 1;
    std::memcpy(host, text, k);
    host[k] = 0;
  }
  const long v = std::strtol(colon + 1, nullptr, 10);
  // Clamped before narrowing to int; otherwise 4294967297 could wrap round to 1 and pass as a
  // port.
  const int p = v < -1 ? -1 : v > 65536 ? 65536 : (int)v;
  if (port) *port = p;
  return p >= 1 && p <= 65535 ? 1 : 0;
}

// A missing colon, nothing after it, and a port of 0 all count as no port. So does text after the
// colon that does not begin with a number, as strtol gives 0 for it.
int lobby_endpoint_without_port(const char* text) {
  if (!text) return 1;
  const char* colon = std::strrchr(text, ':');
  if (!colon || !colon[1]) return 1;
  return std::strtol(colon + 1, nullptr, 10) == 0 ? 1 : 0;
}

// Joins up to four LAN endpoints with '|' to make one text. The caller's buffer must hold 256
// bytes, as its size is not passed.
void lobby_lan_key(const LobbyListEntry* e, char* out) {
  constexpr size_t kCap = 256;
  if (!out) return;
  out[0] = 0;
  if (!e) return;
  size_t n = 0;
  for (int i = 0; i < e->lan_count && i < 4; ++i) {
    const char* piece = e->lan_endpoints[i];
    if (!piece[0]) continue;
    // strnlen stops at the end of the field even if the text fills it without a terminator.
    const size_t len = strnlen(piece, sizeof e->lan_endpoints[i]);
    const size_t need = len + (n ? 1 : 0);
    // Only whole endpoints are added: the first one that does not fit ends the key. Lengths 15 and
    // 20 use 36 characters with the separator.
    if (n + need > kCap - 1) break;
    if (n) out[n++] = '|';
    std::memcpy(out + n, piece, len);
    n += len;
    out[n] = 0;
  }
}

static int port_nonzero(const char* endpoint) {
  int port = 0;
  return endpoint && endpoint[0] && lobby_split_endpoint(endpoint, nullptr, 0, &port) && port != 0;
}

// Works out whether input goes through a relay. Host and ICE transport rule it out, and a setting
// in the view forces it. Otherwise it is assumed when host and guest were given the same endpoint
// and that endpoint is not the one bound locally.
int lobby_input_relay_inferred() {
  const LobbyClient& c = g_client;
  const LobbyLaunchRecord& l = c.launch;
  if (l.transport_host || l.transport_ice) return 0;
  if (c.view.present && c.view.force_input_relay) return 1;
  if (port_nonzero(l.host_endpoint) && port_nonzero(l.guest_endpoint) && !std::strcmp(l.host_endpoint, l.guest_endpoint) &&
      (!c.local_bind[0] || std::strcmp(c.local_bind, l.host_endpoint) != 0))
    return 1;
  return 0;
}

// Collects a report per member and lets netplay_bios_agree choose. Returns 0 with the name on
// agreement, or 1 with a reason and an empty name when there is none. crc is written only on
// agreement, and is 0 unless the choice has kind 1.
int lobby_session_bios(char* name, size_t name_size, uint32_t* crc, char* reason, size_t reason_size) {
  const LobbyClient& c = g_client;
  if (name && name_size) name[0] = 0;
  if (reason && reason_size) reason[0] = 0;
  // Up to 12 member rows plus the player's own report, which is why the loop below stops at 12.
  BiosOffer reports[13]{};
  int n = 0;
  const LobbyBiosOffer& own = c.bios_offer;
  auto own_report = [&]() {
    BiosOffer& r = reports[n++];
    r.present = 1;
    r.can_openbios = own.can_openbios;
    r.can_scph1001 = own.can_scph1001;
    r.prefer_openbios = own.prefer_openbios;
    r.retail_crc = own.retail_crc;
    r.is_local = c.is_host;  // the agreement weighs the host's preference
  };
  if (c.member_count == 0) {
    if (own.present) own_report();
  } else {
    for (int i = 0; i < c.member_count && n < 12; ++i) {
      const LobbyMember& m = c.members[i];
      if (!m.player_id[0] && !m.display_name[0]) continue;
      // The player's own row is skipped because the local offer is added after the loop; it may be
      // newer than what the room last reported.
      if (own.present && c.id.player_id[0] && !std::strcmp(m.player_id, c.id.player_id)) continue;
      BiosOffer& r = reports[n++];
      r.present = m.bios_present;
      r.can_openbios = m.can_openbios;
      r.can_scph1001 = m.can_scph1001;
      r.prefer_openbios = m.prefer_openbios;
      r.retail_crc = m.retail_crc;
      r.is_local = m.player_id[0] && c.host_player_id[0] && !std::strcmp(m.player_id, c.host_player_id) ? 1 : 0;
    }
    if (own.present) own_report();
  }
  const BiosChoice choice = netplay_bios_agree(reports, n);
  if (choice.kind == 2) {
    if (reason && reason_size) netplay_bios_mismatch_text(choice, reports, n, reason, reason_size);
    return 1;
  }
  if (name && name_size) knet_copy_text(name, name_size, netplay_bios_name(choice.kind));
  if (crc) *crc = choice.kind == 1 ? choice.crc : 0;
  return 0;
}

// Keeps the highest value seen for a seat: with 40 stored, 35 is ignored and 60 replaces it. A
// player who is not in the member list changes nothing.
void lobby_raise_seat_rtt(const char* player_id, int rtt_ms) {
  if (!player_id || !*player_id) return;
  for (int i = 0; i < g_client.member_count; ++i) {
    const LobbyMember& m = g_client.members[i];
    if (std::strcmp(m.player_id, player_id) != 0) continue;
    const int idx = rtt_index(m.slot);
    if (idx < 0) return;
    const int v = rtt_ms < 0 ? 0 : rtt_ms;
    if (g_client.seat_rtt[idx] < v) g_client.seat_rtt[idx] = rtt_ms;
    return;
  }
}

int lobby_dotted_quad(const char* text, uint32_t* out) {
  if (!text) return 0;
  uint32_t v = 0;
  const char* p = text;
  for (int part = 0; part < 4; ++part) {
    if (part) {
      if (*p != '.') return 0;
      ++p;
    }
    if (*p < '0' || *p > '9') return 0;
    uint32_t x = 0;
    int digits = 0;
    while (*p >= '0' && *p <= '9') {
      x = x * 10 + (uint32_t)(*p++ - '0');
      // Checked after each digit, so a long run of digits is refused before x can overflow.
      if (++digits > 3 || x > 255) return 0;
    }
    v = (v << 8) | x;
  }
  if (*p) return 0;
  if (out) *out = v;
  return 1;
}

// Each shift leaves just the network part to compare. For the middle range these are the top 12
// bits, 0xAC1, which covers 172.16 to 172.31.
static int private_addr(uint32_t a) {
  return (a >> 24) == 10 || (a >> 20) == ((172u << 4) | 1u) || (a >> 16) == ((192u << 8) | 168u);
}

int lobby_ipv4_private(const char* host) {
  uint32_t a = 0;
  return lobby_dotted_quad(host, &a) && private_addr(a);
}

int lobby_loopback_text(const char* host) {
  if (!host || !*host) return 0;
  return !std::strncmp(host, "127.", 4) || !std::strcmp(host, "::1") || !std::strcmp(host, "localhost");
}

// Needs a valid port as well as the address. Host names give 0, because the host must be a dotted
// quad.
int endpoint_is_public_ipv4(const char* text) {
  char host[64];
  int port = 0;
  if (!lobby_split_endpoint(text, host, sizeof host, &port)) return 0;
  uint32_t a = 0;
  if (!lobby_dotted_quad(host, &a)) return 0;
  const uint32_t o = a >> 24;
  // The first byte alone rules out the zero network, loopback, and everything from 224 up, which
  // is multicast and reserved space.
  if (o == 0 || o == 10 || o == 127 || o >= 224) return 0;
  if ((a >> 16) == ((169u << 8) | 254u) || private_addr(a)) return 0;
  return 1;
}

// Null and empty text count as hexadecimal, so callers that need digits check the length or the
// first character too.
int lobby_text_all_hex(const char* text) {
  for (const char* p = text; p && *p; ++p)
    if (!std::isxdigit((unsigned char)*p)) return 0;
  return 1;
}

// The set has no quote, backslash or control character, which is what lets ids go into JSON
// without escaping. The cast matters because isalnum is undefined for negative char values.
int lobby_id_char(char c) {
  return std::isalnum((unsigned char)c) || c == '_' || c == '-' || c == '.' || c == '/' || c == ':';
}
// The same rule applies to feature lists, which go into JSON unescaped too; a character added here
// must not need escaping.
int lobby_feats_char(char c) {
  return std::isalnum((unsigned char)c) || c == '_' || c == '~' || c == '+' || c == ',' || c == '-' || c == '.' ||
         c == '/' || c == ':' || c == '=';
}
int lobby_language_char(char c) { return std::isalnum((unsigned char)c) || c == '_' || c == '-'; }

// ---- signal queue -------------------------------------------------------------------------------

void lobby_signal_queue_reset() {
  LobbyClientState& s = lobby_client_state();
  std::memset(s.ring, 0, sizeof s.ring);
  s.ring_read = s.ring_count = 0;
}

// Appends a signal at the end of the ring. Null texts are stored as empty, and long ones are cut
// to the field.
void lobby_signal_queue_push(int type, int flag, const char* text, const char* from) {
  LobbyClientState& s = lobby_client_state();
  // When the ring is full the oldest signal gives way. With read at 31 and 32 entries, read
  // becomes 0 and the count 31, so the new entry lands in slot 31, the one just freed.
  if (s.ring_count >= 32) {
    s.ring_read = (s.ring_read + 1) % 32;
    --s.ring_count;
  }
  LobbySignal& e = s.ring[(s.ring_read + s.ring_count) % 32];
  e.kind = type;
  e.sender = flag;
  knet_copy_text(e.text, sizeof e.text, text ? text : "");
  knet_copy_text(e.from, sizeof e.from, from ? from : "");
  ++s.ring_count;
}
