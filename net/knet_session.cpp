// The peer session's life and its paths: creation and teardown, the UDP, callback, hub and ICE
// paths (with the relay fallback of ICE links), the receive pump and poll, the tick and delay,
// liveness, reporting and the match start's names. The receive path is in knet_session_recv.cpp,
// the input exchange in knet_session_inputs.cpp, ready checks, transfers and episode control in
// knet_session_xfer.cpp.
#include "net/knet_session.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "config/env_table.h"
#include "net/knet_session_internal.h"

namespace {

uint64_t clock_hook(void* user) { return now_ms(static_cast<const KnetSession*>(user)); }

void send_hello(KnetSession* s) {
  uint8_t b[kKnetMsgMax];
  send_built(s, b, knet_msg_hello(b, sizeof b, s->cfg.magic, s->cfg.key, s->wire, s->cfg.slot_count, s->delay,
                                   kKnetFeatures));
  s->last_hello = now_ms(s);
}

void send_join(KnetSession* s) {
  uint8_t b[kKnetMsgMax];
  send_built(s, b, knet_msg_join(b, sizeof b, s->cfg.magic, s->cfg.key, s->wire, kKnetFeatures));
  s->last_join = now_ms(s);
  s->join_sent_once = 1;
}

void send_delay_change(KnetSession* s) {
  uint8_t b[kKnetMsgMax];
  send_built(s, b, knet_msg_delay_change(b, sizeof b, s->cfg.magic, s->cfg.key, s->pending_delay, s->pending_tick));
  s->pending_sent = now_ms(s);
}

}  // namespace

// ---- Creation and teardown ----

KnetSession* knet_session_create(const KnetSessionConfig* cfg, const KnetSessionCallbacks* cbs) {
  if (!cfg || !cbs || !cbs->local_input || !cbs->tick_ready) return nullptr;
  if (cfg->slot_count < 2 || cfg->slot_count > 8 || cfg->local_slot > cfg->slot_count) return nullptr;
  const bool spectator = cfg->local_slot == cfg->slot_count;
  if (spectator && cfg->relay_slot != 0 && cfg->relay_slot < cfg->slot_count) return nullptr;
  if (!cfg->secret_set) {
    fprintf(stderr, "knet: the launch gave no session secret — no session without one\n");
    return nullptr;
  }
  auto* s = static_cast<KnetSession*>(calloc(1, sizeof(KnetSession)));
  if (!s) return nullptr;
  s->cfg = *cfg;
  s->cb = *cbs;
  if (knet_auth_key_derive(&s->auth, cfg->secret, kKnetSecretBytes) != 0) {
    free(s);
    return nullptr;
  }
  memset(s->cfg.secret, 0, sizeof s->cfg.secret);  // only the derived key is kept
  // The first number follows the wall clock in microseconds, so that a session started again with
  // the same key begins above everything its previous run sent.
  timespec wall{};
  clock_gettime(CLOCK_REALTIME, &wall);
  s->send_seq = uint64_t(wall.tv_sec) * 1000000u + uint64_t(wall.tv_nsec) / 1000u;
  s->host = cfg->local_slot == 0 && !spectator;
  s->spectator = spectator;
  s->wire = (spectator && cfg->relay_slot != 0) ? cfg->relay_slot : cfg->local_slot;
  s->delay = cfg->delay;
  s->state = 0;
  for (uint32_t& c : s->contig) c = kNone;
  s->target_slot = -1;
  s->last_sender = -1;
  s->handed = -1;
  s->created = now_ms(s);
  knet_endpoint_init(&s->ep);
  knet_endpoint_set_auth(&s->ep, &s->auth);
  s->ep.clock = clock_hook;
  s->ep.clock_user = s;
  knet_ring_clear(s->local);
  for (auto& r : s->rings) knet_ring_clear(r);
  return s;
}

namespace {

// Destroys every link the session owns and closes the endpoint that used them.
void drop_links(KnetSession* s) {
  if (s->ice || s->hub_mask) knet_endpoint_close(&s->ep);
  knet_ice_destroy(s->ice);
  s->ice = nullptr;
  for (int i = 1; i < 8; ++i) {
    knet_ice_destroy(s->hub[i]);
    s->hub[i] = nullptr;
  }
  s->hub_mask = 0;
}

}  // namespace

void knet_session_free(KnetSession* s) {
  if (!s) return;
  drop_links(s);
  knet_endpoint_close(&s->ep);
  memset(&s->auth, 0, sizeof s->auth);
  free_out(s);
  for (int i = 0; i < 8; ++i) free_in(s, i);
  free(s);
}

// ---- Paths ----

int knet_session_open_udp(KnetSession* s, const char* bind_addr, const char* peer_addr) {
  if (!s) return -1;
  drop_links(s);
  if (knet_endpoint_open_peer(&s->ep, bind_addr, peer_addr) != 0) return -1;
  s->state = 1;
  s->last_hello = 0;
  return 0;
}

int knet_session_open_udp_host(KnetSession* s, const char* bind_addr) {
  if (!s) return -1;
  drop_links(s);
  if (knet_endpoint_open_relay(&s->ep, bind_addr) != 0) return -1;
  s->state = 1;
  s->last_hello = 0;
  return 0;
}

int knet_session_open_callbacks(KnetSession* s, KnetEndpointSendFn send, KnetEndpointRecvFn recv,
                                void* user) {
  if (!s) return -1;
  drop_links(s);
  if (knet_endpoint_open_callbacks(&s->ep, send, recv, user) != 0) return -1;
  s->state = 1;
  s->last_hello = 0;
  return 0;
}

int knet_session_open_hub(KnetSession* s, KnetIceLink* const links[8]) {
  if (!s || !links) return -1;
  drop_links(s);
  if (knet_endpoint_open_hub(&s->ep, knet_ice_endpoint_send, knet_ice_endpoint_recv, links) != 0)
    return -1;
  s->state = 1;
  s->last_hello = 0;
  return 0;
}

int knet_session_send(KnetSession* s, uint8_t* buf, int len) {
  if (!s || !buf || len <= 0) return -1;
  uint8_t out[kKnetMsgMax];
  if (len > kKnetMsgInnerMax) return -1;
  memcpy(out, buf, size_t(len));
  const uint16_t type = uint16_t(out[4] | (out[5] << 8));
  if (knet_msg_is_tagged(type)) {
    len = knet_msg_seal(out, len, kKnetMsgInnerMax, s->generation);
    if (len < 0) return -1;
  }
  len = knet_msg_auth_seal(out, len, sizeof out, &s->auth, ++s->send_seq);
  if (len < 0) return -1;
  return knet_endpoint_send(&s->ep, out, size_t(len));
}

// ---- ICE links ----

namespace {

// The session's state once its links are all completed; the connected time is kept when set.
void links_through(KnetSession* s, uint64_t now) {
  if (s->state != 0) return;
  s->state = 1;
  s->last_hello = 0;
  if (!s->ice_connected) s->ice_connected = nonzero(now);
}

void begin_link_set(KnetSession* s) {
  s->state = 0;
  s->ice_start = nonzero(now_ms(s));
  s->ice_connected = 0;
}

// Restarts a link in relay-only operation when it cannot get through (or, the single link, got
// through on a path that carries nothing). Only before the match runs, once per link, with a TURN
// server. A host's hub link is restarted by the host too: it is the controlling end, so only its
// fresh description lets a guest that restarted its own end (and waits for one) link again.
// True when it restarted the link (the caller starts the link set's clock again).
bool relay_fallback(KnetSession* s, KnetIceLink* l, uint64_t now) {
  if (knet_ice_fallback_done(l) || knet_ice_force_relay_on(l) || !knet_ice_has_turn(l)) return false;
  KnetIceFallbackLimits lim;
  knet_ice_fallback_limits(&lim);
  if (!lim.enabled) return false;
  const uint64_t elapsed = s->ice_start && now > s->ice_start ? now - s->ice_start : 0;
  const bool priv = knet_ice_remotes_private_only(l) != 0;
  const int st = knet_ice_state(l);
  bool restart = false, told = false;
  if (st == KNET_ICE_FAILED) {
    restart = true;
  } else if (st == KNET_ICE_CONNECTED || st == KNET_ICE_COMPLETED) {
    if (l == s->ice && !s->last_recv && s->ice_connected && now >= s->ice_connected &&
        now - s->ice_connected >= lim.dead_ms) {
      char kind[16];
      knet_ice_path_info(l, kind, sizeof kind, nullptr, 0, nullptr, 0);
      restart = kind[0] && strcmp(kind, "relay") != 0;
    }
  } else if (priv && elapsed >= lim.early_ms) {
    restart = told = true;
  } else if (elapsed >= lim.stall_ms) {
    restart = true;
  }
  if (!restart) return false;
  if (priv || told)
    fprintf(stderr,
            "knet_ice: TURN fallback with RFC1918-only remotes so far — restarting force_relay so "
            "both sides can gather typ relay (early=%llums stall=%llums)\n",
            static_cast<unsigned long long>(lim.early_ms),
            static_cast<unsigned long long>(lim.stall_ms));
  else
    fprintf(stderr, "knet_ice: TURN fallback after host/STUN stall (%llums) — restarting force_relay\n",
            static_cast<unsigned long long>(lim.stall_ms));
  // The endpoint keeps pointing at the link; the handshake starts again once it is through.
  return knet_ice_restart_relay(l) == 0;
}

// The first step of every poll: pump the links, restart a stalled single link through the relay,
// and let the handshake begin once every link is completed.
void link_step(KnetSession* s) {
  const uint64_t now = now_ms(s);
  if (s->hub_mask) {
    bool all = true, some = false, restarted = false;
    for (int i = 1; i < 8; ++i) {
      KnetIceLink* l = s->hub[i];
      if (!l) continue;
      // Every link is judged against the same start: the clock starts again after the pass.
      if (s->state == 0 && relay_fallback(s, l, now)) restarted = true;
      knet_ice_pump(l);
      if (knet_ice_state(l) == KNET_ICE_COMPLETED) {
        if (!knet_ice_signalling_closed(l)) knet_ice_close_signalling(l);
        some = true;
      } else {
        all = false;
      }
    }
    if (restarted) begin_link_set(s);
    if (all) links_through(s, now);
    // Guests already through hear the host while it waits for the others: a link that carried
    // nothing would look dead to them and be torn down.
    else if (some && (s->last_hello == 0 || now - s->last_hello > 99)) send_hello(s);
  }
  if (s->ice) {
    if (s->state != 3 && relay_fallback(s, s->ice, now)) begin_link_set(s);
    knet_ice_pump(s->ice);
    if (knet_ice_state(s->ice) == KNET_ICE_COMPLETED) {
      // With a relay configured the peer may still restart through it until traffic flows.
      if (!knet_ice_has_turn(s->ice) || s->last_recv) knet_ice_close_signalling(s->ice);
      links_through(s, now);
    }
  }
}

// Installs the hub links (already in s->hub) behind the endpoint; false when it refuses them.
bool open_hub_endpoint(KnetSession* s) {
  if (knet_endpoint_open_hub(&s->ep, knet_ice_endpoint_send, knet_ice_endpoint_recv, s->hub) != 0)
    return false;
  s->hub_mask = 0;
  for (int i = 1; i < 8; ++i)
    if (s->hub[i]) s->hub_mask |= 1u << i;
  return true;
}

}  // namespace

void knet_ice_fallback_limits(KnetIceFallbackLimits* out) {
  if (!out) return;
  out->enabled = !env_flag(EnvVar::KNET_ICE_NO_RELAY_FALLBACK);
  out->stall_ms = uint64_t(env_int_or_default(EnvVar::KNET_ICE_RELAY_FALLBACK_MS));
  out->early_ms = uint64_t(env_int_or_default(EnvVar::KNET_ICE_RELAY_PRIVATE_MS));
  if (out->early_ms > out->stall_ms) out->early_ms = out->stall_ms;
  out->dead_ms = uint64_t(env_int_or_default(EnvVar::KNET_ICE_RELAY_DEAD_MS));
}

int knet_session_open_ice(KnetSession* s, const KNetIceConfig* cfg) {
  if (!s || !cfg) return -1;
  drop_links(s);
  KnetIceLink* l = knet_ice_create(cfg, knet_ice_forward_event, s);
  if (!l) return -1;
  knet_endpoint_close(&s->ep);
  if (knet_endpoint_open_callbacks(&s->ep, knet_ice_endpoint_send, knet_ice_endpoint_recv, l) != 0) {
    knet_ice_destroy(l);
    return -1;
  }
  s->ice = l;
  begin_link_set(s);
  if (knet_ice_start(l) != 0) {
    drop_links(s);
    return -1;
  }
  return 0;
}

int knet_session_open_ice_hub(KnetSession* s, const KNetIceConfig* cfg, uint32_t slot_mask) {
  if (!s || !cfg || slot_mask == 0 || slot_mask >= 256 || (slot_mask & 1u)) return -1;
  drop_links(s);
  for (int i = 1; i < 8; ++i) {
    if (!((slot_mask >> i) & 1u)) continue;
    s->hub_ctx[i] = KnetHubLinkCtx{s, i};
    s->hub[i] = knet_ice_create(cfg, knet_ice_hub_forward_event, &s->hub_ctx[i]);
    if (!s->hub[i]) {
      drop_links(s);
      knet_endpoint_close(&s->ep);
      return -1;
    }
  }
  if (!open_hub_endpoint(s)) {
    drop_links(s);
    knet_endpoint_close(&s->ep);
    return -1;
  }
  begin_link_set(s);
  for (int i = 1; i < 8; ++i) {
    if (s->hub[i] && knet_ice_start(s->hub[i]) != 0) {
      drop_links(s);
      return -1;
    }
  }
  return 0;
}

int knet_session_adopt_ice_link(KnetSession* s, KnetIceLink* link) {
  if (!s || !link || knet_ice_state(link) != KNET_ICE_COMPLETED || link == s->ice) return -1;
  for (int i = 1; i < 8; ++i)
    if (s->hub[i] == link) return -1;
  drop_links(s);
  if (knet_endpoint_open_callbacks(&s->ep, knet_ice_endpoint_send, knet_ice_endpoint_recv, link) != 0)
    return -1;
  s->ice = link;
  knet_ice_set_sink(link, knet_ice_forward_event, s);
  knet_ice_close_signalling(link);
  s->last_recv = 0;
  begin_link_set(s);
  return 0;
}

int knet_session_adopt_ice_hub(KnetSession* s, const KnetIceHubPair* pairs, int count) {
  if (!s || !pairs || count < 1 || count > 7) return -1;
  uint32_t seen = 0;
  for (int i = 0; i < count; ++i) {
    const int slot = pairs[i].slot;
    if (slot < 1 || slot > 7 || ((seen >> slot) & 1u) || !pairs[i].link ||
        knet_ice_state(pairs[i].link) != KNET_ICE_COMPLETED)
      return -1;
    for (int j = 0; j < i; ++j)
      if (pairs[j].link == pairs[i].link) return -1;
    if (pairs[i].link == s->ice) return -1;
    for (int j = 1; j < 8; ++j)
      if (s->hub[j] == pairs[i].link) return -1;
    seen |= 1u << slot;
  }
  drop_links(s);
  for (int i = 0; i < count; ++i) s->hub[pairs[i].slot] = pairs[i].link;
  if (!open_hub_endpoint(s)) {
    // Not ours after all: give them back untouched.
    for (KnetIceLink*& l : s->hub) l = nullptr;
    s->hub_mask = 0;
    return -1;
  }
  for (int i = 0; i < count; ++i) {
    const int slot = pairs[i].slot;
    s->hub_ctx[slot] = KnetHubLinkCtx{s, slot};
    knet_ice_set_sink(pairs[i].link, knet_ice_hub_forward_event, &s->hub_ctx[slot]);
    knet_ice_close_signalling(pairs[i].link);
  }
  s->last_recv = 0;
  begin_link_set(s);
  return 0;
}

int knet_session_signal(KnetSession* s, const KnetIceSignal* sig) {
  if (!s || !sig || !s->ice) return -1;
  return knet_ice_signal_in(s->ice, sig);
}

int knet_session_signal_slot(KnetSession* s, int slot, const KnetIceSignal* sig) {
  if (!s || !sig || slot < 1 || slot > 7 || !s->hub[slot]) return -1;
  return knet_ice_signal_in(s->hub[slot], sig);
}

int knet_session_ice_state(const KnetSession* s) {
  if (!s) return 0;
  if (s->ice) return knet_ice_state(s->ice);
  if (!s->hub_mask) return 0;
  int lowest = KNET_ICE_COMPLETED;
  for (int i = 1; i < 8; ++i) {
    if (!s->hub[i]) continue;
    const int st = knet_ice_state(s->hub[i]);
    if (st == KNET_ICE_FAILED) return KNET_ICE_FAILED;
    if (st < lowest) lowest = st;
  }
  return lowest;
}

KnetIceLink* knet_session_ice_link(const KnetSession* s, int slot) {
  if (!s || slot < 0 || slot > 7) return nullptr;
  return slot == 0 ? s->ice : s->hub[slot];
}

uint32_t knet_session_hub_mask(const KnetSession* s) { return s ? s->hub_mask : 0; }

// ---- Receive pump ----

void knet_session_pump(KnetSession* s) {
  if (!s) return;
  const int bound = transfers_active(s) ? 512 : 64;
  uint8_t buf[kKnetMsgMax];
  KnetMsg m;
  for (int i = 0; i < bound; ++i) {
    const int n = knet_endpoint_recv(&s->ep, buf, sizeof buf);
    if (n <= 0) break;
    uint64_t seq = 0;
    const int inner = knet_msg_auth_open(buf, n, &s->auth, &seq);
    if (inner < 0) {
      s->auth_drops++;
      continue;
    }
    if (knet_msg_decode(buf, inner, s->cfg.magic, &m) != 0) continue;
    if (m.key != s->cfg.key) continue;
    // A recorded datagram sent again proves nothing about its sender: it changes no state, no
    // liveness and no peer address.
    const KnetReplayWindow before = s->replay[m.sender];
    if (!knet_replay_accept(&s->replay[m.sender], seq)) {
      s->replay_drops++;
      continue;
    }
    // A number more than one above the highest so far: datagrams of that sender were lost (or
    // come late), and the batches are repeated sooner for a while.
    if (before.used && seq > before.top + 1) s->loss_seen = nonzero(now_ms(s));
    // A session never goes back to joining once it runs, and its sequence numbers only grow: a
    // JOIN numbered above a running-only message of the same sender comes from a new session of
    // that program (restarted), whatever the order of arrival. That sender's datagrams are
    // refused from then on: they keep nothing alive and start nothing.
    if (s->new_session[m.sender]) {
      s->new_session_drops++;
      continue;
    }
    const bool inputs = m.type == KNET_MSG_INPUTS || m.type == KNET_MSG_INPUTS_CARRY;
    const bool running_only = inputs || m.type == KNET_MSG_INPUT_DIGEST || knet_msg_is_tagged(m.type);
    if (running_only && seq > s->run_seq[m.sender]) s->run_seq[m.sender] = seq;
    if (m.type == KNET_MSG_JOIN && s->state == 3 && m.sender != s->wire && s->run_seq[m.sender] != 0 &&
        seq > s->run_seq[m.sender]) {
      s->new_session[m.sender] = 1;
      s->new_session_drops++;
      fprintf(stderr, "tamsel-net: peer slot %u began a new session — refusing its datagrams\n", unsigned(m.sender));
      continue;
    }
    int live = m.sender;
    if (m.type == KNET_MSG_START) live = 0;
    if (m.type == KNET_MSG_DELAY_CHANGE) live = -1;
    knet_endpoint_adopt_source(&s->ep);
    s->accepted++;
    // Only a datagram of this session's generation is proof of life.
    if (knet_msg_is_tagged(m.type) && m.generation != s->generation) continue;
    if ((inputs || m.type == KNET_MSG_INPUT_DIGEST) && m.generation != s->generation) continue;
    const uint64_t now = now_ms(s);
    s->last_recv = now;
    if (live >= 0 && live <= 7 && live != s->wire) s->last_heard[live] = nonzero(now);
    dispatch(s, m);
  }
}

// ---- Poll ----

void knet_session_poll(KnetSession* s) {
  if (!s) return;
  begin_carry(s);
  link_step(s);
  knet_session_pump(s);
  const uint64_t now = now_ms(s);
  if (s->state == 1 && (s->last_hello == 0 || now - s->last_hello > 99)) send_hello(s);
  if (s->state == 1 || s->state == 2) {
    if (!s->join_sent_once || now - s->last_join > 99) send_join(s);
    if (!s->spectator) s->joined[s->cfg.local_slot] = 1;
    bool all = true;
    for (int i = 0; i < s->cfg.slot_count; ++i) {
      if (!occupied(s, i)) s->joined[i] = 1;
      if (!s->joined[i]) all = false;
    }
    if (all && s->host && !s->start_sent) {
      send_start(s);
      s->start_sent = 1;
      enter_running(s, 0);
    }
  }
  if (s->state == 3 && (s->held || s->busy) && now - s->last_hello > 249) send_hello(s);
  // A guest learns what the host reads and follows from its HELLO (or JOIN), and the START may
  // reach a guest before any of them did (they went out before the guest listened, or were lost):
  // taken for an older build all match, the host would be refused every episode that build could
  // not load. The host's HELLO goes with the first second after each START.
  if (s->state == 3 && s->host && s->start_hellos < 10 && now - s->last_hello > 99) {
    send_hello(s);
    ++s->start_hellos;
  }
  knet_send_inputs(s);
  if (s->state == 3 && s->pending && (s->pending_sent == 0 || now - s->pending_sent >= 50))
    send_delay_change(s);
  end_carry(s);
  flush_reports(s, false);
  for (int i = 0; i < 4 && s->xout.active && !s->xout.done; ++i) {
    knet_xfer_send_step(s);
    knet_session_pump(s);
  }
  if (s->ready.active) knet_ready_step(s);
}

// ---- Tick and delay ----

void knet_session_tick_next(KnetSession* s) {
  if (!s) return;
  s->tick++;
  apply_pending(s);
}

void knet_session_set_tick(KnetSession* s, uint32_t tick) {
  if (!s) return;
  s->tick = tick;
  apply_pending(s);
}

uint32_t knet_session_tick(const KnetSession* s) { return s ? s->tick : 0; }
int knet_session_running(const KnetSession* s) { return s && s->state == 3; }
uint8_t knet_session_delay(const KnetSession* s) { return s ? s->delay : 0; }
int knet_session_local_slot(const KnetSession* s) { return s ? s->cfg.local_slot : -1; }
int knet_session_is_spectator(const KnetSession* s) { return s && s->spectator; }
int knet_session_state(const KnetSession* s) { return s ? int(s->state) : 0; }

int knet_session_set_delay(KnetSession* s, int delay) {
  if (!s || s->state != 3) return 0;
  const uint8_t d = uint8_t(delay < 2 ? 2 : delay > 20 ? 20 : delay);
  const uint32_t eff = s->tick + 2u * s->delay + 8u;
  if (!s->pending) {
    if (d == s->delay) return 0;
  } else if (s->pending_delay == d && s->tick < s->pending_tick) {
    send_delay_change(s);
    return 1;
  }
  s->pending = 1;
  s->pending_delay = d;
  s->pending_tick = eff;
  send_delay_change(s);
  return 1;
}

void knet_session_set_bool_option(KnetSession* s, int flag) {
  if (s) s->held = flag ? 1 : 0;
}

int knet_session_wait(KnetSession* s, int ms) {
  if (ms < 0) ms = 0;
  if (s && s->ep.kind == KNET_EP_UDP && s->ep.sock >= 0)
    return knet_wait_readable(s->ep.sock, ms) > 0 ? 1 : 0;
  knet_sleep_us(uint32_t(ms) * 1000u);
  return 0;
}

int knet_session_leave(KnetSession* s) {
  if (!s || s->ep.kind == KNET_EP_CLOSED) return -1;
  uint8_t b[kKnetMsgMax];
  const int n = knet_msg_leave(b, sizeof b, s->cfg.magic, s->cfg.key, s->wire);
  for (int i = 0; i < 3; ++i) knet_session_send(s, b, n);
  return 0;
}

// ---- Liveness ----

int knet_session_timed_out(const KnetSession* s, uint32_t timeout_ms) {
  if (!s) return 0;
  if (s->peer_left) return 1;
  if (timeout_ms == 0) return 0;
  const uint64_t now = now_ms(s);
  if (s->last_recv) return now - s->last_recv >= timeout_ms;
  if (s->state == 1 || s->state == 3) {
    const uint64_t lim = 60ull * timeout_ms > 90000 ? 60ull * timeout_ms : 90000;
    return now - s->created > lim;
  }
  return 0;
}

void knet_session_touch_peers(KnetSession* s) {
  if (!s) return;
  const uint64_t now = now_ms(s);
  for (int i = 0; i < s->cfg.slot_count; ++i)
    if (is_peer(s, i) && !((s->left_mask >> i) & 1u)) s->last_heard[i] = nonzero(now);
  if (!s->peer_left) s->last_recv = now;
}

int knet_session_slot_gone(const KnetSession* s, int slot, uint32_t timeout_ms) {
  if (!s || slot < 0 || slot >= s->cfg.slot_count || slot > 7 || !is_peer(s, slot)) return 0;
  if ((s->left_mask >> slot) & 1u) return 1;
  if (timeout_ms == 0) return 0;
  const uint64_t now = now_ms(s);
  if (s->last_heard[slot]) return now - s->last_heard[slot] >= timeout_ms;
  if (s->state == 1 || s->state == 3) {
    const uint64_t lim = 60ull * timeout_ms > 90000 ? 60ull * timeout_ms : 90000;
    return now - s->created > lim;
  }
  return 0;
}

uint32_t knet_session_gone_mask(const KnetSession* s, uint32_t timeout_ms) {
  uint32_t m = 0;
  if (!s) return 0;
  for (int i = 0; i < s->cfg.slot_count; ++i)
    if (knet_session_slot_gone(s, i, timeout_ms)) m |= 1u << i;
  return m;
}

int64_t knet_session_slot_silence_ms(const KnetSession* s, int slot) {
  if (!s || slot < 0 || slot >= s->cfg.slot_count || (!s->spectator && slot == s->cfg.local_slot))
    return -1;
  if (!s->last_heard[slot]) return -1;
  return int64_t(now_ms(s) - s->last_heard[slot]);
}

int knet_session_slot_left(const KnetSession* s, int slot) {
  return s && slot >= 0 && slot < 8 && ((s->left_mask >> slot) & 1u);
}
uint32_t knet_session_left_mask(const KnetSession* s) { return s ? s->left_mask : 0; }

int knet_session_mismatch(const KnetSession* s, uint32_t* tick, uint32_t* local, uint32_t* remote) {
  if (!s || !s->mismatch) return 0;
  if (tick) *tick = s->mm_tick;
  if (local) *local = s->mm_local;
  if (remote) *remote = s->mm_remote;
  return 1;
}

// ---- Reporting ----

void knet_session_stats(const KnetSession* s, KnetStats* out) {
  if (!out) return;
  memset(out, 0, sizeof *out);
  if (!s) return;
  const uint64_t now = now_ms(s);
  out->tick = s->tick;
  out->delay = s->delay;
  out->local_slot = s->cfg.local_slot;
  out->slot_count = s->cfg.slot_count;
  out->running = s->state == 3;
  out->peer_left = s->peer_left;
  out->since_last_recv_ms = s->last_recv ? now - s->last_recv : 0;
  bool any = false;
  for (int i = 0; i < s->cfg.slot_count; ++i) {
    if (!is_peer(s, i)) continue;
    const uint32_t tip = knet_ring_max_tick(s->rings[i]);
    if (!any || tip > out->remote_tip) out->remote_tip = tip;
    any = true;
  }
  out->remote_lead = any ? int32_t(out->remote_tip - s->tick) : 0;
  out->status = s->last_status;
  out->waits_in_row = s->waits;
  out->successes = s->successes;
  out->stalls_begun = s->stalls;
  out->stall_ms = s->stall_ms;
  out->longest_stall_ms = s->longest_stall;
  if (s->last_status != 0 && s->stall_start) {
    out->stall_ms = uint32_t(now - s->stall_start);
    if (out->stall_ms > out->longest_stall_ms) out->longest_stall_ms = out->stall_ms;
  }
  out->mismatch = s->mismatch;
  out->mismatch_tick = s->mm_tick;
  out->mismatch_local = s->mm_local;
  out->mismatch_remote = s->mm_remote;
  knet_copy_text(out->path, sizeof out->path, "lan");
  // ICE paths: the single link, or the lowest hub slot's, stands for the path.
  KnetIceLink* shown = s->ice;
  for (int i = 1; i < 8 && !shown; ++i) shown = s->hub[i];
  if (shown) {
    out->link_state = uint32_t(knet_session_ice_state(s));
    knet_ice_path_info(shown, out->path, sizeof out->path, out->local_candidate,
                       sizeof out->local_candidate, out->remote_candidate,
                       sizeof out->remote_candidate);
    if (s->ice) out->link_drops = knet_ice_dropped(s->ice);
    for (KnetIceLink* l : s->hub)
      if (l) out->link_drops += knet_ice_dropped(l);
  }
  out->accepted = s->accepted;
  out->inputs_sent = s->inputs_sent;
  out->left_mask = s->left_mask;
  for (int i = 0; i < 8; ++i) {
    const bool own = !s->spectator && i == s->cfg.local_slot;
    out->last_heard_ms[i] =
        (own || i >= s->cfg.slot_count || !s->last_heard[i]) ? -1 : int64_t(now - s->last_heard[i]);
  }
  out->auth_drops = s->auth_drops + s->ep.forged;
  out->replay_drops = s->replay_drops;
  out->new_session_drops = s->new_session_drops;
  if (s->xout.active) {
    out->xfer_shown = 1;
    out->xfer_op = s->xout.op;
    out->xfer_outgoing = 1;
    out->xfer_size = s->xout.size;
    out->xfer_progress = out_floor(s->xout);
    out->xfer_targets = s->xout.targets;
    out->xfer_done = s->xout.targets & ~knet_xfer_pending_mask(s);
  } else {
    for (int i = 0; i < 8; ++i) {
      if (!s->xin[i].active) continue;
      out->xfer_shown = 1;
      out->xfer_op = s->xin[i].op;
      out->xfer_size = s->xin[i].size;
      out->xfer_progress = s->xin[i].count;
      break;
    }
  }
  out->incoming_mask = knet_xfer_incoming_mask(s);
  if (s->ready.active && s->ready.host_side) {
    out->check_targets = s->ready.targets;
    out->check_answered = s->ready.answered;
  }
}

const char* knet_status_name(int code) {
  static const char* const names[] = {"ok",     "not_running",      "state_xfer",        "sim_mismatch",
                                      "desync", "wait_local_input", "wait_remote_input", "wait_confirm"};
  return code >= 0 && code < 8 ? names[code] : "unknown";
}

int knet_session_peer_version(const KnetSession* s) {
  if (!s) return 0;
  return s->peer_version == 0xFF ? -1 : s->peer_version;
}

uint32_t knet_session_peer_features(const KnetSession* s, int slot) {
  if (!s || slot < 0 || slot >= kKnetMaxSlots) return 0;
  return s->peer_features[slot];
}

const char* knet_version() { return "0.1.0"; }
uint32_t knet_hash(const void* data, size_t len) { return knet_msg_fnv1a(data, len); }
KnetEndpoint* knet_session_endpoint(KnetSession* s) { return s ? &s->ep : nullptr; }

// ---- The match start's names ----

namespace {
int start_failed(KnetStartError* err, int stage, const char* what) {
  if (err) {
    err->stage = stage;
    err->err = errno;
    snprintf(err->text, sizeof err->text, "%s: %s", what, strerror(errno));
  }
  return -1;
}
}  // namespace

int knet_session_listen(KnetSession* s, const char* bind_addr, KnetStartError* err) {
  if (err) memset(err, 0, sizeof *err);
  if (knet_session_open_udp_host(s, bind_addr) != 0)
    return start_failed(err, 1, "cannot open the UDP port");
  return 0;
}

int knet_session_dial(KnetSession* s, const char* bind_addr, const char* peer_addr,
                      KnetStartError* err) {
  if (err) memset(err, 0, sizeof *err);
  if (!peer_addr || !peer_addr[0]) return start_failed(err, 4, "no peer address");
  if (knet_session_open_udp(s, bind_addr, peer_addr) != 0)
    return start_failed(err, 1, "cannot open the UDP port or use the peer's address");
  return 0;
}

int knet_peer_silent(const KnetSession* s, uint32_t ms) { return knet_session_timed_out(s, ms); }

int64_t knet_input_slack_ms(const KnetSession* s, int slot, uint32_t tick) {
  return knet_session_input_age_ms(s, slot, tick);
}

int knet_ice_start(KnetSession* s, const KNetIceConfig* cfg) { return knet_session_open_ice(s, cfg); }

int knet_ice_adopt_hub(KnetSession* s, const KnetIceHubPair* pairs, int count) {
  return knet_session_adopt_ice_hub(s, pairs, count);
}

int knet_ice_adopt_host(KnetSession* s, KnetIceLink* link) {
  return knet_session_adopt_ice_link(s, link);
}

int knet_ice_signal_in(KnetSession* s, const KnetIceSignal* sig) {
  if (!s || !sig) return -1;
  if (s->ice) return knet_session_signal(s, sig);
  return knet_session_signal_slot(s, sig->peer, sig);
}

void knet_ice_fallback_step(KnetSession* s) { knet_session_poll(s); }

int knet_xfer_start(KnetSession* s, uint8_t op, uint8_t slot, uint32_t size, uint32_t hash) {
  return knet_ready_start(s, op, slot, size, hash);
}

int knet_xfer_pending_request(const KnetSession* s, uint8_t* op, uint32_t* size, uint32_t* hash,
                              uint8_t* slot) {
  return knet_ready_request_info(s, op, slot, size, hash);
}

int knet_xfer_answer(KnetSession* s, int match) { return knet_ready_answer(s, match); }

void knet_xfer_round_reset(KnetSession* s) { knet_ready_clear(s); }

// ---- ICE link sinks ----

void knet_ice_forward_event(const KnetIceSignal* sig, void* session) {
  auto* s = static_cast<KnetSession*>(session);
  if (s && sig && s->cb.signal) s->cb.signal(sig, s->cb.user);
}

void knet_ice_hub_forward_event(const KnetIceSignal* sig, void* hub_ctx) {
  auto* ctx = static_cast<KnetHubLinkCtx*>(hub_ctx);
  if (!ctx || !ctx->session || !sig || !ctx->session->cb.signal) return;
  KnetIceSignal copy = *sig;
  copy.peer = uint8_t(ctx->slot);
  ctx->session->cb.signal(&copy, ctx->session->cb.user);
}
