// The host ICE path: while players sit in a lobby whose match is relayed through the host over
// ICE, one ICE link per peer is built (the guest to the host, the host to each guest), the
// signalling travels through the lobby server, "KNETHP1" hole-punch probes keep each path warm and
// measure a smoothed round trip, and a guest reports whether its path to the host works. At the
// match start the completed links are taken out for the peer session. With a TURN server the
// links also gather relayed candidates, a guest's link that stalls or fails is opened again once
// in relay-only operation, and a room that asks for the relay builds relay-only links.
#pragma once

#include <cstddef>
#include <cstdint>

#include "net/ice_link.h"

constexpr int kKnetHostIceSlots = 8;
constexpr int kKnetPendingNames = 8;
constexpr int kKnetPendingPerName = 24;

struct KnetHostIceSlot {
  int active = 0;
  char peer[64] = {};
  int32_t peer_slot = 0;
  int32_t own_slot = 0;
  KnetIceLink* link = nullptr;
  uint32_t tag = 0;
  uint64_t created_ms = 0;
  char path[8] = {};
  uint64_t path_deadline_ms = 0;
  uint64_t retry_ms = 0;
  int32_t rtt_ms = -1;
  uint64_t next_probe_ms = 0;
  int32_t relay_only = 0;    // the link was opened in relay-only operation
  int32_t fell_back = 0;     // the guest's link was opened again through the relay after a stall
  int32_t room_relay = 0;    // the room's relay choice when the link was opened
  int32_t had_turn = 0;      // the link was opened with the TURN server
  struct KnetHostIcePath* owner = nullptr;
};

struct KnetPendingSignal {
  KnetIceSignal signal;
  int32_t sender_slot;
};

struct KnetPendingEntry {
  char peer[64] = {};
  KnetPendingSignal* signals = nullptr;  // kKnetPendingPerName places; free while null
  int count = 0;
  uint64_t created_ms = 0;
};

struct KnetPendingSignals {
  KnetPendingEntry entries[kKnetPendingNames];
  uint32_t overflow = 0;
};

struct KnetHostIcePeer {
  const char* player_id;
  int32_t slot;
};

using KnetHostIceSignalOut = void (*)(const char* peer, int type, uint32_t tag, const char* text, void* user);
using KnetHostIceOpOut = int (*)(const char* op, void* user);

struct KnetHostIceConfig {
  int32_t enabled = 0;
  int32_t host = 0;
  int32_t own_slot = 0;
  const KnetHostIcePeer* peers = nullptr;
  int peer_count = 0;
  const char* stun_host = nullptr;  // null: the public default
  uint16_t stun_port = 0;           // 0: 3478
  const char* bind_address = nullptr;
  const char* turn_host = nullptr;  // null or empty: no TURN server
  uint16_t turn_port = 0;           // 0: 3478
  const char* turn_user = nullptr;
  const char* turn_pass = nullptr;
  int32_t force_relay = 0;          // every link relay-only (needs the TURN server)
  KnetHostIceSignalOut on_signal = nullptr;
  KnetHostIceOpOut on_op = nullptr;
  void* user = nullptr;
};

struct KnetHostIcePath {
  int32_t mode = 0;  // 0 off, 1 host, 2 guest
  KnetHostIceSlot slots[kKnetHostIceSlots];
  KnetPendingSignals pending;
  KnetHostIceSignalOut on_signal = nullptr;
  KnetHostIceOpOut on_op = nullptr;
  void* user = nullptr;
  int explicit_stun = 0;
  char stun_host[128] = {};
  uint16_t stun_port = 0;
  char bind_address[64] = {};
  char turn_host[128] = {};
  uint16_t turn_port = 0;
  char turn_user[192] = {};
  char turn_pass[128] = {};  // a secret: never logged, wiped when the holder is freed
  int32_t force_relay = 0;
  char host_name[64] = {};
  uint32_t rejected = 0;
  uint32_t path_reports = 0;
  char last_path[8] = {};
  uint64_t open_wait_ms = 0;  // after an agent that could not be made, no new one before this
};

struct KnetHostIceStats {
  int32_t mode;
  int32_t active;
  int32_t completed;
  struct Entry {
    char peer[64];
    int32_t peer_slot;
    int32_t state;
    char path_kind[8];
    uint32_t tag;
  } entries[kKnetHostIceSlots];
  uint32_t overflow;
  uint32_t rejected;
  uint32_t path_reports;
  char last_path[8];
};

KnetHostIcePath* knet_host_ice_new();
void knet_host_ice_free(KnetHostIcePath** holder);
void knet_host_ice_path(KnetHostIcePath* h, const KnetHostIceConfig* config);
int knet_host_ice_signal_in(KnetHostIcePath* h, const char* sender, int32_t sender_slot, int type, uint32_t tag,
                            const char* text);
int knet_host_ice_is_signal_kind(int type);
KnetIceLink* knet_host_ice_take_link(KnetHostIcePath* h, const char* peer);
void knet_host_ice_stats(const KnetHostIcePath* h, KnetHostIceStats* out);
int knet_host_ice_relay_available();
void knet_ice_free(KnetIceLink* link);

// Pieces shared with the tests and the fuzz harness.
int knet_pending_add(KnetPendingSignals* p, const char* peer, const KnetIceSignal* sig, int32_t sender_slot,
                     uint64_t now_ms);
void knet_pending_clear(KnetPendingSignals* p);
void knet_pending_expire(KnetPendingSignals* p, uint64_t now_ms);
// The smoothed round trip after one more sample (-1 before the first).
int32_t knet_hole_punch_smooth(int32_t smoothed, int32_t sample);
// A "KNETHP1" probe: 1 with its letter and numbers.
int knet_hole_punch_parse(const uint8_t* data, size_t len, char* letter, uint64_t* first, uint32_t* second);
