// Match start and end: seats, delay and key are settled, the transport is chosen and the peer
// session opened; the end restores the cards and save states a guest's sandbox replaced.
#include "netplay/netplay_delay_meter.h"
#include "netplay/netplay_match.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config/env_table.h"
#include "core/hash.h"
#include "net/ice_link.h"
#include "net/knet_chat.h"
#include "net/knet_msg.h"
#include "net/knet_session.h"
#include "net/knet_socket.h"
#include "net/knet_stun.h"
#include "netplay/lobby_ops.h"
#include "netplay/netplay_match_internal.h"
#include "netplay/netplay_messages.h"
#include "netplay/netplay_profile.h"
#include "netplay/netplay_status.h"
#include "netplay/netplay_trace.h"
#include "netplay/rb_episode.h"
#include "netplay/rb_host.h"
#include "netplay/tvo/digest_tracker.h"
#include "netplay/tvo/input_store.h"
#include "netplay/tvo/rb_session.h"
#include "overlay/overlay_freeze.h"
#include "savestate/slots.h"
#include "spu_sio/memcard.h"
#include "spu_sio/pad.h"

NetplayMatch g_match;
const int32_t& g_netplay_match_started = g_match.started;
KnetSession* const& g_netplay_match_session = g_match.session;
CpuContext* g_match_cpu;
uint32_t g_match_count;
NetplaySeatLayout g_seat_layout = {{-1, -1, -1, -1, -1}, 0, 0, 0};

namespace {

void (*s_gpu_mode_hook)();
int s_sandbox_lock = -1;

// Every peer hashes the same tag and constant in front of the settings fingerprint.
constexpr char kIdentityTag[] = "corvael-netplay-identity1";  // 25 characters
constexpr char kTrustedProfile[] = "5f3c0a9e71d24b86a0e4c7f1923d58be6b0f7a42c9e1d3058a7b64f2e0c91d37";
static_assert(sizeof kIdentityTag - 1 == 25, "the identity tag is 25 characters");
static_assert(sizeof kTrustedProfile - 1 == 64, "the trusted profile constant is 64 hex digits");
// The match secret: both players type the same passphrase; only its digest reaches the session.
constexpr char kSecretTag[] = "corvael-netplay-secret-v1";

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool loopback_peer(const char* p) {
  return !std::strncmp(p, "127.", 4) || !std::strncmp(p, "localhost:", 10) || !std::strncmp(p, "::1:", 4) ||
         !std::strcmp(p, "::1");
}

// Splits two local instances of a loopback match over the processors.
void pin_loopback(int slot) {
  const long n = sysconf(_SC_NPROCESSORS_ONLN);
  if (n <= 3) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  const long lo = slot == 0 ? 0 : n / 2, hi = slot == 0 ? n / 2 : n;
  for (long i = lo; i < hi; ++i) CPU_SET(int(i), &set);
  sched_setaffinity(0, sizeof set, &set);
}

void strip_trailing_separators(char* s);

}  // namespace

// The secret digest from PSX_NET_SECRET; false when none is set.
bool netplay_match_secret(uint8_t out[32]) {
  const char* v = env_raw(EnvVar::PSX_NET_SECRET);
  if (!v || std::strlen(v) < 8) return false;
  char buf[512];
  const int n = std::snprintf(buf, sizeof buf, "%s%s", kSecretTag, v);
  sha256_digest(buf, size_t(n < 0 ? 0 : n >= int(sizeof buf) ? sizeof buf - 1 : n), out);
  std::memset(buf, 0, sizeof buf);
  return true;
}

namespace {

void strip_trailing_separators(char* s) {
  size_t n = std::strlen(s);
  while (n > 1 && (s[n - 1] == '/' || s[n - 1] == '\\')) s[--n] = '\0';
}

void free_session() {
  if (!g_match.session) return;
  knet_session_free(g_match.session);
  g_match.session = nullptr;
}

}  // namespace

bool netplay_parse_endpoint(const char* text, bool allow_port0) {
  if (!text || !*text) return false;
  const char* colon = std::strrchr(text, ':');
  if (!colon || colon == text || !colon[1]) return false;
  char host[64];
  const size_t n = size_t(colon - text);
  if (n >= sizeof host) return false;
  std::memcpy(host, text, n);
  host[n] = '\0';
  unsigned long port = 0;
  for (const char* p = colon + 1; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
    port = port * 10 + unsigned(*p - '0');
    if (port > 65535) return false;
  }
  if (port == 0 && !allow_port0) return false;
  if (!std::strcmp(host, "localhost")) return true;
  char* h = host;
  if (h[0] == '[' && n > 2 && h[n - 1] == ']') {
    h[n - 1] = '\0';
    ++h;
  }
  unsigned char addr[16];
  return inet_pton(AF_INET, h, addr) == 1 || inet_pton(AF_INET6, h, addr) == 1;
}

void netplay_set_gpu_mode_hook(void (*fn)()) { s_gpu_mode_hook = fn; }
void netplay_set_cpu_context(CpuContext* ctx) { g_match_cpu = ctx; }

int netplay_port_of_slot(int slot) {
  if (slot < 0 || slot > 4) return -1;
  if (g_seat_layout.has_port_map) return g_seat_layout.port_map[slot];
  if (g_seat_layout.host_spectates) return slot - 1;
  return slot;
}

void netplay_clear_starvation() {
  g_match.starving = g_match.enter_count = g_match.exit_count = 0;
  g_match.burst_frames = g_match.starvation_logged = g_match.just_cleared = 0;
}

namespace {

void (*s_lobby_pump)();
int (*s_lobby_send)(const char* text);

bool env_text(EnvVar var, const char** out) {
  const char* v = env_raw(var);
  *out = v && *v ? v : nullptr;
  return *out != nullptr;
}

uint16_t port_or(const char* text, uint16_t fallback) {
  if (!text || !*text) return fallback;
  char* end = nullptr;
  const unsigned long v = std::strtoul(text, &end, 10);
  return end && !*end && v >= 1 && v <= 65535 ? uint16_t(v) : fallback;
}

// The player ids of a lobby match's session slots: whom each ICE link's signals are addressed to
// and whose signals it takes. Empty when the launch named none: the single link then takes every
// signal the lobby passes on.
char s_peer_ids[8][40];
// The session slot at the far end of the single link (the host for a guest); -1 for none.
int s_link_peer = -1;

// A lobby's player ids are short names; anything else is not put into a message.
bool plain_id(const char* id) {
  if (!id[0]) return false;
  for (const char* p = id; *p; ++p)
    if (!((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || *p == '_' || *p == '-'))
      return false;
  return true;
}

// The session slot a signal's sender holds; -1 when it holds none.
int slot_of_sender(const char* from) {
  if (!from[0]) return -1;
  for (int i = 0; i < 8; ++i)
    if (s_peer_ids[i][0] && !std::strcmp(s_peer_ids[i], from)) return i;
  return -1;
}

bool peers_known() {
  for (const auto& id : s_peer_ids)
    if (id[0]) return true;
  return false;
}

// The ICE path of the match start: the session over ICE links whose signals travel through the
// lobby, with the STUN and TURN servers the lobby's credentials (or the environment) name. Two
// seats share one link; with more, the host relays: it holds one link per occupied guest seat (a
// hub) and every guest one link to the host, as over UDP. 0, or the start's result code with the
// session freed.
int start_ice(const NetplaySettings& st, const KnetSessionConfig& cfg, KnetSessionCallbacks cbs, int S, int H,
              uint32_t occupied) {
  cbs.signal = netplay_send_ice_signal;
  g_match.session = knet_session_create(&cfg, &cbs);
  if (!g_match.session) return -2;
  LobbyClientState& lobby = lobby_client_state();
  // Credentials of the lobby: asked for when none are fresh, waited for a bounded while.
  if (lobby.connected && !lobby_turn_credentials().ok) {
    if (!lobby.turn.request_pending) lobby_request_turn_credentials();
    for (int i = 0; i < 200 && !lobby_turn_credentials().ok; ++i) {
      if (s_lobby_pump) s_lobby_pump();
      usleep(10000);
    }
  }
  const TurnCredentials& t = lobby_turn_credentials();
  char stun_host[128], turn_host[128], turn_user[192], turn_pass[128];
  netplay_copy_text(stun_host, sizeof stun_host, knet_stun_default_server());
  uint16_t stun_port = 19302, turn_port = 0;
  turn_host[0] = turn_user[0] = turn_pass[0] = '\0';
  bool turn = false;
  if (t.ok) {
    if (t.stun_host[0]) {
      netplay_copy_text(stun_host, sizeof stun_host, t.stun_host);
      stun_port = t.stun_port ? t.stun_port : 3478;
    }
    netplay_copy_text(turn_host, sizeof turn_host, t.turn_host);
    netplay_copy_text(turn_user, sizeof turn_user, t.username);
    netplay_copy_text(turn_pass, sizeof turn_pass, t.password);
    turn_port = t.turn_port ? t.turn_port : 3478;
    turn = turn_host[0] && turn_user[0] && turn_pass[0];
  }
  // The lobby's user names carry the player and the expiry: they are not printed.
  const char* shown_user = "(lobby)";
  const char *v = nullptr, *th = nullptr, *tu = nullptr, *tp = nullptr;
  if (env_text(EnvVar::PSX_NET_STUN_HOST, &v)) {
    netplay_copy_text(stun_host, sizeof stun_host, v);
    if (!stun_port) stun_port = 3478;
  }
  if (env_text(EnvVar::PSX_NET_STUN_PORT, &v)) stun_port = port_or(v, stun_port);
  if (env_text(EnvVar::PSX_NET_TURN_HOST, &th) && env_text(EnvVar::PSX_NET_TURN_USER, &tu) && env_text(EnvVar::PSX_NET_TURN_PASS, &tp)) {
    netplay_copy_text(turn_host, sizeof turn_host, th);
    netplay_copy_text(turn_user, sizeof turn_user, tu);
    netplay_copy_text(turn_pass, sizeof turn_pass, tp);
    turn_port = port_or(env_raw(EnvVar::PSX_NET_TURN_PORT), 3478);
    turn = true;
    shown_user = turn_user;
  }
  KnetLocalAddress local[1];
  const char* bind = knet_list_local_addresses(local, 1) > 0 ? local[0].address : nullptr;
  const auto refuse = [&](int code) {
    explicit_bzero(turn_pass, sizeof turn_pass);
    free_session();
    return code;
  };
  if (turn) {
    std::fprintf(stderr, "psx_netplay: ICE stun=%s:%u turn=%s:%u user=%s bind=%s\n", stun_host, unsigned(stun_port),
                 turn_host, unsigned(turn_port), shown_user, bind ? bind : "(any)");
  } else {
    std::fprintf(stderr,
                 "psx_netplay: ICE STUN-only (no TURN) stun=%s:%u bind=%s — online QuiB requires Coturn (lobby "
                 "get_turn_credentials or PSX_NET_TURN_*); set PSX_NET_ALLOW_STUN_ONLY=1 to override\n",
                 stun_host, unsigned(stun_port), bind ? bind : "(any)");
    if (!env_flag(EnvVar::PSX_NET_ALLOW_STUN_ONLY)) return refuse(-4);
  }
  const bool force = netplay_force_turn_env(st.force_turn) != 0;
  if (force && !turn) {
    std::fprintf(stderr, "psx_netplay: FORCE_TURN requires Coturn credentials (lobby get_turn_credentials or "
                         "PSX_NET_TURN_*)\n");
    return refuse(-4);
  }
  if (force) std::fprintf(stderr, "psx_netplay: FORCE_TURN — ICE will use relay-only candidates (host match_caps / all peers)\n");
  KNetIceConfig ice{};
  ice.stun_host = stun_host;
  ice.stun_port = stun_port;
  if (turn) {
    ice.turn_host = turn_host;
    ice.turn_port = turn_port;
    ice.turn_user = turn_user;
    ice.turn_pass = turn_pass;
  }
  ice.bind_address = bind;
  ice.controlling = uint8_t(S == 0 && !st.spectator ? 1 : 0);
  ice.force_relay = uint8_t(force ? 1 : 0);
  const uint32_t guests = occupied & ((1u << H) - 1u) & ~1u;
  const bool hub = S == 0 && !st.spectator && H > 2;
  s_link_peer = hub ? -1 : S != 0 || st.spectator ? 0 : 1;
  if (hub && !guests) {
    std::fprintf(stderr, "psx_netplay: ICE host of %d seats with no guest seat occupied\n", H);
    return refuse(-4);
  }
  if (hub ? knet_session_open_ice_hub(g_match.session, &ice, guests) != 0
          : knet_session_open_ice(g_match.session, &ice) != 0) {
    std::fprintf(stderr, "psx_netplay: start_ice failed; refusing unsafe LAN fallback for an online lobby\n");
    return refuse(-4);
  }
  explicit_bzero(turn_pass, sizeof turn_pass);
  g_match.ice_start_ms = knet_now_ms();
  g_match.turn_configured = turn ? 1 : 0;
  netplay_copy_text(g_match.stun_host, sizeof g_match.stun_host, stun_host);
  netplay_copy_text(g_match.turn_host, sizeof g_match.turn_host, turn_host);
  g_match.stun_port = stun_port;
  g_match.turn_port = turn_port;
  return 0;
}

// The hand-over of the waiting room's connected ICE agents: the hub's links by lobby seat, or
// the guest's link to the host. The links belong to this side once taken.
const NetplayIceHandover* s_handover;
NetplayHubLink s_hub[kNetplayHubLinks];
int s_hub_count;
KnetIceLink* s_guest_link;

void free_handed_over() {
  const auto release = [](KnetIceLink* l) {
    if (l && s_handover && s_handover->free_link) s_handover->free_link(l);
  };
  for (int i = 0; i < s_hub_count; ++i) release(s_hub[i].link);
  release(s_guest_link);
  s_hub_count = 0;
  s_guest_link = nullptr;
}

// The adopt path: the session over the links the lobby's waiting room completed. 0, or the
// start's result code with every handed-over link freed.
int adopt_ice(const NetplaySettings& st, const KnetSessionConfig& cfg, const KnetSessionCallbacks& cbs, int S, int H,
              uint32_t occupied) {
  std::fprintf(stderr, "psx_netplay: host relay over ICE - adopting the waiting room's connected agents (no UDP "
                       "bind, no dial)\n");
  char why[160] = "";
  const auto refuse = [&](const char* text) {
    free_handed_over();
    std::fprintf(stderr, "psx_netplay: host relay over ICE refused: %s\n", text);
    if (s_handover && s_handover->status) s_handover->status(text);
    return -5;
  };
  if (st.spectator) return refuse("spectators are not on the ICE host-relay path");
  if (!s_hub_count && !s_guest_link) netplay_ice_handover();
  if (!s_hub_count && !s_guest_link) return refuse("no ICE connection was handed over for this launch");
  if (s_hub_count) {
    if (S != 0) {
      std::snprintf(why, sizeof why, "host launch with a non-host seat (%d)", S);
      return refuse(why);
    }
    int32_t seats[kNetplayHubLinks], slots[kNetplayHubLinks];
    for (int i = 0; i < s_hub_count; ++i) seats[i] = s_hub[i].seat;
    // Every occupied seat needs its connection; a seat nobody sits in (the relay's extra seat of a
    // host-relayed launch) gets neutral inputs and no link.
    int used = 2;
    for (int k = 2; k < H; ++k)
      if ((occupied >> k) & 1u) used = k + 1;
    int error = 0;
    if (netplay_seat_map(st.has_port_map ? st.port_map : nullptr, st.has_port_map, used, st.host_spectates, seats,
                         s_hub_count, slots, &error) != 0) {
      std::snprintf(why, sizeof why, "cannot seat the connected players: %s", netplay_seat_error_name(error));
      return refuse(why);
    }
    KnetIceHubPair pairs[kNetplayHubLinks];
    for (int i = 0; i < s_hub_count; ++i) {
      std::fprintf(stderr, "psx_netplay: ICE hub lobby seat %d -> session slot %d\n", int(seats[i]), int(slots[i]));
      pairs[i] = {int(slots[i]), s_hub[i].link};
    }
    g_match.session = knet_session_create(&cfg, &cbs);
    if (!g_match.session) {
      free_handed_over();
      return -2;
    }
    if (knet_session_adopt_ice_hub(g_match.session, pairs, s_hub_count) != 0) {
      free_session();
      free_handed_over();
      std::fprintf(stderr, "psx_netplay: ICE adopt failed; the match is not started\n");
      if (s_handover && s_handover->status) s_handover->status("The connection to the host was lost before the match started.");
      return -6;
    }
  } else {
    if (S == 0) return refuse("guest launch holding the host seat");
    g_match.session = knet_session_create(&cfg, &cbs);
    if (!g_match.session) {
      free_handed_over();
      return -2;
    }
    if (knet_session_adopt_ice_link(g_match.session, s_guest_link) != 0) {
      free_session();
      free_handed_over();
      std::fprintf(stderr, "psx_netplay: ICE adopt failed; the match is not started\n");
      if (s_handover && s_handover->status) s_handover->status("The connection to the host was lost before the match started.");
      return -6;
    }
  }
  // The session owns the links now; the link limits count from here, as for links it opens.
  s_hub_count = 0;
  s_guest_link = nullptr;
  g_match.ice_start_ms = knet_now_ms();
  return 0;
}

}  // namespace

void netplay_set_ice_handover(const NetplayIceHandover* h) { s_handover = h; }

void netplay_set_ice_peers(const char* const* ids, int count) {
  std::memset(s_peer_ids, 0, sizeof s_peer_ids);
  for (int i = 0; ids && i < count && i < 8; ++i)
    if (ids[i]) netplay_copy_text(s_peer_ids[i], sizeof s_peer_ids[i], ids[i]);
}

int netplay_ice_handover() {
  if (!s_handover || !s_handover->pending || !s_handover->pending()) return 0;
  free_handed_over();
  if (s_handover->hub && s_handover->hub()) {
    const int n = s_handover->take_hub ? s_handover->take_hub(s_hub, kNetplayHubLinks) : -1;
    s_hub_count = n > 0 ? n : 0;
    if (!s_hub_count)
      std::fprintf(stderr, "psx_netplay: ICE hub handover failed: %s\n", s_handover->error ? s_handover->error() : "?");
  } else {
    s_guest_link = s_handover->take_guest ? s_handover->take_guest() : nullptr;
    if (!s_guest_link)
      std::fprintf(stderr, "psx_netplay: ICE guest handover failed: %s\n", s_handover->error ? s_handover->error() : "?");
  }
  return s_hub_count || s_guest_link ? 1 : 0;
}

void netplay_set_lobby_link(void (*pump)(), int (*send_text)(const char* text)) {
  s_lobby_pump = pump;
  s_lobby_send = send_text;
}

void netplay_send_ice_signal(const KnetIceSignal* sig, void*) {
  if (!sig) return;
  std::string text = "{\"op\":\"signal\",\"type\":" + std::to_string(sig->kind) + ",\"flag\":" +
                     std::to_string(unsigned(sig->tag)) + ",\"text\":\"";
  char body[kKnetIceSignalText];
  std::memcpy(body, sig->text, sizeof body);
  body[sizeof body - 1] = '\0';
  text += knet_json_escape_controls(body, sizeof body * 6);
  text += "\"";
  // Addressed to the player at the link's far end: the other members do not hear it.
  const int slot = sig->peer >= 1 && sig->peer <= 7 ? sig->peer : s_link_peer;
  if (slot >= 0 && slot < 8 && plain_id(s_peer_ids[slot])) text += std::string(",\"to_player_id\":\"") + s_peer_ids[slot] + "\"";
  text += "}";
  if (s_lobby_send) {
    if (s_lobby_send(text.c_str()) != 0) std::fprintf(stderr, "psx_netplay: ICE signal (kind %d) not sent to the lobby\n", sig->kind);
    return;
  }
  LobbyClientState& lobby = lobby_client_state();
  if (lobby.outgoing.size() < 8) lobby.outgoing.push_back(std::move(text));
}

void netplay_ice_signal_step() {
  if (!g_match.started || !g_match.transport_ice || !g_match.session) return;
  if (s_lobby_pump) s_lobby_pump();
  int32_t kind = 0, flag = 0;
  static KnetIceSignal sig;
  char from[40];
  const bool known = peers_known();
  const bool hub = knet_session_hub_mask(g_match.session) != 0;
  for (int i = 0; i < 32 && lobby_signal_pop_from(&kind, &flag, sig.text, sizeof sig.text, from, sizeof from); ++i) {
    // The peer's own descriptions and candidates are remote ones here.
    sig.kind = kind == KNET_ICE_LOCAL_DESCRIPTION ? KNET_ICE_REMOTE_DESCRIPTION
               : kind == KNET_ICE_LOCAL_CANDIDATE ? KNET_ICE_REMOTE_CANDIDATE
                                                  : kind;
    sig.tag = uint8_t(flag);
    sig.peer = 255;
    // A link takes only its own peer's signals: a hub link its guest's, the single link the
    // player at its far end (any sender when the launch named no players).
    const int slot = slot_of_sender(from);
    if (hub) {
      if (slot >= 1) knet_session_signal_slot(g_match.session, slot, &sig);
    } else if (!known || (slot >= 0 && slot == s_link_peer)) {
      knet_session_signal(g_match.session, &sig);
    }
  }
}

bool netplay_ice_failed(char* why, size_t size) {
  if (why && size) why[0] = '\0';
  if (!g_match.started || !g_match.transport_ice || !g_match.session) return false;
  if (knet_session_running(g_match.session)) return false;
  KnetIceFallbackLimits lim{};
  knet_ice_fallback_limits(&lim);
  // A failed direct path is restarted through the relay once; only then is the link lost (on a
  // host relaying three or more seats, any of its links to the guests). A link that neither fails
  // nor connects is given up once the fallback had twice its stall limit and a relay allocation's
  // worth of time besides.
  const uint32_t hub = knet_session_hub_mask(g_match.session);
  bool failed = false, any = false;
  int lost = -1;  // the first link not through
  for (int slot = hub ? 1 : 0; slot < (hub ? 8 : 1); ++slot) {
    KnetIceLink* link = knet_session_ice_link(g_match.session, slot);
    if (!link) continue;
    any = true;
    const int st = knet_ice_state(link);
    const bool restart_left =
        knet_ice_has_turn(link) && lim.enabled && !knet_ice_fallback_done(link) && !knet_ice_force_relay_on(link);
    if (st == KNET_ICE_FAILED && !restart_left) failed = true;
    if (st != KNET_ICE_COMPLETED && (lost < 0 || st == KNET_ICE_FAILED)) lost = slot;
  }
  if (!any) return false;
  const bool overdue = knet_now_ms() - g_match.ice_start_ms > 2 * lim.stall_ms + 20000;
  if (!failed && !overdue) return false;
  if (why && size) {
    // A guest of a host that relays three or more seats may be through itself while the host
    // still waits for another guest.
    const bool relayed_guest = !hub && g_match.seat_count > 2;
    if (lost < 0 && (hub || relayed_guest)) {
      std::snprintf(why, size, "%s", hub ? "every link to the guests is up, but not every guest answered in time"
                                         : "this player is linked to the host, but the host could not link every "
                                           "other player");
      return true;
    }
    char whom[48];
    if (hub) std::snprintf(whom, sizeof whom, "the player of slot %d", lost);
    else std::snprintf(whom, sizeof whom, "%s", relayed_guest ? "the host" : "the other player");
    if (g_match.turn_configured)
      std::snprintf(why, size,
                    "no direct path to %s, and the TURN relay %s:%u gave no relayed path (is the relay running and "
                    "reachable?)",
                    whom, g_match.turn_host, unsigned(g_match.turn_port));
    else
      std::snprintf(why, size, "no direct path to %s, and no TURN relay is configured to carry the match", whom);
  }
  return true;
}

bool netplay_ice_path_of(int slot, char* kind, size_t size, char* local, size_t local_size, char* remote,
                         size_t remote_size) {
  if (kind && size) kind[0] = '\0';
  if (!g_match.started || !g_match.transport_ice || !g_match.session) return false;
  KnetIceLink* link = knet_session_ice_link(g_match.session, slot);
  if (!link) return false;
  knet_ice_path_info(link, kind, size, local, local_size, remote, remote_size);
  return kind && kind[0];
}

namespace {

// One match's start (see psx_netplay): the settings as taken, the seats, the identity, the
// transport and the session. Each step answers 0 to go on, else psx_netplay's code.
struct MatchStart {
  explicit MatchStart(const NetplaySettings& settings) : st(settings) {}

  NetplaySettings st;
  int H = 0, S = 0, D = 0;
  uint32_t key = 0, all = 0, occupied = 0;
  char fp[65] = {};
  char identity[65] = {};
  int input_player = 0;
  // Transport. A lobby launch names its own transport (an ICE launch sets transport 1), so the
  // start does not count as "inside a lobby" for the relay inference.
  const int in_lobby = 0;
  int32_t choice = 0;
  KnetSessionConfig cfg{};
  KnetSessionCallbacks cbs{};
  int transport_ice = 0, transport_hub = 0;

  int take_profile() {
    if (netplay_profile_current() && !netplay_profile_active()) {
      std::fprintf(stderr, "corvael: title netplay profile was not committed\n");
      return -1;
    }
    if (st.rollback && !netplay_profile_allows_rollback()) {
      st.rollback = 0;
      std::fprintf(stderr, "corvael: trusted netplay profile forces delay-sync\n");
    }
    netplay_shutdown();
    return 0;
  }

  int seats() {
    // Seats: one pad port per player, so at most four (five with the host only watching).
    const int cap = st.host_spectates ? 5 : 4;
    H = st.seats < 2 ? 2 : st.seats;
    if (H > cap) {
      std::fprintf(stderr, "corvael: netplay seats %d → %d (at most 4 players)\n", H, cap);
      H = cap;
    }
    g_seat_layout.host_spectates = st.host_spectates ? 1 : 0;
    g_seat_layout.has_port_map = st.has_port_map ? 1 : 0;
    if (st.has_port_map) {
      std::memcpy(g_seat_layout.port_map, st.port_map, sizeof g_seat_layout.port_map);
      std::fprintf(stderr, "corvael: netplay slot->port map:");
      for (int i = 0; i < (H < 5 ? H : 5); ++i) std::fprintf(stderr, " %d->%d", i, st.port_map[i]);
      std::fprintf(stderr, "\n");
    } else {
      for (int32_t& p : g_seat_layout.port_map) p = -1;
    }
    S = st.slot < 0 ? 0 : st.slot > H - 1 ? H - 1 : st.slot;
    if (st.spectator && (st.relay_slot < 1 || st.relay_slot > 255 || st.relay_slot < H)) {
      std::fprintf(stderr, "corvael: spectator without a usable relay slot (%d, seats=%d) — refusing to start\n",
                   st.relay_slot, H);
      return -1;
    }
    D = st.delay < 0 ? 0 : st.delay > 20 ? 20 : st.delay;
    // Rollback predicts the late inputs, so it needs only the cushion its delay proposals keep: 2
    // ticks, as delay mode plays a clean link with, 6 over a forced relay (its round trip is longer
    // and steadier). A lobby's delay is the one its host set (or PLAY settled) and is kept.
    if (const int floor = netplay_force_turn_env(st.force_turn) ? 6 : 2;
        st.rollback && !st.from_lobby && D >= 1 && D < floor) {
      std::fprintf(stderr, "corvael: rb session delay floor %u \xE2\x86\x92 %d (rollback min)\n", unsigned(D), floor);
      D = floor;
    }
    key = netplay_session_key(st.session_id ? st.session_id : 1);
    all = (1u << H) - 1u;
    occupied = all;
    if (st.occupied_mask) {
      occupied = (st.occupied_mask | (1u << S)) & all;
      if (occupied != all)
        std::fprintf(stderr, "psx_netplay: occupied_mask=0x%x (sparse seats get local neutral inputs)\n", occupied);
    }
    return 0;
  }

  int trusted_identity() {
    // Settings fingerprint and the trusted identity every peer derives from it.
    const size_t flen = std::strlen(st.settings_fingerprint);
    if (flen != 0 && flen != 64) return -5;
    for (size_t i = 0; i < flen; ++i) {
      if (!is_hex(st.settings_fingerprint[i])) return -5;
      const char c = st.settings_fingerprint[i];
      fp[i] = (c >= 'A' && c <= 'F') ? char(c - 'A' + 'a') : c;
    }
    {
      char text[25 + 64 + 64 + 1];
      const int n = std::snprintf(text, sizeof text, "%s%s%s", kIdentityTag, kTrustedProfile, fp);
      uint8_t d[32];
      sha256_digest(text, size_t(n), d);
      char hex[65];
      for (int i = 0; i < 32; ++i) std::snprintf(hex + 2 * i, 3, "%02x", d[i]);
      if (!netplay_profile_digest(hex, identity)) return -5;
      if (identity[0]) {
        if (std::strlen(identity) != 64 || occupied > 0x1FF) return -5;
        for (int i = 0; i < 64; ++i)
          if (!is_hex(identity[i])) return -5;
      }
    }
    input_player = st.input_player >= 0 && st.input_player <= 3 ? st.input_player : 0;
    return 0;
  }

  int choose_transport() {
    if (st.from_lobby && st.transport == 1 && !st.host_relay_ice && !st.host_relay && !st.force_input_relay)
      std::fprintf(stderr, "psx_netplay: lobby launch transport=ice — ICE peer-to-peer\n");
    choice = netplay_choose_transport(st.transport, st.host_relay_ice, st.host_relay,
                                                    st.force_input_relay, in_lobby, st.peer[0] != 0, 1);
    if (choice < 0) {
      if (st.host_relay_ice)
        std::fprintf(stderr, "psx_netplay: host relay over ICE refused (%s)\n", "PSX_NET_TRANSPORT=lan forces UDP");
      else
        std::fprintf(stderr,
                     "psx_netplay: QuiB online / force_input_relay needs a peer or SFU endpoint (empty peer)\n");
      return -4;
    }
    return 0;
  }

  int session_config() {
    cfg.slot_count = uint8_t(H);
    cfg.local_slot = uint8_t(st.spectator ? H : S);
    cfg.relay_slot = uint8_t(st.spectator ? st.relay_slot : 0);
    cfg.delay = uint8_t(D);
    cfg.redundancy = 3;
    cfg.key = key;
    cfg.magic = kKnetMagic;
    cfg.slot_mask = occupied;
    cbs.local_input = netplay_local_input;
    cbs.tick_ready = netplay_apply_tick_inputs;
    cbs.user = &g_match;
    // A lobby launch brings the match's key; a match set up by hand derives it from PSX_NET_SECRET.
    bool have_secret = false;
    if (st.match_key_set) {
      static_assert(sizeof st.match_key == sizeof cfg.secret, "the match key is the session secret");
      std::memcpy(cfg.secret, st.match_key, sizeof cfg.secret);
      have_secret = true;
    } else if (st.from_lobby) {
      std::fprintf(stderr, "corvael: netplay refused — the launch from %s carries no match key\n",
                   st.lobby[0] ? st.lobby : "the lobby");
    } else {
      have_secret = netplay_match_secret(cfg.secret);
      if (!have_secret)
        std::fprintf(stderr,
                     "corvael: netplay needs the match secret every player shares: set PSX_NET_SECRET (8 characters "
                     "or more) to the same passphrase on each machine\n");
    }
    std::memset(st.match_key, 0, sizeof st.match_key);
    cfg.secret_set = have_secret ? 1 : 0;
    return 0;
  }

  int open_ice() {
    if (choice == 2) {
      const int rc = adopt_ice(st, cfg, cbs, S, H, occupied);
      std::memset(cfg.secret, 0, sizeof cfg.secret);
      if (rc != 0) return rc;
      transport_ice = 1;
      transport_hub = S == 0 ? 1 : 0;
    }
    if (choice == 1) {
      const int rc = start_ice(st, cfg, cbs, S, H, occupied);
      std::memset(cfg.secret, 0, sizeof cfg.secret);
      if (rc != 0) return rc;
      transport_ice = 1;
      transport_hub = knet_session_hub_mask(g_match.session) ? 1 : 0;
    }
    return 0;
  }

  int open_udp() {
    // Plain UDP. Addresses are checked before any socket is touched.
    // The host listens and learns its guests from their first datagrams; a guest dials the host.
    const bool listen = !st.peer[0] && S == 0;
    if (transport_ice) {
      // The ICE link is the session's transport.
    } else if (!netplay_parse_endpoint(st.bind, true)) {
      std::fprintf(stderr, "corvael: netplay refused — the bind address '%s' is not host:port\n", st.bind);
      return -3;
    }
    if (!transport_ice && !listen && !netplay_parse_endpoint(st.peer, false)) {
      std::fprintf(stderr, "corvael: netplay refused — the peer address '%s' is not host:port\n", st.peer);
      return -3;
    }
    if (transport_ice) {
      // Opened above.
    } else if (st.host_relay)
      std::fprintf(stderr, "psx_netplay: host relay - LAN transport (%s)\n", st.peer[0] ? "dial host" : "host binds");
    else if ((in_lobby || st.force_input_relay) && st.transport != 2)
      std::fprintf(stderr, "psx_netplay: server input relay - LAN transport to %s\n", st.peer);
    if (!transport_ice) {
      g_match.session = knet_session_create(&cfg, &cbs);
      std::memset(cfg.secret, 0, sizeof cfg.secret);
      if (!g_match.session) return -2;
      KnetStartError err{};
      const int opened = listen ? knet_session_listen(g_match.session, st.bind, &err)
                                : knet_session_dial(g_match.session, st.bind, st.peer, &err);
      if (opened != 0) {
        free_session();
        return -3;
      }
    }
    return 0;
  }

  int start_match() {
    // Common tail.
    if (s_gpu_mode_hook) s_gpu_mode_hook();
    g_match.started = 1;
    g_match.rollback = st.rollback ? 1 : 0;
    g_match.transport_ice = transport_ice;
    g_match.transport_hub = transport_hub;
    g_match.seat_count = H;
    g_match.local_slot = st.spectator ? H : S;
    g_match.spectating = st.spectator ? 1 : 0;
    g_match.host_spectates = st.host_spectates ? 1 : 0;
    g_seat_layout.remote_mask = occupied & all & ~(1u << S);
    if (st.host_spectates)
      std::fprintf(stderr,
                   "corvael: HOST SPECTATES - slot 0 runs the match with a muted pad; %d pad port(s) at session slot - "
                   "1\n",
                   H - 1);
    if (st.spectator)
      std::fprintf(stderr,
                   "corvael: SPECTATING - simulating %d seat(s) from the wire, relay slot %u, contributing no input\n", H,
                   unsigned(st.relay_slot));
    g_match.input_player = input_player;
    g_match.input_delay = D;
    g_match.prediction = st.prediction < 2 ? 2 : st.prediction > 16 ? 16 : st.prediction;
    if (g_match.rollback) {
      std::printf("corvael: netplay mode=rollback (D=%d P=%d invent+contract)\n", D, g_match.prediction);
      std::fflush(stdout);
      // A late remote input is invented within the prediction cap; a misprediction is repaired by an
      // episode (restore, re-run with the real inputs).
      if (!netplay_rollback_begin()) g_match.rollback = 0;
    }
    g_match.sync_state = 0;
    netplay_content_arm(identity, S, occupied);
    // Frames wait for the initial memory-card sync.
    g_match.initial_sync_done = 0;
    g_match.guest_memcard = st.guest_memcard ? 1 : 0;
    g_match.guest_card_settled = g_match.guest_memcard ? 0 : 1;
    g_match.card_upload_sent = g_match.card_probe_started = g_match.card_sha_valid = 0;
    g_match.input_relay = st.force_input_relay ? 1 : 0;
    g_match.session_key = key;
    g_match.is_host = S == 0 && !st.spectator;
    ++g_match_count;
    g_match.frames_finished = 0;
    netplay_diag_close();
    g_match.session_id = st.session_id ? st.session_id : 1;
    netplay_copy_text(g_match_label, sizeof g_match_label,
                      st.host_relay_ice ? "ice_host_relay" : st.force_input_relay ? "server_relay"
                                                            : H == 2              ? "p2p"
                                                                                  : "host_relay");
    g_status_seats = H;
    g_status_players = st.players >= 1 ? st.players : H;
    g_status_active = 1;
    netplay_copy_text(g_match.bind_text, sizeof g_match.bind_text, st.bind);
    netplay_copy_text(g_match.peer_text, sizeof g_match.peer_text, st.peer);
    netplay_copy_text(g_match.path_label, sizeof g_match.path_label,
                      transport_ice && lobby_client_state().connected ? "hosted_lobby" : "direct_ip");
    netplay_clear_starvation();
    if (!transport_ice && loopback_peer(st.peer)) pin_loopback(S);
    pad_reset_ports(H < 2 ? 2 : H > 4 ? 4 : H);
    std::fprintf(stderr,
                 "psx_netplay: started transport=%s slot=%d input_player=%d session=%u delay=%u force_input_relay=%d "
                 "force_turn=%d bind=%s peer=%s\n",
                 transport_hub ? "ice_hub" : transport_ice ? "ice" : "lan", S, input_player, st.session_id ? st.session_id : 1, unsigned(D),
                 st.force_input_relay ? 1 : 0, netplay_force_turn_env(st.force_turn), st.bind,
                 transport_ice ? "(ice)" : st.peer[0] ? st.peer : "");
    return 0;
  }
};

}  // namespace

int psx_netplay(const NetplaySettings* settings) {
  if (!settings || !settings->enabled) return -1;
  netplay_install_slots();
  MatchStart m(*settings);
  if (const int rc = m.take_profile(); rc != 0) return rc;
  if (const int rc = m.seats(); rc != 0) return rc;
  if (const int rc = m.trusted_identity(); rc != 0) return rc;
  if (const int rc = m.choose_transport(); rc != 0) return rc;
  if (const int rc = m.session_config(); rc != 0) return rc;
  if (const int rc = m.open_ice(); rc != 0) return rc;
  if (const int rc = m.open_udp(); rc != 0) return rc;
  return m.start_match();
}

// ---- the rollback layer ---------------------------------------------------------------------

namespace {
DigestTracker s_tracker;
InputStore s_inputs;
InputStore* s_inputs_cell = &s_inputs;
}  // namespace

DigestTracker* netplay_digest_tracker() { return g_match.rollback ? &s_tracker : nullptr; }

namespace {

bool rollback_load_gate() { return !rb_started() || rb_state_load_may_apply(); }

}  // namespace

bool netplay_rollback_begin() {
  digest_tracker_reset(&s_tracker);
  digest_tracker_set_expected(&s_tracker, g_seat_layout.remote_mask);
  input_store_init(&s_inputs, g_match.seat_count);
  savestate_get_ids(&g_match.rb_bios_id, &g_match.rb_entry);
  RbBinding b{};
  b.knet_session_cell = &g_match.session;
  b.cpu_context_cell = &g_match_cpu;
  b.input_store_cell = &s_inputs_cell;
  b.digest_tracker = &s_tracker;
  b.bios_id = &g_match.rb_bios_id;
  b.entry_id = &g_match.rb_entry;
  b.seat_count_cell = &g_match.seat_count;
  b.local_seat_cell = &g_match.local_slot;
  b.input_delay_cell = &g_match.input_delay;
  rb_bind(&b);
  rb_start();
  if (rb_started()) {
    savestate_set_load_gate(rollback_load_gate);
    // The input scheduler reads the match's delay, prediction cap and seat through these cells.
    const TvoHostBase host{&g_match.session, &g_match.input_delay, &g_match.prediction, &g_match.local_slot, 0};
    rb_install_tvo_host(&host);
    // No shard library may load while ticks are re-run: the re-run must meet the code the first run met.
    set_overlay_replay_query(netplay_replaying);
    return true;
  }
  rb_bind(nullptr);
  return false;
}

void netplay_rollback_rebase() {
  if (!g_rb.attached || !rb_started()) return;
  // The tick-0 agreement stays: it was reached once for the match.
  const bool synced = g_rb.boot_synced, local_known = g_rb.boot_local_known, peer_known = g_rb.boot_peer_known;
  const uint32_t local = g_rb.boot_local, peer = g_rb.boot_peer;
  rb_start();
  input_store_init(&s_inputs, g_match.seat_count);
  g_rb.boot_synced = synced;
  g_rb.boot_local_known = local_known;
  g_rb.boot_peer_known = peer_known;
  g_rb.boot_local = local;
  g_rb.boot_peer = peer;
  // Every machine goes on from the same loaded state, and its first tick is played on real inputs
  // only: that tick's snapshot is where any later episode or realign may go back to.
  const uint32_t T = knet_session_tick(g_match.session);
  g_rb.agreed_valid = true;
  g_rb.agreed_tick = g_rb.agreed_low = T;
}

void netplay_rollback_end() {
  if (!g_rb.attached) return;
  savestate_set_load_gate(nullptr);
  set_overlay_replay_query(nullptr);
  rb_install_tvo_host(nullptr);
  rb_stop();
  rb_bind(nullptr);
}

namespace {

// Makes the folder and every folder on the way to it.
void make_folders(const char* folder) {
  char path[600];
  std::snprintf(path, sizeof path, "%s", folder);
  for (char* p = path + 1; *p; ++p)
    if (*p == '/') {
      *p = '\0';
      mkdir(path, 0755);
      *p = '/';
    }
  mkdir(path, 0755);
}

}  // namespace

int netplay_sandbox_acquire(const char* root, int slot, char* out, size_t size) {
  if (!out || size == 0) return -1;
  char base[512];
  if (root && *root) {
    std::snprintf(base, sizeof base, "%s", root);
    strip_trailing_separators(base);
    std::snprintf(base + std::strlen(base), sizeof base - std::strlen(base), "/netplay");
  } else {
    std::snprintf(base, sizeof base, "saves/netplay");
  }
  netplay_sandbox_release();
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (attempt == 0) std::snprintf(out, size, "%s/slot%d", base, slot);
    else std::snprintf(out, size, "%s/slot%d-%d", base, slot, int(getpid()));
    make_folders(out);
    char lock[640];
    std::snprintf(lock, sizeof lock, "%s/.lock", out);
    const int fd = open(lock, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) continue;
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
      s_sandbox_lock = fd;
      return 0;
    }
    close(fd);
  }
  out[0] = '\0';
  return -1;
}

void netplay_sandbox_release() {
  if (s_sandbox_lock >= 0) close(s_sandbox_lock);
  s_sandbox_lock = -1;
}

void netplay_card_setup() {
  if (!g_match.started || g_match.card_setup_done) return;
  g_match.card_setup_done = 1;
  if (g_match.local_slot == 0 && !g_match.spectating) {
    if (g_match.guest_memcard) netplay_guest_card();
    return;
  }
  // A guest plays on cards and save slots of its own, never on the user's.
  const char* root = savestate_get_root();
  const char* dir = savestate_get_dir();
  netplay_copy_text(g_match.saved_state_root, sizeof g_match.saved_state_root, root && *root ? root : "");
  savestate_get_ids(&g_match.saved_bios_id, &g_match.saved_entry);
  netplay_copy_text(g_match.saved_bios_folder, sizeof g_match.saved_bios_folder, savestate_get_bios_folder());
  g_match.saved_builtin_id = savestate_get_builtin_bios_id();
  for (int i = 0; i < 2; ++i) {
    const char* p = nullptr;
    card_get_info(i, &p, nullptr, nullptr, nullptr);
    netplay_copy_text(g_match.saved_card[i], sizeof g_match.saved_card[i], p ? p : "");
  }
  char sandbox[512];
  if (netplay_sandbox_acquire(root && *root ? root : (dir && *dir ? dir : nullptr), g_match.local_slot, sandbox,
                              sizeof sandbox) != 0) {
    std::fprintf(stderr, "corvael: netplay guest sandbox could not be created; cards stay off for this match\n");
    card_flush_all();
    card_set_path(0, nullptr);
    card_set_path(1, nullptr);
    g_match.sandbox_active = 1;
    return;
  }
  card_flush_all();
  if (g_match.saved_entry)
    savestate_configure(sandbox, g_match.saved_bios_id, g_match.saved_entry, g_match.saved_bios_folder,
                        g_match.saved_builtin_id);
  // The sandbox's own card1.mcd and card2.mcd (blank cards when they do not exist yet).
  const MemoryCardPaths cards = {nullptr, 1, nullptr, 1};
  card_load_files(sandbox, &cards);
  g_match.sandbox_active = 1;
  std::printf("corvael: netplay guest sandbox -> %s\n", sandbox);
  std::fflush(stdout);
}

void netplay_guest_card() {
  if (!g_match.started || g_match.guest_card_active) return;
  const char* p = nullptr;
  card_get_info(1, &p, nullptr, nullptr, nullptr);
  netplay_copy_text(g_match.saved_card[1], sizeof g_match.saved_card[1], p ? p : "");
  char root[512];
  const char* r = savestate_get_root();
  char folder[560];
  if (r && *r) {
    netplay_copy_text(root, sizeof root, r);
    strip_trailing_separators(root);
    std::snprintf(folder, sizeof folder, "%s/netplay", root);
  } else {
    std::snprintf(folder, sizeof folder, "%s", "saves/netplay");
  }
  // The card file is created in it when it does not exist yet.
  make_folders(folder);
  char path[600];
  std::snprintf(path, sizeof path, "%s/%s", folder, "guest_card2.mcd");
  const char* first = nullptr;
  card_get_info(0, &first, nullptr, nullptr, nullptr);
  char keep[512];
  netplay_copy_text(keep, sizeof keep, first ? first : "");
  card_flush_all();
  const MemoryCardPaths cards = {keep[0] ? keep : nullptr, 1, path, 1};
  card_load_files(nullptr, &cards);
  g_match.guest_card_active = 1;
  std::printf("corvael: netplay host slot-2 -> guest card (%s)\n", path);
  std::fflush(stdout);
}

void netplay_shutdown() {
  netplay_diag_close();
  // The label and counters keep naming the last match; it no longer runs.
  g_status_active = 0;
  netplay_rollback_end();
  if (g_match.session) {
    knet_session_leave(g_match.session);
    free_session();
  }
  if (g_match.sandbox_active) {
    card_flush_all();
    const MemoryCardPaths cards = {g_match.saved_card[0][0] ? g_match.saved_card[0] : nullptr, 1,
                                   g_match.saved_card[1][0] ? g_match.saved_card[1] : nullptr, 1};
    card_load_files(nullptr, &cards);
    if (g_match.saved_entry)
      savestate_configure(g_match.saved_state_root[0] ? g_match.saved_state_root : ".", g_match.saved_bios_id,
                          g_match.saved_entry, g_match.saved_bios_folder, g_match.saved_builtin_id);
    netplay_sandbox_release();
  } else if (g_match.guest_card_active) {
    const char* first = nullptr;
    card_get_info(0, &first, nullptr, nullptr, nullptr);
    char keep[512];
    netplay_copy_text(keep, sizeof keep, first ? first : "");
    card_flush_all();
    const MemoryCardPaths cards = {keep[0] ? keep : nullptr, 1,
                                   g_match.saved_card[1][0] ? g_match.saved_card[1] : nullptr, 1};
    card_load_files(nullptr, &cards);
  }
  g_seat_layout.has_port_map = 0;
  g_seat_layout.host_spectates = 0;
  g_seat_layout.remote_mask = 0;
  for (int32_t& p : g_seat_layout.port_map) p = -1;
  std::memset(&g_match, 0, sizeof g_match);
  netplay_reset_books();
  netplay_delay_meter_reset();
}

void netplay_reset_books() {
  netplay_clear_starvation();
  netplay_trace_reset_books(nullptr, 0xFFFF);
}

const char* netplay_transport_name() {
  if (!g_match.started || !g_match.session) return "none";
  if (g_match.transport_hub) return "ice_hub";
  return g_match.transport_ice ? "ice" : "lan";
}

// ---- determinism ------------------------------------------------------------------------------

namespace {

// The guest-timing switches every machine of a match runs with: the defaults of the program.
const struct {
  EnvVar var;
  const char* value;
} kForcedTiming[] = {
    {EnvVar::PSX_ICACHE, "1"},        {EnvVar::PSX_IDLE_SKIP, "0"},   {EnvVar::PSX_IDLE_SKIP_EXT, "0"},
    {EnvVar::PSX_SPU_SAMPLE_EVENTS, "1"}, {EnvVar::PSX_HLE_SCHEDULER, "1"}, {EnvVar::PSX_LOAD_DELAY, "1"},
    {EnvVar::PSX_MMIO_WAIT, "1"},     {EnvVar::PSX_POLL_PROOF, "0"},  {EnvVar::PSX_HOLD_PADS, ""},
    // Switches whose default is the only value: unset.
    {EnvVar::PSX_DEFER_SWITCH, ""},   {EnvVar::PSX_EVENT_STEP_CONSERVATIVE, ""}, {EnvVar::PSX_GCS_BATCH, ""},
    {EnvVar::PSX_POLLHACK_VBLANK, ""}, {EnvVar::PSX_PRECISE_ALWAYS, ""}, {EnvVar::PSX_PRECISE_MARGIN, ""},
    {EnvVar::PSX_PRECISE_SLICE, ""},  {EnvVar::PSX_SIO_PAD_SYNC_RX, ""},
};
constexpr size_t kForcedCount = sizeof kForcedTiming / sizeof kForcedTiming[0];

// The player's own values, kept while a match forces them (a later offline run gets them back).
struct SavedSwitch {
  bool set;
  std::string value;
};
SavedSwitch s_saved_timing[kForcedCount];
bool s_timing_forced;

}  // namespace

void netplay_force_determinism() {
  if (!s_timing_forced) {
    for (size_t i = 0; i < kForcedCount; ++i) {
      const char* v = env_raw(kForcedTiming[i].var);
      s_saved_timing[i] = SavedSwitch{v != nullptr, v ? v : ""};
    }
    s_timing_forced = true;
  }
  for (const auto& f : kForcedTiming) {
    const char* name = env_entry(f.var).name;
    const char* v = env_raw(f.var);
    if (!v) {
      if (f.value[0]) setenv(name, f.value, 1);
      continue;
    }
    if (!std::strcmp(v, f.value)) continue;
    std::fprintf(stderr, "corvael: netplay forces %s=%s (was '%s')\n", name, f.value[0] ? f.value : "(unset)", v);
    if (f.value[0]) setenv(name, f.value, 1);
    else unsetenv(name);
  }
}

void netplay_restore_determinism() {
  if (!s_timing_forced) return;
  for (size_t i = 0; i < kForcedCount; ++i) {
    if (s_saved_timing[i].set) setenv(env_entry(kForcedTiming[i].var).name, s_saved_timing[i].value.c_str(), 1);
    else unsetenv(env_entry(kForcedTiming[i].var).name);
  }
  s_timing_forced = false;
}
