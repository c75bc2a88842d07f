#include "tools/lobbyd/lobbyd.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "lobby/lobby_json.h"
#include "net/knet_chat.h"

namespace {

constexpr size_t kMaxRequest = 8192;
constexpr size_t kMaxBuffered = 1u << 20;

std::string b64(const uint8_t* in, size_t n) {
  std::vector<char> out(4 * ((n + 2) / 3) + 1);
  lobby_base64(in, n, out.data());
  return out.data();
}

std::string esc(std::string_view s) {
  std::string in(s);
  std::vector<char> buf(in.size() * 2 + 2);
  json_escape(in.c_str(), buf.data(), buf.size());
  return buf.data();
}

std::string q(std::string_view s) { return "\"" + esc(s) + "\""; }

const char* flag(bool v) { return v ? "true" : "false"; }

// A text field of a request: at most limit bytes, else empty.
std::string field(const LobbyJson& doc, const LobbyJsonNode* o, const char* key, size_t limit) {
  const std::string_view v = doc.str(doc.get(o, key));
  return v.size() <= limit ? std::string(v) : std::string();
}

std::string frame(const std::string& text) {
  std::string f;
  f += (char)0x81;
  if (text.size() < 126) {
    f += (char)text.size();
  } else {
    f += (char)126;
    f += (char)(text.size() >> 8);
    f += (char)(text.size() & 0xFF);
  }
  return f + text;
}

std::string hex(const uint8_t* d, size_t n) {
  static const char* h = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += h[d[i] >> 4];
    out += h[d[i] & 15];
  }
  return out;
}

std::string random_hex(size_t bytes) {
  std::vector<uint8_t> b(bytes);
  if (RAND_bytes(b.data(), (int)bytes) != 1) return "";
  return hex(b.data(), bytes);
}

bool same_text(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= (unsigned char)a[i] ^ (unsigned char)b[i];
  return diff == 0;
}

}  // namespace

struct Lobbyd::Client {
  int fd = -1;
  bool upgraded = false;
  bool closing = false;  // an HTTP answer is on its way; the connection ends after it
  std::string account;   // the player id its hello's session proved
  bool test = false;
  std::string in, out;
  std::vector<std::string> sent;
  std::string player_id, display_name, game_name, peer_ip;
  int room = -1;
  int slot = -1;
  bool ready = false;
  std::string bios_offer, memcard_offer;  // the offers as sent (checked objects)
  std::string bind;
  int swap_with = -1;  // the client whose seat this one asked for, until it answers
};

struct Lobbyd::Room {
  std::string id, name, game, version, password, caps, host_endpoint;
  int max_slots = 2;
  bool allow_spectators = false;
  int host = -1;
  int seats[8];
  int spectators[4];
  int session_id = 1;
};

// The endpoint of the first seated member other than the host (seats can be exchanged, so the
// host need not sit in the first).
std::string Lobbyd::guest_bind(const Room& r) const {
  for (int i = 0; i < r.max_slots; ++i)
    if (r.seats[i] >= 0 && r.seats[i] != r.host) return clients_[r.seats[i]]->bind;
  return "";
}

Lobbyd::Lobbyd(const LobbydConfig& config) : config_(config) {}

Lobbyd::~Lobbyd() {
  for (Client* c : clients_) {
    if (c && c->fd >= 0) close(c->fd);
    delete c;
  }
  for (Room* r : rooms_) delete r;
  if (listen_fd_ >= 0) close(listen_fd_);
}

bool Lobbyd::start() {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return false;
  const int one = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(config_.port);
  if (inet_pton(AF_INET, config_.bind.c_str(), &a.sin_addr) != 1 || bind(listen_fd_, (sockaddr*)&a, sizeof a) != 0 ||
      listen(listen_fd_, 16) != 0)
    return false;
  socklen_t len = sizeof a;
  getsockname(listen_fd_, (sockaddr*)&a, &len);
  port_ = ntohs(a.sin_port);
  return true;
}

int Lobbyd::add_client_for_tests(const char* peer_ip) {
  if ((int)clients_.size() >= kMaxClients) return -1;
  Client* c = new Client();
  c->test = true;
  c->upgraded = true;
  c->peer_ip = peer_ip ? peer_ip : "127.0.0.1";
  c->player_id = "p" + std::to_string(next_id_++);
  clients_.push_back(c);
  const int i = (int)clients_.size() - 1;
  send(i, "{\"op\":\"welcome\",\"player_id\":" + q(c->player_id) + "}");
  return i;
}

std::vector<std::string> Lobbyd::take_sent(int client) {
  std::vector<std::string> out;
  if (client < 0 || client >= (int)clients_.size() || !clients_[client]) return out;
  out.swap(clients_[client]->sent);
  return out;
}

void Lobbyd::send(int client, const std::string& text) {
  if (client < 0 || client >= (int)clients_.size() || !clients_[client] || text.size() > 0xFFFF) return;
  Client* c = clients_[client];
  if (c->test) {
    c->sent.push_back(text);
    return;
  }
  if (c->out.size() > kMaxBuffered) return drop(client);
  c->out += frame(text);
}

void Lobbyd::error(int client, const char* code) { send(client, std::string("{\"op\":\"error\",\"code\":") + q(code) + "}"); }

void Lobbyd::drop(int client) {
  Client* c = clients_[client];
  if (!c) return;
  leave_room(client);
  if (c->fd >= 0) close(c->fd);
  delete c;
  clients_[client] = nullptr;
}

std::string Lobbyd::room_slots(int room) const {
  const Room* r = rooms_[room];
  std::string s = "\"slots\":[";
  bool first = true;
  for (int i = 0; i < r->max_slots; ++i) {
    const int ci = r->seats[i];
    if (ci < 0) continue;
    const Client* c = clients_[ci];
    s += std::string(first ? "" : ",") + "{\"slot\":" + std::to_string(i) + ",\"player_id\":" + q(c->player_id) +
         ",\"display_name\":" + q(c->display_name) + ",\"ready\":" + flag(c->ready);
    if (!c->bios_offer.empty()) s += ",\"bios_offer\":" + c->bios_offer;
    if (!c->memcard_offer.empty()) s += ",\"memcard_offer\":" + c->memcard_offer;
    s += "}";
    first = false;
  }
  s += "],\"spectators\":[";
  first = true;
  for (int i = 0; i < 4; ++i) {
    const int ci = r->spectators[i];
    if (ci < 0) continue;
    s += std::string(first ? "" : ",") + "{\"slot\":" + std::to_string(64 + i) + ",\"player_id\":" +
         q(clients_[ci]->player_id) + ",\"display_name\":" + q(clients_[ci]->display_name) + "}";
    first = false;
  }
  return s + "]";
}

void Lobbyd::room_update(int room) {
  const Room* r = rooms_[room];
  int seated = 0, ready = 0;
  for (int i = 0; i < r->max_slots; ++i)
    if (r->seats[i] >= 0) {
      ++seated;
      ready += clients_[r->seats[i]]->ready;
    }
  const std::string guest = guest_bind(*r);
  const std::string text = "{\"op\":\"lobby_update\",\"lobby_id\":" + q(r->id) + ",\"host_player_id\":" +
                           q(clients_[r->host]->player_id) + ",\"host_endpoint\":" + q(r->host_endpoint) +
                           ",\"guest_endpoint\":" + q(guest) + ",\"player_count\":" + std::to_string(seated) +
                           ",\"max_slots\":" + std::to_string(r->max_slots) + ",\"session_id\":" +
                           std::to_string(r->session_id) + ",\"all_ready\":" + flag(seated > 1 && ready == seated) +
                           ",\"allow_spectators\":" + flag(r->allow_spectators) + ",\"spectator_slot_base\":64," +
                           room_slots(room) + (r->caps.empty() ? "" : ",\"match_caps\":" + r->caps) + "}";
  for (int i = 0; i < (int)clients_.size(); ++i)
    if (clients_[i] && clients_[i]->room == room) send(i, text);
}

std::string Lobbyd::lobby_list(int client) const {
  const Client* me = clients_[client];
  std::string s = "{\"op\":\"lobby_list\",\"players\":[";
  bool first = true;
  for (const Client* c : clients_) {
    if (!c || c->display_name.empty()) continue;
    const Room* in = c->room >= 0 ? rooms_[c->room] : nullptr;
    s += std::string(first ? "" : ",") + "{\"display_name\":" + q(c->display_name) + ",\"game_name\":" +
         q(c->game_name) + ",\"hosting\":" + flag(in && in->host >= 0 && clients_[in->host] == c) +
         ",\"lobby_id\":" + q(in ? in->id : "") + ",\"lobby_name\":" + q(in ? in->name : "") +
         ",\"tag\":" + q(c->player_id) + ",\"account\":" + q(c->account) + "}";
    first = false;
  }
  s += "],\"lobbies\":[";
  first = true;
  for (const Room* r : rooms_) {
    if (!r || (!me->game_name.empty() && r->game != me->game_name)) continue;
    int seated = 0;
    for (int i = 0; i < r->max_slots; ++i) seated += r->seats[i] >= 0;
    s += std::string(first ? "" : ",") + "{\"lobby_id\":" + q(r->id) + ",\"name\":" + q(r->name) +
         ",\"game_name\":" + q(r->game) + ",\"game_version\":" + q(r->version) + ",\"player_count\":" +
         std::to_string(seated) + ",\"max_slots\":" + std::to_string(r->max_slots) + ",\"has_password\":" +
         flag(!r->password.empty()) + ",\"host_endpoint\":" + q(r->host_endpoint) + "}";
    first = false;
  }
  return s + "]}";
}

void Lobbyd::leave_room(int client) {
  Client* c = clients_[client];
  if (!c || c->room < 0) return;
  const int room = c->room;
  Room* r = rooms_[room];
  c->room = -1;
  c->ready = false;
  if (r->host == client) {
    for (int i = 0; i < (int)clients_.size(); ++i)
      if (clients_[i] && clients_[i]->room == room) {
        clients_[i]->room = -1;
        clients_[i]->ready = false;
        send(i, "{\"op\":\"lobby_closed\"}");
      }
    delete r;
    rooms_[room] = nullptr;
    return;
  }
  for (int& s : r->seats)
    if (s == client) s = -1;
  for (int& s : r->spectators)
    if (s == client) s = -1;
  // A seat question to or from the leaver ends unanswered: the asker hears a refusal.
  for (int i = 0; i < (int)clients_.size(); ++i)
    if (clients_[i] && clients_[i]->room == room && clients_[i]->swap_with == client) {
      clients_[i]->swap_with = -1;
      send(i, "{\"op\":\"seat_swap_result\",\"accept\":false}");
    }
  c->swap_with = -1;
  room_update(room);
}

int* Lobbyd::seat_ref(int room, int slot) {
  Room* r = rooms_[room];
  if (slot >= 0 && slot < r->max_slots) return &r->seats[slot];
  if (r->allow_spectators && slot >= 64 && slot < 68) return &r->spectators[slot - 64];
  return nullptr;
}

void Lobbyd::handle(int ci, const char* text) {
  if (ci < 0 || ci >= (int)clients_.size() || !clients_[ci]) return;
  Client* c = clients_[ci];
  LobbyJson doc;
  if (!text || !doc.parse(text) || doc.root()->type != kJsonObject) return error(ci, "bad_request");
  const LobbyJsonNode* m = doc.root();
  const std::string op = field(doc, m, "op", 31);
  Room* r = c->room >= 0 ? rooms_[c->room] : nullptr;
  if (op == "hello") {
    c->display_name = field(doc, m, "display_name", 63);
    c->game_name = field(doc, m, "game_name", 63);
    const std::string session = field(doc, m, "session", 1023);
    c->account.clear();
    for (const Session& se : sessions_)
      if (!session.empty() && same_text(se.token, session)) c->account = se.player_id;
    return;
  }
  if (op == "list") return send(ci, lobby_list(ci));
  if (op == "create" || op == "join") {
    if (r) return error(ci, "already_in_lobby");
    const std::string bind = field(doc, m, op == "create" ? "host_bind" : "guest_bind", 63);
    const std::string name = field(doc, m, "display_name", 63);
    if (!name.empty()) c->display_name = name;
    // The endpoint others reach: the bind's port on the address this client connected from.
    const size_t colon = bind.rfind(':');
    const std::string port = colon == std::string::npos ? "7777" : bind.substr(colon + 1);
    c->bind = c->peer_ip + ":" + port;
    if (op == "create") {
      int free_room = -1;
      for (int i = 0; i < (int)rooms_.size() && free_room < 0; ++i)
        if (!rooms_[i]) free_room = i;
      if (free_room < 0 && (int)rooms_.size() >= kMaxRooms) return error(ci, "lobby_limit");
      Room* nr = new Room();
      nr->id = "L" + std::to_string(next_id_++);
      nr->name = field(doc, m, "name", 63);
      nr->game = field(doc, m, "game_name", 63);
      nr->version = field(doc, m, "game_version", 63);
      nr->password = field(doc, m, "password", 127);
      const int slots = doc.integer(m, "max_slots", 2);
      nr->max_slots = slots < 2 ? 2 : slots > 8 ? 8 : slots;
      nr->allow_spectators = doc.boolean(m, "allow_spectators", 0);
      if (const LobbyJsonNode* caps = doc.object(m, "match_caps")) nr->caps = std::string(doc.source(caps));
      for (int& s : nr->seats) s = -1;
      for (int& s : nr->spectators) s = -1;
      nr->seats[0] = ci;
      nr->host = ci;
      nr->host_endpoint = c->bind;
      nr->session_id = (int)(next_id_++ & 0x7FFFFFFF);
      if (free_room < 0) {
        rooms_.push_back(nr);
        free_room = (int)rooms_.size() - 1;
      } else {
        rooms_[free_room] = nr;
      }
      c->room = free_room;
      c->slot = 0;
      c->ready = false;
      send(ci, "{\"op\":\"created\",\"lobby_id\":" + q(nr->id) + ",\"session_id\":" + std::to_string(nr->session_id) +
                   ",\"local_slot\":0,\"host_endpoint\":" + q(nr->host_endpoint) + ",\"max_slots\":" +
                   std::to_string(nr->max_slots) + ",\"host_player_id\":" + q(c->player_id) + "," +
                   room_slots(free_room) + "}");
      return;
    }
    const std::string id = field(doc, m, "lobby_id", 39);
    int room = -1;
    for (int i = 0; i < (int)rooms_.size(); ++i)
      if (rooms_[i] && rooms_[i]->id == id) room = i;
    if (room < 0) return error(ci, "gone");
    Room* jr = rooms_[room];
    if (jr->password != field(doc, m, "password", 127)) return error(ci, "bad_password");
    if (jr->game != field(doc, m, "game_name", 63)) return error(ci, "game_mismatch");
    if (jr->version != field(doc, m, "game_version", 63)) return error(ci, "version_mismatch");
    int slot = -1;
    for (int i = 0; i < jr->max_slots && slot < 0; ++i)
      if (jr->seats[i] < 0) slot = i;
    if (slot < 0) return error(ci, "full");
    jr->seats[slot] = ci;
    c->room = room;
    c->slot = slot;
    c->ready = false;
    int seated = 0;
    for (int i = 0; i < jr->max_slots; ++i) seated += jr->seats[i] >= 0;
    send(ci, "{\"op\":\"joined\",\"lobby_id\":" + q(jr->id) + ",\"session_id\":" + std::to_string(jr->session_id) +
                 ",\"local_slot\":" + std::to_string(slot) + ",\"host_endpoint\":" + q(jr->host_endpoint) +
                 ",\"guest_endpoint\":" + q(c->bind) + ",\"player_count\":" + std::to_string(seated) +
                 ",\"max_slots\":" + std::to_string(jr->max_slots) + ",\"host_player_id\":" +
                 q(clients_[jr->host]->player_id) + "," + room_slots(room) + "}");
    room_update(room);
    return;
  }
  // Seats: a move into a free seat is the member's own; a taken seat is asked of its occupant,
  // and only the occupant's "yes" exchanges the two.
  if (op == "seat_move" || op == "seat_swap_request") {
    if (!r) return error(ci, "not_in_lobby");
    const LobbyJsonNode* to = doc.get(m, op == "seat_move" ? "to_slot" : "target_slot");
    if (!to || to->type != kJsonNumber) return error(ci, "bad_request");
    const int slot = doc.integer(m, op == "seat_move" ? "to_slot" : "target_slot", -1);
    int* target = seat_ref(c->room, slot);
    int* own = seat_ref(c->room, c->slot);
    if (!target || !own || slot == c->slot) return error(ci, "bad_slot");
    if (*target < 0) {
      *target = ci;
      *own = -1;
      c->slot = slot;
      c->ready = false;
      if (op == "seat_swap_request") send(ci, "{\"op\":\"seat_swap_result\",\"accept\":true}");
      return room_update(c->room);
    }
    if (op == "seat_move") return error(ci, "seat_taken");
    if (c->swap_with >= 0) return error(ci, "swap_pending");
    c->swap_with = *target;
    return send(*target, "{\"op\":\"seat_swap_ask\",\"asker_player_id\":" + q(c->player_id) +
                             ",\"asker_name\":" + q(c->display_name) + ",\"from_slot\":" + std::to_string(c->slot) +
                             "}");
  }
  if (op == "seat_swap_answer") {
    if (!r) return error(ci, "not_in_lobby");
    const LobbyJsonNode* accept = doc.get(m, "accept");
    if (!accept || accept->type != kJsonBool) return error(ci, "bad_request");
    const std::string asker_id = field(doc, m, "asker_player_id", 39);
    int asker = -1;
    for (int i = 0; i < (int)clients_.size() && asker < 0; ++i)
      if (clients_[i] && clients_[i]->room == c->room && clients_[i]->swap_with == ci &&
          clients_[i]->player_id == asker_id)
        asker = i;
    if (asker < 0) return error(ci, "no_swap_request");
    Client* a = clients_[asker];
    a->swap_with = -1;
    int* mine = seat_ref(c->room, c->slot);
    int* theirs = seat_ref(c->room, a->slot);
    const bool yes = accept->boolean && mine && theirs;
    if (yes) {
      std::swap(*mine, *theirs);
      std::swap(c->slot, a->slot);
      c->ready = a->ready = false;
    }
    send(asker, std::string("{\"op\":\"seat_swap_result\",\"accept\":") + flag(yes) + "}");
    if (yes) room_update(c->room);
    return;
  }
  if (op == "leave") {
    if (!r) return;
    leave_room(ci);
    return send(ci, "{\"op\":\"left\"}");
  }
  if (op == "set_ready") {
    if (!r) return error(ci, "not_in_lobby");
    const LobbyJsonNode* ready = doc.get(m, "ready");
    if (!ready || ready->type != kJsonBool) return error(ci, "bad_request");
    c->ready = ready->boolean;
    const LobbyJsonNode* b = doc.object(m, "bios_offer");
    c->bios_offer = b && doc.source(b).size() <= 512 ? std::string(doc.source(b)) : "";
    const LobbyJsonNode* mc = doc.object(m, "memcard_offer");
    c->memcard_offer = mc && doc.source(mc).size() <= 256 ? std::string(doc.source(mc)) : "";
    return room_update(c->room);
  }
  if (op == "set_match_caps" || op == "start") {
    if (!r || r->host != ci) return error(ci, "not_host");
    if (const LobbyJsonNode* caps = doc.object(m, "match_caps"))
      r->caps = doc.source(caps).size() <= 6000 ? std::string(doc.source(caps)) : "";
    if (op == "set_match_caps") return room_update(c->room);
    int seated = 0, ready = 0;
    for (int i = 0; i < r->max_slots; ++i)
      if (r->seats[i] >= 0) {
        ++seated;
        ready += clients_[r->seats[i]]->ready;
      }
    if (seated < 2 || ready != seated) return error(ci, "not_ready");
    const std::string guest = guest_bind(*r);
    // A match the host relays: over ICE links when the caps ask for it.
    LobbyJson caps;
    std::string transport = "\"transport\":\"udp\",";
    if (!r->caps.empty() && caps.parse(r->caps.c_str()) && caps.str(caps.get(caps.root(), "relay")) == "host")
      transport = caps.str(caps.get(caps.root(), "relay_via")) == "ice" ? "\"transport\":\"host\",\"relay_via\":\"ice\","
                                                                        : "\"transport\":\"host\",";
    const std::string launch = "{\"op\":\"launch\",\"lobby_id\":" + q(r->id) + ",\"session_id\":" +
                               std::to_string(r->session_id) + ",\"host_endpoint\":" + q(r->host_endpoint) +
                               ",\"guest_endpoint\":" + q(guest) + ",\"player_count\":" + std::to_string(seated) +
                               ",\"max_slots\":" + std::to_string(r->max_slots) + "," + transport +
                               room_slots(c->room) + (r->caps.empty() ? "" : ",\"match_caps\":" + r->caps) + "}";
    for (int i = 0; i < (int)clients_.size(); ++i)
      if (clients_[i] && clients_[i]->room == c->room) send(i, launch);
    return;
  }
  if (op == "chat") {
    if (!r) return error(ci, "not_in_lobby");
    std::string t = field(doc, m, "text", 255);
    if (t.empty()) return error(ci, "bad_request");
    char buf[256];
    std::snprintf(buf, sizeof buf, "%s", t.c_str());
    knet_chat_mask(buf, sizeof buf);
    const std::string mid = "m" + std::to_string(next_id_++);
    const std::string line = "{\"op\":\"chat\",\"text\":" + q(buf) + ",\"from_player_id\":" + q(c->player_id) +
                             ",\"from\":" + q(c->display_name) + ",\"mid\":" + q(mid) + "}";
    for (int i = 0; i < (int)clients_.size(); ++i)
      if (clients_[i] && clients_[i]->room == c->room) send(i, line);
    return;
  }
  // The game-wide chat: every client of the sender's game hears it, the sender too.
  if (op == "server_chat") {
    const std::string t = field(doc, m, "text", 255);
    if (t.empty()) return error(ci, "bad_request");
    char buf[256];
    std::snprintf(buf, sizeof buf, "%s", t.c_str());
    knet_chat_mask(buf, sizeof buf);
    const std::string line = "{\"op\":\"server_chat\",\"text\":" + q(buf) + ",\"from_player_id\":" +
                             q(c->player_id) + ",\"from\":" + q(c->display_name) + ",\"mid\":" +
                             q("m" + std::to_string(next_id_++)) + ",\"from_account\":" + q(c->account) + "}";
    for (int i = 0; i < (int)clients_.size(); ++i)
      if (clients_[i] && !clients_[i]->display_name.empty() && clients_[i]->game_name == c->game_name) send(i, line);
    return;
  }
  if (op == "signal") {
    if (!r) return error(ci, "not_in_lobby");
    const std::string to = field(doc, m, "to_player_id", 39);
    const std::string t = field(doc, m, "text", 4095);
    const std::string out = "{\"op\":\"signal\",\"type\":" + std::to_string(doc.integer(m, "type", 0)) +
                            ",\"flag\":" + std::to_string(doc.integer(m, "flag", 0)) + ",\"text\":" + q(t) +
                            ",\"from_player_id\":" + q(c->player_id) + "}";
    for (int i = 0; i < (int)clients_.size(); ++i)
      if (i != ci && clients_[i] && clients_[i]->room == c->room && (to.empty() || clients_[i]->player_id == to))
        send(i, out);
    return;
  }
  if (op == "get_turn_credentials") {
    if (config_.turn_host.empty() || config_.turn_secret.empty())
      return send(ci, "{\"op\":\"turn_credentials\",\"ok\":false,\"error\":\"no_turn\"}");
    // The shared-secret scheme of TURN REST credentials: user "<expiry>:<player>", password the
    // Base64 HMAC-SHA1 of the user under the secret.
    const std::string user = std::to_string((long long)std::time(nullptr) + config_.turn_ttl) + ":" + c->player_id;
    uint8_t mac[EVP_MAX_MD_SIZE];
    unsigned mac_len = 0;
    HMAC(EVP_sha1(), config_.turn_secret.data(), (int)config_.turn_secret.size(), (const uint8_t*)user.data(),
         user.size(), mac, &mac_len);
    return send(ci, "{\"op\":\"turn_credentials\",\"ok\":true,\"stun_host\":" + q(config_.turn_host) +
                        ",\"stun_port\":" + std::to_string(config_.turn_port) + ",\"turn_host\":" +
                        q(config_.turn_host) + ",\"turn_port\":" + std::to_string(config_.turn_port) +
                        ",\"username\":" + q(user) + ",\"password\":" + q(b64(mac, mac_len)) + ",\"ttl_secs\":" +
                        std::to_string(config_.turn_ttl) + "}");
  }
  if (op == "set_host_endpoint") {
    if (!r || r->host != ci) return error(ci, "not_host");
    const std::string e = field(doc, m, "host_endpoint", 63);
    if (e.empty()) return error(ci, "bad_request");
    r->host_endpoint = e;
    send(ci, "{\"op\":\"host_endpoint_ok\"}");
    return room_update(c->room);
  }
  if (op == "path_report") {
    const std::string path = field(doc, m, "path", 15);
    if (path != "direct" && path != "relay" && path != "fail") return error(ci, "bad_request");
    if (path_reports_.size() < 256) path_reports_.push_back(c->player_id + " " + path);
    return;
  }
  if (op == "set_blocks" || op == "automatch_rtt") return;
  if (op.rfind("automatch_", 0) == 0) return error(ci, "automatch_off");
  error(ci, "bad_request");
}

bool Lobbyd::add_account(const std::string& player_id, const std::string& secret) {
  if (player_id.empty() || player_id.size() > 63 || secret.empty() || accounts_.size() >= 1024) return false;
  uint8_t d[SHA256_DIGEST_LENGTH];
  SHA256((const uint8_t*)secret.data(), secret.size(), d);
  accounts_.push_back({player_id, hex(d, sizeof d), player_id});
  return true;
}

std::string Lobbyd::signed_in_as(int client) const {
  return client >= 0 && client < (int)clients_.size() && clients_[client] ? clients_[client]->account : "";
}

// The account whose proof over one of its single-use nonces is right (the nonce is used up).
const Lobbyd::Account* Lobbyd::proven(const LobbyJson& doc, const LobbyJsonNode* m) {
  const std::string id = field(doc, m, "player_id", 63), nonce = field(doc, m, "nonce", 127),
                    proof = field(doc, m, "proof", 64);
  const int64_t now = (int64_t)std::time(nullptr);
  bool fresh = false;
  for (size_t i = 0; i < nonces_.size(); ++i)
    if (nonces_[i].player_id == id && same_text(nonces_[i].value, nonce) && nonces_[i].expires >= now) {
      nonces_.erase(nonces_.begin() + (long)i);
      fresh = true;
      break;
    }
  if (!fresh || nonce.empty()) return nullptr;
  for (const Account& a : accounts_) {
    if (a.player_id != id) continue;
    uint8_t mac[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    HMAC(EVP_sha256(), a.key.data(), (int)a.key.size(), (const uint8_t*)nonce.data(), nonce.size(), mac, &len);
    return same_text(hex(mac, len), proof) ? &a : nullptr;
  }
  return nullptr;
}

int Lobbyd::http(const std::string& path, const char* body, std::string* answer) {
  answer->clear();
  LobbyJson doc;
  if (!body || !doc.parse(body) || doc.root()->type != kJsonObject) {
    *answer = "{\"error\":\"bad_request\"}";
    return 400;
  }
  const LobbyJsonNode* m = doc.root();
  if (path == "/auth/challenge") {
    const std::string id = field(doc, m, "player_id", 63);
    bool known = false;
    for (const Account& a : accounts_) known = known || a.player_id == id;
    if (!known) return *answer = "{\"error\":\"unknown\"}", 404;
    if (nonces_.size() >= 256) nonces_.erase(nonces_.begin());
    nonces_.push_back({id, random_hex(16), (int64_t)std::time(nullptr) + 60});
    *answer = "{\"nonce\":" + q(nonces_.back().value) + "}";
    return 200;
  }
  if (path == "/auth/session" || path == "/auth/handle" || path == "/auth/secret/revoke") {
    const Account* a = proven(doc, m);
    if (!a) return *answer = "{\"error\":\"bad_proof\"}", 401;
    if (path == "/auth/session") {
      if (sessions_.size() >= 1024) sessions_.erase(sessions_.begin());
      sessions_.push_back({random_hex(24), a->player_id});
      *answer = "{\"session\":" + q(sessions_.back().token) + ",\"handle\":" + q(a->handle) + ",\"discord_username\":\"\"}";
      return 200;
    }
    if (path == "/auth/handle") {
      const std::string handle = field(doc, m, "handle", 32);
      bool ok = !handle.empty();
      for (char ch : handle) ok = ok && (std::isalnum((unsigned char)ch) || ch == '_' || ch == '-');
      if (!ok) return *answer = "{\"error\":\"bad_handle\"}", 400;
      const_cast<Account*>(a)->handle = handle;
      *answer = "{\"handle\":" + q(handle) + "}";
      return 200;
    }
    const std::string id = a->player_id;
    for (size_t i = 0; i < accounts_.size(); ++i)
      if (accounts_[i].player_id == id) accounts_.erase(accounts_.begin() + (long)i);
    *answer = "{}";
    return 200;
  }
  if (path == "/auth/browser/start") return *answer = "{\"error\":\"no_browser_sign_in\"}", 503;
  *answer = "{\"error\":\"not_found\"}";
  return 404;
}

void Lobbyd::read_socket(int ci) {
  Client* c = clients_[ci];
  char buf[16384];
  for (;;) {
    const ssize_t n = recv(c->fd, buf, sizeof buf, 0);
    if (n == 0) return drop(ci);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      if (errno == EINTR) continue;
      return drop(ci);
    }
    c->in.append(buf, (size_t)n);
    if (c->in.size() > kMaxBuffered) return drop(ci);
  }
  if (!c->upgraded) {
    const size_t end = c->in.find("\r\n\r\n");
    if (end == std::string::npos) {
      if (c->in.size() > kMaxRequest) drop(ci);
      return;
    }
    const std::string req = c->in.substr(0, end + 2);
    if (req.rfind("POST ", 0) == 0) {
      // An account request: the body after the header, Content-Length bytes of it.
      size_t length = 0;
      const size_t cl = req.find("\r\nContent-Length:");
      if (cl != std::string::npos) length = (size_t)std::strtoul(req.c_str() + cl + 17, nullptr, 10);
      if (length > 4096) return drop(ci);
      if (c->in.size() < end + 4 + length) return;
      const std::string body = c->in.substr(end + 4, length);
      const std::string path = req.substr(5, req.find(' ', 5) - 5);
      std::string answer;
      const int status = http(path, body.c_str(), &answer);
      const char* reason = status == 200 ? "OK" : status == 401 ? "Unauthorized" : status == 400 ? "Bad Request"
                         : status == 503 ? "Service Unavailable" : "Not Found";
      c->out = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Type: application/json\r\n"
               "Content-Length: " + std::to_string(answer.size()) + "\r\nConnection: close\r\n\r\n" + answer;
      c->in.clear();
      c->closing = true;
      return;
    }
    c->in.erase(0, end + 4);
    std::string key;
    for (size_t at = req.find("\r\n"); at != std::string::npos && at + 2 < req.size();) {
      const size_t eol = req.find("\r\n", at + 2);
      const std::string line = req.substr(at + 2, eol - at - 2);
      if (strncasecmp(line.c_str(), "Sec-WebSocket-Key:", 18) == 0) {
        key = line.substr(18);
        while (!key.empty() && key.front() == ' ') key.erase(0, 1);
      }
      at = eol;
    }
    if (req.rfind("GET ", 0) != 0 || key.empty() || key.size() > 64) {
      c->out = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
      ::send(c->fd, c->out.data(), c->out.size(), MSG_NOSIGNAL);
      return drop(ci);
    }
    const std::string s = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    uint8_t d[SHA_DIGEST_LENGTH];
    SHA1((const uint8_t*)s.data(), s.size(), d);
    c->out += "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
              b64(d, sizeof d) + "\r\n\r\n";
    c->upgraded = true;
    send(ci, "{\"op\":\"welcome\",\"player_id\":" + q(c->player_id) + "}");
  }
  while (clients_[ci] && c->in.size() >= 2) {
    const uint8_t b0 = (uint8_t)c->in[0], b1 = (uint8_t)c->in[1];
    size_t len = b1 & 0x7F, h = 2;
    if (!(b1 & 0x80) || len == 127) return drop(ci);  // client frames are masked, 16-bit at most
    if (len == 126) {
      if (c->in.size() < 4) return;
      len = (size_t)(uint8_t)c->in[2] << 8 | (uint8_t)c->in[3];
      h = 4;
    }
    if (c->in.size() < h + 4 + len) return;
    std::string payload = c->in.substr(h + 4, len);
    for (size_t i = 0; i < len; ++i) payload[i] ^= c->in[h + (i & 3)];
    c->in.erase(0, h + 4 + len);
    const int opcode = b0 & 0x0F;
    if (opcode == 8) return drop(ci);
    if (opcode == 1) handle(ci, payload.c_str());
  }
}

void Lobbyd::step(int timeout_ms) {
  std::vector<pollfd> fds;
  std::vector<int> who;
  fds.push_back({listen_fd_, POLLIN, 0});
  who.push_back(-1);
  for (int i = 0; i < (int)clients_.size(); ++i) {
    if (!clients_[i] || clients_[i]->test) continue;
    fds.push_back({clients_[i]->fd, (short)(POLLIN | (clients_[i]->out.empty() ? 0 : POLLOUT)), 0});
    who.push_back(i);
  }
  if (poll(fds.data(), fds.size(), timeout_ms) <= 0) return;
  if (fds[0].revents & POLLIN) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    const int fd = accept4(listen_fd_, (sockaddr*)&peer, &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      int slot = -1;
      for (int i = 0; i < (int)clients_.size() && slot < 0; ++i)
        if (!clients_[i]) slot = i;
      if (slot < 0 && (int)clients_.size() >= kMaxClients) {
        close(fd);
      } else {
        Client* c = new Client();
        c->fd = fd;
        char ip[32];
        inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
        c->peer_ip = ip;
        c->player_id = "p" + std::to_string(next_id_++);
        if (slot < 0) {
          clients_.push_back(c);
        } else {
          clients_[slot] = c;
        }
      }
    }
  }
  for (size_t k = 1; k < fds.size(); ++k) {
    const int i = who[k];
    if (!clients_[i]) continue;
    if (fds[k].revents & (POLLIN | POLLHUP | POLLERR)) read_socket(i);
  }
  for (int i = 0; i < (int)clients_.size(); ++i) {
    Client* c = clients_[i];
    if (!c || c->test || c->out.empty()) continue;
    const ssize_t n = ::send(c->fd, c->out.data(), c->out.size(), MSG_NOSIGNAL);
    if (n > 0) c->out.erase(0, (size_t)n);
    else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) drop(i);
    if (clients_[i] && c->closing && c->out.empty()) drop(i);
  }
}
