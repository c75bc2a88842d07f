#include "net/knet_session.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "net/ice_link.h"
#include "net/knet_socket.h"

namespace {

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

}  // namespace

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

namespace {

bool g_delay_mismatch_told = false;

uint64_t now_ms(const KnetSession* s) {
  return s->cb.clock ? s->cb.clock(s->cb.user) : knet_now_ms();
}

uint64_t clock_hook(void* user) { return now_ms(static_cast<const KnetSession*>(user)); }

uint64_t nonzero(uint64_t t) { return t ? t : 1; }

bool occupied(const KnetSession* s, int slot) {
  if (slot < 0 || slot >= s->cfg.slot_count) return false;
  const uint32_t mask = s->cfg.slot_mask ? s->cfg.slot_mask : ((1u << s->cfg.slot_count) - 1);
  return (mask >> slot) & 1u;
}

bool is_peer(const KnetSession* s, int slot) {
  return occupied(s, slot) && (s->spectator || slot != s->cfg.local_slot);
}

const KnetInputRecord* ring_of(const KnetSession* s, int slot) {
  return (!s->spectator && slot == s->cfg.local_slot) ? s->local : s->rings[slot];
}

bool ring_has(const KnetInputRecord* ring, uint32_t tick) {
  const KnetInputRecord& r = ring[tick & 0x7F];
  return r.valid && r.tick == tick;
}

void store_neutral(KnetInputRecord* ring, uint32_t tick, bool replace) {
  if (!replace && ring_has(ring, tick)) return;
  KnetInputRecord r{};
  r.tick = tick;
  r.valid = 1;
  knet_ring_put(ring, &r);
}

void fill_prefix_neutral(KnetSession* s) {
  for (uint32_t t = 0; t < s->delay; ++t) store_neutral(s->local, t, false);
  s->held = 0;
}

void send_built(KnetSession* s, uint8_t* buf, int len) {
  if (len > 0) knet_session_send(s, buf, len);
}

void send_hello(KnetSession* s) {
  uint8_t b[kKnetMsgMax];
  send_built(s, b, knet_msg_hello(b, sizeof b, s->cfg.magic, s->cfg.key, s->wire, s->cfg.slot_count, s->delay));
  s->last_hello = now_ms(s);
}

void send_join(KnetSession* s) {
  uint8_t b[kKnetMsgMax];
  send_built(s, b, knet_msg_join(b, sizeof b, s->cfg.magic, s->cfg.key, s->wire));
  s->last_join = now_ms(s);
  s->join_sent_once = 1;
}

void send_start(KnetSession* s) {
  uint8_t b[kKnetMsgMax];
  send_built(s, b, knet_msg_start(b, sizeof b, s->cfg.magic, s->cfg.key, 0));
}

void send_delay_change(KnetSession* s) {
  uint8_t b[kKnetMsgMax];
  send_built(s, b, knet_msg_delay_change(b, sizeof b, s->cfg.magic, s->cfg.key, s->pending_delay, s->pending_tick));
  s->pending_sent = now_ms(s);
}

namespace {
// A batch with no new tick, or a digest already sent, goes out again after a frame time: a peer
// waiting for it gets it within a frame, and a match waiting a few milliseconds on each tick no
// longer sends a datagram of each every few of them.
constexpr uint64_t kRepeatMs = 8;
}  // namespace

void send_digest(KnetSession* s, uint32_t tick, uint32_t digest) {
  uint8_t b[kKnetMsgMax];
  send_built(s, b, knet_msg_input_digest(b, sizeof b, s->cfg.magic, s->cfg.key, s->wire, s->generation, tick, digest));
  s->digest_sent[tick & 0x7F] = nonzero(now_ms(s));
}

void record_mismatch(KnetSession* s, uint32_t tick, uint32_t local, uint32_t remote) {
  s->mismatch = 1;
  s->mm_tick = tick;
  s->mm_local = local;
  s->mm_remote = remote;
}

void apply_pending(KnetSession* s) {
  if (s->pending && s->tick >= s->pending_tick) {
    s->delay = s->cfg.delay = s->pending_delay;
    s->pending = 0;
  }
}

void enter_running(KnetSession* s, uint32_t tick) {
  s->state = 3;
  s->tick = tick;
  fill_prefix_neutral(s);
  knet_send_inputs(s);
}

// Collects the records of every slot for a tick; false when an occupied slot lacks it.
bool gather(const KnetSession* s, uint32_t tick, KnetInputRecord* recs) {
  for (int i = 0; i < s->cfg.slot_count; ++i) {
    if (!occupied(s, i)) {
      recs[i] = KnetInputRecord{};
      recs[i].tick = tick;
      recs[i].valid = 1;
      continue;
    }
    if (s->spectator || i != s->cfg.local_slot) {
      if (!knet_ring_get(s->rings[i], tick, &recs[i])) return false;
    } else if (!knet_ring_get(s->local, tick, &recs[i])) {
      return false;
    }
  }
  return true;
}

void count_wait(KnetSession* s, uint32_t status) {
  const uint64_t now = now_ms(s);
  if (s->waits == 0) s->stalls++;
  s->waits++;
  if (!s->stall_start) s->stall_start = nonzero(now);
  s->stall_ms = uint32_t(now - s->stall_start);
  if (s->stall_ms > s->longest_stall) s->longest_stall = s->stall_ms;
  s->last_status = status;
}

void accept_inputs(KnetSession* s, const KnetMsg& m) {
  const int S = m.sender;
  if (S >= s->cfg.slot_count) return;
  if (!s->spectator && S == s->cfg.local_slot) return;
  const uint32_t M = uint32_t(s->cfg.redundancy) + 8;
  const uint64_t now = now_ms(s);
  for (int e = 0; e < m.entry_count; ++e) {
    const KnetInputRecord& in = m.entries[e];
    const uint32_t t = in.tick;
    if (s->state == 3) {
      const uint32_t cur = s->tick;
      if (uint64_t(t) > uint64_t(cur) + s->delay + M) continue;
      if (cur > M && t < cur - M) {
        const uint32_t top = knet_ring_max_tick(s->rings[S]);
        const bool above = !ring_has(s->rings[S], top) || t > top;
        if (!(above && (cur <= 64 || uint64_t(t) + 64 >= cur))) continue;
      }
    }
    if (ring_has(s->rings[S], t)) continue;
    KnetInputRecord r{};
    r.tick = t;
    r.len = in.len > kKnetMaxInputBytes ? kKnetMaxInputBytes : in.len;
    memcpy(r.data, in.data, r.len);
    r.valid = 1;
    knet_ring_put(s->rings[S], &r);
    if (s->cfg.slot_count >= 3) {
      uint32_t c = s->contig[S];
      while (ring_has(s->rings[S], c + 1)) c++;
      s->contig[S] = c;
    }
    s->arrival_time[S][t & 0x7F] = nonzero(now);
    s->arrival_tick[S][t & 0x7F] = t;
  }
  if (s->cfg.slot_count == 2) {
    if (m.ack_tick > s->peer_ack) s->peer_ack = m.ack_tick;
  } else if (occupied(s, S) && S < 8 && m.ack_count == s->cfg.slot_count && !s->spectator) {
    const uint32_t v = m.acks[s->cfg.local_slot];
    if (!s->slot_ack_set[S] || (v != kNone && (s->slot_ack[S] == kNone || s->slot_ack[S] < v))) {
      s->slot_ack[S] = v;
      s->slot_ack_set[S] = 1;
    }
  }
}

// Whether the peer of slot S may still wait to confirm `tick`: a peer asks for its own input of
// tick t + delay when it reaches t, so one whose inputs reach tip has confirmed every tick below
// tip - delay (two ticks of margin, and the larger delay while a change is pending). An answer to
// a peer that has gone past the tick would only start a ping-pong of answers.
bool peer_may_wait_on(const KnetSession* s, int S, uint32_t tick) {
  const uint32_t tip = knet_ring_max_tick(s->rings[S]);
  if (!ring_has(s->rings[S], tip)) return true;
  const uint32_t d = uint32_t(s->pending && s->pending_delay > s->delay ? s->pending_delay : s->delay) + 2;
  return uint64_t(tick) + d >= tip;
}

void accept_digest(KnetSession* s, const KnetMsg& m) {
  const int S = m.sender;
  DigestSlot& d = s->remote_digest[m.digest_tick & 0x7F][S];
  // The same digest again: its sender waits to confirm that tick and asks for this side's.
  const bool repeat = d.set && d.tick == m.digest_tick && d.value == m.digest;
  d.tick = m.digest_tick;
  d.value = m.digest;
  d.set = 1;
  const DigestSlot& l = s->local_digest[m.digest_tick & 0x7F];
  if (l.set && l.tick == m.digest_tick && l.value != m.digest) {
    record_mismatch(s, m.digest_tick, l.value, m.digest);
  } else if (repeat && l.set && l.tick == m.digest_tick && S < kKnetMaxSlots && peer_may_wait_on(s, S, m.digest_tick) &&
             now_ms(s) - s->digest_sent[m.digest_tick & 0x7F] >= kRepeatMs) {
    send_digest(s, m.digest_tick, l.value);
  }
}

void on_hello(KnetSession* s, const KnetMsg& m) {
  if (m.hello_version != kKnetWireVersion) {
    if (!s->version_reported) {
      fprintf(stderr,
              "tamsel-net: peer slot %u speaks wire version %u, this build %u — not linking "
              "(update both to the same build)\n",
              unsigned(m.sender), unsigned(m.hello_version), unsigned(kKnetWireVersion));
      s->version_reported = 1;
    }
    s->peer_version = m.hello_version ? m.hello_version : 0xFF;
    return;
  }
  if (s->state == 1) s->state = 2;
  if (!s->host && m.sender == 0 && m.hello_delay >= 2 && m.hello_delay <= 20 &&
      m.hello_delay != s->delay) {
    if (s->state != 3 || s->tick == 0) {
      s->delay = s->cfg.delay = m.hello_delay;
      if (s->state != 3) fill_prefix_neutral(s);
    } else if (!g_delay_mismatch_told) {
      fprintf(stderr, "tamsel-net: HELLO delay mismatch local=%u peer=%u after RUNNING — not adopting\n",
              unsigned(s->delay), unsigned(m.hello_delay));
      g_delay_mismatch_told = true;
    }
  }
}

void on_delay_change(KnetSession* s, const KnetMsg& m) {
  if (s->state == 3 && s->tick < m.delay_tick) {
    s->pending = 1;
    s->pending_delay = m.new_delay;
    s->pending_tick = m.delay_tick;
  } else {
    s->delay = s->cfg.delay = m.new_delay;
    s->pending = 0;
  }
}

bool transfers_active(const KnetSession* s) {
  if (s->xout.active) return true;
  for (const XferIn& x : s->xin)
    if (x.active) return true;
  return false;
}

bool ice_path(const KnetSession* s) {
  return s->ep.kind == KNET_EP_CALLBACKS || s->ep.kind == KNET_EP_HUB;
}

void free_out(KnetSession* s) {
  free(s->xout.blob);
  s->xout = XferOut{};
}

void free_in(KnetSession* s, int slot) {
  free(s->xin[slot].buf);
  s->xin[slot] = XferIn{};
}

// While a target slot is set, transfer, ready-check and most episode-control traffic is taken
// from that slot only.
bool aimed_at_us(const KnetSession* s, uint8_t sender) {
  return s->target_slot < 0 || sender == s->target_slot;
}

void settle_busy(KnetSession* s) {
  s->busy = transfers_active(s) || (s->ready.active && s->ready.size) ? 1 : 0;
}

bool same_question(const ReadyCheck& r, const KnetMsg& m) {
  return r.round == m.ready_round && r.op == m.ready_op && r.slot == m.ready_slot && r.size == m.ready_size &&
         r.value == m.ready_value &&
         // answers and GO carry no digest; a repeated request names the same one
         (m.type != KNET_MSG_READY_REQUEST ||
          (r.has_sha == m.ready_has_sha && (!r.has_sha || std::memcmp(r.sha, m.ready_sha, 32) == 0)));
}

void send_ready_request(KnetSession* s) {
  const ReadyCheck& r = s->ready;
  uint8_t b[kKnetMsgMax];
  const int n = knet_msg_ready_request_sha(b, sizeof b, s->cfg.magic, s->cfg.key, s->wire, r.op, r.slot,
                                           uint8_t(r.answered), r.size, r.value, r.round,
                                           r.has_sha ? r.sha : nullptr);
  if (n > 0) knet_session_send(s, b, n);
  s->ready.last_send = nonzero(now_ms(s));
}

void send_answer_of(KnetSession* s, const ReadyAnswered& a) {
  uint8_t b[kKnetMsgMax];
  const int n = knet_msg_ready_answer(b, sizeof b, s->cfg.magic, s->cfg.key, s->wire, a.op, a.slot,
                                      a.accept ? 1 : 0, a.size, a.value, a.round);
  if (n > 0) knet_session_send(s, b, n);
}

void send_ready_answer(KnetSession* s, uint8_t accept) {
  const ReadyCheck& r = s->ready;
  send_answer_of(s, ReadyAnswered{r.round, r.op, r.slot, accept, r.size, r.value});
  s->ready.last_send = nonzero(now_ms(s));
}

void send_ready_go(KnetSession* s, const ReadyGo& g) {
  uint8_t b[kKnetMsgMax];
  const int n = knet_msg_ready_go(b, sizeof b, s->cfg.magic, s->cfg.key, s->wire, g.op, g.slot, g.size, g.value,
                                  g.round);
  if (n > 0) knet_session_send(s, b, n);
}

void close_check(KnetSession* s) {
  s->ready = ReadyCheck{};
  settle_busy(s);
}

void on_ready_request(KnetSession* s, const KnetMsg& m) {
  if ((s->wire <= 7 && ((m.ready_mask >> s->wire) & 1u)) || transfers_active(s)) return;
  ReadyCheck& r = s->ready;
  // A copy of a request answered before (delayed on the way, or our answer was lost) gets the
  // same answer again, whether or not that check is still open; a copy of an earlier one is stale.
  // Neither is a new question.
  const ReadyAnswered& done = s->ready_answered;
  if (done.round && m.ready_round <= done.round) {
    if (m.ready_round == done.round && done.op == m.ready_op && done.slot == m.ready_slot &&
        done.size == m.ready_size && done.value == m.ready_value)
      send_answer_of(s, done);
    return;
  }
  if (r.active && !r.host_side && r.pending && same_question(r, m)) return;  // still waiting for the caller
  r = ReadyCheck{};
  r.active = 1;
  r.pending = 1;
  r.round = m.ready_round;
  r.op = m.ready_op;
  r.slot = m.ready_slot;
  r.size = m.ready_size;
  r.value = m.ready_value;
  r.has_sha = m.ready_has_sha;
  if (r.has_sha) std::memcpy(r.sha, m.ready_sha, 32);
  if (r.size) s->busy = 1;
}

void on_ready_answer(KnetSession* s, const KnetMsg& m) {
  ReadyCheck& r = s->ready;
  const uint8_t S = m.sender;
  if (r.active && r.host_side) {
    if (S != s->wire && S <= 7 && ((r.targets >> S) & 1u) && same_question(r, m)) {
      r.answered |= 1u << S;
      if (m.ready_accept)
        r.accepted |= 1u << S;
      else
        r.accepted &= ~(1u << S);
    }
    return;
  }
  const ReadyGo& g = s->last_go;
  if (!r.active && g.set && m.ready_accept && g.round == m.ready_round && g.op == m.ready_op &&
      g.slot == m.ready_slot && g.size == m.ready_size && g.value == m.ready_value)
    send_ready_go(s, g);  // that peer missed the release
}

void on_ready_go(KnetSession* s, const KnetMsg& m) {
  const ReadyCheck& r = s->ready;
  if (r.active && !r.host_side && r.repeat && same_question(r, m)) close_check(s);
}

// ---- Transfers: the receiving side and the acknowledgements ----

void send_xfer_ack(KnetSession* s, uint32_t id, uint32_t count) {
  uint8_t b[kKnetMsgMax];
  const int n = knet_msg_xfer_ack(b, sizeof b, s->cfg.magic, s->cfg.key, s->wire, id, count);
  if (n > 0) knet_session_send(s, b, n);
}

// Transfer ids compare modulo 2^30, or modulo 2^24 between two guest ids (bit 30 set).
// 0: equal, 1: `id` is newer than `ref`, -1: older.
int compare_ids(uint32_t id, uint32_t ref) {
  const uint32_t range = ((id & ref) >> 30) & 1u ? 1u << 24 : 1u << 30;
  const uint32_t d = (id - ref) & (range - 1);
  if (d == 0) return 0;
  return d >= range / 2 ? -1 : 1;
}

void on_xfer_head(KnetSession* s, const KnetMsg& m) {
  const uint8_t S = m.sender;
  if (S > 7 || m.xfer_id == 0 || m.xfer_size < 1 || m.xfer_size > kKnetMaxXferBytes) return;
  if (m.xfer_op == 5 ? !(s->host && S > 0) : s->host) return;
  XferDone& rec = s->xdone[S];
  XferIn& in = s->xin[S];
  if (rec.id != 0) {
    const int cmp = compare_ids(m.xfer_id, rec.id);
    if (cmp == 0) {
      if (rec.size == m.xfer_size && rec.hash == m.xfer_hash && rec.op == m.xfer_op &&
          rec.arg == m.xfer_arg) {
        if (rec.completed)
          send_xfer_ack(s, rec.id, rec.size);
        else if (in.active && in.id == m.xfer_id)
          send_xfer_ack(s, in.id, in.count);
      }
      return;
    }
    if (cmp < 0) return;
  }
  if (s->ready.active && (!s->host || s->ready.targets == (1u << S))) s->ready = ReadyCheck{};
  if (s->xout.active && s->xout.targets == (1u << S)) free_out(s);
  free_in(s, S);
  // Only a member that knows the secret gets here; the size is bounded above.
  auto* buf = static_cast<uint8_t*>(calloc(1, m.xfer_size));
  if (!buf) {
    settle_busy(s);
    return;
  }
  in.active = 1;
  in.buf = buf;
  in.op = m.xfer_op;
  in.arg = m.xfer_arg;
  in.id = m.xfer_id;
  in.size = m.xfer_size;
  in.hash = m.xfer_hash;
  in.start = now_ms(s);
  s->busy = 1;
  rec = XferDone{m.xfer_id, m.xfer_size, m.xfer_hash, m.xfer_op, m.xfer_arg, 0, 0};
  s->xfer_failed_mask &= ~(1u << S);
  send_xfer_ack(s, in.id, 0);
  in.last_ack = nonzero(now_ms(s));
}

void on_xfer_chunk(KnetSession* s, const KnetMsg& m) {
  const uint8_t S = m.sender;
  if (S > 7) return;
  XferIn& in = s->xin[S];
  const uint64_t now = now_ms(s);
  const uint64_t end = uint64_t(m.chunk_offset) + m.chunk_len;
  if (!in.active || !in.buf || in.id != m.xfer_id || m.chunk_len == 0 || end > in.size) {
    XferDone& rec = s->xdone[S];
    if (rec.id == m.xfer_id && rec.completed && (rec.last_ack == 0 || now - rec.last_ack >= 20)) {
      send_xfer_ack(s, rec.id, rec.size);
      rec.last_ack = nonzero(now);
    }
    return;
  }
  memcpy(in.buf + m.chunk_offset, m.chunk, m.chunk_len);
  const uint32_t index = m.chunk_offset / kChunk;
  if (index < kChunksMax) in.bitmap[index >> 3] |= uint8_t(1u << (index & 7));
  const uint32_t chunks = (in.size + kChunk - 1) / kChunk;
  uint32_t c = in.count / kChunk;
  while (c < chunks && c < kChunksMax && ((in.bitmap[c >> 3] >> (c & 7)) & 1u)) c++;
  const uint64_t reach = uint64_t(c) * kChunk;
  in.count = reach < in.size ? uint32_t(reach) : in.size;
  if (ice_path(s) || now - in.last_ack > 3 || in.count == in.size) {
    send_xfer_ack(s, in.id, in.count);
    in.last_ack = nonzero(now);
  }
  if (in.count == in.size && !in.done) {
    if (knet_msg_fnv1a(in.buf, in.size) == in.hash) {
      in.done = 1;
      send_xfer_ack(s, in.id, in.size);
      return;
    }
    // A blob that fails its hash is fetched again from the start; after a few failures the
    // sending slot is given up on, so the match ends instead of waiting for ever.
    in.hash_fails++;
    in.count = 0;
    memset(in.bitmap, 0, sizeof in.bitmap);
    send_xfer_ack(s, in.id, 0);
    if (in.hash_fails >= kHashFailLimit) {
      fprintf(stderr, "knet_state: xfer_id=%u from slot %u failed its hash 3 times — dropped\n",
              unsigned(in.id), unsigned(S));
      free_in(s, S);
      s->xfer_failed_mask |= 1u << S;
      settle_busy(s);
    }
  }
}

bool out_complete(const XferOut& x) {
  for (int i = 0; i < 8; ++i)
    if (((x.targets >> i) & 1u) && x.acked[i] < x.size) return false;
  return true;
}

void finish_out(KnetSession* s) {
  XferOut& x = s->xout;
  x.done = 1;
  if (ice_path(s)) {
    if (x.window > s->ice_window) s->ice_window = x.window;
    if (x.budget > s->ice_budget) s->ice_budget = x.budget;
  }
}

uint32_t out_floor(const XferOut& x) {
  uint32_t floor = x.size;
  for (int i = 0; i < 8; ++i)
    if (((x.targets >> i) & 1u) && x.acked[i] < floor) floor = x.acked[i];
  return floor;
}

void on_xfer_ack(KnetSession* s, const KnetMsg& m) {
  XferOut& x = s->xout;
  const uint8_t S = m.sender;
  if (!x.active || x.id != m.xfer_id || S > 7 || !((x.targets >> S) & 1u)) return;
  const uint32_t v = m.xfer_acked < x.size ? m.xfer_acked : x.size;
  const bool ice = ice_path(s);
  if (v == 0 && x.acked[S] > 0 && x.acked[S] < x.size) {
    // The receiver threw its copy away (a failed hash): start that target over.
    x.acked[S] = 0;
    x.progress[S] = now_ms(s);
    x.next = 0;
  } else if (v > x.acked[S]) {
    const uint32_t before = out_floor(x);
    x.acked[S] = v;
    x.progress[S] = now_ms(s);
    if (ice && out_floor(x) > before) {
      if (x.window <= 262143) x.window = x.window + 8192 > 262144 ? 262144 : x.window + 8192;
      if (x.budget <= 63) x.budget = x.budget + 2 > 64 ? 64 : x.budget + 2;
      if (x.stall_ms > 40) x.stall_ms = x.stall_ms - 5 < 40 ? 40 : x.stall_ms - 5;
    }
  }
  if (!x.done && out_complete(x)) finish_out(s);
}

void queue_dropped(KnetSession* s, const char* what) {
  s->queue_drops++;
  if (s->queue_drops == 1 || s->queue_drops % 64 == 0)
    fprintf(stderr,
            "tamsel_net: %s dropped -- episode-control queue full (%d entries, %u dropped this "
            "session); the host is not draining rb_* messages between pumps\n",
            what, kRbQueue, unsigned(s->queue_drops));
}

// A full queue of epoch-bearing messages gives up its oldest entry for a later epoch only.
template <typename Q, typename T>
void append_by_epoch(KnetSession* s, Q& q, const T& v, const char* what) {
  if (q.full()) {
    if (int32_t(q.at(0).epoch - v.epoch) >= 0) {
      queue_dropped(s, what);
      return;
    }
    q.drop_oldest();
  }
  q.push(v);
}

void queue_episode_control(KnetSession* s, const KnetMsg& m) {
  const uint8_t S = m.sender;
  switch (m.type) {
    case KNET_MSG_RB_SYNC: {
      const RbSyncEntry v{m.rb_epoch, m.rb_tick, m.rb_v0, m.rb_v1, m.rb_seat, m.rb_kind, m.rb_flags, S};
      for (int i = 0; i < s->rb_sync.n; ++i) {
        const RbSyncEntry& e = s->rb_sync.at(i);
        if (e.epoch == v.epoch && e.tick == v.tick && e.v0 == v.v0 && e.v1 == v.v1 &&
            e.seat == v.seat && e.kind == v.kind && e.flags == v.flags && e.sender == S)
          return;
      }
      if (s->rb_sync.full())
        queue_dropped(s, "RB_SYNC");
      else
        s->rb_sync.push(v);
      break;
    }
    case KNET_MSG_RB_SEAL_ROWS: {
      const uint16_t count = m.rb_row_count > kKnetMaxSealRows ? kKnetMaxSealRows : m.rb_row_count;
      for (int i = 0; i < s->rb_seal.n; ++i) {
        const RbSealEntry& e = s->rb_seal.at(i);
        if (e.sender == S && e.epoch == m.rb_epoch && e.v0 == m.rb_v0 && e.v1 == m.rb_v1 &&
            e.seat == m.rb_seat && e.first_tick == m.rb_first_tick && e.count == count)
          return;
      }
      RbSealEntry v{};
      v.epoch = m.rb_epoch;
      v.v0 = m.rb_v0;
      v.v1 = m.rb_v1;
      v.first_tick = m.rb_first_tick;
      v.seat = m.rb_seat;
      v.count = count;
      memcpy(v.rows, m.rb_rows, sizeof(v.rows[0]) * count);
      v.sender = S;
      append_by_epoch(s, s->rb_seal, v, "RB_SEAL_ROWS");
      break;
    }
    case KNET_MSG_RB_BASELINE: {
      for (int i = 0; i < s->rb_baseline.n; ++i) {
        RbBaselineEntry& e = s->rb_baseline.at(i);
        if (e.sender == S && e.epoch == m.rb_epoch && e.load_tick == m.rb_load_tick) {
          e.core = m.rb_core_digest;
          e.ready = m.rb_ready;
          e.av = m.rb_av_digest;
          e.ext = m.rb_ext_digest;
          return;
        }
      }
      const RbBaselineEntry v{m.rb_epoch,   m.rb_load_tick,  m.rb_core_digest, m.rb_ready,
                              m.rb_av_digest, m.rb_ext_digest, S};
      append_by_epoch(s, s->rb_baseline, v, "RB_BASELINE");
      break;
    }
    case KNET_MSG_RB_POST: {
      for (int i = 0; i < s->rb_post.n; ++i) {
        RbPostEntry& e = s->rb_post.at(i);
        if (e.sender == S && e.epoch == m.rb_epoch && e.tip_tick == m.rb_tip_tick) {
          e.flag = m.rb_flag;
          e.core = m.rb_core_digest;
          e.av = m.rb_av_digest;
          return;
        }
      }
      const RbPostEntry v{m.rb_epoch, m.rb_tip_tick, m.rb_core_digest, m.rb_av_digest, m.rb_flag, S};
      append_by_epoch(s, s->rb_post, v, "RB_POST");
      break;
    }
    case KNET_MSG_RB_RESOLVED: {
      for (int i = 0; i < s->rb_resolved.n; ++i) {
        RbResolvedEntry& e = s->rb_resolved.at(i);
        if (e.sender == S) {
          if (int32_t(m.rb_tick - e.tick) > 0) e.tick = m.rb_tick;
          return;
        }
      }
      if (s->rb_resolved.full())
        queue_dropped(s, "RB_RESOLVED");
      else
        s->rb_resolved.push(RbResolvedEntry{m.rb_tick, S});
      break;
    }
    case KNET_MSG_DIGEST_REPORT:
      s->reports.push(ReportEntry{m.digest_tick, m.digest, S});
      break;
    default:
      break;
  }
}

void dispatch(KnetSession* s, const KnetMsg& m) {
  const uint8_t S = m.sender;
  const bool own = S == s->wire;
  switch (m.type) {
    case KNET_MSG_HELLO:
      if (m.hello_slots == s->cfg.slot_count) on_hello(s, m);
      break;
    case KNET_MSG_JOIN:
      if (S < s->cfg.slot_count) {
        s->joined[S] = 1;
        if (s->host && s->start_sent && s->state == 3 && occupied(s, S)) send_start(s);
      }
      break;
    case KNET_MSG_START:
      // Only the host starts a match.
      if (!s->host && s->state != 3) enter_running(s, m.start_tick);
      break;
    case KNET_MSG_INPUTS:
      if (m.generation == s->generation) accept_inputs(s, m);
      break;
    case KNET_MSG_DELAY_CHANGE:
      if (!s->host) on_delay_change(s, m);
      break;
    case KNET_MSG_INPUT_DIGEST:
      if (m.generation == s->generation && S < s->cfg.slot_count) accept_digest(s, m);
      break;
    case KNET_MSG_LEAVE:
      if (!own) {
        s->peer_left = 1;
        if (S < 8) s->left_mask |= 1u << S;
      }
      break;
    case KNET_MSG_NOTE:
      if (!own) {
        s->notes[s->note_w] = Note{m.note_kind, m.note_value, m.note_h0, m.note_h1};
        s->note_w = (s->note_w + 1) % kNoteQueue;
        if (s->note_n == kNoteQueue)
          s->note_r = (s->note_r + 1) % kNoteQueue;
        else
          s->note_n++;
      }
      break;
    case KNET_MSG_TEXT:
      if (!own) {
        memcpy(s->text, m.text, sizeof s->text);
        s->text[kKnetMaxText] = 0;
        s->text_set = 1;
      }
      break;
    case KNET_MSG_NAME:
      if (S < 8 && !own) {
        knet_copy_text(s->names[S], sizeof s->names[S], m.name);
        s->name_attr[S] = m.name_attr;
        s->name_mask |= 1u << S;
      }
      break;
    case KNET_MSG_XFER_HEAD:
      if (aimed_at_us(s, S) && !own) on_xfer_head(s, m);
      break;
    case KNET_MSG_XFER_CHUNK:
      if (aimed_at_us(s, S) && !own && S <= 7) on_xfer_chunk(s, m);
      break;
    case KNET_MSG_XFER_ACK:
      if (aimed_at_us(s, S)) on_xfer_ack(s, m);
      break;
    case KNET_MSG_READY_REQUEST:
      if (aimed_at_us(s, S) && !own && !s->host) on_ready_request(s, m);
      break;
    case KNET_MSG_READY_ANSWER:
      if (aimed_at_us(s, S)) on_ready_answer(s, m);
      break;
    case KNET_MSG_READY_GO:
      if (aimed_at_us(s, S) && !own && !s->host) on_ready_go(s, m);
      break;
    case KNET_MSG_RB_SYNC:
    case KNET_MSG_RB_BASELINE:
    case KNET_MSG_RB_POST:
      if (aimed_at_us(s, S) && !own) queue_episode_control(s, m);
      break;
    case KNET_MSG_RB_SEAL_ROWS:
    case KNET_MSG_RB_RESOLVED:
    case KNET_MSG_DIGEST_REPORT:
      if (!own) queue_episode_control(s, m);
      break;
    default:
      break;
  }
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

// A limit in milliseconds from the environment; empty, unreadable or out-of-range gives `def`.
uint64_t env_limit_ms(const char* name, uint64_t lo, uint64_t hi, uint64_t def) {
  const char* text = getenv(name);
  if (!text || !text[0]) return def;
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = strtoull(text, &end, 10);
  if (errno || end == text || *end || v < lo || v > hi) return def;
  return uint64_t(v);
}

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
  const char* off = getenv("KNET_ICE_NO_RELAY_FALLBACK");
  out->enabled = !(off && off[0] != '0');
  out->stall_ms = env_limit_ms("KNET_ICE_RELAY_FALLBACK_MS", 2000, 60000, 5000);
  out->early_ms = env_limit_ms("KNET_ICE_RELAY_PRIVATE_MS", 1000, 30000, 2500);
  if (out->early_ms > out->stall_ms) out->early_ms = out->stall_ms;
  out->dead_ms = env_limit_ms("KNET_ICE_RELAY_DEAD_MS", 2000, 30000, 6000);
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
    if (!knet_replay_accept(&s->replay[m.sender], seq)) {
      s->replay_drops++;
      continue;
    }
    // A session never goes back to joining once it runs, and its sequence numbers only grow: a
    // JOIN numbered above a running-only message of the same sender comes from a new session of
    // that program (restarted), whatever the order of arrival. That sender's datagrams are
    // refused from then on: they keep nothing alive and start nothing.
    if (s->new_session[m.sender]) {
      s->new_session_drops++;
      continue;
    }
    const bool running_only = m.type == KNET_MSG_INPUTS || m.type == KNET_MSG_INPUT_DIGEST || knet_msg_is_tagged(m.type);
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
    if ((m.type == KNET_MSG_INPUTS || m.type == KNET_MSG_INPUT_DIGEST) && m.generation != s->generation) continue;
    const uint64_t now = now_ms(s);
    s->last_recv = now;
    if (live >= 0 && live <= 7 && live != s->wire) s->last_heard[live] = nonzero(now);
    dispatch(s, m);
  }
}

// ---- Poll ----

void knet_session_poll(KnetSession* s) {
  if (!s) return;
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
  knet_send_inputs(s);
  if (s->state == 3 && s->pending && (s->pending_sent == 0 || now - s->pending_sent >= 50))
    send_delay_change(s);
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

// ---- Input exchange ----

uint32_t knet_input_digest(uint32_t tick, const KnetInputRecord* recs, int slot_count) {
  uint8_t b[280];
  size_t n = 0;
  for (int i = 0; i < 4; ++i) b[n++] = uint8_t(tick >> (8 * i));
  for (int i = 0; i < slot_count && i < 8; ++i) {
    const uint16_t len = recs[i].len > kKnetMaxInputBytes ? kKnetMaxInputBytes : recs[i].len;
    b[n++] = uint8_t(len);
    b[n++] = uint8_t(len >> 8);
    memcpy(b + n, recs[i].data, len);
    n += len;
  }
  return knet_msg_fnv1a(b, n);
}


void knet_send_inputs(KnetSession* s) {
  if (!s || s->spectator || s->state != 3 || s->busy || s->held) return;
  const uint64_t now = now_ms(s);
  const uint32_t top = s->tick + s->delay;
  if (s->batch_set && s->batch_top == top && now - s->batch_time < kRepeatMs) return;
  const uint32_t R = s->cfg.redundancy ? s->cfg.redundancy : 1;
  const uint32_t depth = R > s->delay ? R : uint32_t(s->delay) + 1;
  uint32_t first = depth >= uint64_t(top) + 1 ? 0 : top + 1 - depth;
  uint32_t floor;
  if (s->cfg.slot_count == 2) {
    floor = s->peer_ack < top ? s->peer_ack + 1 : top + 1;
  } else {
    floor = top + 1;
    for (int i = 0; i < s->cfg.slot_count; ++i) {
      if (!is_peer(s, i)) continue;
      const uint32_t f = (!s->slot_ack_set[i] || s->slot_ack[i] == kNone) ? 0 : s->slot_ack[i] + 1;
      if (f < floor) floor = f;
    }
  }
  if (uint64_t(top) + 1 > 64 && top >= uint64_t(floor) + 64) floor = top - 63;
  if (floor < first) first = floor;

  const int next = (s->cfg.local_slot + 1) % s->cfg.slot_count;
  const uint32_t ack = knet_ring_max_tick(s->rings[next]);
  KnetInputRecord batch[kKnetMaxInputEntries];
  int count = 0;
  bool sent = false;
  auto flush = [&]() -> bool {
    uint8_t b[kKnetMsgMax];
    const int n = s->cfg.slot_count == 2
                      ? knet_msg_inputs(b, kKnetMsgInnerMax, s->cfg.magic, s->cfg.key, s->wire,
                                        s->generation, ack, batch, count)
                      : knet_msg_inputs_acks(b, kKnetMsgInnerMax, s->cfg.magic, s->cfg.key, s->wire,
                                             s->generation, ack, batch, count, s->cfg.slot_count,
                                             s->contig);
    count = 0;
    if (n < 0) return false;
    knet_session_send(s, b, n);
    s->inputs_sent++;
    sent = true;
    return true;
  };
  for (uint64_t t = first; t <= top; ++t) {
    KnetInputRecord r;
    if (!knet_ring_get(s->local, uint32_t(t), &r)) continue;
    batch[count++] = r;
    if (count == kKnetMaxInputEntries && !flush()) return;
  }
  if (count > 0) flush();
  if (sent) {
    s->batch_top = top;
    s->batch_time = now;
    s->batch_set = 1;
  }
}

int knet_digest_tick(KnetSession* s, uint32_t tick) {
  if (!s) return 0;
  KnetInputRecord recs[8];
  if (!gather(s, tick, recs)) return 0;
  const uint32_t d = knet_input_digest(tick, recs, s->cfg.slot_count);
  DigestSlot& l = s->local_digest[tick & 0x7F];
  const bool made = !(l.set && l.tick == tick && l.value == d);
  l = DigestSlot{tick, d, 1};
  for (int i = 0; i < s->cfg.slot_count; ++i) {
    if (!is_peer(s, i)) continue;
    const DigestSlot& r = s->remote_digest[tick & 0x7F][i];
    if (r.set && r.tick == tick && r.value != d) {
      record_mismatch(s, tick, d, r.value);
      return 0;
    }
  }
  if (made) send_digest(s, tick, d);
  return 1;
}

int knet_session_advance(KnetSession* s, uint32_t T) {
  if (!s) return KNET_NOT_RUNNING;
  uint32_t st;
  if (s->state != 3) {
    st = KNET_NOT_RUNNING;
  } else if (s->busy) {
    st = KNET_STATE_XFER;
  } else if (T != s->tick) {
    st = KNET_SIM_MISMATCH;
  } else if (s->mismatch) {
    st = KNET_DESYNC;
  } else {
    st = KNET_OK;
  }
  if (st != KNET_OK) {
    count_wait(s, st);
    return int(st);
  }
  const uint32_t D = s->delay;
  if (!s->spectator && !ring_has(s->local, T + D)) {
    KnetInputRecord r{};
    s->cb.local_input(T, &r, s->cb.user);
    if (r.len > kKnetMaxInputBytes) r.len = kKnetMaxInputBytes;
    r.tick = T + D;
    r.valid = 1;
    knet_ring_put(s->local, &r);
    knet_send_inputs(s);
  }
  uint32_t W = D + s->cfg.redundancy + 8;
  W = W < 16 ? 16 : W > 64 ? 64 : W;
  for (uint64_t t = T > W ? T - W : 0; t <= uint64_t(T) + D; ++t) {
    const DigestSlot& l = s->local_digest[t & 0x7F];
    // A digest goes out once, when it is made; a peer that waits for it asks again (below).
    if (!(l.set && l.tick == uint32_t(t))) knet_digest_tick(s, uint32_t(t));
  }
  if (!s->spectator && !ring_has(s->local, T) && D > 0) {
    knet_send_inputs(s);
    count_wait(s, KNET_WAIT_LOCAL);
    return KNET_WAIT_LOCAL;
  }
  for (int i = 0; i < s->cfg.slot_count; ++i) {
    if (is_peer(s, i) && !ring_has(s->rings[i], T)) {
      knet_send_inputs(s);
      count_wait(s, KNET_WAIT_REMOTE);
      return KNET_WAIT_REMOTE;
    }
  }
  KnetInputRecord recs[8];
  if (!gather(s, T, recs)) {
    count_wait(s, KNET_WAIT_REMOTE);
    return KNET_WAIT_REMOTE;
  }
  const uint32_t e = knet_input_digest(T, recs, s->cfg.slot_count);
  if (!knet_digest_tick(s, T) || s->mismatch) {
    st = s->mismatch ? KNET_DESYNC : KNET_WAIT_CONFIRM;
    count_wait(s, st);
    return int(st);
  }
  const DigestSlot& l = s->local_digest[T & 0x7F];
  if (l.value != e) {
    record_mismatch(s, T, e, l.value);
    count_wait(s, KNET_DESYNC);
    return KNET_DESYNC;
  }
  bool confirmed = true;
  for (int i = 0; i < s->cfg.slot_count; ++i) {
    if (!is_peer(s, i)) continue;
    const DigestSlot& r = s->remote_digest[T & 0x7F][i];
    if (!(r.set && r.tick == T && r.value == e)) confirmed = false;
  }
  if (confirmed) {
    s->cb.tick_ready(T, recs, s->cfg.slot_count, s->cb.user);
    s->successes++;
    if (s->stall_start) {
      s->stall_ms = uint32_t(now_ms(s) - s->stall_start);
      if (s->stall_ms > s->longest_stall) s->longest_stall = s->stall_ms;
      s->stall_start = 0;
    }
    s->last_status = KNET_OK;
    s->waits = 0;
    return KNET_OK;
  }
  if (now_ms(s) - s->digest_sent[T & 0x7F] >= kRepeatMs) send_digest(s, T, e);
  knet_send_inputs(s);
  count_wait(s, KNET_WAIT_CONFIRM);
  return KNET_WAIT_CONFIRM;
}

int knet_session_fill_local(KnetSession* s, uint32_t tick) {
  if (!s || s->state != 3 || tick != s->tick) return 0;
  KnetInputRecord r{};
  s->cb.local_input(tick, &r, s->cb.user);
  if (r.len > kKnetMaxInputBytes) r.len = kKnetMaxInputBytes;
  r.valid = 1;
  for (uint64_t t = tick; t <= uint64_t(tick) + s->delay; ++t) {
    if (ring_has(s->local, uint32_t(t))) continue;
    r.tick = uint32_t(t);
    knet_ring_put(s->local, &r);
  }
  knet_send_inputs(s);
  return 1;
}

int knet_session_fill_local_through(KnetSession* s, uint32_t last) {
  if (!s || s->state != 3 || s->spectator || last < s->tick || last - s->tick > kRing / 2) return 0;
  bool missing = false;
  for (uint64_t t = s->tick; t <= last; ++t) missing = missing || !ring_has(s->local, uint32_t(t));
  if (!missing) return 1;
  KnetInputRecord r{};
  s->cb.local_input(s->tick, &r, s->cb.user);
  if (r.len > kKnetMaxInputBytes) r.len = kKnetMaxInputBytes;
  r.valid = 1;
  for (uint64_t t = s->tick; t <= last; ++t) {
    if (ring_has(s->local, uint32_t(t))) continue;
    r.tick = uint32_t(t);
    knet_ring_put(s->local, &r);
  }
  knet_send_inputs(s);
  return 1;
}

void knet_fill_delay_prefix(KnetSession* s, const uint8_t* bytes, int len) {
  if (!s || !bytes || len < 1 || len > kKnetMaxInputBytes || s->state != 3) return;
  KnetInputRecord r{};
  r.len = uint16_t(len);
  memcpy(r.data, bytes, size_t(len));
  r.valid = 1;
  for (uint32_t i = 0; i < s->delay; ++i) {
    r.tick = s->tick + i;
    knet_ring_put(s->local, &r);
  }
  s->batch_set = 0;
  s->held = 0;
  const uint8_t busy = s->busy;
  s->busy = 0;
  knet_send_inputs(s);
  s->busy = busy;
}

void knet_session_reset_inputs(KnetSession* s) {
  if (!s) return;
  knet_ring_clear(s->local);
  for (auto& r : s->rings) knet_ring_clear(r);
  memset(s->local_digest, 0, sizeof s->local_digest);
  memset(s->remote_digest, 0, sizeof s->remote_digest);
  memset(s->digest_sent, 0, sizeof s->digest_sent);
  for (uint32_t& c : s->contig) c = kNone;
  s->generation++;
  s->mismatch = 0;
  s->mm_tick = s->mm_local = s->mm_remote = 0;
  memset(s->slot_ack_set, 0, sizeof s->slot_ack_set);
  s->batch_set = 0;
  s->tick = 0;
  s->peer_ack = 0;
  s->last_sender = -1;
  s->pending = 0;
  s->held = 1;
  s->reports.clear();
  s->rb_sync.clear();
  s->rb_seal.clear();
  s->rb_baseline.clear();
  s->rb_post.clear();
  s->rb_resolved.clear();
}

void knet_session_reset(KnetSession* s) { knet_session_reset_inputs(s); }

int knet_session_input(const KnetSession* s, int slot, uint32_t tick, KnetInputRecord* out) {
  if (!s || !out || slot < 0 || slot >= 8) return 0;
  return knet_ring_get(ring_of(s, slot), tick, out) ? 1 : 0;
}

int knet_session_remote_input(const KnetSession* s, int slot, uint32_t tick, KnetInputRecord* out) {
  if (!s || !out || slot < 0 || slot >= s->cfg.slot_count) return 0;
  if (!s->spectator && slot == s->cfg.local_slot) return 0;
  if (!occupied(s, slot)) {
    *out = KnetInputRecord{};
    out->tick = tick;
    out->valid = 1;
    return 1;
  }
  return knet_ring_get(s->rings[slot], tick, out) ? 1 : 0;
}

int knet_session_remote_tip(const KnetSession* s, int slot, uint32_t* out) {
  if (!s || !out || !is_peer(s, slot)) return 0;
  *out = knet_ring_max_tick(s->rings[slot]);
  return 1;
}

int64_t knet_session_input_age_ms(const KnetSession* s, int slot, uint32_t tick) {
  if (!s || !is_peer(s, slot)) return -1;
  if (!s->arrival_time[slot][tick & 0x7F] || s->arrival_tick[slot][tick & 0x7F] != tick) return -1;
  return int64_t(now_ms(s) - s->arrival_time[slot][tick & 0x7F]);
}

int knet_session_fill_remote_input(KnetSession* s, int slot, const KnetInputRecord* rec) {
  if (!s || !rec || !rec->valid || slot < 0 || slot >= s->cfg.slot_count || !is_peer(s, slot)) return 0;
  if (ring_has(s->rings[slot], rec->tick)) return 0;
  knet_ring_put(s->rings[slot], rec);
  return 1;
}

void knet_session_clear_peer_inputs(KnetSession* s) {
  if (!s) return;
  for (int i = 0; i < 8; ++i)
    if (s->spectator || i != s->cfg.local_slot) knet_ring_clear(s->rings[i]);
  s->peer_ack = 0;
  for (uint32_t& c : s->contig) c = kNone;
}

// ---- Notes, texts and names ----

void knet_session_set_target_slot(KnetSession* s, int slot) {
  if (s) s->target_slot = slot;
}

int knet_pop_note(KnetSession* s, uint8_t* kind, uint32_t* value, uint16_t* h0, uint16_t* h1) {
  if (!s || s->note_n == 0) return 0;
  const Note& n = s->notes[s->note_r];
  if (kind) *kind = n.kind;
  if (value) *value = n.value;
  if (h0) *h0 = n.h0;
  if (h1) *h1 = n.h1;
  s->note_r = (s->note_r + 1) % kNoteQueue;
  s->note_n--;
  return 1;
}

int knet_take_text(KnetSession* s, char* buf, size_t cap) {
  if (!s || !s->text_set || !buf) return 0;
  s->text_set = 0;
  const size_t len = strlen(s->text);
  if (len >= cap) return 0;
  memcpy(buf, s->text, len + 1);
  return 1;
}

int knet_take_name(KnetSession* s, uint8_t* attr, char* buf, size_t cap) {
  if (!s || !s->name_mask) return 0;
  int slot = 0;
  while (!((s->name_mask >> slot) & 1u)) slot++;
  s->name_mask &= ~(1u << slot);
  s->last_sender = slot;
  if (attr) *attr = s->name_attr[slot];
  if (buf && cap) knet_copy_text(buf, cap, s->names[slot]);
  return 1;
}

int knet_send_note(KnetSession* s, uint8_t kind, uint32_t value, uint16_t h0, uint16_t h1) {
  if (!s || (s->state != 2 && s->state != 3) || s->ep.kind == KNET_EP_CLOSED) return -1;
  uint8_t b[kKnetMsgMax];
  const int n = knet_msg_note(b, sizeof b, s->cfg.magic, s->cfg.key, s->wire, kind, value, h0, h1);
  if (n < 0) return -1;
  knet_session_send(s, b, n);
  knet_session_send(s, b, n);
  return 0;
}

int knet_send_text(KnetSession* s, const char* text) {
  if (!s || !text || s->state != 3) return -1;
  uint8_t b[kKnetMsgMax];
  const int n = knet_msg_text(b, kKnetMsgInnerMax, s->cfg.magic, s->cfg.key, s->wire, text, strlen(text));
  return n < 0 || knet_session_send(s, b, n) < 0 ? -1 : 0;
}

int knet_send_name(KnetSession* s, uint8_t attr, const char* text) {
  if (!s || !text || s->state != 3) return -1;
  uint8_t b[kKnetMsgMax];
  const int n = knet_msg_name(b, sizeof b, s->cfg.magic, s->cfg.key, s->wire, attr, text, strlen(text));
  return n < 0 || knet_session_send(s, b, n) < 0 ? -1 : 0;
}

int knet_session_last_sender(const KnetSession* s) { return s ? s->last_sender : -1; }

// ---- Ready checks and transfers ----

namespace {

uint32_t op_targets(const KnetSession* s, uint8_t op) {
  if (op == 5) return 1u;
  const int local = s->spectator ? -1 : s->cfg.local_slot;
  if (s->target_slot >= 0) {
    const int t = s->target_slot;
    return (t < s->cfg.slot_count && t != local && occupied(s, t)) ? 1u << t : 0u;
  }
  uint32_t mask = 0;
  for (int i = 0; i < s->cfg.slot_count && i < 8; ++i)
    if (i != local && occupied(s, i)) mask |= 1u << i;
  return mask;
}

bool all_answered(const ReadyCheck& r) { return (r.answered & r.targets) == r.targets; }

void send_xfer_head(KnetSession* s) {
  const XferOut& x = s->xout;
  uint8_t b[kKnetMsgMax];
  const int n = knet_msg_xfer_head(b, sizeof b, s->cfg.magic, s->cfg.key, s->wire, x.op, x.arg, x.id,
                                   x.size, x.hash);
  if (n > 0) knet_session_send(s, b, n);
  s->xout.head_time = nonzero(now_ms(s));
}

uint32_t clamp_u32(uint32_t v, uint32_t lo, uint32_t hi) { return v < lo ? lo : v > hi ? hi : v; }

}  // namespace

int knet_xfer_begin(KnetSession* s, uint8_t op, uint8_t arg, const void* data, uint32_t size) {
  if (!s || !data || size < 1 || size > kKnetMaxXferBytes || s->state != 3) return -1;
  if (transfers_active(s) || s->spectator) return -1;
  if (s->host ? op == 5 : op != 5) return -1;
  if (op > 4 && op != 5 && op != 6) return -1;
  const uint32_t targets = op_targets(s, op);
  if (!targets) return -1;
  s->ready = ReadyCheck{};
  free_out(s);
  auto* blob = static_cast<uint8_t*>(malloc(size));
  if (!blob) {
    settle_busy(s);
    return -1;
  }
  memcpy(blob, data, size);
  XferOut& x = s->xout;
  x.active = 1;
  x.op = op;
  x.arg = arg;
  x.blob = blob;
  x.targets = targets;
  x.size = size;
  x.hash = knet_msg_fnv1a(blob, size);
  s->xfer_counter = s->xfer_counter == 0xFFFFFFFFu ? 1 : s->xfer_counter + 1;
  x.id = s->host ? s->xfer_counter
                 : (s->xfer_counter & 0xFFFFFFu) | (uint32_t(s->cfg.local_slot - 1) << 24) | (1u << 30);
  x.start = now_ms(s);
  if (ice_path(s)) {
    x.window = clamp_u32(s->ice_window, 32768, 262144);
    x.budget = clamp_u32(s->ice_budget, 16, 64);
    x.stall_ms = 80;
  } else {
    x.window = 262144;
    x.budget = 128;
    x.stall_ms = 40;
  }
  s->busy = 1;
  send_xfer_head(s);
  knet_xfer_send_step(s);
  return 0;
}

void knet_xfer_send_step(KnetSession* s) {
  if (!s) return;
  XferOut& x = s->xout;
  if (!x.active || x.done || !x.blob) return;
  const uint64_t now = now_ms(s);
  const bool ice = ice_path(s);
  bool unheard = false;
  for (int i = 0; i < 8; ++i)
    if (((x.targets >> i) & 1u) && x.acked[i] == 0) unheard = true;
  if (unheard && now - x.head_time >= (ice ? 80u : 40u)) send_xfer_head(s);
  const uint32_t floor = out_floor(x);
  if (floor < x.size) {
    bool stalled = false;
    for (int i = 0; i < 8; ++i) {
      if (!((x.targets >> i) & 1u) || x.acked[i] >= x.size) continue;
      const uint64_t since = x.progress[i] ? x.progress[i] : x.start;
      if (now - since < x.stall_ms) continue;
      if (x.acked[i] < x.next) {
        x.next = x.acked[i];
        stalled = true;
      }
      if (x.acked[i] == floor) stalled = true;
      x.progress[i] = now;
    }
    if (stalled && ice) {
      x.stall_ms = x.stall_ms + 20 > 180 ? 180 : x.stall_ms + 20;
      x.window = x.window > 16383 ? x.window / 2 : 8192;
      x.budget = x.budget > 7 ? x.budget / 2 : 4;
      if (s->ice_window > x.window) s->ice_window = x.window;
      if (s->ice_budget > x.budget) s->ice_budget = x.budget;
    }
    if (x.next < floor) x.next = floor;
    const uint64_t top = uint64_t(floor) + x.window;
    const uint32_t limit = top < x.size ? uint32_t(top) : x.size;
    uint8_t b[kKnetMsgMax];
    for (uint32_t sent = 0; x.next < limit && sent < x.budget; ++sent) {
      const uint32_t len = x.size - x.next < uint32_t(kChunk) ? x.size - x.next : uint32_t(kChunk);
      const int n = knet_msg_xfer_chunk(b, kKnetMsgInnerMax, s->cfg.magic, s->cfg.key, s->wire, x.id,
                                        x.next, x.blob + x.next, int(len));
      if (n > 0) knet_session_send(s, b, n);
      x.next += len;
    }
  }
  if (!x.logged || floor != x.log_floor || now - x.log_time >= 500) {
    const uint64_t ms = now - x.start;
    int targets = 0, complete = 0;
    for (int i = 0; i < 8; ++i)
      if ((x.targets >> i) & 1u) {
        targets++;
        if (x.acked[i] >= x.size) complete++;
      }
    char extra[64] = "";
    if (targets >= 2)
      snprintf(extra, sizeof extra, " rcv_done=%d/%d mask=0x%02x", complete, targets,
               unsigned(x.targets));
    fprintf(stderr, "knet_state: xfer_id=%u op=%u %u/%u acked (%u KiB/s) cwnd=%u chunks=%u to=%ums%s%s\n",
            unsigned(x.id), unsigned(x.op), unsigned(floor), unsigned(x.size),
            unsigned(ms ? uint64_t(floor) * 1000 / ms / 1024 : 0), unsigned(x.window),
            unsigned(x.budget), unsigned(x.stall_ms), ice ? " (ice)" : "", extra);
    x.logged = 1;
    x.log_floor = floor;
    x.log_time = now;
  }
  if (out_complete(x)) finish_out(s);
}

int knet_xfer_busy(const KnetSession* s) {
  if (!s) return 0;
  if (s->ready.active && (s->ready.pending || s->ready.repeat || s->ready.host_side)) return 1;
  if (s->xout.active && !s->xout.done) return 1;
  for (const XferIn& x : s->xin)
    if (x.active && !x.done) return 1;
  return 0;
}

int knet_xfer_take_slot(KnetSession* s, uint8_t* op, uint8_t* arg, const uint8_t** data,
                        uint32_t* size, int* slot) {
  if (!s) return 0;
  int which = -1;
  if (s->xout.active && s->xout.done) {
    which = 8;
  } else {
    for (int i = 0; i < 8 && which < 0; ++i)
      if (s->xin[i].active && s->xin[i].done) which = i;
  }
  if (which < 0) return 0;
  s->handed = which;
  if (which == 8) {
    if (op) *op = s->xout.op;
    if (arg) *arg = s->xout.arg;
    if (data) *data = s->xout.blob;
    if (size) *size = s->xout.size;
  } else {
    if (op) *op = s->xin[which].op;
    if (arg) *arg = s->xin[which].arg;
    if (data) *data = s->xin[which].buf;
    if (size) *size = s->xin[which].size;
  }
  if (slot) *slot = which == 8 ? s->cfg.local_slot : which;
  return 1;
}

int knet_xfer_take(KnetSession* s, uint8_t* op, uint8_t* arg, const uint8_t** data, uint32_t* size) {
  return knet_xfer_take_slot(s, op, arg, data, size, nullptr);
}

namespace {

void release_in(KnetSession* s, int slot) {
  if (s->xin[slot].active && s->xin[slot].done) s->xdone[slot].completed = 1;
  free_in(s, slot);
}

}  // namespace

void knet_xfer_release(KnetSession* s, int slot, int reset_inputs) {
  if (!s) return;
  if (slot == -1) {
    free_out(s);
    for (int i = 0; i < 8; ++i) release_in(s, i);
  } else if (!s->spectator && slot == s->cfg.local_slot) {
    free_out(s);
  } else if (slot >= 0 && slot <= 7) {
    release_in(s, slot);
  }
  if (reset_inputs) knet_session_reset_inputs(s);
  settle_busy(s);
}

void knet_xfer_release_taken(KnetSession* s, int reset_inputs) {
  if (!s) return;
  const int h = s->handed;
  if (h == 8 && s->xout.active) {
    free_out(s);
  } else if (h >= 0 && h <= 7 && s->xin[h].active) {
    release_in(s, h);
  } else if (s->xout.active && s->xout.done) {
    free_out(s);
  } else {
    int lowest = -1;
    for (int i = 0; i < 8 && lowest < 0; ++i)
      if (s->xin[i].active && s->xin[i].done) lowest = i;
    if (lowest >= 0) {
      release_in(s, lowest);
    } else {
      free_out(s);
      for (int i = 0; i < 8; ++i) release_in(s, i);
    }
  }
  s->handed = -1;
  if (reset_inputs) knet_session_reset_inputs(s);
  settle_busy(s);
}

int knet_xfer_slot_progress(const KnetSession* s, int slot, uint32_t* acked, uint32_t* size) {
  if (!s || slot < 0 || slot > 7 || !s->xout.active || !((s->xout.targets >> slot) & 1u)) return 0;
  if (acked) *acked = s->xout.acked[slot];
  if (size) *size = s->xout.size;
  return 1;
}

uint32_t knet_xfer_pending_mask(const KnetSession* s) {
  if (!s || !s->xout.active) return 0;
  uint32_t mask = 0;
  for (int i = 0; i < 8; ++i)
    if (((s->xout.targets >> i) & 1u) && s->xout.acked[i] < s->xout.size) mask |= 1u << i;
  return mask;
}

uint32_t knet_xfer_incoming_mask(const KnetSession* s) {
  uint32_t mask = 0;
  for (int i = 0; s && i < 8; ++i)
    if (s->xin[i].active) mask |= 1u << i;
  return mask;
}

uint32_t knet_xfer_failed_mask(const KnetSession* s) { return s ? s->xfer_failed_mask : 0; }

void knet_xfer_drop_slot(KnetSession* s, int slot) {
  if (!s || slot < 0 || slot > 7) return;
  s->ready.targets &= ~(1u << slot);
  XferOut& x = s->xout;
  if (!x.active) return;
  x.targets &= ~(1u << slot);
  if (!x.done && out_complete(x)) finish_out(s);
}

int knet_ready_start(KnetSession* s, uint8_t op, uint8_t slot, uint32_t size, uint32_t value) {
  return knet_ready_start_sha(s, op, slot, size, value, nullptr);
}

int knet_ready_start_sha(KnetSession* s, uint8_t op, uint8_t slot, uint32_t size, uint32_t value,
                         const uint8_t* sha) {
  if (!s || !s->host || s->state != 3 || transfers_active(s)) return -1;
  if (s->ready.active && s->ready.host_side && !all_answered(s->ready)) return -1;
  if ((op > 4 && op != 6) || size > kKnetMaxXferBytes) return -1;
  const uint32_t targets = op_targets(s, op);
  if (!targets) return -1;
  ReadyCheck& r = s->ready;
  r = ReadyCheck{};
  r.active = 1;
  r.host_side = 1;
  r.round = ++s->ready_rounds;
  r.targets = targets;
  r.op = op;
  r.slot = slot;
  r.size = size;
  r.value = value;
  r.has_sha = sha ? 1 : 0;
  if (sha) std::memcpy(r.sha, sha, 32);
  if (size) s->busy = 1;
  send_ready_request(s);
  return 0;
}

int knet_session_ready_state(const KnetSession* s, int* all_accepted) {
  if (all_accepted) *all_accepted = 0;
  if (!s || !s->ready.active || !s->ready.host_side || !all_answered(s->ready)) return 0;
  if (all_accepted) *all_accepted = (s->ready.accepted & s->ready.targets) == s->ready.targets;
  return 1;
}

void knet_session_send_go(KnetSession* s) {
  if (!s || !s->ready.active) return;
  const ReadyCheck& r = s->ready;
  if (r.host_side && all_answered(r) && (r.accepted & r.targets) == r.targets && r.size) {
    s->last_go = ReadyGo{1, r.op, r.slot, r.size, r.value, r.round};
    send_ready_go(s, s->last_go);
  }
  close_check(s);
}

int knet_ready_slot_state(const KnetSession* s, int slot, int* accepted) {
  if (accepted) *accepted = 0;
  if (!s || slot < 0 || slot > 7 || !s->ready.active || !s->ready.host_side) return 0;
  if (accepted) *accepted = (s->ready.accepted >> slot) & 1u;
  return (s->ready.answered >> slot) & 1u;
}

void knet_ready_masks(const KnetSession* s, uint32_t* targets, uint32_t* answered,
                      uint32_t* accepted) {
  const bool on = s && s->ready.active && s->ready.host_side;
  if (targets) *targets = on ? s->ready.targets : 0;
  if (answered) *answered = on ? s->ready.answered : 0;
  if (accepted) *accepted = on ? s->ready.accepted : 0;
}

int knet_ready_request_info(const KnetSession* s, uint8_t* op, uint8_t* slot, uint32_t* size,
                            uint32_t* value) {
  if (!s || !s->ready.active || s->ready.host_side || !s->ready.pending) return 0;
  if (op) *op = s->ready.op;
  if (slot) *slot = s->ready.slot;
  if (size) *size = s->ready.size;
  if (value) *value = s->ready.value;
  return 1;
}

int knet_ready_request_sha(const KnetSession* s, uint8_t out[32]) {
  if (!s || !s->ready.active || s->ready.host_side || !s->ready.pending || !s->ready.has_sha) return 0;
  if (out) std::memcpy(out, s->ready.sha, 32);
  return 1;
}

int knet_ready_answer(KnetSession* s, int accept) {
  if (!s || s->host || !s->ready.active || s->ready.host_side || !s->ready.pending) return -1;
  ReadyCheck& r = s->ready;
  r.pending = 0;
  r.answer = accept ? 1 : 0;
  s->ready_answered = ReadyAnswered{r.round, r.op, r.slot, r.answer, r.size, r.value};
  send_ready_answer(s, r.answer);
  const bool closes = r.op == 1 || r.op == 4;
  if (r.size == 0) {
    s->busy = 0;
    if (closes) r = ReadyCheck{};
  } else if (r.answer) {
    if (closes)
      close_check(s);
    else
      r.repeat = 1;
  }
  return 0;
}

void knet_ready_step(KnetSession* s) {
  if (!s || !s->ready.active) return;
  const ReadyCheck& r = s->ready;
  const uint64_t now = now_ms(s);
  if (r.host_side) {
    if (!all_answered(r) && (r.last_send == 0 || now - r.last_send >= 8)) send_ready_request(s);
  } else if (r.repeat) {
    if (r.last_send == 0 || now - r.last_send >= 50) send_ready_answer(s, 1);
  }
}

void knet_ready_clear(KnetSession* s) {
  if (s) close_check(s);
}

// ---- Digest reports and episode control ----

namespace {

int send_checked(KnetSession* s, uint8_t* b, int n) {
  return n < 0 || knet_session_send(s, b, n) < 0 ? -1 : 0;
}

}  // namespace

int knet_send_digest_report(KnetSession* s, uint32_t tick, uint32_t digest) {
  if (!s || s->state != 3) return -1;
  uint8_t b[kKnetMsgMax];
  return send_checked(s, b,
                    knet_msg_digest_report(b, kKnetMsgInnerMax, s->cfg.magic, s->cfg.key, s->wire,
                                           tick, digest));
}

int knet_pop_digest_report(KnetSession* s, uint32_t* tick, uint32_t* digest) {
  ReportEntry e;
  if (!s || !s->reports.pop(&e)) return 0;
  if (tick) *tick = e.tick;
  if (digest) *digest = e.digest;
  s->last_sender = e.sender;
  return 1;
}

int knet_send_rb_sync(KnetSession* s, uint32_t epoch, uint32_t tick, uint32_t first,
                      uint32_t second, uint8_t seat, uint8_t kind, uint8_t flags) {
  if (!s || s->state != 3) return -1;
  uint8_t b[kKnetMsgMax];
  return send_checked(s, b,
                    knet_msg_build_rb_sync(b, kKnetMsgInnerMax, s->cfg.magic, s->cfg.key, s->wire,
                                           seat, kind, flags, epoch, tick, first, second));
}

int knet_pop_rb_sync(KnetSession* s, uint32_t* epoch, uint32_t* tick, uint32_t* first,
                     uint32_t* second, uint8_t* seat, uint8_t* kind, uint8_t* flags) {
  RbSyncEntry e;
  if (!s || !s->rb_sync.pop(&e)) return 0;
  if (epoch) *epoch = e.epoch;
  if (tick) *tick = e.tick;
  if (first) *first = e.v0;
  if (second) *second = e.v1;
  if (seat) *seat = e.seat;
  if (kind) *kind = e.kind;
  if (flags) *flags = e.flags;
  s->last_sender = e.sender;
  return 1;
}

int knet_send_rb_seal_rows(KnetSession* s, uint32_t epoch, uint32_t first, uint32_t second,
                           uint8_t seat, uint32_t first_row_tick, const KnetSealRow* rows,
                           int count) {
  if (!s || s->state != 3 || count < 0 || (count > 0 && !rows)) return -1;
  if (count > kKnetMaxSealRows) count = kKnetMaxSealRows;
  KnetSealRow sent[kKnetMaxSealRows];
  for (int i = 0; i < count; ++i) {
    sent[i] = rows[i];
    sent[i].tick = first_row_tick + uint32_t(i);
  }
  uint8_t b[kKnetMsgMax];
  const int n = knet_msg_rb_seal_rows(b, kKnetMsgInnerMax, s->cfg.magic, s->cfg.key, s->wire, seat,
                                epoch, first, second, sent, count);
  return send_checked(s, b, n);
}

int knet_pop_rb_seal_rows(KnetSession* s, uint32_t* epoch, uint32_t* first, uint32_t* second,
                          uint8_t* seat, uint32_t* first_row_tick, KnetSealRow* rows, int* count) {
  RbSealEntry e;
  if (!s || !s->rb_seal.pop(&e)) return 0;
  if (epoch) *epoch = e.epoch;
  if (first) *first = e.v0;
  if (second) *second = e.v1;
  if (seat) *seat = e.seat;
  if (first_row_tick) *first_row_tick = e.first_tick;
  if (rows) {
    KnetMsg m{};  // reuse the codec's row unpacking
    m.type = KNET_MSG_RB_SEAL_ROWS;
    m.rb_row_count = uint8_t(e.count);
    m.rb_first_tick = e.first_tick;
    memcpy(m.rb_rows, e.rows, sizeof e.rows);
    for (int i = 0; i < e.count; ++i) knet_msg_seal_row(&m, i, &rows[i]);
  }
  if (count) *count = e.count;
  s->last_sender = e.sender;
  return 1;
}

int knet_send_rb_baseline(KnetSession* s, uint32_t epoch, uint32_t load_tick, uint32_t core,
                          uint32_t ready, uint32_t av, uint32_t ext) {
  if (!s || s->state != 3) return -1;
  uint8_t b[kKnetMsgMax];
  return send_checked(s, b,
                    knet_msg_rb_baseline(b, kKnetMsgInnerMax, s->cfg.magic, s->cfg.key, s->wire,
                                         epoch, load_tick, core, ready, av, ext));
}

int knet_pop_rb_baseline(KnetSession* s, uint32_t* epoch, uint32_t* load_tick, uint32_t* core,
                         uint32_t* ready, uint32_t* av, uint32_t* ext) {
  RbBaselineEntry e;
  if (!s || !s->rb_baseline.pop(&e)) return 0;
  if (epoch) *epoch = e.epoch;
  if (load_tick) *load_tick = e.load_tick;
  if (core) *core = e.core;
  if (ready) *ready = e.ready;
  if (av) *av = e.av;
  if (ext) *ext = e.ext;
  s->last_sender = e.sender;
  return 1;
}

int knet_send_rb_post(KnetSession* s, uint32_t epoch, uint32_t tip_tick, uint32_t core,
                      uint32_t av, uint8_t flag) {
  if (!s || s->state != 3) return -1;
  uint8_t b[kKnetMsgMax];
  return send_checked(s, b,
                    knet_msg_rb_post(b, kKnetMsgInnerMax, s->cfg.magic, s->cfg.key, s->wire, flag,
                                     epoch, tip_tick, core, av));
}

int knet_pop_rb_post(KnetSession* s, uint32_t* epoch, uint32_t* tip_tick, uint32_t* core,
                     uint32_t* av, uint8_t* flag) {
  RbPostEntry e;
  if (!s || !s->rb_post.pop(&e)) return 0;
  if (epoch) *epoch = e.epoch;
  if (tip_tick) *tip_tick = e.tip_tick;
  if (core) *core = e.core;
  if (av) *av = e.av;
  if (flag) *flag = e.flag;
  s->last_sender = e.sender;
  return 1;
}

int knet_send_rb_resolved(KnetSession* s, uint32_t tick) {
  if (!s || s->state != 3) return -1;
  uint8_t b[kKnetMsgMax];
  return send_checked(s, b,
                    knet_msg_rb_resolved(b, kKnetMsgInnerMax, s->cfg.magic, s->cfg.key, s->wire,
                                         tick));
}

int knet_pop_rb_resolved(KnetSession* s, uint32_t* tick) {
  RbResolvedEntry e;
  if (!s || !s->rb_resolved.pop(&e)) return 0;
  if (tick) *tick = e.tick;
  s->last_sender = e.sender;
  return 1;
}

uint32_t knet_session_queue_drops(const KnetSession* s) { return s ? s->queue_drops : 0; }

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
