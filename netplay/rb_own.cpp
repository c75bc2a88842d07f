// Who owns the ticks after a verified replay: back to live play, a hold at the tip until the
// inputs around it have settled, or a hop of the ownership chain that replays through inputs that
// are already confirmed well beyond the tip. Beside it the reaction of an episode's initiator to a
// peer's NACK (the peer is ahead, or this machine must fall back to an older tick).
//
// IMPORTANT: emulation thread only; the state lives in g_rb (netplay/rb_host.h).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/env_table.h"
#include "net/knet_session.h"
#include "netplay/netplay_match.h"
#include "netplay/rb_episode.h"
#include "netplay/rb_fmv.h"
#include "netplay/rb_host.h"
#include "netplay/rb_promote.h"
#include "netplay/rb_view.h"
#include "netplay/tvo/digest_tracker.h"
#include "netplay/tvo/input_store.h"
#include "netplay/tvo/rb_session.h"
#include "netplay/tvo/snapshot_table.h"

namespace {

using namespace rb_view;

DigestTracker* tracker() { return g_rb.binding.digest_tracker; }
int seats() {
  const int n = g_rb.binding.seat_count_cell ? *g_rb.binding.seat_count_cell : 2;
  return n < 1 ? 1 : n > 8 ? 8 : n;
}
int delay() { return g_rb.binding.input_delay_cell ? *g_rb.binding.input_delay_cell : 2; }
// Seat 1 for seat 0, else seat 0; the own seat in a one-seat match.
int other_seat() {
  if (seats() <= 1) return local_seat();
  return local_seat() == 0 ? 1 : 0;
}
bool has_snap(uint32_t t) { return g_rb.table && snap_table_has(g_rb.table, t); }
// The newest tick at or below t that has a snapshot; 0 when none.
uint32_t snap_at_or_below(uint32_t t) {
  if (!g_rb.table) return 0;
  for (;; --t) {
    if (has_snap(t)) return t;
    if (t == 0 || t < snap_table_lowest_tick(g_rb.table)) return 0;
  }
}

long setting(EnvVar var, long lo, long hi, long fallback) {
  const char* v = env_raw(var);
  if (!v || !*v) return fallback;
  char* end = nullptr;
  const long n = std::strtol(v, &end, 10);
  return end && *end == '\0' && n >= lo && n <= hi ? n : fallback;
}
uint32_t min_ahead() { return uint32_t(setting(EnvVar::PSX_RB_CHAIN_MIN_AHEAD, 1, 64, delay() >= 8 ? delay() - 1 : 6)); }
uint32_t max_hops() { return uint32_t(setting(EnvVar::PSX_RB_CHAIN_MAX_HOPS, 0, 64, rb_media_active() ? 1 : 2)); }
uint32_t max_chain_ticks() { return uint32_t(setting(EnvVar::PSX_RB_CHAIN_MAX_TICKS, 1, 512, rb_media_active() ? 8 : 48)); }

void clear_chain() {
  g_rb.chain_start_tip = g_rb.chain_hops = g_rb.chain_mismatch = g_rb.chain_frontier = 0;
  g_rb.chain_beginning = false;
}
void drop_begin_stash(uint32_t epoch) {
  if (g_rb.begin_stash.valid && g_rb.begin_stash.epoch == epoch) g_rb.begin_stash.valid = false;
}
void send_resolved_copies(uint32_t tick, int copies) {
  const RbWire* w = rb_wire();
  for (int i = 0; i < copies; ++i) w->send_resolved(tick);
}

// A seat's real input at a tick: a received (not predicted) store row, else the wire.
bool real_input(int seat, uint32_t t) {
  InputRecord r{};
  if (InputStore* st = store(); st && input_store_get(st, seat, t, &r) && r.present && !r.predicted) return true;
  return rb_seat_input_word(seat, t) >= 0;
}

}  // namespace

uint32_t rb_input_frontier(uint32_t t) {
  if (t == 0) return 0;
  uint32_t u = t - 1;
  for (uint32_t k = t; k <= t + 127; ++k) {
    for (int seat = 0; seat < seats(); ++seat)
      if (!real_input(seat, k)) return u;
    u = k;
  }
  return u;
}

uint32_t rb_confirmed_ahead() {
  RbSession* s = es();
  if (!s || !open()) return 0;
  const uint32_t sim = session_tick();
  if (sim >= s->target_tick) return 0;
  const uint32_t f = rb_input_frontier(sim + 1);
  const uint32_t ahead = f > sim ? f - sim : 0;
  const uint32_t cap = s->target_tick - sim;
  return ahead < cap ? ahead : cap;
}

// ---- the decision ---------------------------------------------------------------------------------

void rb_go_live(uint32_t tip, uint32_t frontier, const char* reason, bool arm) {
  RbSession* s = es();
  rb_line("rb ownership Live tip=%u frontier=%u (%s) \xE2\x80\x94 no TipHold", tip, frontier, reason);
  rb_heal_settle(tip);
  if (s) drop_begin_stash(s->epoch);
  clear_chain();
  if (phase() == kRbTipHold) {
    rb_commit();
  } else if (open()) {
    rb_tip_hold_enter(tip);
    if (phase() == kRbTipHold) rb_commit();
  } else {
    ++g_rb.commit_count;
    g_rb.agreed_tick = g_rb.agreed_low = tip;
    g_rb.agreed_valid = true;
    if (tracker()) digest_tracker_reset_to(tracker(), tip);
    rb_resolved_raise(tip);
    rb_arm_cushion();
  }
  if (!arm) return;
  const uint32_t ticks = uint32_t(setting(EnvVar::PSX_RB_CHAIN_SUPPRESS_TICKS, 0, 256, 48));
  const uint32_t ms = uint32_t(setting(EnvVar::PSX_RB_CHAIN_SUPPRESS_MS, 0, 5000, 800));
  g_rb.chain_suppress_tick = ticks ? tip + ticks : 0;
  if (ms) {
    const uint64_t until = rb_now_ms() + ms;
    g_rb.chain_suppress_ms = until ? until : 1;
  } else {
    g_rb.chain_suppress_ms = 0;
  }
  rb_line("rb ownership chain suppress until tip=%u +%ums (from tip=%u)", g_rb.chain_suppress_tick, ms, tip);
}

void rb_tip_hold_enter(uint32_t tip) {
  RbSession* s = es();
  clear_chain();
  if (!s || !tvo_engine_hold_tip(s)) return;
  rb_arm_cushion();
  g_rb.agreed_low = g_rb.base_agreed_tick;
  g_rb.agreed_tick = tip;
  g_rb.agreed_valid = true;
  if (tracker()) digest_tracker_reset_to(tracker(), tip);
  tvo_engine_raise_frontier(s, tip);
  const uint64_t now = rb_now_ms();
  const uint32_t sim = session_tick();
  if (net()) {
    send_resolved_copies(tip, 8);
    if (g_rb.post_sent)
      for (int i = 0; i < 8; ++i)
        rb_wire()->send_post(s->epoch, g_rb.post_tip ? g_rb.post_tip : tip, g_rb.post_core, g_rb.post_av, 1);
    if (tip > g_rb.resolved_sent_tick) g_rb.resolved_sent_tick = tip;
    g_rb.resolved_sent_ms = now;
  }
  g_rb.tip_hold_until = (net() && sim > tip ? sim : tip) + tvo_engine_max_span(s);
  g_rb.settle_wait_ms = 0;
  g_rb.tip_hold_pending = false;
  g_rb.coalesce_n = 0;
  g_rb.deferred_ext_tick = 0;
  g_rb.deferred_ext = false;
  g_rb.deferred_first_bad = 0;
  g_rb.tip_hold_since_ms = now ? now : 1;
  g_rb.armed = false;
  if (g_rb.pin_valid && g_rb.pin_tick == tip) {
    if (tip > g_rb.snap_high) g_rb.snap_high = tip;
    rb_line("rb tip-hold keep verify pin tip=%u bytes=%zu", tip, g_rb.pin_size);
  } else if (!rb_bound_cpu() || !rb_pin_from_cpu(tip)) {
    rb_line("rb tip-hold pin FAILED tip=%u \xE2\x80\x94 flush may SNAP-STALE", tip);
  }
  if (g_rb.post_sent && g_rb.post_rtt_ms < 4 && g_rb.post_sent_ms && now >= g_rb.post_sent_ms) {
    const uint64_t sample = now - g_rb.post_sent_ms;
    if (sample >= 4 && sample <= 2000) g_rb.post_rtt_ms = uint32_t(sample);
  }
  seat_table_init(&g_rb.post_table, rb_remote_mask(), s->epoch);
  g_rb.post_sent = g_rb.post_all = false;
  g_rb.post_sent_ms = 0;
  rb_line("rb tip-hold through=%u until=%u invent_slack=%u", tip, g_rb.tip_hold_until, tvo_engine_target_lead(s));
}

namespace {

void chain_hop(uint32_t tip, uint32_t frontier) {
  RbSession* s = es();
  const uint32_t epoch = s->epoch;
  const uint32_t load = s->load_tick;
  const bool ran = g_rb.chain_start_tip != 0;
  const uint32_t start = ran ? g_rb.chain_start_tip : tip;
  const uint32_t hops = g_rb.chain_hops;
  // The pin of the verified tip stays: the hop's replay loads it without a new snapshot.
  const bool kept = g_rb.pin_valid && g_rb.pin_tick == tip;
  if (kept) rb_line("rb ownership chain keep verify pin tip=%u bytes=%zu", tip, g_rb.pin_size);
  rb_commit_keep_pin();  // counts the commit, RESOLVED and COMMIT (three copies), session Idle
  g_rb.agreed_low = load < tip ? load : tip;
  g_rb.agreed_tick = tip;
  g_rb.agreed_valid = true;
  bool pinned = kept;
  if (!kept) {
    rb_pin_release();
    pinned = rb_bound_cpu() && rb_pin_from_cpu(tip);
    if (!pinned) rb_line("rb ownership chain tip=%u \xE2\x80\x94 CPU pin FAILED (skip-snap disabled)", tip);
  }
  g_rb.skip_snap_pin = pinned;
  g_rb.chain_start_tip = start;
  g_rb.chain_hops = hops + 1;
  (void)epoch;
  if (local_seat() != 0) {
    rb_line("rb ownership chain tip=%u frontier=%u \xE2\x80\x94 wait FOLLOW (slot %d; skip-snap pin=%d hop=%u)", tip,
         frontier, local_seat(), pinned ? 1 : 0, g_rb.chain_hops);
    rb_begin_unstash();
    return;
  }
  const uint32_t mismatch = tip + 1 < frontier ? tip + 1 : frontier;
  g_rb.chain_frontier = frontier;
  g_rb.chain_beginning = true;
  rb_line("rb ownership chain tip=%u frontier=%u mismatch=%u (Replay owns catch-up \xE2\x80\x94 no TipHold; skip-snap "
       "pin=%d hop=%u)",
       tip, frontier, mismatch, pinned ? 1 : 0, g_rb.chain_hops);
  if (!rb_begin(mismatch, other_seat())) {
    rb_line("rb ownership chain FAILED tip=%u frontier=%u \xE2\x80\x94 tip-hold", tip, frontier);
    g_rb.skip_snap_pin = false;
    clear_chain();
    rb_tip_hold_enter(tip);
  }
  g_rb.chain_beginning = false;
  g_rb.chain_frontier = 0;
}

}  // namespace

void rb_ownership_final(uint32_t tip) {
  RbSession* s = es();
  if (!s) return;
  const uint32_t frontier = rb_input_frontier(tip + 1);
  if (g_rb.heal_pending) {
    rb_line("rb post-FMV heal KF tip=%u frontier=%u \xE2\x86\x92 Live (no ownership chain)", tip, frontier);
    rb_go_live(tip, frontier, "post-FMV heal KF", true);
    return;
  }
  if (g_rb.peer_ahead_light) {
    rb_line("rb peer-ahead light tip=%u frontier=%u \xE2\x86\x92 Live (no ownership chain)", tip, frontier);
    g_rb.peer_ahead_light = false;
    rb_go_live(tip, frontier, "peer-ahead light", true);
    return;
  }
  const uint32_t ahead = min_ahead();
  if (tip + ahead >= frontier) {
    if (tip < frontier) {
      rb_line("rb ownership final tip=%u frontier=%u min_ahead=%u \xE2\x86\x92 Live (confirmed ahead)", tip, frontier,
           ahead);
      rb_go_live(tip, frontier, "final confirmed ahead", true);
      return;
    }
    rb_line("rb ownership final tip=%u frontier=%u min_ahead=%u \xE2\x86\x92 tip-hold", tip, frontier, ahead);
    clear_chain();
    drop_begin_stash(s->epoch);
    rb_tip_hold_enter(tip);
    return;
  }
  // Confirmed input reaches well beyond the tip: a chain hop, unless suppressed or over budget.
  bool suppressed = false;
  if (g_rb.chain_suppress_tick) {
    if (tip < g_rb.chain_suppress_tick) suppressed = true;
    else g_rb.chain_suppress_tick = 0;
  }
  if (g_rb.chain_suppress_ms) {
    if (rb_now_ms() < g_rb.chain_suppress_ms) suppressed = true;
    else g_rb.chain_suppress_ms = 0;
  }
  if (suppressed) {
    rb_line("rb ownership chain SUPPRESS tip=%u frontier=%u min_ahead=%u (until_tip=%u) \xE2\x86\x92 Live", tip, frontier,
         ahead, g_rb.chain_suppress_tick);
    rb_go_live(tip, frontier, "chain suppress", false);
    return;
  }
  const uint32_t hops = max_hops(), ticks = max_chain_ticks();
  const bool ran = g_rb.chain_start_tip != 0;
  const uint32_t span = ran && tip > g_rb.chain_start_tip ? tip - g_rb.chain_start_tip : 0;
  if ((hops && g_rb.chain_hops >= hops) || (ran && span >= ticks)) {
    rb_line("rb ownership chain BUDGET tip=%u frontier=%u hops=%u span=%u (max_hops=%u max_ticks=%u) \xE2\x86\x92 Live",
         tip, frontier, g_rb.chain_hops, span, hops, ticks);
    rb_go_live(tip, frontier, "chain budget", true);
    return;
  }
  chain_hop(tip, frontier);
}

// ---- the hold -------------------------------------------------------------------------------------

namespace {

uint32_t settle_ms(uint32_t max_span) {
  if (max_span < 6) return 100;
  if (max_span > 9) return 150;
  return max_span * 1000 / 60;
}

// The hold ends: an extension kept during it is replayed now, else the hold commits.
void hold_commit() {
  if (phase() == kRbTipHold && !rb_deferred_rereplay_flush()) rb_commit();
}

void cap_commit(const char* label, uint32_t cap, uint32_t through, bool held, bool pending, bool held_local,
                bool held_remote, uint32_t rt, uint32_t sim) {
  rb_line("rb tip-hold %s CAP %u \xE2\x80\x94 commit through=%u held=%d pending=%d held_local=%d held_remote=%d "
       "remote_tip=%u sim=%u",
       label, cap, through, held ? 1 : 0, pending ? 1 : 0, held_local ? 1 : 0, held_remote ? 1 : 0, rt, sim);
  hold_commit();
}

// The peers' highest received input tick.
uint32_t remote_tip() {
  const RbWire* w = rb_wire();
  uint32_t best = 0;
  const uint32_t mask = rb_remote_mask();
  for (int seat = 0; seat < 8; ++seat) {
    uint32_t r = 0;
    if ((mask >> seat & 1) && w->remote_tip && w->remote_tip(seat, &r) && r > best) best = r;
  }
  return best;
}

// The last admission of a live tick stopped at the hold's gate (the stall reason it left says
// so; an admitted tick clears it).
bool hold_gate_blocks() {
  const char* why = rb_stall_reason();
  return why && (!std::strcmp(why, "tip_hold_buttons") || !std::strcmp(why, "tip_hold_remote"));
}

bool remote_held(uint32_t through) {
  const uint32_t mask = rb_remote_mask();
  for (int seat = 0; seat < 8; ++seat) {
    if (!(mask >> seat & 1)) continue;
    InputRecord r{};
    int word = -1;
    if (InputStore* st = store(); st && input_store_get(st, seat, through, &r) && r.present) word = r.buttons;
    else word = rb_seat_input_word(seat, through);
    if (word >= 0 && word != 0xFFFF) return true;
  }
  return false;
}

}  // namespace

void rb_tip_hold_step() {
  RbSession* s = es();
  if (!s || phase() != kRbTipHold) return;
  const uint32_t through = s->target_tick, sim = session_tick();
  const uint64_t now = rb_now_ms();
  const uint64_t since = g_rb.tip_hold_since_ms;
  const uint32_t E = since && now >= since ? uint32_t(now - since) : 0;
  uint16_t live = 0xFFFF;
  const RbWire* w = rb_wire();
  const bool live_ok = w->live_buttons ? w->live_buttons(&live) : netplay_live_buttons(&live);
  const bool held_local = live_ok && live != 0xFFFF;
  const bool held_remote = remote_held(through);
  const bool held = held_local || held_remote;
  const bool changed = rb_held_input_changed(through);
  if (!held && !changed) g_rb.tip_hold_pending = false;
  const bool pending = changed || g_rb.tip_hold_pending;
  const uint32_t rt = remote_tip();
  const bool ahead = rt > through, far = rt > through + 24, near = rt < through + 8;
  const auto commit = [&](const char* label, uint32_t cap) {
    cap_commit(label, cap, through, held, pending, held_local, held_remote, rt, sim);
  };
  // Live play past the tip and the lead waits for every pad there to be known and quiet (the
  // admission's hold gate). With the peers' inputs already past the tip nothing is left to settle:
  // a button held there would only freeze the match until a cap ends the hold, so it ends now.
  if (since && ahead && hold_gate_blocks()) {
    rb_line("rb tip-hold GATE commit through=%u elapsed=%u ms held_local=%d held_remote=%d remote_tip=%u sim=%u "
            "(live play waits at the hold)",
            through, E, held_local ? 1 : 0, held_remote ? 1 : 0, rt, sim);
    hold_commit();
    return;
  }
  bool settle = since == 0;
  if (!settle && !changed && !pending && !ahead && !held) {
    if (g_rb.coalesce_n > 1 && E > 99) {
      rb_line("rb tip-hold THRASH CAP %u ms (coalesce_n=%u) \xE2\x80\x94 commit through=%u", 100u, g_rb.coalesce_n,
           through);
      hold_commit();
      return;
    }
    if (E <= 99) settle = true;
  }
  if (!settle && E <= 249) settle = true;
  if (!settle) {
    const uint32_t a = ahead && !near ? 400 : held_local ? 2000 : held_remote ? 500 : 2000;
    const auto defer = [&]() {
      if (g_rb.last_safety_through != through) {
        g_rb.last_safety_through = through;
        rb_line("rb tip-hold SAFETY deferred (digital held) through=%u elapsed=%u ms held_local=%d held_remote=%d "
             "remote_tip=%u",
             through, E, held_local ? 1 : 0, held_remote ? 1 : 0, rt);
      }
      g_rb.settle_wait_ms = 0;
    };
    if (!ahead) {
      if (!held) return commit(E >= 2000 ? "ABSOLUTE" : "SAFETY", E >= 2000 ? 2000 : 250);
      if (held_local) return E >= 2000 ? commit("ABSOLUTE", 2000) : defer();
      return E >= 500 ? commit("REMOTE-HELD", 500) : defer();
    }
    if (!far) {
      if (E <= 399) {
        if (g_rb.last_defer_through != through) {
          g_rb.last_defer_through = through;
          if (g_rb.deferred_ext_tick)
            rb_line("rb tip-hold DEFER-PEER wait through=%u elapsed=%u ms remote_tip=%u \xE2\x80\x94 flush after %u ms "
                 "coalesce",
                 through, E, rt, 400u);
          else
            rb_line("rb tip-hold DEFER-PEER wait through=%u elapsed=%u ms remote_tip=%u \xE2\x80\x94 flush after %u ms "
                 "(bare peer-ahead; no ABSOLUTE 2000)",
                 through, E, rt, 400u);
        }
        settle = true;
      } else if (E >= 2000) {
        // With the peers' inputs already past the tip a held button keeps no hold beyond 400 ms:
        // the match cannot play past its prediction window meanwhile, so a longer hold freezes it.
        return a == 2000 ? commit("ABSOLUTE", 2000) : commit(near ? "REMOTE-HELD" : "PEER-AHEAD", a);
      } else {
        return commit("DEFER-PEER", 400);
      }
    } else if (E <= 399) {
      if (!g_rb.deferred_ext_tick) return commit("RACE", 24);
      if (g_rb.last_race_through != through) {
        g_rb.last_race_through = through;
        rb_line("rb tip-hold RACE deferred (rereplay pending) through=%u elapsed=%u ms remote_tip=%u \xE2\x80\x94 wait "
             "coalesce (cap %u ms)",
             through, E, rt, 400u);
      }
      settle = true;
    } else {
      return E >= 2000 ? commit("PEER-AHEAD", 400) : commit("DEFER-PEER", 400);
    }
  }
  // The settle rules.
  if (g_rb.tip_hold_until && g_rb.tip_hold_until < sim && !held && !ahead) {
    hold_commit();
    return;
  }
  if (sim < through + tvo_engine_target_lead(s) || held || ahead || pending) {
    g_rb.settle_wait_ms = 0;
    return;
  }
  const uint32_t span = tvo_engine_max_span(s);
  if (!g_rb.settle_wait_ms) g_rb.settle_wait_ms = now ? now : 1;
  if (span && now >= g_rb.settle_wait_ms && now - g_rb.settle_wait_ms >= settle_ms(span)) hold_commit();
}

namespace {

// The peer can end the episode first (its commit reaches us while we hold the tip): a heal by
// keyframe is settled then just as on our own way to Live, or it would stay pending into the
// next episode.
void settle_heal_at_peer_commit(uint32_t tip) {
  if (!g_rb.heal_pending) return;
  rb_line("rb post-FMV heal KF tip=%u frontier=%u \xE2\x86\x92 Live (peer commit)", tip, rb_input_frontier(tip + 1));
  rb_heal_settle(tip);
}

}  // namespace

bool rb_on_peer_commit() {
  RbSession* s = es();
  const uint32_t ph = phase();
  if (!s || (ph != kRbReplay && ph != kRbVerify && ph != kRbTipHold)) return false;
  if (g_rb.peer_commit_epoch != s->epoch || g_rb.peer_commit_tick == 0) return false;
  const uint32_t t = g_rb.peer_commit_tick, target = s->target_tick, from = g_rb.rereplay_from;
  if (ph == kRbTipHold && !from) {
    if (t < target) return false;
    rb_line("rb tip-hold peer COMMIT epoch=%u tick=%u \xE2\x80\x94 finalize (peer left episode)", s->epoch, t);
    settle_heal_at_peer_commit(target);
    rb_commit();
    return true;
  }
  if (!from || t > target) return false;
  if (ph == kRbVerify && (!g_rb.post_sent || t >= g_rb.post_tip)) return false;
  if (ph != kRbTipHold && !((t < target && from < t) || from == t)) return false;
  // The snapshot to fall back to: the committed tick, the pin, or the newest stored one below it.
  uint32_t snap = 0;
  if (has_snap(t)) snap = t;
  else if (g_rb.pin_valid && g_rb.pin_tick >= 1 && g_rb.pin_tick <= t) snap = g_rb.pin_tick;
  else snap = snap_at_or_below(t);
  if (!snap) return false;
  if (snap != t) rb_line("rb tip-extend abandon snap fallback commit=%u \xE2\x86\x92 snap=%u", t, snap);
  if (ph == kRbTipHold) {
    rb_line("rb tip-extend ABANDON (TipHold) \xE2\x80\x94 peer COMMIT epoch=%u tick=%u (extend_from=%u tip=%u) \xE2\x80\x94 "
         "finalize",
         s->epoch, t, from, target);
    g_rb.deferred_ext_tick = snap;
    g_rb.tip_hold_pending = false;
    settle_heal_at_peer_commit(target);
    rb_commit();
    return true;
  }
  rb_line("rb tip-extend ABANDON \xE2\x80\x94 peer COMMIT epoch=%u tick=%u (extend_from=%u post_target=%u) \xE2\x80\x94 commit "
       "there",
       s->epoch, t, from, target);
  g_rb.agreed_tick = g_rb.agreed_low = snap;
  g_rb.agreed_valid = true;
  if (tracker()) digest_tracker_reset_to(tracker(), snap);
  rb_resolved_raise(snap);
  g_rb.abort_realign_tick = snap;
  g_rb.cooldown_streak = 0;
  g_rb.abort_class = 0;
  const char* why = "tip-extend abandon (peer committed below extension)";
  rb_episode_abort(why);
  rb_realign_queue(snap, why);
  rb_cooldown(0, "tip-extend abandon");
  rb_line("rb glue fork-recovery restart (tip-extend abandon)");
  return true;
}

void rb_refetch_seat_rows(int seat, uint32_t first, uint32_t last) {
  InputStore* st = store();
  if (!st || seat < 0 || seat > 7 || last < first) return;
  const RbWire* w = rb_wire();
  for (uint32_t t = first;; ++t) {
    KnetInputRecord rec{};
    const uint32_t wt = rb_wire_tick_for(t);
    bool got = false;
    if (seat == local_seat()) got = net() && knet_session_input(net(), seat, wt, &rec) > 0;
    else got = w->remote_input && w->remote_input(seat, wt, &rec);
    if (got && rec.valid) {
      const PadRecord pad = netplay_decode_input(&rec);
      InputRecord r{};
      input_record_from_pad(&pad, t, false, &r);
      r.tick = t;
      input_store_put_received(st, seat, &r);
    }
    if (t == last) break;
  }
}

// Only the episode's initiator raises the target: its BEGIN carries the new target, which the
// followers take as an extension (a follower raising on its own would post at another tip).
void rb_ownership_extend() {
  RbSession* s = es();
  if (!s || phase() != kRbReplay || s->following) return;
  // The follower of a light episode with one peer replays without waiting for this machine's
  // baseline: it has posted the episode's tip by now, and a longer episode would cost it a
  // replay and a post more (a round trip). The ticks past the tip play live on the same inputs.
  if (rb_light_with_one_peer(s)) return;
  const uint32_t sim = session_tick();
  const uint32_t target = s->target_tick;
  const uint32_t frontier = rb_input_frontier(sim + 1);
  if ((sim > target ? sim : target) >= frontier) return;
  uint32_t want = frontier < s->window_base + 23 ? frontier : s->window_base + 23;
  if (g_rb.chain_mismatch && g_rb.chain_mismatch < want) want = g_rb.chain_mismatch;
  if (target >= want) return;
  // Every remote seat's confirmed input, then the own seat's (two seats: the other seat).
  const uint32_t remote = rb_remote_mask();
  for (int q = 0; q < seats(); ++q)
    if (q != local_seat() && (remote >> q & 1)) rb_refetch_seat_rows(q, target + 1, want);
  if (other_seat() != local_seat()) rb_refetch_seat_rows(local_seat(), target + 1, want);
  if (!tvo_engine_window_accepts(s, want) || !tvo_engine_extend(s, want)) {
    rb_line("rb ownership extend blocked sim=%u target=%u want=%u frontier=%u (chunk Verify will chain)", sim, target,
            want, frontier);
    return;
  }
  rb_line("rb ownership extend sim=%u target %u\xE2\x86\x92%u frontier=%u", sim, target, want, frontier);
  for (int q = 0; q < seats(); ++q) tvo_engine_refetch(s, q, target + 1, want);
  const RbWire* w = rb_wire();
  w->send_sync(s->epoch, s->mismatch_tick, s->load_tick, want, uint8_t(s->edge_seat < 0 ? 0 : s->edge_seat), kRbBegin,
               uint8_t(s->episode_flags & kRbFlagLight));
  rb_seal_export();
}

// ---- the NACK reaction ----------------------------------------------------------------------------

void rb_on_peer_nack(int sender, uint32_t L, uint32_t F) {
  RbSession* s = es();
  if (!s || !open()) return;
  const uint32_t live = session_tick();
  const bool applied = g_rb.local_applied;
  char reason[96];
  const auto cooldown_live = [&](uint32_t n) {
    if (!n) return rb_cooldown(0, reason);
    // From the live tick, never shortening a longer cooldown.
    const uint32_t until = live + n;
    if (g_rb.cooldown_until < until) g_rb.cooldown_until = until;
    g_rb.cooldown_active = true;
    rb_line("rb rewind cooldown until sim=%u (%s)", g_rb.cooldown_until, reason);
  };
  // 1. The peer is already past the refused load: follow it. A frontier equal to the load is not
  // past it: the peer stands there and still cannot load it (it has no snapshot of it), so a
  // reopen there is refused again and again; that case demotes to an older snapshot instead.
  // Following the peer means reopening at its frontier: without a snapshot of that tick here the
  // reopen is refused, while every older load stays below the floor. Such a NACK demotes instead,
  // with a realign tick in the ABORT that takes the peer back too (never a keep-live).
  const bool frontier_loadable = g_rb.table && has_snap(F);
  if (L && F > L && !frontier_loadable)
    rb_line("rb NACK peer frontier=%u has no snapshot here \xE2\x80\x94 demote (load=%u)", F, L);
  if (L && F > L && frontier_loadable) {
    // The floor is raised after this machine's own realign below (only this machine goes back: the
    // peer stays past the floor, which a realign would otherwise drop).
    const auto raise_floor = [&] {
      if (g_rb.nack_floor >= L) return;
      g_rb.nack_floor = L;
      rb_line("rb peer NACK floor=%u (peer frontier=%u ahead \xE2\x80\x94 zombie/evicted)", L, F);
    };
    rb_on_resolved(sender, F);
    if (!g_rb.agreed_valid || g_rb.agreed_tick < F) {
      g_rb.agreed_tick = g_rb.agreed_low = F;
      g_rb.agreed_valid = true;
    }
    rb_resolved_raise(F);
    std::snprintf(reason, sizeof reason, "peer follow NACK load=%u (peer tip=%u ahead)", L, F);
    g_rb.abort_class = 1;
    g_rb.abort_realign_tick = 0;
    rb_episode_abort(reason);
    if (applied) {
      if (const uint32_t t = g_rb.table ? snap_at_or_below(F) : 0) {
        rb_line("rb NACK peer-ahead realign load=%u \xE2\x86\x92 %u (frontier=%u)", L, t, F);
        rb_realign_queue(t, reason);
      }
    } else {
      rb_line("rb NACK keep-live peer-ahead load=%u frontier=%u live=%u (no rewind)", L, F, live);
    }
    raise_floor();
    rb_cooldown(0, reason);
    netplay_fork_reset();
    g_rb.peer_ahead_tick = F;
    const uint32_t mismatch = live > F + 1 ? live : F + 1;
    rb_line("rb peer-ahead light reopen mismatch=%u load=%u depth\xE2\x89\xA4%u", mismatch, F, 4u);
    if (!rb_begin(mismatch, other_seat())) {
      g_rb.peer_ahead_tick = 0;
      g_rb.peer_ahead_light = false;
      rb_line("rb peer-ahead light reopen deferred (begin refused)");
    }
    return;
  }
  // 2. The demote tick.
  uint32_t D = 0;
  if (L) D = F && F <= L - 1 ? F : L - 1;
  std::snprintf(reason, sizeof reason, "peer follow NACK load=%u", L);
  if (g_rb.table && D) {
    if (const uint32_t t = snap_at_or_below(D)) D = t;
  }
  // 3. Deep keep-live: this machine never loaded and is far past the demote tick.
  if (!applied && L < live && D && D < live && live - D > 8 && !(F > L)) {
    uint32_t soft = L ? L - 1 : 0;
    if (g_rb.table && soft) {
      if (const uint32_t t = snap_at_or_below(soft)) soft = t;
    }
    if (g_rb.agreed_valid && g_rb.agreed_tick >= L) g_rb.agreed_tick = g_rb.agreed_low = soft;
    if (F) {
      if (g_rb.peer_resolved == 0 || g_rb.peer_resolved > F) g_rb.peer_resolved = F;
      for (uint32_t& r : g_rb.peer_resolved_seat)
        if (r > F) r = F;
      g_rb.resolved_stall_forced = false;
      g_rb.resolved_stall_since_ms = 0;
      g_rb.peer_gate = true;
      tvo_engine_lower_frontier(s, F);
    }
    if (g_rb.pin_valid && g_rb.pin_tick >= L) rb_pin_release();
    g_rb.base_agreed = false;
    g_rb.abort_class = 1;
    g_rb.abort_realign_tick = 0;
    rb_episode_abort(reason);
    rb_line("rb NACK keep-live deep frontier=%u soft_agreed=%u live=%u load=%u (no demote Live; sticky peer gate)", F,
         soft, live, L);
    rb_cooldown(0, reason);
    return;
  }
  // 4. Demote.
  if (g_rb.agreed_valid && g_rb.agreed_tick >= L) g_rb.agreed_tick = g_rb.agreed_low = D;
  tvo_engine_lower_frontier(s, D);
  if (tracker()) digest_tracker_reset_to(tracker(), D);
  if (g_rb.pin_valid && g_rb.pin_tick >= L) rb_pin_release();
  g_rb.base_agreed = false;
  bool hole = false;
  uint32_t S = 0, E = 0;
  const bool snap_d = D && has_snap(D);
  if (snap_d && (applied || L < live) && net() && D < live && seats() > 1) {
    const RbWire* w = rb_wire();
    bool in_hole = false;
    uint32_t first = 0;
    for (uint32_t i = D + 1; i <= live; ++i) {
      KnetInputRecord rec{};
      const bool got = w->remote_input && w->remote_input(other_seat(), rb_wire_tick_for(i), &rec) && rec.valid;
      if (!got && !in_hole) {
        in_hole = true;
        first = i;
      } else if (got && in_hole) {
        in_hole = false;
        hole = true;
        S = first;
        E = i - 1;
      }
    }
    if (hole) rb_line("rb wire hole %u..%u after demote=%u \xE2\x80\x94 realign there would stall", S, E, D);
  }
  const auto keep_live = [&](uint32_t wire) {
    rb_line("rb NACK keep-live demote=%u realign_wire=%u live=%u (snap never applied \xE2\x80\x94 no local rewind)", D,
         wire, live);
  };
  const auto realign_line = [&](uint32_t r) {
    rb_line("rb NACK realign (%s) demote=%u realign=%u live_was=%u load=%u",
         applied ? "snap was applied" : "live past refused load", D, r, live, L);
  };
  const auto outcome = [&](uint32_t cls, uint32_t sent, bool guard) {
    if (guard) rb_line("rb NACK hole-guard realign_to=%u (demote=%u hole_end=%u)", sent, D, E);
    g_rb.abort_class = cls;
    g_rb.abort_realign_tick = sent;
    rb_episode_abort(reason);
  };
  if (!snap_d) {
    outcome(1, 0, false);
    keep_live(0);
    cooldown_live(24);
  } else if (!applied && L >= live) {
    outcome(0, D, false);
    keep_live(D);
    cooldown_live(0);
  } else if (!hole) {
    outcome(0, D, false);
    realign_line(D);
    rb_realign_queue(D, reason);
    cooldown_live(0);
  } else {
    const uint32_t N = g_rb.table ? snap_table_highest_tick(g_rb.table) : 0;
    if (N < E && N == 0) {
      outcome(1, 0, true);
      keep_live(0);
      cooldown_live(24);
      return;
    }
    uint32_t T = N;
    if (N >= E) {
      for (uint32_t t = E ? E : 1; t <= N; ++t)
        if (has_snap(t)) {
          T = t;
          break;
        }
    }
    outcome(0, T, true);
    realign_line(T);
    rb_realign_queue(T, reason);
    cooldown_live(0);
  }
}
