// Internal to the peer session: the records a session keeps (its input rings, notes, episode-control
// queues, reliable blob transfers and ready check), the `KnetSession` state record itself, and the
// small helpers and receive-path entry points that the pieces of the session share. Included only
// by net/knet_session*.cpp.
#pragma once

#include <cstdint>
#include <cstring>

#include "net/ice_link.h"
#include "net/knet_session.h"
#include "net/knet_socket.h"

namespace knet_session_detail {

constexpr int kRing = kKnetRingSize;
constexpr uint32_t kNone = 0xFFFFFFFFu;
constexpr int kNoteQueue = 32;

struct DigestSlot {
  uint32_t tick;
  uint32_t value;
  uint8_t set;
};

struct Note {
  uint8_t kind;
  uint32_t value;
  uint16_t h0, h1;
};

// Episode-control and digest-report queues: fixed rings the rollback layer drains between polls.
constexpr int kRbQueue = 32;
constexpr int kReportQueue = 256;

struct ReportEntry {
  uint32_t tick, digest;
  uint8_t sender;
};
struct RbSyncEntry {
  uint32_t epoch, tick, v0, v1;
  uint8_t seat, kind, flags, sender;
};
struct RbSealEntry {
  uint32_t epoch, v0, v1, first_tick;
  uint8_t seat;
  uint16_t count;
  uint8_t rows[kKnetMaxSealRows][10];
  uint8_t sender;
};
struct RbBaselineEntry {
  uint32_t epoch, load_tick, core, ready, av, ext;
  uint8_t sender;
};
struct RbPostEntry {
  uint32_t epoch, tip_tick, core, av;
  uint8_t flag, sender;
};
struct RbResolvedEntry {
  uint32_t tick;
  uint8_t sender;
};

// Reliable blob transfers: one outgoing, one incoming per sending slot.
constexpr int kChunk = kKnetMaxChunk;
constexpr uint32_t kChunksMax = (kKnetMaxXferBytes + kChunk - 1) / kChunk;  // 7490
constexpr int kBitmapBytes = 937;
constexpr int kHashFailLimit = 3;

struct XferOut {
  uint8_t active, done, op, arg;
  uint32_t id, size, hash;
  uint8_t* blob;
  uint32_t targets;
  uint32_t acked[8];
  uint64_t progress[8];
  uint32_t next;
  uint64_t head_time, log_time, start;
  uint32_t log_floor;
  uint8_t logged;
  uint32_t window, budget, stall_ms;
};
struct XferIn {
  uint8_t active, done, op, arg;
  uint32_t id, size, hash, count;
  uint8_t* buf;
  uint64_t last_ack, start;
  uint8_t bitmap[kBitmapBytes];
  uint8_t hash_fails;
};
struct XferDone {
  uint32_t id, size, hash;
  uint8_t op, arg, completed;
  uint64_t last_ack;
};

// The one ready check of a session: the host's question to its peers, or a guest's copy of it.
struct ReadyCheck {
  uint8_t active, host_side;
  uint32_t targets, answered, accepted;
  uint8_t pending;  // guest: a request waits for the caller's answer
  uint8_t answer;   // guest: the last answer given
  uint8_t repeat;   // guest: repeat the accepting answer until READY_GO
  uint8_t op, slot;
  uint32_t size, value;
  uint32_t round;      // the host's number of this check
  uint64_t last_send;  // 0: not sent yet
  uint8_t has_sha;     // the question names the blob's SHA-256 too
  uint8_t sha[32];
};
struct ReadyGo {
  uint8_t set, op, slot;
  uint32_t size, value, round;
};
// What a guest answered last: a late copy of that request gets the same answer again, and a copy
// of an earlier one is stale.
struct ReadyAnswered {
  uint32_t round;  // 0: none yet
  uint8_t op, slot, accept;
  uint32_t size, value;
};

template <typename T, int N>
struct Queue {
  T e[N];
  int w, r, n;
  T& at(int i) { return e[(r + i) % N]; }  // i-th oldest
  bool full() const { return n == N; }
  void push(const T& v) {
    e[w] = v;
    w = (w + 1) % N;
    if (n == N)
      r = (r + 1) % N;
    else
      n++;
  }
  void drop_oldest() {
    if (!n) return;
    r = (r + 1) % N;
    n--;
  }
  bool pop(T* out) {
    if (!n) return false;
    *out = e[r];
    drop_oldest();
    return true;
  }
  void clear() { w = r = n = 0; }
};

}  // namespace knet_session_detail

using knet_session_detail::kRing;
using knet_session_detail::kNone;
using knet_session_detail::kNoteQueue;
using knet_session_detail::DigestSlot;
using knet_session_detail::Note;
using knet_session_detail::kRbQueue;
using knet_session_detail::kReportQueue;
using knet_session_detail::ReportEntry;
using knet_session_detail::RbSyncEntry;
using knet_session_detail::RbSealEntry;
using knet_session_detail::RbBaselineEntry;
using knet_session_detail::RbPostEntry;
using knet_session_detail::RbResolvedEntry;
using knet_session_detail::kChunk;
using knet_session_detail::kChunksMax;
using knet_session_detail::kBitmapBytes;
using knet_session_detail::kHashFailLimit;
using knet_session_detail::XferOut;
using knet_session_detail::XferIn;
using knet_session_detail::XferDone;
using knet_session_detail::ReadyCheck;
using knet_session_detail::ReadyGo;
using knet_session_detail::ReadyAnswered;
using knet_session_detail::Queue;

struct KnetSession {
  KnetSessionConfig cfg;
  KnetSessionCallbacks cb;
  KnetAuthKey auth;
  int host, spectator;
  uint8_t wire;  // the sender byte of our datagrams
  uint32_t state;
  KnetEndpoint ep;

  // Handshake
  uint8_t joined[8];
  uint8_t start_sent;
  uint64_t last_hello, last_join;
  uint8_t join_sent_once;
  uint8_t start_hellos;  // HELLOs the host sent since its last START

  // Tick and delay
  uint32_t tick;
  uint8_t delay;
  uint8_t pending;
  uint8_t pending_delay;
  uint32_t pending_tick;
  uint64_t pending_sent;

  // Inputs
  KnetInputRecord local[kRing];
  KnetInputRecord rings[8][kRing];
  uint32_t peer_ack;  // two slots
  uint32_t contig[8];
  uint32_t slot_ack[8];
  uint8_t slot_ack_set[8];
  uint32_t batch_top;
  uint64_t batch_time;
  uint8_t batch_set;
  uint8_t held;
  uint16_t generation;
  DigestSlot local_digest[kRing];
  DigestSlot remote_digest[kRing][8];
  uint64_t digest_sent[kRing];
  uint8_t mismatch;
  uint32_t mm_tick, mm_local, mm_remote;
  uint64_t arrival_time[8][kRing];
  uint32_t arrival_tick[8][kRing];
  // What each peer announced it can read (kKnetFeatures bits), from its HELLO and JOIN, or learnt
  // from an INPUTS_CARRY it sent.
  uint32_t peer_features[8];
  uint8_t old_spectator;  // a spectator that announced nothing was heard: it would refuse them
  // Digests held back to ride in the next batch: while carry_hold is above 0 (an advance or a
  // poll runs) input digests wait for the batch it sends, and what is left goes out on its own at
  // its end; state digests wait for the next batch up to kCarryWaitMs.
  int carry_hold;
  KnetCarried out_digest[kKnetMaxCarried];
  int out_digests;
  KnetCarried out_report[kKnetMaxCarried];
  int out_reports;
  uint64_t out_report_since;
  // The last time a peer's sequence numbers showed a datagram lost on the way (0: never).
  uint64_t loss_seen;

  // Liveness
  uint64_t last_recv;
  uint64_t created;
  uint8_t peer_left;
  uint64_t last_heard[8];
  uint32_t left_mask;

  // Pump-owned
  int target_slot;
  int last_sender;
  Note notes[kNoteQueue];
  int note_w, note_r, note_n;
  char text[kKnetMaxText + 1];
  uint8_t text_set;
  char names[8][96];
  uint8_t name_attr[8];
  uint32_t name_mask;
  uint8_t busy;
  uint8_t version_reported;
  ReadyCheck ready;
  ReadyGo last_go;
  uint32_t ready_rounds;  // host: the checks started so far
  ReadyAnswered ready_answered;
  XferOut xout;
  XferIn xin[8];
  XferDone xdone[8];
  uint32_t xfer_counter;
  uint32_t ice_window, ice_budget;
  int handed;  // -1 none, 8 the outgoing transfer, 0..7 a sending slot
  uint32_t xfer_failed_mask;
  Queue<ReportEntry, kReportQueue> reports;
  Queue<RbSyncEntry, kRbQueue> rb_sync;
  Queue<RbSealEntry, kRbQueue> rb_seal;
  Queue<RbBaselineEntry, kRbQueue> rb_baseline;
  Queue<RbPostEntry, kRbQueue> rb_post;
  Queue<RbResolvedEntry, kRbQueue> rb_resolved;
  uint32_t queue_drops;

  // Counters
  uint32_t last_status, waits, successes, stalls;
  uint64_t stall_start;
  uint32_t stall_ms, longest_stall;
  uint32_t accepted, inputs_sent, auth_drops, replay_drops;
  uint8_t peer_version;

  // Sequence numbers: the next one this session sends, and each sender's window of those accepted.
  uint64_t send_seq;
  KnetReplayWindow replay[256];
  // Per sender: the highest sequence number of a message only a running session sends, and
  // whether a later JOIN showed that the sender's program began a new session.
  uint64_t run_seq[256];
  uint8_t new_session[256];
  uint32_t new_session_drops;

  // ICE links the session owns
  KnetIceLink* ice;      // the single link
  KnetIceLink* hub[8];   // hub links by slot (1..7)
  KnetHubLinkCtx hub_ctx[8];
  uint32_t hub_mask;
  uint64_t ice_start;      // the current link set was started or restarted
  uint64_t ice_connected;  // the state last moved from 0 to 1
};

namespace knet_session_detail {

inline uint64_t now_ms(const KnetSession* s) {
  return s->cb.clock ? s->cb.clock(s->cb.user) : knet_now_ms();
}

inline uint64_t nonzero(uint64_t t) { return t ? t : 1; }

inline bool occupied(const KnetSession* s, int slot) {
  if (slot < 0 || slot >= s->cfg.slot_count) return false;
  const uint32_t mask = s->cfg.slot_mask ? s->cfg.slot_mask : ((1u << s->cfg.slot_count) - 1);
  return (mask >> slot) & 1u;
}

inline bool is_peer(const KnetSession* s, int slot) {
  return occupied(s, slot) && (s->spectator || slot != s->cfg.local_slot);
}

inline const KnetInputRecord* ring_of(const KnetSession* s, int slot) {
  return (!s->spectator && slot == s->cfg.local_slot) ? s->local : s->rings[slot];
}

inline bool ring_has(const KnetInputRecord* ring, uint32_t tick) {
  const KnetInputRecord& r = ring[tick & 0x7F];
  return r.valid && r.tick == tick;
}

inline void store_neutral(KnetInputRecord* ring, uint32_t tick, bool replace) {
  if (!replace && ring_has(ring, tick)) return;
  KnetInputRecord r{};
  r.tick = tick;
  r.valid = 1;
  knet_ring_put(ring, &r);
}

inline void fill_prefix_neutral(KnetSession* s) {
  for (uint32_t t = 0; t < s->delay; ++t) store_neutral(s->local, t, false);
  s->held = 0;
}

inline void send_built(KnetSession* s, uint8_t* buf, int len) {
  if (len > 0) knet_session_send(s, buf, len);
}

inline void send_start(KnetSession* s) {
  uint8_t b[kKnetMsgMax];
  send_built(s, b, knet_msg_start(b, sizeof b, s->cfg.magic, s->cfg.key, 0));
}

// A batch with no new tick, or a digest already sent, goes out again after a frame time: a peer
// waiting for it gets it within a frame, and a match waiting a few milliseconds on each tick no
// longer sends a datagram of each every few of them.
constexpr uint64_t kRepeatMs = 8;
// With a peer that reads INPUTS_CARRY: an unchanged batch goes again after a frame and a half
// while the peer has not acknowledged its newest input (the next tick's batch, a frame later,
// heals a loss first) on a link that lost nothing for kLossMemoryMs, else after kRepeatMs as
// before (a lost input must come again before the peer needs it); after kIdleRepeatMs once the
// peer acknowledged it, only to keep the path alive while this side does not advance. A state
// digest waits for the next batch up to kCarryWaitMs (a frame and a bit) and then goes on its own.
constexpr uint64_t kCarryRepeatMs = 24;
constexpr uint64_t kLossMemoryMs = 2000;
constexpr uint64_t kIdleRepeatMs = 100;
constexpr uint64_t kCarryWaitMs = 20;

// The receive path (knet_session_recv.cpp).
void send_digest(KnetSession* s, uint32_t tick, uint32_t digest);
void record_mismatch(KnetSession* s, uint32_t tick, uint32_t local, uint32_t remote);
void apply_pending(KnetSession* s);
void enter_running(KnetSession* s, uint32_t tick);
bool gather(const KnetSession* s, uint32_t tick, KnetInputRecord* recs);
void count_wait(KnetSession* s, uint32_t status);
bool transfers_active(const KnetSession* s);
bool ice_path(const KnetSession* s);
void free_out(KnetSession* s);
void free_in(KnetSession* s, int slot);
void settle_busy(KnetSession* s);
void send_ready_request(KnetSession* s);
void send_ready_answer(KnetSession* s, uint8_t accept);
void send_ready_go(KnetSession* s, const ReadyGo& g);
void close_check(KnetSession* s);
bool out_complete(const XferOut& x);
void finish_out(KnetSession* s);
uint32_t out_floor(const XferOut& x);
void dispatch(KnetSession* s, const KnetMsg& m);
// The carry hold: begin_carry before an advance or poll, end_carry after it (input digests still
// waiting go out on their own); flush_reports sends the state digests waiting (all, or those that
// waited kCarryWaitMs).
void begin_carry(KnetSession* s);
void end_carry(KnetSession* s);
void flush_reports(KnetSession* s, bool all);

// Whether every peer reads INPUTS_CARRY (a spectator sends no batches).
inline bool can_carry(const KnetSession* s) {
  if (s->spectator || s->old_spectator) return false;
  bool any = false;
  for (int i = 0; i < s->cfg.slot_count; ++i) {
    if (!is_peer(s, i)) continue;
    if (!(s->peer_features[i] & kKnetCanReadCarry)) return false;
    any = true;
  }
  return any;
}

}  // namespace knet_session_detail

using knet_session_detail::now_ms;
using knet_session_detail::nonzero;
using knet_session_detail::occupied;
using knet_session_detail::is_peer;
using knet_session_detail::ring_of;
using knet_session_detail::ring_has;
using knet_session_detail::store_neutral;
using knet_session_detail::fill_prefix_neutral;
using knet_session_detail::send_built;
using knet_session_detail::send_start;
using knet_session_detail::kRepeatMs;
using knet_session_detail::send_digest;
using knet_session_detail::record_mismatch;
using knet_session_detail::apply_pending;
using knet_session_detail::enter_running;
using knet_session_detail::gather;
using knet_session_detail::count_wait;
using knet_session_detail::transfers_active;
using knet_session_detail::ice_path;
using knet_session_detail::free_out;
using knet_session_detail::free_in;
using knet_session_detail::settle_busy;
using knet_session_detail::send_ready_request;
using knet_session_detail::send_ready_answer;
using knet_session_detail::send_ready_go;
using knet_session_detail::close_check;
using knet_session_detail::out_complete;
using knet_session_detail::finish_out;
using knet_session_detail::out_floor;
using knet_session_detail::dispatch;
using knet_session_detail::kCarryRepeatMs;
using knet_session_detail::kLossMemoryMs;
using knet_session_detail::kIdleRepeatMs;
using knet_session_detail::kCarryWaitMs;
using knet_session_detail::can_carry;
using knet_session_detail::begin_carry;
using knet_session_detail::end_carry;
using knet_session_detail::flush_reports;
