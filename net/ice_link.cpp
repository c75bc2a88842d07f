// The ICE link over libnice. One agent per link, driven by its own GLib main context on a thread of
// the link; that thread runs the agent's callbacks, which only copy into the link's queues under
// the link's mutex. The thread is stopped and joined before the agent is released, so no callback
// runs after a restart's reset or after destroy.
#include "net/ice_link.h"

#include <arpa/inet.h>
#include <glib-object.h>
#include <nice/agent.h>
#include <openssl/crypto.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#include "net/ice_link_internal.h"
#include "net/knet_socket.h"

namespace {

constexpr int kQueueSize = 256;
constexpr size_t kMaxDatagram = 2048;
constexpr int kCandRing = 32;
constexpr size_t kCandText = 280;
constexpr size_t kSdpBuf = 4096;
constexpr uint16_t kDefaultPort = 3478;
constexpr guint kComponent = 1;
constexpr uint64_t kCloseBudgetMs = 500;  // the agent's goodbye to a TURN server
constexpr int kServerLookupMs = 500;      // a STUN or TURN server's name, at most, per link

struct QueueEntry {
  uint8_t data[kMaxDatagram];
  uint64_t len;
  uint64_t arrival;
};

}  // namespace

struct KnetIceLink {
  // The agent and its thread (absent between a destruction and a re-creation).
  NiceAgent* agent = nullptr;
  GMainContext* ctx = nullptr;
  std::thread loop;
  std::atomic<bool> loop_stop{false};
  std::atomic<bool> close_done{false};
  guint stream = 0;

  std::mutex mu;  // guards the receive queue, the candidate ring and gathering_done
  std::atomic<int> state{0};
  KnetIceSignalSink sink = nullptr;
  void* user = nullptr;
  int gathering_done = 0;
  std::atomic<int> signalling_closed{0};
  uint32_t dropped = 0;
  int remote_desc_in = 0;

  QueueEntry queue[kQueueSize];
  uint32_t q_read = 0, q_write = 0, q_count = 0;

  char cands[kCandRing][kCandText];
  uint32_t c_read = 0, c_write = 0, c_count = 0;

  // Copies of the configuration.
  char stun_host[128] = {};
  char turn_host[128] = {};
  char turn_user[192] = {};
  char turn_pass[128] = {};
  char bind_address[64] = {};
  int turn_count = 0;
  uint16_t stun_port = 0, turn_port = 0, local_port = 0;

  int controlling = 0, gather_started = 0, gather_pending = 0;
  std::atomic<int> pair_logged{0};
  std::atomic<int> force_relay{0};
  int fallback_done = 0;
  int remote_count = 0, public_remote_count = 0;

  // The selected pair as the agent last reported it (guarded by the mutex): candidate lines and
  // "ip:port" addresses, copied on the agent's thread so that the caller never reads the agent's
  // own candidate records.
  int sel_valid = 0;
  char sel_local[512] = {}, sel_remote[512] = {};
  char sel_local_addr[256] = {}, sel_remote_addr[256] = {};

  // Receive cuts and refused peer input.
  uint32_t truncated = 0;
  std::atomic<uint32_t> refused{0};
};

namespace {

void emit(KnetIceLink* l, int kind, const char* text) {
  if (!l->sink) return;
  KnetIceSignal sig;
  std::memset(&sig, 0, sizeof sig);
  sig.kind = kind;
  sig.tag = 0;
  sig.peer = 255;
  knet_copy_text(sig.text, sizeof sig.text, text);
  l->sink(&sig, l->user);
}

void note_refused(KnetIceLink* l, const char* what) {
  if (l->refused.fetch_add(1) == 0)
    std::fprintf(stderr, "knet_ice: the ICE agent refused a remote %s (ignored; further refusals are only counted)\n",
                 what);
}

// "ip:port" of a candidate.
void candidate_address(const NiceCandidate* c, char* out, size_t size) {
  char ip[NICE_ADDRESS_STRING_LEN] = {};
  nice_address_to_string(&c->addr, ip);
  std::snprintf(out, size, "%s:%u", ip, nice_address_get_port(&c->addr));
}

// Selected pair as candidate lines and addresses; false when the agent has none.
bool selected_pair(NiceAgent* agent, guint stream, char* local_line, char* remote_line, size_t line_size,
                   char* local_addr, char* remote_addr, size_t addr_size) {
  NiceCandidate* lc = nullptr;
  NiceCandidate* rc = nullptr;
  if (!agent || !nice_agent_get_selected_pair(agent, stream, kComponent, &lc, &rc) || !lc || !rc)
    return false;
  gchar* ls = nice_agent_generate_local_candidate_sdp(agent, lc);
  gchar* rs = nice_agent_generate_local_candidate_sdp(agent, rc);
  knet_copy_text(local_line, line_size, ls);
  knet_copy_text(remote_line, line_size, rs);
  g_free(ls);
  g_free(rs);
  if (local_addr) candidate_address(lc, local_addr, addr_size);
  if (remote_addr) candidate_address(rc, remote_addr, addr_size);
  return true;
}

void log_selected(KnetIceLink* l, NiceAgent* agent) {
  if (!agent || l->pair_logged.load()) return;
  char local[512], remote[512], la[256], ra[256];
  if (!selected_pair(agent, l->stream, local, remote, sizeof local, la, ra, sizeof la)) return;
  std::fprintf(stderr, "knet_ice: selected candidates\n  local:  %s\n  remote: %s\n",
               local[0] ? local : "(none)", remote[0] ? remote : "(none)");
  l->pair_logged.store(1);
  if (l->force_relay.load()) {
    const char* lk = knet_ice_candidate_kind(local);
    const char* rk = knet_ice_candidate_kind(remote);
    if (std::strcmp(lk, "relay") != 0 || std::strcmp(rk, "relay") != 0)
      std::fprintf(stderr,
                   "knet_ice: force_relay but pair is local=%s remote=%s (the ICE agent still gathers "
                   "local host; non-relay was stripped from signaled SDP/trickle)\n",
                   lk, rk);
  }
  std::fprintf(stderr, "knet_ice: selected addresses local=%s remote=%s\n", la[0] ? la : "(none)",
               ra[0] ? ra : "(none)");
}

// ---- Agent callbacks (the agent's thread) ----

void on_candidate(NiceAgent* agent, NiceCandidate* cand, gpointer data) {
  auto* l = static_cast<KnetIceLink*>(data);
  gchar* text = nice_agent_generate_local_candidate_sdp(agent, cand);
  if (!text) return;
  if (text[0] && (!l->force_relay.load() || std::strstr(text, " typ relay"))) {
    std::lock_guard<std::mutex> g(l->mu);
    if (l->c_count == kCandRing) {
      l->c_read = (l->c_read + 1) % kCandRing;
      --l->c_count;
    }
    knet_copy_text(l->cands[l->c_write], kCandText, text);
    l->c_write = (l->c_write + 1) % kCandRing;
    ++l->c_count;
  }
  g_free(text);
}

void on_gathering_done(NiceAgent*, guint, gpointer data) {
  auto* l = static_cast<KnetIceLink*>(data);
  std::lock_guard<std::mutex> g(l->mu);
  l->gathering_done = 1;
}

void on_state(NiceAgent* agent, guint, guint, guint state, gpointer data) {
  auto* l = static_cast<KnetIceLink*>(data);
  knet_ice_on_state(l, int(state));
  if (state == NICE_COMPONENT_STATE_CONNECTED || state == NICE_COMPONENT_STATE_READY)
    log_selected(l, agent);
}

void on_selected_pair(NiceAgent* agent, guint, guint, NiceCandidate* lc, NiceCandidate* rc, gpointer data) {
  auto* l = static_cast<KnetIceLink*>(data);
  if (!lc || !rc) return;
  gchar* ls = nice_agent_generate_local_candidate_sdp(agent, lc);
  gchar* rs = nice_agent_generate_local_candidate_sdp(agent, rc);
  char la[256], ra[256];
  candidate_address(lc, la, sizeof la);
  candidate_address(rc, ra, sizeof ra);
  {
    std::lock_guard<std::mutex> g(l->mu);
    knet_copy_text(l->sel_local, sizeof l->sel_local, ls);
    knet_copy_text(l->sel_remote, sizeof l->sel_remote, rs);
    knet_copy_text(l->sel_local_addr, sizeof l->sel_local_addr, la);
    knet_copy_text(l->sel_remote_addr, sizeof l->sel_remote_addr, ra);
    l->sel_valid = 1;
  }
  g_free(ls);
  g_free(rs);
}

void on_recv(NiceAgent*, guint, guint, guint len, gchar* buf, gpointer data) {
  knet_ice_deliver(static_cast<KnetIceLink*>(data), buf, len);
}

// ---- Agent lifetime ----

// Resolves a configured server host to an IPv4 literal; false when it does not resolve within a
// bounded wait (links are made on the caller's thread, a frame of the launcher's among them).
bool server_literal(const char* host, uint16_t port, char* out, size_t size) {
  sockaddr_in sa{};
  if (knet_resolve_ipv4_within(host, port, &sa, kServerLookupMs) != 0) return false;
  return inet_ntop(AF_INET, &sa.sin_addr, out, socklen_t(size)) != nullptr;
}

void stop_agent(KnetIceLink* l) {
  if (!l->agent) return;
  // Release relay allocations and pending checks first: the agent closes on its own thread (the
  // completion is delivered on the link's context) and gets a bounded time for it.
  l->close_done.store(false);
  g_main_context_invoke(
      l->ctx,
      [](gpointer data) -> gboolean {
        auto* link = static_cast<KnetIceLink*>(data);
        nice_agent_close_async(
            link->agent,
            [](GObject*, GAsyncResult*, gpointer user) { static_cast<KnetIceLink*>(user)->close_done.store(true); },
            link);
        return G_SOURCE_REMOVE;
      },
      l);
  for (const uint64_t end = knet_now_ms() + kCloseBudgetMs; !l->close_done.load() && knet_now_ms() < end;)
    knet_sleep_us(1000);
  l->loop_stop.store(true);
  g_main_context_wakeup(l->ctx);
  if (l->loop.joinable()) l->loop.join();
  // The thread is gone: detach our callbacks before releasing, so nothing reaches the link while
  // the agent tears itself down on this thread.
  g_signal_handlers_disconnect_by_data(l->agent, l);
  nice_agent_attach_recv(l->agent, l->stream, kComponent, l->ctx, nullptr, nullptr);
  g_object_unref(l->agent);
  l->agent = nullptr;
  l->stream = 0;
  g_main_context_unref(l->ctx);
  l->ctx = nullptr;
}

int make_agent(KnetIceLink* l) {
  GMainContext* ctx = g_main_context_new();
  NiceAgent* agent = nice_agent_new_full(ctx, NICE_COMPATIBILITY_RFC5245, NICE_AGENT_OPTION_ICE_TRICKLE);
  if (!agent) {
    g_main_context_unref(ctx);
    return -1;
  }
  const bool relay_only = l->force_relay.load() != 0;
  g_object_set(agent, "upnp", FALSE, "ice-tcp", FALSE, "controlling-mode", l->controlling ? TRUE : FALSE,
               nullptr);
  char ip[64];
  if (l->stun_host[0] && !relay_only) {
    if (server_literal(l->stun_host, l->stun_port, ip, sizeof ip))
      g_object_set(agent, "stun-server", ip, "stun-server-port", guint(l->stun_port), nullptr);
    else
      std::fprintf(stderr, "knet_ice: STUN server %s does not resolve; gathering without it\n", l->stun_host);
  }
  if (relay_only && l->turn_count) g_object_set(agent, "force-relay", TRUE, nullptr);
  bool ok = true;
  if (l->bind_address[0]) {
    NiceAddress a;
    nice_address_init(&a);
    ok = server_literal(l->bind_address, 0, ip, sizeof ip) && nice_address_set_from_string(&a, ip) &&
         nice_agent_add_local_address(agent, &a);
    if (!ok) std::fprintf(stderr, "knet_ice: bind address %s is not usable\n", l->bind_address);
  }
  const guint stream = ok ? nice_agent_add_stream(agent, 1) : 0;
  if (!stream) {
    g_object_unref(agent);
    g_main_context_unref(ctx);
    return -1;
  }
  nice_agent_set_stream_name(agent, stream, "application");
  if (l->local_port) nice_agent_set_port_range(agent, stream, kComponent, l->local_port, l->local_port);
  if (l->turn_count) {
    if (server_literal(l->turn_host, l->turn_port, ip, sizeof ip))
      nice_agent_set_relay_info(agent, stream, kComponent, ip, l->turn_port, l->turn_user, l->turn_pass,
                                NICE_RELAY_TYPE_TURN_UDP);
    else
      std::fprintf(stderr, "knet_ice: TURN server %s does not resolve; gathering without relay\n",
                   l->turn_host);
  }
  g_signal_connect(agent, "new-candidate-full", G_CALLBACK(on_candidate), l);
  g_signal_connect(agent, "candidate-gathering-done", G_CALLBACK(on_gathering_done), l);
  g_signal_connect(agent, "component-state-changed", G_CALLBACK(on_state), l);
  g_signal_connect(agent, "new-selected-pair-full", G_CALLBACK(on_selected_pair), l);
  nice_agent_attach_recv(agent, stream, kComponent, ctx, on_recv, l);

  l->agent = agent;
  l->ctx = ctx;
  l->stream = stream;
  l->loop_stop.store(false);
  try {
    l->loop = std::thread([l, ctx] {
      g_main_context_push_thread_default(ctx);
      while (!l->loop_stop.load()) g_main_context_iteration(ctx, TRUE);
      g_main_context_pop_thread_default(ctx);
    });
  } catch (...) {
    g_signal_handlers_disconnect_by_data(agent, l);
    g_object_unref(agent);
    g_main_context_unref(ctx);
    l->agent = nullptr;
    l->ctx = nullptr;
    return -1;
  }
  return 0;
}

void reset_link(KnetIceLink* l, bool clear_signalling_closed) {
  stop_agent(l);
  {
    std::lock_guard<std::mutex> g(l->mu);
    l->gathering_done = 0;
    l->q_read = l->q_write = l->q_count = 0;
    l->c_read = l->c_write = l->c_count = 0;
    l->sel_valid = 0;
  }
  l->remote_desc_in = 0;
  l->gather_started = 0;
  l->gather_pending = 0;
  l->pair_logged.store(0);
  l->remote_count = 0;
  l->public_remote_count = 0;
  l->state.store(0);
  if (clear_signalling_closed) l->signalling_closed.store(0);
}

int gather(KnetIceLink* l) {
  if (l->gather_started) return 0;
  if (!l->agent || !nice_agent_gather_candidates(l->agent, l->stream)) return -1;
  l->gather_started = 1;
  l->gather_pending = 0;
  gchar* sdp = nice_agent_generate_local_sdp(l->agent);
  if (!sdp) return 0;
  char desc[kSdpBuf];
  knet_copy_text(desc, sizeof desc, sdp);
  g_free(sdp);
  if (l->force_relay.load()) {
    char stripped[kSdpBuf];
    if (knet_ice_strip_non_relay(desc, stripped, sizeof stripped) == 0) std::memcpy(desc, stripped, sizeof desc);
  }
  emit(l, KNET_ICE_LOCAL_DESCRIPTION, desc);
  return 0;
}

// Leading "a=" and "candidate:" skipped, the fifth blank-separated field: the connection address.
bool candidate_field5(const char* text, char* out, size_t size) {
  const char* p = text;
  if (std::strncmp(p, "a=", 2) == 0) p += 2;
  if (std::strncmp(p, "candidate:", 10) == 0) p += 10;
  for (int field = 0; field < 5; ++field) {
    while (*p == ' ' || *p == '\t') ++p;
    if (!*p) return false;
    const char* start = p;
    while (*p && *p != ' ' && *p != '\t') ++p;
    if (field == 4) {
      size_t n = size_t(p - start);
      if (n > 127) n = 127;
      if (n >= size) n = size - 1;
      std::memcpy(out, start, n);
      out[n] = '\0';
    }
  }
  return true;
}

}  // namespace

// ---- Text helpers ----

int knet_ice_candidate_address_class(const char* text) {
  if (!text) return -1;
  char addr[128];
  uint32_t a = 0;
  if (!candidate_field5(text, addr, sizeof addr) || !knet_parse_dotted_ipv4(addr, &a)) return -1;
  const uint32_t o[2] = {a >> 24, (a >> 16) & 0xFF};
  if (o[0] == 10 || o[0] == 127 || (o[0] == 169 && o[1] == 254) || (o[0] == 172 && o[1] >= 16 && o[1] <= 31) ||
      (o[0] == 192 && o[1] == 168))
    return 0;
  return 1;
}

const char* knet_ice_candidate_kind(const char* text) {
  if (!text || !*text) return "unknown";
  if (std::strstr(text, " typ relay")) return "relay";
  if (std::strstr(text, " typ srflx")) return "srflx";
  if (std::strstr(text, " typ prflx")) return "prflx";
  if (std::strstr(text, " typ host")) return "host";
  return "unknown";
}

void knet_ice_path_kind(const char* local, const char* remote, char* out, size_t out_size) {
  const char* lk = knet_ice_candidate_kind(local);
  const char* rk = knet_ice_candidate_kind(remote);
  const char* kind = lk;
  if (!std::strcmp(lk, "relay") || !std::strcmp(rk, "relay"))
    kind = "relay";
  else if (std::strcmp(rk, "unknown") != 0)
    kind = rk;
  knet_copy_text(out, out_size, kind);
}

int knet_ice_strip_non_relay(const char* in, char* out, size_t out_size) {
  if (!in || !out || !out_size) return -1;
  // Room for the line, its LF and the terminator within 4095 bytes (and the caller's buffer).
  const size_t limit = out_size < kSdpBuf - 1 ? out_size : kSdpBuf - 1;
  size_t used = 0;
  const char* p = in;
  while (*p) {
    const char* start = p;
    while (*p && *p != '\n' && *p != '\r') ++p;
    const size_t n = size_t(p - start);
    if (*p == '\r' && p[1] == '\n')
      p += 2;
    else if (*p)
      ++p;
    const char* q = start;
    while (q < start + n && (*q == ' ' || *q == '\t')) ++q;
    const size_t rest = size_t(start + n - q);
    const bool cand = (rest >= 12 && std::strncmp(q, "a=candidate:", 12) == 0) ||
                      (rest >= 10 && std::strncmp(q, "candidate:", 10) == 0);
    if (cand) {
      bool relay = false;
      for (const char* s = start; s + 10 <= start + n && !relay; ++s) relay = std::strncmp(s, " typ relay", 10) == 0;
      if (!relay) continue;
    }
    if (used + n + 2 > limit) return -1;
    std::memcpy(out + used, start, n);
    used += n;
    out[used++] = '\n';
  }
  out[used] = '\0';
  return 0;
}

// ---- Test-visible callbacks ----

void knet_ice_deliver(KnetIceLink* l, const void* data, size_t len) {
  if (!l || !data || len == 0 || len > kMaxDatagram) return;
  const uint64_t now = knet_now_ms();
  std::lock_guard<std::mutex> g(l->mu);
  if (l->q_count == kQueueSize) {
    l->q_read = (l->q_read + 1) % kQueueSize;
    --l->q_count;
    ++l->dropped;
  }
  QueueEntry& e = l->queue[l->q_write];
  std::memcpy(e.data, data, len);
  e.len = len;
  e.arrival = now;
  l->q_write = (l->q_write + 1) % kQueueSize;
  ++l->q_count;
}

void knet_ice_on_state(KnetIceLink* l, int state) {
  if (!l) return;
  {
    std::lock_guard<std::mutex> g(l->mu);
    l->state.store(state >= 1 && state <= 5 ? state : 0);
  }
  if (state == KNET_ICE_FAILED) std::fprintf(stderr, "knet_ice: state=FAILED (check STUN/TURN / NAT path)\n");
}

// ---- Interface ----

KnetIceLink* knet_ice_create(const KNetIceConfig* cfg, KnetIceSignalSink sink, void* user) {
  if (!cfg) return nullptr;
  KnetIceLink* l = new (std::nothrow) KnetIceLink();
  if (!l) return nullptr;
  l->sink = sink;
  l->user = user;
  if (cfg->stun_host && cfg->stun_host[0]) {
    knet_copy_text(l->stun_host, sizeof l->stun_host, cfg->stun_host);
    l->stun_port = cfg->stun_port ? cfg->stun_port : kDefaultPort;
  }
  if (cfg->turn_host && cfg->turn_host[0] && cfg->turn_user && cfg->turn_pass) {
    knet_copy_text(l->turn_host, sizeof l->turn_host, cfg->turn_host);
    knet_copy_text(l->turn_user, sizeof l->turn_user, cfg->turn_user);
    knet_copy_text(l->turn_pass, sizeof l->turn_pass, cfg->turn_pass);
    l->turn_count = 1;
    l->turn_port = cfg->turn_port ? cfg->turn_port : kDefaultPort;
  }
  if (cfg->bind_address && cfg->bind_address[0]) knet_copy_text(l->bind_address, sizeof l->bind_address, cfg->bind_address);
  l->local_port = cfg->local_port;
  l->force_relay.store(cfg->force_relay ? 1 : 0);
  l->controlling = cfg->controlling ? 1 : 0;
  if (make_agent(l) != 0) {
    delete l;
    return nullptr;
  }
  if (cfg->force_relay) {
    if (l->turn_count)
      std::fprintf(stderr, "knet_ice: force_relay — strip non-relay from SDP/trickle (no STUN/srflx; the ICE "
                           "agent may still gather local host)\n");
    else
      std::fprintf(stderr, "knet_ice: force_relay set but no TURN server in KNetIceConfig — agent created "
                           "without relay\n");
  }
  return l;
}

void knet_ice_destroy(KnetIceLink* l) {
  if (!l) return;
  stop_agent(l);
  OPENSSL_cleanse(l->turn_pass, sizeof l->turn_pass);
  delete l;
}

int knet_ice_start(KnetIceLink* l) {
  if (!l || !l->agent) return -1;
  if (l->controlling || l->remote_desc_in) return gather(l);
  l->gather_pending = 1;
  return 0;
}

void knet_ice_pump(KnetIceLink* l) {
  if (!l) return;
  char cands[kCandRing][kCandText];
  uint32_t n = 0;
  int done = 0;
  {
    std::lock_guard<std::mutex> g(l->mu);
    while (l->c_count) {
      std::memcpy(cands[n++], l->cands[l->c_read], kCandText);
      l->c_read = (l->c_read + 1) % kCandRing;
      --l->c_count;
    }
    done = l->gathering_done;
    l->gathering_done = 0;
  }
  for (uint32_t i = 0; i < n && l->sink; ++i) emit(l, KNET_ICE_LOCAL_CANDIDATE, cands[i]);
  if (done) emit(l, KNET_ICE_GATHERING_DONE, "");
}

int knet_ice_signal_in(KnetIceLink* l, const KnetIceSignal* sig) {
  if (!l || !sig) return 0;
  // The text is the peer's: never read past its buffer.
  char text[kKnetIceSignalText];
  std::memcpy(text, sig->text, sizeof text);
  text[sizeof text - 1] = '\0';
  switch (sig->kind) {
    case KNET_ICE_REMOTE_DESCRIPTION: {
      if (l->signalling_closed.load() || !text[0]) return 0;
      if (l->remote_desc_in) {
        if (l->turn_count && !l->force_relay.load()) {
          l->force_relay.store(1);
          l->fallback_done = 1;
          std::fprintf(stderr, "knet_ice: peer ICE restart — adopting force_relay\n");
        }
        reset_link(l, false);
        if (make_agent(l) != 0) return 0;
      }
      if (!l->agent) return 0;
      const char* use = text;
      char stripped[kSdpBuf];
      if (l->force_relay.load() && knet_ice_strip_non_relay(text, stripped, sizeof stripped) == 0) use = stripped;
      if (nice_agent_parse_remote_sdp(l->agent, use) < 0) {
        note_refused(l, "description");
        return 0;
      }
      l->remote_desc_in = 1;
      if (l->gather_pending || !l->controlling) gather(l);
      return 0;
    }
    case KNET_ICE_REMOTE_CANDIDATE: {
      if (l->signalling_closed.load() || !l->agent || !text[0]) return 0;
      if (l->force_relay.load() && !std::strstr(text, " typ relay")) return 0;
      ++l->remote_count;
      if (knet_ice_candidate_address_class(text) == 1) ++l->public_remote_count;
      // The agent reads candidate lines with their "a=" prefix.
      char line[kKnetIceSignalText + 2];
      std::snprintf(line, sizeof line, "%s%s", std::strncmp(text, "a=", 2) == 0 ? "" : "a=", text);
      NiceCandidate* c = nice_agent_parse_remote_candidate_sdp(l->agent, l->stream, line);
      if (!c) {
        note_refused(l, "candidate");
        return -1;
      }
      GSList one = {c, nullptr};
      const int added = nice_agent_set_remote_candidates(l->agent, l->stream, kComponent, &one);
      nice_candidate_free(c);
      if (added < 0) {
        note_refused(l, "candidate");
        return -1;
      }
      return 0;
    }
    case KNET_ICE_GATHERING_DONE:
      if (!l->agent) return 0;
      return nice_agent_peer_candidate_gathering_done(l->agent, l->stream) ? 0 : -1;
    case KNET_ICE_ROLE:
      l->controlling = sig->tag != 0;
      if (l->agent) g_object_set(l->agent, "controlling-mode", l->controlling ? TRUE : FALSE, nullptr);
      if (l->controlling && l->gather_pending && l->agent) gather(l);
      return 0;
    default:
      return 0;
  }
}

void knet_ice_set_sink(KnetIceLink* l, KnetIceSignalSink sink, void* user) {
  if (!l) return;
  l->sink = sink;
  l->user = user;
}

int knet_ice_send(KnetIceLink* l, const void* data, size_t len) {
  if (!l || !l->agent || !data || !len) return -1;
  const int st = l->state.load();
  if (st != KNET_ICE_CONNECTED && st != KNET_ICE_COMPLETED) return -1;
  const gint sent = nice_agent_send(l->agent, l->stream, kComponent, guint(len), static_cast<const gchar*>(data));
  return sent < 0 ? -1 : int(len);
}

int knet_ice_recv_stamped(KnetIceLink* l, void* buf, size_t cap, size_t* out_len, uint64_t* arrival_ms) {
  if (!l || !buf || !cap || !out_len) return -1;
  *out_len = 0;
  size_t full = 0, n = 0;
  bool first_cut = false;
  {
    std::lock_guard<std::mutex> g(l->mu);
    if (!l->q_count) return -1;
    const QueueEntry& e = l->queue[l->q_read];
    full = size_t(e.len);
    n = full < cap ? full : cap;
    std::memcpy(buf, e.data, n);
    if (arrival_ms) *arrival_ms = e.arrival;
    l->q_read = (l->q_read + 1) % kQueueSize;
    --l->q_count;
    if (n < full) first_cut = ++l->truncated == 1;
  }
  *out_len = n;
  if (first_cut)
    std::fprintf(stderr, "knet_ice: a datagram of %zu bytes was cut to the %zu-byte receive buffer (further cuts "
                         "are only counted)\n",
                 full, n);
  return 0;
}

int knet_ice_recv(KnetIceLink* l, void* buf, size_t cap, size_t* out_len) {
  return knet_ice_recv_stamped(l, buf, cap, out_len, nullptr);
}

int knet_ice_state(const KnetIceLink* l) { return l ? l->state.load(std::memory_order_relaxed) : 0; }

const char* knet_ice_state_name(int s) {
  switch (s) {
    case 0: return "idle";
    case 1: return "gathering";
    case 2: return "connecting";
    case 3: return "connected";
    case 4: return "completed";
    case 5: return "failed";
    default: return "unknown";
  }
}

uint32_t knet_ice_dropped(KnetIceLink* l) {
  if (!l) return 0;
  std::lock_guard<std::mutex> g(l->mu);
  return l->dropped;
}

uint32_t knet_ice_truncated(KnetIceLink* l) {
  if (!l) return 0;
  std::lock_guard<std::mutex> g(l->mu);
  return l->truncated;
}

uint32_t knet_ice_refused(const KnetIceLink* l) { return l ? l->refused.load() : 0; }

void knet_ice_path_info(KnetIceLink* l, char* kind, size_t kind_size, char* local, size_t local_size, char* remote,
                        size_t remote_size) {
  const bool want_kind = kind && kind_size, want_local = local && local_size, want_remote = remote && remote_size;
  if (want_kind) kind[0] = '\0';
  if (want_local) local[0] = '\0';
  if (want_remote) remote[0] = '\0';
  if (!l || !l->agent) return;
  std::lock_guard<std::mutex> g(l->mu);
  if (want_kind) {
    if (l->sel_valid)
      knet_ice_path_kind(l->sel_local, l->sel_remote, kind, kind_size);
    else
      knet_copy_text(kind, kind_size, "unknown");
  }
  if (l->sel_valid) {
    if (want_local) knet_copy_text(local, local_size, l->sel_local_addr);
    if (want_remote) knet_copy_text(remote, remote_size, l->sel_remote_addr);
  }
}

int knet_ice_restart_relay(KnetIceLink* l) {
  if (!l || !l->turn_count || l->fallback_done) return -1;
  l->force_relay.store(1);
  l->fallback_done = 1;
  std::fprintf(stderr, "knet_ice: auto TURN fallback — restarting ICE with force_relay (STUN/host path failed or "
                       "stalled)\n");
  reset_link(l, true);
  if (make_agent(l) != 0) return -1;
  return knet_ice_start(l);
}

void knet_ice_close_signalling(KnetIceLink* l) {
  if (l) l->signalling_closed.store(1);
}
int knet_ice_signalling_closed(const KnetIceLink* l) { return l ? l->signalling_closed.load() : 0; }
int knet_ice_has_turn(const KnetIceLink* l) { return l && l->turn_count > 0 ? 1 : 0; }
int knet_ice_force_relay_on(const KnetIceLink* l) { return l ? l->force_relay.load() : 0; }
int knet_ice_fallback_done(const KnetIceLink* l) { return l ? l->fallback_done : 0; }
int knet_ice_remotes_private_only(const KnetIceLink* l) {
  return l && l->remote_count > 0 && l->public_remote_count == 0 ? 1 : 0;
}
