// The LAN lobby's operations: creating, joining, starting and leaving a lobby, the seat table and
// its messages, the memory-card offers, chat sends and the lobby rules.
#include <arpa/inet.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "config/user_settings.h"
#include "host/data_paths.h"
#include "lobby/lan_internal.h"
#include "lobby/lobby_client.h"
#include "lobby/lobby_page_ops.h"
#include "net/knet_chat.h"
#include "net/knet_socket.h"
#include "netplay/netplay_messages.h"

// Non-zero makes a LAN host keep a match caps document in the record, send it with its updates and
// start matches with QUIB6 instead of QUIB1.
int lobby_caps_mode = 0;
// lan_lobby_create() brings this into 2 to 4 before using it as the upper limit for seats.
int game_max_players = 2;

namespace {

// Keeps a second hosted lobby in the same run from registering the exit handler again.
bool g_exit_handler = false;

void exit_handler() { lan_remove_lobby_file(); }

// The returned pointer goes into *keep, so that string must stay alive and unchanged for as long
// as the path is used. Null means that no BIOS path is set.
const char* bios_path_of(const UserSettings* settings, std::string* keep) {
  if (!settings || settings->bios_path.empty()) return nullptr;
  *keep = settings->bios_path.string();
  return keep->c_str();
}

}  // namespace

// ---- seat table ----------------------------------------------------------------------------------

void refresh_lobby_seat_setup() {
  // Enters this player's own BIOS offer in the seat table. A host looks up its seat in the record,
  // since seat swaps change it there; a guest uses own_seat.
  LanLobbyState& s = lan();
  const BiosOffer o = lan_own_bios_offer(nullptr);
  int seat = s.own_seat;
  if (s.is_host) {
    LanLobbyRecord r;
    if (!lan_lobby_load(&r)) return;
    seat = r.host_seat;
  }
  // Without a usable seat or offer the entry keeps what it had.
  if (seat < 0 || seat >= kLanMaxSeats || !o.present) return;
  LanSeatBios& b = s.seat_bios[seat];
  b.valid = 1;
  b.prefer_openbios = o.prefer_openbios ? 1 : 0;
  b.can_openbios = o.can_openbios ? 1 : 0;
  if (o.can_scph1001) {
    b.can_scph1001 = 1;
    b.retail_crc = o.retail_crc;
  } else {
    b.can_scph1001 = 0;
    b.retail_crc = 0;
    // A player without the retail BIOS is entered as able to run openbios whatever the offer said,
    // so the seat has at least one choice when the session BIOS is settled.
    b.can_openbios = 1;
  }
}

// Tells the connected guests about the record but does not store it, so callers that changed
// something save first. It normalises a copy, and a host's own BIOS entry is refreshed before the
// messages are built.
void lan_lobby_update(const LanLobbyRecord& src) {
  LanLobbyState& s = lan();
  LanLobbyRecord r = src;
  lan_lobby_normalize(&r);
  if (s.is_host) refresh_lobby_seat_setup();
  std::string q3, q4, q5;
  lan_write_updates(r, &q3, &q4, &q5);
  std::string mods;
  if (!r.caps_text.empty()) mods = "QUIB6 MODS\n" + std::to_string(lan_clamp_generation(r.start_generation)) + "\n" + r.caps_text;
  for (const LanSeatEndpoint& e : s.seat_ep) {
    if (!e.connected) continue;
    // The caps text goes out ahead of the update messages. With an empty caps text no MODS message
    // is sent.
    if (!mods.empty()) lan_send_to(e.addr, mods.c_str());
    lan_send_to(e.addr, q3.c_str());
    lan_send_to(e.addr, q4.c_str());
    lan_send_to(e.addr, q5.c_str());
  }
}

void lan_record_own_memcard_offer() {
  LanLobbyState& s = lan();
  int seat = s.own_seat;
  if (s.is_host) {
    LanLobbyRecord r;
    if (!lan_lobby_load(&r)) return;
    seat = r.host_seat;
  }
  // Both this player's seat and a valid offer are needed. own_seat is -1 after leaving a lobby,
  // which ends the method here.
  if (seat < 0 || seat >= kLanMaxSeats || !s.memcard_offer.valid) return;
  s.seat_memcard[seat] = LanSeatMemcard{1, s.memcard_offer.has_card ? 1 : 0, s.memcard_offer.share ? 1 : 0};
}

void lan_lobby_send_memcard() {
  LanLobbyState& s = lan();
  // Applies to a guest that joined over the network and has an open socket; in other cases there
  // is no host to send to.
  if (!s.is_guest || !s.live || s.fd < 0) return;
  char msg[192];
  std::snprintf(msg, sizeof msg, "QUIB5 MEMCARD\n%s\n%d\n%d\n", lan_player_id(), s.memcard_offer.has_card ? 1 : 0,
                s.memcard_offer.share ? 1 : 0);
  lan_guest_send(msg);
}

// Announces a room event: "Ann" and "was kicked." become the line "Ann was kicked." Sender ID and
// name are left empty, and the local entry carries a final 1 where a player's own line carries 0.
void lan_send_chat(const char* a, const char* b) {
  char line[224];
  std::snprintf(line, sizeof line, "%s %s", a ? a : "", b ? b : "");
  if (line[0]) lan_chat_append("", "", line, 1);
  char msg[448];
  std::snprintf(msg, sizeof msg, "QUIB5 CHAT\n%s\n%s\n%s\n", "", "", line);
  for (const LanSeatEndpoint& e : lan().seat_ep)
    if (e.connected) lan_send_to(e.addr, msg);
}

int lan_lobby_swap_seats(int a, int b) {
  // The lock spans load, change and save, so another process cannot write the file in between and
  // have its change overwritten.
  LanFileLock lock;
  LanLobbyState& s = lan();
  LanLobbyRecord r;
  if (!lan_lobby_load(&r)) return 0;
  if (a < 0 || b < 0 || a >= r.seat_count || b >= r.seat_count || a == b) return 0;
  std::swap(r.seat_names[a], r.seat_names[b]);
  std::swap(r.seat_ids[a], r.seat_ids[b]);
  // The host number has to follow the host's name. If it stayed, the normalising below would take
  // the guest's name in that seat as the host's name.
  if (r.host_seat == a) r.host_seat = b;
  else if (r.host_seat == b) r.host_seat = a;
  if (a < kLanMaxSeats && b < kLanMaxSeats) {
    // Address, BIOS entry and card entry move with the player, so a later message for a seat
    // reaches whoever sits there now.
    std::swap(s.seat_ep[a], s.seat_ep[b]);
    std::swap(s.seat_bios[a], s.seat_bios[b]);
    std::swap(s.seat_memcard[a], s.seat_memcard[b]);
  }
  r.started = false;
  lan_lobby_normalize(&r);
  if (!lan_lobby_save(r)) return 0;
  lan_lobby_update(r);
  return 1;
}

// Carries out the answer to a swap request and reports it to the asker. The result is 1 if the
// seats were swapped, and 0 if the answer was no, an ID was not found or the swap failed.
int lan_lobby_swap_result(const char* answerer_id, const char* asker_id, int accept) {
  LanLobbyState& s = lan();
  LanLobbyRecord r;
  if (!lan_lobby_load(&r)) return 0;
  const int answerer = lan_find_seat_by_id(r, answerer_id);
  const int asker = lan_find_seat_by_id(r, asker_id);
  int result = 0;
  if (accept && answerer >= 0 && asker >= 0) result = lan_lobby_swap_seats(answerer, asker) ? 1 : 0;
  if (!asker_id || std::strcmp(asker_id, lan_player_id()) != 0) {
    // The swap has moved the asker, so the seat found earlier is out of date. If the asker sat in
    // 2 and the answerer in 0, the asker's address is now in entry 0, and a fresh load finds it
    // there.
    LanLobbyRecord now;
    if (!lan_lobby_load(&now)) return result;
    const int seat = lan_find_seat_by_id(now, asker_id);
    if (seat >= 0 && seat < kLanMaxSeats && s.seat_ep[seat].connected) {
      char msg[32];
      std::snprintf(msg, sizeof msg, "QUIB5 SWAPRES\n%d\n", result);
      lan_send_to(s.seat_ep[seat].addr, msg);
    }
  } else {
    // This player was the asker, so no message is needed. 2 stands for a completed swap and -1 for
    // one that was refused or failed; either ends the waiting state 1.
    s.swap_state = result ? 2 : -1;
  }
  return result;
}

int lan_lobby_kick(void*, int seat) {
  LanLobbyState& s = lan();
  // Outside a LAN room the request goes to the online lobby, provided this player hosts there. A
  // LAN guest may not kick.
  if (!s.is_host) {
    if (s.is_guest) return -1;
    return lobby_in_lobby() && lobby_is_host() ? lobby_send_kick(seat) : -1;
  }
  LanFileLock lock;
  LanLobbyRecord r;
  if (!lan_lobby_load(&r)) return -1;
  if (seat < 0 || seat >= r.seat_count || seat == r.host_seat || r.seat_names[seat].empty()) return -1;
  // The name is copied before the seat is freed, because the chat line at the end still needs it.
  const std::string name = r.seat_names[seat];
  if (!lan_seat_free(&r, seat)) return -1;
  if (seat < kLanMaxSeats && s.seat_ep[seat].connected) {
    // The guest is told while its address still counts as connected. Clearing the flag then keeps
    // it out of the update and the chat line that follow.
    lan_send_to(s.seat_ep[seat].addr, "QUIB1 KICK\n");
    s.seat_ep[seat].connected = 0;
  }
  lan_lobby_update(r);
  lan_send_chat(name.c_str(), "was kicked.");
  return 0;
}

int lan_lobby_move_seat(void*, int from, int to) {
  // Negative numbers are caught here for LAN and online alike. The upper limit needs the record
  // and is checked after the load.
  if (from < 0 || to < 0 || from == to) return -1;
  LanLobbyState& s = lan();
  if (!s.is_host) {
    if (s.is_guest) return -1;
    return lobby_in_lobby() && lobby_is_host() ? lobby_send_move(from, to) : -1;
  }
  LanFileLock lock;
  LanLobbyRecord r;
  if (!lan_lobby_load(&r) || from >= r.seat_count || to >= r.seat_count) return -1;
  // This is an exchange, so the target may be taken or free. Moving seat 1 to a free seat 2 leaves
  // seat 1 free.
  std::swap(r.seat_names[from], r.seat_names[to]);
  std::swap(r.seat_ids[from], r.seat_ids[to]);
  if (r.host_seat == from) r.host_seat = to;
  else if (r.host_seat == to) r.host_seat = from;
  // The setup records stay with their seat numbers until the moved guest's next JOIN.
  if (from < kLanMaxSeats && to < kLanMaxSeats) std::swap(s.seat_ep[from], s.seat_ep[to]);
  r.started = false;
  lan_lobby_normalize(&r);
  if (!lan_lobby_save(r)) return -1;
  lan_lobby_update(r);
  return 0;
}

// Moves this player to a free seat. A host makes the change itself and knows the outcome; a guest
// asks the host, so 0 means no more than that the request was sent.
int lan_lobby_take_seat(void*, int seat) {
  LanLobbyState& s = lan();
  if (s.is_host) {
    LanLobbyRecord r;
    if (!lan_lobby_load(&r)) return -1;
    if (seat < 0 || seat >= r.seat_count || seat == r.host_seat || !r.seat_names[seat].empty()) return -1;
    return lan_lobby_swap_seats(r.host_seat, seat) ? 0 : -1;
  }
  if (s.is_guest) {
    char msg[96];
    std::snprintf(msg, sizeof msg, "QUIB5 SEATMOVE\n%s\n%d\n", lan_player_id(), seat);
    return lan_guest_send(msg) ? 0 : -1;
  }
  return lobby_send_seat_move(seat);
}

int lan_lobby_swap_answer(void*, int accept) {
  LanLobbyState& s = lan();
  if (!s.is_host && !s.is_guest) return lobby_send_seat_swap_answer(accept);
  // The request is copied and cleared before it is answered, so a second answer to the same
  // request finds nothing pending and returns -1.
  if (!s.swap_ask.pending) return -1;
  const std::string asker = s.swap_ask.asker_id;
  s.swap_ask = LanSwapAsk{};
  if (s.is_host) {
    // The host needs no message to itself and applies the answer directly. The 0 returned says
    // that the answer was handled, not that the seats were swapped.
    lan_lobby_swap_result(lan_player_id(), asker.c_str(), accept);
    return 0;
  }
  char msg[160];
  std::snprintf(msg, sizeof msg, "QUIB5 SWAPANS\n%s\n%s\n%d\n", lan_player_id(), asker.c_str(), accept ? 1 : 0);
  return lan_guest_send(msg) ? 0 : -1;
}

// Asks for a swap with a player who is already seated. A new request is refused while swap_state
// is 1, so one is open at a time. The host asks the other player straight away with SWAPASK; a
// guest sends its wish to the host.
int lan_lobby_send_seat(void*, int seat) {
  LanLobbyState& s = lan();
  if (s.is_host) {
    LanLobbyRecord r;
    if (!lan_lobby_load(&r)) return -1;
    if (seat < 0 || seat >= r.seat_count || seat >= kLanMaxSeats || seat == r.host_seat || r.seat_names[seat].empty() ||
        !s.seat_ep[seat].connected || s.swap_state == 1)
      return -1;
    char msg[256];
    std::snprintf(msg, sizeof msg, "QUIB5 SWAPASK\n%s\n%s\n%d\n", lan_player_id(), r.seat_names[r.host_seat].c_str(),
                  r.host_seat);
    lan_send_to(s.seat_ep[seat].addr, msg);
    // The state changes after the message has gone out. For a host it stays 1 until
    // lan_lobby_swap_result() turns it into 2 or -1.
    s.swap_state = 1;
    return 0;
  }
  if (s.is_guest) {
    if (s.swap_state == 1) return -1;
    char msg[96];
    std::snprintf(msg, sizeof msg, "QUIB5 SEATMOVE\n%s\n%d\n", lan_player_id(), seat);
    if (!lan_guest_send(msg)) return -1;
    s.swap_state = 1;
    return 0;
  }
  return lobby_send_seat_swap_request(seat);
}

int lan_lobby_send_chat(void*, const char* text) {
  LanLobbyState& s = lan();
  // Entering or leaving a lobby starts a fresh ring; sequence numbers keep rising.
  lan_chat_note_context(lan_chat_context_now());
  char clean[256];
  // A text with nothing left after cleaning is not sent.
  if (!text || lan_chat_clean(text, clean) == 0) return -1;
  if (s.is_host) {
    LanLobbyRecord r;
    if (!lan_lobby_load(&r)) return -1;
    const std::string name = r.host_seat >= 0 && r.host_seat < kLanMaxSeats && !r.seat_names[r.host_seat].empty()
                                 ? r.seat_names[r.host_seat]
                                 : lan_display_name_or("");
    // The local entry must come before the masking, which changes the buffer in place. The host's
    // own ring keeps the cleaned text, and the guests receive the masked one.
    lan_chat_append(lan_player_id(), name.c_str(), clean, 0);
    // Guests filter on display, but the host relays only what passed its own filter.
    knet_chat_mask(clean, sizeof clean);
    char msg[448];
    std::snprintf(msg, sizeof msg, "QUIB5 CHAT\n%s\n%s\n%s\n", lan_player_id(), name.c_str(), clean);
    for (const LanSeatEndpoint& e : s.seat_ep)
      if (e.connected) lan_send_to(e.addr, msg);
    return 0;
  }
  if (!s.is_guest) return lobby_send_chat(clean);
  if (!s.live || s.fd < 0) return -1;
  char msg[400];
  // A guest sends its line to the host as a request and does not add it to its own ring here.
  std::snprintf(msg, sizeof msg, "QUIB5 CHATREQ\n%s\n%s\n", lan_player_id(), clean);
  return lan_guest_send(msg) ? 0 : -1;
}

int lan_lobby_set_guest_memcard(void*, int flag) {
  LanLobbyState& s = lan();
  if (s.is_guest) return -1;
  if (s.is_host) {
    s.rules.guest_memcard = flag != 0;
    LanLobbyRecord r;
    // The rule lives in the state, not in the record, so there is nothing to save. The loaded
    // record serves to send the room an update.
    if (lan_lobby_load(&r)) lan_lobby_update(r);
    return 0;
  }
  // In an online room the host decides. Outside any room the value is kept for a room created
  // later.
  if (lobby_in_lobby() && !lobby_is_host()) return -1;
  s.rules.guest_memcard = flag != 0;
  lan_lobby_mod_plan(nullptr);
  return 0;
}

int lan_lobby_set_memcard_offer(void*, int has_card, int share) {
  LanLobbyState& s = lan();
  // A negative share keeps the earlier choice: if sharing was on, a call with has_card 1 and share
  // -1 gives an offer with a card and sharing still on.
  LanMemcardOffer next{1, has_card != 0, share >= 0 ? share != 0 : s.memcard_offer.share};
  const LobbyMemcardOffer online{1, next.has_card, next.share};
  // An unchanged offer goes to the online client again but causes no message to a LAN room, so
  // callers may repeat it freely.
  if (s.memcard_offer.valid && s.memcard_offer.has_card == next.has_card && s.memcard_offer.share == next.share) {
    s.memcard_offer = next;
    lobby_set_memcard_offer(&online);
    return 0;
  }
  s.memcard_offer = next;
  lobby_set_memcard_offer(&online);
  if (s.is_host) {
    // Reads the offer stored just above, so the assignment has to come first. The seat table must
    // in turn be right before the update goes out.
    lan_record_own_memcard_offer();
    LanLobbyRecord r;
    if (lan_lobby_load(&r)) lan_lobby_update(r);
  } else if (s.is_guest) {
    lan_record_own_memcard_offer();
    lan_lobby_send_memcard();
  } else if (lobby_in_lobby()) {
    lobby_send_ready(1);
  }
  return 0;
}

// ---- rules ---------------------------------------------------------------------------------------

void lan_lobby_mod_plan(const UserSettings* settings) {
  // Brings the current rules into the room. A LAN host in caps mode rebuilds the document, saves
  // it and updates its guests; an online host sends its caps to the lobby. For a LAN guest, or
  // with no room at all, nothing happens.
  LanLobbyState& s = lan();
  if (s.is_host && lobby_caps_mode) {
    LobbyMatchCaps caps;
    build_lobby_rules(&caps, settings);
    // The rules are built before the lock is taken, so the file is held just for load, change and
    // save.
    LanFileLock lock;
    LanLobbyRecord r;
    if (!lan_lobby_load(&r)) return;
    static thread_local char doc[8192];
    // A result of 0 means there is no document. Returning here leaves the saved record and the
    // guests with the previous one.
    if (lobby_match_caps_doc(doc, sizeof doc, &caps) == 0) return;
    r.caps_text = doc;
    lobby_set_view(&caps);
    if (lan_lobby_save(r)) lan_lobby_update(r);
    return;
  }
  if (!s.is_host && !s.is_guest && lobby_in_lobby() && lobby_is_host()) {
    // Starts from the caps the room already shows, so that fields not set below keep their values.
    // They are built afresh when there are none yet.
    LobbyMatchCaps caps = lobby_view();
    if (!caps.present) build_lobby_rules(&caps, settings);
    caps.present = 1;
    // Values outside the range are pulled to its nearer end: a delay of 0 becomes 2 and one of 35
    // becomes 20.
    caps.input_delay = lan_clamp(s.rules.input_delay, 2, 20);
    caps.input_prediction = lan_clamp(s.rules.input_prediction, 2, 16);
    caps.force_input_relay = s.rules.force_input_relay;
    caps.relay_host = s.rules.host_relay;
    caps.force_turn = s.rules.force_turn;
    caps.rollback = s.rules.rollback;
    caps.multitap_analog = settings ? (settings->multitap_analog ? 1 : 0) : s.rules.multitap_analog;
    caps.guest_memcard = s.rules.guest_memcard;
    // Whether the guest's card is really in use is decided in lan_lobby_start(), when the offers
    // are known, so a change of rules announces it as off.
    caps.guest_memcard_active = 0;
    lobby_send_match_caps(&caps);
  }
}

int lan_lobby_set_delay(void*, int value) {
  lobby_rules().input_delay = lan_clamp(value, 2, 20);
  // Marks the delay as the player's own choice, which stops lan_lobby_set_rollback() from
  // replacing it with a default.
  lobby_rules().delay_chosen = 1;
  lan_lobby_mod_plan(nullptr);
  return 0;
}
int lan_lobby_set_prediction(void*, int value) {
  lobby_rules().input_prediction = lan_clamp(value, 2, 16);
  lan_lobby_mod_plan(nullptr);
  return 0;
}
int lan_lobby_set_rollback(void*, int value) {
  // The room keeps the host's choice; a title's netplay profile that forbids rollback applies where
  // the rules are read (hostops_rollback, the match rules of data_paths.cpp).
  lobby_rules().rollback = value != 0;
  // Each mode has its own default delay, which follows the switch until a delay has been chosen by
  // hand.
  if (!lobby_rules().delay_chosen)
    lobby_rules().input_delay = lobby_rules().rollback ? kLobbyRollbackDelay : kLobbyDelayModeDelay;
  lan_lobby_mod_plan(nullptr);
  return 0;
}
int lan_lobby_set_multitap_analog(void*, int value) {
  lobby_rules().multitap_analog = value != 0;
  lan_lobby_mod_plan(nullptr);
  return 0;
}
int lan_lobby_set_force_input_relay(void*, int value) {
  lobby_rules().force_input_relay = value != 0;
  lan_lobby_mod_plan(nullptr);
  return 0;
}
int lan_lobby_set_force_turn(void*, int value) {
  // In a LAN room this setting is left as it is, and the call still reports success.
  if (lan_is_host() || lan_is_guest()) return 0;
  lobby_rules().force_turn = value != 0;
  lan_lobby_mod_plan(nullptr);
  return 0;
}
int lan_lobby_set_host_relay(void*, int value) {
  lobby_rules().host_relay = value != 0;
  lobby_set_can_spectate(value != 0);
  // The rule and the online client are updated in every case, but a LAN room gets no new plan from
  // this setting.
  if (!lan_is_host() && !lan_is_guest()) lan_lobby_mod_plan(nullptr);
  return 0;
}
int lan_lobby_set_host_ice_relay(void*, int value) {
  lobby_rules().host_ice_relay = value != 0;
  lobby_set_host_ice_relay(value != 0);
  if (!lan_is_host() && !lan_is_guest()) lan_lobby_mod_plan(nullptr);
  return 0;
}
int lan_lobby_rules_changed(void*) {
  lan_lobby_mod_plan(nullptr);
  return 0;
}

// ---- create --------------------------------------------------------------------------------------

int lan_lobby_create(void*, const char* name, char* endpoint, const char* password, const UserSettings* settings,
                     int lan_flag, int seats) {
  LanLobbyState& s = lan();
  int count = seats < 2 ? 2 : seats;
  const int limit = lan_clamp(game_max_players, 2, 4);
  // Asking for 6 seats in a game for 3 gives 3. A game_max_players of 8 still gives no more than
  // 4, and the smallest lobby has 2.
  if (count > limit) count = limit;
  s.create_seat_count = count;
  LobbyMatchCaps caps;
  build_lobby_rules(&caps, settings);
  char ep[96];
  knet_copy_text(ep, sizeof ep, endpoint && *endpoint ? endpoint : "0.0.0.0:7777");
  const int port = parse_endpoint_port(ep);
  if (lan_flag) {
    if (lobby_in_lobby()) lobby_leave();
    lan_close_socket();
    // Must be off before the save below: while live is set, lan_lobby_save() keeps the record in
    // memory and would not create the file.
    s.live = false;
    lan_publish_empty();
    s.own_seat = 0;
    LanLobbyRecord r;
    r.lobby_name = name && *name ? name : "LAN Lobby";
    r.system_name = s.game_name.empty() ? "PSX" : s.game_name;
    r.host_endpoint = ep;
    r.host_player_name = lan_display_name_or("Host");
    r.password = password ? password : "";
    r.seat_count = count;
    r.host_seat = 0;
    r.seat_names[0] = r.host_player_name;
    r.seat_ids[0] = lan_player_id();
    int probe = knet_udp_socket();
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    any.sin_port = htons((uint16_t)port);
    // A trial bind shows whether the port is free. The probe is closed before the lobby's own
    // socket opens, because the two would otherwise compete for the same port.
    const bool free_port = probe >= 0 && knet_bind(probe, &any) == 0;
    knet_socket_close(&probe);
    if (free_port && lan_open_socket(true, port)) {
      std::string why;
      bool saved;
      {
        LanFileLock lock;
        saved = lan_lobby_save(r, &why);
      }
      if (!saved) {
        std::fprintf(stderr, "corvael: cannot write LAN lobby file %s: %s\n", lan_lobby_file_path().c_str(),
                     why.c_str());
        // The lobby does not exist without its file, so the port is given back. is_host is not set
        // yet at this point, and -4 also stands for a port that could not be opened.
        lan_close_socket();
        return -4;
      }
      // Set once the file exists and before the calls below: refresh_lobby_seat_setup() and
      // lan_lobby_mod_plan() both check this flag and then load the record just saved.
      s.is_host = true;
      s.is_guest = false;
      s.host_endpoint = ep;
      s.match_key_set = lobby_new_match_key(s.match_key);
      // Without a key the lobby is still created; match_key_set records that there is none.
      if (!s.match_key_set) std::fprintf(stderr, "corvael: no random source for the LAN lobby's match key\n");
      // Clears the BIOS entries of an earlier lobby, so that its guests' offers do not count here.
      // The host's own entry is written again right after.
      for (int i = 0; i < kLanMaxSeats; ++i) lan_seat_bios_reset(i);
      lan_set_session_bios(nullptr, 0);
      refresh_lobby_seat_setup();
      // The exit handler is registered for the default file. With a path set by the caller, the
      // file is not removed at exit through this route.
      if (!g_exit_handler && s.file_path.empty()) {
        g_exit_handler = true;
        std::atexit(exit_handler);
      }
      lan_lobby_mod_plan(settings);
      // The endpoint is handed back through the caller's buffer, which must have room for 96 bytes
      // unless it is null.
      if (endpoint) knet_copy_text(endpoint, 96, ep);
      return 0;
    }
    lan_close_socket();
    return -4;
  }
  // Online: the first free port of up to 32 from the endpoint's.
  const int first = port;
  int found = -1;
  // Starting from 7777 this tries 7777 to 7808, and it stops earlier at 65535, the highest port
  // there is.
  for (int p = first; p < first + 32 && p <= 65535; ++p) {
    int probe = knet_udp_socket();
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    any.sin_port = htons((uint16_t)p);
    const bool ok = probe >= 0 && knet_bind(probe, &any) == 0;
    knet_socket_close(&probe);
    if (ok) {
      found = p;
      break;
    }
  }
  if (found < 0) return -4;
  // The announced endpoint must name the port that was found. If 7777 and 7778 are taken, the text
  // ends in 7779 while its host part stays the same.
  if (found != first) {
    char host[64];
    if (endpoint_host_part(ep, host)) std::snprintf(ep, sizeof ep, "%s:%d", host, found);
    else if (!ep[0] || ep[0] == ':') std::snprintf(ep, sizeof ep, "0.0.0.0:%d", found);
    else return -4;
  }
  if (endpoint) knet_copy_text(endpoint, 96, ep);
  // An online lobby replaces a LAN lobby hosted until now. Its file is removed while is_host still
  // tells that it belongs to this player.
  if (s.is_host) {
    std::error_code ec;
    std::filesystem::remove(lan_lobby_file_path(), ec);
  }
  lan_close_socket();
  s.is_host = s.is_guest = s.live = false;
  lan_publish_empty();
  s.host_endpoint.clear();
  lobby_set_max_slots(count);
  return lobby_send_create(name && *name ? name : "Netplay Lobby", s.game_name.c_str(), lobby_game_version(),
                           password ? password : "", ep, &caps);
}

// ---- join ----------------------------------------------------------------------------------------

namespace {

// PING the host from a separate socket; true when PONG arrives within 750 ms.
bool ping_host(const sockaddr_in& to) {
  int fd = knet_udp_socket();
  if (fd < 0) return false;
  knet_set_nonblocking(fd);
  knet_sendto(fd, "QUIB1 PING\n", 11, &to);
  const uint64_t deadline = knet_now_ms() + 750;
  bool ok = false;
  char buf[64];
  while (!ok && knet_now_ms() < deadline) {
    sockaddr_in from{};
    int would_block = 0;
    const int n = knet_recvfrom(fd, buf, 63, &from, &would_block);
    // The length check comes first, so the comparison looks at received bytes and not at leftovers
    // in the buffer.
    if (n >= 10 && std::memcmp(buf, "QUIB1 PONG", 10) == 0) ok = true;
    else if (n < 0) knet_sleep_us(5000);
  }
  knet_socket_close(&fd);
  return ok;
}

// Undoes a half-made join: the socket is closed, the flags go down and the live record is emptied,
// so that no part of the failed room remains visible.
void join_failed() {
  LanLobbyState& s = lan();
  lan_close_socket();
  s.is_guest = false;
  s.live = false;
  lan_publish_empty();
}

}  // namespace

int lan_lobby_join(void*, const char* lobby_id, const char* password, char* bind_endpoint) {
  // IDs starting with "lan:" are joined directly and all others go to the online lobby. For LAN
  // the result is 0 when seated, -1 when refused or no seat was found, -2 for a wrong password and
  // -3 when the host cannot be reached.
  LanLobbyState& s = lan();
  const char* bind = "0.0.0.0:7778";
  if (bind_endpoint) {
    const char* colon = std::strrchr(bind_endpoint, ':');
    // A bind endpoint without a usable port is replaced by the default in the caller's own buffer,
    // which must hold at least 64 bytes.
    if (!bind_endpoint[0] || !colon || !colon[1] || lan_read_number(colon + 1) == 0)
      knet_copy_text(bind_endpoint, 64, "0.0.0.0:7778");
    bind = bind_endpoint;
  }
  if (!lobby_id || std::strncmp(lobby_id, "lan:", 4) != 0) {
    lan_close_socket();
    s.is_host = s.is_guest = s.live = false;
    lan_publish_empty();
    s.host_endpoint.clear();
    return lobby_send_join(lobby_id ? lobby_id : "", password ? password : "", bind);
  }
  const std::string endpoint = lobby_id + 4;
  if (endpoint.empty()) return -1;
  if (lobby_in_lobby()) lobby_leave();
  for (int i = 0; i < s.browse_count; ++i) {
    // A lobby picked from the browse list brings its delay, prediction and rollback settings
    // along. An endpoint that is not in the list leaves the rules as they were.
    if (endpoint != s.browse[i].endpoint) continue;
    s.rules.input_delay = s.browse[i].input_delay;
    s.rules.input_prediction = s.browse[i].input_prediction;
    s.rules.rollback = s.browse[i].rollback;
    break;
  }
  // The host part must be a dotted quad (no name look-up); without a port the lobby port.
  char host[64];
  uint32_t addr = 0;
  const char* colon = std::strrchr(endpoint.c_str(), ':');
  if (colon) {
    if (!endpoint_host_part(endpoint.c_str(), host)) return -3;
  } else {
    knet_copy_text(host, sizeof host, endpoint.c_str());
  }
  if (!knet_parse_dotted_ipv4(host, &addr)) return -3;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(addr);
  to.sin_port = htons((uint16_t)parse_endpoint_port(endpoint.c_str()));
  if (!ping_host(to)) return -3;
  // A host on this machine shares its lobby file, but a guest that followed it through the file
  // would hear neither the room's match key (the JOIN answer) nor the START: every guest, on
  // this machine or another, joins over the network (the host has just answered the PING).
  // Over the network.
  lan_close_socket();
  LanLobbyRecord fresh;
  fresh.lobby_name = "Direct";
  fresh.system_name = s.game_name.empty() ? "PSX" : s.game_name;
  fresh.host_endpoint = endpoint;
  fresh.password = password ? password : "";
  if (!lan_open_socket(false, 0)) return -3;
  // The key of an earlier room is wiped before the JOIN goes out, so it cannot be mistaken for
  // this room's key if the answer brings none.
  std::memset(s.match_key, 0, sizeof s.match_key);
  s.match_key_set = false;
  char msg[448];
  int n = std::snprintf(msg, sizeof msg, "QUIB3 JOIN\n%s\n%s\n%s\n", lan_player_id(),
                        lan_display_name_or("Player").c_str(), fresh.password.c_str());
  // The setup lines are added when the basic message fitted whole. snprintf() returns the length
  // it wanted, so a larger value would point past the buffer's end.
  if (n > 0 && n < (int)sizeof msg) lan_join_setup_tail(msg, &n);
  lan_send_to(to, msg);
  const uint64_t deadline = knet_now_ms() + 1000;
  // -2 means no answer that settles it yet, -1 means the host answered but this player has no
  // seat, and 0 or more is the seat. The loop runs while the value is -2 and time remains.
  int own = -2;
  char buf[2560];
  while (own == -2 && knet_now_ms() < deadline) {
    sockaddr_in from{};
    int would_block = 0;
    // One byte is held back for the terminator written below, which the text comparisons depend
    // on.
    const int got = knet_recvfrom(s.fd, buf, sizeof buf - 1, &from, &would_block);
    if (got < 0) {
      knet_sleep_us(5000);
      continue;
    }
    buf[got] = 0;
    // Datagrams from any other address or port are dropped, so a stray packet cannot answer for
    // the host.
    if (from.sin_addr.s_addr != to.sin_addr.s_addr || from.sin_port != to.sin_port) continue;
    // The key comes in a message of its own, so after taking it the loop goes on waiting for the
    // update.
    if (lan_take_match_key(buf, size_t(got))) continue;
    if (!std::strncmp(buf, "QUIB1 ERR\n", 10)) {
      join_failed();
      return !std::strncmp(buf + 10, "bad_password", 12) ? -2 : -1;
    }
    // Each update is read into a new copy of the starting record, so an update that fails to parse
    // halfway leaves nothing behind for the next one.
    LanLobbyRecord r = fresh;
    if (!std::strncmp(buf, "QUIB3 UPDATE\n", 13)) {
      if (lan_parse_update_ext(buf + 13, &r) != 0) continue;
      r.host_endpoint = endpoint;
      own = lan_find_seat_by_id(r, lan_player_id());
    } else if (!std::strncmp(buf, "QUIB2 UPDATE\n", 13)) {
      if (lan_parse_update(buf + 13, &r) != 0) continue;
      r.host_endpoint = endpoint;
      // In this form the seat is found by display name and not by ID. The host's seat is skipped,
      // since a guest may share the host's name.
      own = -1;
      const std::string me = lan_display_name_or("Player");
      for (int i = 0; i < r.seat_count; ++i)
        if (i != r.host_seat && r.seat_names[i] == me) {
          own = i;
          break;
        }
    } else if (!std::strncmp(buf, "QUIB1 UPDATE\n", 13)) {
      char* lines[4];
      char* cursor = buf + 13;
      bool ended = false;
      int k = 0;
      // The oldest form has four lines: the host's name, the other player's name, the host's seat
      // and the started flag. Fewer than four means the message is ignored.
      for (; k < 4; ++k) {
        lines[k] = lan_take_line(&cursor, &ended);
        if (!lines[k]) break;
      }
      if (k < 4) continue;
      r.host_seat = lan_read_number(lines[2]) == 1 ? 1 : 0;
      r.seat_count = 2;
      r.started = lan_read_number(lines[3]) != 0;
      r.seat_names[r.host_seat] = lines[0];
      r.seat_names[1 - r.host_seat] = lines[1];
      own = lan_display_name_or("Player") == lines[1] ? 1 - r.host_seat : -1;
    } else {
      continue;
    }
    if (own < 0) break;
    fresh = r;
  }
  if (own == -2) {
    join_failed();
    return -3;
  }
  if (own < 0) {
    join_failed();
    return -1;
  }
  // From here on lan_lobby_load() and lan_lobby_save() work on the record in memory, so a guest
  // does not touch a lobby file on its own machine.
  s.live = true;
  lan_lobby_normalize(&fresh);
  s.live_record = fresh;
  s.is_host = false;
  s.is_guest = true;
  s.host_endpoint = endpoint;
  s.own_seat = own;
  s.last_join = lan_now();
  return 0;
}

// ---- start ---------------------------------------------------------------------------------------

namespace {
// The online room's second player lends its memory card: the first member row in slot 1 decides.
bool lobby_guest_card_offered() {
  for (int i = 0, n = lobby_member_count(); i < n; ++i) {
    LobbyMember m{};
    if (!lobby_member_row(i, &m) || m.slot != 1) continue;
    return m.memcard_present && m.has_card && m.share;
  }
  return false;
}
}  // namespace

int lan_lobby_start(void*, const UserSettings* settings) {
  // Starts a match from either kind of room. An online host settles the BIOS and sends the caps to
  // the lobby; a LAN host settles it from its seat table, saves the started record and sends START
  // to its guests.
  LanLobbyState& s = lan();
  std::string keep;
  const char* bios_path = bios_path_of(settings, &keep);
  if (!s.is_host) {
    if (!lobby_in_lobby() || !lobby_is_host()) return -1;
    lan_own_bios_offer(bios_path);
    lobby_send_ready(1);
    LobbyMatchCaps caps;
    build_lobby_rules(&caps, settings);
    caps.guest_memcard_active = caps.guest_memcard && lobby_guest_card_offered() ? 1 : 0;
    std::printf("corvael: lobby guest memcard (P2 card as slot 2) = %s\n", caps.guest_memcard_active ? "on" : "off");
    char reason[192] = "";
    // A result of 1 means the players' BIOS offers do not agree. The reason goes to the log and
    // the status line, and the session BIOS is cleared so that no earlier choice remains.
    if (lobby_bios_agree_text(caps.session_bios, sizeof caps.session_bios, &caps.session_bios_crc, reason,
                              sizeof reason) == 1) {
      std::printf("corvael: lobby start refused: %s\n", reason);
      std::fflush(stdout);
      lobby_set_status_text(reason);
      lan_set_session_bios(nullptr, 0);
      return -1;
    }
    lan_set_session_bios(caps.session_bios[0] ? caps.session_bios : "openbios", caps.session_bios_crc);
    log_settled_session_bios("lobby");
    return lobby_send_start(&caps);
  }
  // Comes before the load below, so the record read there already holds the latest caps document.
  // Both use the file lock, and this call has released it again by the time it returns.
  lan_lobby_mod_plan(settings);
  LanFileLock lock;
  LanLobbyRecord r;
  // At least two named seats are needed, which means the host and one guest.
  if (!lan_lobby_load(&r) || lan_named_seats(r) < 2) return -1;
  lan_own_bios_offer(bios_path);
  // Settle the session BIOS with every named seat.
  std::string bios = "openbios";
  uint32_t crc = 0;
  if (lan_lobby_load(&r)) {
    // Writes the host's own offer into the table first, since the loop below reads the offers from
    // there.
    refresh_lobby_seat_setup();
    BiosOffer offers[kLanMaxSeats] = {};
    int n = 0;
    const int host_seat = r.host_seat > 7 ? 0 : r.host_seat;
    for (int i = 0; i < r.seat_count && i < kLanMaxSeats; ++i) {
      if (r.seat_names[i].empty()) continue;
      const LanSeatBios& b = s.seat_bios[i];
      // The offers are packed without gaps: with seats 0 and 2 named they land in offers[0] and
      // offers[1]. The last field marks which one is the host's, as the position no longer shows
      // the seat.
      offers[n++] = BiosOffer{b.valid, b.can_openbios, b.can_scph1001, b.prefer_openbios, b.retail_crc, i == host_seat};
    }
    const BiosChoice choice = netplay_bios_agree(offers, n);
    // Kind 2 is a disagreement and ends the start before anything is saved or sent. Kind 1 is the
    // one that carries a CRC; for the rest it stays 0.
    if (choice.kind == 2) {
      char reason[192];
      netplay_bios_mismatch_text(choice, offers, n, reason, sizeof reason);
      std::printf("corvael: LAN start refused: %s\n", reason);
      std::fflush(stdout);
      lobby_set_status_text(reason);
      lan_set_session_bios(nullptr, 0);
      return -1;
    }
    bios = netplay_bios_name(choice.kind);
    crc = choice.kind == 1 ? choice.crc : 0;
  }
  lan_set_session_bios(bios.empty() ? "openbios" : bios.c_str(), crc);
  log_settled_session_bios("LAN");
  lan_record_own_memcard_offer();
  const LanSeatMemcard& m1 = s.seat_memcard[1];
  // The second player's card is used when the rule allows it, seat 1 is occupied and its entry is
  // valid, has a card and shares it. If one of these is missing the match runs without it.
  s.guest_memcard_active = s.rules.guest_memcard && r.seat_count > 1 &&
                           (!r.seat_names[1].empty() || !r.seat_ids[1].empty()) && m1.valid && m1.has_card && m1.share;
  if (lobby_caps_mode) {
    LobbyMatchCaps caps;
    build_lobby_rules(&caps, settings);
    // The document is built again although the plan above already made one, because the session
    // BIOS and the card decision have been settled since then.
    knet_copy_text(caps.session_bios, sizeof caps.session_bios, s.session_bios.c_str());
    caps.session_bios_crc = s.session_bios_crc;
    caps.guest_memcard_active = s.guest_memcard_active;
    static thread_local char doc[8192];
    if (lobby_match_caps_doc(doc, sizeof doc, &caps) == 0) return -1;
    r.caps_text = doc;
    lobby_set_view(&caps);
  }
  r.started = true;
  uint32_t gen = r.start_generation + 1;
  // 0 is skipped when the counter wraps: 4294967295 + 1 gives 0, which becomes 1. The file reader
  // likewise turns 0 into 1.
  if (gen == 0) gen = 1;
  s.last_start_generation = gen;
  r.start_generation = gen;
  // The save comes before any message, so guests are not told of a start that the record does not
  // hold.
  if (!lan_lobby_save(r)) return -1;
  lan_lobby_update(r);
  std::printf("corvael: LAN guest memcard (P2 card as slot 2) = %s\n", s.guest_memcard_active ? "on" : "off");
  std::fflush(stdout);
  // Leaves 256 bytes beyond the largest caps document for the lines in front of it.
  static thread_local char msg[8448];
  char crc_text[16] = "";
  format_crc32_hex(s.session_bios_crc, crc_text, sizeof crc_text);
  const int delay = lan_clamp(s.rules.input_delay, 2, 20);
  const int pred = lan_clamp(s.rules.input_prediction, 2, 16);
  // Both forms share the first lines and differ at the end: QUIB6 closes with the caps document,
  // QUIB1 with the BIOS CRC as text.
  if (lobby_caps_mode)
    std::snprintf(msg, sizeof msg, "QUIB6 START\n%u\n%d\n%d\n%d\n%s\n%d\n%s", gen, delay, pred, s.rules.rollback ? 1 : 0,
                  s.session_bios.c_str(), s.guest_memcard_active, r.caps_text.c_str());
  else
    std::snprintf(msg, sizeof msg, "QUIB1 START\n%u\n%d\n%d\n%d\n%s\n%d\n%s\n", gen, delay, pred,
                  s.rules.rollback ? 1 : 0, s.session_bios.c_str(), s.guest_memcard_active, crc_text);
  for (const LanSeatEndpoint& e : s.seat_ep)
    if (e.connected) lan_send_to(e.addr, msg);
  return 0;
}

// ---- back in the room after a match ------------------------------------------------------------

bool lan_lobby_return_to_room() {
  LanLobbyState& s = lan();
  if (!s.is_host && !s.is_guest) return false;
  {
    // The inner block frees the file lock before the sockets are reopened and the guests are told.
    // For a live guest the save changes the record in memory.
    LanFileLock lock;
    LanLobbyRecord r;
    if (lan_lobby_load(&r)) {
      r.started = false;
      std::string why;
      if (!lan_lobby_save(r, &why))
        std::fprintf(stderr, "corvael: cannot write LAN lobby file %s: %s\n", lan_lobby_file_path().c_str(),
                     why.c_str());
    }
  }
  // The BIOS choice holds for one match; the next start settles it again from the offers present
  // then.
  lan_set_session_bios(nullptr, 0);
  if (s.is_host && !s.host_endpoint.empty()) {
    // The old socket has to go first, since the new one binds the same port.
    lan_close_socket();
    const int port = parse_endpoint_port(s.host_endpoint.c_str());
    // Should it fail (another program took the port meanwhile), the room's pass tries again.
    if (!lan_open_socket(true, port))
      std::fprintf(stderr, "corvael: cannot reopen the LAN lobby's port %d yet\n", port);
    LanLobbyRecord r;
    // Tells the guests that the started flag is down again.
    if (lan_lobby_load(&r)) lan_lobby_update(r);
  } else if (s.is_guest && s.live) {
    lan_close_socket();
    lan_open_socket(false, 0);
    s.last_join = 0;  // the next pass asks for the seat
  }
  return true;
}

uint32_t lan_host_heard_count() { return lan().host_heard; }

// ---- leave ---------------------------------------------------------------------------------------

int lan_lobby_leave(void*) {
  LanLobbyState& s = lan();
  // Has to run while the host and guest flags are still set, as they show that the view came from
  // a LAN room.
  if (lobby_caps_mode && (s.is_host || s.is_guest)) lobby_set_view(nullptr);
  if (s.is_host) {
    // The guests are told before the socket is closed further down; after that nothing could be
    // sent to them.
    for (const LanSeatEndpoint& e : s.seat_ep)
      if (e.connected) lan_send_to(e.addr, "QUIB1 KICK\n");
    std::error_code ec;
    std::filesystem::remove(lan_lobby_file_path(), ec);
    s.is_host = false;
  } else if (s.is_guest && s.live) {
    char msg[160];
    std::snprintf(msg, sizeof msg, "QUIB3 LEAVE\n%s\n", lan_player_id());
    // One message without waiting for an answer: the guest leaves whether or not the host receives
    // it.
    lan_guest_send(msg);
  } else if (s.is_guest) {
    // A guest without a live record has no connection to speak through, so it removes itself from
    // the lobby file under the lock.
    LanFileLock lock;
    LanLobbyRecord r;
    if (lan_load_file_record(&r)) {
      int seat = lan_find_seat_by_id(r, lan_player_id());
      // The ID is the surest match, then the remembered seat if it exists and is not the host's,
      // and last the display name. The check below keeps the host's seat from being cleared
      // whichever way it was found.
      if (seat < 0 && s.own_seat >= 0 && s.own_seat < r.seat_count && s.own_seat != r.host_seat) seat = s.own_seat;
      if (seat < 0) seat = lan_find_seat_by_name(r, lan_display_name_or("Player").c_str());
      if (seat >= 0 && seat != r.host_seat) {
        r.seat_names[seat].clear();
        r.seat_ids[seat].clear();
      }
      r.started = false;
      lan_lobby_normalize(&r);
      const bool live = s.live;
      // Makes sure the save goes to the file, as the load above did, instead of the record in
      // memory.
      s.live = false;
      lan_lobby_save(r);
      s.live = live;
    }
  }
  lan_close_socket();
  lan_publish_empty();
  s.is_guest = false;
  s.live = false;
  s.host_endpoint.clear();
  // With no seat, later calls that record this player's BIOS or card offer stop at their range
  // check.
  s.own_seat = -1;
  // The online client is told to leave in every case, also after a LAN room, and its result is the
  // one returned.
  return lobby_leave();
}
