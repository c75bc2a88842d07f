// corvael-lobbyd's TURN credentials (who gets them, how many, and handing them out) and its
// accounts: the account file, loading, refreshing and saving it, passwords and device proofs.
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

#include "config/atomic_file.h"
#include "lobby/lobby_json.h"
#include "net/knet_chat.h"

#include "tools/lobbyd/lobbyd_internal.h"

namespace {

// TURN credentials: at most this many to one member in a minute.
constexpr int kTurnPerMinute = 3;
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

// Replaces the file whole; the temporary is owner-only from its creation.
bool write_account_file(const std::string& path, const std::vector<AccountLine>& accounts, std::string* why) {
  std::string text = "corvael-lobbyd accounts 1\n";
  for (const AccountLine& a : accounts) {
    text += a.player_id + " " + a.handle + " " + (a.password_hash.empty() ? "-" : a.password_hash);
    for (const std::string& k : a.keys) text += " " + k;
    text += "\n";
  }
  AtomicWriteOptions owner_only;
  owner_only.mode = 0600;
  return atomic_write_file(path, text.data(), text.size(), owner_only, why);
}

}  // namespace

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
