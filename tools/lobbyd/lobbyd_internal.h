// Internal to corvael-lobbyd: the client and room records of the server and the helpers its pieces
// share (texts and JSON fields, hex and hashes, names and password hashes). Included only by
// tools/lobbyd/lobbyd*.cpp.
#pragma once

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

#include "tools/lobbyd/lobbyd.h"

namespace lobbyd_detail {

constexpr int kPbkdf2Iterations = 200000;
constexpr size_t kMaxDeviceKeys = 8;
inline int64_t now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

inline std::string b64(const uint8_t* in, size_t n) {
  std::vector<char> out(4 * ((n + 2) / 3) + 1);
  lobby_base64(in, n, out.data());
  return out.data();
}

inline std::string esc(std::string_view s) {
  std::string in(s);
  std::vector<char> buf(in.size() * 2 + 2);
  json_escape(in.c_str(), buf.data(), buf.size());
  return buf.data();
}

inline std::string q(std::string_view s) { return "\"" + esc(s) + "\""; }

// A text field of a request: at most limit bytes, else empty.
inline std::string field(const LobbyJson& doc, const LobbyJsonNode* o, const char* key, size_t limit) {
  const std::string_view v = doc.str(doc.get(o, key));
  return v.size() <= limit ? std::string(v) : std::string();
}

// Well-formed UTF-8: no stray or missing continuation byte, no overlong form, no surrogate, nothing
// past U+10FFFF.
inline bool utf8_text(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const uint8_t b = (uint8_t)s[i];
    const size_t n = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
    if (!n || i + n > s.size()) return false;
    uint32_t cp = n == 1 ? b : b & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) {
      const uint8_t c = (uint8_t)s[i + k];
      if ((c & 0xC0) != 0x80) return false;
      cp = cp << 6 | (c & 0x3F);
    }
    static constexpr uint32_t kLeast[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kLeast[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

inline std::string hex(const uint8_t* d, size_t n) {
  static const char* h = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += h[d[i] >> 4];
    out += h[d[i] & 15];
  }
  return out;
}

inline std::string sha256_hex(const std::string& s) {
  uint8_t d[SHA256_DIGEST_LENGTH];
  SHA256((const uint8_t*)s.data(), s.size(), d);
  return hex(d, sizeof d);
}

inline bool same_text(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= (unsigned char)a[i] ^ (unsigned char)b[i];
  return diff == 0;
}

// Account names and handles: 1..32 of A-Z a-z 0-9 _ - (they sit in a blank-separated file).
inline bool good_name(const std::string& s) {
  if (s.empty() || s.size() > 32) return false;
  for (char ch : s)
    if (!std::isalnum((unsigned char)ch) && ch != '_' && ch != '-') return false;
  return true;
}

// "pbkdf2-sha256$<iterations>$<salt hex>$<hash hex>"; empty when the library fails.
inline std::string hash_password(const std::string& password, int iterations) {
  uint8_t salt[16], out[32];
  if (RAND_bytes(salt, sizeof salt) != 1 ||
      PKCS5_PBKDF2_HMAC(password.data(), (int)password.size(), salt, sizeof salt, iterations, EVP_sha256(), sizeof out,
                        out) != 1)
    return "";
  return "pbkdf2-sha256$" + std::to_string(iterations) + "$" + hex(salt, sizeof salt) + "$" + hex(out, sizeof out);
}

}  // namespace lobbyd_detail

using lobbyd_detail::kPbkdf2Iterations;
using lobbyd_detail::kMaxDeviceKeys;
using lobbyd_detail::now_ms;
using lobbyd_detail::b64;
using lobbyd_detail::esc;
using lobbyd_detail::q;
using lobbyd_detail::field;
using lobbyd_detail::utf8_text;
using lobbyd_detail::hex;
using lobbyd_detail::sha256_hex;
using lobbyd_detail::same_text;
using lobbyd_detail::good_name;
using lobbyd_detail::hash_password;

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
  bool listed = false;  // it asked for the lobby list: it hears of every room opening, filling, emptying, closing
  // The rooms its last list showed (list_shape of its game), whether a list may be owed to it
  // (the rooms changed while it could not be told), and its budget of lists sent unasked.
  std::string list_seen;
  bool list_due = false;
  double list_tokens = Lobbyd::kListPushBurst;
  int64_t list_tokens_ms = 0;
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
