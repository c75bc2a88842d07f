// The peer session's receive path: `dispatch` takes each message the pump accepted and hands it to
// its handler (HELLO and delay changes, input batches and digests, ready checks, blob transfer heads,
// chunks and acknowledgements, episode control), with the helpers those handlers share with the
// send side.
#include "net/knet_session.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "net/knet_session_internal.h"

namespace {

// Shared by all sessions of the process, so the delay warning is printed once per run and not once
// per match.
bool g_delay_mismatch_told = false;

}  // namespace

namespace knet_session_detail {

static void send_digest_now(KnetSession* s, uint32_t tick, uint32_t digest) {
  uint8_t b[kKnetMsgMax];
  send_built(s, b, knet_msg_input_digest(b, sizeof b, s->cfg.magic, s->cfg.key, s->wire, s->generation, tick, digest));
}

// Queues the digest for the next batch while a hold is up and every peer reads that form;
// otherwise it sends the digest at once. The send time is stamped in both cases, since advance and
// accept_digest use it to space out repeats.
void send_digest(KnetSession* s, uint32_t tick, uint32_t digest) {
  s->digest_sent[tick & 0x7F] = nonzero(now_ms(s));
  if (s->carry_hold > 0 && can_carry(s)) {
    // One tick takes one place in the queue: a second digest for it within the same hold replaces
    // the first.
    for (int i = 0; i < s->out_digests; ++i)
      if (s->out_digest[i].tick == tick) {
        s->out_digest[i].digest = digest;
        return;
      }
    // When the queue is full, control falls through and the digest goes out in its own datagram
    // instead of being lost.
    if (s->out_digests < kKnetMaxCarried) {
      s->out_digest[s->out_digests++] = KnetCarried{tick, digest};
      return;
    }
  }
  send_digest_now(s, tick, digest);
}

// A counter rather than a flag, so that an advance inside a poll does not end the outer hold
// early.
void begin_carry(KnetSession* s) { s->carry_hold++; }

// Only the outermost end sends what is left, which happens when no batch took the digests along,
// for instance because the session was busy.
void end_carry(KnetSession* s) {
  if (--s->carry_hold > 0) return;
  s->carry_hold = 0;
  for (int i = 0; i < s->out_digests; ++i) send_digest_now(s, s->out_digest[i].tick, s->out_digest[i].digest);
  s->out_digests = 0;
}

void flush_reports(KnetSession* s, bool all) {
  // The age is counted from out_report_since, one time for the whole queue, so the reports leave
  // together.
  if (!s->out_reports || (!all && now_ms(s) - s->out_report_since < kCarryWaitMs)) return;
  for (int i = 0; i < s->out_reports; ++i) {
    uint8_t b[kKnetMsgMax];
    send_built(s, b, knet_msg_digest_report(b, kKnetMsgInnerMax, s->cfg.magic, s->cfg.key, s->wire,
                                            s->out_report[i].tick, s->out_report[i].digest));
  }
  s->out_reports = 0;
}

// Once set, `mismatch` makes every later advance of a running session that is not busy return
// KNET_DESYNC for the current tick, until knet_session_reset_inputs clears it.
void record_mismatch(KnetSession* s, uint32_t tick, uint32_t local, uint32_t remote) {
  s->mismatch = 1;
  s->mm_tick = tick;
  s->mm_local = local;
  s->mm_remote = remote;
}

void apply_pending(KnetSession* s) {
  // A change set for tick 200 leaves the delay alone at 199 and takes effect once the tick is 200
  // or more. cfg.delay follows, so that both copies agree.
  if (s->pending && s->tick >= s->pending_tick) {
    s->delay = s->cfg.delay = s->pending_delay;
    s->pending = 0;
  }
}

// The order matters: knet_send_inputs refuses to send outside state 3 or while `held` is set, so
// the state is set first and the prefix fill, which clears `held`, comes before the send.
void enter_running(KnetSession* s, uint32_t tick) {
  s->state = 3;
  s->tick = tick;
  fill_prefix_neutral(s);
  knet_send_inputs(s);
}

// Collects the records of every slot for a tick; false when an occupied slot lacks it.
bool gather(const KnetSession* s, uint32_t tick, KnetInputRecord* recs) {
  for (int i = 0; i < s->cfg.slot_count; ++i) {
    // Every side must use the same record for an empty slot, here one of length 0, or the input
    // digests would differ.
    if (!occupied(s, i)) {
      recs[i] = KnetInputRecord{};
      recs[i].tick = tick;
      recs[i].valid = 1;
      continue;
    }
    if (s->spectator || i != s->cfg.local_slot) {
      // On false, recs may be partly filled, so callers use it only after true. A spectator owns
      // no slot and reads them all from the peer rings.
      if (!knet_ring_get(s->rings[i], tick, &recs[i])) return false;
    } else if (!knet_ring_get(s->local, tick, &recs[i])) {
      return false;
    }
  }
  return true;
}

// Waits in a row count as one stall: `stalls` rises on the first only, and a confirmed advance
// sets `waits` and stall_start back to 0. stall_ms grows with each call in between.
void count_wait(KnetSession* s, uint32_t status) {
  const uint64_t now = now_ms(s);
  if (s->waits == 0) s->stalls++;
  s->waits++;
  if (!s->stall_start) s->stall_start = nonzero(now);
  s->stall_ms = uint32_t(now - s->stall_start);
  if (s->stall_ms > s->longest_stall) s->longest_stall = s->stall_ms;
  s->last_status = status;
}

// Files a peer's inputs in its ring and then takes over its acknowledgement. The acknowledgement
// counts even when every entry was dropped as a duplicate or out of range.
static void accept_inputs(KnetSession* s, const KnetMsg& m) {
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
      // Inputs too far ahead are dropped, as they could overwrite ring slots still needed. At tick
      // 100 with delay 3 and redundancy 4, M is 12 and the last tick accepted is 115.
      if (uint64_t(t) > uint64_t(cur) + s->delay + M) continue;
      // With the same numbers, a tick below 88 is taken only if it is newer than all that is held
      // from this peer and at most 64 ticks old. Tick 60 passes when the newest held is 59, tick
      // 30 does not. This lets a side that fell behind catch up in order.
      if (cur > M && t < cur - M) {
        const uint32_t top = knet_ring_max_tick(s->rings[S]);
        const bool above = !ring_has(s->rings[S], top) || t > top;
        if (!(above && (cur <= 64 || uint64_t(t) + 64 >= cur))) continue;
      }
    }
    // The first input received for a tick stands. Replacing it could change a tick whose digest
    // was already made.
    if (ring_has(s->rings[S], t)) continue;
    KnetInputRecord r{};
    r.tick = t;
    r.len = in.len > kKnetMaxInputBytes ? kKnetMaxInputBytes : in.len;
    memcpy(r.data, in.data, r.len);
    r.valid = 1;
    knet_ring_put(s->rings[S], &r);
    if (s->cfg.slot_count >= 3) {
      // contig is the last tick up to which nothing is missing: with 0, 1 and 3 held it is 1, and
      // when 2 arrives it moves to 3. knet_send_inputs sends these values as the per-slot
      // acknowledgements.
      uint32_t c = s->contig[S];
      while (ring_has(s->rings[S], c + 1)) c++;
      s->contig[S] = c;
    }
    s->arrival_time[S][t & 0x7F] = nonzero(now);
    s->arrival_tick[S][t & 0x7F] = t;
  }
  if (s->cfg.slot_count == 2) {
    // Acknowledgements only rise, so a datagram that arrives late cannot lower one and bring old
    // ticks back into the batches.
    if (m.ack_tick > s->peer_ack) s->peer_ack = m.ack_tick;
  } else if (occupied(s, S) && S < 8 && m.ack_count == s->cfg.slot_count && !s->spectator) {
    const uint32_t v = m.acks[s->cfg.local_slot];
    // kNone ranks below every tick although it is the largest number, so both sides are tested for
    // it before the comparison. The first acknowledgement is stored whatever it says.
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
static bool peer_may_wait_on(const KnetSession* s, int S, uint32_t tick) {
  const uint32_t tip = knet_ring_max_tick(s->rings[S]);
  // With no input held from the peer, nothing shows how far it has come, so it is assumed to be
  // waiting.
  if (!ring_has(s->rings[S], tip)) return true;
  const uint32_t d = uint32_t(s->pending && s->pending_delay > s->delay ? s->pending_delay : s->delay) + 2;
  // With delay 3, d is 5: for tick 100 a newest input of 105 still gets an answer, while 106 shows
  // that the peer has moved on.
  return uint64_t(tick) + d >= tip;
}

// Stores the digest before looking at the local one, so that knet_digest_tick can compare it later
// if this side has not made its own yet.
static void accept_digest(KnetSession* s, int S, uint32_t tick, uint32_t digest) {
  DigestSlot& d = s->remote_digest[tick & 0x7F][S];
  // The same digest again: its sender waits to confirm that tick and asks for this side's.
  const bool repeat = d.set && d.tick == tick && d.value == digest;
  d.tick = tick;
  d.value = digest;
  d.set = 1;
  const DigestSlot& l = s->local_digest[tick & 0x7F];
  if (l.set && l.tick == tick && l.value != digest) {
    record_mismatch(s, tick, l.value, digest);
  } else if (repeat && l.set && l.tick == tick && S < kKnetMaxSlots && peer_may_wait_on(s, S, tick) &&
             now_ms(s) - s->digest_sent[tick & 0x7F] >= kRepeatMs) {
    // Copies that come faster than kRepeatMs get no answer of their own; the time of the last send
    // is kept with the tick's slot.
    send_digest(s, tick, l.value);
  }
}

// INPUTS_CARRY: the batch, then what rode in it, each as if it had come on its own. Its sender
// reads the form (it is sent only to peers that announced it).
static void accept_carry(KnetSession* s, const KnetMsg& m) {
  const int S = m.sender;
  if (S == s->wire) return;
  if (S < kKnetMaxSlots) s->peer_features[S] |= kKnetCanReadCarry;
  accept_inputs(s, m);
  // accept_inputs makes this check for itself, but S also indexes the digest table below, so it
  // has to be repeated here.
  if (S >= s->cfg.slot_count) return;
  for (int i = 0; i < m.digest_count; ++i) accept_digest(s, S, m.digests[i].tick, m.digests[i].digest);
  for (int i = 0; i < m.report_count; ++i) s->reports.push(ReportEntry{m.reports[i].tick, m.reports[i].digest, uint8_t(S)});
}

static void on_hello(KnetSession* s, const KnetMsg& m) {
  // A peer with another wire version is turned away before anything else is read from its HELLO,
  // so the state does not move to 2. The message is printed once per session.
  if (m.hello_version != kKnetWireVersion) {
    if (!s->version_reported) {
      fprintf(stderr,
              "tamsel-net: peer slot %u speaks wire version %u, this build %u — not linking "
              "(update both to the same build)\n",
              unsigned(m.sender), unsigned(m.hello_version), unsigned(kKnetWireVersion));
      s->version_reported = 1;
    }
    // A version of 0 is stored as 0xFF, so that it can be told from a field that was never set.
    s->peer_version = m.hello_version ? m.hello_version : 0xFF;
    return;
  }
  if (m.sender < kKnetMaxSlots) s->peer_features[m.sender] = m.features;
  // A sender number beyond the slots is not a player. If it did not announce the carry form,
  // can_carry turns false for the whole session and batches and digests go in separate messages.
  if (m.sender >= s->cfg.slot_count && !(m.features & kKnetCanReadCarry)) s->old_spectator = 1;
  if (s->state == 1) s->state = 2;
  if (!s->host && m.sender == 0 && m.hello_delay >= 2 && m.hello_delay <= 20 &&
      m.hello_delay != s->delay) {
    // The host's delay is adopted only before play has moved past tick 0. Later, inputs are
    // already filed under the old delay, and switching here would leave gaps or overlaps in their
    // ticks.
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

static void on_delay_change(KnetSession* s, const KnetMsg& m) {
  // A change for tick 200 that arrives at 150 waits for apply_pending; one that arrives at 200 or
  // later, or outside state 3, applies at once and cancels any waiting change.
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
  // The session owns the blob. free accepts null, so this may be called with no transfer open; the
  // assignment then clears the pointer along with all progress.
  free(s->xout.blob);
  s->xout = XferOut{};
}

void free_in(KnetSession* s, int slot) {
  free(s->xin[slot].buf);
  s->xin[slot] = XferIn{};
}

// While a target slot is set, transfer, ready-check and most episode-control traffic is taken
// from that slot only.
static bool aimed_at_us(const KnetSession* s, uint8_t sender) {
  return s->target_slot < 0 || sender == s->target_slot;
}

void settle_busy(KnetSession* s) {
  // A ready check counts as busy only when it names a size, so a check about no data does not stop
  // the input batches.
  s->busy = transfers_active(s) || (s->ready.active && s->ready.size) ? 1 : 0;
}

static bool same_question(const ReadyCheck& r, const KnetMsg& m) {
  return r.round == m.ready_round && r.op == m.ready_op && r.slot == m.ready_slot && r.size == m.ready_size &&
         r.value == m.ready_value &&
         // answers and GO carry no digest; a repeated request names the same one
         (m.type != KNET_MSG_READY_REQUEST ||
          (r.has_sha == m.ready_has_sha && (!r.has_sha || std::memcmp(r.sha, m.ready_sha, 32) == 0)));
}

// The mask of slots that have answered goes along, so a guest that finds its own bit set ignores
// the repeat.
void send_ready_request(KnetSession* s) {
  const ReadyCheck& r = s->ready;
  uint8_t b[kKnetMsgMax];
  const int n = knet_msg_ready_request_sha(b, sizeof b, s->cfg.magic, s->cfg.key, s->wire, r.op, r.slot,
                                           uint8_t(r.answered), r.size, r.value, r.round,
                                           r.has_sha ? r.sha : nullptr);
  if (n > 0) knet_session_send(s, b, n);
  s->ready.last_send = nonzero(now_ms(s));
}

// Takes the answer as a value rather than reading s->ready, so that an old answer can be repeated
// after its check has closed.
static void send_answer_of(KnetSession* s, const ReadyAnswered& a) {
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
  // The check is cleared before settle_busy, which reads it; the other way round the session would
  // stay busy.
  s->ready = ReadyCheck{};
  settle_busy(s);
}

static void on_ready_request(KnetSession* s, const KnetMsg& m) {
  // The set bit shows that the host already has this side's answer. The wire number is tested
  // first because only numbers 0 to 7 have a bit in the mask.
  if ((s->wire <= 7 && ((m.ready_mask >> s->wire) & 1u)) || transfers_active(s)) return;
  ReadyCheck& r = s->ready;
  // A copy of a request answered before (delayed on the way, or our answer was lost) gets the
  // same answer again, whether or not that check is still open; a copy of an earlier one is stale.
  // Neither is a new question.
  const ReadyAnswered& done = s->ready_answered;
  // Rounds only go up. After answering round 5, a copy of 5 gets the stored answer if its fields
  // match, 4 is ignored, and 6 is a new question. Round 0 means nothing was answered yet.
  if (done.round && m.ready_round <= done.round) {
    if (m.ready_round == done.round && done.op == m.ready_op && done.slot == m.ready_slot &&
        done.size == m.ready_size && done.value == m.ready_value)
      send_answer_of(s, done);
    return;
  }
  if (r.active && !r.host_side && r.pending && same_question(r, m)) return;  // still waiting for the caller
  // A new question replaces any check still open. It stays pending until the caller answers.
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
  // Set at once and not when the answer is given, so input batches stop while the caller decides.
  if (r.size) s->busy = 1;
}

static void on_ready_answer(KnetSession* s, const KnetMsg& m) {
  ReadyCheck& r = s->ready;
  const uint8_t S = m.sender;
  if (r.active && r.host_side) {
    if (S != s->wire && S <= 7 && ((r.targets >> S) & 1u) && same_question(r, m)) {
      // Assigned on each answer, so a slot may change its mind: a later refusal takes back its
      // accepted bit but leaves it counted as answered.
      r.answered |= 1u << S;
      if (m.ready_accept)
        r.accepted |= 1u << S;
      else
        r.accepted &= ~(1u << S);
    }
    return;
  }
  // With no check open, an accepting answer that matches the last release shows that its sender
  // still waits, so GO goes to it again.
  const ReadyGo& g = s->last_go;
  if (!r.active && g.set && m.ready_accept && g.round == m.ready_round && g.op == m.ready_op &&
      g.slot == m.ready_slot && g.size == m.ready_size && g.value == m.ready_value)
    send_ready_go(s, g);  // that peer missed the release
}

static void on_ready_go(KnetSession* s, const KnetMsg& m) {
  const ReadyCheck& r = s->ready;
  // `repeat` is set only while an accepting answer is being repeated, so a GO cannot close a check
  // the caller has not answered.
  if (r.active && !r.host_side && r.repeat && same_question(r, m)) close_check(s);
}

// ---- Transfers: the receiving side and the acknowledgements ----

static void send_xfer_ack(KnetSession* s, uint32_t id, uint32_t count) {
  uint8_t b[kKnetMsgMax];
  const int n = knet_msg_xfer_ack(b, sizeof b, s->cfg.magic, s->cfg.key, s->wire, id, count);
  if (n > 0) knet_session_send(s, b, n);
}

// Transfer ids compare modulo 2^30, or modulo 2^24 between two guest ids (bit 30 set).
// 0: equal, 1: `id` is newer than `ref`, -1: older.
static int compare_ids(uint32_t id, uint32_t ref) {
  // The distance is taken within the range, so it survives wrapping: id 5 against 3 gives 2,
  // newer; 3 against 5 gives the range minus 2, in the upper half, older; and id 1 against 2^30 -
  // 1 gives 2, newer.
  const uint32_t range = ((id & ref) >> 30) & 1u ? 1u << 24 : 1u << 30;
  const uint32_t d = (id - ref) & (range - 1);
  if (d == 0) return 0;
  return d >= range / 2 ? -1 : 1;
}

static void on_xfer_head(KnetSession* s, const KnetMsg& m) {
  const uint8_t S = m.sender;
  // Id 0 is refused because an id of 0 in xdone marks a slot with no transfer so far. S also
  // indexes tables of eight.
  if (S > 7 || m.xfer_id == 0 || m.xfer_size < 1 || m.xfer_size > kKnetMaxXferBytes) return;
  // Op 5 is taken only by the host and only from another slot; every other op is taken only by a
  // side that is not the host.
  if (m.xfer_op == 5 ? !(s->host && S > 0) : s->host) return;
  XferDone& rec = s->xdone[S];
  XferIn& in = s->xin[S];
  // xdone remembers the last transfer of each slot. A repeated head for it is answered with the
  // bytes held so far, or with the full size once completed, and an older id is dropped, so a late
  // copy cannot restart a transfer.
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
  // The transfer takes the place of what was open with that slot: a guest's ready check, a host's
  // check aimed at this slot alone, and an outgoing transfer with no other target. Anything that
  // also involves other slots stays.
  if (s->ready.active && (!s->host || s->ready.targets == (1u << S))) s->ready = ReadyCheck{};
  if (s->xout.active && s->xout.targets == (1u << S)) free_out(s);
  free_in(s, S);
  // Only a member that knows the secret gets here; the size is bounded above.
  auto* buf = static_cast<uint8_t*>(calloc(1, m.xfer_size));
  // Without memory the head is not recorded in xdone, so a repeat of it is treated as new and
  // tried again.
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

static void on_xfer_chunk(KnetSession* s, const KnetMsg& m) {
  const uint8_t S = m.sender;
  if (S > 7) return;
  XferIn& in = s->xin[S];
  const uint64_t now = now_ms(s);
  // Computed in 64 bits so that offset plus length cannot wrap below in.size; the check that
  // follows is what keeps the memcpy inside the buffer.
  const uint64_t end = uint64_t(m.chunk_offset) + m.chunk_len;
  if (!in.active || !in.buf || in.id != m.xfer_id || m.chunk_len == 0 || end > in.size) {
    XferDone& rec = s->xdone[S];
    // A chunk that arrives after completion means the sender may have missed the last
    // acknowledgement, so it is repeated, at most once every 20 ms.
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
  // Only the unbroken run from the start counts. With chunks 0, 1 and 3 the count is 2 * kChunk;
  // when 2 arrives it jumps to 4 * kChunk, or to the size if that is less, since the last chunk
  // may be short.
  uint32_t c = in.count / kChunk;
  while (c < chunks && c < kChunksMax && ((in.bitmap[c >> 3] >> (c & 7)) & 1u)) c++;
  const uint64_t reach = uint64_t(c) * kChunk;
  in.count = reach < in.size ? uint32_t(reach) : in.size;
  // On an ICE path each chunk is acknowledged; elsewhere one goes out when more than 3 ms have
  // passed since the last, or when the blob is complete.
  if (ice_path(s) || now - in.last_ack > 3 || in.count == in.size) {
    send_xfer_ack(s, in.id, in.count);
    in.last_ack = nonzero(now);
  }
  if (in.count == in.size && !in.done) {
    // The hash is checked only once all bytes are in, and `done` keeps later duplicates from
    // checking it again. The buffer stays in the slot's record.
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
      // Clears the whole record, which is why the message above reads in.id first. The failed bit
      // stays until a new head from the same slot is accepted.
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
  // What the link proved able to carry is kept in the session after this transfer's record is
  // cleared. Only higher values are stored, so a slow transfer does not lower them.
  if (ice_path(s)) {
    if (x.window > s->ice_window) s->ice_window = x.window;
    if (x.budget > s->ice_budget) s->ice_budget = x.budget;
  }
}

// The slowest target sets the floor: with 5000 and 3000 bytes acknowledged it is 3000. With no
// targets it is the full size.
uint32_t out_floor(const XferOut& x) {
  uint32_t floor = x.size;
  for (int i = 0; i < 8; ++i)
    if (((x.targets >> i) & 1u) && x.acked[i] < floor) floor = x.acked[i];
  return floor;
}

static void on_xfer_ack(KnetSession* s, const KnetMsg& m) {
  XferOut& x = s->xout;
  const uint8_t S = m.sender;
  if (!x.active || x.id != m.xfer_id || S > 7 || !((x.targets >> S) & 1u)) return;
  // Limited to the size, so an acknowledgement beyond the end cannot push the counts past the
  // blob.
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
    // The pace rises only when the slowest target moves, so one fast receiver cannot speed up the
    // sending for all. A window of 260000 would become 268192 and stops at 262144.
    if (ice && out_floor(x) > before) {
      if (x.window <= 262143) x.window = x.window + 8192 > 262144 ? 262144 : x.window + 8192;
      if (x.budget <= 63) x.budget = x.budget + 2 > 64 ? 64 : x.budget + 2;
      // The test for more than 40 comes before the subtraction, as the value is unsigned: 42
      // becomes 37 and is raised to 40, and 40 is left alone.
      if (x.stall_ms > 40) x.stall_ms = x.stall_ms - 5 < 40 ? 40 : x.stall_ms - 5;
    }
  }
  if (!x.done && out_complete(x)) finish_out(s);
}

static void queue_dropped(KnetSession* s, const char* what) {
  s->queue_drops++;
  // Printed for the first drop and then for every 64th, so a queue that stays full does not flood
  // the log.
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
    // The signed difference keeps the order when epochs wrap. With an oldest entry of epoch 7, a
    // message of epoch 8 gives -1 and takes its place, while one of epoch 7 or below is itself
    // dropped.
    if (int32_t(q.at(0).epoch - v.epoch) >= 0) {
      queue_dropped(s, what);
      return;
    }
    q.drop_oldest();
  }
  q.push(v);
}

static void queue_episode_control(KnetSession* s, const KnetMsg& m) {
  const uint8_t S = m.sender;
  switch (m.type) {
    case KNET_MSG_RB_SYNC: {
      const RbSyncEntry v{m.rb_epoch, m.rb_tick, m.rb_v0, m.rb_v1, m.rb_seat, m.rb_kind, m.rb_flags, S};
      // Exact copies still in the queue are skipped. Once an entry has been drained, a later copy
      // is queued as new.
      for (int i = 0; i < s->rb_sync.n; ++i) {
        const RbSyncEntry& e = s->rb_sync.at(i);
        if (e.epoch == v.epoch && e.tick == v.tick && e.v0 == v.v0 && e.v1 == v.v1 &&
            e.seat == v.seat && e.kind == v.kind && e.flags == v.flags && e.sender == S)
          return;
      }
      // Unlike the queues that go through append_by_epoch, a full queue here refuses the new entry
      // and keeps all the old ones.
      if (s->rb_sync.full())
        queue_dropped(s, "RB_SYNC");
      else
        s->rb_sync.push(v);
      break;
    }
    case KNET_MSG_RB_SEAL_ROWS: {
      // Limited before it is used, because it sets how many bytes the memcpy below writes into the
      // fixed rows.
      const uint16_t count = m.rb_row_count > kKnetMaxSealRows ? kKnetMaxSealRows : m.rb_row_count;
      // The rows are not compared: a message with the same header fields and count is taken as a
      // copy, and the first one stands.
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
        // A newer baseline for the same sender, epoch and load tick updates the entry where it
        // stands, so the reader gets the latest values without losing the order. RB_POST does the
        // same by its tip tick.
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
        // One entry per sender is enough, since only the latest tick matters. The signed
        // difference keeps a late, older message from moving it back.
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
      // This queue has no full check: push overwrites the oldest report, and the loss is not
      // counted in queue_drops.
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
      // A HELLO for a different number of slots is ignored, because acknowledgements and digests
      // are laid out by slot count.
      if (m.hello_slots == s->cfg.slot_count) on_hello(s, m);
      break;
    case KNET_MSG_JOIN:
      if (S < s->cfg.slot_count) {
        s->peer_features[S] = m.features;
        s->joined[S] = 1;
        // A JOIN during a running match shows that the guest has not begun, so START is sent to it
        // again.
        if (s->host && s->start_sent && s->state == 3 && occupied(s, S)) {
          send_start(s);
          s->start_hellos = 0;  // and the HELLOs after it again
        }
      }
      break;
    case KNET_MSG_START:
      // Only the host starts a match.
      if (!s->host && s->state != 3) enter_running(s, m.start_tick);
      break;
    case KNET_MSG_INPUTS:
      // After a reset the two sides may differ in generation for a moment; what was sent under
      // another one refers to other inputs with the same tick numbers.
      if (m.generation == s->generation) accept_inputs(s, m);
      break;
    case KNET_MSG_DELAY_CHANGE:
      if (!s->host) on_delay_change(s, m);
      break;
    case KNET_MSG_INPUT_DIGEST:
      // S indexes the digest table, so a sender beyond the slots is stopped here.
      if (m.generation == s->generation && S < s->cfg.slot_count) accept_digest(s, S, m.digest_tick, m.digest);
      break;
    case KNET_MSG_INPUTS_CARRY:
      if (m.generation == s->generation) accept_carry(s, m);
      break;
    case KNET_MSG_LEAVE:
      if (!own) {
        s->peer_left = 1;
        // Any other sender sets peer_left, but only slots 0 to 7 have a bit in the mask.
        if (S < 8) s->left_mask |= 1u << S;
      }
      break;
    case KNET_MSG_NOTE:
      if (!own) {
        s->notes[s->note_w] = Note{m.note_kind, m.note_value, m.note_h0, m.note_h1};
        s->note_w = (s->note_w + 1) % kNoteQueue;
        // When the queue is full the slot just written held the oldest note, so the read position
        // moves on and the count stays.
        if (s->note_n == kNoteQueue)
          s->note_r = (s->note_r + 1) % kNoteQueue;
        else
          s->note_n++;
      }
      break;
    case KNET_MSG_TEXT:
      if (!own) {
        // There is one place for text, so a new one replaces a text not yet taken. The last byte
        // is set to 0 so that strlen in knet_take_text cannot run past the end.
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
      // These three are taken from the target slot alone while one is set; the three types below
      // are accepted from any other sender.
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

}  // namespace knet_session_detail
