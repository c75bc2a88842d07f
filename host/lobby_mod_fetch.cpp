// Mods fetched from the online lobby's host. The host's plan names each offered package with the
// SHA-256 and size of the archive it serves (modrt/mod_share); a member asks for the archive one
// chunk at a time, keeps it in memory, and installs it only when the whole of it has exactly that
// digest and size. The digest comes with the room's plan from the host, so it proves that the
// member installs the bytes the room was offered, not that the host's mod is harmless: the popup
// tells the player to accept mods only from a host they trust.
#include "host/lobby_mod_fetch.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <system_error>
#include <vector>

#include "host/hostops_services.h"
#include "lobby/lan_lobby.h"
#include "lobby/lobby_client.h"
#include "modrt/launcher_ops.h"
#include "modrt/mod_runtime.h"
#include "modrt/mod_share.h"
#include "net/knet_socket.h"

namespace fs = std::filesystem;

namespace {

// Chunks a host sends a second, all members together: well inside the lobby server's message
// rate for one client, so a host serving the room keeps its place.
constexpr int kServeRate = 15;
constexpr size_t kQueuedRequests = 16;
constexpr size_t kCachedArchives = 4;
constexpr uint64_t kSilentHostMs = 15000;

struct Download {
  bool running = false, complete = false;
  std::string id, ver, name, sha256;
  uint32_t total = 0;
  std::vector<uint8_t> bytes;
  uint64_t last_ms = 0;
};

struct Served {
  std::string to, id, ver;
  std::vector<uint8_t> bytes;
};

Download g_get;
std::deque<std::string> g_waiting;  // "id ver" keys a Download All still has to fetch
int g_all_rows = 0, g_all_done = 0;
std::vector<std::string> g_failed;  // "id ver" keys whose last transfer failed
std::string g_error;
std::deque<LobbyModFetch> g_requests;
std::deque<Served> g_served;
uint64_t g_serve_ms = 0;
double g_serve_tokens = kServeRate;

std::string key_of(const char* id, const char* ver) { return std::string(id) + " " + ver; }

bool online_guest() {
  return !lan_is_host() && !lan_is_guest() && lobby_in_lobby() && !lobby_is_host() && lobby_view().present;
}

const LobbyModEntry* offered(const std::string& key) {
  const LobbyMatchCaps& v = lobby_view();
  for (int i = 0; i < v.mod_count && i < kLobbyMaxMods; ++i)
    if (key_of(v.mods[i].id, v.mods[i].ver) == key) return &v.mods[i];
  return nullptr;
}

bool fetchable(const LobbyModEntry& e) {
  return !e.builtin && std::strlen(e.sha256) == 64 && e.size > 0 && e.size <= kSharedArchiveLimit;
}

void forget_failure(const std::string& key) { std::erase(g_failed, key); }

bool begin(const LobbyModEntry& e);

// The next package of a Download All, or the end of it.
void next_waiting() {
  while (!g_waiting.empty()) {
    const std::string key = g_waiting.front();
    g_waiting.pop_front();
    const LobbyModEntry* e = offered(key);
    if (e && fetchable(*e) && begin(*e)) return;
    ++g_all_done;
  }
  g_all_rows = g_all_done = 0;
}

void fail(const std::string& text) {
  const std::string key = key_of(g_get.id.c_str(), g_get.ver.c_str());
  if (!g_get.id.empty()) {
    forget_failure(key);
    g_failed.push_back(key);
  }
  g_error = text;
  std::fprintf(stderr, "corvael: lobby mod download failed: %s\n", text.c_str());
  g_get = Download{};
  if (g_all_rows) {
    ++g_all_done;
    next_waiting();
  }
}

bool begin(const LobbyModEntry& e) {
  g_get = Download{};
  g_get.running = true;
  g_get.id = e.id;
  g_get.ver = e.ver;
  g_get.name = e.name[0] ? e.name : e.id;
  g_get.sha256 = e.sha256;
  g_get.total = e.size;
  g_get.last_ms = knet_now_ms();
  forget_failure(key_of(e.id, e.ver));
  g_error.clear();
  if (lobby_send_mod_fetch(e.id, e.ver, 0) == 0) return true;
  fail(g_get.name + " " + g_get.ver + ": the request did not reach the lobby server");
  return false;
}

// The downloaded archive, written beside the catalog (never over an existing file), installed (in
// place of this machine's copy of that version, when it has one) and removed again.
void finish() {
  const std::string who = g_get.name + " " + g_get.ver;
  const std::string got = shared_archive_digest(g_get.bytes);
  if (g_get.bytes.size() != g_get.total || got != g_get.sha256)
    return fail(who + " from the host does not match the digest the lobby offered (sha256 " + got.substr(0, 16) +
                "…, offered " + g_get.sha256.substr(0, 16) + "…); it was not installed");
  const fs::path folder = mod_runtime_state().manager.root / ".downloads";
  std::error_code ec;
  fs::create_directories(folder, ec);
  uint8_t r[8] = {};
  knet_random_bytes(r, sizeof r);
  char name[40];
  std::snprintf(name, sizeof name, "%02x%02x%02x%02x%02x%02x%02x%02x.psxmod", r[0], r[1], r[2], r[3], r[4], r[5], r[6],
                r[7]);
  const fs::path file = folder / name;
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  bool written = fd >= 0;
  for (size_t at = 0; written && at < g_get.bytes.size();) {
    const ssize_t n = ::write(fd, g_get.bytes.data() + at, g_get.bytes.size() - at);
    written = n > 0;
    at += written ? size_t(n) : 0;
  }
  if (fd >= 0 && ::close(fd) != 0) written = false;
  std::string why;
  bool replaced = false;
  const bool ok = written && install_fetched_package(file, g_get.id, g_get.ver, &why, &replaced);
  fs::remove(file, ec);
  if (!written) return fail(who + ": cannot write " + file.string());
  if (!ok) return fail(who + ": " + why);
  std::printf("corvael: %s lobby mod %s %s from the host (sha256 %s)\n", replaced ? "replaced" : "installed",
              g_get.id.c_str(), g_get.ver.c_str(), g_get.sha256.c_str());
  std::fflush(stdout);
  g_get = Download{};
  if (g_all_rows) {
    ++g_all_done;
    next_waiting();
  }
}

// ---- the lobby's messages ----------------------------------------------------------------------

void on_fetch(const LobbyModFetch* f) {
  if (g_requests.size() >= kQueuedRequests) {
    lobby_send_mod_refusal(f->from_player_id, f->id, f->ver, "the host is busy serving other downloads; try again");
    return;
  }
  g_requests.push_back(*f);
}

void on_data(const LobbyModData* d) {
  if (!g_get.running || g_get.complete || g_get.id != d->id || g_get.ver != d->ver) return;
  const std::string who = g_get.name + " " + g_get.ver;
  if (d->error[0]) return fail(who + ": " + d->error);
  if (d->offset != g_get.bytes.size() || d->total != g_get.total || d->size == 0 ||
      d->size > size_t(g_get.total) - g_get.bytes.size())
    return fail(who + ": the host's archive is not the size the lobby offered; it was not installed");
  g_get.bytes.insert(g_get.bytes.end(), d->data, d->data + d->size);
  g_get.last_ms = knet_now_ms();
  if (g_get.bytes.size() == g_get.total) {
    g_get.complete = true;  // checked and installed by the next step, on the mod runtime's thread
    return;
  }
  if (lobby_send_mod_fetch(d->id, d->ver, uint32_t(g_get.bytes.size())) != 0)
    fail(who + ": the request did not reach the lobby server");
}

int fill_mods(LobbyMatchCaps* caps, char* why, size_t size) {
  std::string error;
  if (offer_enabled_mods(caps, &error)) return 1;
  std::snprintf(why, size, "%s", error.c_str());
  return 0;
}

// The host's answer to one request: a chunk of the archive as the folder holds it now (built
// afresh at offset 0), or a refusal naming why.
void serve(const LobbyModFetch& f) {
  const LobbyModEntry* e = offered(key_of(f.id, f.ver));
  if (!e || !fetchable(*e)) {
    lobby_send_mod_refusal(f.from_player_id, f.id, f.ver, "this package is not offered for download in this lobby");
    return;
  }
  Served* s = nullptr;
  for (Served& c : g_served)
    if (c.to == f.from_player_id && c.id == f.id && c.ver == f.ver) s = &c;
  if (f.offset == 0 || !s) {
    std::vector<uint8_t> bytes;
    std::string why;
    if (!shared_package_archive(f.id, f.ver, &bytes, &why)) {
      lobby_send_mod_refusal(f.from_player_id, f.id, f.ver, why.c_str());
      return;
    }
    if (!s) {
      if (g_served.size() >= kCachedArchives) g_served.pop_front();
      g_served.push_back(Served{f.from_player_id, f.id, f.ver, {}});
      s = &g_served.back();
    }
    s->bytes = std::move(bytes);
  }
  if (f.offset >= s->bytes.size()) {
    lobby_send_mod_refusal(f.from_player_id, f.id, f.ver, "the request asks past the end of the package");
    return;
  }
  const size_t n = std::min(kLobbyModChunk, s->bytes.size() - f.offset);
  const bool last = f.offset + n == s->bytes.size();
  lobby_send_mod_data(f.from_player_id, f.id, f.ver, f.offset, uint32_t(s->bytes.size()), s->bytes.data() + f.offset, n);
  if (last)
    std::erase_if(g_served, [&](const Served& c) { return c.to == f.from_player_id && c.id == f.id && c.ver == f.ver; });
}

}  // namespace

void lobby_mod_fetch_enable(bool on) {
  lobby_set_mod_transfer_hooks(on ? on_fetch : nullptr, on ? on_data : nullptr);
  lobby_set_host_mods_hook(on ? fill_mods : nullptr);
  if (!on) lobby_mod_fetch_reset();
}

void lobby_mod_fetch_reset() {
  g_get = Download{};
  g_waiting.clear();
  g_all_rows = g_all_done = 0;
  g_failed.clear();
  g_error.clear();
  g_requests.clear();
  g_served.clear();
  g_serve_tokens = kServeRate;
}

void lobby_mod_fetch_step() {
  const uint64_t now = knet_now_ms();
  if (lobby_in_lobby() && lobby_is_host()) {
    g_serve_tokens = std::min<double>(kServeRate, g_serve_tokens + double(now - g_serve_ms) * kServeRate / 1000.0);
    g_serve_ms = now;
    while (!g_requests.empty() && g_serve_tokens >= 1 && on_mod_table_thread()) {
      const LobbyModFetch f = g_requests.front();
      g_requests.pop_front();
      g_serve_tokens -= 1;
      serve(f);
    }
  } else {
    g_requests.clear();
    g_served.clear();
  }
  if (!g_get.running) {
    // Out of the room its failures are no one's concern: the next room starts clean.
    if (!lobby_in_lobby()) {
      g_error.clear();
      g_failed.clear();
    }
    return;
  }
  const std::string who = g_get.name + " " + g_get.ver;
  if (!online_guest()) {
    g_waiting.clear();
    g_all_rows = 0;
    return fail(who + ": the lobby was left before the download ended");
  }
  const LobbyModEntry* e = offered(key_of(g_get.id.c_str(), g_get.ver.c_str()));
  if (!e || g_get.sha256 != e->sha256) return fail(who + ": the host no longer offers this package");
  if (g_get.complete) {
    if (on_mod_table_thread()) finish();
    return;
  }
  if (now - g_get.last_ms > kSilentHostMs) fail(who + ": the host stopped answering");
}

int lobby_mod_downloads_allowed() { return online_guest() && mod_runtime_state().mods_active ? 1 : 0; }

int lobby_mod_download_row(int row) {
  if (g_get.running) return -2;
  const LobbyMatchCaps& v = lobby_view();
  if (!lobby_mod_downloads_allowed() || row < 0 || row >= v.mod_count || row >= kLobbyMaxMods) return -1;
  const LobbyModEntry& e = v.mods[row];
  // An installed row is fetched again on request: the host's copy replaces this one whole.
  if (!fetchable(e)) return -1;
  return begin(e) ? 0 : -1;
}

int lobby_mod_download_all() {
  if (g_get.running) return -2;
  if (!lobby_mod_downloads_allowed()) return -1;
  const LobbyMatchCaps& v = lobby_view();
  std::deque<std::string> keys;
  for (int i = 0; i < v.mod_count && i < kLobbyMaxMods; ++i)
    if (fetchable(v.mods[i]) && !check_lobby_mod(&v.mods[i], nullptr, 0)) keys.push_back(key_of(v.mods[i].id, v.mods[i].ver));
  if (keys.empty()) return -1;
  g_waiting = keys;
  g_all_rows = int(keys.size());
  g_all_done = 0;
  next_waiting();
  return g_get.running ? 0 : -1;
}

void lobby_mod_download_cancel() {
  g_waiting.clear();
  g_all_rows = g_all_done = 0;
  if (g_get.running) {
    g_error = g_get.name + " " + g_get.ver + ": the download was cancelled";
    g_get = Download{};
  }
}

int lobby_mod_download_progress() {
  if (!g_all_rows) return -1;
  const double part = g_get.running && g_get.total ? double(g_get.bytes.size()) / g_get.total : 0.0;
  const int p = int(100.0 * (g_all_done + part) / g_all_rows);
  return p > 99 ? 99 : p;
}

int lobby_mod_row_progress(int row) {
  const LobbyMatchCaps& v = lobby_view();
  if (row < 0 || row >= v.mod_count || row >= kLobbyMaxMods) return -1;
  const std::string key = key_of(v.mods[row].id, v.mods[row].ver);
  if (g_get.running && key_of(g_get.id.c_str(), g_get.ver.c_str()) == key) {
    const int p = g_get.total ? int(100.0 * double(g_get.bytes.size()) / g_get.total) : 0;
    return p > 99 ? 99 : p;
  }
  for (const std::string& k : g_failed)
    if (k == key) return -2;
  return -1;
}

int lobby_mod_transfer_error(char* buf, size_t size) {
  if (!buf || !size) return 0;
  std::snprintf(buf, size, "%s", g_error.c_str());
  return g_error.empty() ? 0 : 1;
}
