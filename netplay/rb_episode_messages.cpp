// Rollback episodes, the messages of the peers: sync (begin, commit, abort, NACK), seal rows,
// baselines, posts, resolved ticks and a peer's abort.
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

// ---- messages -------------------------------------------------------------------------------------

void rb_on_sync(int sender, uint32_t epoch, uint32_t a, uint32_t b, uint32_t c, uint8_t seat, uint8_t kind,
                uint8_t flags) {
  if (!accept_sender(sender)) return;
  RbSession* s = es();
  switch (kind) {
    case kRbCommit:
      // Three copies are sent: each (epoch, higher tick) is handled once.
      if (!b || (epoch == g_rb.peer_commit_epoch && b <= g_rb.peer_commit_tick)) return;
      g_rb.peer_commit_epoch = epoch;
      g_rb.peer_commit_tick = b;
      rb_on_resolved(sender, b);
      rb_on_peer_commit();
      return;
    case kRbAbort:
      if (epoch == g_rb.peer_abort_epoch) return;
      g_rb.peer_abort_epoch = epoch;
      rb_on_peer_abort(epoch, a, b);
      return;
    case kRbNack:
      // The NACK reaction is the initiator's; it ends the episode.
      if (s && open() && epoch == s->epoch && !s->following) rb_on_peer_nack(sender, b, c);
      return;
    default:
      rb_follow(epoch, a, b, c, seat, flags);
  }
}

void rb_on_seal_rows(int sender, uint32_t epoch, uint32_t base, uint32_t target, uint8_t seat, uint32_t first_row,
                     const InputRecord* rows, uint32_t count) {
  if (!accept_sender(sender) || !rows) return;
  if (count > 24) count = 24;
  // The sender's own inputs, as it sent them: a tick whose datagrams were all lost is known from
  // here on, also after this episode ends (else a realign below it waits for that input for ever).
  if (KnetSession* n = net()) {
    for (uint32_t k = 0; k < count; ++k) {
      if (!rows[k].present || rows[k].predicted) continue;
      PadRecord pad;
      input_record_to_pad(&rows[k], &pad);
      KnetInputRecord rec{};
      rec.tick = rb_wire_tick_for(base + first_row + k);
      rec.len = sizeof pad;
      std::memcpy(rec.data, &pad, sizeof pad);
      rec.valid = 1;
      knet_session_fill_remote_input(n, sender, &rec);
    }
  }
  RbSession* s = es();
  if (s && open() && epoch == s->epoch) {
    tvo_engine_apply_seal_rows(s, epoch, base, target, sender, first_row, rows, count);
    if (s->phase == kRbSealing && tvo_engine_all_sealed(s)) rb_episode_loaded();
    return;
  }
  (void)seat;
  stash_rows(epoch, base, target, sender, first_row, rows, count);
}

void rb_on_baseline_msg(int sender, uint32_t epoch, uint32_t load, uint32_t core, uint32_t ready, uint32_t av,
                        uint32_t ext) {
  if (!accept_sender(sender)) return;
  RbSession* s = es();
  if (s && open() && epoch == s->epoch) {
    rb_on_peer_baseline(sender, epoch, load, core, ready, av, ext);
    return;
  }
  g_rb.base_stash[sender] = RbBaselineStash{true, epoch, load, core, ready, av, ext};
  if (!g_rb.base_stash_logged) {
    g_rb.base_stash_logged = true;
    rb_line("rb baseline stashed epoch=%u load=%u dig=%08x (episode not active yet)", epoch, load, core);
  }
}

void rb_on_post_msg(int sender, uint32_t epoch, uint32_t tip, uint32_t core, uint32_t av, uint8_t flag) {
  if (!accept_sender(sender)) return;
  RbSession* s = es();
  if (!s || !open() || epoch != s->epoch) {
    // A peer still verifying an episode that ended here waits for a post that never comes: one
    // ABORT a round trip tells it (its own three copies may all have been lost).
    const uint64_t now = rb_now_ms();
    if (epoch_dead(epoch) && epoch != g_rb.last_commit_epoch &&
        (!g_rb.dead_post_answer_ms || now < g_rb.dead_post_answer_ms || now - g_rb.dead_post_answer_ms >= 40)) {
      g_rb.dead_post_answer_ms = now ? now : 1;
      rb_line("rb post for ended epoch=%u tip=%u \xE2\x80\x94 ABORT answered", epoch, tip);
      sync_send(epoch, 1, 0, 0, 0, kRbAbort, 0, 1);
    }
    return;
  }
  // Before this machine reaches the peer's tip the post is kept, not dropped: resent copies come a
  // round trip apart at best.
  if ((s->phase != kRbVerify || tip > s->target_tick) && sender >= 0 && sender < 8) {
    RbHostState::EarlyPost& e = g_rb.early_post[sender];
    if (!e.valid || e.epoch != epoch || e.tip != tip)
      rb_line("rb post kept early seat=%d tip=%u (episode tip=%u phase=%d)", sender, tip, s->target_tick,
              int(s->phase));
    e = RbHostState::EarlyPost{true, epoch, tip, core, av, flag};
    return;
  }
  if (s->phase != kRbVerify) return;
  if (tip != s->target_tick) {
    if (!g_rb.other_tip_post_ms) {
      const uint64_t now = rb_now_ms();
      g_rb.other_tip_post_ms = now ? now : 1;
    }
    if (g_rb.stale_post_tip != s->target_tick) {
      g_rb.stale_post_tip = s->target_tick;
      rb_line("rb post ignore stale tip=%u (episode tip=%u dig_m=%08x)", tip, s->target_tick, core);
    }
    return;
  }
  if (g_rb.post_table.epoch != epoch) seat_table_init(&g_rb.post_table, remote_mask(), epoch);
  const uint32_t rec[4] = {core, av, 0, 0};
  seat_table_put(&g_rb.post_table, sender, epoch, rec, flag != 0);
  g_rb.post_all = seat_table_all_received(&g_rb.post_table);
  if (!g_rb.post_all) return;
  post_consensus();
  if (!g_rb.post_sent) return;
  const uint64_t now = rb_now_ms();
  if (g_rb.post_sent_ms && now >= g_rb.post_sent_ms && now - g_rb.post_sent_ms <= 2000) {
    const uint32_t sample = uint32_t(now - g_rb.post_sent_ms);
    g_rb.post_rtt_ms = g_rb.post_rtt_ms ? (sample + 3 * g_rb.post_rtt_ms) / 4 : sample;
  }
  post_compare();
}

void rb_on_resolved(int sender, uint32_t tick) {
  if (!remote_seat(sender)) {
    ++g_rb.foreign_drops;
    return;
  }
  if (tick == 0) return;
  if (tick > g_rb.peer_resolved_seat[sender]) g_rb.peer_resolved_seat[sender] = tick;
  // The lowest tick every occupied remote seat has announced (0 while one has announced none).
  uint32_t low = ~0u;
  const uint32_t mask = remote_mask();
  for (int seat = 0; seat < 8; ++seat)
    if (mask >> seat & 1) low = g_rb.peer_resolved_seat[seat] < low ? g_rb.peer_resolved_seat[seat] : low;
  if (low == ~0u || low == 0) return;
  if (low > g_rb.peer_resolved) {
    g_rb.peer_resolved = low;
    g_rb.resolved_stall_forced = false;
    g_rb.resolved_stall_since_ms = 0;
    g_rb.peer_gate = false;
  }
  RbSession* s = es();
  tvo_engine_raise_frontier(s, low);
  // The peer resolved our tip: its POST may have been lost, the tip is agreed all the same.
  if (s && phase() == kRbVerify && g_rb.post_sent && low >= g_rb.post_tip) {
    rb_line("rb verify accept peer RESOLVED tip=%u (local_post=%u \xE2\x80\x94 POST may have been lost)", g_rb.post_tip,
         g_rb.post_tip);
    rb_tip_hold_enter(g_rb.post_tip);
  }
}

void rb_on_peer_abort(uint32_t epoch, uint32_t cls, uint32_t realign) {
  RbSession* s = es();
  epoch_bury(epoch);
  if (g_rb.join.valid && g_rb.join.epoch == epoch) g_rb.join.valid = false;
  if (g_rb.begin_stash.valid && g_rb.begin_stash.epoch == epoch) g_rb.begin_stash.valid = false;
  char reason[64];
  const auto start_cooldown = [&](uint32_t n) { rb_cooldown(n, reason); };
  const auto class_ticks = [](uint32_t c) -> uint32_t { return c == 2 ? 48 : c == 3 ? 90 : 24; };
  if (s && open() && epoch == s->epoch) {
    std::snprintf(reason, sizeof reason, "peer abort epoch=%u class=%u", epoch, cls);
    uint32_t own = 0;
    const bool have_own = rb_realign_choose(&own) != 0;
    const bool loaded = g_rb.local_applied;
    g_rb.answering_peer_abort = true;
    rb_episode_abort(reason);
    g_rb.answering_peer_abort = false;
    const int done = realign ? rb_realign_peer_abort(realign, loaded, reason) : 0;
    if (!done && loaded && have_own) rb_realign_queue(own, reason);
    if (cls == 0) {
      g_rb.cooldown_streak = 0;
      start_cooldown(0);
    } else {
      ++g_rb.cooldown_streak;
      if (cls == 2 && g_rb.cooldown_streak < 2) g_rb.cooldown_streak = 2;
      start_cooldown(class_ticks(cls));
    }
    return;
  }
  std::snprintf(reason, sizeof reason, "peer abort (idle) epoch=%u class=%u", epoch, cls);
  if (realign && rb_realign_peer_abort(realign, false, reason)) {
    // An episode of ours that the peer is not in, still waiting for its own snapshot load: the
    // realign's load takes the state back before it, so the episode could never start from its
    // load (it would wait in its baseline for ever). It ends here; the realign goes on.
    if (s && open() && phase() == kRbBaseline && !g_rb.local_applied) {
      rb_line("rb episode epoch=%u load=%u yields to the peer's realign (its load not taken yet)", s->epoch,
              s->load_tick);
      rb_episode_abort("realign before the episode's load");
    }
    if (cls == 0) {
      g_rb.cooldown_streak = 0;
      start_cooldown(0);
    } else {
      start_cooldown(class_ticks(cls));
    }
  } else if (cls == 2 || cls == 3) {
    start_cooldown(class_ticks(cls));
  }
}
