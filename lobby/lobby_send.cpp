// Requests to the lobby server: one JSON object per text frame, built whole in a buffer of its own
// size and handed to the outgoing queue; a text that does not fit its buffer is never sent.
#include <strings.h>

#include <cstdarg>
#include <cstring>
#include <string>
#include <vector>

#include "lobby/lobby_internal.h"
#include "net/knet_account.h"
#include "net/knet_chat.h"
#include "net/knet_host_endpoint.h"
#include "net/knet_socket.h"
#include "netplay/netplay_profile.h"

namespace {

// How long a start waits for the waiting room's links, from its first wait; a wait not taken up
// again for kStartWaitStaleMs (the launcher presses a waiting PLAY again more often) is a new one.
constexpr uint64_t kStartWaitMs = 15000;
constexpr uint64_t kStartWaitStaleMs = 10000;

// One escaped value in a buffer of n bytes.
struct Esc {
  std::vector<char> buf;
  Esc(const char* text, size_t n) : buf(n) { json_escape(text ? text : "", buf.data(), n); }
  ~Esc() { explicit_bzero(buf.data(), buf.size()); }
  const char* c_str() const { return buf.data(); }
};

// Formats into a buffer of `size` bytes: the length, or -1 when the text would not fit.
__attribute__((format(printf, 3, 4))) int fmt(char* buf, size_t size, const char* f, ...) {
  va_list ap;
  va_start(ap, f);
  const int n = std::vsnprintf(buf, size, f, ap);
  va_end(ap);
  return n < 0 || (size_t)n >= size ? -1 : n;
}

bool cond_k() { return lobby_connected() != 0; }
bool cond_l() { return cond_k() && lobby_client().in_lobby; }
bool cond_h() { return cond_l() && lobby_client().is_host; }
bool spectator_slot(int slot) {
  const int base = lobby_spectator_slot_base();
  return slot >= base && slot < base + 4;
}
bool cond_s(int slot) { return slot >= 0 && (slot <= 7 || spectator_slot(slot)); }

const char* flag(int v) { return v ? "true" : "false"; }

// Queues without flushing: the next flush carries the text.
int queue_only(const char* text) {
  LobbyClient& c = lobby_client();
  if (!text || std::strlen(text) >= kLobbyQueueText) return -1;
  if (c.queue_count < kLobbyQueueEntries) {
    std::memcpy(c.queue[c.queue_count], text, std::strlen(text) + 1);
    ++c.queue_count;
  }
  return 0;
}

bool version_less() {
  if (netplay_profile_current()) {
    const char* n = netplay_profile_name(nullptr);
    if (!n || !*n || !std::strcmp(n, "dev")) return true;
  }
  return !std::strcmp(lobby_game_version(), "dev");
}

// A create or join request goes out: the bind it names is the local one from now on, and the
// mods a former room asked for are forgotten. The text carried the password: it is wiped.
template <size_t N>
void queue_room_request(LobbyClient& c, const char* bind, char (&text)[N]) {
  knet_copy_text(c.local_bind, sizeof c.local_bind, bind);
  lobby_set_status_text("");
  c.need_mods_count = 0;
  c.need_mods_can_transfer = 0;
  lobby_queue_text(text);
  explicit_bzero(text, N);
}

}  // namespace

int lobby_send_or_queue(const char* text) {
  if (!cond_l()) return -1;
  return lobby_queue_text(text);
}

int lobby_send_hello() {
  LobbyClient& c = lobby_client();
  const Esc name(c.id.display_name, 136), game(c.game_name, 136);
  std::string session = knet_account_session();
  char text[2432];
  int n;
  if (!session.empty()) {
    const Esc s(session.c_str(), 2048);
    n = fmt(text, sizeof text, "{\"op\":\"hello\",\"display_name\":\"%s\",\"game_name\":\"%s\",\"session\":\"%s\"}",
            name.c_str(), game.c_str(), s.c_str());
  } else {
    n = fmt(text, sizeof text, "{\"op\":\"hello\",\"display_name\":\"%s\",\"game_name\":\"%s\"}", name.c_str(),
            game.c_str());
  }
  explicit_bzero(session.data(), session.size());
  if (n >= 0 && !c.greeted && c.open && c.fd >= 0) {
    // The connection's first hello goes out before whatever was queued while it opened.
    c.greeted = ws_send_text(c.fd, text, 1) == 0;
    lobby_flush_queue();
  } else if (n >= 0) {
    lobby_queue_text(text);
  }
  explicit_bzero(text, sizeof text);
  return 0;
}

int lobby_send_list() {
  LobbyClient& c = lobby_client();
  char text[384];
  const Esc game(c.game_name, 136), ver(lobby_game_version(), 136);
  int n;
  if (!c.game_name[0]) n = fmt(text, sizeof text, "{\"op\":\"list\"}");
  else if (version_less()) n = fmt(text, sizeof text, "{\"op\":\"list\",\"game_name\":\"%s\"}", game.c_str());
  else
    n = fmt(text, sizeof text, "{\"op\":\"list\",\"game_name\":\"%s\",\"game_version\":\"%s\"}", game.c_str(), ver.c_str());
  if (n >= 0) queue_only(text);
  return 0;
}

int lobby_refresh_list() {
  lobby_side().reping = 1;
  lobby_send_list();
  lobby_flush_queue();
  return 0;
}

int lobby_send_create(const char* name, const char* game_name, const char* game_version, const char* password,
                      const char* host_bind, const LobbyMatchCaps* caps) {
  LobbyClient& c = lobby_client();
  if (!cond_k()) return -1;
  const char* profile = netplay_profile_current() ? netplay_profile_name(nullptr) : nullptr;
  const char* version = profile ? profile : game_version && *game_version ? game_version : lobby_game_version();
  std::string ver_copy = version;
  if (game_name && *game_name) lobby_set_game(game_name, ver_copy.c_str());
  const char* game = game_name && *game_name ? game_name : c.game_name[0] ? c.game_name : "Game";
  const char* bind = host_bind && *host_bind ? host_bind : "0.0.0.0:7777";
  const Esc e_name(name && *name ? name : "Lobby", 264), e_game(game, 136), e_ver(ver_copy.c_str(), 136),
      e_pass(password ? password : "", 264), e_bind(bind, 136),
      e_disp(c.id.display_name[0] ? c.id.display_name : "Host", 136), e_fp(c.disc_fp, 152);
  char frag[4096] = "";
  if (caps && caps->present) {
    LobbyMatchCaps offered = *caps;
    // A plan that cannot be offered leaves the room vanilla (the hook emptied its mod part).
    lobby_host_fill_mods(&offered, nullptr, 0);
    if (lobby_match_caps(frag, sizeof frag, &offered) <= 0) frag[0] = 0;
    c.view = offered;
  }
  static char text[8192];
  const int n = fmt(text, sizeof text,
                    "{\"op\":\"create\",\"name\":\"%s\",\"game_name\":\"%s\",\"game_version\":\"%s\",\"password\":\"%s\","
                    "\"max_slots\":%d,\"allow_spectators\":%s,\"host_bind\":\"%s\",\"display_name\":\"%s\","
                    "\"disc_fp\":\"%s\"%s}",
                    e_name.c_str(), e_game.c_str(), e_ver.c_str(), e_pass.c_str(), c.create_max_slots,
                    flag(c.create_allow_spectators), e_bind.c_str(), e_disp.c_str(), e_fp.c_str(), frag);
  if (n < 0) return -1;
  queue_room_request(c, bind, text);
  return 0;
}

int lobby_send_join(const char* lobby_id, const char* password, const char* guest_bind) {
  LobbyClient& c = lobby_client();
  if (!cond_k() || !lobby_id) return -1;
  const char* bind = guest_bind && *guest_bind ? guest_bind : "0.0.0.0:7778";
  const Esc e_id(lobby_id, 88), e_pass(password ? password : "", 264), e_bind(bind, 136),
      e_disp(c.id.display_name[0] ? c.id.display_name : "Guest", 136), e_game(c.game_name, 136),
      e_ver(lobby_game_version(), 136), e_fp(c.disc_fp, 152);
  std::string offer;
  if (c.mod_offer.kind && c.mod_offer.count > 0) {
    char mods[4096];
    if (lobby_format_mods(mods, c.mod_offer.mods, c.mod_offer.count) > 0)
      offer = std::string(",\"mod_offer\":{\"pkgs\":") + mods + "}";
  }
  static char text[8192];
  const int n = fmt(text, sizeof text,
                    "{\"op\":\"join\",\"lobby_id\":\"%s\",\"password\":\"%s\",\"guest_bind\":\"%s\",\"display_name\":\"%s\","
                    "\"game_name\":\"%s\",\"game_version\":\"%s\",\"disc_fp\":\"%s\"%s}",
                    e_id.c_str(), e_pass.c_str(), e_bind.c_str(), e_disp.c_str(), e_game.c_str(), e_ver.c_str(),
                    e_fp.c_str(), offer.c_str());
  if (n < 0) return -1;
  queue_room_request(c, bind, text);
  return 0;
}

int lobby_leave() {
  LobbySide& s = lobby_side();
  if (s.host_ep) knet_host_endpoint_reset(s.host_ep);
  ice_handover_discard();
  lobby_queue_text("{\"op\":\"leave\"}");
  lobby_host_path_clear();
  lobby_rtt_socket_close();
  lobby_clear_lobby_state();
  return 0;
}

int lobby_send_kick(int slot) {
  if (!cond_h() || !cond_s(slot)) return -1;
  char text[64];
  if (fmt(text, sizeof text, "{\"op\":\"kick\",\"slot\":%d}", slot) < 0) return -1;
  return lobby_queue_text(text);
}

int lobby_send_move(int from, int to) {
  if (!cond_h() || from < 0) return -1;
  if (from <= 7) {
    if (!cond_s(to) || (to <= 7 && to == from)) return -1;
  } else {
    if (!spectator_slot(from) || !cond_s(to) || (spectator_slot(to) && to == from)) return -1;
  }
  char text[96];
  if (fmt(text, sizeof text, "{\"op\":\"move\",\"from_slot\":%d,\"to_slot\":%d}", from, to) < 0) return -1;
  return lobby_queue_text(text);
}

int lobby_send_seat_move(int to) {
  if (!cond_l() || !cond_s(to)) return -1;
  char text[80];
  if (fmt(text, sizeof text, "{\"op\":\"seat_move\",\"to_slot\":%d}", to) < 0) return -1;
  return lobby_queue_text(text);
}

int lobby_send_seat_swap_request(int target) {
  LobbyClient& c = lobby_client();
  if (!cond_l() || !cond_s(target) || c.swap_state == 1) return -1;
  char text[96];
  if (fmt(text, sizeof text, "{\"op\":\"seat_swap_request\",\"target_slot\":%d}", target) < 0) return -1;
  lobby_queue_text(text);
  c.swap_state = 1;
  return 0;
}

int lobby_send_seat_swap_answer(int accept) {
  LobbyClient& c = lobby_client();
  if (!c.ask_pending) return -1;
  c.ask_pending = 0;
  if (!cond_l()) return -1;
  const Esc asker(c.asker_player_id, 88);
  char text[192];
  if (fmt(text, sizeof text, "{\"op\":\"seat_swap_answer\",\"accept\":%s,\"asker_player_id\":\"%s\"}", flag(accept),
          asker.c_str()) < 0)
    return -1;
  return lobby_queue_text(text);
}

int lobby_send_chat(const char* text) {
  if (!cond_l() || !text || !*text) return -1;
  const Esc t(text, 520);
  char out[576];
  if (fmt(out, sizeof out, "{\"op\":\"chat\",\"text\":\"%s\"}", t.c_str()) < 0) return -1;
  return lobby_queue_text(out);
}

int lobby_send_server_chat(const char* text) {
  if (!cond_k() || !text || !*text) return -1;
  const Esc g(lobby_client().game_name, 136), t(text, 520);
  char out[768];
  if (fmt(out, sizeof out, "{\"op\":\"server_chat\",\"game_name\":\"%s\",\"text\":\"%s\"}", g.c_str(), t.c_str()) < 0)
    return -1;
  return lobby_queue_text(out);
}

int lobby_send_ready(int ready) {
  if (!cond_l()) return -1;
  char text[1024];
  if (lobby_format_ready(ready, text, sizeof text) != 0) return -1;
  return lobby_queue_text(text);
}

int lobby_send_match_caps(const LobbyMatchCaps* caps) {
  if (!cond_h() || !caps || !caps->present) return -1;
  LobbyClient& c = lobby_client();
  LobbyMatchCaps offered = *caps;
  if (!lobby_host_fill_mods(&offered, nullptr, 0)) return -1;
  c.view = offered;
  char frag[4096];
  if (lobby_match_caps(frag, sizeof frag, &offered) <= 0) frag[0] = 0;
  static char text[6144];
  if (fmt(text, sizeof text, "{\"op\":\"set_match_caps\"%s}", frag) < 0) return -1;
  return lobby_queue_text(text);
}

int lobby_send_start(const LobbyMatchCaps* caps_in) {
  if (!cond_h()) return -1;
  LobbyClient& c = lobby_client();
  char frag[4096] = "";
  if (caps_in && caps_in->present) {
    LobbyMatchCaps caps = *caps_in;
    char why[256] = "";
    // Every member runs what the host runs: a plan that cannot be offered stops the start.
    if (!lobby_host_fill_mods(&caps, why, sizeof why)) {
      lobby_set_status_text(why);
      return -1;
    }
    if (!caps.session_bios[0]) {
      char reason[192];
      uint32_t crc = 0;
      if (lobby_session_bios(caps.session_bios, sizeof caps.session_bios, &crc, reason, sizeof reason) != 0) {
        lobby_set_status_text(reason);
        return -1;
      }
      caps.session_bios_crc = crc;
    }
    // A start waits for the waiting room's links while they are still coming up (a match started
    // without them would run over the host's own socket, which the players' routers may not let
    // through). Once a player's link has failed, or the links have not come up within
    // kStartWaitMs of the first wait, the host relays over its own socket, except in a room that
    // asks for the relay alone.
    const bool over_ice = caps.relay_host && c.host_ice_relay_wanted && lobby_host_ice_relay_available();
    const bool links = over_ice && lobby_host_ice_links_ready();
    LobbySide& side = lobby_side();
    const uint64_t now = lobby_now_ms();
    if (!links && (!side.start_wait_since || now - side.last_start_wait > kStartWaitStaleMs))
      side.start_wait_since = now;
    side.last_start_wait = now;
    const bool waited_out = now - side.start_wait_since >= kStartWaitMs;
    // A room that asks for the relay alone on a server without one would wait for ever.
    if (over_ice && caps.force_turn && !links && !lobby_server_offers_turn()) {
      lobby_set_status_text("relay_needs_turn");
      return -1;
    }
    if (over_ice && !links && (caps.force_turn || !(lobby_host_ice_link_failed() || waited_out))) {
      LOBBY_LOG("start waits: the room's link to every player is not up yet\n");
      lobby_set_status_text("relay_links_not_up");
      return -1;
    }
    side.start_wait_since = 0;
    caps.relay_via_ice = links ? 1 : 0;
    // The room's view keeps the room's own relay choice: this match's way is the start's alone,
    // and the room's links are built again for the next one.
    c.view = caps;
    c.view.relay_via_ice = over_ice ? 1 : 0;
    if (lobby_start_caps(frag, sizeof frag, &caps) <= 0) frag[0] = 0;
  }
  // A fresh key for this match: the server hands it to the seated players in their launch.
  uint8_t key[32];
  if (!lobby_new_match_key(key)) {
    lobby_set_status_text("no random source for the match key");
    return -1;
  }
  char hex[65];
  lobby_match_key_hex(key, hex);
  std::memset(key, 0, sizeof key);
  static char text[6144];
  const int made = fmt(text, sizeof text, "{\"op\":\"start\",\"match_key\":\"%s\"%s}", hex, frag);
  std::memset(hex, 0, sizeof hex);
  const int queued = made < 0 ? -1 : lobby_queue_text(text);
  std::memset(text, 0, sizeof text);
  return queued;
}

static int send_signal(const char* to, int type, int flag_value, const char* payload) {
  if (!cond_l()) return -1;
  LobbyClient& c = lobby_client();
  const Esc lid(c.in_lobby ? c.launch.lobby_id : "", 88), e_to(to ? to : "", 88), t(payload ? payload : "", 4096);
  static char text[4608];
  if (fmt(text, sizeof text, "{\"op\":\"signal\",\"lobby_id\":\"%s\",\"to_player_id\":\"%s\",\"type\":%d,\"flag\":%d,"
          "\"text\":\"%s\"}",
          lid.c_str(), e_to.c_str(), type, flag_value, t.c_str()) < 0)
    return -1;
  if (c.open) return ws_send_text(c.fd, text, 1) == 0 ? 0 : -1;
  return queue_only(text);
}

int lobby_send_signal(const char* to_player, int type, int flag_value, const char* text) {
  return send_signal(to_player, type, flag_value, text);
}

int lobby_send_host_signal(int type, int flag_value, const char* text) { return send_signal("", type, flag_value, text); }

int lobby_send_blocks(const char* accounts) {
  if (!lobby_client().connected) return -1;
  std::string list;
  const char* p = accounts ? accounts : "";
  while (*p) {
    const char* e = std::strchr(p, ';');
    const size_t n = e ? (size_t)(e - p) : std::strlen(p);
    if (n >= 1 && n <= 39) {
      char acc[40], esc[96];
      std::memcpy(acc, p, n);
      acc[n] = 0;
      json_escape(acc, esc, sizeof esc);
      const std::string piece = std::string(list.empty() ? "" : ",") + "\"" + esc + "\"";
      if (list.size() + piece.size() <= 10495 - 8) list += piece;
    }
    if (!e) break;
    p = e + 1;
  }
  static char text[10560];
  if (fmt(text, sizeof text, "{\"op\":\"set_blocks\",\"accounts\":[%s]}", list.c_str()) < 0) return -1;
  return lobby_queue_text(text);
}

int lobby_send_turn_request() {
  queue_only("{\"op\":\"get_turn_credentials\"}");
  lobby_client_state().turn.request_pending = 1;
  return 0;
}

int lobby_send_chat_report(const char* const* ids, int count, const char* reason, const char* note) {
  if (!cond_k()) return -1;
  LobbyClient& c = lobby_client();
  const KnetChatContext ctx{c.game_name, lobby_game_version(), "psx", c.id.server_host,
                            c.in_lobby ? c.launch.lobby_id : "", c.in_lobby ? "lobby" : "server"};
  char text[2048];
  if (knet_chat_report(text, sizeof text, ids, count, reason, note, &ctx) == 0) return -1;
  return lobby_queue_text(text);
}

// Queue-only senders used by the automatch and pump code.
int lobby_queue_only(const char* text) { return queue_only(text); }
