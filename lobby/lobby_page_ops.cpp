// The Lobby page's view of both lobbies: the merged list, the current lobby's counts, the LAN
// launch check and the online launch's status text.
#include "lobby/lobby_page_ops.h"

#include <cstdio>
#include <cstring>

#include "host/netplay_glue.h"
#include "lobby/lan_internal.h"
#include "lobby/lobby_client.h"
#include "net/knet_socket.h"

namespace {

// Filled by hostops_lan_launch_ready() and kept until hostops_reset_session() clears it. Both use
// memset, so the struct must stay plain data.
NetplayLaunchSettings g_pending{};
int g_scope = 0;

bool lan_role() { return lan_is_host() || lan_is_guest(); }

// Listings heard within the last 8 s.
int fresh_listings() {
  // Expired listings go first, so the count and the row lookup work on the same pruned list.
  lan_prune_listings(lan_now());
  return lan_browse_count();
}

// Empty seats are skipped, and the loop stops at kLanMaxSeats even if the record claims more
// seats.
int named_among_seats(const LanLobbyRecord& r) {
  int n = 0;
  for (int i = 0; i < r.seat_count && i < kLanMaxSeats; ++i) n += !r.seat_names[i].empty();
  return n;
}

void fill_online_row(const LobbyListEntry& e, LobbyRow* out) {
  knet_copy_text(out->id, sizeof out->id, e.lobby_id);
  knet_copy_text(out->title, sizeof out->title, e.name);
  knet_copy_text(out->system, sizeof out->system, e.game_name);
  knet_copy_text(out->version, sizeof out->version, e.game_version);
  out->players = e.player_count;
  out->seats = e.max_slots;
  out->has_password = e.has_password;
  out->answer_ms = e.rtt_ms;
  // Copied as raw bytes by the size of the destination, hence the terminator set by hand
  // afterwards.
  std::memcpy(out->host_country, e.host_country, sizeof out->host_country);
  out->host_country[sizeof out->host_country - 1] = 0;
  out->allow_spectators = e.allow_spectators;
  out->max_spectators = e.max_spectators;
  out->spectator_count = e.spectator_count;
}

// A LAN row: the fields the LAN has; reserved, country and spectators stay as they were.
void fill_lan_row(const char* endpoint, const char* name, const char* system, int players, int seats,
                  int has_password, int answer_ms, LobbyRow* out) {
  // The prefix takes 4 of the 40 bytes, so an endpoint longer than 35 characters is cut.
  std::snprintf(out->id, sizeof out->id, "lan:%s", endpoint);
  std::snprintf(out->title, sizeof out->title, "LAN - %s", name && name[0] ? name : "Lobby");
  knet_copy_text(out->system, sizeof out->system, system && system[0] ? system : "PSX");
  out->version[0] = 0;
  out->players = players;
  out->seats = seats;
  out->has_password = has_password;
  out->answer_ms = answer_ms;
}

// Finds this guest's seat from the strongest evidence to the weakest: the player id, then the
// remembered seat if it still has a name, then the display name, where the first match wins. The
// host's seat is never returned; -1 means no seat was found.
int resolve_guest_seat(const LanLobbyRecord& r) {
  LanLobbyState& s = lan();
  const int by_id = lan_find_seat_by_id(r, lan_player_id());
  if (by_id >= 0 && by_id != r.host_seat) return by_id;
  const int own = s.own_seat;
  if (own >= 0 && own < r.seat_count && own < kLanMaxSeats && own != r.host_seat && !r.seat_names[own].empty())
    return own;
  const std::string name = lan_display_name_or("Player");
  for (int i = 0; i < r.seat_count && i < kLanMaxSeats; ++i)
    if (i != r.host_seat && r.seat_names[i] == name) return i;
  return -1;
}

// The answer when no LAN launch is being prepared by this call: 1 if one is already pending or the
// online lobby has a launch waiting.
int ready_state() { return g_pending.active || lobby_launch_pending() ? 1 : 0; }

}  // namespace

NetplayLaunchSettings& pending_lan_launch() { return g_pending; }

void hostops_set_list_scope(int scope) { g_scope = scope; }
int hostops_list_scope() { return g_scope; }

bool lan_file_lobby_open() {
  LanLobbyRecord r;
  return lan_load_file_record(&r) && !r.started;
}

// The scope holds back only the online request; the LAN list is refreshed even when the page shows
// online lobbies alone.
void hostops_refresh_lobbies(void*) {
  lan_refresh_list();
  if (g_scope != 1) lobby_refresh_list();
}

// Must follow the same rules as hostops_lobby_row(), or the page would ask for rows that do not
// exist. The lobby file counts as one row only while no listing is heard: 3 online lobbies, no
// listing and an open file lobby make 4.
int hostops_lobby_count(void*) {
  int online = 0;
  if (g_scope != 1) online = lobby_list_count();
  if (g_scope == 2) return online;
  const int listings = fresh_listings();
  return online + (listings > 0 ? listings : (lan_file_lobby_open() ? 1 : 0));
}

int hostops_lobby_row(void*, int n, LobbyRow* out) {
  if (!out || n < 0) return 0;
  if (g_scope != 1) {
    const int online = lobby_list_count();
    if (n < online) {
      LobbyListEntry e{};
      if (!lobby_list_entry(n, &e)) return 0;
      fill_online_row(e, out);
      return 1;
    }
    if (g_scope == 2) return 0;
    // From here n counts LAN rows only: with 3 online lobbies, row 4 becomes LAN row 1.
    n -= online;
  }
  const int listings = fresh_listings();
  if (listings > 0) {
    const LanLobbyListing* l = n < listings ? lan_browse_entry(n) : nullptr;
    if (!l) return 0;
    fill_lan_row(l->endpoint, l->name, l->system, l->players, l->seat_count, l->has_password, l->answer_ms, out);
    return 1;
  }
  // The file describes a single lobby, so only the first LAN row can come from it.
  if (n != 0 || !lan_file_lobby_open()) return 0;
  LanLobbyRecord r;
  if (!lan_lobby_load(&r)) return 0;
  fill_lan_row(r.host_endpoint.c_str(), r.lobby_name.c_str(), r.system_name.c_str(), named_among_seats(r),
               r.seat_count < 4 ? r.seat_count : 4, r.password.empty() ? 0 : 1,
               lan_is_host() ? 0 : lan().file_answer_ms, out);
  return 1;
}

// Not a pure query: for a guest without a live room it also refreshes own_seat from the lobby
// file. Such a guest still counts as inside when the file cannot be read, while a host needs a
// loadable record.
int hostops_in_lobby(void*) {
  LanLobbyState& s = lan();
  if (s.is_guest) {
    if (s.live) return 1;
    LanLobbyRecord r;
    // resolve_guest_seat() reads the old own_seat before this assignment replaces it, so a
    // remembered seat carries over while it keeps its name.
    s.own_seat = lan_load_file_record(&r) ? resolve_guest_seat(r) : -1;
    return 1;
  }
  if (s.is_host) {
    LanLobbyRecord r;
    return lan_lobby_load(&r) ? 1 : 0;
  }
  return lobby_in_lobby();
}

// Inside a lobby the answer is at least 1, for this instance itself, even when the record is
// unreadable or the member list is still empty.
int hostops_lobby_players(void*) {
  if (lan_role()) {
    LanLobbyRecord r;
    if (!lan_lobby_load(&r)) return 1;
    const int n = named_among_seats(r);
    return n < 1 ? 1 : n;
  }
  const int n = lobby_member_count();
  return lobby_in_lobby() && n < 1 ? 1 : n;
}

namespace {

// A row's path is what that member reported about its link. A guest's link is to the host, so the
// host's row takes the guest's own report when the host has sent none (it probes nothing in most
// rooms); with two members there is one link, so the host's report serves the guest's row too.
void borrow_own_path(LobbyMember* row) {
  const char* own = lobby_client_identity().player_id;
  const bool own_is_host = lobby_is_host() != 0;
  if (!own[0] || (!row->host && !(own_is_host && lobby_member_count() == 2))) return;
  LobbyMember mine;
  for (int i = 0; lobby_member_row(i, &mine); ++i) {
    if (std::strcmp(mine.player_id, own) != 0) continue;
    std::memcpy(row->path, mine.path, sizeof row->path);
    // The freshness goes with the path, since it describes the borrowed report.
    row->path_fresh = mine.path_fresh;
    return;
  }
}

}  // namespace

int hostops_lobby_member(void*, int n, LobbyMember* out) {
  if (!out || n < 0) return 0;
  std::memset(out, 0, sizeof *out);
  if (lan_role()) {
    LanLobbyRecord r;
    if (!lan_lobby_load(&r)) return 0;
    const int own = lan_is_host() ? r.host_seat : resolve_guest_seat(r);
    for (int i = 0, k = 0; i < r.seat_count && i < kLanMaxSeats; ++i) {
      // k advances only on named seats, because the empty test short-circuits. With seats A,
      // empty, B and n = 1, A takes k to 1, the empty seat is passed over and B matches, giving
      // slot 2.
      if (r.seat_names[i].empty() || k++ != n) continue;
      out->slot = i;
      knet_copy_text(out->player_id, sizeof out->player_id, r.seat_ids[i].c_str());
      knet_copy_text(out->display_name, sizeof out->display_name, r.seat_names[i].c_str());
      // The host counts a guest ready while its program answers: after a match (whose start
      // closed the room's socket) a guest is back once its JOIN has come again, and a PLAY
      // before that would start a match its START never reached.
      out->ready = !lan_is_host() || i == r.host_seat || (i < kLanMaxSeats && lan().seat_ep[i].connected) ? 1 : 0;
      out->host = i == r.host_seat;
      out->local = i == own;
      out->rtt_ms = -1;
      return 1;
    }
    return 0;
  }
  if (!lobby_member_row(n, out)) return 0;
  // Set before borrow_own_path() below, which decides by the row's host field.
  out->host = lobby_row_is_host(out);
  const char* own = lobby_client_identity().player_id;
  // While the own id is still empty, no row is marked local.
  out->local = own[0] && !std::strcmp(out->player_id, own);
  out->rtt_ms = lobby_slot_rtt(out->slot);
  if (!out->local && !out->path[0]) borrow_own_path(out);
  return 1;
}

// Prefers the size the lobby itself states, then the size chosen when creating one here; 0 means
// that neither is known.
int hostops_lobby_seat_count(void*) {
  const int created = lan().create_seat_count;
  if (lan_role()) {
    LanLobbyRecord r;
    if (lan_lobby_load(&r) && r.seat_count >= 2) return r.seat_count;
    return created >= 2 ? created : 0;
  }
  if (!lobby_in_lobby()) return 0;
  const int slots = lobby_launch_record().max_slots;
  if (slots > 1) return slots;
  return created > 1 ? created : 0;
}

// A check that also commits: the first call that finds the LAN lobby started closes its socket and
// fills the pending settings. Later calls return 1 at once until hostops_reset_session(). Without
// a LAN role it answers for the online launch.
int hostops_lan_launch_ready(void*) {
  LanLobbyState& s = lan();
  if (!s.is_host && !s.is_guest) return ready_state();
  if (g_pending.active) return 1;
  LanLobbyRecord r;
  if (!lan_lobby_load(&r) || !r.started) return ready_state();
  // A guest launches only once the host's START has been applied (it names the session BIOS).
  if (s.is_guest && !lan_session_bios_name()[0]) return ready_state();
  if (lobby_caps_mode) {
    // Capabilities left from an earlier start must not shape this match, so a live lobby waits
    // until those of the current generation have arrived.
    if (s.live && s.caps_start_generation != r.start_generation) return 0;
    if (!r.caps_text.empty()) {
      LobbyMatchCaps caps;
      if (!lobby_match_caps_read_doc(r.caps_text.c_str(), &caps)) return 0;
      lobby_set_view(&caps);
    }
  }
  // Whatever can refuse the launch stands above this line, so a refused call leaves the socket
  // open and the next call can try again.
  lan_close_socket();
  std::memset(&g_pending, 0, sizeof g_pending);
  g_pending.active = 1;
  // A record without a generation counts as 1, so session_id below is never 0.
  const uint32_t generation = r.start_generation ? r.start_generation : 1;
  s.last_start_generation = generation;

  int32_t seats[kLanMaxSeats];
  int count = 0;
  // Packs the occupied seats together: seats 0 and 2 give the list 0, 2 with count 2. An id alone
  // is enough here, unlike in the player counts, which go by name.
  for (int i = 0; i < r.seat_count && i < kLanMaxSeats; ++i)
    if (!r.seat_names[i].empty() || !r.seat_ids[i].empty()) seats[count++] = i;
  // A guest whose seat was not resolved is assumed to sit in seat 1.
  const int own = s.is_host ? r.host_seat : (s.own_seat >= 0 ? s.own_seat : 1);
  LobbySeatTable layout;
  lobby_rules_build(seats, count, r.host_seat, own, s.is_host ? 1 : 0, &layout);

  NetplayLaunchSettings& p = g_pending;
  // This is an index into the seat table, not a seat number; slot_seats below maps it back to the
  // seat.
  p.local_slot = layout.local_index >= 0 ? layout.local_index : (s.is_host ? 0 : 1);
  p.input_player = -1;
  if (s.is_host) {
    const size_t colon = r.host_endpoint.rfind(':');
    const std::string port = colon == std::string::npos ? "7777" : r.host_endpoint.substr(colon + 1);
    std::snprintf(p.bind, sizeof p.bind, "0.0.0.0:%s", port.c_str());
  } else {
    // Port 0 lets the system choose a free port; the guest only has to know the host's.
    knet_copy_text(p.bind, sizeof p.bind, "0.0.0.0:0");
    knet_copy_text(p.peer, sizeof p.peer, r.host_endpoint.c_str());
  }
  p.session_id = generation;
  const LobbyRules& rules = lobby_rules();
  p.input_delay = rules.input_delay;
  p.input_prediction = rules.input_prediction;
  int n = r.seat_count;
  // Used when the record gives no valid size. With no created size either and game_max_players at
  // 8, n becomes 8 and the cap below makes it 4.
  if (n < 2) n = s.create_seat_count > 1 ? s.create_seat_count : (game_max_players < 2 ? 2 : game_max_players);
  p.seats = n > 4 ? 4 : n;
  p.slot_count = layout.count;
  p.occupied_mask = layout.mask;
  p.rollback = rules.rollback ? 1 : 0;
  p.guest_memcard = lan_guest_memcard_active() ? 1 : 0;
  p.from_lobby = 1;
  for (int i = 0; i < 9; ++i) p.slot_seats[i] = layout.seats[i];
  std::snprintf(p.lobby, sizeof p.lobby, "the LAN lobby at %s", r.host_endpoint.c_str());
  p.match_key_set = s.match_key_set ? 1 : 0;
  // Copied whether or not a key is set, so readers must go by match_key_set.
  std::memcpy(p.match_key, s.match_key, sizeof p.match_key);
  return 1;
}

// Clears both kinds of launch. While active stayed set, hostops_lan_launch_ready() would go on
// reporting the old match as ready.
void hostops_reset_session(void*) {
  // An online launch keeps its ICE links in the lobby's hand-over record, which the match start
  // takes; nothing moves here.
  std::memset(&g_pending, 0, sizeof g_pending);
  lobby_launch_clear();
}

const char* hostops_lobby_status(void*) {
  const char* text = lobby_launch_record().status;
  return text[0] ? text : nullptr;
}

void hostops_clear_lobby_status(void*) { lobby_set_status_text(""); }

int hostops_needed_mod(void*, int n, LobbyNeededMod* out) {
  LobbyModEntry e{};
  // out is left untouched when there is no entry n.
  if (!out || !lobby_need_mods_entry(n, &e)) return 0;
  std::memset(out, 0, sizeof *out);
  knet_copy_text(out->id, sizeof out->id, e.id);
  knet_copy_text(out->version, sizeof out->version, e.ver);
  knet_copy_text(out->name, sizeof out->name, e.name);
  out->builtin = e.builtin;
  out->size = e.size;
  return 1;
}

int lan_chat_context_now() { return lan_is_host() || lan_is_guest() || lobby_in_lobby() ? 1 : 0; }

void lan_chat_note_context(int context) {
  LanLobbyState& s = lan();
  // Repeated calls with the same context must not empty the chat. Inside any lobby the context is
  // 1, so going straight from a LAN lobby to an online one keeps the ring.
  if (context == s.chat_context) return;
  s.chat_context = context;
  lan_chat_reset();
}

void lan_swap_state_ack() {
  LanLobbyState& s = lan();
  if (s.swap_state != 1) s.swap_state = 0;
}
