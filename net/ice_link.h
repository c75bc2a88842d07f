// One ICE link: a connectivity-checked UDP path to one peer. The link owns one ICE agent, turns its
// events into signalling messages that the caller carries to the peer, applies the peer's messages
// to the agent and buffers received datagrams in a fixed queue filled on the agent's thread.
// On top of the agent: relay-only operation (force_relay) that filters every candidate and
// description signalled or accepted, a one-time restart into relay-only operation when the direct
// path fails, and adoption of relay-only operation when the peer restarts.
//
// Calling order: create, start, then on every pump: knet_ice_pump, forward what the sink gets, feed
// the peer's messages to knet_ice_signal_in, read the state, receive and send once connected.
// IMPORTANT: a link is driven by one caller thread; the sink is only ever called on that thread.
#pragma once

#include <cstddef>
#include <cstdint>

struct KNetIceConfig {
  const char* stun_host;  // null or empty: no STUN
  uint16_t stun_port;     // 0: 3478
  const char* turn_host;  // null or empty: no TURN
  uint16_t turn_port;     // 0: 3478
  const char* turn_user;
  const char* turn_pass;
  const char* bind_address;  // null or empty: any
  uint16_t local_port;       // 0: any
  uint8_t controlling;
  uint8_t force_relay;
};

enum KnetIceSignalKind : int32_t {
  KNET_ICE_LOCAL_DESCRIPTION = 1,
  KNET_ICE_REMOTE_DESCRIPTION = 2,
  KNET_ICE_LOCAL_CANDIDATE = 3,
  KNET_ICE_REMOTE_CANDIDATE = 4,
  KNET_ICE_GATHERING_DONE = 5,
  KNET_ICE_ROLE = 6,
};

constexpr int kKnetIceSignalText = 2048;

struct KnetIceSignal {
  int32_t kind;
  uint8_t tag;   // kind 6: controlling flag
  uint8_t peer;  // peer slot; 255 unassigned
  char text[kKnetIceSignalText];
};

typedef void (*KnetIceSignalSink)(const KnetIceSignal* sig, void* user);

enum KnetIceState {
  KNET_ICE_IDLE = 0,
  KNET_ICE_GATHERING = 1,
  KNET_ICE_CONNECTING = 2,
  KNET_ICE_CONNECTED = 3,
  KNET_ICE_COMPLETED = 4,
  KNET_ICE_FAILED = 5,
};

struct KnetIceLink;

KnetIceLink* knet_ice_create(const KNetIceConfig* cfg, KnetIceSignalSink sink, void* user);
void knet_ice_destroy(KnetIceLink* link);
int knet_ice_start(KnetIceLink* link);
void knet_ice_pump(KnetIceLink* link);
int knet_ice_signal_in(KnetIceLink* link, const KnetIceSignal* sig);
void knet_ice_set_sink(KnetIceLink* link, KnetIceSignalSink sink, void* user);
int knet_ice_send(KnetIceLink* link, const void* data, size_t len);
// One datagram, cut to the capacity (cuts are counted, the first one logged); -1 when none.
int knet_ice_recv(KnetIceLink* link, void* buf, size_t cap, size_t* out_len);
int knet_ice_recv_stamped(KnetIceLink* link, void* buf, size_t cap, size_t* out_len,
                          uint64_t* arrival_ms);
int knet_ice_state(const KnetIceLink* link);
const char* knet_ice_state_name(int state);
uint32_t knet_ice_dropped(KnetIceLink* link);
// Datagrams that did not fit the receiver's buffer and were cut.
uint32_t knet_ice_truncated(KnetIceLink* link);
// Peer descriptions and candidates the agent refused (counted and otherwise ignored).
uint32_t knet_ice_refused(const KnetIceLink* link);
void knet_ice_path_info(KnetIceLink* link, char* kind, size_t kind_size, char* local,
                        size_t local_size, char* remote, size_t remote_size);
int knet_ice_restart_relay(KnetIceLink* link);
void knet_ice_close_signalling(KnetIceLink* link);
int knet_ice_signalling_closed(const KnetIceLink* link);
int knet_ice_has_turn(const KnetIceLink* link);
int knet_ice_force_relay_on(const KnetIceLink* link);
int knet_ice_fallback_done(const KnetIceLink* link);
int knet_ice_remotes_private_only(const KnetIceLink* link);

// Text helpers (outside input from the peer).
// Copies `in` to `out` without its candidate lines that lack " typ relay", every line ended with LF;
// 0, or -1 when the result would not fit in 4095 bytes (or a missing argument).
int knet_ice_strip_non_relay(const char* in, char* out, size_t out_size);
// Address class of a candidate line: 1 public IPv4, 0 private IPv4, -1 no IPv4 address.
int knet_ice_candidate_address_class(const char* text);
// Kind of a candidate line: "relay", "srflx", "prflx", "host" or "unknown".
const char* knet_ice_candidate_kind(const char* text);
