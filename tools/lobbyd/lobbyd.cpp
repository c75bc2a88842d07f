#include "tools/lobbyd/lobbyd.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include "lobby/lobby_json.h"
#include "net/knet_chat.h"

namespace {

constexpr size_t kMaxRequest = 8192;
constexpr size_t kMaxBuffered = 1u << 20;
// TURN credentials: at most this many to one member in a minute.
constexpr int kTurnPerMinute = 3;
// Signals kept for a match program that has not attached yet: per player, and for how long.
constexpr int kHeldSignals = 64;
constexpr int64_t kHeldSignalMs = 60000;
// Browser sign-ins: how long a started one waits for the page (the launcher polls for 5 minutes),
// how many are open at once, wrong passwords per sign-in, and password checks per 10 seconds
// server-wide (each check is a deliberately slow hash on the server's only thread).
constexpr int64_t kSignInLifetimeMs = 10 * 60 * 1000;
constexpr size_t kMaxSignIns = 64;
constexpr int kSignInTries = 5;
constexpr size_t kPasswordChecksPer10s = 10;
constexpr int kPbkdf2Iterations = 200000;
constexpr size_t kMaxDeviceKeys = 8;
// A client refused this many messages within 10 seconds is closed.
constexpr int kFloodRefusals = 200;
// The kernel's send buffer of a client socket: fixed, so that what a client leaves unread stays
// bounded (kernel buffer plus the outgoing limit) instead of growing with the kernel's tuning.
constexpr int kSocketSendBuffer = 256 * 1024;
// A mod package chunk in Base64: 32 KiB of data at most (the client's kLobbyModChunk).
constexpr size_t kModChunkText = 4 * ((32768 + 2) / 3);

int64_t now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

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

// A control frame from the server (ping 0x89, pong 0x8A): unmasked, at most 125 bytes.
std::string control_frame(uint8_t opcode, const std::string& payload) {
  std::string f;
  f += (char)opcode;
  f += (char)payload.size();
  return f + payload;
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

bool unhex(const std::string& s, std::vector<uint8_t>* out) {
  if (s.size() % 2) return false;
  out->clear();
  for (size_t i = 0; i < s.size(); i += 2) {
    const auto nib = [](char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1; };
    const int a = nib(s[i]), b = nib(s[i + 1]);
    if (a < 0 || b < 0) return false;
    out->push_back((uint8_t)(a << 4 | b));
  }
  return true;
}

std::string random_hex(size_t bytes) {
  std::vector<uint8_t> b(bytes);
  if (RAND_bytes(b.data(), (int)bytes) != 1) return "";
  return hex(b.data(), bytes);
}

// The tag of the attach proof; the match program computes the same (lobby/lobby_match_channel.cpp).
const std::string kAttachTag = "corvael-match-attach-v1";

std::string sha256_hex(const std::string& s) {
  uint8_t d[SHA256_DIGEST_LENGTH];
  SHA256((const uint8_t*)s.data(), s.size(), d);
  return hex(d, sizeof d);
}

bool same_text(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= (unsigned char)a[i] ^ (unsigned char)b[i];
  return diff == 0;
}

// Account names and handles: 1..32 of A-Z a-z 0-9 _ - (they sit in a blank-separated file).
bool good_name(const std::string& s) {
  if (s.empty() || s.size() > 32) return false;
  for (char ch : s)
    if (!std::isalnum((unsigned char)ch) && ch != '_' && ch != '-') return false;
  return true;
}

// "pbkdf2-sha256$<iterations>$<salt hex>$<hash hex>"; empty when the library fails.
std::string hash_password(const std::string& password, int iterations) {
  uint8_t salt[16], out[32];
  if (RAND_bytes(salt, sizeof salt) != 1 ||
      PKCS5_PBKDF2_HMAC(password.data(), (int)password.size(), salt, sizeof salt, iterations, EVP_sha256(), sizeof out,
                        out) != 1)
    return "";
  return "pbkdf2-sha256$" + std::to_string(iterations) + "$" + hex(salt, sizeof salt) + "$" + hex(out, sizeof out);
}

bool password_matches(const std::string& password, const std::string& stored) {
  std::vector<std::string> parts;
  std::stringstream ss(stored);
  for (std::string p; std::getline(ss, p, '$');) parts.push_back(p);
  std::vector<uint8_t> salt, want;
  if (parts.size() != 4 || parts[0] != "pbkdf2-sha256" || !unhex(parts[2], &salt) || !unhex(parts[3], &want) ||
      want.empty() || want.size() > 64)
    return false;
  const long iterations = std::strtol(parts[1].c_str(), nullptr, 10);
  if (iterations < 1000 || iterations > 10000000) return false;
  uint8_t got[64];
  if (PKCS5_PBKDF2_HMAC(password.data(), (int)password.size(), salt.data(), (int)salt.size(), (int)iterations,
                        EVP_sha256(), (int)want.size(), got) != 1)
    return false;
  return CRYPTO_memcmp(got, want.data(), want.size()) == 0;
}

bool good_hash(const std::string& s) { return s.empty() || s.rfind("pbkdf2-sha256$", 0) == 0; }

// The account file: "corvael-lobbyd accounts 1" then one line per account,
// "<player id> <handle> <password hash or -> <device key>...".
struct AccountLine {
  std::string player_id, handle, password_hash;
  std::vector<std::string> keys;
};

bool read_account_file(const std::string& path, std::vector<AccountLine>* out, std::string* why) {
  out->clear();
  std::ifstream f(path);
  if (!f) {
    if (errno == ENOENT) return true;
    *why = path + ": cannot be read (" + std::strerror(errno) + ")";
    return false;
  }
  std::string line;
  int n = 0;
  while (std::getline(f, line)) {
    ++n;
    if (n == 1) {
      if (line != "corvael-lobbyd accounts 1") {
        *why = path + ": not a corvael-lobbyd account file (line 1)";
        return false;
      }
      continue;
    }
    if (line.empty() || line[0] == '#') continue;
    std::stringstream ss(line);
    AccountLine a;
    std::string hash;
    ss >> a.player_id >> a.handle >> hash;
    a.password_hash = hash == "-" ? "" : hash;
    for (std::string k; ss >> k;) a.keys.push_back(k);
    bool keys_ok = a.keys.size() <= kMaxDeviceKeys;
    for (const std::string& k : a.keys) keys_ok = keys_ok && k.size() == 64 && k.find_first_not_of("0123456789abcdef") == std::string::npos;
    if (!good_name(a.player_id) || !good_name(a.handle) || !good_hash(a.password_hash) || !keys_ok) {
      *why = path + ": line " + std::to_string(n) + " is not an account";
      return false;
    }
    if (out->size() >= 1024) {
      *why = path + ": more than 1024 accounts";
      return false;
    }
    out->push_back(a);
  }
  return true;
}

// Replaces the file whole: an owner-only temporary beside it, synced, then renamed over it.
bool write_account_file(const std::string& path, const std::vector<AccountLine>& accounts, std::string* why) {
  std::string text = "corvael-lobbyd accounts 1\n";
  for (const AccountLine& a : accounts) {
    text += a.player_id + " " + a.handle + " " + (a.password_hash.empty() ? "-" : a.password_hash);
    for (const std::string& k : a.keys) text += " " + k;
    text += "\n";
  }
  const std::string tmp = path + ".tmp-" + std::to_string(getpid());
  unlink(tmp.c_str());
  const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    *why = "cannot create " + tmp + " (" + std::strerror(errno) + ")";
    return false;
  }
  bool ok = write(fd, text.data(), text.size()) == (ssize_t)text.size();
  ok = fsync(fd) == 0 && ok;
  ok = close(fd) == 0 && ok;
  if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
    *why = "cannot write " + path + " (" + std::strerror(errno) + ")";
    unlink(tmp.c_str());
    return false;
  }
  return true;
}

// One value of an application/x-www-form-urlencoded body ("" when missing), at most limit bytes.
std::string form_value(const std::string& form, const std::string& key, size_t limit) {
  size_t at = 0;
  while (at <= form.size()) {
    size_t amp = form.find('&', at);
    if (amp == std::string::npos) amp = form.size();
    const std::string pair = form.substr(at, amp - at);
    const size_t eq = pair.find('=');
    if (eq != std::string::npos && pair.compare(0, eq, key) == 0 && eq == key.size()) {
      std::string v;
      for (size_t i = eq + 1; i < pair.size() && v.size() <= limit; ++i) {
        if (pair[i] == '+') {
          v += ' ';
        } else if (pair[i] == '%' && i + 2 < pair.size() && std::isxdigit((unsigned char)pair[i + 1]) &&
                   std::isxdigit((unsigned char)pair[i + 2])) {
          v += (char)std::strtol(pair.substr(i + 1, 2).c_str(), nullptr, 16);
          i += 2;
        } else {
          v += pair[i];
        }
      }
      return v.size() <= limit ? v : std::string();
    }
    at = amp + 1;
  }
  return "";
}

std::string html_escape(const std::string& s) {
  std::string out;
  for (char ch : s) {
    switch (ch) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += ch;
    }
  }
  return out;
}

std::string page(const std::string& title, const std::string& body) {
  return "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>" + html_escape(title) +
         "</title><style>body{font-family:sans-serif;max-width:26em;margin:3em auto}label{display:block;margin:.6em 0}"
         "input{width:100%}</style></head><body><h1>" +
         html_escape(title) + "</h1>" + body + "</body></html>\n";
}

}  // namespace

struct Lobbyd::Client {
  int fd = -1;
  bool upgraded = false;
  bool closing = false;  // an HTTP answer is on its way; the connection ends after it
  bool dead = false;     // marked for closing; sweep() removes it
  int64_t accepted_ms = 0;
  // After the upgrade: when it last sent a byte, and when it was last pinged.
  int64_t heard_ms = 0, pinged_ms = 0;
  std::string account;   // the player id its hello's session proved
  bool test = false;
  std::string in, out;
  std::vector<std::string> sent;
  std::string player_id, display_name, game_name, peer_ip;
  int room = -1;
  int slot = -1;
  bool ready = false;
  std::string bios_offer, memcard_offer;  // the offers as sent (checked objects)
  std::string mod_state;  // its account of the room's mods as sent with set_ready (checked object)
  std::string path;  // its last reported path to the other member: "direct", "relay" or "fail"
  std::string bind;
  int swap_with = -1;  // the client whose seat this one asked for, until it answers
  // Message rate: a token bucket, the time of the last "rate_limited" answer, and the refusals of
  // the current 10-second window.
  double tokens = 0;
  int64_t tokens_ms = 0, rate_told_ms = -1000000, refusal_window_ms = 0;
  int refusals = 0;
  // TURN, of a seated member: the room and match generation of the set it was last given, the
  // set itself and its expiry (wall seconds), and the times of its recent new sets. Any
  // connection of the member (the launcher or its attached match program) gets that same set.
  int turn_room = -1, turn_gen = 0;
  int64_t turn_expires = 0;
  std::string turn_user, turn_password;
  std::vector<int64_t> turn_times;
  // Of this connection: the match it was handed a set for, and whether it asked before its
  // match was set up.
  int told_room = -1, told_gen = 0;
  bool turn_wanted = false;
  // A match program's own connection, attached to the room its player's launcher sits in: it
  // carries the room's signals for that player (player_id is the seated player's) and may ask
  // for TURN credentials, but holds no seat.
  int match_room = -1;
};

struct Lobbyd::Room {
  std::string id, name, game, version, password, caps, host_endpoint;
  int max_slots = 2;
  bool allow_spectators = false;
  int host = -1;
  int seats[8];
  int spectators[4];
  int session_id = 1;
  // Counts the matches of the room: 1 while the first is being set up, one more at every start.
  int match_gen = 1;
  bool started = false;
  // The attach proof of the running match: the SHA-256 of a fixed tag and the match key's hex
  // digits (the key itself is not kept). Empty before the first start.
  std::string attach_proof;
  // Signals of the running match's programs for a seated player whose program has not attached
  // yet: handed to it when it attaches (a link's first description must not be lost to a program
  // that is still starting). Bounded in number and age.
  struct Held {
    std::string to, text;
    int64_t at;
  };
  std::vector<Held> held;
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
      listen(listen_fd_, kMaxClients) != 0)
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
  c->tokens = config_.msg_burst;
  c->tokens_ms = now_ms();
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

// Queues a text frame. A client that lets its answers pile up past the limit is marked for
// closing here; the caller may be walking the client table, so nothing is freed.
void Lobbyd::send(int client, const std::string& text) {
  if (client < 0 || client >= (int)clients_.size() || !clients_[client] || text.size() > 0xFFFF) return;
  Client* c = clients_[client];
  if (c->dead) return;
  if (c->test) {
    c->sent.push_back(text);
    return;
  }
  // Past the limit, what the kernel takes now goes first: only a client whose socket takes no
  // more is a slow reader.
  if (c->out.size() + text.size() + 4 > config_.out_limit) flush(client);
  if (c->dead) return;
  if (c->out.size() + text.size() + 4 > config_.out_limit) {
    ++counts_.slow_readers_dropped;
    return drop(client);
  }
  c->out += frame(text);
}

void Lobbyd::flush(int client) {
  Client* c = clients_[client];
  if (c->test || c->dead || c->out.empty()) return;
  const ssize_t n = ::send(c->fd, c->out.data(), c->out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n > 0) c->out.erase(0, (size_t)n);
  else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) drop(client);
}

bool Lobbyd::in_running_match(const Client& c) const {
  for (const int room : {c.room, c.match_room}) {
    if (room >= 0 && room < (int)rooms_.size() && rooms_[room] && rooms_[room]->started) return true;
  }
  return false;
}

void Lobbyd::error(int client, const char* code) { send(client, std::string("{\"op\":\"error\",\"code\":") + q(code) + "}"); }

void Lobbyd::drop(int client) {
  if (client >= 0 && client < (int)clients_.size() && clients_[client]) clients_[client]->dead = true;
}

// Closes the marked clients. Leaving a room tells the others, which can mark more (a slow
// reader among them), so this repeats until none is marked; each round frees at least one.
void Lobbyd::sweep() {
  if (sweeping_) return;
  sweeping_ = true;
  for (bool again = true; again;) {
    again = false;
    for (int i = 0; i < (int)clients_.size(); ++i) {
      Client* c = clients_[i];
      if (!c || !c->dead) continue;
      leave_room(i);
      for (Client* o : clients_)
        if (o && o->swap_with == i) o->swap_with = -1;
      if (c->fd >= 0) close(c->fd);
      delete c;
      clients_[i] = nullptr;
      again = true;
    }
  }
  sweeping_ = false;
}

LobbydStatus Lobbyd::status() const {
  LobbydStatus s = counts_;
  for (const Client* c : clients_) s.clients += c && !c->dead;
  for (const Room* r : rooms_) s.rooms += r != nullptr;
  s.accounts = (int)accounts_.size();
  return s;
}

std::string Lobbyd::status_json() const {
  const LobbydStatus s = status();
  const auto n = [](uint64_t v) { return std::to_string(v); };
  return "{\"clients\":" + n(s.clients) + ",\"rooms\":" + n(s.rooms) + ",\"accounts\":" + n(s.accounts) +
         ",\"turn_issued\":" + n(s.turn_issued) + ",\"turn_refused\":" + n(s.turn_refused) +
         ",\"slow_readers_dropped\":" + n(s.slow_readers_dropped) + ",\"messages_rate_limited\":" +
         n(s.messages_rate_limited) + ",\"flooders_dropped\":" + n(s.flooders_dropped) + ",\"handshake_timeouts\":" +
         n(s.handshake_timeouts) + ",\"idle_timeouts\":" + n(s.idle_timeouts) + ",\"connections_refused_full\":" +
         n(s.connections_refused_full) + ",\"connections_refused_address_waiting\":" +
         n(s.connections_refused_address_waiting) + ",\"connections_refused_address_full\":" +
         n(s.connections_refused_address_full) +
         ",\"browser_sign_ins\":" + n(s.browser_sign_ins) + ",\"browser_sign_ins_refused\":" +
         n(s.browser_sign_ins_refused) + "}";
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
    if (!c->mod_state.empty()) s += ",\"mod_state\":" + c->mod_state;
    if (!c->path.empty()) s += ",\"path\":" + q(c->path);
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
  c->mod_state.clear();
  // Paths are reported between the room's two members: a leave makes every one of them stale.
  c->path.clear();
  for (Client* other : clients_)
    if (other && other->room == room) other->path.clear();
  if (r->host == client) {
    for (Client* o : clients_)
      if (o && o->match_room == room) o->match_room = -1;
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

void Lobbyd::handle(int client, const char* text) {
  handle_message(client, text);
  sweep();
}

void Lobbyd::handle_message(int ci, const char* text) {
  if (ci < 0 || ci >= (int)clients_.size() || !clients_[ci] || clients_[ci]->dead) return;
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
    // On a server with accounts only a signed-in player makes a room or takes a seat.
    if (accounts_enabled() && c->account.empty()) return error(ci, "sign_in_required");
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
    return offer_turn(room);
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
    const LobbyJsonNode* ms = doc.object(m, "mod_state");
    c->mod_state = ms && doc.source(ms).size() <= 400 ? std::string(doc.source(ms)) : "";
    return room_update(c->room);
  }
  if (op == "set_match_caps" || op == "start") {
    if (!r || r->host != ci) return error(ci, "not_host");
    if (const LobbyJsonNode* caps = doc.object(m, "match_caps"))
      r->caps = doc.source(caps).size() <= 6000 ? std::string(doc.source(caps)) : "";
    if (op == "set_match_caps") return room_update(c->room);
    if (accounts_enabled() && c->account.empty()) return error(ci, "sign_in_required");
    int seated = 0, ready = 0;
    for (int i = 0; i < r->max_slots; ++i)
      if (r->seats[i] >= 0) {
        ++seated;
        ready += clients_[r->seats[i]]->ready;
      }
    if (seated < 2 || ready != seated) return error(ci, "not_ready");
    // The host's fresh key for the match authenticates its datagrams: 64 hexadecimal digits,
    // passed on to the room's seated members only (players and spectators), never logged or kept.
    std::string key = field(doc, m, "match_key", 64);
    const LobbyJsonNode* key_node = doc.get(m, "match_key");
    bool key_ok = key_node && key_node->type == kJsonString && key.size() == 64;
    for (char ch : key) key_ok = key_ok && std::isxdigit((unsigned char)ch);
    if (!key_ok) return error(ci, "bad_match_key");
    {
      std::string lower = key;
      for (char& ch : lower) ch = (char)std::tolower((unsigned char)ch);
      r->attach_proof = sha256_hex(kAttachTag + lower);
      std::fill(lower.begin(), lower.end(), '\0');
    }
    r->held.clear();
    const std::string guest = guest_bind(*r);
    // A match the host relays: over ICE links when the caps ask for it.
    LobbyJson caps;
    std::string transport = config_.ice_launch ? "\"transport\":\"ice\"," : "\"transport\":\"udp\",";
    if (!r->caps.empty() && caps.parse(r->caps.c_str()) && caps.str(caps.get(caps.root(), "relay")) == "host")
      transport = caps.str(caps.get(caps.root(), "relay_via")) == "ice" ? "\"transport\":\"host\",\"relay_via\":\"ice\","
                                                                        : "\"transport\":\"host\",";
    const std::string launch = "{\"op\":\"launch\",\"lobby_id\":" + q(r->id) + ",\"session_id\":" +
                               std::to_string(r->session_id) + ",\"host_endpoint\":" + q(r->host_endpoint) +
                               ",\"guest_endpoint\":" + q(guest) + ",\"player_count\":" + std::to_string(seated) +
                               ",\"max_slots\":" + std::to_string(r->max_slots) + "," + transport +
                               room_slots(c->room) + (r->caps.empty() ? "" : ",\"match_caps\":" + r->caps);
    for (int i = 0; i < (int)clients_.size(); ++i) {
      if (!clients_[i] || clients_[i]->room != c->room) continue;
      // Players and spectators in their seats: the spectators' sessions are keyed by it too.
      bool seated_here = false;
      for (int k = 0; k < r->max_slots; ++k) seated_here = seated_here || r->seats[k] == i;
      for (int k : r->spectators) seated_here = seated_here || k == i;
      std::string text = launch + (seated_here ? ",\"match_key\":\"" + key + "\"}" : "}");
      send(i, text);
      std::fill(text.begin(), text.end(), '\0');
    }
    std::fill(key.begin(), key.end(), '\0');
    // A new match: each member may have fresh TURN credentials for it.
    ++r->match_gen;
    r->started = true;
    return offer_turn(c->room);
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
    const int room = c->room >= 0 ? c->room : c->match_room;
    if (room < 0) return error(ci, "not_in_lobby");
    const std::string to = field(doc, m, "to_player_id", 39);
    const std::string t = field(doc, m, "text", 4095);
    const std::string out = "{\"op\":\"signal\",\"type\":" + std::to_string(doc.integer(m, "type", 0)) +
                            ",\"flag\":" + std::to_string(doc.integer(m, "flag", 0)) + ",\"text\":" + q(t) +
                            ",\"from_player_id\":" + q(c->player_id) + "}";
    // A player whose match program attached gets the room's signals there, not at its launcher.
    const auto attached = [&](const std::string& player) {
      for (const Client* o : clients_)
        if (o && !o->dead && o->match_room == room && o->player_id == player) return true;
      return false;
    };
    for (int i = 0; i < (int)clients_.size(); ++i) {
      Client* o = clients_[i];
      if (i == ci || !o || o->player_id == c->player_id || (o->room != room && o->match_room != room)) continue;
      if (!to.empty() && o->player_id != to) continue;
      if (o->match_room < 0 && attached(o->player_id)) continue;
      send(i, out);
    }
    // From a match program: a seated player whose program has not attached yet gets it on attach.
    if (c->match_room >= 0) {
      Room* sr = rooms_[room];
      const int64_t now = now_ms();
      std::erase_if(sr->held, [&](const Room::Held& h) { return now - h.at > kHeldSignalMs; });
      for (int k = 0; k < sr->max_slots; ++k) {
        if (sr->seats[k] < 0) continue;
        const std::string& player = clients_[sr->seats[k]]->player_id;
        if (player == c->player_id || (!to.empty() && player != to) || attached(player)) continue;
        const auto kept = std::count_if(sr->held.begin(), sr->held.end(), [&](const Room::Held& h) { return h.to == player; });
        if (kept < kHeldSignals) sr->held.push_back({player, out, now});
      }
    }
    return;
  }
  if (op == "attach") {
    // The match program of a seated player: it proves the match key its launcher was handed.
    if (r || c->match_room >= 0) return error(ci, "already_in_lobby");
    const std::string id = field(doc, m, "lobby_id", 39), player = field(doc, m, "player_id", 39);
    const std::string proof = field(doc, m, "proof", 64);
    int room = -1;
    for (int i = 0; i < (int)rooms_.size(); ++i)
      if (rooms_[i] && rooms_[i]->id == id) room = i;
    const Room* to = room >= 0 ? rooms_[room] : nullptr;
    // The seat must be held, on a server with accounts by a signed-in member.
    bool seated = false;
    if (to)
      for (int i = 0; i < to->max_slots; ++i)
        seated = seated || (to->seats[i] >= 0 && clients_[to->seats[i]]->player_id == player &&
                            (!accounts_enabled() || !clients_[to->seats[i]]->account.empty()));
    if (!to || !seated || to->attach_proof.empty() || proof.size() != 64 || !same_text(proof, to->attach_proof))
      return error(ci, "bad_attach");
    c->match_room = room;
    c->player_id = player;
    send(ci, "{\"op\":\"attached\",\"lobby_id\":" + q(id) + ",\"player_id\":" + q(player) + "}");
    Room* held_in = rooms_[room];
    const int64_t now = now_ms();
    for (const Room::Held& h : held_in->held)
      if (h.to == player && now - h.at <= kHeldSignalMs) send(ci, h.text);
    std::erase_if(held_in->held, [&](const Room::Held& h) { return h.to == player; });
    // A request it made before attaching is answered now.
    if (c->turn_wanted && !config_.turn_host.empty() && !config_.turn_secret.empty() && turn_refusal(ci).empty())
      send_turn(ci);
    return;
  }
  if (op == "get_turn_credentials") {
    if (config_.turn_host.empty() || config_.turn_secret.empty())
      return send(ci, "{\"op\":\"turn_credentials\",\"ok\":false,\"error\":\"no_turn\"}");
    const std::string why = turn_refusal(ci);
    if (why.empty()) return send_turn(ci);
    ++counts_.turn_refused;
    // A member that asked before its room had a match to set up gets them once it has.
    c->turn_wanted = why == "not_seated" || why == "no_match";
    return send(ci, "{\"op\":\"turn_credentials\",\"ok\":false,\"error\":" + q(why) + "}");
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
    // The room shows each member's path beside its latency; only a change is announced.
    if (path == c->path) return;
    c->path = path;
    if (r) room_update(c->room);
    return;
  }
  // A member fetches an offered mod package from the room's host, one chunk a request: the
  // request goes to the host only, an answer only from the host to a member of the same room.
  // The server rebuilds both from checked fields and names the sender itself.
  if (op == "mod_fetch" || op == "mod_data") {
    if (!r) return error(ci, "not_in_lobby");
    const std::string id = field(doc, m, "id", 95), ver = field(doc, m, "ver", 31);
    const auto number = [&](const char* key) {
      const LobbyJsonNode* n = doc.get(m, key);
      return n && n->type == kJsonNumber && n->number >= 0 && n->number <= 4294967295.0
                 ? std::to_string((uint64_t)n->number)
                 : std::string();
    };
    const std::string offset = number("offset");
    if (id.empty() || ver.empty()) return error(ci, "bad_request");
    if (op == "mod_fetch") {
      if (r->host == ci || offset.empty()) return error(ci, "bad_request");
      return send(r->host, "{\"op\":\"mod_fetch\",\"from_player_id\":" + q(c->player_id) + ",\"id\":" + q(id) +
                               ",\"ver\":" + q(ver) + ",\"offset\":" + offset + "}");
    }
    if (r->host != ci) return error(ci, "not_host");
    const std::string to = field(doc, m, "to_player_id", 39);
    int member = -1;
    for (int i = 0; i < (int)clients_.size() && member < 0; ++i)
      if (i != ci && clients_[i] && !clients_[i]->dead && clients_[i]->room == c->room && clients_[i]->player_id == to)
        member = i;
    if (member < 0) return error(ci, "bad_request");
    std::string out = "{\"op\":\"mod_data\",\"from_player_id\":" + q(c->player_id) + ",\"id\":" + q(id) +
                      ",\"ver\":" + q(ver);
    const LobbyJsonNode* data = doc.get(m, "data");
    if (data) {
      const std::string total = number("total");
      const std::string_view b64 = doc.str(data);
      bool ok = data->type == kJsonString && !offset.empty() && !total.empty() && b64.size() <= kModChunkText;
      for (char ch : b64) ok = ok && (std::isalnum((unsigned char)ch) || ch == '+' || ch == '/' || ch == '=');
      if (!ok) return error(ci, "bad_request");
      out += ",\"offset\":" + offset + ",\"total\":" + total + ",\"data\":\"" + std::string(b64) + "\"}";
    } else {
      out += ",\"error\":" + q(field(doc, m, "error", 255)) + "}";
    }
    return send(member, out);
  }
  if (op == "set_blocks" || op == "automatch_rtt") return;
  if (op.rfind("automatch_", 0) == 0) return error(ci, "automatch_off");
  error(ci, "bad_request");
}

// ---- TURN credentials ------------------------------------------------------------------------

bool Lobbyd::waiting(const Client* c) const {
  return !c->upgraded || (accounts_enabled() && c->account.empty() && c->match_room < 0);
}

int Lobbyd::turn_member(int ci) const {
  const Client* c = clients_[ci];
  const int room = c->room >= 0 ? c->room : c->match_room;
  const Room* r = room >= 0 ? rooms_[room] : nullptr;
  if (!r) return -1;
  for (int i = 0; i < r->max_slots; ++i) {
    const int s = r->seats[i];
    if (s < 0) continue;
    if (c->room >= 0 ? s == ci : clients_[s]->player_id == c->player_id) return s;
  }
  return -1;
}

// Credentials let their holder relay through the group's TURN server, so they go only to the
// members of a match: signed in when the server has accounts, seated in a room with a second
// seated member (or whose match started), one set per member and match of the room (a new one
// when the last is about to expire), at most kTurnPerMinute new sets a minute. The member's
// other connection (its match program, or its launcher) is handed the same set, never a new one.
std::string Lobbyd::turn_refusal(int ci) {
  Client* c = clients_[ci];
  const int room = c->room >= 0 ? c->room : c->match_room;
  const Room* r = room >= 0 ? rooms_[room] : nullptr;
  const int member = turn_member(ci);
  // An attached match program speaks for its seated player, who must have signed in.
  if (accounts_enabled() && (member >= 0 ? clients_[member] : c)->account.empty()) return "sign_in_required";
  if (!r || member < 0) return "not_seated";
  int count = 0;
  for (int i = 0; i < r->max_slots; ++i) count += r->seats[i] >= 0;
  if (count < 2 && !r->started) return "no_match";
  const Client* m = clients_[member];
  if (m->turn_room == room && m->turn_gen == r->match_gen && m->turn_expires - (int64_t)std::time(nullptr) > 60)
    return c->told_room == room && c->told_gen == r->match_gen ? "already_issued" : "";
  const int64_t now = now_ms();
  std::erase_if(clients_[member]->turn_times, [&](int64_t t) { return now - t >= 60000; });
  if ((int)m->turn_times.size() >= kTurnPerMinute) return "rate_limited";
  return "";
}

void Lobbyd::send_turn(int ci) {
  Client* c = clients_[ci];
  const int room = c->room >= 0 ? c->room : c->match_room;
  const Room* r = rooms_[room];
  Client* m = clients_[turn_member(ci)];
  const int64_t wall = (int64_t)std::time(nullptr);
  if (m->turn_room != room || m->turn_gen != r->match_gen || m->turn_expires - wall <= 60) {
    // The shared-secret scheme of TURN REST credentials: user "<expiry>:<player>", password the
    // Base64 HMAC-SHA1 of the user under the secret.
    const int64_t expires = wall + config_.turn_ttl;
    m->turn_user = std::to_string((long long)expires) + ":" + m->player_id;
    uint8_t mac[EVP_MAX_MD_SIZE];
    unsigned mac_len = 0;
    HMAC(EVP_sha1(), config_.turn_secret.data(), (int)config_.turn_secret.size(), (const uint8_t*)m->turn_user.data(),
         m->turn_user.size(), mac, &mac_len);
    m->turn_password = b64(mac, mac_len);
    m->turn_room = room;
    m->turn_gen = r->match_gen;
    m->turn_expires = expires;
    m->turn_times.push_back(now_ms());
    ++counts_.turn_issued;
  }
  c->told_room = room;
  c->told_gen = r->match_gen;
  c->turn_wanted = false;
  send(ci, "{\"op\":\"turn_credentials\",\"ok\":true,\"stun_host\":" + q(config_.turn_host) + ",\"stun_port\":" +
               std::to_string(config_.turn_port) + ",\"turn_host\":" + q(config_.turn_host) + ",\"turn_port\":" +
               std::to_string(config_.turn_port) + ",\"username\":" + q(m->turn_user) + ",\"password\":" +
               q(m->turn_password) + ",\"ttl_secs\":" + std::to_string(m->turn_expires - wall) + "}");
}

// The lobby client asks once when it connects and, after a refusal, not again for half a
// minute: the members that asked too early get their answer when their match is set up.
void Lobbyd::offer_turn(int room) {
  if (config_.turn_host.empty() || config_.turn_secret.empty()) return;
  for (int i = 0; i < (int)clients_.size(); ++i) {
    Client* c = clients_[i];
    if (c && !c->dead && (c->room == room || c->match_room == room) && c->turn_wanted && turn_refusal(i).empty())
      send_turn(i);
  }
}

// ---- accounts --------------------------------------------------------------------------------

bool Lobbyd::add_account(const std::string& player_id, const std::string& secret) {
  if (!good_name(player_id) || secret.empty()) return false;
  for (Account& a : accounts_)
    if (a.player_id == player_id) {
      if (a.keys.size() >= kMaxDeviceKeys) a.keys.erase(a.keys.begin());
      a.keys.push_back(sha256_hex(secret));
      return true;
    }
  if (accounts_.size() >= 1024) return false;
  accounts_.push_back({player_id, player_id, "", {sha256_hex(secret)}});
  return true;
}

std::string Lobbyd::signed_in_as(int client) const {
  return client >= 0 && client < (int)clients_.size() && clients_[client] ? clients_[client]->account : "";
}

namespace {
std::string file_stamp(const std::string& path) {
  struct stat st{};
  if (stat(path.c_str(), &st) != 0) return "";
  return std::to_string(st.st_ino) + " " + std::to_string(st.st_size) + " " + std::to_string(st.st_ctim.tv_sec) + "." +
         std::to_string(st.st_ctim.tv_nsec);
}
}  // namespace

bool Lobbyd::load_accounts(std::string* why) {
  if (config_.account_file.empty()) return true;
  const std::string stamp = file_stamp(config_.account_file);
  std::vector<AccountLine> lines;
  if (!read_account_file(config_.account_file, &lines, why)) return false;
  accounts_.clear();
  for (AccountLine& a : lines) accounts_.push_back({a.player_id, a.handle, a.password_hash, a.keys});
  account_file_stamp_ = stamp;
  return true;
}

void Lobbyd::refresh_accounts() {
  if (config_.account_file.empty() || file_stamp(config_.account_file) == account_file_stamp_) return;
  std::string why;
  if (!load_accounts(&why)) {
    std::fprintf(stderr, "corvael-lobbyd: keeping the accounts read before: %s\n", why.c_str());
    account_file_stamp_ = file_stamp(config_.account_file);  // said once per change
  }
}

bool Lobbyd::save_accounts() {
  if (config_.account_file.empty()) return true;
  std::vector<AccountLine> lines;
  for (const Account& a : accounts_) lines.push_back({a.player_id, a.handle, a.password_hash, a.keys});
  std::string why;
  if (write_account_file(config_.account_file, lines, &why)) {
    account_file_stamp_ = file_stamp(config_.account_file);
    return true;
  }
  std::fprintf(stderr, "corvael-lobbyd: %s\n", why.c_str());
  return false;
}

bool Lobbyd::set_account_password(const std::string& file, const std::string& name, const std::string& password,
                                  std::string* why) {
  if (file.empty()) return *why = "no account file (--account-file FILE)", false;
  if (!good_name(name)) return *why = "an account name is 1 to 32 letters, digits, '_' or '-'", false;
  if (password.size() < 8 || password.size() > 256) return *why = "a password is 8 to 256 bytes", false;
  std::vector<AccountLine> lines;
  if (!read_account_file(file, &lines, why)) return false;
  const std::string hash = hash_password(password, kPbkdf2Iterations);
  if (hash.empty()) return *why = "the password could not be hashed", false;
  bool found = false;
  for (AccountLine& a : lines)
    if (a.player_id == name) {
      a.password_hash = hash;
      a.keys.clear();  // a new password signs every device out
      found = true;
    }
  if (!found) {
    if (lines.size() >= 1024) return *why = file + " holds 1024 accounts already", false;
    lines.push_back({name, name, hash, {}});
  }
  return write_account_file(file, lines, why);
}

// The account whose proof over one of its single-use nonces is right (the nonce is used up),
// and which of its device keys made the proof.
const Lobbyd::Account* Lobbyd::proven(const LobbyJson& doc, const LobbyJsonNode* m, size_t* key_index) {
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
    for (size_t k = 0; k < a.keys.size(); ++k) {
      uint8_t mac[EVP_MAX_MD_SIZE];
      unsigned len = 0;
      HMAC(EVP_sha256(), a.keys[k].data(), (int)a.keys[k].size(), (const uint8_t*)nonce.data(), nonce.size(), mac,
           &len);
      if (same_text(hex(mac, len), proof)) {
        *key_index = k;
        return &a;
      }
    }
    return nullptr;
  }
  return nullptr;
}

int Lobbyd::http(const std::string& path, const char* body, std::string* answer) {
  const HttpAnswer a = serve_http("POST", path, "", body ? body : "");
  *answer = a.body;
  return a.status;
}

Lobbyd::HttpAnswer Lobbyd::serve_http(const std::string& method, const std::string& target, const std::string& host,
                                      const std::string& body) {
  HttpAnswer out;
  const size_t qm = target.find('?');
  const std::string path = target.substr(0, qm);
  const std::string query = qm == std::string::npos ? "" : target.substr(qm + 1);
  const int64_t now = now_ms();
  std::erase_if(sign_ins_, [&](const BrowserSignIn& s) { return s.expires < now; });
  if (method == "GET") {
    if (path == "/status") return out.status = 200, out.body = status_json(), out;
    if (path == "/auth/browser/page") return browser_page(query);
    out.type = "text/html; charset=utf-8";
    out.body = page("Not found", "<p>There is no page here.</p>");
    return out;
  }
  // The file is the truth (every change is written at once): an account the operator added or
  // changed meanwhile is read before it is needed, and before any write.
  refresh_accounts();
  if (path == "/auth/browser/callback") return browser_callback(body);
  LobbyJson doc;
  if (!doc.parse(body.c_str()) || doc.root()->type != kJsonObject)
    return out.status = 400, out.body = "{\"error\":\"bad_request\"}", out;
  const LobbyJsonNode* m = doc.root();
  // Whether players sign in here at all: a launcher asks before it offers them a sign-in.
  if (path == "/auth/offer") {
    if (config_.account_file.empty()) return out.status = 503, out.body = "{\"error\":\"no_browser_sign_in\"}", out;
    return out.status = 200, out.body = "{\"browser_sign_in\":true}", out;
  }
  if (path == "/auth/challenge") {
    const std::string id = field(doc, m, "player_id", 63);
    bool known = false;
    for (const Account& a : accounts_) known = known || a.player_id == id;
    if (!known) return out.body = "{\"error\":\"unknown\"}", out;
    if (nonces_.size() >= 256) nonces_.erase(nonces_.begin());
    nonces_.push_back({id, random_hex(16), (int64_t)std::time(nullptr) + 60});
    out.status = 200;
    out.body = "{\"nonce\":" + q(nonces_.back().value) + "}";
    return out;
  }
  if (path == "/auth/session" || path == "/auth/handle" || path == "/auth/secret/revoke") {
    size_t key = 0;
    Account* a = const_cast<Account*>(proven(doc, m, &key));
    if (!a) return out.status = 401, out.body = "{\"error\":\"bad_proof\"}", out;
    out.status = 200;
    if (path == "/auth/session") {
      if (sessions_.size() >= 1024) sessions_.erase(sessions_.begin());
      sessions_.push_back({random_hex(24), a->player_id});
      out.body = "{\"session\":" + q(sessions_.back().token) + ",\"handle\":" + q(a->handle) +
                 ",\"provider_username\":\"\"}";
      return out;
    }
    if (path == "/auth/handle") {
      const std::string handle = field(doc, m, "handle", 32);
      if (!good_name(handle)) return out.status = 400, out.body = "{\"error\":\"bad_handle\"}", out;
      const std::string old = a->handle;
      a->handle = handle;
      if (!save_accounts()) {
        a->handle = old;
        return out.status = 500, out.body = "{\"error\":\"not_saved\"}", out;
      }
      out.body = "{\"handle\":" + q(handle) + "}";
      return out;
    }
    // Revoking forgets the device key that made the proof; the account and its password stay.
    a->keys.erase(a->keys.begin() + (long)key);
    save_accounts();
    out.body = "{}";
    return out;
  }
  if (path == "/auth/browser/start") {
    if (config_.account_file.empty()) return out.status = 503, out.body = "{\"error\":\"no_browser_sign_in\"}", out;
    if (sign_ins_.size() >= kMaxSignIns) sign_ins_.erase(sign_ins_.begin());
    BrowserSignIn s;
    s.page_token = random_hex(16);
    s.poll_code = random_hex(24);
    s.expires = now + kSignInLifetimeMs;
    if (s.page_token.empty() || s.poll_code.empty()) return out.status = 500, out.body = "{\"error\":\"no_random\"}", out;
    // The page is on this server, under the name the launcher reached it by.
    bool host_ok = !host.empty() && host.size() <= 255;
    for (char ch : host) host_ok = host_ok && (std::isalnum((unsigned char)ch) || std::strchr(".-:[]", ch));
    const std::string authority = host_ok ? host : config_.bind + ":" + std::to_string(port_);
    out.status = 200;
    out.body = "{\"url\":" + q("http://" + authority + "/auth/browser/page?t=" + s.page_token) + ",\"code\":" +
               q(s.poll_code) + "}";
    sign_ins_.push_back(s);
    return out;
  }
  if (path == "/auth/browser/poll") {
    const std::string code = field(doc, m, "code", 127);
    for (size_t i = 0; i < sign_ins_.size(); ++i) {
      BrowserSignIn& s = sign_ins_[i];
      if (code.empty() || !same_text(s.poll_code, code)) continue;
      if (!s.done && !s.denied) return out.status = 202, out.body = "{}", out;
      if (s.denied) {
        out.status = 403;
        out.body = "{\"error\":\"denied\"}";
      } else {
        out.status = 200;
        out.body = "{\"session\":" + q(s.session) + ",\"handle\":" + q(s.handle) + ",\"provider_username\":\"\"," +
                   "\"player_id\":" + q(s.player_id) + ",\"netplay_secret\":" + q(s.secret) + "}";
      }
      OPENSSL_cleanse(s.secret.data(), s.secret.size());
      sign_ins_.erase(sign_ins_.begin() + (long)i);
      return out;
    }
    return out.status = 403, out.body = "{\"error\":\"expired\"}", out;
  }
  out.body = "{\"error\":\"not_found\"}";
  return out;
}

namespace {
std::string sign_in_form(const std::string& token, const std::string& note) {
  return (note.empty() ? "" : "<p><strong>" + html_escape(note) + "</strong></p>") +
         "<p>Sign in with the account name and password the server's operator gave you.</p>"
         "<form method=\"post\" action=\"/auth/browser/callback\"><input type=\"hidden\" name=\"t\" value=\"" +
         html_escape(token) +
         "\"><label>Account name <input name=\"name\" autocomplete=\"username\" maxlength=\"32\" required></label>"
         "<label>Password <input name=\"password\" type=\"password\" autocomplete=\"current-password\" "
         "maxlength=\"256\" required></label><button type=\"submit\">Sign in</button></form>";
}
}  // namespace

Lobbyd::HttpAnswer Lobbyd::browser_page(const std::string& query) {
  HttpAnswer out;
  out.type = "text/html; charset=utf-8";
  const std::string token = form_value(query, "t", 64);
  for (const BrowserSignIn& s : sign_ins_)
    if (!token.empty() && same_text(s.page_token, token) && !s.done && !s.denied) {
      out.status = 200;
      out.body = page("Sign in to the lobby", sign_in_form(token, ""));
      return out;
    }
  out.status = 410;
  out.body = page("Sign-in link expired", "<p>This sign-in link has expired or was used. Start the sign-in again "
                                          "from the launcher.</p>");
  return out;
}

Lobbyd::HttpAnswer Lobbyd::browser_callback(const std::string& form) {
  HttpAnswer out;
  out.type = "text/html; charset=utf-8";
  const std::string token = form_value(form, "t", 64), name = form_value(form, "name", 32),
                    password = form_value(form, "password", 256);
  BrowserSignIn* s = nullptr;
  for (BrowserSignIn& x : sign_ins_)
    if (!token.empty() && same_text(x.page_token, token) && !x.done && !x.denied) s = &x;
  if (!s) {
    out.status = 410;
    out.body = page("Sign-in link expired", "<p>This sign-in has expired or was used. Start the sign-in again from "
                                            "the launcher.</p>");
    return out;
  }
  const int64_t now = now_ms();
  std::erase_if(password_checks_, [&](int64_t t) { return now - t >= 10000; });
  if (password_checks_.size() >= kPasswordChecksPer10s) {
    out.status = 429;
    out.body = page("Too many sign-in attempts", "<p>Too many sign-in attempts right now. Wait a minute, then try "
                                                 "again.</p>" + sign_in_form(token, ""));
    return out;
  }
  password_checks_.push_back(now);
  // An unknown name costs the same slow hash as a known one.
  static const std::string dummy = hash_password("not an account", kPbkdf2Iterations);
  Account* acct = nullptr;
  for (Account& a : accounts_)
    if (a.player_id == name) acct = &a;
  const bool has_password = acct && !acct->password_hash.empty();
  const bool ok = password_matches(password, has_password ? acct->password_hash : dummy) && has_password;
  if (!ok) {
    ++counts_.browser_sign_ins_refused;
    out.status = 401;
    if (++s->tries >= kSignInTries) {
      s->denied = true;
      out.body = page("Sign-in refused", "<p>Too many wrong passwords. Start the sign-in again from the launcher.</p>");
    } else {
      out.body = page("Sign in to the lobby", sign_in_form(token, "Wrong account name or password."));
    }
    return out;
  }
  // A new device secret for the launcher: the account keeps only its SHA-256.
  const std::string secret = random_hex(32), token_text = random_hex(24);
  if (secret.empty() || token_text.empty()) return out.status = 500, out.body = page("Sign-in failed", ""), out;
  const std::vector<std::string> old_keys = acct->keys;
  if (acct->keys.size() >= kMaxDeviceKeys) acct->keys.erase(acct->keys.begin());
  acct->keys.push_back(sha256_hex(secret));
  if (!save_accounts()) {
    acct->keys = old_keys;
    out.status = 500;
    out.body = page("Sign-in failed", "<p>The server could not save the sign-in. Tell the server's operator.</p>");
    return out;
  }
  if (sessions_.size() >= 1024) sessions_.erase(sessions_.begin());
  sessions_.push_back({token_text, acct->player_id});
  s->done = true;
  s->player_id = acct->player_id;
  s->handle = acct->handle;
  s->secret = secret;
  s->session = token_text;
  ++counts_.browser_sign_ins;
  out.status = 200;
  out.body = page("Signed in", "<p>Signed in as " + html_escape(acct->handle) +
                                   ". You can close this page and go back to the launcher.</p>");
  return out;
}

// ---- sockets ---------------------------------------------------------------------------------

bool Lobbyd::rate_ok(int ci) {
  Client* c = clients_[ci];
  const int64_t now = now_ms();
  c->tokens = std::min<double>(config_.msg_burst, c->tokens + (double)(now - c->tokens_ms) * config_.msg_rate / 1000.0);
  c->tokens_ms = now;
  if (c->tokens >= 1) {
    c->tokens -= 1;
    return true;
  }
  ++counts_.messages_rate_limited;
  if (now - c->refusal_window_ms > 10000) {
    c->refusal_window_ms = now;
    c->refusals = 0;
  }
  if (++c->refusals > kFloodRefusals) {
    ++counts_.flooders_dropped;
    drop(ci);
    return false;
  }
  // One answer a second at most: the refusals must not become a flood of their own.
  if (now - c->rate_told_ms >= 1000) {
    c->rate_told_ms = now;
    error(ci, "rate_limited");
  }
  return false;
}

namespace {
const char* reason_of(int status) {
  switch (status) {
    case 200: return "OK";
    case 202: return "Accepted";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 410: return "Gone";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Not Found";
  }
}
}  // namespace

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
    if (c->closing) continue;  // the answer is out; what follows is not read
    c->heard_ms = now_ms();
    c->in.append(buf, (size_t)n);
    if (c->in.size() > kMaxBuffered) return drop(ci);
  }
  if (c->closing) return;
  if (!c->upgraded) {
    const size_t end = c->in.find("\r\n\r\n");
    if (end == std::string::npos) {
      if (c->in.size() > kMaxRequest) drop(ci);
      return;
    }
    const std::string req = c->in.substr(0, end + 2);
    std::string key, host;
    size_t length = 0;
    for (size_t at = req.find("\r\n"); at != std::string::npos && at + 2 < req.size();) {
      const size_t eol = req.find("\r\n", at + 2);
      std::string line = req.substr(at + 2, eol - at - 2);
      const auto value = [&](size_t skip) {
        std::string v = line.substr(skip);
        while (!v.empty() && v.front() == ' ') v.erase(0, 1);
        while (!v.empty() && v.back() == ' ') v.pop_back();
        return v;
      };
      if (strncasecmp(line.c_str(), "Sec-WebSocket-Key:", 18) == 0) key = value(18);
      if (strncasecmp(line.c_str(), "Host:", 5) == 0) host = value(5);
      if (strncasecmp(line.c_str(), "Content-Length:", 15) == 0) length = (size_t)std::strtoul(line.c_str() + 15, nullptr, 10);
      at = eol;
    }
    const size_t sp1 = req.find(' '), sp2 = sp1 == std::string::npos ? sp1 : req.find(' ', sp1 + 1);
    const std::string method = req.substr(0, sp1);
    const std::string target = sp2 == std::string::npos ? "" : req.substr(sp1 + 1, sp2 - sp1 - 1);
    const bool upgrade = method == "GET" && !key.empty();
    if ((method != "GET" && method != "POST") || target.empty() || target[0] != '/' || key.size() > 64) {
      c->out = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      c->closing = true;
      return;
    }
    if (!upgrade) {
      // An account request or a page of the browser sign-in: the body after the header,
      // Content-Length bytes of it.
      if (method == "GET") length = 0;
      if (length > 4096) return drop(ci);
      if (c->in.size() < end + 4 + length) return;
      const HttpAnswer a = serve_http(method, target, host, c->in.substr(end + 4, length));
      std::string head = "HTTP/1.1 " + std::to_string(a.status) + " " + reason_of(a.status) +
                         "\r\nContent-Type: " + a.type + "\r\nContent-Length: " + std::to_string(a.body.size()) +
                         "\r\nCache-Control: no-store\r\nConnection: close\r\n";
      if (a.type.rfind("text/html", 0) == 0)
        head += "Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'; form-action 'self'\r\n"
                "X-Frame-Options: DENY\r\nReferrer-Policy: no-referrer\r\n";
      c->out = head + "\r\n" + a.body;
      OPENSSL_cleanse(c->in.data(), c->in.size());  // a password may have been in the body
      c->in.clear();
      c->closing = true;
      return;
    }
    c->in.erase(0, end + 4);
    const std::string s = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    uint8_t d[SHA_DIGEST_LENGTH];
    SHA1((const uint8_t*)s.data(), s.size(), d);
    c->out += "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
              b64(d, sizeof d) + "\r\n\r\n";
    c->upgraded = true;
    c->heard_ms = now_ms();
    send(ci, "{\"op\":\"welcome\",\"player_id\":" + q(c->player_id) + "}");
  }
  while (!c->dead && c->in.size() >= 2) {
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
    if (opcode == 1 && rate_ok(ci)) handle_message(ci, payload.c_str());
    // A client's ping is answered (counted like a message); its pongs only show it is there.
    if (opcode == 9 && len <= 125 && rate_ok(ci) && c->out.size() < config_.out_limit) c->out += control_frame(0x8A, payload);
  }
}

void Lobbyd::step(int timeout_ms) {
  std::vector<pollfd> fds;
  std::vector<int> who;
  fds.push_back({listen_fd_, POLLIN, 0});
  who.push_back(-1);
  int64_t now = now_ms();
  for (int i = 0; i < (int)clients_.size(); ++i) {
    const Client* c = clients_[i];
    if (!c || c->test || c->dead) continue;
    fds.push_back({c->fd, (short)(POLLIN | (c->out.empty() ? 0 : POLLOUT)), 0});
    who.push_back(i);
    // Wake for the handshake deadline of a connection that has not finished its upgrade, and
    // for the next ping or the idle deadline of one that has.
    const int64_t left = c->upgraded ? std::min(std::max(c->heard_ms, c->pinged_ms) + ping_ms(), c->heard_ms + config_.idle_ms) - now
                                     : c->accepted_ms + config_.handshake_ms - now;
    timeout_ms = (int)std::max<int64_t>(0, std::min<int64_t>(timeout_ms, left + 1));
  }
  if (poll(fds.data(), fds.size(), timeout_ms) > 0) {
    if (fds[0].revents & POLLIN) {
      for (int k = 0; k < 16; ++k) {
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        const int fd = accept4(listen_fd_, (sockaddr*)&peer, &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) break;
        int slot = -1;
        for (int i = 0; i < (int)clients_.size() && slot < 0; ++i)
          if (!clients_[i]) slot = i;
        char ip[32];
        inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
        // One address may not hold the table: its connections that have not proven anything
        // yet and its connections in all are bounded, so other players still get in.
        int from_here = 0, waiting_here = 0;
        for (const Client* o : clients_)
          if (o && !o->dead && !o->test && o->peer_ip == ip) {
            ++from_here;
            waiting_here += waiting(o);
          }
        uint64_t* refused = nullptr;
        if (slot < 0 && (int)clients_.size() >= kMaxClients) refused = &counts_.connections_refused_full;
        else if (from_here >= kMaxPerAddress) refused = &counts_.connections_refused_address_full;
        else if (waiting_here >= kMaxWaitingPerAddress) refused = &counts_.connections_refused_address_waiting;
        if (refused) {
          ++*refused;
          close(fd);
          continue;
        }
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSocketSendBuffer, sizeof kSocketSendBuffer);
        Client* c = new Client();
        c->fd = fd;
        c->accepted_ms = now_ms();
        c->tokens = config_.msg_burst;
        c->tokens_ms = c->accepted_ms;
        c->peer_ip = ip;
        c->player_id = "p" + std::to_string(next_id_++);
        if (slot < 0) {
          clients_.push_back(c);
        } else {
          clients_[slot] = c;
        }
      }
    }
    for (size_t k = 1; k < fds.size(); ++k) {
      const int i = who[k];
      if (!clients_[i] || clients_[i]->dead) continue;
      if (fds[k].revents & (POLLIN | POLLHUP | POLLERR)) read_socket(i);
    }
  }
  now = now_ms();
  for (int i = 0; i < (int)clients_.size(); ++i) {
    Client* c = clients_[i];
    if (!c || c->test || c->dead) continue;
    flush(i);
    if (c->closing && c->out.empty()) drop(i);
    if (!c->upgraded && !c->dead && now - c->accepted_ms >= config_.handshake_ms) {
      ++counts_.handshake_timeouts;
      drop(i);
    }
    // An upgraded connection that answers no ping is gone (or never meant to play). A member of a
    // room whose match runs is kept: a match over a direct link does not pump its lobby connection
    // until it ends, and the player comes back to the room after it.
    if (c->upgraded && !c->dead && !c->closing) {
      if (now - c->heard_ms >= config_.idle_ms && !in_running_match(*c)) {
        ++counts_.idle_timeouts;
        drop(i);
      } else if (now - c->heard_ms >= ping_ms() && now - c->pinged_ms >= ping_ms()) {
        c->pinged_ms = now;
        c->out += control_frame(0x89, "");
        flush(i);
      }
    }
  }
  sweep();
}
