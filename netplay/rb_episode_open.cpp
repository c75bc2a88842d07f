// Rollback episodes, opening and joining: the load tick a begin chooses (and the begins it refuses
// or defers), the begin itself, the NACK of a follower that cannot follow, following a peer's
// begin, and the stashed begin taken up once an episode can open.
#include "netplay/rb_episode.h"

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "clock/sched.h"
#include "core/cpu_context.h"
#include "core/run_loop.h"
#include "net/knet_session.h"
#include "netplay/netplay_match.h"
#include "netplay/rb_digest.h"
#include "netplay/rb_fmv.h"
#include "netplay/rb_host.h"
#include "netplay/rb_view.h"
#include "netplay/tvo/digest_tracker.h"
#include "netplay/tvo/input_record.h"
#include "netplay/tvo/input_store.h"
#include "netplay/tvo/rb_session.h"
#include "netplay/tvo/snapshot_table.h"
#include "netplay/rb_episode_internal.h"

// ---- opening and joining --------------------------------------------------------------------------

namespace {

// The load tick of a new episode at `mismatch` (Part of the begin); 0 when refused or deferred.
// The peer's frontier of a peer-ahead reopen as the load tick.
// Only a tick with a snapshot: an episode's load is served from the table, and a reopen at an agreed
// tick without one failed its load and left that tick agreed with nothing to load it from.
bool peer_ahead_load_ok(uint32_t mismatch) {
  const uint32_t d = g_rb.peer_ahead_tick;
  return d && d < mismatch && (!g_rb.nack_floor || d > g_rb.nack_floor) && has_snap(d);
}

bool decide_load(uint32_t mismatch, int seat, uint32_t* load_out) {
  uint32_t load = 0;
  bool found = false;
  if (g_rb.fork_cap) {
    const uint32_t cap = g_rb.fork_cap;
    if (choose_load(mismatch < cap ? mismatch : cap, &load)) {
      if (load >= cap) {
        if (g_rb.log_refuse_cap != cap) {
          g_rb.log_refuse_cap = cap;
          rb_line("rb choose_load refuse load=%u \xE2\x89\xA5 fork cap %u (no provably-safe snap below the mismatched "
               "baseline)",
               load, cap);
        }
      } else if (g_rb.nack_floor && load <= g_rb.nack_floor) {
        if (g_rb.log_refuse_floor != load) {
          g_rb.log_refuse_floor = load;
          rb_line("rb choose_load refuse load=%u \xE2\x89\xA4 peer NACK floor %u (fork cap %u \xE2\x80\x94 no "
               "mutually-loadable snap)",
               load, g_rb.nack_floor, cap);
        }
      } else {
        if (g_rb.log_bisect != load) {
          g_rb.log_bisect = load;
          rb_line("rb choose_load bisect load=%u (< fork cap %u)", load, cap);
        }
        found = true;
      }
    }
  } else if (choose_load(mismatch, &load)) {
    if (g_rb.nack_floor && load <= g_rb.nack_floor) {
      if (g_rb.log_refuse_floor != load) {
        g_rb.log_refuse_floor = load;
        rb_line("rb choose_load refuse load=%u \xE2\x89\xA4 peer NACK floor %u", load, g_rb.nack_floor);
      }
    } else {
      found = true;
    }
  }
  // A peer-ahead reopen loads at the peer's frontier even when no older load qualifies.
  if (!found && peer_ahead_load_ok(mismatch)) {
    load = g_rb.peer_ahead_tick;
    found = true;
  }
  if (!found) {
    if (g_rb.begin_refused_mismatch == int32_t(mismatch)) {
      ++g_rb.begin_refused_repeats;
    } else {
      if (g_rb.begin_refused_repeats)
        rb_line("rb begin REFUSED (+%u similar for mismatch=%u)", g_rb.begin_refused_repeats,
             uint32_t(g_rb.begin_refused_mismatch));
      g_rb.begin_refused_mismatch = int32_t(mismatch);
      g_rb.begin_refused_repeats = 0;
      rb_line("rb begin REFUSED mismatch=%u slot=%d \xE2\x80\x94 no confirmed snap (ring count=%u oldest=%u newest=%u "
           "hc=%u agreed=%u)",
           mismatch, seat, snap_table_count(table()), oldest(), newest(), hc(), g_rb.agreed_tick);
    }
    return false;
  }
  // Zombie-load raise.
  if (g_rb.peer_resolved && load < g_rb.peer_resolved && g_rb.peer_resolved < mismatch) {
    uint32_t i = mismatch - 1 < g_rb.peer_resolved ? mismatch - 1 : g_rb.peer_resolved;
    for (;; --i) {
      if (i <= g_rb.nack_floor && g_rb.nack_floor) break;
      if (has_snap(i)) {
        if (load < i) {
          rb_line("rb begin raise load %u\xE2\x86\x92%u (peer_resolved=%u \xE2\x80\x94 avoid zombie load)", load, i,
               g_rb.peer_resolved);
          load = i;
        }
        break;
      }
      if (i == 0 || i <= load) break;
    }
  }
  // Peer-ahead force.
  const uint32_t d = g_rb.peer_ahead_tick;
  if (peer_ahead_load_ok(mismatch)) {
    rb_line("rb begin peer-ahead force load %u\xE2\x86\x92%u", load, d);
    load = d;
  }
  // Deferrals.
  const uint32_t sim = session_tick();
  const uint32_t frontier = tvo_engine_frontier(es());
  if (holdoff() && frontier && frontier < load && !confirmed_since_commit(load)) {
    if (g_rb.log_defer_tick != sim) {
      g_rb.log_defer_tick = sim;
      rb_line("rb begin DEFER mismatch=%u load=%u frontier=%u \xE2\x80\x94 tip-hold agreed holdoff", mismatch, load,
           frontier);
    }
    return false;
  }
  if (rb_peer_resolved_stall(load) && hc() < load) {
    if (g_rb.log_defer_tick != sim) {
      g_rb.log_defer_tick = sim;
      rb_line("rb begin DEFER mismatch=%u load=%u frontier=%u hc_floor=%u \xE2\x80\x94 peer RESOLVED", mismatch, load,
           g_rb.peer_resolved, hc());
    }
    return false;
  }
  *load_out = load;
  return true;
}

// The media refusals of a begin, each logged once per session tick.
bool fmv_refused(uint32_t mismatch) {
  const uint32_t sim = session_tick();
  const bool kf = rb_media_kf_enabled();
  if (!g_rb.chain_beginning && rb_fmv_lockstep_holds() &&
      !(kf && (g_rb.media_kf_mode || g_rb.heal_requested || g_rb.heal_pending || g_rb.platform_keep))) {
    if (g_rb.log_defer_tick != sim) {
      g_rb.log_defer_tick = sim;
      rb_line("rb begin REFUSED mismatch=%u \xE2\x80\x94 FMV lockstep (no tip episode; admit waits for wire)%s", mismatch,
              g_rb.fmv_desync_hold ? " [DESYNC hold]" : "");
    }
    return true;
  }
  if (!kf && rb_fmv_guard(mismatch)) {
    if (g_rb.log_defer_tick != sim) {
      g_rb.log_defer_tick = sim;
      rb_line("rb begin REFUSED mismatch=%u \xE2\x80\x94 FMV media-range (lo=%u hi=%u settle_until=%u; no episode into "
              "media)",
              mismatch, g_rb.fmv_lo, g_rb.fmv_hi, g_rb.fmv_settle_until);
    }
    return true;
  }
  return false;
}

// The media checks of a chosen load.
bool media_load_ok(uint32_t mismatch, uint32_t load) {
  if (!rb_media_kf_enabled()) {
    if (rb_fmv_guard(load) || rb_fmv_guard(mismatch)) {
      rb_line("rb begin REFUSED mismatch=%u load=%u \xE2\x80\x94 FMV media-range load (lo=%u hi=%u settle_until=%u)",
              mismatch, load, g_rb.fmv_lo, g_rb.fmv_hi, g_rb.fmv_settle_until);
      return false;
    }
    return true;
  }
  if (rb_media_kf_range(mismatch, load) && !has_snap(load)) {
    rb_line("rb begin REFUSED mismatch=%u load=%u \xE2\x80\x94 MEDIA-KF needs snap at load", mismatch, load);
    return false;
  }
  return true;
}

bool media_episode(uint8_t flags, uint32_t mismatch, uint32_t load) {
  return rb_media_kf_enabled() && ((flags & kRbFlagMediaKf) || rb_fmv_guard(load) || rb_fmv_guard(mismatch));
}

// The tick up to which this machine may join a load: the agreed tick, or without one the confirmed
// tick; with peers that load confirmed ticks between the interval ticks the confirmed tick, and
// never below the session frontier. False when there is neither.
bool follow_frontier(uint32_t* out) {
  if (tracker()) digest_tracker_skip_gap(tracker());
  rb_agreed_heal();
  rb_agreed_advance();
  uint32_t frontier = 0;
  if (g_rb.agreed_valid) frontier = g_rb.agreed_tick;
  else if (hc_valid()) frontier = hc();
  else return false;
  // With peers that load confirmed ticks between the interval ticks, the confirmed tick bounds the
  // load, not the agreed interval tick below it.
  if (hc_valid() && hc() > frontier && dense_loads()) frontier = hc();
  const uint32_t f = tvo_engine_frontier(es());
  *out = f > frontier ? f : frontier;
  return true;
}

// An opener loads the newest tick it confirmed, and it confirmed that tick on this machine's digest
// of it: this machine played the tick with the same state, only the opener's digest of it is still
// on its way (it left a moment before the BEGIN, and the link's jitter or a lost report lets the
// BEGIN overtake it). The join waits for it a short while instead of refusing: a refusal costs the
// opener its episode, a realign of both machines and a second episode from further back.
constexpr uint64_t kConfirmWaitMs = 100;

bool confirm_wait(const RbBeginStash& b, uint32_t frontier) {
  const uint32_t sim = session_tick();
  if (!dense_loads() || b.load >= sim || b.load - frontier > kRbSnapDenseDefault) return false;
  // Only the peer's digests may be missing: a tick this machine has no digest of (played while it
  // held a tip) is never confirmed here, and differing digests are a fork.
  if (!tracker()) return false;
  uint32_t m = 0, local = 0, peer = 0;
  if (digest_tracker_first_mismatch(tracker(), &m, &local, &peer) && m <= b.load) return false;
  for (uint32_t t = frontier + 1; t <= b.load; ++t)
    if (!digest_tracker_local(tracker(), t, &local)) return false;
  const uint64_t now = rb_now_ms();
  RbBeginStash& j = g_rb.join;
  if (j.valid && j.confirm_since_ms && j.epoch == b.epoch && j.load == b.load) {
    if (now >= j.confirm_since_ms && now - j.confirm_since_ms >= kConfirmWaitMs) {
      j.valid = false;
      return false;
    }
    return true;
  }
  j = b;
  j.confirm_since_ms = now ? now : 1;
  rb_line("rb follow WAIT epoch=%u load=%u \xE2\x80\x94 past frontier=%u, its confirmation on the way (sim=%u)",
          b.epoch, b.load, frontier, sim);
  return true;
}

// A join waiting for its load's confirmation: it follows once the frontier reaches the load, and
// is refused as past the frontier when the wait runs out (rb_follow decides both).
void confirm_wait_step() {
  const RbBeginStash j = g_rb.join;
  if (j.epoch == g_rb.last_commit_epoch || epoch_dead(j.epoch)) {
    g_rb.join.valid = false;
    return;
  }
  uint32_t frontier = 0;
  const bool reached = follow_frontier(&frontier) && frontier >= j.load;
  const uint64_t now = rb_now_ms();
  const bool over = now >= j.confirm_since_ms && now - j.confirm_since_ms >= kConfirmWaitMs;
  if (!reached && !over) return;
  rb_follow(j.epoch, j.mismatch, j.load, j.target, j.seat, j.flags);
}

}  // namespace

int rb_begin(uint32_t mismatch, int seat) {
  RbSession* s = es();
  if (!s || !g_rb.table) return 0;
  if (open()) {
    if (rb_tip_extend(mismatch, seat)) return 1;
    if (s->phase != kRbTipHold) return 0;
    // A hold is not extended: a later misprediction commits it and opens a fresh episode.
    if (seat < 0 || s->edge_seat < 0 || seat == s->edge_seat) {
      if (mismatch <= s->target_tick) return 0;
      g_rb.tip_hold_pending = true;
      rb_line("rb tip-hold yield mismatch=%u past through=%u slot=%d \xE2\x80\x94 tip-hold commit", mismatch,
           s->target_tick, seat);
    } else {
      rb_line("rb tip-hold yield different seat corr=%d edge_slot=%d mismatch=%u \xE2\x80\x94 tip-hold commit", seat,
           s->edge_seat, mismatch);
    }
    rb_commit();
    rb_line("rb tip-hold yielded \xE2\x80\x94 begin fresh episode mismatch=%u slot=%d", mismatch, seat);
  }
  const uint32_t sim = session_tick();
  if (g_rb.state_load_hold) {
    if (g_rb.log_load_hold_tick != sim) {
      g_rb.log_load_hold_tick = sim;
      rb_line("rb begin REFUSED mismatch=%u slot=%d \xE2\x80\x94 a state load is under way", mismatch, seat);
    }
    return 0;
  }
  if (rb_in_cooldown()) {
    if (g_rb.log_cooldown_tick != sim) {
      g_rb.log_cooldown_tick = sim;
      rb_line("rb begin COOLDOWN mismatch=%u sim=%u until=%u streak=%u", mismatch, sim, g_rb.cooldown_until,
           g_rb.cooldown_streak);
    }
    return 0;
  }
  if (fmv_refused(mismatch)) return 0;
  uint32_t load = 0;
  if (!decide_load(mismatch, seat, &load)) return 0;
  if (!media_load_ok(mismatch, load)) return 0;
  if (g_rb.begin_refused_repeats) {
    rb_line("rb begin REFUSED (+%u similar for mismatch=%u)", g_rb.begin_refused_repeats,
         uint32_t(g_rb.begin_refused_mismatch));
    g_rb.begin_refused_repeats = 0;
  }
  g_rb.begin_refused_mismatch = -1;
  uint32_t target = tvo_engine_target_for(s, mismatch, sim);
  if (target < load) target = load;
  const bool peer_ahead = g_rb.peer_ahead_tick != 0;
  if (peer_ahead) {
    if (target > load + 4) {
      rb_line("rb begin peer-ahead light CAP target %u\xE2\x86\x92%u (load=%u depth=%u)", target, load + 4, load, 4u);
      target = load + 4;
    }
    g_rb.peer_ahead_tick = 0;
  }
  if (target > load + kMaxSpan) {
    rb_line("rb begin SPAN CAP mismatch=%u load=%u target %u\xE2\x86\x92%u (max_span=%u)%s", mismatch, load, target,
         load + kMaxSpan, kMaxSpan, "");
    target = load + kMaxSpan;
  }
  if (rb_media_kf_enabled() && g_rb.heal_requested) {
    // A post-media heal: the keyframe is installed and nothing is replayed.
    if (g_rb.heal_loop_tick == mismatch) {
      ++g_rb.heal_loops;
    } else {
      g_rb.heal_loop_tick = mismatch;
      g_rb.heal_loops = 1;
    }
    if (g_rb.heal_loops > 3) {
      rb_platform_keep_live(sim, mismatch, sim, "heal loop storm");
      rb_cooldown(600, "heal loop storm");
      return 0;
    }
    if (target > load)
      rb_line("rb begin post-FMV heal KF CAP target %u\xE2\x86\x92%u (apply-only; mismatch=%u load=%u loop=%u)", target,
              load, mismatch, load, g_rb.heal_loops);
    else
      rb_line("rb begin post-FMV heal KF apply-only load=%u mismatch=%u loop=%u", load, mismatch, g_rb.heal_loops);
    target = load;
    g_rb.heal_requested = false;
    g_rb.heal_pending = true;
  }
  g_rb.last_begin_mismatch = mismatch;
  const uint32_t epoch = ((g_rb.epoch_counter + 1) << 3) | (uint32_t(local_seat()) & 7);
  ++g_rb.epoch_counter;
  install(RbBeginRecord{epoch, mismatch, load, target, seat, 1, 0, 0});
  rb_media_kf_decide(mismatch, load);
  g_rb.peer_ahead_light = peer_ahead;
  // Light: an agreed tick exists and the span passes the light rule. With one peer, a load a
  // snapshot interval at most behind the agreed tick, for a misprediction past it (the load
  // clamped to what the peer has resolved, its RESOLVED of the agreed tick still on its way),
  // counts as at the agreed tick: its state is agreed on both machines, and the peer joins such a
  // load. A full episode there would cost the round trip of the ready-ACK on top.
  uint32_t light_floor = g_rb.agreed_tick;
  if (g_rb.agreed_valid && load < g_rb.agreed_tick && mismatch > g_rb.agreed_tick &&
      g_rb.agreed_tick - load <= rb_snap_interval() && single_seat(remote_mask()) >= 0)
    light_floor = load;
  if (g_rb.agreed_valid && tvo_light_ok(load, target, light_floor, tvo_engine_light_span(s)))
    s->episode_flags |= kRbEpisodeLight;
  const uint8_t light = uint8_t(s->episode_flags & kRbFlagLight);
  const uint8_t flags = uint8_t(light | (g_rb.media_kf_mode ? kRbFlagMediaKf : 0));
  // Three copies, as the first row export: the peer can do nothing for the episode before one
  // reaches it, and a lost single copy would cost it the resend gap. It drops the repeats (same
  // epoch, load and target).
  sync_send(epoch, mismatch, load, target, uint8_t(seat < 0 ? 0 : seat), kRbBegin, flags, 3);
  rb_seal_export();
  rb_line("rb begin epoch=%u mismatch=%u load=%u target=%u slot=%d light=%u media_kf=%d heal=%d (snaps=%u %u..%u "
       "local_slot=%d)",
       epoch, mismatch, load, target, seat, unsigned(light), g_rb.media_kf_mode ? 1 : 0, g_rb.heal_pending ? 1 : 0,
       snap_table_count(table()), oldest(), newest(), local_seat());
  after_install();
  return 1;
}

void rb_set_state_load_hold(bool on) {
  if (on == g_rb.state_load_hold) return;
  g_rb.state_load_hold = on;
  rb_line("rb state load %s", on ? "under way \xE2\x80\x94 no new episode" : "over");
}

bool rb_state_load_may_apply() { return !rb_episode_open() && !rb_snap_busy(); }

void rb_send_nack(uint32_t epoch, uint32_t mismatch, uint32_t load, uint8_t seat, bool log) {
  const uint32_t frontier = frontier_word();
  if (log) rb_line("rb follow NACK epoch=%u load=%u frontier=%u", epoch, load, frontier);
  sync_send(epoch, mismatch, load, frontier, seat, kRbNack, 0, 1);
}

void rb_follow_refused(uint32_t epoch, uint32_t mismatch, uint32_t load, uint32_t target, uint8_t seat,
                       const char* reason) {
  epoch_bury(epoch);  // its initiator gives it up on the NACK
  if (g_rb.refused_epoch == epoch && g_rb.refused_load == load) {
    if (++g_rb.refused_repeats % 32 == 0)
      rb_line("rb follow REFUSED (+%u similar epoch=%u load=%u) \xE2\x80\x94 %s", g_rb.refused_repeats, epoch, load,
           reason);
  } else {
    if (g_rb.refused_repeats)
      rb_line("rb follow REFUSED (+%u similar epoch=%u load=%u)", g_rb.refused_repeats, g_rb.refused_epoch,
           g_rb.refused_load);
    g_rb.refused_epoch = epoch;
    g_rb.refused_load = load;
    g_rb.refused_repeats = 0;
    rb_line("rb follow REFUSED epoch=%u load=%u \xE2\x80\x94 %s", epoch, load, reason);
  }
  RbNackRecord& n = g_rb.nack;
  if (n.active && n.epoch == epoch && n.load == load) return;
  const bool fresh = !(n.epoch == epoch && n.load == load);
  n = RbNackRecord{true, epoch, mismatch, load, target, seat, 1};
  rb_send_nack(epoch, mismatch, load, seat, fresh);
}

void rb_nack_repeat() {
  RbNackRecord& n = g_rb.nack;
  if (!n.active || n.sends >= 24) {
    n.active = false;
    return;
  }
  rb_send_nack(n.epoch, n.mismatch, n.load, n.seat, false);
  if (++n.sends >= 24) n.active = false;
}

void rb_follow(uint32_t epoch, uint32_t mismatch, uint32_t load, uint32_t target, uint8_t seat, uint8_t flags) {
  RbSession* s = es();
  if (!s || !g_rb.table) return;
  const bool joining = g_rb.join_running;
  if (open()) {
    if (epoch == s->epoch && load == s->load_tick) {
      rb_follow_extend(mismatch, target, seat, flags);
      return;
    }
    if (s->phase == kRbTipHold && epoch != s->epoch) {
      rb_line("rb tip-hold yield FOLLOW new epoch=%u (was epoch=%u) \xE2\x80\x94 tip-hold commit", epoch, s->epoch);
      rb_commit();
    }
  }
  // A BEGIN already refused here is a late copy of an episode its initiator gave up on our NACK:
  // it takes no part in a tie-break (yielding to it would leave both machines without an episode).
  if (open() && epoch != s->epoch && g_rb.refused_epoch == epoch && g_rb.refused_load == load) {
    rb_follow_refused(epoch, mismatch, load, target, seat, "already refused (late BEGIN copy)");
    return;
  }
  // Nor is an episode that ended (refused or aborted here, or aborted by its initiator) joined
  // from a late copy: its initiator is no longer in it, and this machine would wait for its post.
  if (epoch_dead(epoch) && !(open() && epoch == s->epoch)) {
    rb_follow_refused(epoch, mismatch, load, target, seat, "episode already ended (late BEGIN copy)");
    return;
  }
  // Both machines opened at once: the episode with the lower load tick goes on (it replays every
  // tick either one found mispredicted), the lower slot's on equal loads. Each machine sees both
  // loads, so both pick the same one; the other's opener joins it at once. A yield to the higher
  // load would leave the yielder loading a snapshot past its own misprediction, refused there.
  // Both must follow one rule: with a peer that does not announce this one, the lower slot's
  // episode goes on whatever its load.
  if (open() && epoch != s->epoch && epoch != g_rb.last_commit_epoch && (epoch & 7) != (s->epoch & 7)) {
    const uint32_t ours = s->epoch & 7, theirs = epoch & 7;
    const bool lower = load != s->load_tick && rb_peers_announce(kKnetRbLowerLoadKeeps);
    const bool they_win = lower ? load < s->load_tick : theirs < ours;
    char why[48];
    if (lower)
      std::snprintf(why, sizeof why, "load %u below %u", they_win ? load : s->load_tick,
                    they_win ? s->load_tick : load);
    else
      std::snprintf(why, sizeof why, "slot %u beats %u", they_win ? theirs : ours, they_win ? ours : theirs);
    if ((s->phase == kRbSealing || s->phase == kRbBaseline) && they_win) {
      rb_line("rb tie-break YIELD our epoch=%u to peer epoch=%u (%s%s)", s->epoch, epoch, why,
           g_rb.local_applied ? "; post-snap" : "");
      g_rb.abort_class = 0;
      rb_episode_abort("tie-break yield (dual initiation)");
      rb_cooldown(0, "tie-break yield");
    } else if (!they_win) {
      if (g_rb.tiebreak_ours == s->epoch && g_rb.tiebreak_peer == epoch) {
        ++g_rb.tiebreak_repeats;
      } else {
        if (g_rb.tiebreak_repeats) rb_line("rb tie-break WIN (suppressed %u repeats)", g_rb.tiebreak_repeats);
        g_rb.tiebreak_ours = s->epoch;
        g_rb.tiebreak_peer = epoch;
        g_rb.tiebreak_repeats = 0;
        rb_line("rb tie-break WIN our epoch=%u over peer epoch=%u (%s) \xE2\x80\x94 drop", s->epoch, epoch, why);
      }
      return;
    }
  }
  if (open()) {
    if (epoch == s->epoch || epoch == g_rb.last_commit_epoch) return;
    if (!(g_rb.begin_stash.valid && g_rb.begin_stash.epoch == epoch))
      rb_line("rb BEGIN stashed epoch=%u load=%u target=%u (local episode still active \xE2\x80\x94 apply when idle)",
           epoch, load, target);
    g_rb.begin_stash = RbBeginStash{true, epoch, mismatch, load, target, seat, flags};
    return;
  }
  if (epoch == g_rb.last_commit_epoch) {
    rb_follow_refused(epoch, mismatch, load, target, seat, "already committed (zombie epoch)");
    return;
  }
  if (g_rb.state_load_hold) {
    rb_follow_refused(epoch, mismatch, load, target, seat, "a state load is under way");
    return;
  }
  // A span the replay window cannot hold could never be sealed: refused like any other follow.
  if (target < load || target - load >= s->config.window_capacity) {
    char why[64];
    std::snprintf(why, sizeof why, "span outside the window (target=%u)", target);
    rb_follow_refused(epoch, mismatch, load, target, seat, why);
    return;
  }
  // A load at most a snapshot interval behind the agreed tick, for a misprediction past it, is a
  // race and no zombie: the opener chose it before this machine's RESOLVED of that tick reached
  // it. Replayed with the sealed rows it comes to the agreed state again (the baseline and the
  // post check it), so it is joined instead of refused and opened once more from the agreed tick.
  // A late copy of an episode that ended names a mismatch at or below the agreed tick.
  const bool near_agreed = g_rb.agreed_valid && load < g_rb.agreed_tick && mismatch > g_rb.agreed_tick &&
                           g_rb.agreed_tick - load <= rb_snap_interval();
  if (near_agreed && !joining)
    rb_line("rb follow load=%u just behind agreed tip=%u (mismatch=%u past it) \xE2\x80\x94 joined", load,
            g_rb.agreed_tick, mismatch);
  if (g_rb.agreed_valid && load < g_rb.agreed_tick && !joining && !near_agreed) {
    char why[64];
    std::snprintf(why, sizeof why, "behind agreed tip=%u (zombie load)", g_rb.agreed_tick);
    rb_follow_refused(epoch, mismatch, load, target, seat, why);
    return;
  }
  const uint32_t sim = session_tick();
  const bool media_ep = media_episode(flags, mismatch, load);
  if (!has_snap(load)) {
    if (!(g_rb.skip_snap_pin && g_rb.agreed_valid && load == g_rb.agreed_tick) && !media_ep) {
      if (load >= sim) {
        if (g_rb.log_follow_defer_epoch != epoch) {
          g_rb.log_follow_defer_epoch = epoch;
          rb_line("rb follow DEFER epoch=%u load=%u \xE2\x80\x94 not reached yet (sim=%u); joining when it arrives", epoch,
               load, sim);
        }
        g_rb.join = RbBeginStash{true, epoch, mismatch, load, target, seat, flags};
        return;
      }
      char why[80];
      std::snprintf(why, sizeof why, "snap missing (ring count=%u newest=%u)", snap_table_count(table()), newest());
      rb_follow_refused(epoch, mismatch, load, target, seat, why);
      return;
    }
    rb_line("rb follow skip-snap load=%u (ownership chain tip)", load);
  }
  uint32_t frontier = 0;
  if (follow_frontier(&frontier)) {
    if (frontier >= oldest() && load > frontier && media_ep) {
      rb_line("rb follow MEDIA-KF allow load=%u past frontier=%u (keyframe reconciles)", load, frontier);
    } else if (frontier >= oldest() && load > frontier) {
      if (confirm_wait(RbBeginStash{true, epoch, mismatch, load, target, seat, flags}, frontier)) return;
      char why[64];
      std::snprintf(why, sizeof why, "past frontier=%u (unconfirmed tip)", frontier);
      rb_follow_refused(epoch, mismatch, load, target, seat, why);
      return;
    }
  }
  if ((epoch >> 3) > g_rb.epoch_counter) g_rb.epoch_counter = epoch >> 3;
  if (g_rb.join.valid && g_rb.join.epoch == epoch) {
    if (g_rb.join.confirm_since_ms)
      rb_line("rb follow load=%u confirmed after %u ms", load, unsigned(rb_now_ms() - g_rb.join.confirm_since_ms));
    g_rb.join.valid = false;
  }
  install(RbBeginRecord{epoch, mismatch, load, target, seat, 0, 1, uint8_t(flags & kRbFlagLight)});
  g_rb.media_kf_mode = rb_media_kf_enabled() && (flags & kRbFlagMediaKf) != 0;
  if (g_rb.begin_stash.valid && g_rb.begin_stash.epoch == epoch) g_rb.begin_stash.valid = false;
  rb_seal_export();
  rb_line("rb follow epoch=%u mismatch=%u load=%u target=%u media_kf=%d (snaps=%u local_slot=%d)", epoch, mismatch, load,
       target, g_rb.media_kf_mode ? 1 : 0, snap_table_count(table()), local_seat());
  for (RbRowsStash& e : g_rb.rows_stash) {
    if (!e.valid) continue;
    if (e.epoch == epoch) {
      rb_line("rb seal_rows unstash epoch=%u slot=%u row_begin=%u n=%u", e.epoch, unsigned(e.seat), e.first, e.count);
      tvo_engine_apply_seal_rows(s, e.epoch, e.base, e.target, e.seat, e.first, e.rows, e.count);
    }
    e.valid = false;
  }
  after_install();
}

void rb_begin_unstash() {
  if (open() || !g_rb.begin_stash.valid) return;
  const RbBeginStash b = g_rb.begin_stash;
  g_rb.begin_stash.valid = false;
  if (b.epoch == g_rb.last_commit_epoch) return;
  rb_line("rb BEGIN unstash epoch=%u load=%u target=%u", b.epoch, b.load, b.target);
  rb_follow(b.epoch, b.mismatch, b.load, b.target, b.seat, b.flags);
}

void rb_join_step() {
  if (!g_rb.join.valid || open()) return;
  if (g_rb.join.confirm_since_ms) {
    confirm_wait_step();
    return;
  }
  const uint32_t sim = session_tick();
  if (sim <= g_rb.join.load) return;
  const RbBeginStash j = g_rb.join;
  g_rb.join.valid = false;
  if (j.epoch == g_rb.last_commit_epoch) return;
  rb_line("rb follow JOIN epoch=%u load=%u (sim=%u)", j.epoch, j.load, sim);
  g_rb.join_running = true;
  rb_follow(j.epoch, j.mismatch, j.load, j.target, j.seat, j.flags);
  g_rb.join_running = false;
}
