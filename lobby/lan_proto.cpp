// The texts of the LAN lobby: endpoints, the own player id, BEACON and the browse list, the seat
// table writers and parsers, the JOIN setup tail, chat cleaning and the chat ring.
#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "lobby/lan_internal.h"
#include "lobby/lobby_client.h"
#include "net/knet_chat.h"
#include "net/knet_socket.h"
#include "netplay/netplay_messages.h"

// ---- small helpers -------------------------------------------------------------------------------

int lan_clamp(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }
uint32_t lan_clamp_generation(uint32_t g) { return g == 0 ? 1u : g; }

long lan_read_number(const char* line) {
  if (!line) return 0;
  while (*line == ' ' || *line == '\t') ++line;
  // Digits past ten are ignored: the value stays inside 32 bits whatever the sender wrote.
  bool neg = false;
  if (*line == '-' || *line == '+') neg = *line++ == '-';
  long v = 0;
  for (int digits = 0; *line >= '0' && *line <= '9' && digits < 10; ++line, ++digits) v = v * 10 + (*line - '0');
  return neg ? -v : v;
}

namespace {

uint32_t read_unsigned(const char* line) {
  if (!line) return 0;
  while (*line == ' ' || *line == '\t') ++line;
  uint64_t v = 0;
  for (int digits = 0; *line >= '0' && *line <= '9' && digits < 10; ++line, ++digits) v = v * 10 + (uint64_t)(*line - '0');
  return (uint32_t)v;
}

void copy_cut(char* dst, size_t cap, const char* src) { knet_copy_text(dst, cap, src ? src : ""); }

}  // namespace

char* lan_take_line(char** cursor, bool* ended) {
  if (ended) *ended = false;
  if (!cursor || !*cursor || !**cursor) return nullptr;
  char* line = *cursor;
  char* nl = std::strchr(line, '\n');
  if (nl) {
    *nl = 0;
    *cursor = nl + 1;
    if (ended) *ended = true;
  } else {
    *cursor = line + std::strlen(line);
  }
  return line;
}

int parse_endpoint_port(const char* endpoint) {
  if (!endpoint) return kLanFirstPort;
  const char* colon = std::strrchr(endpoint, ':');
  if (!colon) return kLanFirstPort;
  const long v = lan_read_number(colon + 1);
  return v >= 1 && v <= 65535 ? (int)v : kLanFirstPort;
}

bool endpoint_host_part(const char* endpoint, char out[64]) {
  if (!endpoint || !out) return false;
  const char* colon = std::strrchr(endpoint, ':');
  if (!colon) return false;
  const size_t n = (size_t)(colon - endpoint);
  if (n < 1 || n > 63) return false;
  std::memcpy(out, endpoint, n);
  out[n] = 0;
  return true;
}

bool lan_endpoint_address(const char* endpoint, sockaddr_in* out) {
  char host[64];
  uint32_t addr = 0;
  if (!endpoint_host_part(endpoint, host) || !knet_parse_dotted_ipv4(host, &addr)) return false;
  std::memset(out, 0, sizeof *out);
  out->sin_family = AF_INET;
  out->sin_addr.s_addr = htonl(addr);
  out->sin_port = htons((uint16_t)parse_endpoint_port(endpoint));
  return true;
}

std::string lan_display_name_or(const char* fallback) {
  const LanLobbyState& s = lan();
  if (!s.display_name.empty()) return s.display_name;
  const char* name = lobby_display_name();
  return name && *name ? name : fallback;
}

// ---- identity ------------------------------------------------------------------------------------

const char* lan_player_id() {
  LanLobbyState& s = lan();
  if (!s.own_id.empty()) return s.own_id.c_str();
  const char* account = lobby_client_identity().player_id;
  if (account[0]) {
    s.own_id.assign(account, strnlen(account, sizeof lobby_client_identity().player_id));
    return s.own_id.c_str();
  }
  uint8_t b[16];
  bool random = false;
  const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    random = read(fd, b, sizeof b) == (ssize_t)sizeof b;
    close(fd);
  }
  if (!random) {
    uint64_t x = (uint64_t)knet_now_ms() ^
                 ((uint64_t)std::chrono::system_clock::now().time_since_epoch().count() << 17) ^
                 ((uint64_t)(uintptr_t)&s.own_id << 32);
    for (uint8_t& v : b) {
      x = x * 6364136223846793005ull + 1;
      v = (uint8_t)(x >> 56);
    }
  }
  char text[40];
  std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  s.own_id = text;
  return s.own_id.c_str();
}

void lan_quib1_id(uint32_t addr_host, uint16_t port_host, char out[48]) {
  std::snprintf(out, 48, "quib1-%08x-%04x", addr_host, (unsigned)port_host);
}

// ---- BEACON and the browse list ------------------------------------------------------------------

int lan_lobby_beacon(char out[768], const LanLobbyRecord& r) {
  const LobbyRules& rules = lobby_rules();
  const int seats = r.seat_count < 2 ? 2 : r.seat_count;
  int players = 0;
  for (int i = 0; i < r.seat_count && i < kLanMaxSeats; ++i) players += r.seat_names[i].empty() ? 0 : 1;
  const int n = std::snprintf(out, 768, "QUIB1 BEACON\n%s\n%s\n%s\n%d\n%d\n%d\n%u\n%d\n%d\n%d\n",
                              r.lobby_name.empty() ? "LAN Lobby" : r.lobby_name.c_str(),
                              r.system_name.empty() ? "PSX" : r.system_name.c_str(), r.host_endpoint.c_str(), players,
                              seats, r.password.empty() ? 0 : 1, lan_clamp_generation(r.start_generation),
                              lan_clamp(rules.input_delay, 2, 20), lan_clamp(rules.input_prediction, 2, 16),
                              rules.rollback ? 1 : 0);
  if (n < 0) return 0;
  return n < 768 ? n : 767;
}

bool lan_read_beacon(const char* data, size_t size, const sockaddr_in& source, uint32_t now, LanLobbyListing* out) {
  static const char kTag[] = "QUIB1 BEACON\n";
  if (!data || !out || size < sizeof kTag - 1 || std::memcmp(data, kTag, sizeof kTag - 1) != 0) return false;
  char buf[1024];
  const size_t n = size < sizeof buf - 1 ? size : sizeof buf - 1;
  std::memcpy(buf, data, n);
  buf[n] = 0;
  char* cursor = buf + sizeof kTag - 1;
  char* line[10] = {};
  bool ended = false;
  for (int i = 0; i < 6; ++i) {
    line[i] = lan_take_line(&cursor, &ended);
    if (!line[i] || !ended) return false;
  }
  // Line 7 is whatever follows; each later line only when the one before it ended.
  line[6] = lan_take_line(&cursor, &ended);
  if (!line[6]) line[6] = cursor;
  for (int i = 7; i < 10 && ended; ++i) {
    line[i] = lan_take_line(&cursor, &ended);
    if (!line[i]) line[i] = cursor;  // read but empty
  }
  LanLobbyListing l{};
  char addr[INET_ADDRSTRLEN];
  if (inet_ntop(AF_INET, &source.sin_addr, addr, sizeof addr))
    std::snprintf(l.endpoint, sizeof l.endpoint, "%s:%d", addr, parse_endpoint_port(line[2]));
  else
    copy_cut(l.endpoint, sizeof l.endpoint, line[2]);
  if (!l.endpoint[0]) return false;
  copy_cut(l.name, sizeof l.name, line[0]);
  copy_cut(l.system, sizeof l.system, line[1]);
  l.players = (int32_t)lan_read_number(line[3]);
  l.seat_count = lan_clamp((int)lan_read_number(line[4]), 2, kLanMaxSeats);
  l.has_password = lan_read_number(line[5]) != 0;
  l.answer_ms = (int32_t)(now - lan().browse_start);
  l.start_generation = lan_clamp_generation(read_unsigned(line[6]));
  l.input_delay = line[7] ? lan_clamp((int)lan_read_number(line[7]), 2, 20) : 6;
  l.input_prediction = line[8] ? lan_clamp((int)lan_read_number(line[8]), 2, 16) : 10;
  l.rollback = line[9] ? lan_read_number(line[9]) != 0 : 1;
  l.last_seen = now;
  *out = l;
  return true;
}

void lan_add_discovered_lobby(const LanLobbyListing& l) {
  LanLobbyState& s = lan();
  if (s.browse_count < kLanBrowseEntries) {
    s.browse[s.browse_count++] = l;
    return;
  }
  int oldest = 0;
  for (int i = 1; i < kLanBrowseEntries; ++i)
    if (s.browse[i].last_seen < s.browse[oldest].last_seen) oldest = i;
  s.browse[oldest] = l;
}

void lan_note_listing(const LanLobbyListing& l) {
  LanLobbyState& s = lan();
  for (int i = 0; i < s.browse_count; ++i) {
    if (std::strcmp(s.browse[i].endpoint, l.endpoint) == 0) {
      s.browse[i] = l;
      return;
    }
  }
  lan_add_discovered_lobby(l);
}

void lan_prune_listings(uint32_t now) {
  LanLobbyState& s = lan();
  int kept = 0;
  for (int i = 0; i < s.browse_count; ++i)
    if ((uint32_t)(now - s.browse[i].last_seen) <= 8000) s.browse[kept++] = s.browse[i];
  s.browse_count = kept;
}

int lan_browse_count() { return lan().browse_count; }
const LanLobbyListing* lan_browse_entry(int index) {
  const LanLobbyState& s = lan();
  return index >= 0 && index < s.browse_count ? &s.browse[index] : nullptr;
}

// ---- seat tables ---------------------------------------------------------------------------------

namespace {

// The four head lines of QUIB2 and QUIB3; false (record untouched) when one lacks its "\n".
bool read_head(char** cursor, LanLobbyRecord* r) {
  char* line[4];
  bool ended = false;
  for (char*& l : line) {
    l = lan_take_line(cursor, &ended);
    if (!l || !ended) return false;
  }
  r->seat_count = lan_clamp((int)lan_read_number(line[0]), 2, kLanMaxSeats);
  r->started = lan_read_number(line[2]) != 0;
  const long host = lan_read_number(line[1]);
  r->host_seat = host >= 0 && host < r->seat_count ? (int32_t)host : 0;
  r->start_generation = lan_clamp_generation(read_unsigned(line[3]));
  for (int i = 0; i < kLanMaxSeats; ++i) {
    r->seat_names[i].clear();
    r->seat_ids[i].clear();
  }
  return true;
}

}  // namespace

int lan_parse_update(char* body, LanLobbyRecord* r) {
  if (!body || !r) return -1;
  char* cursor = body;
  if (!read_head(&cursor, r)) return -1;
  bool ended = false;
  for (int i = 0; i < r->seat_count; ++i) {
    char* name = lan_take_line(&cursor, &ended);
    if (!name) break;
    r->seat_names[i] = name;
  }
  lan_lobby_normalize(r);
  return 0;
}

int lan_parse_update_ext(char* body, LanLobbyRecord* r) {
  if (!body || !r) return -1;
  char* cursor = body;
  if (!read_head(&cursor, r)) return -1;
  bool ended = false;
  for (int i = 0; i < r->seat_count; ++i) {
    char* id = lan_take_line(&cursor, &ended);
    if (!id || !ended) return -1;
    r->seat_ids[i] = id;
    char* name = lan_take_line(&cursor, &ended);
    if (name) r->seat_names[i] = name;
  }
  lan_lobby_normalize(r);
  return 0;
}

void lan_write_updates(const LanLobbyRecord& src, std::string* q3, std::string* q4, std::string* q5) {
  LanLobbyRecord r = src;
  lan_lobby_normalize(&r);
  const LanLobbyState& s = lan();
  const int started = r.started ? 1 : 0;
  const uint32_t gen = lan_clamp_generation(r.start_generation);
  char buf[2304];
  std::snprintf(buf, sizeof buf, "QUIB3 UPDATE\n%d\n%d\n%d\n%u\n", r.seat_count, r.host_seat, started, gen);
  *q3 = buf;
  std::snprintf(buf, sizeof buf, "QUIB4 UPDATE\n%d\n%d\n%d\n%u\n", r.seat_count, r.host_seat, started, gen);
  *q4 = buf;
  std::snprintf(buf, sizeof buf, "QUIB5 UPDATE\n%d\n%d\n%d\n%u\n%d\n", r.seat_count, r.host_seat, started, gen,
                s.rules.guest_memcard ? 1 : 0);
  *q5 = buf;
  // Each text has a fixed size (1536, 2048, 2304 bytes); seats stop once it has reached its mark.
  const auto append = [](std::string* t, size_t cap, size_t mark, const char* seat) {
    if (t->size() >= mark) return;
    std::string next = *t + seat;
    if (next.size() > cap - 1) next.resize(cap - 1);
    *t = next;
  };
  for (int i = 0; i < r.seat_count && i < kLanMaxSeats; ++i) {
    const char* id = r.seat_ids[i].c_str();
    const char* name = r.seat_names[i].c_str();
    const LanSeatBios& b = s.seat_bios[i];
    const LanSeatMemcard& m = s.seat_memcard[i];
    std::snprintf(buf, sizeof buf, "%s\n%s\n", id, name);
    append(q3, 1536, 1408, buf);
    std::snprintf(buf, sizeof buf, "%s\n%s\n%d\n%d\n%d\n%d\n", id, name, b.valid ? 1 : 0, b.prefer_openbios ? 1 : 0,
                  b.can_openbios ? 1 : 0, b.can_scph1001 ? 1 : 0);
    append(q4, 2048, 1888, buf);
    std::snprintf(buf, sizeof buf, "%s\n%s\n%d\n%d\n%d\n%d\n%d\n%d\n%d\n", id, name, b.valid ? 1 : 0,
                  b.prefer_openbios ? 1 : 0, b.can_openbios ? 1 : 0, b.can_scph1001 ? 1 : 0, m.valid ? 1 : 0,
                  m.has_card ? 1 : 0, m.share ? 1 : 0);
    append(q5, 2304, 2128, buf);
  }
}

// ---- per-seat BIOS and memory-card records -------------------------------------------------------

void lan_seat_bios_reset(int seat) {
  if (seat < 0 || seat >= kLanMaxSeats) return;
  LanLobbyState& s = lan();
  s.seat_bios[seat] = LanSeatBios{0, 1, 1, 0, 0};
  s.seat_memcard[seat] = LanSeatMemcard{0, 0, 0};
}

bool lan_seat_free(LanLobbyRecord* r, int seat) {
  r->seat_names[seat].clear();
  r->seat_ids[seat].clear();
  lan_seat_bios_reset(seat);
  r->started = false;
  lan_lobby_normalize(r);
  return lan_lobby_save(*r);
}

void lan_seat_bios_set(int seat, int prefer_openbios, int can_openbios, int can_scph1001, uint32_t crc) {
  if (seat < 0 || seat >= kLanMaxSeats) return;
  LanSeatBios& b = lan().seat_bios[seat];
  b.valid = 1;
  b.prefer_openbios = prefer_openbios ? 1 : 0;
  b.can_openbios = can_openbios ? 1 : 0;
  b.can_scph1001 = can_scph1001 ? 1 : 0;
  b.retail_crc = can_scph1001 ? crc : 0;
  if (!b.can_openbios && !b.can_scph1001) b.can_openbios = 1;
}

namespace {

// A number line directly followed by "\n" (or, when allowed, the end of the text): its end.
const char* number_line(const char* p, bool end_ok) {
  if (!p || !*p || *p == '\n') return nullptr;
  const char* q = p;
  while (*q == ' ' || *q == '\t') ++q;
  if (*q == '-' || *q == '+') ++q;
  if (*q < '0' || *q > '9') return nullptr;
  while (*q >= '0' && *q <= '9') ++q;
  if (*q == '\n') return q + 1;
  if (!*q && end_ok) return q;
  return nullptr;
}

}  // namespace

void lan_apply_join_tail(int seat, const char* tail) {
  if (seat < 0 || seat >= kLanMaxSeats) return;
  LanLobbyState& s = lan();
  const char* lines[6] = {};
  size_t lens[6] = {};
  bool has_nl[6] = {};
  const char* p = tail ? tail : "";
  for (int i = 0; i < 6; ++i) {
    if (!*p) break;
    const char* nl = std::strchr(p, '\n');
    lines[i] = p;
    lens[i] = nl ? (size_t)(nl - p) : std::strlen(p);
    has_nl[i] = nl != nullptr;
    p = nl ? nl + 1 : p + lens[i];
  }
  // Memory-card offer: lines 7 and 8 of the JOIN (3 and 4 of the tail).
  LanSeatMemcard card{0, 0, 0};
  if (lines[3] && number_line(lines[3], false) && lines[4] && number_line(lines[4], true)) {
    card = LanSeatMemcard{1, lan_read_number(lines[3]) != 0, lan_read_number(lines[4]) != 0};
  }
  // The crc: at most the first 15 characters of line 9.
  uint32_t crc = 0;
  if (lines[5]) {
    char text[16];
    const size_t n = lens[5] < 15 ? lens[5] : 15;
    std::memcpy(text, lines[5], n);
    text[n] = 0;
    crc = parse_hex32(text);
  }
  const bool bios_ok = lines[0] && lines[1] && lines[2] && lens[0] && lens[1] && lens[2] && has_nl[0] &&
                       ((lens[0] == 8 && !std::strncmp(lines[0], "openbios", 8)) ||
                        (lens[0] == 8 && !std::strncmp(lines[0], "scph1001", 8)));
  if (bios_ok) {
    lan_seat_bios_set(seat, !std::strncmp(lines[0], "openbios", 8), lan_read_number(lines[1]) != 0,
                      lan_read_number(lines[2]) != 0, crc);
  } else {
    s.seat_bios[seat] = LanSeatBios{0, 1, 1, 0, 0};
  }
  s.seat_memcard[seat] = card;
}

void lan_join_setup_tail(char* text, int* length) {
  if (!text || !length || *length < 0 || *length >= 448) return;
  const BiosOffer o = lan_own_bios_offer(nullptr);
  const LanMemcardOffer& card = lan().memcard_offer;
  int n = o.present ? std::snprintf(text + *length, (size_t)(448 - *length), "%s\n%d\n%d\n",
                                    o.prefer_openbios ? "openbios" : "scph1001", o.can_openbios ? 1 : 0,
                                    o.can_scph1001 ? 1 : 0)
                    : std::snprintf(text + *length, (size_t)(448 - *length), "openbios\n1\n0\n");
  if (n > 0) *length = *length + n < 447 ? *length + n : 447;
  if (*length >= 1 && *length <= 447) {
    n = std::snprintf(text + *length, (size_t)(448 - *length), "%d\n%d\n", card.has_card ? 1 : 0, card.share ? 1 : 0);
    if (n > 0) *length = *length + 4 < 447 ? *length + 4 : 447;
  }
  if (*length >= 1 && *length <= 447) {
    char crc[16] = "";
    if (o.present && o.can_scph1001) format_crc32_hex(o.retail_crc, crc, sizeof crc);
    n = std::snprintf(text + *length, (size_t)(448 - *length), "%s\n", crc);
    if (n > 0) *length = *length + n < 447 ? *length + n : 447;
  }
}

// ---- chat ----------------------------------------------------------------------------------------

size_t lan_chat_clean(const char* text, char out[256]) {
  size_t n = 0;
  for (size_t i = 0; text && text[i] && i < 255; ++i) {
    const unsigned char c = (unsigned char)text[i];
    if (c == '\n' || c == '\r') out[n++] = ' ';
    else if (c >= 0x20) out[n++] = (char)c;
  }
  out[n] = 0;
  return n;
}

void lan_chat_append(const char* sender_id, const char* sender_name, const char* text, int kind) {
  LanChatRing& ring = lan().chat;
  LanChatLine* line;
  if (ring.count == kLanChatLines) {
    ++ring.first_seq;
    line = &ring.lines[ring.start];
    ring.start = (ring.start + 1) % kLanChatLines;
  } else {
    line = &ring.lines[(ring.start + ring.count) % kLanChatLines];
    ++ring.count;
  }
  std::memset(line, 0, sizeof *line);
  copy_cut(line->sender_id, sizeof line->sender_id, sender_id);
  copy_cut(line->sender_name, sizeof line->sender_name, sender_name);
  copy_cut(line->text, sizeof line->text, text);
  if (kind == 0) knet_chat_mask(line->text, sizeof line->text);
  line->kind = kind;
  ++ring.total;
}

int lan_chat_count() { return lan().chat.count; }

bool lan_chat_line(int k, LanChatLine* out, uint32_t* seq) {
  const LanChatRing& ring = lan().chat;
  if (k < 0 || k >= ring.count) return false;
  if (out) *out = ring.lines[(ring.start + k) % kLanChatLines];
  if (seq) *seq = ring.first_seq + (uint32_t)k;
  return true;
}

void lan_chat_reset() {
  LanChatRing& ring = lan().chat;
  ring.start = 0;
  ring.count = 0;
  ring.first_seq = ring.total + 1;
}

// ---- answer limits -------------------------------------------------------------------------------

bool lan_answer_allowed(uint32_t addr_host, uint32_t now) {
  LanAnswerLimiter& l = lan().limiter;
  if (l.used == 0 || (uint32_t)(now - l.window_start) >= 1000) {
    l.window_start = now;
    l.used = 0;
  }
  for (int i = 0; i < l.used; ++i) {
    if (l.addr[i] != addr_host) continue;
    if (l.count[i] >= kLanAnswersPerSecond) return false;
    ++l.count[i];
    return true;
  }
  // A flood from many sources gets no answers once the table is full for this second.
  if (l.used >= kLanAnswerSources) return false;
  l.addr[l.used] = addr_host;
  l.count[l.used] = 1;
  ++l.used;
  return true;
}
