// corvael-lobbyd's HTTP and WebSocket front: the HTTP answers (status, the browser sign-in pages and
// their callback), the rate limit of a client, reading a socket (HTTP requests, the WebSocket
// upgrade and frames) and the poll step of the server.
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
#include <map>
#include <sstream>

#include "lobby/lobby_json.h"
#include "net/knet_chat.h"

#include "tools/lobbyd/lobbyd_internal.h"

namespace {

// Caps a request header whose closing blank line has not arrived yet; read_socket drops the
// connection above it.
constexpr size_t kMaxRequest = 8192;
// Caps one client's unprocessed input at 1 MiB, tested after each recv, before and after the
// upgrade alike.
constexpr size_t kMaxBuffered = 1u << 20;
// Browser sign-ins: how long a started one waits for the page (the launcher polls for 5 minutes),
// how many are open at once, wrong passwords per sign-in, and password checks per 10 seconds
// server-wide (each check is a deliberately slow hash on the server's only thread).
constexpr int64_t kSignInLifetimeMs = 10 * 60 * 1000;
constexpr size_t kMaxSignIns = 64;
constexpr int kSignInTries = 5;
constexpr size_t kPasswordChecksPer10s = 10;
// A client refused this many messages within 10 seconds is closed.
constexpr int kFloodRefusals = 200;
// The kernel's send buffer of a client socket: fixed, so that what a client leaves unread stays
// bounded (kernel buffer plus the outgoing limit) instead of growing with the kernel's tuning.
constexpr int kSocketSendBuffer = 256 * 1024;
// A control frame from the server (ping 0x89, pong 0x8A): unmasked, at most 125 bytes.
std::string control_frame(uint8_t opcode, const std::string& payload) {
  // The payload size goes in as a single byte with the mask bit clear, so a payload above 125
  // bytes would be read as an extended length. The caller keeps to that bound; nothing here tests
  // it.
  std::string f;
  f += (char)opcode;
  f += (char)payload.size();
  return f + payload;
}

// Takes lowercase digits alone, so "A3" fails while "a3" gives 10 << 4 | 3 = 163. An empty string
// succeeds with no bytes, and a failure can leave the bytes decoded so far in *out.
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

// Gives two characters per byte, so 16 bytes make 32 characters. The result is empty when the
// random generator fails, which a caller must test for before using it as a token.
std::string random_hex(size_t bytes) {
  std::vector<uint8_t> b(bytes);
  if (RAND_bytes(b.data(), (int)bytes) != 1) return "";
  return hex(b.data(), bytes);
}

// Splits the stored text at '$' into scheme, iterations, salt and hash, then derives the password
// again with that salt and count and compares. Each malformed part means no match, and so does an
// empty stored hash, which gives no parts at all.
bool password_matches(const std::string& password, const std::string& stored) {
  std::vector<std::string> parts;
  std::stringstream ss(stored);
  for (std::string p; std::getline(ss, p, '$');) parts.push_back(p);
  std::vector<uint8_t> salt, want;
  // The derived key is made as long as the stored hash, so the 64-byte limit keeps it within got,
  // and an empty hash is refused because comparing zero bytes would succeed.
  if (parts.size() != 4 || parts[0] != "pbkdf2-sha256" || !unhex(parts[2], &salt) || !unhex(parts[3], &want) ||
      want.empty() || want.size() > 64)
    return false;
  // Text that is not a number parses as 0 and falls under the lower bound. The upper bound limits
  // how long one line of the account file can hold up the server's thread.
  const long iterations = std::strtol(parts[1].c_str(), nullptr, 10);
  if (iterations < 1000 || iterations > 10000000) return false;
  uint8_t got[64];
  if (PKCS5_PBKDF2_HMAC(password.data(), (int)password.size(), salt.data(), (int)salt.size(), (int)iterations,
                        EVP_sha256(), (int)want.size(), got) != 1)
    return false;
  // Compares in a time that does not depend on where the first different byte is.
  return CRYPTO_memcmp(got, want.data(), want.size()) == 0;
}

// One value of an application/x-www-form-urlencoded body ("" when missing), at most limit bytes.
std::string form_value(const std::string& form, const std::string& key, size_t limit) {
  // Walks the pairs between '&' signs; the last pair ends at form.size(), which puts at one past
  // the end and stops the loop. The first pair with the key decides, even when its value is too
  // long.
  size_t at = 0;
  while (at <= form.size()) {
    size_t amp = form.find('&', at);
    if (amp == std::string::npos) amp = form.size();
    const std::string pair = form.substr(at, amp - at);
    const size_t eq = pair.find('=');
    // Both tests are needed: compare checks the text before '=', and the length test states that
    // the whole key was matched. With key "t", the pair "token=x" does not match.
    if (eq != std::string::npos && pair.compare(0, eq, key) == 0 && eq == key.size()) {
      std::string v;
      // Decoding may run one byte past the limit, which is how an overlong value is told from one
      // that just fits. It then comes back empty rather than cut short, so a password of 257 bytes
      // is not checked as its first 256.
      for (size_t i = eq + 1; i < pair.size() && v.size() <= limit; ++i) {
        // For example "ab%21+c" decodes to "ab! c". A '%' without two hex digits after it is kept
        // as it stands.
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

// Escapes both kinds of quotes as well, so the result can stand inside an attribute value, as the
// token does in sign_in_form.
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

// The title is escaped here but the body is inserted as HTML, so a caller must escape whatever
// text it puts into the body.
std::string page(const std::string& title, const std::string& body) {
  return "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>" + html_escape(title) +
         "</title><style>body{font-family:sans-serif;max-width:26em;margin:3em auto}label{display:block;margin:.6em 0}"
         "input{width:100%}</style></head><body><h1>" +
         html_escape(title) + "</h1>" + body + "</body></html>\n";
}

}  // namespace

int Lobbyd::http(const std::string& path, const char* body, std::string* answer) {
  // Runs a POST without a socket. The host is empty, so a browser sign-in started this way gets a
  // link made from the bind address and port.
  const HttpAnswer a = serve_http("POST", path, "", body ? body : "");
  *answer = a.body;
  return a.status;
}

// Routes one request: GET serves the status and the sign-in page, anything else is treated as a
// POST to an account path. Many branches use the comma form, which sets status and body and then
// returns out; a branch that sets no status leaves the one HttpAnswer starts with.
Lobbyd::HttpAnswer Lobbyd::serve_http(const std::string& method, const std::string& target, const std::string& host,
                                      const std::string& body) {
  HttpAnswer out;
  const size_t qm = target.find('?');
  const std::string path = target.substr(0, qm);
  const std::string query = qm == std::string::npos ? "" : target.substr(qm + 1);
  const int64_t now = now_ms();
  // Expired sign-ins are removed on each request before any path is looked at, so the page, the
  // callback and the poll need no expiry test of their own.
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
  // This must come before the JSON parse, since the browser posts a form.
  if (path == "/auth/browser/callback") return browser_callback(body);
  LobbyJson doc;
  // Every path below needs a JSON object, even /auth/offer, which reads no field of it; "{}" is
  // enough there.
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
    // Nonces are not swept by time here; the list is bounded by dropping the oldest, so the 257th
    // challenge ends the first one still held.
    if (nonces_.size() >= 256) nonces_.erase(nonces_.begin());
    // The nonce is tied to this player id and valid for 60 seconds. If no random bytes were
    // available it is empty, and proven refuses an empty nonce.
    nonces_.push_back({id, random_hex(16), (int64_t)std::time(nullptr) + 60});
    out.status = 200;
    out.body = "{\"nonce\":" + q(nonces_.back().value) + "}";
    return out;
  }
  if (path == "/auth/session" || path == "/auth/handle" || path == "/auth/secret/revoke") {
    size_t key = 0;
    // The cast is valid because proven returns a pointer into accounts_, which is not const. The
    // pointer and the key index hold until accounts_ is reloaded, which happens above and not
    // again in this request. proven uses up the nonce before it checks the proof, so a wrong proof
    // needs a new challenge.
    Account* a = const_cast<Account*>(proven(doc, m, &key));
    if (!a) return out.status = 401, out.body = "{\"error\":\"bad_proof\"}", out;
    out.status = 200;
    if (path == "/auth/session") {
      // At 1024 sessions the oldest gives way to the new one.
      if (sessions_.size() >= 1024) sessions_.erase(sessions_.begin());
      sessions_.push_back({random_hex(24), a->player_id});
      out.body = "{\"session\":" + q(sessions_.back().token) + ",\"handle\":" + q(a->handle) +
                 ",\"provider_username\":\"\"}";
      return out;
    }
    if (path == "/auth/handle") {
      const std::string handle = field(doc, m, "handle", 32);
      if (!good_name(handle)) return out.status = 400, out.body = "{\"error\":\"bad_handle\"}", out;
      // Kept so that a failed save can be undone and memory goes on agreeing with the file. The
      // handle is a display name apart from player_id, which is what accounts are looked up by.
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
    // A full table drops its oldest sign-in, whose launcher then gets "expired" at its next poll.
    if (sign_ins_.size() >= kMaxSignIns) sign_ins_.erase(sign_ins_.begin());
    BrowserSignIn s;
    // The two tokens are kept apart: the page token travels in the link and opens the form, while
    // the poll code goes back to the caller alone and fetches the result. Seeing the link is
    // therefore not enough to collect the device secret.
    s.page_token = random_hex(16);
    s.poll_code = random_hex(24);
    s.expires = now + kSignInLifetimeMs;
    if (s.page_token.empty() || s.poll_code.empty()) return out.status = 500, out.body = "{\"error\":\"no_random\"}", out;
    // The page is on this server, under the name the launcher reached it by.
    bool host_ok = !host.empty() && host.size() <= 255;
    // The host comes from the request and ends up in a link, so it may hold just letters, digits
    // and the characters of host names, ports and bracketed IPv6 addresses. Otherwise the link
    // uses the bind address and port.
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
    // Finds the sign-in by its poll code. Until the page has finished it, the answer is 202 and
    // the entry stays; a finished or denied one is answered once and removed, so a second poll
    // gets "expired".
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
      // The answer already holds its own copy of the secret. The wipe has to come before the
      // erase, because s refers to the element being removed.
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
// The token goes into a hidden field so that the callback can find the same sign-in. The note and
// the token are both escaped, as page inserts this body unescaped.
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

// Shows the form just for a sign-in that is still open. A finished, denied, expired or unknown
// token gets the same 410 page, so the answer does not tell which it was.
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

// Checks the password and, on success, gives the account a new device key and leaves the secret
// and session in the sign-in for the launcher's poll to collect. The pointers s and acct stay
// valid throughout because neither sign_ins_ nor accounts_ gains or loses an element here.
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
  // A sliding window: a check stops counting 10 seconds after it was made. With ten in the window
  // the next attempt gets 429, which neither enters the window nor counts as a wrong password of
  // this sign-in.
  std::erase_if(password_checks_, [&](int64_t t) { return now - t >= 10000; });
  if (password_checks_.size() >= kPasswordChecksPer10s) {
    out.status = 429;
    out.body = page("Too many sign-in attempts", "<p>Too many sign-in attempts right now. Wait a minute, then try "
                                                 "again.</p>" + sign_in_form(token, ""));
    return out;
  }
  // Counted before the hash is computed, so wrong and right passwords both use up the allowance.
  password_checks_.push_back(now);
  // An unknown name costs the same slow hash as a known one.
  static const std::string dummy = hash_password("not an account", kPbkdf2Iterations);
  Account* acct = nullptr;
  // Sign-in goes by player_id and not by handle, so changing the handle does not change the name
  // typed here.
  for (Account& a : accounts_)
    if (a.player_id == name) acct = &a;
  const bool has_password = acct && !acct->password_hash.empty();
  // The hash runs first in either case, and has_password is tested after it. An account without a
  // password is checked against the dummy and still refused, even if the dummy's own text was
  // typed.
  const bool ok = password_matches(password, has_password ? acct->password_hash : dummy) && has_password;
  if (!ok) {
    ++counts_.browser_sign_ins_refused;
    out.status = 401;
    // The fifth wrong password denies the sign-in: the link stops working and the launcher's next
    // poll gets 403. The first four show the form again.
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
  // The whole list is copied because adding a key to a full list also removes the oldest one; a
  // failed save must undo both changes.
  const std::vector<std::string> old_keys = acct->keys;
  if (acct->keys.size() >= kMaxDeviceKeys) acct->keys.erase(acct->keys.begin());
  // The hexadecimal text of this hash is itself the HMAC key in proven, so a launcher has to hash
  // its secret the same way before making a proof.
  acct->keys.push_back(sha256_hex(secret));
  if (!save_accounts()) {
    acct->keys = old_keys;
    out.status = 500;
    out.body = page("Sign-in failed", "<p>The server could not save the sign-in. Tell the server's operator.</p>");
    return out;
  }
  // The session is created after the save succeeded, so no session exists for a device key that
  // the file lacks.
  if (sessions_.size() >= 1024) sessions_.erase(sessions_.begin());
  sessions_.push_back({token_text, acct->player_id});
  // Setting done closes the page link and lets the poll hand the fields below to the launcher.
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
  // A token bucket: tokens grow by msg_rate a second up to msg_burst, and each message costs one.
  // At a rate of 5, 100 ms add 0.5, which is why tokens are fractional. A false result means the
  // message must be ignored, and the client may already have been dropped.
  Client* c = clients_[ci];
  const int64_t now = now_ms();
  c->tokens = std::min<double>(config_.msg_burst, c->tokens + (double)(now - c->tokens_ms) * config_.msg_rate / 1000.0);
  c->tokens_ms = now;
  if (c->tokens >= 1) {
    c->tokens -= 1;
    return true;
  }
  ++counts_.messages_rate_limited;
  // The window starts over at the first refusal more than 10 seconds after it began. Within one
  // window the 201st refusal drops the client.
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
// A status without a case is sent as "Not Found", so a new status code needs its own line here.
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

// Decides whether ci may become an upgraded connection, making room by dropping another one if
// need be. ci itself is not yet upgraded and so is not in the counts.
bool Lobbyd::room_for_upgrade(int ci) {
  const Client* c = clients_[ci];
  std::map<std::string, int> by_address;
  int upgraded = 0;
  for (const Client* o : clients_)
    if (o && !o->dead && o->upgraded) {
      ++upgraded;
      ++by_address[o->peer_ip];
    }
  if (upgraded < kMaxClients - kHeldForNewcomers) return true;
  // The address holding the most gives way, when it holds more than the newcomer's: its
  // connection heard from the longest ago that sits in no room and plays no match.
  std::string most;
  for (const auto& [ip, n] : by_address)
    if (most.empty() || n > by_address[most]) most = ip;
  // The largest address must hold at least two more than the newcomer's, so that the swap does not
  // just reverse the imbalance. With 10 against 9 the newcomer is refused; with 10 against 8 one
  // is dropped and both end at 9.
  if (most.empty() || by_address[most] <= by_address[c->peer_ip] + 1) return false;
  int idle = -1;
  for (int i = 0; i < (int)clients_.size(); ++i) {
    const Client* o = clients_[i];
    // Someone in a room or a match is passed over however long they have been silent; if that
    // rules out every connection of the address, the newcomer is refused.
    if (!o || o->dead || !o->upgraded || o->peer_ip != most || o->room >= 0 || o->match_room >= 0) continue;
    if (idle < 0 || o->heard_ms < clients_[idle]->heard_ms) idle = i;
  }
  if (idle < 0) return false;
  ++counts_.idle_connections_evicted;
  drop(idle);
  return true;
}

// Empties the socket into c->in, then handles what is complete there: first one HTTP request or
// upgrade, then WebSocket frames. Incomplete input stays buffered, and the next call starts again
// from the front of it.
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
    // Later bytes are still taken off the socket and thrown away; left there, they would make poll
    // report the socket as readable over and over.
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
    // Keeps the line break of the last header, so the search for the end of a line succeeds for
    // each header. The loop stops when nothing follows a line break.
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
      // Header names match in any letter case with the colon included, and the last of a repeated
      // header wins.
      if (strncasecmp(line.c_str(), "Sec-WebSocket-Key:", 18) == 0) key = value(18);
      if (strncasecmp(line.c_str(), "Host:", 5) == 0) host = value(5);
      if (strncasecmp(line.c_str(), "Content-Length:", 15) == 0) length = (size_t)std::strtoul(line.c_str() + 15, nullptr, 10);
      at = eol;
    }
    const size_t sp1 = req.find(' '), sp2 = sp1 == std::string::npos ? sp1 : req.find(' ', sp1 + 1);
    const std::string method = req.substr(0, sp1);
    const std::string target = sp2 == std::string::npos ? "" : req.substr(sp1 + 1, sp2 - sp1 - 1);
    // A GET with a WebSocket key is an upgrade whatever its path; a GET without one is an ordinary
    // page request.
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
      // The 4 is the blank line's "\r\n\r\n". With the body still incomplete nothing is removed,
      // so the header is parsed again when more arrives.
      if (c->in.size() < end + 4 + length) return;
      const HttpAnswer a = serve_http(method, target, host, c->in.substr(end + 4, length));
      std::string head = "HTTP/1.1 " + std::to_string(a.status) + " " + reason_of(a.status) +
                         "\r\nContent-Type: " + a.type + "\r\nContent-Length: " + std::to_string(a.body.size()) +
                         "\r\nCache-Control: no-store\r\nConnection: close\r\n";
      // The policy fits what page and sign_in_form use: inline style and a form posting to this
      // server. A script or image added to those pages would not load unless this changes too.
      if (a.type.rfind("text/html", 0) == 0)
        head += "Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'; form-action 'self'\r\n"
                "X-Frame-Options: DENY\r\nReferrer-Policy: no-referrer\r\n";
      c->out = head + "\r\n" + a.body;
      OPENSSL_cleanse(c->in.data(), c->in.size());  // a password may have been in the body
      c->in.clear();
      // The connection carries one request; step drops it once c->out has been sent.
      c->closing = true;
      return;
    }
    // Removes the header alone: bytes after it are already frames, and the loop below reads them
    // in this same call.
    c->in.erase(0, end + 4);
    if (!room_for_upgrade(ci)) {
      ++counts_.upgrades_refused_full;
      c->out = "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      c->in.clear();
      c->closing = true;
      return;
    }
    // The handshake of RFC 6455: the Base64 SHA-1 of the client's key joined to this fixed text
    // shows the client that the server speaks WebSocket.
    const std::string s = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    uint8_t d[SHA_DIGEST_LENGTH];
    SHA1((const uint8_t*)s.data(), s.size(), d);
    c->out += "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
              b64(d, sizeof d) + "\r\n\r\n";
    c->upgraded = true;
    c->heard_ms = now_ms();
    send(ci, "{\"op\":\"welcome\",\"player_id\":" + q(c->player_id) + "}");
  }
  // Handles each complete frame in the buffer. The dead test is repeated because rate_ok can drop
  // the client between two frames.
  while (!c->dead && c->in.size() >= 2) {
    const uint8_t b0 = (uint8_t)c->in[0], b1 = (uint8_t)c->in[1];
    size_t len = b1 & 0x7F, h = 2;
    if (!(b1 & 0x80) || len == 127) return drop(ci);  // client frames are masked, 16-bit at most
    if (len == 126) {
      if (c->in.size() < 4) return;
      // A length of 126 announces a 16-bit length, high byte first: bytes 0x01 0x2C give 300. The
      // mask then begins at byte 4 instead of byte 2.
      len = (size_t)(uint8_t)c->in[2] << 8 | (uint8_t)c->in[3];
      h = 4;
    }
    if (c->in.size() < h + 4 + len) return;
    std::string payload = c->in.substr(h + 4, len);
    // The four mask bytes at h are reused in turn, so payload byte 5 is combined with mask byte 1.
    // This must happen before the erase below removes them.
    for (size_t i = 0; i < len; ++i) payload[i] ^= c->in[h + (i & 3)];
    c->in.erase(0, h + 4 + len);
    const int opcode = b0 & 0x0F;
    if (opcode == 8) return drop(ci);
    if (opcode == 1 && rate_ok(ci)) handle_message(ci, payload.c_str());
    // A client's ping is answered (counted like a message); its pongs only show it is there.
    if (opcode == 9 && len <= 125 && rate_ok(ci) && c->out.size() < config_.out_limit) c->out += control_frame(0x8A, payload);
  }
}

// Runs one round: wait for sockets, accept, read, then send output and enforce the deadlines. The
// upkeep after poll runs even when it times out or fails, so silent connections are still closed.
void Lobbyd::step(int timeout_ms) {
  std::vector<pollfd> fds;
  std::vector<int> who;
  // who runs parallel to fds and gives the client index of each entry, with -1 for the listening
  // socket at position 0; the two must grow together.
  fds.push_back({listen_fd_, POLLIN, 0});
  who.push_back(-1);
  int64_t now = now_ms();
  for (int i = 0; i < (int)clients_.size(); ++i) {
    const Client* c = clients_[i];
    if (!c || c->test || c->dead) continue;
    // Writability is asked for just while output is waiting; an idle socket is nearly always
    // writable and would make poll return at once.
    fds.push_back({c->fd, (short)(POLLIN | (c->out.empty() ? 0 : POLLOUT)), 0});
    who.push_back(i);
    // Wake for the handshake deadline of a connection that has not finished its upgrade, and
    // for the next ping or the idle deadline of one that has.
    const int64_t left = c->upgraded ? std::min(std::max(c->heard_ms, c->pinged_ms) + ping_ms(), c->heard_ms + config_.idle_ms) - now
                                     : c->accepted_ms + config_.handshake_ms - now;
    // Shortens the wait to the nearest deadline: with 1000 ms asked for and 200 left, poll waits
    // 201. A deadline already past gives 0 rather than a negative value, which poll would take as
    // no limit.
    timeout_ms = (int)std::max<int64_t>(0, std::min<int64_t>(timeout_ms, left + 1));
  }
  if (poll(fds.data(), fds.size(), timeout_ms) > 0) {
    if (fds[0].revents & POLLIN) {
      // At most 16 connections are accepted per round, so a burst cannot keep the existing clients
      // waiting; poll reports the rest next time.
      for (int k = 0; k < 16; ++k) {
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        const int fd = accept4(listen_fd_, (sockaddr*)&peer, &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) break;
        int slot = -1;
        // A freed slot is used before the table grows, so the indexes of the other clients do not
        // change.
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
        // The tests are exclusive, so a refused connection adds to one counter, the first reason
        // that holds.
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
        // Starts with a full bucket, so a new client may send its whole burst at once.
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
    // Clients accepted above are not in fds and are first read in the next round.
    for (size_t k = 1; k < fds.size(); ++k) {
      const int i = who[k];
      // Reading one client can drop another, as room_for_upgrade does, so each is tested again
      // before its turn.
      if (!clients_[i] || clients_[i]->dead) continue;
      if (fds[k].revents & (POLLIN | POLLHUP | POLLERR)) read_socket(i);
    }
  }
  // Taken again because poll may have slept and the reads took time; the deadlines below need the
  // current time.
  now = now_ms();
  for (int i = 0; i < (int)clients_.size(); ++i) {
    Client* c = clients_[i];
    if (!c || c->test || c->dead) continue;
    flush(i);
    if (c->closing && c->out.empty()) drop(i);
    // An answered HTTP connection is not upgraded either, so this deadline also ends one whose
    // peer does not read its answer.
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
        // A ping goes out after ping_ms of silence and is repeated no sooner than ping_ms after
        // the last one. What the client sends back renews heard_ms in read_socket, which puts off
        // the idle deadline.
        drop(i);
      } else if (now - c->heard_ms >= ping_ms() && now - c->pinged_ms >= ping_ms()) {
        c->pinged_ms = now;
        c->out += control_frame(0x89, "");
        flush(i);
      }
    }
  }
  sweep();
  push_lists();
  sweep();
}
