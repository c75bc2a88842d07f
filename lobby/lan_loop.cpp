// The LAN lobby's sockets, browsing, and the host and guest pass that runs once per launcher frame.
#include <arpa/inet.h>
#include <unistd.h>

#include <cstring>

#include "host/bios_setup.h"
#include "lobby/lan_internal.h"
#include "lobby/lobby_client.h"
#include "net/knet_account.h"
#include "net/knet_chat.h"
#include "net/knet_socket.h"
#include "netplay/netplay_messages.h"

// ---- sockets -------------------------------------------------------------------------------------

bool lan_open_socket(bool bind_port, int port) {
  LanLobbyState& s = lan();
  // An open socket is kept whatever port is asked for, so changing the port needs lan_close_socket
  // first.
  if (s.fd >= 0) return true;
  int fd = knet_udp_socket();
  if (fd < 0) return false;
  // receive_all reads until nothing is waiting; on a blocking socket that last read would hold up
  // the launcher frame.
  if (knet_set_nonblocking(fd) != 0) {
    knet_socket_close(&fd);
    return false;
  }
  // Stored before the bind so that lan_close_socket can clean up if the bind fails.
  s.fd = fd;
  // A guest needs no fixed port: the system assigns one at its first send, and the host answers to
  // that.
  if (!bind_port) return true;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  any.sin_port = htons((uint16_t)port);
  if (knet_bind(fd, &any) != 0) {
    lan_close_socket();
    return false;
  }
  return true;
}

void lan_close_socket() {
  LanLobbyState& s = lan();
  LAN_TRACE("LAN trace: close socket (host=%d guest=%d)\n", s.is_host ? 1 : 0, s.is_guest ? 1 : 0);
  if (s.fd >= 0) knet_socket_close(&s.fd);
  s.fd = -1;
  // The seats keep their names in the record, but member_seat accepts no message from them until a
  // new JOIN stores an address again.
  for (LanSeatEndpoint& e : s.seat_ep) e.connected = 0;
}

void lan_send_to(const sockaddr_in& to, const char* message) {
  LanLobbyState& s = lan();
  if (message) {
    // Only the tag line is traced, because the lines after it can hold the password or the match
    // key.
    const char* nl = std::strchr(message, '\n');
    const int head = nl ? (int)(nl - message) : (int)std::strlen(message);
    LAN_TRACE("LAN trace: send %.*s to %08x:%u\n", head, message, ntohl(to.sin_addr.s_addr), ntohs(to.sin_port));
  }
  if (!message || s.fd < 0) return;
  knet_sendto(s.fd, message, std::strlen(message), &to);
}

bool lan_guest_send(const char* message) {
  LanLobbyState& s = lan();
  // True only means that the message was passed to the socket; UDP gives no word of its arrival.
  if (!s.is_guest || !s.live || s.fd < 0) return false;
  sockaddr_in to{};
  if (!lan_endpoint_address(s.host_endpoint.c_str(), &to)) return false;
  lan_send_to(to, message);
  return true;
}

namespace {

void send_to_connected(const char* message) {
  const LanLobbyState& s = lan();
  for (const LanSeatEndpoint& e : s.seat_ep)
    if (e.connected) lan_send_to(e.addr, message);
}

void broadcast_to(int fd, uint32_t addr_host, int port, const char* text, size_t len) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(addr_host);
  to.sin_port = htons((uint16_t)port);
  knet_sendto(fd, text, len, &to);
}

bool same_address(const sockaddr_in& a, const sockaddr_in& b) {
  // Both sides are in network byte order, so they compare without conversion. The port matters
  // because several guests may run on one machine.
  return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

// The sender is the address recorded for the seat of this player id.
int member_seat(const LanLobbyRecord& r, const char* id, const sockaddr_in& from) {
  // Knowing an id is not enough, since the seat table sent to the members lists them: the datagram
  // must also come from the address stored by that seat's JOIN. A guest whose port changed is
  // ignored until its next JOIN is accepted.
  const int seat = lan_find_seat_by_id(r, id);
  if (seat < 0 || seat >= kLanMaxSeats) return -1;
  const LanSeatEndpoint& e = lan().seat_ep[seat];
  return e.connected && same_address(e.addr, from) ? seat : -1;
}

}  // namespace

// ---- BIOS and session choice ---------------------------------------------------------------------

BiosOffer lan_own_bios_offer(const char* bios_path) {
  BiosOffer o{};
  LanLobbyState& s = lan();
  // A source that was set replaces the whole path below, so neither the BIOS selection nor the
  // online lobby's offer is touched.
  if (s.bios_source) {
    s.bios_source(bios_path, &o);
    return o;
  }
  // This must run before local_bios_offer, which reads the offer that the selection published. An
  // empty path counts as none.
  select_bios(bios_path && *bios_path ? bios_path : nullptr);
  o = local_bios_offer();
  const LobbyBiosOffer online{o.present, o.can_openbios, o.can_scph1001, o.prefer_openbios, o.retail_crc};
  lobby_set_bios_offer(&online);
  return o;
}

void lan_set_session_bios(const char* name, uint32_t crc) {
  LanLobbyState& s = lan();
  // Cleared first, so an unknown name leaves no choice at all. The crc is kept for "scph1001"
  // alone: "openbios" with any crc stores 0.
  s.session_bios.clear();
  s.session_bios_crc = 0;
  if (name && (!std::strcmp(name, "openbios") || !std::strcmp(name, "scph1001"))) {
    s.session_bios = name;
    if (s.session_bios == "scph1001") s.session_bios_crc = crc;
  }
  set_lobby_bios_choice(s.session_bios.empty() ? nullptr : s.session_bios.c_str(), s.session_bios_crc);
}

void log_settled_session_bios(const char* context) {
  const LanLobbyState& s = lan();
  if (s.session_bios == "scph1001" && s.session_bios_crc) {
    char label[32];
    bios_model_name(s.session_bios_crc, label, sizeof label);
    std::printf("corvael: %s settled session BIOS = %s (retail %s, crc %08x)\n", context, s.session_bios.c_str(), label,
                s.session_bios_crc);
  } else {
    std::printf("corvael: %s settled session BIOS = %s\n", context,
                s.session_bios.empty() ? "openbios" : s.session_bios.c_str());
  }
  std::fflush(stdout);
}

// ---- browsing ------------------------------------------------------------------------------------

void lan_lobby_browse(int window_ms) {
  LanLobbyState& s = lan();
  // One search runs at a time; a call during an open window neither restarts nor extends it.
  if (s.browse_fd >= 0) return;
  int fd = knet_udp_socket();
  if (fd < 0) return;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  // The port stays 0, so the system picks a free one and the beacons come back to it. The comma
  // discards the result of the broadcast option; the bind decides.
  if (knet_set_nonblocking(fd) != 0 || (knet_set_broadcast(fd, 1), knet_bind(fd, &any) != 0)) {
    knet_socket_close(&fd);
    return;
  }
  static const char kBrowse[] = "QUIB1 BROWSE\n";
  // Hosts may sit on any port from 7777 to 7808, so each gets its own copy. The size leaves out
  // the closing zero.
  for (int port = kLanFirstPort; port < kLanFirstPort + kLanPortCount; ++port)
    broadcast_to(fd, s.broadcast, port, kBrowse, sizeof kBrowse - 1);
  s.browse_fd = fd;
  s.browse_start = lan_now();
  s.browse_deadline = s.browse_start + (uint32_t)window_ms;
}

void lan_browse_poll() {
  LanLobbyState& s = lan();
  char buf[1024];
  for (;;) {
    if (s.browse_fd < 0) break;
    sockaddr_in from{};
    int would_block = 0;
    const int n = knet_recvfrom(s.browse_fd, buf, sizeof buf - 1, &from, &would_block);
    // An empty datagram ends this pass as well; whatever waits behind it is read in the next one.
    if (n < 1) break;
    buf[n] = 0;
    LanLobbyListing l;
    if (lan_read_beacon(buf, (size_t)n, from, lan_now(), &l)) lan_note_listing(l);
  }
  // The signed difference survives the clock's wrap: with the deadline at 100 and the clock at
  // 0xFFFFFF9C, it is 200 ms and the window stays open.
  if ((int32_t)(s.browse_deadline - lan_now()) > 0) return;
  if (s.browse_fd >= 0) knet_socket_close(&s.browse_fd);
  s.browse_fd = -1;
  s.browse_start = s.browse_deadline = 0;
  lan_prune_listings(lan_now());
  // The file's lobby waits for the end of the window so that an entry found over the network is
  // already listed and lan_list_file_lobby can skip the duplicate. The roles are checked again
  // because the player may have hosted or joined meanwhile.
  if (s.list_file_pending) {
    s.list_file_pending = false;
    if (!s.is_host && !s.is_guest) lan_list_file_lobby();
  }
}

namespace {

LanLobbyListing file_listing(const LanLobbyRecord& r, int32_t answer_ms) {
  // The lobby record has no fields for the rules, so the listing shows those of this instance.
  const LobbyRules& rules = lobby_rules();
  LanLobbyListing l{};
  knet_copy_text(l.endpoint, sizeof l.endpoint, r.host_endpoint.c_str());
  knet_copy_text(l.name, sizeof l.name, r.lobby_name.empty() ? "LAN Lobby" : r.lobby_name.c_str());
  knet_copy_text(l.system, sizeof l.system, r.system_name.empty() ? "PSX" : r.system_name.c_str());
  l.players = lan_named_seats(r);
  l.seat_count = r.seat_count < 2 ? 2 : r.seat_count;
  l.has_password = r.password.empty() ? 0 : 1;
  l.answer_ms = answer_ms;
  l.input_delay = rules.input_delay;
  l.input_prediction = rules.input_prediction;
  l.rollback = rules.rollback ? 1 : 0;
  l.start_generation = lan_clamp_generation(r.start_generation);
  l.last_seen = lan_now();
  return l;
}

}  // namespace

void lan_list_file_lobby() {
  LanLobbyState& s = lan();
  LanLobbyRecord r;
  // Read past the live record, since this listing is about the lobby in the file.
  const bool ok = lan_load_file_record(&r);
  s.file_answer_ms = -1;
  if (!ok || r.started || r.host_endpoint.empty()) return;
  for (int i = 0; i < s.browse_count; ++i)
    if (r.host_endpoint == s.browse[i].endpoint) return;
  lan_add_discovered_lobby(file_listing(r, -1));
}

void lan_refresh_list() {
  LanLobbyState& s = lan();
  if (s.is_host) {
    // A host lists its own room with an answer time of 0, and lan_note_listing replaces an older
    // entry of the same endpoint. A guest refreshes nothing.
    s.file_answer_ms = 0;
    lan_lobby_browse(200);
    LanLobbyRecord r;
    if (lan_load_file_record(&r) && !r.started && !r.host_endpoint.empty()) lan_note_listing(file_listing(r, 0));
  } else if (!s.is_guest) {
    // Set before the search starts, so that the poll closing the window finds it. If no socket
    // could be opened there is no window to wait for, and the file is listed at once.
    s.list_file_pending = true;
    lan_lobby_browse(300);
    if (s.browse_fd >= 0) {
      lan_browse_poll();
    } else {
      s.list_file_pending = false;
      lan_list_file_lobby();
    }
  }
}

// ---- the host's handlers -------------------------------------------------------------------------

namespace {

// The lines of a message split at "\n" in place; count of lines found (the last may lack "\n").
int split_lines(char* body, char** lines, bool* ended, int max) {
  // "a\nb" with max 3 gives 2 lines, with ended true then false. Callers test ended for lines that
  // must be whole; text beyond max lines is left unsplit.
  int n = 0;
  char* cursor = body;
  while (n < max) {
    bool e = false;
    char* l = lan_take_line(&cursor, &e);
    if (!l) break;
    lines[n] = l;
    ended[n] = e;
    ++n;
  }
  return n;
}

std::string cut(const char* text, size_t max) {
  std::string t = text ? text : "";
  if (t.size() > max) t.resize(max);
  return t;
}

void host_join(char* body, const sockaddr_in& from, bool v3) {
  // Held from load to save, so that another instance using the same lobby file cannot change the
  // seats in between.
  LanFileLock lock;
  LanLobbyRecord r;
  if (!lan_lobby_load(&r)) return;
  LanLobbyState& s = lan();
  std::string id, name, password;
  const char* tail = "";
  // QUIB3 sends id, name, password and a setup tail. QUIB1 sends name and password only. The
  // password may be the last line without "\n", but the lines before it must be complete.
  if (v3) {
    char* cursor = body;
    bool e1 = false, e2 = false, e3 = false;
    char* l1 = lan_take_line(&cursor, &e1);
    if (!l1 || !e1) return;
    char* l2 = lan_take_line(&cursor, &e2);
    if (!l2 || !e2) return;
    char* l3 = lan_take_line(&cursor, &e3);
    id = cut(l1, kLanIdMax);
    name = cut(l2, kLanNameMax);
    password = l3 ? l3 : "";
    tail = cursor;
  } else {
    char* cursor = body;
    bool e1 = false, e2 = false;
    char* l1 = lan_take_line(&cursor, &e1);
    if (!l1 || !e1) return;
    char* l2 = lan_take_line(&cursor, &e2);
    name = cut(l1, kLanNameMax);
    password = l2 ? l2 : "";
    char derived[48];
    // The same address and port give the same id, so a repeated QUIB1 JOIN finds its seat again.
    lan_quib1_id(ntohl(from.sin_addr.s_addr), ntohs(from.sin_port), derived);
    id = derived;
  }
  if (password != r.password) {
    lan_send_to(from, "QUIB1 ERR\nbad_password\n");
    return;
  }
  const uint32_t now = lan_now();
  // Guests repeat their JOIN to stay known. This tells a repeat from an arrival, so that "has
  // joined." is sent once.
  const int before = lan_find_seat_by_id(r, id.c_str());
  // A seated player's id is public (every UPDATE lists it): while the recorded address keeps
  // sending, another address cannot take the seat over.
  if (before >= 0 && before < kLanMaxSeats && before != r.host_seat) {
    const LanSeatEndpoint& e = s.seat_ep[before];
    // With a JOIN about every 400 ms, roughly seven must go missing before the player can return
    // from a new address or port. The unsigned difference holds across a clock wrap.
    if (e.connected && !same_address(e.addr, from) && (uint32_t)(now - e.last_heard) < 3000) return;
  }
  const int seat = lan_seat_player(&r, id.c_str(), name.c_str());
  if (seat < 0) {
    lan_send_to(from, "QUIB1 ERR\nfull\n");
    return;
  }
  if (seat < kLanMaxSeats) {
    if (v3) lan_apply_join_tail(seat, tail);
    else lan_seat_bios_reset(seat);
  }
  // Beacons and BROWSE answers are sent only while this flag is clear.
  r.started = false;
  lan_lobby_normalize(&r);
  // Saving comes before the address is stored and the key is sent: after a failed save the guest
  // gets no answer and asks again with its next JOIN.
  if (!lan_lobby_save(r)) return;
  if (seat < kLanMaxSeats) {
    LanSeatEndpoint& e = s.seat_ep[seat];
    e.addr = from;
    e.connected = 1;
    e.last_heard = now;
  }
  // The JOIN answer: the room's match key, to this member only (in clear, like the password).
  if (s.match_key_set) {
    char msg[96];
    // The tag takes bytes 0 to 9, the 64 hex digits 10 to 73, and the last copy adds "\n" and the
    // closing zero at 74 and 75.
    std::memcpy(msg, "QUIB6 KEY\n", 10);
    lobby_match_key_hex(s.match_key, msg + 10);
    std::memcpy(msg + 74, "\n", 2);
    lan_send_to(from, msg);
    std::memset(msg, 0, sizeof msg);
  }
  lan_lobby_update(r);
  if (before < 0 && !r.seat_names[seat].empty()) lan_send_chat(r.seat_names[seat].c_str(), "has joined.");
}

void host_seatmove(char* body, const sockaddr_in& from) {
  char* lines[2];
  bool ended[2];
  if (split_lines(body, lines, ended, 2) < 2 || !ended[0]) return;
  LanFileLock lock;
  LanLobbyRecord r;
  if (!lan_lobby_load(&r)) return;
  const int mine = member_seat(r, lines[0], from);
  if (mine < 0) return;
  // An empty or non-numeric line reads as 0 and so asks for seat 0; the range check then limits
  // the number to existing seats other than the sender's own.
  const long wanted = lan_read_number(lines[1]);
  if (wanted < 0 || wanted >= r.seat_count || wanted == mine) return;
  LanLobbyState& s = lan();
  const int w = (int)wanted;
  // An empty seat is taken at once. For the host's seat the request is kept in swap_ask for the
  // host to answer; for another guest's seat that guest is asked, and its SWAPANS reaches
  // host_swapans.
  if (r.seat_names[w].empty()) {
    lan_lobby_swap_seats(mine, w);
  } else if (w == r.host_seat) {
    s.swap_ask.pending = 1;
    knet_copy_text(s.swap_ask.asker_id, sizeof s.swap_ask.asker_id, lines[0]);
    knet_copy_text(s.swap_ask.asker_name, sizeof s.swap_ask.asker_name, r.seat_names[mine].c_str());
    s.swap_ask.asker_seat = mine;
  } else if (w < kLanMaxSeats && s.seat_ep[w].connected) {
    char msg[256];
    std::snprintf(msg, sizeof msg, "QUIB5 SWAPASK\n%s\n%s\n%d\n", cut(lines[0], kLanIdMax).c_str(),
                  cut(r.seat_names[mine].c_str(), kLanNameMax).c_str(), mine);
    lan_send_to(s.seat_ep[w].addr, msg);
  }
}

void host_swapans(char* body, const sockaddr_in& from) {
  char* lines[3];
  bool ended[3];
  if (split_lines(body, lines, ended, 3) < 3 || !ended[0] || !ended[1]) return;
  {
    // This record only serves to check that the answer comes from a seated member at its own
    // address. The swap is then made by the two ids, the answerer's first.
    LanLobbyRecord r;
    if (!lan_lobby_load(&r) || member_seat(r, lines[0], from) < 0) return;
  }
  lan_lobby_swap_result(lines[0], lines[1], lan_read_number(lines[2]) != 0);
}

void host_chatreq(char* body, const sockaddr_in& from) {
  char* lines[2];
  bool ended[2];
  if (split_lines(body, lines, ended, 2) < 2 || !ended[0]) return;
  LanLobbyRecord r;
  if (!lan_lobby_load(&r)) return;
  const int seat = member_seat(r, lines[0], from);
  if (seat < 0) return;
  char text[256];
  if (lan_chat_clean(lines[1], text) == 0) return;
  // The name is taken from the seat and not from the message, so a player cannot speak under
  // another name.
  const std::string& name = r.seat_names[seat];
  // The host's own ring gets the text before the mask changes it in place, so this line must stay
  // ahead of the filter.
  lan_chat_append(lines[0], name.c_str(), text, 0);
  // What the host relays is filtered too; guests filter again when they show it.
  knet_chat_mask(text, sizeof text);
  // The longest message fits: 11 bytes of tag, 48 for the id, 64 for the name and 256 for the
  // text, each with its line end, make 379. It goes to the sender too.
  char msg[448];
  std::snprintf(msg, sizeof msg, "QUIB5 CHAT\n%s\n%s\n%s\n", cut(lines[0], kLanIdMax).c_str(),
                cut(name.c_str(), kLanNameMax).c_str(), text);
  send_to_connected(msg);
}

void host_memcard(char* body, const sockaddr_in& from) {
  char* lines[3];
  bool ended[3];
  if (split_lines(body, lines, ended, 3) < 3 || !ended[0]) return;
  LanLobbyRecord r;
  if (!lan_lobby_load(&r)) return;
  const int seat = member_seat(r, lines[0], from);
  // The host's own offer cannot be set by a datagram.
  if (seat < 0 || seat == r.host_seat) return;
  lan().seat_memcard[seat] = LanSeatMemcard{1, lan_read_number(lines[1]) != 0, lan_read_number(lines[2]) != 0};
  lan_lobby_update(r);
}

void host_leave(char* body, const sockaddr_in& from, bool v3) {
  LanFileLock lock;
  LanLobbyRecord r;
  if (!lan_lobby_load(&r)) return;
  LanLobbyState& s = lan();
  char* cursor = body;
  bool ended = false;
  char* first = lan_take_line(&cursor, &ended);
  // An empty body yields no line; the cursor then points at the closing zero, which gives the
  // tests below an empty string instead of null.
  if (!first) first = cursor;
  int seat = -1;
  // QUIB3 names the player by id. QUIB1 gives a name, or nothing, which stands for the first
  // occupied seat that is not the host's.
  if (v3) {
    seat = lan_find_seat_by_id(r, first);
    if (seat == r.host_seat) seat = -1;
  } else if (*first) {
    seat = lan_find_seat_by_name(r, first);
  } else {
    for (int i = 0; i < r.seat_count && seat < 0; ++i)
      if (i != r.host_seat && !r.seat_names[i].empty()) seat = i;
  }
  // Only the seat's own address may give it up.
  if (seat >= 0 && seat < kLanMaxSeats && !(s.seat_ep[seat].connected && same_address(s.seat_ep[seat].addr, from)))
    seat = -1;
  if (seat >= 0) {
    // Copied because lan_seat_free empties the seat, and the chat line still needs the name.
    const std::string name = r.seat_names[seat];
    if (!lan_seat_free(&r, seat)) return;
    s.seat_ep[seat].connected = 0;
    lan_lobby_update(r);
    if (!name.empty()) lan_send_chat(name.c_str(), "has left.");
    return;
  }
  r.started = false;
  lan_lobby_normalize(&r);
  if (lan_lobby_save(r)) lan_lobby_update(r);
}

// ---- the guest's handlers ------------------------------------------------------------------------

void guest_update5(char* body, bool five) {
  LanLobbyState& s = lan();
  // The table is read into a copy, so a message that breaks off midway does not replace the live
  // record.
  LanLobbyRecord r = s.live_record;
  char* cursor = body;
  // QUIB5 adds a fifth head line, the memory-card rule, and three card lines for each seat, which
  // makes nine instead of six.
  const int head_lines = five ? 5 : 4;
  char* head[5];
  bool ended = false;
  for (int i = 0; i < head_lines; ++i) {
    head[i] = lan_take_line(&cursor, &ended);
    if (!head[i] || !ended) return;
  }
  // Numbers from the wire are forced into range before they index anything: a count of 12 becomes
  // 8, 0 becomes 2, and a host seat outside the count becomes 0.
  r.seat_count = lan_clamp((int)lan_read_number(head[0]), 2, kLanMaxSeats);
  const long host = lan_read_number(head[1]);
  r.host_seat = host >= 0 && host < r.seat_count ? (int32_t)host : 0;
  r.started = lan_read_number(head[2]) != 0;
  r.start_generation = lan_clamp_generation((uint32_t)std::strtoul(head[3], nullptr, 10));
  const int card_rule = five ? (lan_read_number(head[4]) != 0) : 0;
  for (int i = 0; i < kLanMaxSeats; ++i) {
    r.seat_names[i].clear();
    r.seat_ids[i].clear();
    s.seat_bios[i] = LanSeatBios{0, 1, 1, 0, 0};
    if (five) s.seat_memcard[i] = LanSeatMemcard{0, 0, 0};
  }
  const int per_seat = five ? 9 : 6;
  for (int i = 0; i < r.seat_count; ++i) {
    char* l[9];
    for (int k = 0; k < per_seat; ++k) {
      l[k] = lan_take_line(&cursor, &ended);
      if (!l[k] || !ended) return;  // cut short: the copy is dropped
    }
    r.seat_ids[i] = cut(l[0], kLanIdMax);
    r.seat_names[i] = cut(l[1], kLanNameMax);
    if (lan_read_number(l[2]) != 0)
      lan_seat_bios_set(i, lan_read_number(l[3]) != 0, lan_read_number(l[4]) != 0, lan_read_number(l[5]) != 0, 0);
    if (five && lan_read_number(l[6]) != 0)
      s.seat_memcard[i] = LanSeatMemcard{1, lan_read_number(l[7]) != 0, lan_read_number(l[8]) != 0};
  }
  if (five) s.host_guest_memcard = card_rule;
  lan_lobby_normalize(&r);
  // The table does not carry the endpoint, so the one this guest joined is put back after
  // normalising.
  r.host_endpoint = s.host_endpoint;
  lan_lobby_copy(&s.live_record, r);
  // A table without this player's id means that the host has freed the seat, and the membership
  // ends.
  const int own = lan_find_seat_by_id(r, lan_player_id());
  if (own < 0) {
    lan_membership_ends();
    return;
  }
  s.own_seat = own;
  // Taken before the refresh, so that the comparison below uses what the host sent.
  const LanSeatMemcard announced = own < kLanMaxSeats ? s.seat_memcard[own] : LanSeatMemcard{};
  refresh_lobby_seat_setup();
  if (!five) return;
  lan_record_own_memcard_offer();
  const LanMemcardOffer& mine = s.memcard_offer;
  // The offer is sent only when the host's table differs from it. Each MEMCARD makes the host send
  // a new UPDATE, so an unconditional answer would keep the two sending to each other without end.
  if (mine.valid && (!announced.valid || (announced.has_card != 0) != (mine.has_card != 0) ||
                     (announced.share != 0) != (mine.share != 0)))
    lan_lobby_send_memcard();
}

void guest_update_ext(char* body, bool ext) {
  LanLobbyState& s = lan();
  LanLobbyRecord r = s.live_record;
  if ((ext ? lan_parse_update_ext(body, &r) : lan_parse_update(body, &r)) != 0) return;
  r.host_endpoint = s.host_endpoint;
  lan_lobby_copy(&s.live_record, r);
  // QUIB3 lists ids, so the own seat is looked up every time. QUIB2 has names only: the known seat
  // is kept while it is still named, and otherwise searched by display name.
  if (ext) {
    const int own = lan_find_seat_by_id(r, lan_player_id());
    if (own < 0) return lan_membership_ends();
    s.own_seat = own;
    return;
  }
  if (s.own_seat < 0 || s.own_seat >= r.seat_count || r.seat_names[s.own_seat].empty()) {
    const int own = lan_find_seat_by_name(r, lan_display_name_or("Player").c_str());
    if (own < 0) return lan_membership_ends();
    s.own_seat = own;
  }
}

void guest_update1(char* body) {
  char* lines[4];
  bool ended[4];
  if (split_lines(body, lines, ended, 4) < 4 || !ended[0] || !ended[1] || !ended[2]) return;
  LanLobbyState& s = lan();
  LanLobbyRecord& r = s.live_record;
  r.host_player_name = cut(lines[0], kLanNameMax);
  r.peer_name = cut(lines[1], kLanNameMax);
  // This form knows two seats: the host sits in 1 when the line says 1 and in 0 otherwise, and the
  // peer gets the other one.
  r.host_seat = lan_read_number(lines[2]) == 1 ? 1 : 0;
  r.seat_count = 2;
  r.started = lan_read_number(lines[3]) != 0;
  for (int i = 0; i < kLanMaxSeats; ++i) r.seat_names[i].clear();
  r.seat_names[r.host_seat] = r.host_player_name;
  r.seat_names[1 - r.host_seat] = r.peer_name;
  // With no ids in this message, the display name is all that ties this player to the peer's seat.
  if (lan_display_name_or("Player") == r.peer_name) s.own_seat = 1 - r.host_seat;
  else lan_membership_ends();
}

void guest_start(char* body) {
  LanLobbyState& s = lan();
  LanLobbyRecord& r = s.live_record;
  r.started = true;
  char* lines[7] = {};
  bool ended[7] = {};
  // The lines are generation, delay, prediction, rollback, session BIOS, guest memory cards and
  // BIOS crc. Later ones may be missing: rules then keep their values, while guest cards are
  // switched off.
  const int n = split_lines(body, lines, ended, 7);
  const uint32_t gen = n >= 1 ? (uint32_t)std::strtoul(lines[0], nullptr, 10) : 0;
  if (gen) {
    r.start_generation = gen;
    s.last_start_generation = gen;
  }
  s.guest_memcard_active = 0;
  if (n >= 6) s.guest_memcard_active = lan_read_number(lines[5]) != 0;
  // A delay of 30 becomes 20, and an empty line, which reads as 0, becomes 2.
  if (n >= 2) s.rules.input_delay = lan_clamp((int)lan_read_number(lines[1]), 2, 20);
  if (n >= 3) s.rules.input_prediction = lan_clamp((int)lan_read_number(lines[2]), 2, 16);
  if (n >= 4) s.rules.rollback = lan_read_number(lines[3]) != 0;
  // The session BIOS: a missing or empty line means the open BIOS. A start whose generation line
  // is the whole body and lacks its "\n" says nothing about the BIOS.
  if (n >= 1 && (n > 1 || ended[0])) {
    if (n < 5 || !lines[4][0]) lan_set_session_bios("openbios", 0);
    else lan_set_session_bios(lines[4], n >= 7 ? parse_hex32(lines[6]) : 0);
  }
  // The caps name the session BIOS more fully, so they come last and override the line above. The
  // generation check keeps caps from an earlier start out of this one.
  if (lobby_caps_mode && s.caps_start_generation == r.start_generation && !r.caps_text.empty()) {
    LobbyMatchCaps caps;
    if (lobby_match_caps_read_doc(r.caps_text.c_str(), &caps) && caps.session_bios[0])
      lan_set_session_bios(caps.session_bios, caps.session_bios_crc);
  }
}

void guest_kicked() {
  LanLobbyState& s = lan();
  // Reached by a kick and by an ERR answer such as a wrong password or a full room. With both
  // roles cleared, lan_lobby_loop neither repeats the JOIN nor reopens the socket.
  std::memset(s.match_key, 0, sizeof s.match_key);
  s.match_key_set = false;
  s.host_endpoint.clear();
  s.is_guest = false;
  s.live = false;
  lan_publish_empty();
  lan_close_socket();
}

bool starts_with(const char* data, size_t size, const char* tag) {
  const size_t n = std::strlen(tag);
  return size >= n && std::memcmp(data, tag, n) == 0;
}

}  // namespace

// True means that the datagram was a key message and needs no further handling, even if its digits
// were bad; the key held before then stays. One shorter than 74 bytes is not counted as a key
// message.
bool lan_take_match_key(const char* data, size_t size) {
  if (!starts_with(data, size, "QUIB6 KEY\n") || size < 10 + 64) return false;
  LanLobbyState& s = lan();
  char hex[65];
  std::memcpy(hex, data + 10, 64);
  hex[64] = 0;
  uint8_t key[32];
  if (lobby_match_key_from_hex(hex, key)) {
    std::memcpy(s.match_key, key, sizeof key);
    s.match_key_set = true;
  }
  std::memset(hex, 0, sizeof hex);
  std::memset(key, 0, sizeof key);
  return true;
}

void lan_membership_ends() {
  LanLobbyState& s = lan();
  // The key belongs to this room and is wiped with the membership. Closing the socket also stops
  // receive_all, which checks it before each read.
  std::memset(s.match_key, 0, sizeof s.match_key);
  s.match_key_set = false;
  s.host_endpoint.clear();
  s.is_guest = false;
  s.live = false;
  s.own_seat = -1;
  lan_close_socket();
}

void lan_handle_datagram(char* data, size_t size, const sockaddr_in& from) {
  LanLobbyState& s = lan();
  if (!data) return;
  if (s.is_host) {
    if (starts_with(data, size, "QUIB1 PING")) {
      if (lan_answer_allowed(ntohl(from.sin_addr.s_addr), lan_now())) lan_send_to(from, "QUIB1 PONG\n");
      return;
    }
    if (starts_with(data, size, "QUIB1 BROWSE\n")) {
      LanLobbyRecord r;
      if (!lan_lobby_load(&r) || r.started) return;
      char beacon[768];
      // The beacon is built first, so a record that yields none does not use up the sender's
      // allowance.
      if (lan_lobby_beacon(beacon, r) > 0 && lan_answer_allowed(ntohl(from.sin_addr.s_addr), lan_now()))
        lan_send_to(from, beacon);
      return;
    }
    struct Verb {
      const char* tag;
      int kind;
    };
    static const Verb kHostVerbs[] = {
        {"QUIB3 JOIN\n", 0},    {"QUIB1 JOIN\n", 1},  {"QUIB5 SEATMOVE\n", 2}, {"QUIB5 SWAPANS\n", 3},
        {"QUIB5 CHATREQ\n", 4}, {"QUIB5 MEMCARD\n", 5}, {"QUIB3 LEAVE\n", 6},  {"QUIB1 LEAVE\n", 7},
    };
    // Each tag includes its "\n", so a longer verb with the same beginning does not match. The
    // handlers split the body in place, which is why the data is not const.
    for (const Verb& v : kHostVerbs) {
      if (!starts_with(data, size, v.tag)) continue;
      char* body = data + std::strlen(v.tag);
      switch (v.kind) {
        case 0: return host_join(body, from, true);
        case 1: return host_join(body, from, false);
        case 2: return host_seatmove(body, from);
        case 3: return host_swapans(body, from);
        case 4: return host_chatreq(body, from);
        case 5: return host_memcard(body, from);
        case 6: return host_leave(body, from, true);
        default: return host_leave(body, from, false);
      }
    }
    return;
  }
  if (!s.is_guest || !s.live) return;
  sockaddr_in host{};
  // A guest listens to one sender, its host's exact address and port. The counter below moves only
  // after this check, so it shows that the host itself is heard.
  if (!lan_endpoint_address(s.host_endpoint.c_str(), &host) || !same_address(host, from)) return;
  ++s.host_heard;
  if (lan_take_match_key(data, size)) return;
  if (lobby_caps_mode && starts_with(data, size, "QUIB6 MODS\n")) {
    char* body = data + 11;
    // The first line after the tag is skipped; the document starts on the next one. It is kept
    // only if it can be read.
    char* nl = std::strchr(body, '\n');
    if (!nl) return;
    LobbyMatchCaps caps;
    if (!lobby_match_caps_read_doc(nl + 1, &caps)) return;
    s.live_record.caps_text = nl + 1;
    lobby_set_view(&caps);
    return;
  }
  if (starts_with(data, size, "QUIB5 SWAPASK\n")) {
    char* lines[3];
    bool ended[3];
    if (split_lines(data + 14, lines, ended, 3) < 3 || !ended[0] || !ended[1]) return;
    s.swap_ask.pending = 1;
    knet_copy_text(s.swap_ask.asker_id, sizeof s.swap_ask.asker_id, lines[0]);
    knet_copy_text(s.swap_ask.asker_name, sizeof s.swap_ask.asker_name, lines[1]);
    s.swap_ask.asker_seat = (int32_t)lan_read_number(lines[2]);
    return;
  }
  if (starts_with(data, size, "QUIB5 SWAPRES\n")) {
    // 2 stands for an accepted swap and -1 for a refused one.
    s.swap_state = lan_read_number(data + 14) != 0 ? 2 : -1;
    return;
  }
  if (starts_with(data, size, "QUIB5 CHAT\n")) {
    char* lines[3];
    bool ended[3];
    if (split_lines(data + 11, lines, ended, 3) < 3 || !ended[0] || !ended[1] || !lines[2][0]) return;
    // A line without a sender name is a system line, kind 1.
    lan_chat_append(lines[0], lines[1], lines[2], lines[1][0] ? 0 : 1);
    return;
  }
  if (starts_with(data, size, "QUIB5 UPDATE\n")) return guest_update5(data + 13, true);
  if (starts_with(data, size, "QUIB4 UPDATE\n")) return guest_update5(data + 13, false);
  if (starts_with(data, size, "QUIB3 UPDATE\n")) return guest_update_ext(data + 13, true);
  if (starts_with(data, size, "QUIB2 UPDATE\n")) return guest_update_ext(data + 13, false);
  if (starts_with(data, size, "QUIB1 UPDATE\n")) return guest_update1(data + 13);
  if (lobby_caps_mode && starts_with(data, size, "QUIB6 START\n")) {
    char* p = data + 12;
    // Skips the six plain lines that the caps document follows.
    for (int i = 0; i < 6; ++i) {
      char* nl = std::strchr(p, '\n');
      if (!nl) return;
      p = nl + 1;
    }
    LobbyMatchCaps caps;
    if (!lobby_match_caps_read_doc(p, &caps)) return;
    // The document is copied before the cut at p, which leaves guest_start just the six lines.
    // Noting the generation first lets guest_start see that these caps belong to this start.
    s.live_record.caps_text = p;
    lobby_set_view(&caps);
    s.caps_start_generation = (uint32_t)std::strtoul(data + 12, nullptr, 10);
    *p = 0;
    return guest_start(data + 12);
  }
  if (starts_with(data, size, "QUIB1 START\n")) return guest_start(data + 12);
  if (starts_with(data, size, "QUIB1 KICK\n") || starts_with(data, size, "QUIB1 ERR\n")) return guest_kicked();
}

// ---- the pass ------------------------------------------------------------------------------------

namespace {

void receive_all() {
  LanLobbyState& s = lan();
  // Kept off the stack because of its size, and one per thread, since the handlers change it in
  // place and different threads may run different lobby states.
  static thread_local char buf[8448];
  // Bounded: a flood cannot hold the launcher frame for more than this many datagrams.
  for (int i = 0; i < 4096 && s.fd >= 0; ++i) {
    sockaddr_in from{};
    int would_block = 0;
    const int n = knet_recvfrom(s.fd, buf, sizeof buf - 1, &from, &would_block);
    // An empty datagram gives 0 and is passed on, where no tag matches it; a negative result means
    // nothing is waiting or the read failed.
    if (n < 0) break;
    buf[n] = 0;
    if (lan_trace()) {
      const char* nl = std::strchr(buf, '\n');
      std::fprintf(stderr, "LAN trace: receive %.*s from %08x:%u\n", nl ? (int)(nl - buf) : (int)std::strlen(buf), buf,
                   ntohl(from.sin_addr.s_addr), ntohs(from.sin_port));
    }
    lan_handle_datagram(buf, (size_t)n, from);
  }
}

void send_join() {
  LanLobbyState& s = lan();
  sockaddr_in to{};
  if (!lan_endpoint_address(s.host_endpoint.c_str(), &to)) return;
  char msg[448];
  int n = std::snprintf(msg, sizeof msg, "QUIB3 JOIN\n%s\n%s\n%s\n", lan_player_id(),
                        lan_display_name_or("Player").c_str(), s.live_record.password.c_str());
  // snprintf returns the length the text would have had, so this adds the setup tail only when
  // nothing was cut off.
  if (n > 0 && n < (int)sizeof msg) lan_join_setup_tail(msg, &n);
  lan_send_to(to, msg);
}

}  // namespace

void lan_lobby_loop() {
  LanLobbyState& s = lan();
  if (s.is_host) {
    LanLobbyRecord r;
    if (!lan_lobby_load(&r)) return;
    const int port = parse_endpoint_port(r.host_endpoint.c_str());
    // Opening here also brings the socket back after it was closed, on the port of the room's
    // endpoint. If the port is taken, the next pass tries again.
    if (s.fd < 0 && !lan_open_socket(true, port)) return;
    const uint32_t now = lan_now();
    // 0 means that no beacon has gone out yet, so a clock reading of 0 is stored as 1. After that
    // one is sent about every two seconds until the match starts.
    if (!r.started && (s.last_beacon == 0 || (uint32_t)(now - s.last_beacon) > 1999)) {
      s.last_beacon = now ? now : 1;
      knet_set_broadcast(s.fd, 1);
      char beacon[768];
      const int n = lan_lobby_beacon(beacon, r);
      if (n > 0 && port >= 1 && port <= 65535) broadcast_to(s.fd, s.broadcast, port, beacon, (size_t)n);
    }
    receive_all();
    return;
  }
  if (!s.is_guest || !s.live) return;
  if (s.fd < 0 && !lan_open_socket(false, 0)) return;
  const uint32_t now = lan_now();
  // The JOIN is repeated about every 400 ms for as long as the guest stays: it asks for the seat,
  // renews the address the host holds, and makes the host send the key and table again.
  if ((uint32_t)(now - s.last_join) > 399) {
    s.last_join = now;
    send_join();
  }
  receive_all();
}

namespace {

// In an online lobby the ready message carries this player's BIOS and memory-card offers: it is
// sent again when they change, and once a second while the server does not count us ready.
void online_ready_step() {
  LanLobbyState& s = lan();
  const BiosOffer o = lan_own_bios_offer(nullptr);
  const LanMemcardOffer& card = s.memcard_offer;
  const BiosOffer& was = s.ready_bios;
  const LanMemcardOffer& was_card = s.ready_card;
  bool send = !was.present || o.can_openbios != was.can_openbios || o.can_scph1001 != was.can_scph1001 ||
              o.prefer_openbios != was.prefer_openbios;
  // The card offer counts only once it is valid, so an offer not yet made does not trigger a
  // message.
  if (card.valid && (!was_card.valid || card.has_card != was_card.has_card || card.share != was_card.share))
    send = true;
  const uint32_t now = lan_now();
  if (!send && !lobby_own_ready() && (uint32_t)(now - s.ready_sent) > 999) send = true;
  if (!send) return;
  lobby_send_ready(1);
  // What was just sent is remembered, so the next pass compares against it and stays quiet until
  // something changes.
  s.ready_sent = now;
  s.ready_bios = o;
  s.ready_card = card;
}

}  // namespace

int lobby_network_step(void*) {
  LanLobbyState& s = lan();
  // A signed-in account's handle is the name this player shows.
  if (knet_account_state() == kAccountSignedIn) {
    const std::string handle = knet_account_handle();
    const char* shown = lobby_display_name();
    // Set only when it differs, since this runs on every frame.
    if (!handle.empty() && (!shown || handle != shown)) lobby_set_display_name(handle.c_str());
  }
  lobby_pump();
  if (s.browse_fd >= 0) {
    // The poll lists the file's lobby itself when the window closes; the other branch covers a
    // listing still pending without an open search.
    lan_browse_poll();
  } else if (s.list_file_pending) {
    s.list_file_pending = false;
    if (!s.is_host && !s.is_guest) lan_list_file_lobby();
  }
  lan_lobby_loop();
  // Checked after the LAN pass, which may just have ended a guest's membership. The online ready
  // message is for players with no LAN role.
  if (!s.is_host && !s.is_guest && lobby_in_lobby()) online_ready_step();
  return 0;
}
