// The peer session's ready checks and reliable blob transfers (the sending side and what the caller
// takes and releases), and its digest reports and episode-control messages.
#include "net/knet_session.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "net/knet_session_internal.h"

// ---- Ready checks and transfers ----

namespace {

// Returns the receivers of an operation as a bitmask with bit i standing for slot i, or 0 when
// nobody qualifies, which callers treat as failure. Op 5 goes to slot 0 alone. Otherwise a
// non-negative target_slot narrows the mask to that one slot, and a spectator excludes no slot as
// its own. With slot_count 4, local slot 0, and slots 1 and 3 occupied, the result is 0x0A.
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

// Answers from slots outside targets are ignored, so removing a slot from targets can complete a
// check: targets 0x06 with answered 0x02 is incomplete, but becomes complete once slot 2 is
// dropped.
bool all_answered(const ReadyCheck& r) { return (r.answered & r.targets) == r.targets; }

void send_xfer_head(KnetSession* s) {
  const XferOut& x = s->xout;
  uint8_t b[kKnetMsgMax];
  const int n = knet_msg_xfer_head(b, sizeof b, s->cfg.magic, s->cfg.key, s->wire, x.op, x.arg, x.id,
                                   x.size, x.hash);
  if (n > 0) knet_session_send(s, b, n);
  // The time is stamped even if building or sending failed, so the next try waits for the usual
  // repeat interval in knet_xfer_send_step.
  s->xout.head_time = nonzero(now_ms(s));
}

uint32_t clamp_u32(uint32_t v, uint32_t lo, uint32_t hi) { return v < lo ? lo : v > hi ? hi : v; }

}  // namespace

// Starts the one outgoing transfer and sends its first packets before returning. It needs state 3,
// no active transfer and a non-spectator. A return of 0 means the transfer was set up, not that
// anything arrived; later progress depends on repeated calls to knet_xfer_send_step.
int knet_xfer_begin(KnetSession* s, uint8_t op, uint8_t arg, const void* data, uint32_t size) {
  if (!s || !data || size < 1 || size > kKnetMaxXferBytes || s->state != 3) return -1;
  if (transfers_active(s) || s->spectator) return -1;
  // Op 5 belongs to non-hosts and the other ops to the host. Together with the next check, this
  // leaves the host 0 to 4 and 6.
  if (s->host ? op == 5 : op != 5) return -1;
  if (op > 4 && op != 5 && op != 6) return -1;
  // Targets are worked out before any state is changed, so a call with no receiver leaves the
  // current ready check intact.
  const uint32_t targets = op_targets(s, op);
  if (!targets) return -1;
  // From here on the earlier ready check is gone, even if the allocation below fails.
  s->ready = ReadyCheck{};
  free_out(s);
  auto* blob = static_cast<uint8_t*>(malloc(size));
  if (!blob) {
    settle_busy(s);
    return -1;
  }
  // The session sends from its own copy, because chunks may be resent long after this call returns
  // and the caller may reuse its buffer by then.
  memcpy(blob, data, size);
  XferOut& x = s->xout;
  x.active = 1;
  x.op = op;
  x.arg = arg;
  x.blob = blob;
  x.targets = targets;
  x.size = size;
  x.hash = knet_msg_fnv1a(blob, size);
  // The counter skips 0 when it wraps: after 0xFFFFFFFF comes 1.
  s->xfer_counter = s->xfer_counter == 0xFFFFFFFFu ? 1 : s->xfer_counter + 1;
  // The host uses the plain counter. A non-host keeps its low 24 bits, puts local_slot - 1 from
  // bit 24 up and sets bit 30, so peers with equal counters still get different ids. Slot 3 with
  // counter 5 gives 0x42000005.
  x.id = s->host ? s->xfer_counter
                 : (s->xfer_counter & 0xFFFFFFu) | (uint32_t(s->cfg.local_slot - 1) << 24) | (1u << 30);
  x.start = now_ms(s);
  if (ice_path(s)) {
    // The starting window and budget come from the session, where earlier stalls may have lowered
    // them. The clamp keeps a new transfer from starting too small: a stored window of 20000
    // starts at 32768.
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

// Drives the outgoing transfer and is meant to be called repeatedly. Each call may repeat the
// head, rewinds to the acknowledged offset of receivers that stopped progressing, sends chunks up
// to the window and budget, logs, and finishes the transfer once complete. It does nothing after
// done is set.
void knet_xfer_send_step(KnetSession* s) {
  if (!s) return;
  XferOut& x = s->xout;
  if (!x.active || x.done || !x.blob) return;
  const uint64_t now = now_ms(s);
  const bool ice = ice_path(s);
  // A target with nothing acknowledged may have missed the head, without which it can't make sense
  // of chunks, so the head is repeated until every target has acknowledged something.
  bool unheard = false;
  for (int i = 0; i < 8; ++i)
    if (((x.targets >> i) & 1u) && x.acked[i] == 0) unheard = true;
  if (unheard && now - x.head_time >= (ice ? 80u : 40u)) send_xfer_head(s);
  const uint32_t floor = out_floor(x);
  if (floor < x.size) {
    bool stalled = false;
    for (int i = 0; i < 8; ++i) {
      if (!((x.targets >> i) & 1u) || x.acked[i] >= x.size) continue;
      // A slot with no recorded progress is timed from the start of the transfer.
      const uint64_t since = x.progress[i] ? x.progress[i] : x.start;
      if (now - since < x.stall_ms) continue;
      // Sending resumes at the stalled slot's first unacknowledged byte. If next is 8000 and slot
      // 2 stays at 3000 for stall_ms, next returns to 3000. With several stalled slots, next ends
      // at the lowest of their offsets.
      if (x.acked[i] < x.next) {
        x.next = x.acked[i];
        stalled = true;
      }
      // A slot at the floor holds the window back, so it counts as stalled even when next is not
      // ahead of it.
      if (x.acked[i] == floor) stalled = true;
      // Restarting the timer gives the resent bytes a full stall_ms to be acknowledged before
      // another rewind.
      x.progress[i] = now;
    }
    // Only the ICE path slows down. One stall takes window 262144 to 131072, budget 64 to 32 and
    // the timeout from 80 to 100 ms. The limits are a window of 8192, a budget of 4 and 180 ms.
    // However many slots stalled, this happens once per call.
    if (stalled && ice) {
      x.stall_ms = x.stall_ms + 20 > 180 ? 180 : x.stall_ms + 20;
      x.window = x.window > 16383 ? x.window / 2 : 8192;
      x.budget = x.budget > 7 ? x.budget / 2 : 4;
      // The lower values are kept in the session so that the next transfer starts from them.
      if (s->ice_window > x.window) s->ice_window = x.window;
      if (s->ice_budget > x.budget) s->ice_budget = x.budget;
    }
    // Acknowledgements can overtake a rewound next, and bytes below the floor need no resending.
    if (x.next < floor) x.next = floor;
    // The sum is made in 64 bits so that floor plus window can't wrap before it is compared with
    // the size.
    const uint64_t top = uint64_t(floor) + x.window;
    const uint32_t limit = top < x.size ? uint32_t(top) : x.size;
    uint8_t b[kKnetMsgMax];
    // The window limits how far next may run ahead of the floor, while the budget limits the
    // chunks sent in one call. After the window shrinks, next may already be past the limit, and
    // then nothing is sent until the floor rises.
    for (uint32_t sent = 0; x.next < limit && sent < x.budget; ++sent) {
      const uint32_t len = x.size - x.next < uint32_t(kChunk) ? x.size - x.next : uint32_t(kChunk);
      const int n = knet_msg_xfer_chunk(b, kKnetMsgInnerMax, s->cfg.magic, s->cfg.key, s->wire, x.id,
                                        x.next, x.blob + x.next, int(len));
      if (n > 0) knet_session_send(s, b, n);
      // The offset advances even when the send failed. Such a chunk is treated like a lost one and
      // is recovered by the stall rewind.
      x.next += len;
    }
  }
  // Logs on the first call, whenever the floor moves, and otherwise every 500 ms. The rate counts
  // acknowledged bytes only: 1048576 bytes after 2000 ms is 512 KiB/s, and zero elapsed time
  // prints 0.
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

// Finished transfers that still await release don't count as busy. A host-side check counts until
// it is closed, even when everyone has answered.
int knet_xfer_busy(const KnetSession* s) {
  if (!s) return 0;
  if (s->ready.active && (s->ready.pending || s->ready.repeat || s->ready.host_side)) return 1;
  if (s->xout.active && !s->xout.done) return 1;
  for (const XferIn& x : s->xin)
    if (x.active && !x.done) return 1;
  return 0;
}

// Hands out one finished transfer, the outgoing one first and then the lowest incoming slot. The
// data pointer still refers to the session's buffer, so use it before releasing. Until then, the
// same transfer can be returned again.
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
  // Remembers the choice for knet_xfer_release_taken; 8 stands for the outgoing transfer, since 0
  // to 7 are incoming slots.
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
  // Completion is recorded before the slot is freed, and only for a transfer that had finished, so
  // an abandoned one is not marked completed.
  if (s->xin[slot].active && s->xin[slot].done) s->xdone[slot].completed = 1;
  free_in(s, slot);
}

}  // namespace

// Slot -1 drops everything, finished or not. A non-spectator's own slot means the outgoing
// transfer, matching what knet_xfer_take_slot reports; for a spectator each slot number means an
// incoming one. Other values release nothing, but the input reset and busy update still run.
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

// Releases what was last taken. If that is no longer active, it falls back to a finished outgoing
// transfer, then to the lowest finished incoming one, and finally to dropping everything,
// including unfinished transfers.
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

// Includes transfers that have finished but are not yet released, unlike knet_xfer_busy.
uint32_t knet_xfer_incoming_mask(const KnetSession* s) {
  uint32_t mask = 0;
  for (int i = 0; s && i < 8; ++i)
    if (s->xin[i].active) mask |= 1u << i;
  return mask;
}

uint32_t knet_xfer_failed_mask(const KnetSession* s) { return s ? s->xfer_failed_mask : 0; }

// Stops waiting for a slot in both the ready check and the outgoing transfer. Losing the last slow
// receiver may complete the transfer, so completion is tested here at once: with targets 0x06 and
// slot 1 fully acknowledged, dropping slot 2 leaves 0x02 and finishes it.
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

// Opens a host-side check and sends the first request; knet_ready_step repeats it. A previous
// host-side check must be fully answered before it can be replaced. If given, sha must point to 32
// bytes, which are copied.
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
  // Only a check that announces data marks the session busy; one of size 0 leaves the flag alone.
  if (size) s->busy = 1;
  send_ready_request(s);
  return 0;
}

// Returns 1 once every target has answered, whatever the answers were; all_accepted tells whether
// they all agreed. With targets 0x06, answered 0x06 and accepted 0x02, it returns 1 and sets
// all_accepted to 0.
int knet_session_ready_state(const KnetSession* s, int* all_accepted) {
  if (all_accepted) *all_accepted = 0;
  if (!s || !s->ready.active || !s->ready.host_side || !all_answered(s->ready)) return 0;
  if (all_accepted) *all_accepted = (s->ready.accepted & s->ready.targets) == s->ready.targets;
  return 1;
}

// Closes the check in every case, but sends a go only if all targets accepted and the size is
// nonzero. The go is copied to last_go first because r refers to the check that is about to be
// closed.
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

// Reports a request only until it is answered, because knet_ready_answer clears pending.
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

// Answers the host's request, once per request. Ops 1 and 4 end the check on a zero size or an
// accept. Other accepted ops with a size set repeat, so op 2 with size 1000 keeps resending its
// answer from knet_ready_step and keeps knet_xfer_busy at 1. Declining a request with a size
// leaves the check active but no longer pending.
int knet_ready_answer(KnetSession* s, int accept) {
  if (!s || s->host || !s->ready.active || s->ready.host_side || !s->ready.pending) return -1;
  ReadyCheck& r = s->ready;
  r.pending = 0;
  r.answer = accept ? 1 : 0;
  // The answer is recorded outside the check because r may be reset or closed below.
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

// Resends what may have been lost: the host's request every 8 ms while an answer is outstanding,
// or an accepted answer every 50 ms while repeat is set. A last_send of 0 means send at once.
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

// Folds a failed build and a failed send into -1. Callers nest the build call in the arguments, so
// the buffer is filled before this body runs.
int send_checked(KnetSession* s, uint8_t* b, int n) {
  return n < 0 || knet_session_send(s, b, n) < 0 ? -1 : 0;
}

}  // namespace

// When reports can be carried, 0 means queued rather than sent. Otherwise the report goes out at
// once as its own message.
int knet_send_digest_report(KnetSession* s, uint32_t tick, uint32_t digest) {
  if (!s || s->state != 3) return -1;
  if (can_carry(s)) {
    // It rides in the next batch (the next tick's, as a rule), or goes on its own once it waited.
    if (s->out_reports == kKnetMaxCarried) flush_reports(s, true);
    // The time is taken only when the queue is empty, so the wait is measured from the oldest
    // report.
    if (!s->out_reports) s->out_report_since = now_ms(s);
    s->out_report[s->out_reports++] = KnetCarried{tick, digest};
    flush_reports(s, false);
    return 0;
  }
  uint8_t b[kKnetMsgMax];
  return send_checked(s, b,
                    knet_msg_digest_report(b, kKnetMsgInnerMax, s->cfg.magic, s->cfg.key, s->wire,
                                           tick, digest));
}

// Returns 0 when the queue is empty, leaving the outputs untouched. Every pop function here
// overwrites last_sender, so read the sender before popping again from any queue.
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
  // The builder takes seat, kind and flags before the epoch, unlike this function's own parameter
  // order.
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
  // Rows past the maximum are left out and the call can still return 0, so a caller with more must
  // split them over several calls.
  if (count > kKnetMaxSealRows) count = kKnetMaxSealRows;
  KnetSealRow sent[kKnetMaxSealRows];
  for (int i = 0; i < count; ++i) {
    sent[i] = rows[i];
    // Row ticks are always consecutive from first_row_tick, whatever the caller's rows hold: 100
    // with three rows gives 100, 101 and 102. Working on a copy leaves the caller's rows
    // unchanged.
    sent[i].tick = first_row_tick + uint32_t(i);
  }
  uint8_t b[kKnetMsgMax];
  const int n = knet_msg_rb_seal_rows(b, kKnetMsgInnerMax, s->cfg.magic, s->cfg.key, s->wire, seat,
                                epoch, first, second, sent, count);
  return send_checked(s, b, n);
}

// count is output only, so rows needs room for as many rows as a queued entry can hold. A null
// rows still consumes the entry.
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

// Like the other episode senders, this needs state 3 and makes a single send attempt; a return of
// 0 does not mean that a peer received it.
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
