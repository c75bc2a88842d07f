#include "net/knet_host_ice.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "config/env_table.h"
#include "net/knet_session.h"
#include "net/knet_socket.h"
#include "net/knet_stun.h"

namespace {

constexpr uint64_t kPendingLifeMs = 30000;
constexpr uint64_t kProbeEveryMs = 1000;
constexpr uint64_t kDirectRepeatMs = 45000;
constexpr uint64_t kStallMs = 25000;
constexpr uint64_t kRetryWaitMs = 20000;
constexpr uint64_t kOpenWaitMs = 2000;

void clear_slot(KnetHostIceSlot* s) {
  if (s->link) knet_ice_destroy(s->link);
  KnetHostIcePath* owner = s->owner;
  *s = KnetHostIceSlot{};
  s->owner = owner;
}

void clear_all(KnetHostIcePath* h) {
  for (KnetHostIceSlot& s : h->slots) clear_slot(&s);
  knet_pending_clear(&h->pending);
}

void on_event(const KnetIceSignal* sig, void* user) {
  auto* s = static_cast<KnetHostIceSlot*>(user);
  if (!s || !sig || !s->owner) return;
  if (sig->kind != KNET_ICE_LOCAL_DESCRIPTION && sig->kind != KNET_ICE_LOCAL_CANDIDATE &&
      sig->kind != KNET_ICE_GATHERING_DONE)
    return;
  if (s->tag == 0 || !s->owner->on_signal) return;
  s->owner->on_signal(s->peer, sig->kind + 130, s->tag, sig->text, s->owner->user);
}

bool has_turn(const KnetHostIcePath* h) { return h->turn_host[0] && h->turn_user[0] && h->turn_pass[0]; }

// `relay_only`: the link gathers and accepts relayed candidates only (the room asks for the relay,
// or the direct path stalled).
int open_link(KnetHostIcePath* h, KnetHostIceSlot* s, bool controlling, bool relay_only) {
  if (s->link) {
    knet_ice_destroy(s->link);
    s->link = nullptr;
  }
  KNetIceConfig cfg{};
  cfg.stun_host = knet_stun_default_server();
  cfg.stun_port = 19302;
  if (h->explicit_stun) {
    cfg.stun_host = h->stun_host[0] ? h->stun_host : nullptr;
    cfg.stun_port = h->stun_port ? h->stun_port : 3478;
  }
  cfg.bind_address = h->bind_address[0] ? h->bind_address : nullptr;
  cfg.controlling = controlling ? 1 : 0;
  if (has_turn(h)) {
    cfg.turn_host = h->turn_host;
    cfg.turn_port = h->turn_port ? h->turn_port : 3478;
    cfg.turn_user = h->turn_user;
    cfg.turn_pass = h->turn_pass;
    cfg.force_relay = relay_only ? 1 : 0;
  }
  s->relay_only = cfg.force_relay;
  s->room_relay = h->force_relay;
  s->had_turn = cfg.turn_host ? 1 : 0;
  s->owner = h;
  s->link = knet_ice_create(&cfg, on_event, s);
  if (!s->link) return -1;
  s->created_ms = knet_now_ms();
  s->path[0] = 0;
  s->path_deadline_ms = 0;
  s->retry_ms = 0;
  s->next_probe_ms = 0;
  s->rtt_ms = -1;
  if (knet_ice_start(s->link) != 0) {
    knet_ice_destroy(s->link);
    s->link = nullptr;
    return -1;
  }
  return 0;
}

void apply_signal(KnetHostIcePath* h, KnetHostIceSlot* s, const KnetIceSignal* sig) {
  // A host's end that could not be built again keeps the guest's signals until the slot is built
  // afresh (knet_host_ice_path does so once the wait is over).
  if (!s->link) {
    if (h->mode == 1) knet_pending_add(&h->pending, s->peer, sig, s->peer_slot, knet_now_ms());
    return;
  }
  if (h->mode == 1 && sig->kind == KNET_ICE_REMOTE_DESCRIPTION) {
    if (sig->tag == 0 || sig->tag == s->tag) return;
    if (s->tag != 0 && open_link(h, s, false, h->force_relay != 0) != 0) {
      h->open_wait_ms = knet_now_ms() + kOpenWaitMs;
      knet_pending_add(&h->pending, s->peer, sig, s->peer_slot, knet_now_ms());
      return;
    }
    s->tag = sig->tag;
  } else if (sig->tag != s->tag) {
    return;
  }
  if (!s->link || knet_ice_signalling_closed(s->link)) return;
  knet_ice_signal_in(s->link, sig);
}

KnetPendingEntry* pending_find(KnetPendingSignals* p, const char* peer) {
  for (KnetPendingEntry& e : p->entries)
    if (e.signals && std::strcmp(e.peer, peer) == 0) return &e;
  return nullptr;
}

void pending_free(KnetPendingEntry* e) {
  delete[] e->signals;
  *e = KnetPendingEntry{};
}

void apply_pending(KnetHostIcePath* h, KnetHostIceSlot* s) {
  KnetPendingEntry* e = pending_find(&h->pending, s->peer);
  if (!e) return;
  // Taken out first: a signal the slot cannot take yet goes back among the pending.
  KnetPendingEntry taken = *e;
  *e = KnetPendingEntry{};
  for (int i = 0; i < taken.count; ++i)
    if (taken.signals[i].sender_slot == s->peer_slot) apply_signal(h, s, &taken.signals[i].signal);
  pending_free(&taken);
}

bool send_report(KnetHostIcePath* h, const char* path, const char* kind) {
  if (!h->on_op) return false;
  char op[96];
  if (kind)
    std::snprintf(op, sizeof op, "{\"op\":\"path_report\",\"path\":\"%s\",\"ice\":\"%s\"}", path, kind);
  else
    std::snprintf(op, sizeof op, "{\"op\":\"path_report\",\"path\":\"%s\"}", path);
  if (h->on_op(op, h->user) != 0) return false;
  ++h->path_reports;
  knet_copy_text(h->last_path, sizeof h->last_path, path);
  return true;
}

void pump_completed(KnetHostIceSlot* s, uint64_t now) {
  knet_ice_close_signalling(s->link);
  for (int i = 0; i < 256; ++i) {
    uint8_t buf[64];
    size_t len = 0;
    uint64_t arrival = 0;
    if (knet_ice_recv_stamped(s->link, buf, 63, &len, &arrival) != 0) break;
    char letter = 0;
    uint64_t first = 0;
    uint32_t second = 0;
    if (!knet_hole_punch_parse(buf, len, &letter, &first, &second)) continue;
    if (letter == 'P') {
      const uint64_t t = knet_now_ms();
      char q[48];
      const int n = std::snprintf(q, sizeof q, "KNETHP1Q%llu %u", static_cast<unsigned long long>(first),
                                  unsigned(t > arrival ? t - arrival : 0));
      if (n > 0) knet_ice_send(s->link, q, size_t(n));
    } else if (letter == 'Q') {
      if (arrival < first || arrival - first > 59999) continue;
      const uint64_t diff = arrival - first;
      const int32_t sample = int32_t(second < diff ? diff - second : 0);
      s->rtt_ms = knet_hole_punch_smooth(s->rtt_ms, sample);
    }
  }
  if (now >= s->next_probe_ms) {
    char p[48];
    const int n = std::snprintf(p, sizeof p, "KNETHP1P%llu %u", static_cast<unsigned long long>(knet_now_ms()), 0u);
    if (n > 0) knet_ice_send(s->link, p, size_t(n));
    s->next_probe_ms = now + kProbeEveryMs;
  }
}

// A guest's link opened again under a new signalling tag, so that the host builds its end afresh.
// The tag moves first: the link's description leaves while it starts, and the host ignores one
// under the tag it already has.
// One that cannot be made is tried again after a while (under the next tag).
void reopen_link(KnetHostIcePath* h, KnetHostIceSlot* s, bool relay_only) {
  s->tag = s->tag >= 255 ? 1 : s->tag + 1;
  if (open_link(h, s, true, relay_only) != 0) h->open_wait_ms = knet_now_ms() + kOpenWaitMs;
}

// Whether a guest's link that is not through should be opened again in relay-only operation:
// once per link set, with a TURN server, when it failed or stalled (sooner while every remote
// candidate seen is a private address, which a player behind another router cannot reach).
bool relay_fallback_due(const KnetHostIcePath* h, const KnetHostIceSlot& s, int state, uint64_t now) {
  if (!has_turn(h) || s.fell_back || s.relay_only) return false;
  KnetIceFallbackLimits lim;
  knet_ice_fallback_limits(&lim);
  if (!lim.enabled || state == KNET_ICE_CONNECTED) return false;
  const uint64_t elapsed = now > s.created_ms ? now - s.created_ms : 0;
  const bool priv = knet_ice_remotes_private_only(s.link) != 0;
  if (state == KNET_ICE_FAILED || elapsed >= lim.stall_ms || (priv && elapsed >= lim.early_ms)) {
    if (priv)
      std::fprintf(stderr, "knet_ice: room link to %s: TURN fallback with RFC1918-only remotes so far (early=%llums "
                           "stall=%llums)\n",
                   s.peer, static_cast<unsigned long long>(lim.early_ms), static_cast<unsigned long long>(lim.stall_ms));
    else
      std::fprintf(stderr, "knet_ice: room link to %s: TURN fallback after host/STUN %s (%llums)\n", s.peer,
                   state == KNET_ICE_FAILED ? "failure" : "stall", static_cast<unsigned long long>(lim.stall_ms));
    return true;
  }
  return false;
}

}  // namespace

int32_t knet_hole_punch_smooth(int32_t smoothed, int32_t sample) {
  if (smoothed < 0) return sample;
  return int32_t((3 * int64_t(smoothed) + sample + 2) / 4);
}

int knet_hole_punch_parse(const uint8_t* data, size_t len, char* letter, uint64_t* first, uint32_t* second) {
  if (!data || len < 8 || len > 63 || std::memcmp(data, "KNETHP1", 7) != 0) return 0;
  char text[64];
  std::memcpy(text, data, len);
  text[len] = 0;
  char* end = nullptr;
  const char* num = text + 8;
  if (*num < '0' || *num > '9') return 0;
  const unsigned long long a = std::strtoull(num, &end, 10);
  unsigned long b = 0;
  if (end && *end == ' ' && end[1] >= '0' && end[1] <= '9') b = std::strtoul(end + 1, nullptr, 10);
  if (letter) *letter = text[7];
  if (first) *first = a;
  if (second) *second = uint32_t(b > 0xFFFFFFFFul ? 0xFFFFFFFFul : b);
  return 1;
}

int knet_pending_add(KnetPendingSignals* p, const char* peer, const KnetIceSignal* sig, int32_t sender_slot,
                     uint64_t now_ms) {
  if (!p || !peer || !sig) return -1;
  KnetPendingEntry* e = pending_find(p, peer);
  if (!e) {
    for (KnetPendingEntry& f : p->entries)
      if (!f.signals) {
        e = &f;
        break;
      }
    if (e) {
      e->signals = new (std::nothrow) KnetPendingSignal[kKnetPendingPerName];
      if (!e->signals) {
        ++p->overflow;
        return -1;
      }
      knet_copy_text(e->peer, sizeof e->peer, peer);
      e->count = 0;
      e->created_ms = now_ms;
    }
  }
  if (!e || e->count >= kKnetPendingPerName) {
    ++p->overflow;
    return -1;
  }
  e->signals[e->count].signal = *sig;
  e->signals[e->count].sender_slot = sender_slot;
  ++e->count;
  return 0;
}

void knet_pending_clear(KnetPendingSignals* p) {
  if (!p) return;
  for (KnetPendingEntry& e : p->entries) pending_free(&e);
}

void knet_pending_expire(KnetPendingSignals* p, uint64_t now_ms) {
  if (!p) return;
  for (KnetPendingEntry& e : p->entries)
    if (e.signals && now_ms > e.created_ms && now_ms - e.created_ms > kPendingLifeMs) pending_free(&e);
}

KnetHostIcePath* knet_host_ice_new() { return new (std::nothrow) KnetHostIcePath(); }

void knet_host_ice_free(KnetHostIcePath** holder) {
  if (!holder || !*holder) return;
  clear_all(*holder);
  explicit_bzero((*holder)->turn_pass, sizeof (*holder)->turn_pass);
  delete *holder;
  *holder = nullptr;
}

int knet_host_ice_is_signal_kind(int type) { return type >= 131 && type <= 136 ? 1 : 0; }
int knet_host_ice_relay_available() { return 1; }
void knet_ice_free(KnetIceLink* link) {
  if (link) knet_ice_destroy(link);
}

int knet_host_ice_signal_in(KnetHostIcePath* h, const char* sender, int32_t sender_slot, int type, uint32_t tag,
                            const char* text) {
  if (!h) return -1;
  const bool ok_type = type == 131 || type == 133 || type == 135;
  // A signal may come before the path is on: a member's offer arrives with (or just after) the
  // room update that seats it, ahead of the pump that opens its link. It waits with the pending.
  if (!sender || !*sender || sender_slot < 0 || !ok_type || tag > 255 ||
      (h->mode == 2 && std::strcmp(sender, h->host_name) != 0)) {
    ++h->rejected;
    return -1;
  }
  KnetIceSignal sig{};
  sig.kind = type == 131 ? KNET_ICE_REMOTE_DESCRIPTION : type == 133 ? KNET_ICE_REMOTE_CANDIDATE : KNET_ICE_GATHERING_DONE;
  sig.tag = uint8_t(tag);
  sig.peer = 255;
  knet_copy_text(sig.text, sizeof sig.text, text ? text : "");
  for (KnetHostIceSlot& s : h->slots) {
    if (s.active && s.link && s.peer_slot == sender_slot && std::strcmp(s.peer, sender) == 0) {
      apply_signal(h, &s, &sig);
      return 0;
    }
  }
  return knet_pending_add(&h->pending, sender, &sig, sender_slot, knet_now_ms());
}

void knet_host_ice_path(KnetHostIcePath* h, const KnetHostIceConfig* c) {
  if (!h) return;
  if (!c || !c->enabled || !c->peers) {
    // What came in while the path was off is kept (it expires); leaving the path drops it all.
    if (h->mode != 0) clear_all(h);
    h->mode = 0;
    knet_pending_expire(&h->pending, knet_now_ms());
    return;
  }
  const int mode = c->host ? 1 : 2;
  if (mode != h->mode) {
    if (h->mode != 0) clear_all(h);
    h->last_path[0] = 0;
    h->mode = mode;
  }
  h->on_signal = c->on_signal;
  h->on_op = c->on_op;
  h->user = c->user;
  h->explicit_stun = c->stun_host ? 1 : 0;
  knet_copy_text(h->stun_host, sizeof h->stun_host, c->stun_host ? c->stun_host : "");
  h->stun_port = c->stun_port;
  knet_copy_text(h->bind_address, sizeof h->bind_address, c->bind_address ? c->bind_address : "");
  const char* env_bind = env_raw(EnvVar::KNET_HOST_ICE_BIND);
  if (!h->bind_address[0] && env_bind && *env_bind) knet_copy_text(h->bind_address, sizeof h->bind_address, env_bind);
  if (env_flag(EnvVar::KNET_HOST_ICE_NO_STUN)) {
    h->explicit_stun = 1;
    h->stun_host[0] = 0;
  }
  knet_copy_text(h->turn_host, sizeof h->turn_host, c->turn_host ? c->turn_host : "");
  h->turn_port = c->turn_port;
  knet_copy_text(h->turn_user, sizeof h->turn_user, c->turn_user ? c->turn_user : "");
  knet_copy_text(h->turn_pass, sizeof h->turn_pass, c->turn_pass ? c->turn_pass : "");
  h->force_relay = c->force_relay ? 1 : 0;
  h->host_name[0] = 0;
  if (mode == 2 && c->peer_count > 0 && c->peers[0].player_id)
    knet_copy_text(h->host_name, sizeof h->host_name, c->peers[0].player_id);

  for (KnetHostIceSlot& s : h->slots) {
    if (!s.active) continue;
    bool listed = false;
    for (int i = 0; i < c->peer_count && !listed; ++i) {
      const KnetHostIcePeer& p = c->peers[i];
      listed = p.player_id && std::strcmp(p.player_id, s.peer) == 0 && p.slot == s.peer_slot &&
               (mode == 1 || s.own_slot == c->own_slot);
    }
    if (!listed) clear_slot(&s);
  }
  const int n = c->peer_count < kKnetHostIceSlots ? c->peer_count : kKnetHostIceSlots;
  for (int i = 0; i < n; ++i) {
    const KnetHostIcePeer& p = c->peers[i];
    if (!p.player_id || !*p.player_id || p.slot < 0) continue;
    bool have = false;
    KnetHostIceSlot* free_slot = nullptr;
    for (KnetHostIceSlot& s : h->slots) {
      if (s.active && std::strcmp(s.peer, p.player_id) == 0) have = true;
      if (!s.active && !free_slot) free_slot = &s;
    }
    if (have) continue;
    // A room that asks for the relay waits for its TURN server: a link without one gets nowhere.
    if (h->force_relay && !has_turn(h)) break;
    if (!free_slot || knet_now_ms() < h->open_wait_ms) break;
    KnetHostIceSlot* s = free_slot;
    s->active = 1;
    knet_copy_text(s->peer, sizeof s->peer, p.player_id);
    s->peer_slot = p.slot;
    s->own_slot = c->own_slot;
    s->tag = mode == 2 ? 1 : 0;
    if (open_link(h, s, mode == 2, h->force_relay != 0) != 0) {
      // The agent could not be made (its bind address, say): tried again a while later, not on
      // every pump of the lobby.
      clear_slot(s);
      h->open_wait_ms = knet_now_ms() + kOpenWaitMs;
      continue;
    }
    apply_pending(h, s);
  }

  for (KnetHostIceSlot& s : h->slots) {
    if (!s.active) continue;
    // A host whose end for a guest could not be built again builds the slot afresh once the wait
    // is over (on the next pass); the guest's signals wait with the pending ones meanwhile.
    if (!s.link && mode == 1) {
      if (knet_now_ms() >= h->open_wait_ms) clear_slot(&s);
      continue;
    }
    // A guest whose link could not be opened again tries once the wait is over.
    if (!s.link && mode == 2 && knet_now_ms() >= h->open_wait_ms) reopen_link(h, &s, h->force_relay != 0);
    if (!s.link) continue;
    // The room's relay choice changed: the guest starts both ends again in the new operation,
    // a link that is through included (a room that asks for the relay runs its match over it).
    if (mode == 2 && s.room_relay != h->force_relay && (!h->force_relay || has_turn(h))) {
      reopen_link(h, &s, h->force_relay != 0);
      s.fell_back = 0;
      continue;
    }
    knet_ice_pump(s.link);
    if (!s.link) continue;
    const int state = knet_ice_state(s.link);
    const uint64_t now = knet_now_ms();
    if (state == KNET_ICE_COMPLETED) {
      pump_completed(&s, now);
      if (mode == 2) {
        char kind[16] = {};
        knet_ice_path_info(s.link, kind, sizeof kind, nullptr, 0, nullptr, 0);
        // A link through the TURN relay says so: the room's rows show "relayed" for it.
        const char* path = std::strcmp(kind, "relay") == 0 ? "relay" : "direct";
        const bool named = std::strcmp(kind, "host") == 0 || std::strcmp(kind, "srflx") == 0 ||
                           std::strcmp(kind, "prflx") == 0;
        if ((std::strcmp(s.path, path) != 0 || now >= s.path_deadline_ms) &&
            send_report(h, path, named ? kind : nullptr)) {
          knet_copy_text(s.path, sizeof s.path, path);
          s.path_deadline_ms = now + kDirectRepeatMs;
        }
      }
      continue;
    }
    if (mode != 2) continue;
    // The lobby's TURN credentials came after the link was opened (they come once the player is
    // seated): a link not yet through starts again with the relay's candidates.
    if (!s.had_turn && has_turn(h)) {
      reopen_link(h, &s, h->force_relay != 0);
      s.fell_back = 0;
      continue;
    }
    if (relay_fallback_due(h, s, state, now)) {
      reopen_link(h, &s, true);
      s.fell_back = 1;
      continue;
    }
    if (state == KNET_ICE_FAILED || now - s.created_ms > kStallMs) {
      if (s.retry_ms != 0) {
        if (now >= s.retry_ms) {
          // The retry is a fresh link set: direct first, the relay fallback again after it.
          reopen_link(h, &s, h->force_relay != 0);
          s.fell_back = 0;
          s.retry_ms = 0;
        }
      } else {
        if (std::strcmp(s.path, "fail") != 0 && h->on_op && send_report(h, "fail", nullptr))
          knet_copy_text(s.path, sizeof s.path, "fail");
        s.retry_ms = now + kRetryWaitMs;
      }
    }
  }
  knet_pending_expire(&h->pending, knet_now_ms());
}

KnetIceLink* knet_host_ice_take_link(KnetHostIcePath* h, const char* peer) {
  if (!h || !peer) return nullptr;
  for (KnetHostIceSlot& s : h->slots) {
    if (!s.active || std::strcmp(s.peer, peer) != 0) continue;
    if (!s.link || knet_ice_state(s.link) != KNET_ICE_COMPLETED) return nullptr;
    KnetIceLink* link = s.link;
    knet_ice_set_sink(link, nullptr, nullptr);
    knet_ice_close_signalling(link);
    s.link = nullptr;
    clear_slot(&s);
    return link;
  }
  return nullptr;
}

void knet_host_ice_stats(const KnetHostIcePath* h, KnetHostIceStats* out) {
  if (!out) return;
  std::memset(out, 0, sizeof *out);
  if (!h) return;
  out->mode = h->mode;
  for (const KnetHostIceSlot& s : h->slots) {
    if (!s.active) continue;
    KnetHostIceStats::Entry& e = out->entries[out->active++];
    knet_copy_text(e.peer, sizeof e.peer, s.peer);
    e.peer_slot = s.peer_slot;
    e.state = s.link ? knet_ice_state(s.link) : 0;
    e.tag = s.tag;
    if (e.state == KNET_ICE_COMPLETED) {
      ++out->completed;
      char kind[16] = {};
      knet_ice_path_info(const_cast<KnetIceLink*>(s.link), kind, sizeof kind, nullptr, 0, nullptr, 0);
      knet_copy_text(e.path_kind, sizeof e.path_kind, kind);
    }
  }
  out->overflow = h->pending.overflow;
  out->rejected = h->rejected;
  out->path_reports = h->path_reports;
  knet_copy_text(out->last_path, sizeof out->last_path, h->last_path);
}
