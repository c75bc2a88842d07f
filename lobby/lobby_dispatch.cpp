// Messages from the lobby server (and the objects of a launch hand-off): each text is parsed once
// and every field is read from the object it belongs to.
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "lobby/lobby_internal.h"
#include "net/knet_chat.h"
#include "net/knet_host_ice.h"
#include "net/knet_socket.h"
#include "netplay/netplay_profile.h"

namespace {

// Op names are compared byte for byte, so case counts.
bool op_is(const char* op, const char* name) { return !std::strcmp(op, name); }

// Starts a fresh session with the server: the player id it assigned is stored first, because
// read_chat, read_update and lobby_parse_lobby_fields compare against it to find this player.
// Automatch goes idle and its ruleset state is cleared, so nothing learned from an earlier
// connection is carried over. Hello, the list request and the TURN request then go out in that
// order.
void read_welcome(const LobbyJson& doc, const LobbyJsonNode* m) {
  lobby_side().server_no_turn = 0;  // a server of its own: its answer to the request tells
  LobbyClient& c = lobby_client();
  doc.text(m, "player_id", c.id.player_id, sizeof c.id.player_id);
  automatch_to_idle();
  AutomatchRecord& a = automatch_record();
  a.rulesets_received = a.rulesets_requested = 0;
  a.ruleset_count = 0;
  a.probe_rtt_ms = -1;
  a.found_in_lobby = 0;
  lobby_send_hello();
  LOBBY_LOG("hello as \"%s\" for game \"%s\"\n", c.id.display_name, c.game_name[0] ? c.game_name : "(none)");
  lobby_send_list();
  if (lobby_connected()) lobby_send_turn_request();
}

// Replaces the held TURN credentials with the server's answer. Apart from the "already_issued"
// case the record is wiped before anything is read, so a refusal or an incomplete answer leaves ok
// at 0 and no old password behind. ok is set last, once host, user name and password are known to
// be present.
void read_turn(const LobbyJson& doc, const LobbyJsonNode* m) {
  TurnCredentials& t = lobby_client_state().turn;
  if (!doc.boolean(m, "ok", 0)) {
    char why[64] = "";
    doc.text(m, "error", why, sizeof why);
    // A second request of the same match is refused as answered: the held credentials stay.
    if (!std::strcmp(why, "already_issued") && t.ok) {
      // Ends the wait for an answer without touching the credentials, which a wipe here would lose
      // although the server will not issue them twice.
      t.request_pending = 0;
      return;
    }
  }
  // Wipes request_pending along with the secrets, so a refusal also ends the wait. explicit_bzero
  // is used because a plain memset of secrets may be optimised away.
  explicit_bzero(&t, sizeof t);
  if (!doc.boolean(m, "ok", 0)) {
    // Asked again by the pump, but not at once: a server without TURN would be asked every tick.
    lobby_side().turn_retry_ms = lobby_now_ms() + 30000;
    char err[64] = "";
    doc.text(m, "error", err, sizeof err);
    // Asked before this player had a seat, or before the room had a second player: no failure,
    // the pump asks again the moment the room has them.
    if (!std::strcmp(err, "not_seated") || !std::strcmp(err, "no_match")) {
      // The number of members the room needs before asking again: "no_match" gives 2, since a
      // partner is missing, and "not_seated" gives 1, since this player's own seat is enough.
      lobby_side().turn_seat_members = !std::strcmp(err, "no_match") ? 2 : 1;
      LOBBY_LOG("turn_credentials not yet (%s): asked again once %s\n", err,
                lobby_side().turn_seat_members > 1 ? "a second player is seated" : "seated");
      return;
    }
    // A server without a relay is no failure: the links go direct (through STUN); told once.
    if (!std::strcmp(err, "no_turn")) {
      // Describes the server of this connection and is reset by read_welcome, while no_turn_told
      // is left alone there, so reconnecting does not log the notice again.
      lobby_side().server_no_turn = 1;
      if (!lobby_side().no_turn_told)
        LOBBY_LOG("this lobby server offers no TURN relay: matches link directly (a player behind a strict NAT "
                  "may not connect)\n");
      lobby_side().no_turn_told = 1;
      return;
    }
    LOBBY_LOG("turn_credentials failed (%s) — online ICE requires a TURN server (or PSX_NET_TURN_* / "
              "PSX_NET_ALLOW_STUN_ONLY=1)\n",
              err[0] ? err : "unknown");
    return;
  }
  doc.text(m, "stun_host", t.stun_host, sizeof t.stun_host);
  doc.text(m, "turn_host", t.turn_host, sizeof t.turn_host);
  doc.text(m, "username", t.username, sizeof t.username);
  doc.text(m, "password", t.password, sizeof t.password);
  // Ports are read as int and checked before narrowing to 16 bits: 70000 would otherwise wrap to
  // 4464. Zero, negative or too large values fall back to 3478, the standard STUN/TURN port, as
  // does a missing field.
  const int sp = doc.integer(m, "stun_port", 3478), tp = doc.integer(m, "turn_port", 3478);
  t.stun_port = (uint16_t)(sp > 0 && sp <= 65535 ? sp : 3478);
  t.turn_port = (uint16_t)(tp > 0 && tp <= 65535 ? tp : 3478);
  // A missing lifetime counts as 86400 seconds, one day; zero or a negative number is stored as 0.
  const int ttl = doc.integer(m, "ttl_secs", 86400);
  t.ttl_secs = ttl > 0 ? (uint32_t)ttl : 0;
  // An empty stun_host is accepted, but without a relay host, user name or password the record is
  // wiped again, so code that sees ok set can rely on these three.
  if (!t.turn_host[0] || !t.username[0] || !t.password[0]) {
    LOBBY_LOG("turn_credentials ok but incomplete fields\n");
    explicit_bzero(&t, sizeof t);
    return;
  }
  t.ok = 1;
  t.received = (int64_t)std::time(nullptr);
  // The user name of time-limited credentials carries their expiry and account: not logged.
  LOBBY_LOG("turn_credentials ok stun=%s:%d turn=%s:%d ttl=%us\n", t.stun_host[0] ? t.stun_host : "(none)",
            (int)t.stun_port, t.turn_host, (int)t.turn_port, t.ttl_secs);
}

// Tells whether this client lists lobbies of every version. A current netplay profile decides
// alone, and one without a name counts as "dev"; the game version is looked at when there is no
// profile.
bool own_version_is_dev() {
  if (netplay_profile_current()) {
    const char* n = netplay_profile_name(nullptr);
    return !n || !*n || !std::strcmp(n, "dev");
  }
  return !std::strcmp(lobby_game_version(), "dev");
}

// Rebuilds the player and lobby lists from one message. Round-trip times already measured are
// carried over to lobbies whose id, host endpoint and LAN key are unchanged, and moved[] records
// where each former row went so that pings still in flight can be matched to the new rows. The old
// rows must be saved before lobby_count is reset, since the new ones are written over them.
void read_lobby_list(const LobbyJson& doc, const LobbyJsonNode* m) {
  LobbyClient& c = lobby_client();
  LobbySide& s = lobby_side();
  c.player_count = 0;
  for (const LobbyJsonNode* o = doc.child(doc.array(m, "players")); o && c.player_count < kLobbyMaxPlayers;
       o = doc.next(o)) {
    if (o->type != kJsonObject) continue;
    OnlinePlayerEntry e{};
    doc.text(o, "display_name", e.display_name, sizeof e.display_name);
    doc.text(o, "country", e.country, sizeof e.country);
    doc.text(o, "lobby_id", e.lobby_id, sizeof e.lobby_id);
    doc.text(o, "lobby_name", e.lobby_name, sizeof e.lobby_name);
    e.hosting = doc.boolean(o, "hosting", 0);
    doc.text(o, "tag", e.tag, sizeof e.tag);
    doc.text(o, "account", e.account, sizeof e.account);
    doc.text(o, "game_name", e.game_name, sizeof e.game_name);
    if (!e.display_name[0]) continue;
    // A player who reports no game stays in the list; one who reports a different game than ours
    // is left out. Lobbies are treated more strictly below: once our game name is set, a lobby
    // without one is dropped.
    if (c.game_name[0] && e.game_name[0] && std::strcmp(c.game_name, e.game_name) != 0) continue;
    c.players[c.player_count++] = e;
  }
  // What the previous list measured, kept for lobbies that did not change.
  struct Old {
    char id[40], host[64], lan[256];
    int32_t rtt;
  };
  // Static because the table is large for a stack; each call fills the first old_count rows anew,
  // so nothing in it outlives a call, but two calls must not overlap.
  static Old old[kLobbyMaxListed];
  const int old_count = c.lobby_count;
  for (int i = 0; i < old_count; ++i) {
    std::memcpy(old[i].id, c.lobbies[i].lobby_id, sizeof old[i].id);
    std::memcpy(old[i].host, c.lobbies[i].host_endpoint, sizeof old[i].host);
    lobby_lan_key(&c.lobbies[i], old[i].lan);
    old[i].rtt = c.lobbies[i].rtt_ms;
  }
  // Where each former row went (-1: gone or changed), for the pings still out.
  int moved[kLobbyMaxListed];
  for (int i = 0; i < old_count; ++i) moved[i] = -1;
  // The re-ping request is taken and cleared here, so one request affects one list. With it set,
  // no old time is reused and every row starts at -1.
  const int reping = s.reping;
  s.reping = 0;
  const bool dev = own_version_is_dev();
  const char* own_version = lobby_game_version();
  c.lobby_count = 0;
  for (const LobbyJsonNode* o = doc.child(doc.array(m, "lobbies")); o && c.lobby_count < kLobbyMaxListed;
       o = doc.next(o)) {
    if (o->type != kJsonObject) continue;
    LobbyListEntry e{};
    e.rtt_ms = -1;
    doc.text(o, "lobby_id", e.lobby_id, sizeof e.lobby_id);
    doc.text(o, "name", e.name, sizeof e.name);
    doc.text(o, "game_name", e.game_name, sizeof e.game_name);
    // Whether the field came at all matters: a lobby without a version is shown as "dev" and
    // passes the filter even for a release client, whereas one that sends the text "dev" must
    // match like any other version.
    const bool has_version = doc.text(o, "game_version", e.game_version, sizeof e.game_version);
    if (c.game_name[0] && std::strcmp(c.game_name, e.game_name) != 0) continue;
    if (!has_version) {
      std::snprintf(e.game_version, sizeof e.game_version, "dev");
    } else if (!dev && std::strcmp(e.game_version, own_version) != 0) {
      continue;
    }
    e.player_count = doc.integer(o, "player_count", 0);
    e.max_slots = doc.integer(o, "max_slots", 2);
    e.has_password = doc.boolean(o, "has_password", 0);
    doc.text(o, "host_country", e.host_country, sizeof e.host_country);
    e.allow_spectators = doc.boolean(o, "allow_spectators", 0);
    e.max_spectators = doc.integer(o, "max_spectators", 0);
    e.spectator_count = doc.integer(o, "spectator_count", 0);
    doc.text(o, "host_endpoint", e.host_endpoint, sizeof e.host_endpoint);
    for (const LobbyJsonNode* l = doc.child(doc.array(o, "lan_endpoints")); l && e.lan_count < 4; l = doc.next(l)) {
      // A non-string entry ends the reading of LAN endpoints and keeps those found before it;
      // empty strings are skipped and take up none of the four places.
      if (l->type != kJsonString) break;
      if (doc.str(l).empty()) continue;
      lobby_copy_utf8(e.lan_endpoints[e.lan_count++], sizeof e.lan_endpoints[0], doc.str(l));
    }
    if (!reping) {
      char lan[256];
      lobby_lan_key(&e, lan);
      for (int i = 0; i < old_count; ++i)
        if (!std::strcmp(old[i].id, e.lobby_id) && !std::strcmp(old[i].host, e.host_endpoint) &&
            !std::strcmp(old[i].lan, lan)) {
          e.rtt_ms = old[i].rtt;
          // lobby_count is still the index this row is about to get. Example: former rows A, B, C
          // and a new list of C, then A with another host endpoint, give moved = {-1, -1, 0}; C
          // keeps its time and A is timed afresh.
          moved[i] = c.lobby_count;
          break;
        }
    }
    c.lobbies[c.lobby_count++] = e;
  }
  // A forced re-ping comes first. Otherwise a new probe is started when there are rows and none is
  // running; a running probe is handed the row mapping instead, because its stored indexes refer
  // to the former list.
  if (reping) lobby_list_ping(1);
  else if (c.lobby_count > 0 && !s.probing) lobby_list_ping(0);
  else lobby_list_probe_follow(moved, old_count);
}

// Fills one member row from a "slots" (kind 0) or "spectators" (kind 1) entry. The row is zeroed
// first, so an absent offer object leaves its flags at 0, and the *_present and mod_known flags
// tell "not sent" from "sent as no". index is the slot used when the entry names none.
void read_row(const LobbyJson& doc, const LobbyJsonNode* o, LobbyMember* r, int kind, int index) {
  std::memset(r, 0, sizeof *r);
  r->kind = kind;
  r->slot = doc.integer(o, "slot", index);
  doc.text(o, "player_id", r->player_id, sizeof r->player_id);
  doc.text(o, "path", r->path, sizeof r->path);
  r->path_fresh = doc.boolean(o, "path_fresh", 0);
  doc.text(o, "display_name", r->display_name, sizeof r->display_name);
  r->ready = doc.boolean(o, "ready", 0);
  if (const LobbyJsonNode* b = doc.object(o, "bios_offer")) {
    r->bios_present = 1;
    char crc[16] = "";
    doc.text(b, "retail_crc", crc, sizeof crc);
    // The checksum travels as hex text. strtoul alone would accept a valid prefix, reading "12xz"
    // as 0x12, so text that is not all hex becomes 0 instead.
    r->retail_crc = lobby_text_all_hex(crc) ? (uint32_t)std::strtoul(crc, nullptr, 16) : 0;
    // An offer that does not mention can_openbios counts as able to use it, while can_scph1001 has
    // to be stated.
    r->can_openbios = doc.boolean(b, "can_openbios", 1);
    r->can_scph1001 = doc.boolean(b, "can_scph1001", 0);
    char prefer[16] = "";
    doc.text(b, "prefer", prefer, sizeof prefer);
    r->prefer_openbios = !std::strcmp(prefer, "openbios");
  }
  doc.text(o, "country", r->country, sizeof r->country);
  doc.text(o, "account", r->account, sizeof r->account);
  if (const LobbyJsonNode* ms = doc.object(o, "mod_state")) {
    // A missing count of -1 stands for "not reported" and leaves mod_known at 0. For example
    // missing 3 and files 150 give mod_known 1, mods_missing 3 and files_missing 99, the cap;
    // without a valid missing count the file count is ignored.
    const int missing = doc.integer(ms, "missing", -1);
    r->mod_known = missing >= 0 ? 1 : 0;
    r->mods_missing = missing > 0 ? missing : 0;
    const int files = doc.integer(ms, "files", 0);
    r->files_missing = r->mod_known && files > 0 ? (files > 99 ? 99 : files) : 0;
    doc.text(ms, "refs", r->missing_files, sizeof r->missing_files);
    // The list is taken whole or not at all: one character outside the id set and the ';'
    // separator empties it.
    for (const char* p = r->missing_files; *p; ++p)
      if (!lobby_id_char(*p) && *p != ';') r->missing_files[0] = 0;
  }
  if (const LobbyJsonNode* mc = doc.object(o, "memcard_offer")) {
    r->memcard_present = 1;
    r->has_card = doc.boolean(mc, "has_card", 0);
    r->share = doc.boolean(mc, "share", 0);
  }
}

// Common entry into a room for its creator (host 1) and for a joiner (host 0). Chat, hand-over and
// seat timings of an earlier room are dropped before the new fields are read. The member rows are
// parsed last, since this player's own row, when listed, overrides the local_slot read here.
void enter_lobby(const LobbyJson& doc, const LobbyJsonNode* m, int host) {
  LobbyClient& c = lobby_client();
  lobby_chat_clear();
  ice_handover_discard();
  lobby_seat_rtt_clear();
  c.launch.relay_via_ice_hub = 0;
  c.in_lobby = 1;
  lobby_close_probe_sockets();
  c.is_host = host;
  c.launch.active = 1;
  c.all_ready = 0;
  c.launch_accepted = 0;
  c.next_rtt_ping_ms = 0;
  LobbyLaunchRecord& l = c.launch;
  doc.text(m, "lobby_id", l.lobby_id, sizeof l.lobby_id);
  l.session_id = doc.integer(m, "session_id", 1);
  // Without a slot in the message the creator takes 0 and a joiner 1.
  l.local_slot = doc.integer(m, "local_slot", host ? 0 : 1);
  doc.text(m, "host_endpoint", l.host_endpoint, sizeof l.host_endpoint);
  doc.text(m, "guest_endpoint", l.guest_endpoint, sizeof l.guest_endpoint);
  if (host) {
    l.player_count = 1;
    l.max_slots = doc.integer(m, "max_slots", c.create_max_slots);
  } else {
    l.player_count = doc.integer(m, "player_count", 2);
    l.max_slots = doc.integer(m, "max_slots", 2);
  }
  lobby_set_status_text("");
  if (host) knet_copy_text(c.host_player_id, sizeof c.host_player_id, c.id.player_id);
  char hp[40] = "";
  // Read into a local buffer because LobbyJson::text empties its target when the key is missing;
  // reading straight into host_player_id would erase the id the creator has just filled in. The
  // copy takes the whole 40 bytes, so the target must be at least that large.
  doc.text(m, "host_player_id", hp, sizeof hp);
  if (hp[0]) std::memcpy(c.host_player_id, hp, sizeof hp);
  lobby_read_caps_node(doc, m);
  lobby_compute_match_endpoints();
  lobby_parse_lobby_fields(doc, m);
}

void read_created(const LobbyJson& doc, const LobbyJsonNode* m) {
  LobbyClient& c = lobby_client();
  enter_lobby(doc, m, 1);
  // The server may send no slot rows with "created". The creator is then entered as the one member
  // in slot 0, so that lookups by player id find a row before the first lobby_update.
  if (c.member_count == 0) {
    LobbyMember& r = c.members[0];
    std::memset(&r, 0, sizeof r);
    r.slot = 0;
    knet_copy_text(r.player_id, sizeof r.player_id, c.id.player_id);
    knet_copy_text(r.display_name, sizeof r.display_name, c.id.display_name);
    c.member_count = 1;
  }
  LobbySide& s = lobby_side();
  // Arms the host endpoint advertisement, due half a second from now; lobby_clear_lobby_state
  // disarms it by zeroing both fields.
  s.adv_state = 1;
  s.adv_time = lobby_now_ms() + 500;
}

void read_joined(const LobbyJson& doc, const LobbyJsonNode* m) {
  AutomatchRecord& a = automatch_record();
  // Taken before automatch_to_idle, so that it reflects the state in which the join arrived: a
  // room entered from a found or accepted match is marked as one, any other join clears the mark.
  a.found_in_lobby = a.state == kAutomatchFound || a.state == kAutomatchAccepted;
  automatch_to_idle();
  enter_lobby(doc, m, 0);
}

// Brings the room up to date with the server's view. Counts and the session id keep their old
// value when absent, but all_ready falls back to 0, so readiness has to be confirmed by each
// update. The member rows are rebuilt completely.
void read_update(const LobbyJson& doc, const LobbyJsonNode* m) {
  LobbyClient& c = lobby_client();
  LobbyLaunchRecord& l = c.launch;
  c.in_lobby = 1;
  ++c.update_count;
  doc.text(m, "host_endpoint", l.host_endpoint, sizeof l.host_endpoint);
  doc.text(m, "guest_endpoint", l.guest_endpoint, sizeof l.guest_endpoint);
  l.player_count = doc.integer(m, "player_count", l.player_count);
  l.max_slots = doc.integer(m, "max_slots", l.max_slots);
  l.session_id = doc.integer(m, "session_id", l.session_id);
  c.all_ready = doc.boolean(m, "all_ready", 0);
  char hp[40] = "";
  if (doc.text(m, "host_player_id", hp, sizeof hp) && hp[0]) std::memcpy(c.host_player_id, hp, sizeof hp);
  // The host role can move during a room's life, so it is derived again from the ids. While either
  // id is unknown the former role stays, as two empty ids would otherwise compare equal.
  if (c.host_player_id[0] && c.id.player_id[0]) c.is_host = !std::strcmp(c.host_player_id, c.id.player_id);
  lobby_read_caps_node(doc, m);
  lobby_compute_match_endpoints();
  lobby_parse_lobby_fields(doc, m);
}

// Appends to a ring of kLobbyChatLines lines, with head at the oldest. While there is room the
// line goes behind the last one; when full it replaces the oldest and head moves on, so with head
// 0 the new line lands in place 0 and head becomes 1. seq keeps counting after the ring is full,
// so a reader can detect new lines although count no longer changes.
void store_chat(ChatLine* ring, int32_t* head, int32_t* count, uint32_t* seq, const ChatLine& line) {
  int32_t at;
  if (*count < kLobbyChatLines) {
    at = (*head + *count) % kLobbyChatLines;
    ++*count;
  } else {
    at = *head;
    *head = (*head + 1) % kLobbyChatLines;
  }
  ring[at] = line;
  // Set after the copy, which would otherwise overwrite it with the number in line.
  ring[at].seq = ++*seq;
}

// Reads a line for the server-wide ring or the room's ring. The "system" flag counts in room chat
// alone; in server chat such a line is treated as a player's. System lines skip the word mask and
// carry neither message id nor account.
void read_chat(const LobbyJson& doc, const LobbyJsonNode* m, bool server) {
  LobbyClient& c = lobby_client();
  ChatLine line{};
  doc.text(m, "text", line.text, sizeof line.text);
  doc.text(m, "from_player_id", line.from_player_id, sizeof line.from_player_id);
  doc.text(m, "from", line.from, sizeof line.from);
  doc.text(m, "mid", line.mid, sizeof line.mid);
  doc.text(m, "from_account", line.from_account, sizeof line.from_account);
  const int system = server ? 0 : doc.boolean(m, "system", 0);
  if (!line.text[0]) return;
  if (system) {
    line.mid[0] = 0;
    line.from_account[0] = 0;
    line.system = 1;
  } else {
    knet_chat_mask(line.text, sizeof line.text);
    // The check for an empty own id keeps lines without a sender from being marked as ours before
    // the welcome has assigned one.
    line.mine = c.id.player_id[0] && !std::strcmp(line.from_player_id, c.id.player_id);
  }
  if (server) store_chat(c.server_chat, &c.server_chat_head, &c.server_chat_count, &c.server_chat_seq, line);
  else store_chat(c.chat, &c.chat_head, &c.chat_count, &c.chat_seq, line);
}

// Returns a pointer into the live member table, which the next lobby_update rewrites; use it at
// once and do not keep it. An empty id finds nothing, even if a row without an id exists.
const LobbyMember* member_by_id(const char* id) {
  const LobbyClient& c = lobby_client();
  if (!id || !*id) return nullptr;
  for (int i = 0; i < c.member_count; ++i)
    if (!std::strcmp(c.members[i].player_id, id)) return &c.members[i];
  return nullptr;
}

// Routes a peer signal by its type: 131 to 136 go to the host's ICE path, 102 carries a round-trip
// time, 100 and 101 are dropped, and the rest are queued while someone listens. The first two
// routes need a sender that is a known member with a valid slot.
void read_signal(const LobbyJson& doc, const LobbyJsonNode* m) {
  const int type = doc.integer(m, "type", 0), flag = doc.integer(m, "flag", 0);
  static char text[2048];
  // The buffer is static and LobbyJson::text leaves it alone when "text" is not a string, so
  // without this reset the previous signal's text would be used again.
  text[0] = 0;
  doc.text(m, "text", text, sizeof text);
  char from[40] = "";
  doc.text(m, "from_player_id", from, sizeof from);
  if (type == 100 || type == 101) return;
  if (type >= 131 && type <= 136) {
    const LobbyMember* r = member_by_id(from);
    LobbySide& s = lobby_side();
    // kind 0 keeps spectators out of this route, and the slot is checked because it comes from the
    // server's message unchecked by read_row. A null host_ice, meaning no host path is open, ends
    // in the same refusal.
    if (r && r->kind == 0 && lobby_slot_valid(r->slot) && s.host_ice) {
      knet_host_ice_signal_in(s.host_ice, from, r->slot, type, (uint32_t)flag, text);
    } else {
      char shown[40];
      // The sender id is foreign text; escaping keeps line breaks and other control characters out
      // of the log.
      json_escape(from, shown, sizeof shown);
      LOBBY_LOG("host-ice signal from \"%s\" refused (not a seated player)\n", shown);
    }
    return;
  }
  if (type == 102) {
    const LobbyMember* r = member_by_id(from);
    if (!r || !lobby_slot_valid(r->slot)) return;
    char* end = nullptr;
    const long ms = std::strtol(text, &end, 10);
    // Accepts 0 to 60000 ms. end == text means no digits were found, which strtol would report as
    // 0 and which would pass for a perfect link.
    if (end == text || ms < 0 || ms > 60000) return;
    lobby_raise_seat_rtt(from, (int)ms);
    return;
  }
  if (lobby_side().listening) lobby_signal_queue_push(type, flag, text, from);
}

// Distributes an error to whatever it concerns. A refused ruleset question is filtered out first,
// so it never reaches the status text. A running automatch gets the code as well, and the
// missing-mods list is filled for "need_mods" and emptied for any other code, so it does not
// outlast the error that brought it.
void read_error(const LobbyJson& doc, const LobbyJsonNode* m) {
  LobbyClient& c = lobby_client();
  char code[64] = "";
  doc.text(m, "code", code, sizeof code);
  if (automatch_rulesets_refused(code)) return;
  lobby_set_status_text(code);
  if (!std::strcmp(code, "bad_attach")) lobby_match_channel_message(0);
  const int st = automatch_record().state;
  if (st == kAutomatchQueued || st == kAutomatchFound || st == kAutomatchAccepted)
    automatch_error(code, doc.integer(m, "retry_secs", 0));
  if (!std::strcmp(code, "need_mods")) {
    c.need_mods_count = lobby_parse_mods_node(doc, doc.array(m, "need_mods"), c.need_mods);
    c.need_mods_can_transfer = doc.boolean(m, "can_transfer", 0);
  } else {
    c.need_mods_count = 0;
    std::memset(c.need_mods, 0, sizeof c.need_mods);
    c.need_mods_can_transfer = 0;
  }
  static const char* const kFailing[] = {"bad_password",     "full",          "gone",           "already_in_lobby",
                                         "lobby_limit",      "version_mismatch", "game_mismatch", "disc_mismatch",
                                         "need_mods"};
  // Outside a room any error ends the launch attempt. Inside one, an unrelated error such as a
  // rejected chat line must leave the launch record active, so there the code has to be in the
  // list.
  bool failing = !c.in_lobby;
  for (const char* f : kFailing) failing = failing || !std::strcmp(code, f);
  if (failing) c.launch.active = 0;
}

}  // namespace

// Returns the client to the state of being in no room, for "lobby_closed", "left" and "kicked"
// alike. The launch record is zeroed whole, so sticky fields such as the spectator limits cannot
// leak into the next room. Player id, lobby list and server chat are kept, as they belong to the
// connection.
void lobby_clear_lobby_state() {
  LobbyClient& c = lobby_client();
  LobbySide& s = lobby_side();
  lobby_chat_clear();
  ice_handover_discard();
  automatch_to_idle();
  automatch_record().found_in_lobby = 0;
  c.ask_pending = 0;
  c.swap_state = 0;
  c.match_started = 0;
  lobby_host_path_clear();
  lobby_rtt_socket_close();
  std::memset(&c.launch, 0, sizeof c.launch);
  c.member_count = 0;
  std::memset(c.members, 0, sizeof c.members);
  c.own_ready = c.all_ready = c.launch_accepted = 0;
  s.adv_state = 0;
  s.adv_time = 0;
  c.in_lobby = c.is_host = 0;
  c.host_player_id[0] = 0;
  lobby_caps_reset_view();
  c.next_rtt_ping_ms = 0;
  lobby_seat_rtt_clear();
}

// Rebuilds the member table and finds this player's own row in it. Most spectator fields keep
// their value when the message omits them, but host_spectates falls back to 0. If this player is
// not listed, own_ready and own_is_spectator end at 0 while local_slot keeps its former value.
void lobby_parse_lobby_fields(const LobbyJson& doc, const LobbyJsonNode* m) {
  LobbyClient& c = lobby_client();
  LobbyLaunchRecord& l = c.launch;
  c.member_count = 0;
  c.own_ready = 0;
  l.own_is_spectator = 0;
  l.allow_spectators = doc.boolean(m, "allow_spectators", l.allow_spectators);
  l.max_spectators = doc.integer(m, "max_spectators", l.max_spectators);
  l.spectator_count = doc.integer(m, "spectator_count", l.spectator_count);
  l.spectator_relay_base = doc.integer(m, "spectator_relay_base", l.spectator_relay_base);
  l.host_spectates = doc.boolean(m, "host_spectates", 0);
  // A missing base keeps the one already known, and 64 is used if there is none yet.
  l.spectator_slot_base = doc.integer(m, "spectator_slot_base", l.spectator_slot_base > 0 ? l.spectator_slot_base : 64);
  // Seated players are read first, then spectators, into one table with a shared limit; when it is
  // full the remaining entries, spectators before anyone else, are left out.
  for (int kind = 0; kind < 2; ++kind) {
    const LobbyJsonNode* arr = doc.array(m, kind ? "spectators" : "slots");
    int index = 0;
    for (const LobbyJsonNode* o = doc.child(arr); o && c.member_count < kLobbyMaxMembers; o = doc.next(o), ++index) {
      if (o->type != kJsonObject) continue;
      LobbyMember& r = c.members[c.member_count];
      read_row(doc, o, &r, kind, kind ? c.member_count : c.member_count);
      ++c.member_count;
      if (c.id.player_id[0] && !std::strcmp(r.player_id, c.id.player_id)) {
        c.own_ready = r.ready;
        l.local_slot = r.slot;
        if (kind) l.own_is_spectator = 1;
      }
    }
  }
}

// Picks the handler by "op". Takes a parsed document and node, so an object nested in a larger
// document can be dispatched like a whole message. A node that is no object, a missing op and an
// unknown op are ignored without a reply.
void lobby_dispatch_doc(const LobbyJson& doc, const LobbyJsonNode* m) {
  if (!m || m->type != kJsonObject) return;
  char op[32] = "";
  if (!doc.text(m, "op", op, sizeof op)) return;
  if (op_is(op, "welcome")) return read_welcome(doc, m);
  if (op_is(op, "attached")) return lobby_match_channel_message(1);
  if (op_is(op, "turn_credentials")) return read_turn(doc, m);
  if (op_is(op, "lobby_list")) return read_lobby_list(doc, m);
  if (op_is(op, "created")) return read_created(doc, m);
  if (op_is(op, "host_endpoint_ok")) return;
  if (op_is(op, "joined")) return read_joined(doc, m);
  if (op_is(op, "lobby_update")) return read_update(doc, m);
  if (op_is(op, "launch")) return lobby_launch_message(doc, m);
  LobbyClient& c = lobby_client();
  if (op_is(op, "seat_swap_ask")) {
    c.ask_pending = 1;
    doc.text(m, "asker_player_id", c.asker_player_id, sizeof c.asker_player_id);
    doc.text(m, "asker_name", c.asker_name, sizeof c.asker_name);
    // -1 marks an ask that did not name the slot the asker sits in.
    c.asker_from_slot = doc.integer(m, "from_slot", -1);
    return;
  }
  if (op_is(op, "seat_swap_result")) {
    // 2 stands for an accepted swap and -1 for a refused one; an answer without a boolean "accept"
    // counts as refused. lobby_clear_lobby_state puts the value back to 0.
    c.swap_state = doc.boolean(m, "accept", 0) ? 2 : -1;
    return;
  }
  if (op_is(op, "server_chat")) return read_chat(doc, m, true);
  if (op_is(op, "chat")) return read_chat(doc, m, false);
  if (op_is(op, "signal")) return read_signal(doc, m);
  // These two dispatchers return non-zero when the op was theirs, which ends the search; otherwise
  // the op falls through to the checks below.
  if (automatch_dispatch(doc, m, op)) return;
  if (lobby_mod_transfer_dispatch(doc, m, op)) return;
  if (op_is(op, "error")) return read_error(doc, m);
  if (op_is(op, "lobby_closed") || op_is(op, "left") || op_is(op, "kicked")) return lobby_clear_lobby_state();
}

// The document lives for this call alone, so handlers must copy what they keep; nodes and string
// views die on return. A text that does not parse completely is dropped before any handler has
// changed state.
void lobby_dispatch(const char* text) {
  if (!text) return;
  LobbyJson doc;
  if (!doc.parse(text)) return;
  lobby_dispatch_doc(doc, doc.root());
}
