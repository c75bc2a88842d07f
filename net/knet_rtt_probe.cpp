/*
 * Drives one ICE link of its own to measure the round trip to a peer. After creation the owner
 * passes incoming signals in and calls knet_rtt_probe repeatedly; nothing here runs on a timer or
 * thread of its own. Each call pumps the link, decides on the relay restart, drains received texts
 * into knet_rtt_probe_take and, on the controlling side, sends the next probe when due. A probe
 * carries its sender's clock and the answer returns it unchanged, so the two peers' clocks need
 * not agree.
 */
#include "net/knet_rtt_probe.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "net/knet_socket.h"

namespace {

constexpr const char kProbeTag[] = "KNETIR2";

void probe_on_event(const KnetIceSignal* sig, void* user) {
  auto* p = static_cast<KnetRttProbe*>(user);
  if (p && sig && p->sink) p->sink(sig, p->sink_user);
}

void send_text(KnetRttProbe* p, char letter, unsigned long long first, unsigned second) {
  char text[48];
  const int n = snprintf(text, sizeof text, "%s%c%llu %u", kProbeTag, letter, first, second);
  // snprintf returns the length it needed, so a cut text is dropped rather than sent.
  if (n > 0 && n < int(sizeof text)) knet_ice_send(p->link, text, size_t(n));
}

// Reads "<digits>[ <digits>]" from a text that need not be terminated.
bool read_numbers(const uint8_t* d, size_t len, uint64_t* first, uint32_t* second) {
  size_t i = 0;
  uint64_t a = 0;
  if (i >= len || d[i] < '0' || d[i] > '9') return false;
  for (; i < len && d[i] >= '0' && d[i] <= '9'; ++i) {
    // Leaves room for one more digit: a * 10 + 9 cannot wrap past this check.
    if (a > (UINT64_MAX - 9) / 10) return false;
    a = a * 10 + uint64_t(d[i] - '0');
  }
  // Stays 0 when the second number is absent.
  uint64_t b = 0;
  if (i < len && d[i] == ' ') {
    for (++i; i < len && d[i] >= '0' && d[i] <= '9'; ++i) {
      b = b * 10 + uint64_t(d[i] - '0');
      if (b > 0xFFFFFFFFull) return false;
    }
  }
  *first = a;
  *second = uint32_t(b);
  return true;
}

}  // namespace

int knet_rtt_probe_create(KnetRttProbe** out, const KNetIceConfig* cfg, KnetIceSignalSink sink,
                          void* user) {
  if (!out || !cfg) return -1;
  *out = nullptr;
  auto* p = static_cast<KnetRttProbe*>(calloc(1, sizeof(KnetRttProbe)));
  if (!p) return -1;
  p->sink = sink;
  p->sink_user = user;
  p->controlling = cfg->controlling;
  p->min_rtt = -1;
  p->start = knet_now_ms();
  knet_copy_text(p->status, sizeof p->status, "pending");
  // The link's events carry p, so the probe must keep its address until the link is destroyed.
  p->link = knet_ice_create(cfg, probe_on_event, p);
  if (!p->link || knet_ice_start(p->link) != 0) {
    knet_ice_destroy(p->link);
    free(p);
    return -1;
  }
  *out = p;
  return 0;
}

void knet_rtt_probe_free(KnetRttProbe** probe) {
  if (!probe || !*probe) return;
  knet_ice_destroy((*probe)->link);
  free(*probe);
  *probe = nullptr;
}

void knet_rtt_probe_signal_in(KnetRttProbe* probe, const KnetIceSignal* sig) {
  if (probe && probe->link && sig) knet_ice_signal_in(probe->link, sig);
}

int knet_rtt_probe_take(KnetRttProbe* p, const uint8_t* d, size_t len, uint64_t arrival,
                        uint64_t now) {
  if (!p || !d || len < 8 || memcmp(d, kProbeTag, 7) != 0) return 0;
  uint64_t first = 0;
  uint32_t second = 0;
  if (!read_numbers(d + 8, len - 8, &first, &second)) return 0;
  if (d[7] == 'P') {
    // The time the probe lay here before being answered; the asker subtracts it.
    const uint64_t waited = now > arrival ? now - arrival : 0;
    send_text(p, 'Q', (unsigned long long)first, unsigned(waited > 0xFFFFFFFFu ? 0xFFFFFFFFu : waited));
    return 1;
  }
  // The upper bound also keeps the difference within int32_t.
  if (d[7] != 'Q' || arrival < first || arrival - first > 59999) return 0;
  const uint64_t diff = arrival - first;
  // Sent at 1000, answered after waiting 12, back at 1060: 60 - 12 gives 48. A wait as long as the
  // difference gives 0, since a negative minimum would read as no sample yet.
  const int32_t sample = second < diff ? int32_t(diff - second) : 0;
  if (p->min_rtt < 0 || sample < p->min_rtt) p->min_rtt = sample;
  p->samples++;
  return 2;
}

void knet_rtt_probe(KnetRttProbe* p) {
  if (!p || !p->link) return;
  knet_ice_pump(p->link);
  int st = knet_ice_state(p->link);
  const uint64_t now = knet_now_ms();
  const bool policy = !p->fallback_tried && !knet_ice_force_relay_on(p->link) && knet_ice_has_turn(p->link);
  if (policy && st != KNET_ICE_CONNECTED && st != KNET_ICE_COMPLETED) {
    if (st == KNET_ICE_FAILED) {
      knet_copy_text(p->status, sizeof p->status, "failed");
      return;
    }
    if (now - p->start < kKnetRttFallbackMs) return;
    p->fallback_tried = 1;
    if (knet_ice_restart_relay(p->link) == 0) {
      // The relay attempt gets its own clock, and samples from the earlier path are discarded so
      // that they cannot hold the minimum down.
      p->start = now;
      p->min_rtt = -1;
      p->samples = 0;
      knet_copy_text(p->status, sizeof p->status, "pending");
    }
    knet_ice_pump(p->link);
    // The restart and second pump may have changed the state read above.
    st = knet_ice_state(p->link);
  }
  if (st == KNET_ICE_FAILED) {
    knet_copy_text(p->status, sizeof p->status, "failed");
    return;
  }
  if (st != KNET_ICE_CONNECTED && st != KNET_ICE_COMPLETED) return;
  knet_ice_path_info(p->link, p->status, sizeof p->status, nullptr, 0, nullptr, 0);
  uint8_t buf[63];
  size_t n = 0;
  uint64_t arrival = 0;
  while (knet_ice_recv_stamped(p->link, buf, sizeof buf, &n, &arrival) == 0)
    knet_rtt_probe_take(p, buf, n, arrival, knet_now_ms());
  if (p->controlling && now >= p->next_probe) {
    // Stamped with a fresh clock, because time spent draining the queue would otherwise count as
    // round trip.
    send_text(p, 'P', (unsigned long long)knet_now_ms(), 0);
    p->next_probe = now + kKnetRttProbeEveryMs;
  }
}

int knet_rtt_probe_state(const KnetRttProbe* p) { return p && p->link ? knet_ice_state(p->link) : 0; }

int32_t knet_rtt_probe_ms(const KnetRttProbe* p) { return p && p->samples ? p->min_rtt : -1; }

void knet_rtt_probe_status(const KnetRttProbe* p, char* buf, size_t cap) {
  if (!buf || cap == 0) return;
  if (!p)
    knet_copy_text(buf, cap, "none");
  else
    knet_copy_text(buf, cap, p->status[0] ? p->status : "pending");
}
