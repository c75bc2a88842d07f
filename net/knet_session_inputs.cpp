// The peer session's input exchange: the input digest, sending input batches, advancing a tick,
// filling local and remote inputs and reading them back; and its notes, texts and names.
#include "net/knet_session.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "net/knet_session_internal.h"

// ---- Input exchange ----

uint32_t knet_input_digest(uint32_t tick, const KnetInputRecord* recs, int slot_count) {
  // The buffer must hold 4 tick bytes and, for up to eight slots, 2 length bytes plus
  // kKnetMaxInputBytes of data, so raising that limit means checking this size too.
  uint8_t b[280];
  size_t n = 0;
  // The tick goes in low byte first, so both ends hash the same bytes whatever their byte order:
  // tick 0x0102 becomes 02 01 00 00.
  for (int i = 0; i < 4; ++i) b[n++] = uint8_t(tick >> (8 * i));
  for (int i = 0; i < slot_count && i < 8; ++i) {
    // The length is hashed ahead of the data, so "ab" then "c" in two slots cannot give the same
    // bytes as "a" then "bc".
    const uint16_t len = recs[i].len > kKnetMaxInputBytes ? kKnetMaxInputBytes : recs[i].len;
    b[n++] = uint8_t(len);
    b[n++] = uint8_t(len >> 8);
    memcpy(b + n, recs[i].data, len);
    n += len;
  }
  return knet_msg_fnv1a(b, n);
}


// Whether every peer acknowledged this side's input of `tick` (it holds it, and a batch is one run
// of ticks from below its acknowledgement, so it holds those below too).
static bool acknowledged(const KnetSession* s, uint32_t tick) {
  if (s->cfg.slot_count == 2) return s->peer_ack >= tick;
  // kNone has to be tested on its own: it is the largest uint32_t and would otherwise pass as an
  // acknowledgement of every tick.
  for (int i = 0; i < s->cfg.slot_count; ++i)
    if (is_peer(s, i) && (!s->slot_ack_set[i] || s->slot_ack[i] == kNone || s->slot_ack[i] < tick)) return false;
  return true;
}

// When a batch with an unchanged top goes again. To peers that read INPUTS_CARRY: until they
// acknowledged its newest input, after a frame and a half on a link that lost nothing lately and
// after kRepeatMs on one that did, then only to keep the path alive; with input digests to carry,
// or state digests that waited their time, at once (they would go in a datagram of their own).
static uint64_t repeat_after(const KnetSession* s, bool carry, uint32_t top, uint64_t now) {
  if (!carry) return kRepeatMs;
  // This test comes first, so that waiting digests override the slower repeat times; 0 makes the
  // throttle in knet_send_inputs let the batch through.
  if (s->out_digests || (s->out_reports && now - s->out_report_since >= kCarryWaitMs)) return 0;
  if (acknowledged(s, top)) return kIdleRepeatMs;
  return s->loss_seen && now - s->loss_seen < kLossMemoryMs ? kRepeatMs : kCarryRepeatMs;
}

// Sends one run of ticks from the local ring, split over as many datagrams as it needs. It does
// nothing for a spectator, outside state 3, while the session is busy, or while `held` is set
// after a reset.
void knet_send_inputs(KnetSession* s) {
  if (!s || s->spectator || s->state != 3 || s->busy || s->held) return;
  const uint64_t now = now_ms(s);
  const uint32_t top = s->tick + s->delay;
  // A batch is new when it holds a newer input than the last one: the tick moves on (and with it
  // top) before the input for top is fetched.
  uint32_t newest = top;
  // Walks down from top to the newest tick the ring holds, so that a batch sent before the input
  // for top exists is not taken for one that includes it.
  for (int i = 0; i < kRing / 2 && newest > 0 && !ring_has(s->local, newest); ++i) newest--;
  const bool carry = can_carry(s);
  if (s->batch_set && s->batch_top == newest && now - s->batch_time < repeat_after(s, carry, newest, now)) return;
  const uint32_t R = s->cfg.redundancy ? s->cfg.redundancy : 1;
  // The run covers at least the redundancy and the whole delay. At tick 100 with delay 3, top is
  // 103: redundancy 0 gives depth 4 and first 100, redundancy 6 gives depth 6 and first 98. The
  // 64-bit comparison below keeps early ticks from going under 0.
  const uint32_t depth = R > s->delay ? R : uint32_t(s->delay) + 1;
  uint32_t first = depth >= uint64_t(top) + 1 ? 0 : top + 1 - depth;
  uint32_t floor;
  if (s->cfg.slot_count == 2) {
    // The floor is the oldest tick the peer has not acknowledged, or top + 1 when nothing is
    // outstanding. With more slots the slowest peer sets it, and one that has acknowledged nothing
    // pulls it to 0.
    floor = s->peer_ack < top ? s->peer_ack + 1 : top + 1;
  } else {
    floor = top + 1;
    for (int i = 0; i < s->cfg.slot_count; ++i) {
      if (!is_peer(s, i)) continue;
      const uint32_t f = (!s->slot_ack_set[i] || s->slot_ack[i] == kNone) ? 0 : s->slot_ack[i] + 1;
      if (f < floor) floor = f;
    }
  }
  // Limits the catch-up to 64 ticks: with top 103 and floor 20, the floor becomes 40 and the run
  // is 40 to 103.
  if (uint64_t(top) + 1 > 64 && top >= uint64_t(floor) + 64) floor = top - 63;
  // The floor can only lengthen the run, so the redundant ticks go out even when they are all
  // acknowledged.
  if (floor < first) first = floor;

  const int next = (s->cfg.local_slot + 1) % s->cfg.slot_count;
  const uint32_t ack = knet_ring_max_tick(s->rings[next]);
  KnetInputRecord batch[kKnetMaxInputEntries];
  int count = 0;
  bool sent = false;
  auto flush = [&]() -> bool {
    uint8_t b[kKnetMsgMax];
    const int slots = s->cfg.slot_count == 2 ? 0 : s->cfg.slot_count;
    int n;
    if (carry) {
      // The digests due ride in the first datagram of the batch.
      n = knet_msg_inputs_carry(b, kKnetMsgInnerMax, s->cfg.magic, s->cfg.key, s->wire, s->generation, ack, batch,
                                count, slots, s->contig, s->out_digest, s->out_digests, s->out_report,
                                s->out_reports);
      // Cleared as soon as they are in a built message, so later datagrams of this batch do not
      // repeat them and end_carry does not send them again.
      if (n > 0) s->out_digests = s->out_reports = 0;
    } else if (!slots) {
      n = knet_msg_inputs(b, kKnetMsgInnerMax, s->cfg.magic, s->cfg.key, s->wire, s->generation, ack, batch, count);
    } else {
      n = knet_msg_inputs_acks(b, kKnetMsgInnerMax, s->cfg.magic, s->cfg.key, s->wire, s->generation, ack, batch,
                               count, slots, s->contig);
    }
    count = 0;
    if (n < 0) return false;
    knet_session_send(s, b, n);
    s->inputs_sent++;
    sent = true;
    return true;
  };
  // The counter is 64 bits wide, so the loop still ends when top is the largest uint32_t.
  for (uint64_t t = first; t <= top; ++t) {
    KnetInputRecord r;
    if (!knet_ring_get(s->local, uint32_t(t), &r)) continue;
    batch[count++] = r;
    // A failed build leaves before the batch is recorded, so the throttle does not hold back the
    // next attempt.
    if (count == kKnetMaxInputEntries && !flush()) return;
  }
  if (count > 0) flush();
  if (sent) {
    s->batch_top = newest;
    s->batch_time = now;
    s->batch_set = 1;
  }
}

// Returns 1 when every input of the tick is present and no digest received so far disagrees. It
// returns 0 for a missing input, which can be tried again later, and for a mismatch, which it
// records.
int knet_digest_tick(KnetSession* s, uint32_t tick) {
  if (!s) return 0;
  KnetInputRecord recs[8];
  if (!gather(s, tick, recs)) return 0;
  const uint32_t d = knet_input_digest(tick, recs, s->cfg.slot_count);
  DigestSlot& l = s->local_digest[tick & 0x7F];
  // A digest already stored with the same value is not new, so advance can call this again for a
  // tick without sending another copy.
  const bool made = !(l.set && l.tick == tick && l.value == d);
  l = DigestSlot{tick, d, 1};
  for (int i = 0; i < s->cfg.slot_count; ++i) {
    if (!is_peer(s, i)) continue;
    const DigestSlot& r = s->remote_digest[tick & 0x7F][i];
    // Catches a peer's digest that arrived before ours was made; accept_digest makes the same
    // comparison for one that arrives later. The tick is compared too, because ticks 128 apart
    // share a slot.
    if (r.set && r.tick == tick && r.value != d) {
      record_mismatch(s, tick, d, r.value);
      return 0;
    }
  }
  if (made) send_digest(s, tick, d);
  return 1;
}

static int advance(KnetSession* s, uint32_t T);

// The work sits in a separate function with many early returns, so that end_carry runs after each
// of them; without it the hold would stay up and digests would remain queued.
int knet_session_advance(KnetSession* s, uint32_t T) {
  if (!s) return KNET_NOT_RUNNING;
  // The digests the advance makes or repeats ride in the batch it sends.
  begin_carry(s);
  const int r = advance(s, T);
  end_carry(s);
  return r;
}

// Runs tick T only when all its inputs are here and every peer has sent the same digest. Otherwise
// it returns the reason for the wait, and the caller tries the same T again. It does not raise
// s->tick itself.
static int advance(KnetSession* s, uint32_t T) {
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
  // Input read at tick T is stored for T + D: with delay 3, what is read at 100 plays at 103. The
  // ring test keeps repeated calls for one T from reading the input twice.
  if (!s->spectator && !ring_has(s->local, T + D)) {
    KnetInputRecord r{};
    s->cb.local_input(T, &r, s->cb.user);
    if (r.len > kKnetMaxInputBytes) r.len = kKnetMaxInputBytes;
    r.tick = T + D;
    r.valid = 1;
    knet_ring_put(s->local, &r);
  }
  // The digest window reaches back 16 to 64 ticks. With delay 3 and redundancy 4 the sum is 15,
  // raised to 16, so at T = 100 ticks 84 to 103 are tried; those still lacking an input are tried
  // again on the next call.
  uint32_t W = D + s->cfg.redundancy + 8;
  W = W < 16 ? 16 : W > 64 ? 64 : W;
  for (uint64_t t = T > W ? T - W : 0; t <= uint64_t(T) + D; ++t) {
    const DigestSlot& l = s->local_digest[t & 0x7F];
    // A digest goes out once, when it is made; a peer that waits for it asks again (below).
    if (!(l.set && l.tick == uint32_t(t))) knet_digest_tick(s, uint32_t(t));
  }
  // The new input goes out with the digests just made.
  knet_send_inputs(s);
  if (!s->spectator && !ring_has(s->local, T) && D > 0) {
    knet_send_inputs(s);
    count_wait(s, KNET_WAIT_LOCAL);
    return KNET_WAIT_LOCAL;
  }
  for (int i = 0; i < s->cfg.slot_count; ++i) {
    // The batch is offered again while waiting because it also carries this side's
    // acknowledgement; repeat_after limits how often it really goes.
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
  // Confirmation needs a digest for exactly T from every peer. A slot still holding tick T - 128
  // does not count.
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
  // Repeating our digest also asks for the peer's: accept_digest answers a digest it has already
  // seen with its own.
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
  // One reading of the local input serves every missing tick up to tick + delay; ticks already in
  // the ring keep their input, since they may have been sent.
  for (uint64_t t = tick; t <= uint64_t(tick) + s->delay; ++t) {
    if (ring_has(s->local, uint32_t(t))) continue;
    r.tick = uint32_t(t);
    knet_ring_put(s->local, &r);
  }
  knet_send_inputs(s);
  return 1;
}

int knet_session_fill_local_through(KnetSession* s, uint32_t last) {
  // `last` is checked against s->tick before the subtraction, which would otherwise wrap. The
  // limit of half the ring keeps the fill from overwriting ticks still in use.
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

// Writes the same bytes to the first `delay` ticks from s->tick, replacing what is there. At tick
// 0 with delay 3 these are ticks 0 to 2; advance reads the input for tick 3.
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
  // All three fields would stop the send below: a remembered batch through the throttle, `held`
  // and `busy` directly. `busy` is put back afterwards because its cause may still be going on.
  s->batch_set = 0;
  s->held = 0;
  const uint8_t busy = s->busy;
  s->busy = 0;
  knet_send_inputs(s);
  s->busy = busy;
}

// Returns the exchange to tick 0 but leaves the state and the delay alone. `held` then blocks
// batches until one of the prefix fills clears it.
void knet_session_reset_inputs(KnetSession* s) {
  if (!s) return;
  knet_ring_clear(s->local);
  for (auto& r : s->rings) knet_ring_clear(r);
  memset(s->local_digest, 0, sizeof s->local_digest);
  memset(s->remote_digest, 0, sizeof s->remote_digest);
  memset(s->digest_sent, 0, sizeof s->digest_sent);
  // kNone means no tick yet; adding 1 wraps to 0, so accept_inputs starts its contiguous run at
  // tick 0.
  for (uint32_t& c : s->contig) c = kNone;
  // Batches and digests still on the way carry the old generation, and dispatch drops them, so
  // they cannot land in the cleared rings.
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
  s->out_digests = s->out_reports = 0;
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
  // An empty slot yields a valid record of length 0, matching what gather uses for it in the
  // digest.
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
  // Arrival times are stored as nonzero, so 0 means none. The tick comparison rejects an entry
  // that a tick 128 away has reused.
  if (!s->arrival_time[slot][tick & 0x7F] || s->arrival_tick[slot][tick & 0x7F] != tick) return -1;
  return int64_t(now_ms(s) - s->arrival_time[slot][tick & 0x7F]);
}

int knet_session_fill_remote_input(KnetSession* s, int slot, const KnetInputRecord* rec) {
  if (!s || !rec || !rec->valid || slot < 0 || slot >= s->cfg.slot_count || !is_peer(s, slot)) return 0;
  // An input already held is never replaced. This path records no arrival time and does not move
  // contig.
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
  // The flag is cleared before the length check, so a text too long for the buffer is dropped and
  // not offered again. A buffer of 10 takes at most 9 characters.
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
  // Names come out lowest slot first. The bit is cleared even when buf is null, so such a call
  // uses the name up.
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
  // The note goes out twice, so that one lost datagram still leaves a copy.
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
