// The per-frame rollback step: it empties the rollback message queues of the network session in
// a fixed order, hands each message to the protocol, and drives the open episode by its phase.
// Beside it the two operations that frame each replayed tick (try_admit, finish_frame) and the
// replay-stall watchdog.
#include <cstdio>

#include "core/cpu_context.h"
#include "core/run_loop.h"
#include "net/knet_session.h"
#include "netplay/netplay_match.h"
#include "netplay/netplay_pad.h"
#include "netplay/rb_episode.h"
#include "netplay/rb_fmv.h"
#include "netplay/rb_host.h"
#include "netplay/rb_view.h"
#include "netplay/tvo/digest_tracker.h"
#include "netplay/tvo/rb_session.h"

namespace {

using namespace rb_view;

bool older_than(uint64_t stamp, uint64_t ms) {
  const uint64_t now = rb_now_ms();
  return stamp && now >= stamp && now - stamp > ms;
}
uint32_t remote_mask() { return rb_remote_mask(); }

// A seat whose received input tick rose since the last check; a first sighting is no progress.
bool progress(int seat, uint32_t cap) {
  const RbWire* w = rb_wire();
  uint32_t r = 0;
  if (!w->remote_tip || !w->remote_tip(seat, &r) || r <= g_rb.peer_tip_seen[seat]) return false;
  const uint32_t old = g_rb.peer_tip_seen[seat];
  g_rb.peer_tip_seen[seat] = r;
  return old != 0 && r <= cap;
}

void drain_queues() {
  KnetSession* s = net();
  uint32_t tick = 0;
  while (knet_pop_rb_resolved(s, &tick)) rb_on_resolved(knet_session_last_sender(s), tick);
  if (DigestTracker* t = g_rb.binding.digest_tracker) digest_tracker_skip_gap(t);
  rb_agreed_advance();
  if (g_rb.resolved_sent_tick && g_rb.peer_resolved < g_rb.resolved_sent_tick) {
    const uint64_t now = rb_now_ms();
    if (!g_rb.resolved_sent_ms || now < g_rb.resolved_sent_ms || now - g_rb.resolved_sent_ms > 99)
      rb_resolved_raise(g_rb.resolved_sent_tick);
  }
  uint32_t epoch = 0, a = 0, b = 0, c = 0;
  uint8_t seat = 0, kind = 0, flags = 0;
  while (knet_pop_rb_sync(s, &epoch, &a, &b, &c, &seat, &kind, &flags)) {
    const int sender = knet_session_last_sender(s);
    if (!netplay_content_receive(sender, epoch, a, b, c, seat, kind, flags))
      rb_on_sync(sender, epoch, a, b, c, seat, kind, flags);
  }
  KnetSealRow wire[24];
  int count = 0;
  uint32_t base = 0, target = 0, first = 0;
  while (knet_pop_rb_seal_rows(s, &epoch, &base, &target, &seat, &first, wire, &count)) {
    InputRecord rows[24];
    const int n = count < 0 ? 0 : count > 24 ? 24 : count;
    for (int i = 0; i < n; ++i) rb_seal_row_decode(wire[i], &rows[i]);
    rb_on_seal_rows(knet_session_last_sender(s), epoch, base, target, seat, first, rows, uint32_t(n));
  }
  uint32_t load = 0, core = 0, ready = 0, av = 0, ext = 0;
  while (knet_pop_rb_baseline(s, &epoch, &load, &core, &ready, &av, &ext))
    rb_on_baseline_msg(knet_session_last_sender(s), epoch, load, core, ready, av, ext);
  uint32_t tip = 0;
  uint8_t flag = 0;
  while (knet_pop_rb_post(s, &epoch, &tip, &core, &av, &flag))
    rb_on_post_msg(knet_session_last_sender(s), epoch, tip, core, av, flag);
}

// The step runs many times a frame while a tick waits: the sealed rows go out again at the
// episode's resend gap (as its BEGIN and baseline do), not on every step, where they would flood
// the link and hold every other message of the episode up behind them.
constexpr uint64_t kSealResendMs = 40;

bool seal_export_due() {
  const uint64_t now = rb_now_ms();
  return !g_rb.seal_export_ms || now < g_rb.seal_export_ms || now - g_rb.seal_export_ms >= kSealResendMs;
}

void sealing_watch() {
  RbSession* s = es();
  if (!g_rb.seal_clock_ms) return;
  const uint32_t mask = remote_mask();
  bool moved = false;
  for (int seat = 0; seat < 8; ++seat)
    if ((mask >> seat & 1) && !tvo_engine_seat_sealed(s, seat) && progress(seat, ~0u)) moved = true;
  if (moved) {
    const uint64_t now = rb_now_ms();
    g_rb.seal_clock_ms = now ? now : 1;
  } else if (older_than(g_rb.seal_clock_ms, 3999)) {
    rb_episode_abort("seal timeout (peer missing snap / NACK lost)");
  }
}

void replay_bursts() {
  RbSession* s = es();
  if (!g_rb.base_ready || g_rb.post_sent || !net()) return;
  if (s->following) {
    rb_baseline_send(1, 8, true);
  } else if (!g_rb.peer_ready_all) {
    rb_baseline_send(0, 8, true);
  }
}

// A light episode's follower that replays before the initiator's baseline came: its rows and its
// baseline keep going out at the resend gap until that baseline shows the initiator has both (it
// loads and replays only then; a first copy may have been lost).
void late_baseline_resend() {
  if (seal_export_due()) rb_seal_export();
  rb_baseline_send(1, 8, true);
}

// True when the step ends here.
bool verify_watch() {
  RbSession* s = es();
  if (rb_on_peer_commit()) return true;
  if (!g_rb.verify_wait_logged) {
    g_rb.verify_wait_logged = true;
    char buf[80];
    std::snprintf(buf, sizeof buf, "rb verify wait peer POST core=%08x", g_rb.post_core);
    rb_line("%s", buf);
  }
  const uint64_t since = rb_now_ms() - g_rb.post_resend_ms;  // a clock that went back counts as due
  if (!g_rb.post_resend_ms || !g_rb.post_resend_gap_ms || since >= g_rb.post_resend_gap_ms) {
    rb_wire()->send_post(s->epoch, s->target_tick, g_rb.post_core, g_rb.post_av, 1);
    const uint64_t now = rb_now_ms();
    g_rb.post_resend_ms = now ? now : 1;
    g_rb.post_resend_gap_ms =
        g_rb.post_resend_gap_ms ? rb_post_next_gap_ms(g_rb.post_resend_gap_ms) : rb_post_first_gap_ms(g_rb.post_rtt_ms);
  }
  if (!g_rb.post_sent_ms) {
    const uint64_t now = rb_now_ms();
    g_rb.post_sent_ms = now ? now : 1;
    return false;
  }
  const uint32_t missing = seat_table_missing(&g_rb.post_table) & remote_mask();
  bool moved = false;
  for (int seat = 0; seat < 8; ++seat)
    if ((missing >> seat & 1) && progress(seat, s->target_tick)) moved = true;
  if (moved) {
    // A peer still on its way to the tip: its post for another one was an old one.
    g_rb.post_sent_ms = rb_now_ms();
    g_rb.other_tip_post_ms = 0;
    return false;
  }
  if (missing && older_than(g_rb.other_tip_post_ms, rb_other_tip_limit_ms(g_rb.post_rtt_ms))) {
    rb_diverge("verify timeout (peer POST for another tip)");
    return false;
  }
  if (older_than(g_rb.post_sent_ms, 3999)) rb_diverge("verify timeout (peer POST missing)");
  return false;
}

// The sealed rows of every seat at `tick` go to the pads the replayed tick reads.
void inject_rows(uint32_t tick) {
  RbSession* s = es();
  int n = g_rb.binding.seat_count_cell ? *g_rb.binding.seat_count_cell : 2;
  n = n < 1 ? 1 : n > 5 ? 5 : n;
  netplay_configure_pads(n);
  for (int seat = 0; seat < n; ++seat) {
    InputRecord r{};
    const bool have = tvo_engine_row(s, seat, tick, &r);
    PadRecord pad{};
    input_record_to_pad(have ? &r : nullptr, &pad);
    netplay_apply_pad(seat, &pad);
  }
}

void load_now() {
  if (CpuContext* ctx = rb_bound_cpu()) rb_snap_load(ctx);
}

}  // namespace

void rb_arm_inputs(uint32_t tick) {
  if (es()) inject_rows(tick);
}

void rb_episode_step() {
  if (!g_rb.attached || !net() || !es()) return;
  drain_queues();
  RbSession* s = es();
  rb_fmv_lockstep();
  rb_nack_repeat();
  if (open()) rb_media_kf_host_step();
  if (phase() == kRbSealing) {
    if (seal_export_due()) rb_seal_export();
    rb_begin_rexmit();
    if (phase() == kRbSealing) sealing_watch();
  }
  if (phase() == kRbBaseline) {
    rb_baseline_unstash();
    rb_baseline_step();
    rb_replay_begin();
  }
  if (!open()) rb_begin_unstash();
  rb_join_step();
  if (!open()) rb_kf_stream_step();
  if (phase() == kRbReplay) {
    replay_bursts();
    if (phase() == kRbReplay && older_than(g_rb.resume_ms, 4999))
      rb_episode_abort("replay stall (no finish_frame after resume)");
  }
  if ((phase() == kRbReplay || phase() == kRbVerify) && g_rb.base_check_late && net()) late_baseline_resend();
  if (phase() == kRbVerify && g_rb.post_sent && !g_rb.post_all && verify_watch()) return;
  if (phase() == kRbTipHold && net()) {
    if (rb_on_peer_commit()) return;
    rb_tip_hold_step();
  }
  (void)s;
}

bool try_admit() {
  if (!g_rb.attached) return false;
  // Nothing loads over the state of an abandoned episode's snapshot: go on from its own tick
  // (the peer learns of it from the digests, and a misprediction opens the next episode).
  if (g_rb.abandoned_valid && !open() && !g_rb.load_pending) {
    g_rb.abandoned_valid = false;
    rb_realign_queue(g_rb.abandoned_tick, "aborted after its snapshot was applied");
  }
  if (g_rb.realign_load) {
    load_now();
    return false;
  }
  if (g_rb.load_pending && (!es() || !open())) {
    load_now();
    return false;
  }
  if (!net() || !open() || phase() == kRbSealing) return false;
  // A resume still pending from an earlier load does not hold the episode's own load back: that
  // load replaces the state, so it goes ahead.
  const bool own_load = phase() == kRbBaseline && g_rb.load_pending && !g_rb.local_applied;
  if (g_rb.resume_pending && !own_load) return false;
  switch (phase()) {
    case kRbBaseline:
      load_now();
      rb_baseline_step();
      rb_replay_begin();
      return phase() == kRbReplay && g_rb.armed && !g_rb.resume_pending;
    case kRbReplay: {
      if (g_rb.load_pending && !g_rb.local_applied) {
        load_now();
        return g_rb.armed;
      }
      if (g_rb.armed) {
        g_rb.admit_stall_logged = false;
        return true;
      }
      const uint32_t sim = session_tick();
      if (sim > es()->target_tick) {
        if (!g_rb.admit_stall_logged) {
          g_rb.admit_stall_logged = true;
          char buf[96];
          std::snprintf(buf, sizeof buf, "rb try_admit stall sim=%u > target=%u (phase=Replay)", sim,
                        es()->target_tick);
          rb_line("%s", buf);
        }
        return false;
      }
      if (!rb_rows_ready(sim)) return false;
      rb_arm(sim);
      g_rb.admit_stall_logged = false;
      return true;
    }
    default:
      return false;
  }
}

void rb_rerun_books(CpuContext* ctx, uint32_t tick) {
  rb_audit(tick, "fin");
  rb_snap_schedule(tick);
  if (ctx && g_rb.table) rb_snap_save(ctx, rb_true_next_pc());
}

void finish_frame() {
  RbSession* s = es();
  if (!g_rb.attached || !net() || !s || !g_rb.armed || phase() != kRbReplay) return;
  restore_resume_clear();
  const uint32_t sim = session_tick();
  g_rb.resume_ms = rb_now_ms();
  char buf[80];
  std::snprintf(buf, sizeof buf, "rb finish_frame sim=%u target=%u", sim, s->target_tick);
  rb_line("%s", buf);
  rb_rerun_books(rb_bound_cpu(), sim);
  rb_ownership_extend();
  knet_session_tick_next(net());
  g_rb.armed = false;
  if (sim >= s->target_tick) {
    rb_post_send(sim);
    return;
  }
  if (phase() == kRbReplay && sim + 1 <= s->target_tick) {
    knet_session_set_tick(net(), sim + 1);
    if (rb_rows_ready(sim + 1)) rb_arm(sim + 1);
  }
}

void rb_replay_stall_watch() {
  if (es() && phase() == kRbReplay && older_than(g_rb.resume_ms, 4999))
    rb_episode_abort("replay stall (no finish_frame after resume)");
}
