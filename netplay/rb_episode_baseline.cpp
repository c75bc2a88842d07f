// Rollback episodes, baseline and replay start: the time a baseline may take, the loaded episode,
// sending and comparing baselines, the peer's baseline, and the start of the replay.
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

// ---- baseline and replay start ------------------------------------------------------------------

uint32_t rb_ready_budget_ms(uint32_t rtt) {
  if (rtt < 4) return 4000;
  const uint64_t b = uint64_t(rtt) * 10;
  if (b < 4000) return 4000;
  return b > 12000 ? 12000 : uint32_t(b);
}

void rb_episode_loaded() {
  RbSession* s = es();
  if (!s) return;
  tvo_engine_set_phase(s, kRbBaseline);
  g_rb.base_ready = false;
  g_rb.load_tick_req = s->load_tick;
  g_rb.load_pending = true;
  // A realign still queued is served by this load: taken as the realign's it would leave the
  // episode without its local load, and both machines waiting for a baseline for ever.
  g_rb.realign_load = false;
  rb_line("rb episode load_tick=%u (snap pending)", s->load_tick);
  rb_baseline_unstash();
}

void rb_baseline_send(uint32_t ready, int burst, bool log) {
  RbSession* s = es();
  if (!s) return;
  const uint64_t now = rb_now_ms();
  // The resend gap spaces repeats of one baseline. The first ready one is news (the peer replays
  // on it): it goes at once, not a gap after the ready-0 burst this machine sent a moment before.
  const bool first_ready = ready && !g_rb.ready_sent;
  if (!first_ready && g_rb.base_sent_ms && now >= g_rb.base_sent_ms && now - g_rb.base_sent_ms < 40) return;
  g_rb.base_sent_ms = now ? now : 1;
  if (ready && !g_rb.ready_ack_logged) {
    g_rb.ready_ack_logged = true;
    rb_line("rb baseline ready-ACK sent load=%u (burst=%d)", s->load_tick, burst);
  }
  if (log && !g_rb.base_rexmit_logged) {
    g_rb.base_rexmit_logged = true;
    rb_line("rb baseline rexmit load=%u dig=%08x ready=%d", s->load_tick, g_rb.base_core, int(ready));
  }
  for (int i = 0; i < burst; ++i)
    s_wire.send_baseline(s->epoch, s->load_tick, g_rb.base_core, ready, g_rb.base_av, g_rb.base_ext);
  if (ready) g_rb.ready_sent = true;
}

void rb_baseline_step() {
  RbSession* s = es();
  if (!s || !g_rb.local_applied || g_rb.load_pending) return;
  if (s->window_open && !g_rb.post_all && since(g_rb.seal_export_ms, 40)) {
    if (!g_rb.seal_rexmit_logged) {
      g_rb.seal_rexmit_logged = true;
      rb_line("rb seal rexmit base=%u span=%u", s->window_base, s->window_length);
    }
    rb_seal_export();
  }
  rb_begin_rexmit();
  if (!g_rb.base_ready) {
    CpuContext* ctx = rb_bound_cpu();
    CpuContext live{};
    if (ctx) live = *ctx;
    RbDigestParts p{};
    rb_digest_parts(&live, &p);
    g_rb.base_core = p.core;
    g_rb.base_av = rb_digest_av();
    g_rb.base_ext = rb_digest_ext();
    g_rb.base_ready = true;
    const uint64_t now = rb_now_ms();
    g_rb.base_first_ms = now ? now : 1;
    const bool light = (s->episode_flags & kRbEpisodeLight) != 0;
    const int burst = light ? 1 : kBurst;
    g_rb.base_sent_ms = 0;
    rb_baseline_send(0, burst, false);
    SioDigestParts sio{};
    rb_digest_sio_parts(&sio);
    rb_line("rb baseline sent load=%u core=%08x av=%08x ext=%08x cd=%08x (burst=%d light=%u) parts cpu=%08x clk=%08x "
         "tim=%08x ram=%08x dirty=%08x spu=%08x mdec=%08x aux=%08x spad=%08x dma=%08x sio=%08x "
         "sioP=%08x/%08x/%08x/%08x/%08x",
         s->load_tick, g_rb.base_core, g_rb.base_av, g_rb.base_ext, rb_digest_cd(), burst, light ? 1u : 0u, p.cpu,
         p.clk, p.tim, p.ram, p.dirty, rb_digest_spu(), rb_digest_mdec(), rb_digest_aux(), rb_digest_spad(),
         rb_digest_dma(), rb_digest_sio(), sio.section[0], sio.section[1], sio.section[2], sio.section[3],
         sio.section[4]);
    return;
  }
  if (!g_rb.peer_base_all) {
    if (!g_rb.base_wait_logged) {
      g_rb.base_wait_logged = true;
      rb_line("rb waiting peer baseline (local core=%08x)", g_rb.base_core);
    }
    rb_baseline_send(0, kBurst, true);
    // A peer that left this episode (its ABORTs lost, or it yielded to a late BEGIN) never sends
    // one: without a limit this machine would wait in the loaded snapshot for ever. It goes on from
    // that snapshot's tick, and the ABORT names the tick so that the peer goes back there too.
    const uint64_t now = rb_now_ms();
    if (g_rb.base_first_ms && now >= g_rb.base_first_ms && now - g_rb.base_first_ms > 3999) {
      const uint32_t load = s->load_tick;
      rb_line("rb baseline wait timeout load=%u \xE2\x80\x94 no peer baseline in 4000 ms", load);
      g_rb.abort_class = 0;
      g_rb.abort_realign_tick = load;
      rb_episode_abort("handshake timeout (no peer state digest)");
      rb_realign_queue(load, "handshake timeout");
    }
    return;
  }
  if (s->following) {
    if (g_rb.ready_sent && s->phase != kRbBaseline && s->phase != kRbReplay) return;
    rb_baseline_send(1, kBurst, true);
    return;
  }
  if (g_rb.peer_ready_all) {
    if (s->phase >= kRbBaseline && s->phase <= kRbVerify && !g_rb.post_all) rb_baseline_send(1, kBurst, true);
  } else {
    rb_baseline_send(0, kBurst, true);
  }
}

void rb_peer_baseline_update() {
  SeatAgreementTable& t = g_rb.base_table;
  g_rb.peer_base_all = seat_table_all_received(&t);
  g_rb.peer_ready_all = g_rb.peer_base_all && seat_table_all_ready(&t);
  uint32_t out[4] = {};
  const uint32_t local[4] = {g_rb.base_core, g_rb.base_av, g_rb.base_ext, 0};
  if (t.received) {
    seat_table_consensus(&t, g_rb.base_ready ? local : nullptr, out, nullptr);
    g_rb.peer_core = out[0];
    g_rb.peer_av = out[1];
    g_rb.peer_ext = out[2];
  }
}

void rb_on_peer_baseline(int seat, uint32_t epoch, uint32_t load, uint32_t core, uint32_t ready, uint32_t av,
                         uint32_t ext) {
  RbSession* s = es();
  if (!s || epoch != s->epoch || seat < 0 || seat > 7) return;
  if (g_rb.base_table.epoch != epoch) seat_table_init(&g_rb.base_table, remote_mask(), epoch);
  RbBaselineStash& last = g_rb.base_last[seat];
  const bool same = last.valid && last.epoch == epoch && last.load == load && last.core == core &&
                    last.ready == ready && last.av == av && last.ext == ext;
  if (!same) {
    last = RbBaselineStash{true, epoch, load, core, ready, av, ext};
    rb_line("rb peer baseline seat=%d epoch=%u load=%u core=%08x av=%08x ext=%08x ready=%u (local_applied=%d phase=%d)",
         seat, epoch, load, core, av, ext, ready, g_rb.local_applied ? 1 : 0, int(s->phase));
    const bool was_ready = g_rb.peer_ready_all;
    const uint32_t rec[4] = {core, av, ext, 0};
    seat_table_put(&g_rb.base_table, seat, epoch, rec, ready != 0);
    rb_peer_baseline_update();
    if (!was_ready && g_rb.peer_ready_all) rb_line("rb peer baseline ready-ACK received load=%u (every seat)", load);
  }
  rb_baseline_step();
  rb_replay_begin();
}

void rb_baseline_unstash() {
  RbSession* s = es();
  if (!s) return;
  for (int seat = 0; seat < 8; ++seat) {
    RbBaselineStash& b = g_rb.base_stash[seat];
    if (!b.valid) continue;
    if (b.epoch != s->epoch) continue;
    b.valid = false;
    rb_line("rb baseline unstash seat=%d epoch=%u dig=%08x ready=%u", seat, b.epoch, b.core, b.ready);
    rb_on_peer_baseline(seat, b.epoch, b.load, b.core, b.ready, b.av, b.ext);
  }
}

namespace {

// The baselines differ: the text for divergence handling, else null.
const char* baseline_mismatch(char* why, size_t n) {
  if (g_rb.peer_core != g_rb.base_core) {
    std::snprintf(why, n, "baseline core mismatch local=%08x peer=%08x", g_rb.base_core, g_rb.peer_core);
  } else if (g_rb.peer_av != g_rb.base_av) {
    std::snprintf(why, n, "baseline av mismatch local=%08x peer=%08x", g_rb.base_av, g_rb.peer_av);
  } else if (g_rb.peer_ext != g_rb.base_ext) {
    std::snprintf(why, n, "baseline ext mismatch local=%08x peer=%08x (aux=%08x cd=%08x spad=%08x dma=%08x sio=%08x)",
                  g_rb.base_ext, g_rb.peer_ext, rb_digest_aux(), rb_digest_cd(), rb_digest_spad(), rb_digest_dma(),
                  rb_digest_sio());
  } else {
    return nullptr;
  }
  return why;
}

// The follower of a light episode with one peer needs no GO: it replays as soon as the rows are
// sealed and its own snapshot is loaded, without waiting a round trip for the initiator's
// baseline. The baselines are still compared, when that one comes (the initiator compared the
// follower's before its own replay); equal posts agree on the tip in any case.
bool light_follower_goes_early(const RbSession* s) {
  return s->following && rb_light_with_one_peer(s);
}

}  // namespace

int rb_replay_begin() {
  RbSession* s = es();
  if (!s || !open()) return 0;
  if (g_rb.base_table.epoch == s->epoch) rb_peer_baseline_update();
  char why[160];
  if (g_rb.base_check_late && g_rb.peer_base_all && s->phase >= kRbReplay && s->phase <= kRbTipHold) {
    g_rb.base_check_late = false;
    if (baseline_mismatch(why, sizeof why)) {
      rb_diverge(why);
    } else {
      g_rb.base_agreed = true;
      g_rb.base_agreed_tick = s->load_tick;
      rb_line("rb baseline agreed late load=%u core=%08x (phase=%d)", s->load_tick, g_rb.base_core, int(s->phase));
    }
    return 0;
  }
  // The replay starts from the baseline only: a late baseline copy in a later phase starts nothing.
  const bool early = !g_rb.peer_base_all && light_follower_goes_early(s);
  if (!g_rb.local_applied || !g_rb.base_ready || (!g_rb.peer_base_all && !early) || s->phase != kRbBaseline)
    return 0;
  if (!tvo_engine_all_sealed(s)) {
    if (!g_rb.seal_wait_logged && g_rb.base_first_ms && since(g_rb.base_first_ms, 500)) {
      g_rb.seal_wait_logged = true;
      char suffix[64] = "";
      size_t at = 0;
      for (int seat = 0; seat < seat_count(); ++seat) {
        if (seat == local_seat()) continue;
        const int n = std::snprintf(suffix + at, sizeof suffix - at, " slot%d=%u", seat,
                                    tvo_engine_seat_sealed(s, seat) ? 1u : 0u);
        if (n < 0 || at + size_t(n) >= sizeof suffix) break;
        at += size_t(n);
        if (at > 51) break;
      }
      rb_line("rb waiting peer seal rows base=%u span=%u%s", s->window_base, s->window_length, suffix);
    }
    return 0;
  }
  if (early) {
    g_rb.base_check_late = true;
    rb_line("rb light follow replays before the initiator's baseline load=%u (compared when it comes)", s->load_tick);
  } else {
    if (baseline_mismatch(why, sizeof why)) {
      rb_diverge(why);
      return 0;
    }
    g_rb.base_agreed = true;
    g_rb.base_agreed_tick = s->load_tick;
  }
  // A peer that is not ready yet but still sends inputs restarts the ready clock.
  if (s_wire.remote_tip) {
    const uint32_t not_ready = seat_table_not_ready(&g_rb.base_table);
    bool progress = false;
    for (int seat = 0; seat < 8; ++seat) {
      uint32_t tip = 0;
      if (!(not_ready >> seat & 1) || !s_wire.remote_tip(seat, &tip) || tip <= g_rb.peer_tip_seen[seat]) continue;
      progress = progress || g_rb.peer_tip_seen[seat] != 0;
      g_rb.peer_tip_seen[seat] = tip;
    }
    if (progress) g_rb.base_first_ms = rb_now_ms();
  }
  const bool light = (s->episode_flags & kRbEpisodeLight) != 0;
  bool go = false;
  if (light) {
    if (!g_rb.peer_ready_all && single_seat(remote_mask()) < 0) {
      rb_baseline_send(1, kBurst, true);
      return 0;
    }
    g_rb.base_sent_ms = 0;
    rb_baseline_send(1, kBurst, true);
    rb_line("rb light-tip skip wait load=%u target=%u (still emitted ready/GO for asymmetric peer)", s->load_tick,
         s->target_tick);
    go = true;
  } else {
    const uint32_t budget = rb_ready_budget_ms(g_rb.post_rtt_ms);
    const uint64_t now = rb_now_ms();
    const uint64_t waited = g_rb.base_first_ms && now >= g_rb.base_first_ms ? now - g_rb.base_first_ms : 0;
    if (s->following) {
      rb_baseline_send(1, kBurst, true);
      if (g_rb.peer_ready_all) {
        go = true;
      } else if (g_rb.base_first_ms && waited >= budget) {
        if (!g_rb.ready_timeout_logged) {
          g_rb.ready_timeout_logged = true;
          rb_line("rb ready timeout \xE2\x80\x94 abort (no initiator GO) waited=%ums budget=%u", unsigned(waited), budget);
        }
        rb_diverge("ready timeout (initiator never sent GO)");
        return 0;
      }
    } else if (g_rb.peer_ready_all) {
      rb_baseline_send(1, kBurst, true);
      go = true;
    } else {
      rb_baseline_send(0, kBurst, true);
      if (g_rb.base_first_ms && waited >= budget) {
        if (!g_rb.ready_timeout_logged) {
          g_rb.ready_timeout_logged = true;
          rb_line("rb ready timeout \xE2\x80\x94 abort (no peer ready-ACK) waited=%ums budget=%u", unsigned(waited),
               budget);
        }
        rb_diverge("ready timeout (peer never ACK'd baseline)");
        return 0;
      }
    }
  }
  if (!go) return 0;
  // Replay start.
  if (tracker()) digest_tracker_reset_to(tracker(), s->load_tick);
  tvo_engine_set_phase(s, kRbReplay);
  g_rb.post_sent = g_rb.post_all = false;
  g_rb.post_sent_ms = 0;
  seat_table_init(&g_rb.post_table, remote_mask(), s->epoch);
  if (s->target_tick < s->load_tick + 1) {
    set_session_tick(s->load_tick);
    g_rb.armed = false;
    rb_line("rb replay empty span load=target=%u (resume_pending=%d peer_ready=%d follower=%d)", s->load_tick,
         g_rb.resume_pending ? 1 : 0, g_rb.peer_ready_all ? 1 : 0, s->following ? 1 : 0);
    if (!g_rb.resume_pending) {
      rb_post_send(s->load_tick);
    } else {
      g_rb.verify_deferred = true;
      rb_line("rb empty span defer verify (flush_resume will POST)");
    }
    return 0;
  }
  set_session_tick(s->load_tick + 1);
  rb_arm(s->load_tick + 1);
  rb_line("rb replay %u..%u (first_arm=%u resume_pending=%d peer_ready=%d follower=%d hc_primed_after=%u)", s->load_tick,
       s->target_tick, s->load_tick + 1, g_rb.resume_pending ? 1 : 0, g_rb.peer_ready_all ? 1 : 0,
       s->following ? 1 : 0, s->load_tick);
  return 0;
}
