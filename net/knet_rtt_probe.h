// The ICE round-trip probe: one ICE link to a lobby peer, signalled through the lobby server, with
// one fallback to a TURN relay when the direct attempt stalls; once connected, the controlling side
// sends "KNETIR2" probe texts every 250 ms and keeps the minimum round trip of the answers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "net/ice_link.h"

constexpr uint64_t kKnetRttFallbackMs = 3500;
constexpr uint64_t kKnetRttProbeEveryMs = 250;

struct KnetRttProbe {
  KnetIceLink* link;
  KnetIceSignalSink sink;
  void* sink_user;
  uint8_t controlling;
  int32_t min_rtt;  // -1 until the first sample
  uint32_t samples;
  uint64_t next_probe;
  uint64_t start;
  uint8_t fallback_tried;
  char status[16];
};

int knet_rtt_probe_create(KnetRttProbe** out, const KNetIceConfig* cfg, KnetIceSignalSink sink,
                          void* user);
void knet_rtt_probe_free(KnetRttProbe** probe);
void knet_rtt_probe_signal_in(KnetRttProbe* probe, const KnetIceSignal* sig);
void knet_rtt_probe(KnetRttProbe* probe);
int knet_rtt_probe_state(const KnetRttProbe* probe);
int32_t knet_rtt_probe_ms(const KnetRttProbe* probe);
void knet_rtt_probe_status(const KnetRttProbe* probe, char* buf, size_t cap);
// One received probe text that arrived at `arrival_ms`: a P is answered with a Q, a Q gives a
// sample. Returns 1 for a P answered, 2 for a Q sampled, 0 when ignored.
int knet_rtt_probe_take(KnetRttProbe* probe, const uint8_t* data, size_t len, uint64_t arrival_ms,
                        uint64_t now_ms);
