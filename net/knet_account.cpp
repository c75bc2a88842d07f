/*
 * Keeps one player's sign-in with the lobby service for the whole process. Public calls change the
 * shared state under its lock and hand slower work to a single worker thread, which copies what it
 * needs, talks HTTP without holding the lock, then stores texts and a new state for the caller to
 * poll. A saved id and secret buy a session by answering a challenge with a keyed hash; a browser
 * sign-in supplies a fresh pair. Set the secret path before the init call, and call init before
 * starting a session. The URL, JSON, proof and HTTP helpers at the end share no state.
 */
#include "net/knet_account.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "config/atomic_file.h"
#include "net/knet_browser.h"

namespace {

// The texts need the lock because the worker writes them while callers read them. The atomics are
// read without it, so the state can be polled and cancel noticed while another thread holds the
// lock.
struct Account {
  std::mutex lock;  // guards every text and the operation fields below
  std::string host;
  uint16_t port = 8765;
  std::string secret_path;
  // Set once the secret file has been opened, even if its line did not parse. Until then each init
  // call tries the file again; afterwards init changes only the service address.
  bool file_loaded = false;
  std::string player_id, secret, session, handle, provider_user, error, requested_handle;
  // Allows one automatic session attempt per process, whatever its outcome; only the test reset
  // clears it.
  bool session_tried = false;
  bool warned_plain = false;
  std::string probed_for;  // "host:port" the offer question went to
  // The state to put back after the offer question, which shows the working state while it runs.
  int state_before_probe = kAccountSignedOut;
  std::atomic<int> state{kAccountSignedOut};
  std::atomic<bool> not_offered{false}, busy{false}, cancel{false};
  std::mutex worker_lock;  // guards the thread handle
  std::thread worker;
  // The program may end (std::exit after a match, a menu quit) while a sign-in still runs: the
  // worker is asked to stop and joined here, since a joinable thread destroyed at exit aborts the
  // process. Its waits are short slices and its requests time out after 5 s.
  ~Account() {
    cancel = true;
    std::lock_guard<std::mutex> g(worker_lock);
    if (worker.joinable()) worker.join();
  }
};
Account g_acc;

// Takes the field by reference so that the copy is made after the lock is held. Passing it by
// value would copy the string at the call site, unguarded, while the worker may be writing it.
std::string get(const std::string& field) {
  std::lock_guard<std::mutex> g(g_acc.lock);
  return field;
}

void set_error(const char* text) {
  std::lock_guard<std::mutex> g(g_acc.lock);
  g_acc.error = text;
}

// Sleeps ms milliseconds in short slices; false when cancel was asked meanwhile.
bool wait_ms(int ms) {
  // The 10 ms slices bound how long a cancel goes unnoticed: a 2000 ms wait checks the flag up to
  // 200 times, plus once at the end.
  for (int waited = 0; waited < ms; waited += 10) {
    if (g_acc.cancel.load()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return !g_acc.cancel.load();
}

std::string hex(const unsigned char* d, size_t n) {
  static const char k[] = "0123456789abcdef";
  std::string s;
  // The high half of the byte comes first, so 0xAF becomes "af". Proofs depend on this order and
  // on the lower-case digits.
  for (size_t i = 0; i < n; ++i) s += k[d[i] >> 4], s += k[d[i] & 15];
  return s;
}

// Decides whether the plain HTTP warning is needed. Only "localhost" and literal addresses are
// recognised; other names return false without a lookup. Brackets around an IPv6 literal are
// removed first because inet_pton does not accept them.
bool private_or_loopback(const std::string& host_in) {
  std::string host = host_in;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host == "localhost") return true;
  in_addr a4;
  if (inet_pton(AF_INET, host.c_str(), &a4) == 1) {
    // ntohl puts the first octet in the top bits, so each shift leaves just the network prefix.
    // For 172.16 to 172.31 the top 12 bits are 0xAC1, while 172.32 gives 0xAC2 and does not match.
    const uint32_t a = ntohl(a4.s_addr);
    return (a >> 24) == 127 || (a >> 24) == 10 || (a >> 20) == 0xAC1 || (a >> 16) == 0xC0A8 || (a >> 16) == 0xA9FE;
  }
  in6_addr a6;
  if (inet_pton(AF_INET6, host.c_str(), &a6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&a6) || IN6_IS_ADDR_LINKLOCAL(&a6)) return true;
    return (a6.s6_addr[0] & 0xFE) == 0xFC;  // unique local fc00::/7
  }
  return false;
}

// ---- the secret file -------------------------------------------------------------------------

bool load_secret_file(const std::string& path, std::string* id, std::string* secret) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  // 077 covers the group and other permission bits: 0644 leaves 044 and is tightened, 0600 leaves
  // 0. Working on the open descriptor makes the check and the change apply to the same file that
  // is read.
  if (fstat(fd, &st) == 0 && (st.st_mode & 077)) {
    if (fchmod(fd, 0600) == 0)
      std::fprintf(stderr, "knet_account: %s could be read by other users; it is owner-only (0600) now\n", path.c_str());
    else
      std::fprintf(stderr, "knet_account: %s can be read by other users and could not be made owner-only\n",
                   path.c_str());
  }
  // A full line is at most 63 bytes of id, a blank and 95 of secret, 159 in all, so 167 bytes also
  // leave room for the line ending.
  char buf[168];
  size_t n = 0;
  // read may return fewer bytes than asked, so it is repeated until the limit, the end of the file
  // or an error. Whatever arrived before an error is still parsed.
  while (n < 167) {
    const ssize_t r = read(fd, buf + n, 167 - n);
    if (r <= 0) break;
    n += (size_t)r;
  }
  close(fd);
  knet_parse_secret_line(buf, n, id, secret);
  return true;
}

// Writes the pair owner-only: the temporary is 0600 from its creation.
bool write_secret_file(const std::string& path, const std::string& id, const std::string& secret) {
  // This layout must stay in step with knet_parse_secret_line, which splits at the first blank and
  // stops at the line end.
  const std::string line = id + " " + secret + "\n";
  AtomicWriteOptions owner_only;
  owner_only.mode = 0600;
  return atomic_write_file(path, line.data(), line.size(), owner_only, nullptr);
}

// Drops the id, the secret and the session together. The handle and provider name stay; op_revoke
// clears those itself. The path is copied under the lock so that the unlink runs outside it.
void forget_credentials(bool delete_file) {
  std::string path;
  {
    std::lock_guard<std::mutex> g(g_acc.lock);
    path = g_acc.secret_path;
    g_acc.player_id.clear();
    g_acc.secret.clear();
    g_acc.session.clear();
  }
  if (delete_file && !path.empty()) unlink(path.c_str());
}

// ---- operations ------------------------------------------------------------------------------

std::pair<std::string, uint16_t> service() {
  std::lock_guard<std::mutex> g(g_acc.lock);
  return {g_acc.host, g_acc.port};
}

struct Pair {
  std::string id, secret;
};

Pair credentials() {
  std::lock_guard<std::mutex> g(g_acc.lock);
  return Pair{g_acc.player_id, g_acc.secret};
}

// Escaping can double a text, so 126 bytes hold any 63-byte id uncut. The nonce limit of 254 in
// proof_body follows the same rule for 127 bytes.
std::string challenge_body(const std::string& id) { return "{\"player_id\":\"" + knet_json_escape(id.c_str(), 126) + "\"}"; }

// The object is left open on purpose: callers append either the closing brace or further fields
// and then the brace. The proof is plain hex and needs no escaping.
std::string proof_body(const std::string& id, const std::string& nonce, const std::string& proof) {
  return "{\"player_id\":\"" + knet_json_escape(id.c_str(), 126) + "\",\"nonce\":\"" +
         knet_json_escape(nonce.c_str(), 254) + "\",\"proof\":\"" + proof + "\"";
}

// 0 signed in, 1 refused, 2 could not complete.
int session_signin() {
  const Pair p = credentials();
  if (p.id.empty() || p.secret.empty()) return 1;
  const auto [host, port] = service();
  std::string answer;
  int status = knet_http_post(host, port, "/auth/challenge", challenge_body(p.id), &answer, 2047);
  // Only 401, 403 and 404 count as a refusal. Other statuses, and the negative codes for network
  // failures, must not cost the player the saved sign-in.
  if (status != 200) return status == 401 || status == 403 || status == 404 ? 1 : 2;
  const std::string nonce = knet_json_field(answer.c_str(), "nonce", 127);
  if (nonce.empty()) return 2;
  status = knet_http_post(host, port, "/auth/session", proof_body(p.id, nonce, knet_account_proof(p.secret.c_str(), nonce.c_str())) + "}",
                          &answer, 2047);
  if (status != 200) return status == 401 || status == 403 || status == 404 ? 1 : 2;
  std::lock_guard<std::mutex> g(g_acc.lock);
  g_acc.session = knet_json_field(answer.c_str(), "session", 1023);
  g_acc.handle = knet_json_field(answer.c_str(), "handle", 63);
  g_acc.provider_user = knet_json_field(answer.c_str(), "provider_username", 63);
  // A 200 answer without a session text counts as incomplete, so it is retried and does not delete
  // the credentials.
  return g_acc.session.empty() ? 2 : 0;
}

void op_session() {
  // Three attempts in all: the second follows after 250 ms, the third after another 750 ms, and
  // failure is reported once attempt 2 has failed.
  static const int kWaits[] = {250, 750};
  for (int attempt = 0;; ++attempt) {
    const int r = session_signin();
    if (r == 0) {
      g_acc.state = kAccountSignedIn;
      return;
    }
    if (r == 1) {
      forget_credentials(true);
      g_acc.state = kAccountSignedOut;
      return;
    }
    if (attempt == 2) break;
    if (!wait_ms(kWaits[attempt])) return;  // cancelled: the state stays as it is
  }
  {
    std::lock_guard<std::mutex> g(g_acc.lock);
    g_acc.session.clear();
    g_acc.error = "Could not reach the sign-in server. Your sign-in is saved; this will retry next time.";
  }
  g_acc.state = kAccountFailed;
}

// Reports failure through the error text alone and leaves the state untouched, so a rejected name
// does not sign the player out.
void op_handle() {
  const Pair p = credentials();
  if (p.id.empty() || p.secret.empty()) return set_error("Sign in before changing your name.");
  const auto [host, port] = service();
  const std::string wanted = get(g_acc.requested_handle);
  std::string answer;
  int status = knet_http_post(host, port, "/auth/challenge", challenge_body(p.id), &answer, 1023);
  const std::string nonce = status == 200 ? knet_json_field(answer.c_str(), "nonce", 127) : "";
  if (nonce.empty()) return set_error("Could not reach the lobby server.");
  const std::string body = proof_body(p.id, nonce, knet_account_proof(p.secret.c_str(), nonce.c_str())) +
                           ",\"handle\":\"" + knet_json_escape(wanted.c_str(), 158) + "\"}";
  status = knet_http_post(host, port, "/auth/handle", body, &answer, 1023);
  if (status != 200) return set_error("That name can't be used. Please pick another one.");
  std::lock_guard<std::mutex> g(g_acc.lock);
  // Stores the name from the service's answer, not the requested text, so the two may differ.
  g_acc.handle = knet_json_field(answer.c_str(), "handle", 63);
}

// Tells the service when a pair is at hand, then clears everything locally whatever the service
// answered. An unreachable service therefore does not keep the player signed in on this machine.
void op_revoke() {
  const Pair p = credentials();
  const auto [host, port] = service();
  if (!p.id.empty() && !p.secret.empty()) {
    std::string answer;
    const int status = knet_http_post(host, port, "/auth/challenge", challenge_body(p.id), &answer, 511);
    const std::string nonce = status == 200 ? knet_json_field(answer.c_str(), "nonce", 127) : "";
    if (!nonce.empty())
      knet_http_post(host, port, "/auth/secret/revoke",
                     proof_body(p.id, nonce, knet_account_proof(p.secret.c_str(), nonce.c_str())) + "}", &answer, 511);
  }
  forget_credentials(true);
  {
    std::lock_guard<std::mutex> g(g_acc.lock);
    g_acc.handle.clear();
    g_acc.provider_user.clear();
  }
  g_acc.state = kAccountSignedOut;
}

void fail(const char* text) {
  set_error(text);
  g_acc.state = kAccountFailed;
}

// Gets a URL and a code from the service, opens the URL in a browser, then polls with the code
// until the service hands over a session, refuses or runs out of polls.
void op_browser() {
  const auto [host, port] = service();
  std::string answer;
  const int status = knet_http_post(host, port, "/auth/browser/start", "{}", &answer, 2047);
  if (status == 503) {
    g_acc.not_offered = true;
    return fail("This lobby server does not offer browser sign-in.");
  }
  const std::string url = knet_json_field(answer.c_str(), "url", 1023);
  const std::string code = knet_json_field(answer.c_str(), "code", 127);
  if (status != 200 || url.empty() || code.empty()) return fail("Could not reach the lobby server to start the sign-in.");
  g_acc.not_offered = false;
  if (!knet_open_browser(url.c_str()))
    return fail("Could not launch a browser. Check your default browser setup, then press Retry.");
  const std::string body = "{\"code\":\"" + knet_json_escape(code.c_str(), 158) + "\"}";
  // 150 polls with 2 s between them give the player about five minutes, plus the time the requests
  // take.
  for (int poll = 0; poll < 150; ++poll) {
    if (g_acc.cancel.load()) return;
    const int s = knet_http_post(host, port, "/auth/browser/poll", body, &answer, 2047);
    if (s == 200) {
      const std::string secret = knet_json_field(answer.c_str(), "netplay_secret", 95);
      const std::string id = knet_json_field(answer.c_str(), "player_id", 63);
      std::string path;
      {
        std::lock_guard<std::mutex> g(g_acc.lock);
        g_acc.session = knet_json_field(answer.c_str(), "session", 1023);
        g_acc.handle = knet_json_field(answer.c_str(), "handle", 63);
        g_acc.provider_user = knet_json_field(answer.c_str(), "provider_username", 63);
        path = g_acc.secret_path;
      }
      // The pair enters memory only once it is on disk. If the write fails, or either text is
      // missing, the new session is still used and the state below becomes signed in, but this
      // pair is not kept for later.
      if (!secret.empty() && !id.empty() && write_secret_file(path, id, secret)) {
        std::lock_guard<std::mutex> g(g_acc.lock);
        g_acc.player_id = id;
        g_acc.secret = secret;
      }
      g_acc.state = kAccountSignedIn;
      return;
    }
    // 202 means the player has not finished in the browser yet. Any other status except 200 ends
    // the sign-in.
    if (s == 202) {
      if (!wait_ms(8 * 250)) return;
      continue;
    }
    // The answer may carry credentials: only its status and size are logged.
    std::fprintf(stderr, "knet_account: poll ended with HTTP %d (%zu-byte answer)\n", s, answer.size());
    if (s == 403 && answer.find("expired") != std::string::npos)
      return fail("That sign-in expired before it finished. Press Retry to start a new one.");
    if (s < 0) return fail("Lost contact with the lobby server during sign-in. Press Retry.");
    return fail("Browser sign-in did not complete. Press Retry.");
  }
  if (!g_acc.cancel.load()) fail("The sign-in did not finish in time. Press Retry.");
}

// The offer question: only a clear answer changes what is known (an older service has no such
// path and keeps sign-in offered; an unreachable one is found out at the sign-in itself).
void op_probe() {
  const auto [host, port] = service();
  std::string answer;
  const int status = knet_http_post(host, port, "/auth/offer", "{}", &answer, 255);
  if (status == 503) g_acc.not_offered = true;
  else if (status == 200) g_acc.not_offered = false;
  int before;
  {
    std::lock_guard<std::mutex> g(g_acc.lock);
    before = g_acc.state_before_probe;
  }
  g_acc.state = before;
}

// busy is cleared last, after the operation has stored its results, so a caller that sees it false
// can read the final state and texts.
void run(int op) {
  switch (op) {
    case 5: op_probe(); break;
    case 1: op_browser(); break;
    case 2: op_session(); break;
    case 3: op_handle(); break;
    case 4: op_revoke(); break;
    default: break;
  }
  g_acc.busy = false;
}

// Starts the worker for op; false when one still runs or the thread cannot start.
bool start_worker(int op) {
  std::lock_guard<std::mutex> g(g_acc.worker_lock);
  if (g_acc.busy.load()) return false;
  // A finished thread stays joinable until joined, and assigning a new thread over a joinable one
  // would terminate the process.
  if (g_acc.worker.joinable()) g_acc.worker.join();  // the last one has finished
  // Set before the thread exists: a short operation could otherwise clear busy first and have it
  // set again afterwards, blocking all later work.
  g_acc.busy = true;
  try {
    g_acc.worker = std::thread(run, op);
  } catch (...) {
    g_acc.busy = false;
    return false;
  }
  return true;
}

}  // namespace

void knet_account_set_secret_path(const char* path) {
  std::lock_guard<std::mutex> g(g_acc.lock);
  g_acc.secret_path = path ? path : "";
}

// May be called again with another URL. The address is replaced each time, while the credentials
// are read from disk only until the file has been opened once. A null or unusable URL leaves the
// host empty.
void knet_account_init(const char* lobby_url) {
  std::string host;
  uint16_t port = 8765;
  if (lobby_url && !knet_split_authority(lobby_url, &host, &port)) host.clear();
  bool warn = false, load = false;
  std::string path;
  {
    std::lock_guard<std::mutex> g(g_acc.lock);
    g_acc.host = host;
    g_acc.port = port;
    // The warning is given once per process, not once per host.
    if (!host.empty() && !private_or_loopback(host) && !g_acc.warned_plain) {
      g_acc.warned_plain = true;
      warn = true;
    }
    load = !g_acc.file_loaded;
    path = g_acc.secret_path;
  }
  if (warn)
    std::fprintf(stderr,
                 "knet_account: the lobby service %s:%u is reached over plain HTTP; sign-in traffic to it is not "
                 "encrypted\n",
                 host.c_str(), port);
  if (!load) return;
  g_acc.state = kAccountSignedOut;
  std::string id, secret;
  const bool opened = !path.empty() && load_secret_file(path, &id, &secret);
  std::lock_guard<std::mutex> g(g_acc.lock);
  g_acc.player_id = id;
  g_acc.secret = secret;
  if (opened) g_acc.file_loaded = true;
}

// Does nothing without a loaded pair or while a worker runs. The busy test comes before
// session_tried is set, so a call that meets a running worker does not use up the single attempt.
void knet_account_begin_session() {
  {
    std::lock_guard<std::mutex> g(g_acc.lock);
    if (!g_acc.file_loaded || g_acc.session_tried || g_acc.player_id.empty() || g_acc.secret.empty()) return;
    if (g_acc.busy.load()) return;
    g_acc.session_tried = true;
  }
  g_acc.state = kAccountWorking;
  if (!start_worker(2)) g_acc.state = kAccountSignedOut;
}

// Asks each service once in a row: the same host and port are not asked again until another one
// has been probed. Skipped when signed in, since the question no longer matters then.
void knet_account_probe_offer() {
  const int st = g_acc.state.load();
  if (st == kAccountSignedIn || st == kAccountWorking || g_acc.busy.load()) return;
  {
    std::lock_guard<std::mutex> g(g_acc.lock);
    if (g_acc.host.empty()) return;
    const std::string where = g_acc.host + ":" + std::to_string(g_acc.port);
    if (g_acc.probed_for == where) return;
    g_acc.probed_for = where;
    // Stored before the worker starts, because op_probe reads it to restore the state.
    g_acc.state_before_probe = st;
  }
  g_acc.state = kAccountWorking;
  if (!start_worker(5)) g_acc.state = st;
}

int knet_account_begin_browser_signin() {
  // A new browser sign-in takes precedence over a running operation: it asks that one to stop and
  // waits up to 40 times 50 ms, 2 s in all, before giving up with an error.
  if (g_acc.busy.load()) {
    g_acc.cancel = true;
    for (int i = 0; i < 40 && g_acc.busy.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (g_acc.busy.load()) {
      set_error("Still finishing the last sign-in attempt. Try again in a moment.");
      return -1;
    }
  }
  // Must be cleared before the worker starts; a flag left over from the step above would end the
  // new sign-in at its first poll.
  g_acc.cancel = false;
  g_acc.state = kAccountWorking;
  set_error("");
  if (!start_worker(1)) return -1;
  return 0;
}

// Blocks the caller while the worker runs, for about 4 s at most (400 times 10 ms). The old error
// is cleared first because the result is judged by the error text.
int knet_account_change_handle(const char* handle) {
  if (g_acc.busy.load() || !handle || !*handle) return -1;
  {
    std::lock_guard<std::mutex> g(g_acc.lock);
    g_acc.requested_handle = std::string(handle).substr(0, 63);
    g_acc.error.clear();
  }
  if (!start_worker(3)) return -1;
  for (int i = 0; i < 400 && g_acc.busy.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return knet_account_error().empty() ? 0 : -1;
}

int knet_account_revoke() { return start_worker(4) ? 0 : -1; }

int knet_account_state() { return g_acc.state.load(); }
std::string knet_account_handle() { return get(g_acc.handle); }
std::string knet_account_provider_user() { return get(g_acc.provider_user); }
std::string knet_account_error() { return get(g_acc.error); }
std::string knet_account_session() { return get(g_acc.session); }
std::string knet_account_player_id() { return get(g_acc.player_id); }
int knet_account_browser_offered() { return g_acc.not_offered.load() ? 0 : 1; }

// The worker never takes worker_lock, so joining while holding it cannot deadlock. cancel is
// cleared afterwards so that operations can be started again.
void knet_account_shutdown() {
  g_acc.cancel = true;
  std::lock_guard<std::mutex> g(g_acc.worker_lock);
  if (g_acc.worker.joinable()) g_acc.worker.join();
  g_acc.cancel = false;
}

void knet_account_reset_for_tests() {
  // Joined first, so that no worker writes into the fields while they are being cleared.
  knet_account_shutdown();
  std::lock_guard<std::mutex> g(g_acc.lock);
  g_acc.host.clear();
  g_acc.port = 8765;
  g_acc.secret_path.clear();
  g_acc.file_loaded = false;
  g_acc.player_id.clear();
  g_acc.secret.clear();
  g_acc.session.clear();
  g_acc.handle.clear();
  g_acc.provider_user.clear();
  g_acc.error.clear();
  g_acc.requested_handle.clear();
  g_acc.session_tried = false;
  g_acc.warned_plain = false;
  g_acc.probed_for.clear();
  g_acc.state = kAccountSignedOut;
  g_acc.not_offered = false;
}

// ---- shared pieces ---------------------------------------------------------------------------

bool knet_parse_lobby_url(const char* url, std::string* host, uint16_t* port, std::string* path, int* secure) {
  if (port) *port = 8765;
  if (host) host->clear();
  if (path) *path = "/";
  if (secure) *secure = 0;
  if (!url) return false;
  std::string s(url);
  if (s.rfind("ws://", 0) == 0) {
    s = s.substr(5);
  } else if (s.rfind("wss://", 0) == 0) {
    s = s.substr(6);
    if (secure) *secure = 1;
  }
  const size_t slash = s.find('/');
  if (slash != std::string::npos) {
    if (path) *path = s.substr(slash, 127);
    s.resize(slash);
  }
  if (s.size() > 191) s.resize(191);
  const size_t colon = s.rfind(':');
  const size_t bracket = s.rfind(']');
  // More than one colon without brackets means an IPv6 literal, whose last colon does not
  // introduce a port. "::1" stays whole, while "[::1]:9000" gives port 9000 and keeps its brackets
  // in the host.
  const bool bare_ipv6 = bracket == std::string::npos && colon != std::string::npos && s.find(':') != colon;
  if (colon != std::string::npos && !bare_ipv6 && (bracket == std::string::npos || bracket < colon)) {
    const std::string digits = s.substr(colon + 1);
    char* end = nullptr;
    const unsigned long v = std::strtoul(digits.c_str(), &end, 10);
    // A port that is not a number from 1 to 65535 leaves 8765 in place, but its text is still cut
    // from the host: "host:99999" gives "host" and 8765.
    if (port && !digits.empty() && end && *end == '\0' && v > 0 && v <= 65535) *port = (uint16_t)v;
    s.resize(colon);
  }
  if (host) *host = s;
  return !s.empty();
}

bool knet_split_authority(const char* url, std::string* host, uint16_t* port) {
  return knet_parse_lobby_url(url, host, port, nullptr, nullptr);
}

// Escapes quotes and backslashes and drops control characters below 0x20. The limit counts output
// bytes.
std::string knet_json_escape(const char* text, size_t limit) {
  std::string out;
  if (!text) return out;
  for (const char* p = text; *p; ++p) {
    const unsigned char c = (unsigned char)*p;
    if (c < 0x20) continue;
    const bool pair = c == '"' || c == '\\';
    // Stops before a pair that would not fit whole. With a limit of 3, ab followed by a quote
    // yields only ab; half a pair would leave a backslash that escapes the closing quote.
    if (out.size() + (pair ? 2 : 1) > limit) break;
    if (pair) out += '\\';
    out += (char)c;
  }
  return out;
}

// A text search, not a JSON parser: it takes the first quoted occurrence of the name at any depth
// and the next colon after it. Only string values are returned; a number, null or missing field
// gives an empty text, which callers treat as absent.
std::string knet_json_field(const char* body, const char* name, size_t limit) {
  std::string out;
  if (!body || !name) return out;
  const std::string quoted = std::string("\"") + name + "\"";
  const char* at = std::strstr(body, quoted.c_str());
  if (!at) return out;
  at = std::strchr(at + quoted.size(), ':');
  if (!at) return out;
  ++at;
  while (*at == ' ' || *at == '\t' || *at == '\r' || *at == '\n') ++at;
  if (*at != '"') return out;
  // The limit counts decoded bytes, so an escaped quote counts as one. An unterminated value
  // yields what was read up to the end.
  for (++at; *at && *at != '"' && out.size() < limit; ++at) {
    char c = *at;
    if (c == '\\' && at[1]) {
      ++at;
      c = *at == 'n' ? '\n' : *at == 'r' ? '\r' : *at == 't' ? '\t' : *at;
    }
    out += c;
  }
  return out;
}

// HMAC-SHA256 of the nonce, as 64 hex digits. The key is the 64-character hex text of the secret's
// SHA-256, not its 32 raw bytes; the service has to derive the same key for the proof to match.
std::string knet_account_proof(const char* secret, const char* nonce) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  const char* s = secret ? secret : "";
  SHA256(reinterpret_cast<const unsigned char*>(s), std::strlen(s), d);
  const std::string key = hex(d, sizeof d);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  const char* n = nonce ? nonce : "";
  HMAC(EVP_sha256(), key.data(), (int)key.size(), reinterpret_cast<const unsigned char*>(n), std::strlen(n), mac, &len);
  return hex(mac, len);
}

// Clears both outputs first, so a line without a blank leaves them empty. Both kinds of line
// ending are cut off, and blanks after the first belong to the secret.
bool knet_parse_secret_line(const char* text, size_t length, std::string* player_id, std::string* secret) {
  player_id->clear();
  secret->clear();
  if (!text) return false;
  std::string line(text, length);
  line = line.substr(0, line.find_first_of("\r\n"));
  const size_t blank = line.find(' ');
  if (blank == std::string::npos) return false;
  *player_id = line.substr(0, std::min<size_t>(blank, 63));
  *secret = line.substr(blank + 1, 95);
  // A NUL inside the file ends the texts, as it would for any C string.
  player_id->resize(strnlen(player_id->c_str(), player_id->size()));
  secret->resize(strnlen(secret->c_str(), secret->size()));
  return true;
}

// Returns the HTTP status, or a negative code: -1 for no address, -2 for no connection, -3 for a
// request that did not fit or was not sent whole, -4 for an answer too short to hold a status.
int knet_http_post(const std::string& host_in, uint16_t port, const char* path, const std::string& body,
                   std::string* answer, size_t answer_limit) {
  answer->clear();
  std::string host = host_in;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = AF_UNSPEC;
  addrinfo* list = nullptr;
  if (host.empty() || getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list) != 0 || !list) return -1;
  int fd = -1;
  // Tries the resolved addresses in order until one connects, so a host with an unreachable IPv6
  // address can still be reached over IPv4.
  for (addrinfo* a = list; a && fd < 0; a = a->ai_next) {
    fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    if (connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(list);
  if (fd < 0) return -2;
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  char req[2048];
  const int n = std::snprintf(req, sizeof req,
                              "POST %s HTTP/1.1\r\nHost: %s:%d\r\nContent-Type: application/json\r\nContent-Length: "
                              "%d\r\nConnection: close\r\n\r\n%s",
                              path, host_in.c_str(), port, (int)body.size(), body.c_str());
  // snprintf returns the full length wanted, so a request over 2047 bytes is refused, not sent
  // cut. MSG_NOSIGNAL turns a closed connection into an error in place of a SIGPIPE that would end
  // the process.
  if (n < 0 || (size_t)n >= sizeof req || send(fd, req, (size_t)n, MSG_NOSIGNAL) != n) {
    close(fd);
    return -3;
  }
  char resp[4096];
  size_t got = 0;
  // The request asks for the connection to be closed, so the end of the stream marks the end of
  // the answer. A timeout also ends the loop, and what arrived by then is evaluated.
  while (got < 4095) {
    const ssize_t r = recv(fd, resp + got, 4095 - got, 0);
    if (r <= 0) break;
    got += (size_t)r;
  }
  close(fd);
  return knet_http_split_answer(resp, got, answer, answer_limit);
}

int knet_http_split_answer(const char* resp, size_t length, std::string* answer, size_t answer_limit) {
  answer->clear();
  // "HTTP/1.1 " takes 9 bytes and the status 3 more, so 12 is the least that can hold a status.
  // The number is read from offset 9.
  if (length < 12) return -4;
  const std::string text(resp, strnlen(resp, length));  // the answer is text: a NUL ends it
  if (text.size() < 12) return -4;
  const long v = std::strtol(text.c_str() + 9, nullptr, 10);  // no overflow on a hostile status line
  const int status = v < -1000000 ? -1000000 : v > 1000000 ? 1000000 : (int)v;
  const size_t body = text.find("\r\n\r\n");
  // Without the blank line that ends the headers, the status is still returned and the answer
  // stays empty.
  if (body != std::string::npos) *answer = text.substr(body + 4, answer_limit);
  return status;
}
