// Rollback episodes, the reaction to a divergence: the dump a post divergence leaves, the
// divergence itself, the resim checks, rereplays, and the extensions of an open episode (at its
// tip-hold, from a later misprediction of its own seat or a peer's).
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
#include "netplay/rb_promote.h"
#include "netplay/rb_view.h"
#include "netplay/tvo/digest_tracker.h"
#include "netplay/tvo/input_record.h"
#include "netplay/tvo/input_store.h"
#include "netplay/tvo/rb_session.h"
#include "netplay/tvo/snapshot_table.h"
#include "netplay/rb_episode_internal.h"

// ---- divergence -----------------------------------------------------------------------------------

namespace {

// What a post divergence leaves to look at: the sealed rows beside the input history, and the
// local and peer tick digests over the span.
void post_diverge_dump(const char* why) {
  RbSession* s = es();
  rb_line("rb POST-DIVERGE diag epoch=%u load=%u tip=%u seal_base=%u span=%u sealed=%d why=%s", s->epoch, s->load_tick,
       s->target_tick, s->window_base, s->window_length, tvo_engine_all_sealed(s) ? 1 : 0, why);
  const RbBinding& b = g_rb.binding;
  const InputStore* store = g_rb.attached && b.input_store_cell ? *b.input_store_cell : nullptr;
  if (s->window_open && s->target_tick >= s->load_tick) {
    rb_line("rb POST-DIVERGE seals (btn; P=predicted):");
    for (uint32_t t = s->load_tick; t <= s->target_tick; ++t) {
      char buf[8 * 32 + 16];
      size_t at = size_t(std::snprintf(buf, sizeof buf, "  t=%u", t));
      for (int seat = 0; seat < seat_count() && at < sizeof buf; ++seat) {
        InputRecord row{}, h{};
        const bool have = tvo_engine_row(s, seat, t, &row);
        const bool hist = store && input_store_get(store, seat, t, &h) && h.present;
        int n = have ? std::snprintf(buf + at, sizeof buf - at, " s%d=%04x%s", seat, row.buttons, row.predicted ? "P" : "")
                     : std::snprintf(buf + at, sizeof buf - at, " s%d=----", seat);
        if (n < 0 || at + size_t(n) >= sizeof buf) break;
        at += size_t(n);
        const bool differs = have && hist &&
                             (h.buttons != row.buttons || h.axis0 != row.axis0 || h.axis1 != row.axis1 ||
                              h.axis2 != row.axis2 || h.axis3 != row.axis3);
        n = hist ? std::snprintf(buf + at, sizeof buf - at, "/h=%04x%s%s", h.buttons, h.predicted ? "P" : "",
                                 differs ? "!" : "")
                 : std::snprintf(buf + at, sizeof buf - at, "/h=----");
        if (n < 0 || at + size_t(n) >= sizeof buf) break;
        at += size_t(n);
      }
      std::fprintf(stderr, "%s\n", buf);
    }
    std::fflush(stderr);
  } else {
    rb_line("rb POST-DIVERGE seals: (none \xE2\x80\x94 inputs not sealed or empty span)");
  }
  DigestTracker* tr = tracker();
  if (!tr || s->target_tick < s->load_tick) return;
  rb_line("rb POST-DIVERGE fc (local/peer core):");
  uint32_t nl = 0, np = 0, both = 0, ok = 0;
  bool first = false;
  uint32_t ft = 0, fl = 0, fp = 0;
  for (uint32_t t = s->load_tick; t <= s->target_tick; ++t) {
    uint32_t l = 0, p = 0;
    const bool hl = digest_tracker_local(tr, t, &l), hp = digest_tracker_peer(tr, t, &p);
    nl += hl;
    np += hp;
    const bool pair = hl && hp;
    both += pair;
    ok += pair && l == p;
    if (pair && l != p && !first) {
      first = true;
      ft = t;
      fl = l;
      fp = p;
    }
    std::fprintf(stderr, "  t=%u L=%08x%s P=%08x%s%s\n", t, hl ? l : 0u, hl ? "" : "?", hp ? p : 0u, hp ? "" : "?",
                 pair ? (l == p ? " ok" : " MISMATCH") : "");
  }
  std::fflush(stderr);
  const uint32_t span = s->target_tick - s->load_tick + 1;
  rb_line("rb POST-DIVERGE fc coverage local=%u peer=%u both=%u ok=%u span=%u", nl, np, both, ok, span);
  if (first)
    rb_line("rb POST-DIVERGE fc FIRST_MISMATCH t=%u local=%08x peer=%08x (POST tip=%u \xE2\x80\x94 fork was %u ticks "
         "earlier)",
         ft, fl, fp, s->target_tick, s->target_tick - ft);
  else if (np == 0)
    rb_line("rb POST-DIVERGE fc FIRST_MISMATCH: none \xE2\x80\x94 peer FC hole (0 peer digests in load..tip; relay "
         "loss?)");
  else if (both == 0)
    rb_line("rb POST-DIVERGE fc FIRST_MISMATCH: none \xE2\x80\x94 no overlapping local+peer FC ticks in ring");
  else
    rb_line("rb POST-DIVERGE fc FIRST_MISMATCH: none in ring (%u overlapping FC ok \xE2\x80\x94 tip cores matched; wire "
         "dig_m is core-only)",
         ok);
}

}  // namespace

void rb_diverge(const char* reason) {
  RbSession* s = es();
  const char* r = reason ? reason : "";
  const uint32_t live = session_tick();
  const bool fmv = std::strstr(r, "FMV media") != nullptr;
  const bool base = std::strstr(r, "baseline") != nullptr;
  const bool resim = std::strstr(r, "resim core") != nullptr;
  const bool post = std::strncmp(r, "post ", 5) == 0 || std::strstr(r, "post ") != nullptr;
  const bool ep = open();
  const uint32_t load = ep ? s->load_tick : 0;
  // Fork cap.
  if (fmv || base) {
    uint32_t t = load;
    if (fmv && !ep) {
      const char* at = std::strstr(r, "load=");
      t = at ? uint32_t(std::strtoul(at + 5, nullptr, 10)) : 0;
    }
    if (t && (!g_rb.fork_cap || t < g_rb.fork_cap)) {
      g_rb.fork_cap = t;
      rb_line("rb fork cap \xE2\x80\x94 next load must be < %u (%s)", t, fmv ? "FMV media load" : "baseline mismatch there");
    }
  }
  if (resim) {
    const char* at = std::strstr(r, "sim=");
    const uint32_t tick = at ? uint32_t(std::strtoul(at + 4, nullptr, 10)) : 0;
    if (tick && tick != g_rb.resim_storm_tick) {
      g_rb.resim_storm_tick = tick;
      g_rb.resim_storm_count = 1;
    } else {
      ++g_rb.resim_storm_count;
    }
    if (ep && load && (!g_rb.fork_cap || load < g_rb.fork_cap)) {
      g_rb.fork_cap = load;
      rb_line("rb fork cap \xE2\x80\x94 next load must be < %u (resim diverge there)", load);
    }
    if (g_rb.resim_storm_count >= 2) {
      rb_line("rb DESYNC \xE2\x80\x94 resim diverge storm sim=%u (%u\xC3\x97 same tick; matched baseline "
           "nondeterminism) \xE2\x80\x94 keep-live KF stream, cooldown %u ticks",
           g_rb.resim_storm_tick, g_rb.resim_storm_count, 600u);
      g_rb.abort_class = 2;
      g_rb.abort_realign_tick = 0;
      rb_episode_abort(r);
      if (g_rb.fork_cap == load) g_rb.fork_cap = 0;
      g_rb.platform_keep = true;
      if (load && has_snap(load)) rb_realign_queue(load, "resim storm keep pin");
      rb_cooldown(600, "DESYNC resim diverge storm");
      return;
    }
  }
  uint32_t realign = 0;
  const bool have_realign = rb_realign_choose(&realign) != 0;
  if (post && ep) post_diverge_dump(r);
  if (base) {
    const uint32_t storm = g_rb.fork_cap ? g_rb.fork_cap : realign;
    if (storm == g_rb.fork_storm_tick && g_rb.fork_storm_count) {
      ++g_rb.fork_storm_count;
    } else {
      g_rb.fork_storm_tick = storm;
      g_rb.fork_storm_count = 1;
    }
    if (g_rb.fork_storm_count > 3) {
      rb_line("rb DESYNC \xE2\x80\x94 unrecoverable fork at tick=%u (%u consecutive baseline mismatches: %s) \xE2\x80\x94 "
           "keep-live, cooldown %u ticks",
           have_realign ? realign : storm, g_rb.fork_storm_count, r, 600u);
      g_rb.abort_class = 2;
      g_rb.abort_realign_tick = 0;
      rb_episode_abort(r);
      rb_cooldown(600, "DESYNC fork storm");
      return;
    }
  } else if (!resim) {
    g_rb.resim_storm_tick = g_rb.resim_storm_count = 0;
    if (!g_rb.fork_cap) g_rb.fork_storm_tick = g_rb.fork_storm_count = 0;
  }
  char text[160];
  if (have_realign) {
    uint32_t cls = 1, ticks = 24;
    if (post) {
      g_rb.cooldown_streak = 0;
      cls = 0;
      ticks = 0;
    } else if (base || resim || fmv || std::strstr(r, "desync")) {
      const bool again = g_rb.cooldown_streak != 0;
      ++g_rb.cooldown_streak;
      cls = again ? 2 : 1;
      ticks = again ? 48 : 24;
    } else {
      g_rb.cooldown_streak = 0;
    }
    g_rb.abort_class = cls;
    g_rb.abort_realign_tick = realign;
    rb_episode_abort(r);
    rb_realign_queue(realign, r);
    cooldown_text(text, sizeof text, r, live, cls);
    rb_cooldown(ticks, ticks ? text : r);
  } else {
    ++g_rb.cooldown_streak;
    g_rb.abort_class = 3;
    g_rb.abort_realign_tick = 0;
    if (base) rb_line("rb realign SKIPPED \xE2\x80\x94 no snap below fork cap %u (%s); keep-live", g_rb.fork_cap, r);
    rb_episode_abort(r);
    cooldown_text(text, sizeof text, r, live, 3);
    rb_cooldown(90, text);
  }
  if (base) rb_arm_invent_catchup();
}

int rb_resim_check_skip(uint32_t tick, uint32_t peer) {
  if (!g_rb.rereplay_floor || tick <= g_rb.rereplay_floor) return 0;
  uint32_t local = 0;
  if (!tracker() || !digest_tracker_local(tracker(), tick, &local) || local != peer) return 1;
  return 0;
}

int rb_resim_check(uint32_t tick, uint32_t local, uint32_t peer) {
  RbSession* s = es();
  if (!s || (s->phase != kRbReplay && s->phase != kRbVerify) || tick < s->load_tick) return 0;
  if (rb_resim_check_skip(tick, peer)) return 0;
  // A peer's report of a re-run tick carries no epoch: it may still be the one of the peer's own
  // run of that tick before it joined the episode (played on an invented input), sent before its
  // load and delivered after ours. That is no divergence, and the two cannot be told apart here.
  // The epoch's posts at the tip decide: equal states commit, a real fork is a post divergence
  // and realigns like this one would.
  if (g_rb.resim_differs_epoch != s->epoch + 1) {
    g_rb.resim_differs_epoch = s->epoch + 1;
    rb_line("rb resim digest differs sim=%u local=%08x peer=%08x \xE2\x80\x94 the peer's report may predate its "
            "re-run; the post at tip=%u decides",
            tick, local, peer, s->target_tick);
  }
  return 1;
}

namespace {

// The final digest of the live state as the audit records it.
uint32_t live_final_digest() {
  CpuContext copy{};
  if (CpuContext* ctx = rb_bound_cpu()) {
    copy = *ctx;
    if (!rb_resume_pc_ok(copy.pc, false)) copy.pc = rb_sticky_pc();
  }
  return rb_digest(&copy);
}

void reset_post() {
  RbSession* s = es();
  seat_table_init(&g_rb.post_table, remote_mask(), s ? s->epoch : 0);
  g_rb.post_core = g_rb.post_av = g_rb.post_tip = 0;
  g_rb.post_sent = g_rb.post_all = false;
  g_rb.post_sent_ms = 0;
  g_rb.peer_post_core = g_rb.peer_post_av = 0;
  g_rb.verify_wait_logged = false;
}

// Verify back to Replay without a load: the ticks after the old target run on the live state.
void raise_only(uint32_t old) {
  RbSession* s = es();
  g_rb.local_applied = true;
  g_rb.load_pending = false;
  tvo_engine_set_phase(s, kRbReplay);
  set_session_tick(old + 1);
  g_rb.armed = false;
  if (rb_rows_ready(old + 1)) rb_arm(old + 1);
}

}  // namespace

void rb_rereplay_from(uint32_t t) {
  RbSession* s = es();
  if (!s) return;
  if (tracker()) digest_tracker_reset_to(tracker(), t);
  g_rb.rereplay_floor = t;
  g_rb.local_applied = true;
  g_rb.load_pending = false;
  g_rb.armed = false;
  if (s->target_tick < t + 1) {
    set_session_tick(t);
    if (g_rb.resume_pending) {
      g_rb.verify_deferred = true;
      rb_line("rb rereplay empty span load=target=%u (defer verify; resume_pending=1)", t);
    } else {
      rb_post_send(t);
    }
    return;
  }
  set_session_tick(t + 1);
  if (rb_rows_ready(t + 1)) rb_arm(t + 1);
}

int rb_keep_live_extend(uint32_t tick) {
  RbSession* s = es();
  if (!s || !g_rb.fin_valid || g_rb.fin_tick != tick) return 0;
  const uint32_t sim = session_tick();
  if (!(sim == tick + 1 || (sim == tick && !g_rb.armed))) return 0;
  const uint32_t core = live_final_digest();
  if (core != g_rb.fin_core) return 0;
  g_rb.load_pending = false;
  g_rb.local_applied = true;
  reset_post();
  tvo_engine_set_phase(s, kRbReplay);
  rb_line("rb tip-extend KEEP-LIVE tick=%u core=%08x target=%u (skip stale ring reload)", tick, core, s->target_tick);
  rb_rereplay_from(tick);
  return 1;
}

void rb_tip_extend_rereplay(uint32_t p) {
  RbSession* s = es();
  if (!s) return;
  // A post kept from before the span is run again names a state this run replaces.
  for (RbHostState::EarlyPost& e : g_rb.early_post) e.valid = false;
  const uint32_t load = s->load_tick;
  const uint32_t prefer = p == 0 ? load : (p - 1 > load ? p - 1 : load);
  if (rb_keep_live_extend(prefer)) return;
  if (s->phase == kRbReplay && g_rb.local_applied && !g_rb.load_pending && prefer >= session_tick()) {
    rb_line("rb tip-extend continue replay at sim=%u (prefer=%u target=%u, nothing to redo)", session_tick(), prefer,
         s->target_tick);
    return;
  }
  uint32_t at = load;
  const bool has_prefer = has_snap(prefer);
  if (g_rb.pin_valid && g_rb.pin_tick == load) {
    at = load;
  } else if (has_snap(load)) {
    at = load;
  } else if (has_prefer) {
    at = prefer;
  } else {
    bool found = false;
    for (uint32_t t = prefer; t > load; --t)
      if (has_snap(t)) {
        at = t;
        found = true;
        break;
      }
    if (!found && g_rb.pin_valid && g_rb.pin_tick > load) at = g_rb.pin_tick;
  }
  g_rb.load_tick_req = at;
  g_rb.load_pending = true;
  g_rb.rereplay_active = true;
  g_rb.resume_pending = false;
  g_rb.local_applied = false;
  g_rb.armed = false;
  reset_post();
  tvo_engine_set_phase(s, kRbReplay);
  rb_line("rb tip-extend rereplay load=%u prefer=%u target=%u has_prefer=%d", at, prefer, s->target_tick,
       has_prefer ? 1 : 0);
}

namespace {

// Keeps a rereplay of the span after `from` for the end of the tip-hold; the earliest wrong tick
// seen so far is where it will restart.
void defer_rereplay(uint32_t from, uint32_t mismatch) {
  if (!g_rb.deferred_ext) {
    g_rb.deferred_ext = true;
    g_rb.deferred_ext_tick = g_rb.rereplay_from = from;
  }
  if (mismatch && (!g_rb.deferred_first_bad || mismatch < g_rb.deferred_first_bad)) g_rb.deferred_first_bad = mismatch;
}

void raise_hold_end(const RbSession* s) {
  const uint32_t until = s->target_tick + tvo_engine_max_span(s);
  if (until > g_rb.tip_hold_until) g_rb.tip_hold_until = until;
}

// The hold's span cannot take a raise: a deferred rereplay runs now, else the hold commits.
void hold_span_capped() {
  if (!rb_deferred_rereplay_flush()) rb_commit();
}

// A later misprediction while the episode holds at its tip: one inside the span takes the real
// rows, and with live play past the tip the span grows to the live tick and the ticks played with
// the wrong input are replayed again once the hold ends; one that changes nothing already played
// only keeps the hold open longer.
int tip_hold_extend(RbSession* s, uint32_t mismatch, int seat) {
  if (rb_fmv_lockstep_holds()) {
    rb_line("rb tip-extend REFUSED mismatch=%u \xE2\x80\x94 FMV lockstep (tip-hold commit)", mismatch);
    rb_commit();
    return 1;
  }
  if (mismatch < s->load_tick || (seat >= 0 && s->edge_seat >= 0 && seat != s->edge_seat)) return 0;
  const uint32_t live = session_tick();
  const uint32_t old = s->target_tick;
  // The hold began with this machine's post and RESOLVED for the tip: the peer may commit there
  // at any time, and an extension it has already committed past would be refused and realigned.
  // A misprediction past the tip leaves the span's ticks alone: the hold commits at the tip and a
  // fresh episode replays from it (unless a rereplay inside the span is already kept).
  if (mismatch > old && !g_rb.deferred_ext) return 0;
  const uint32_t later = mismatch > live ? mismatch : live;
  const uint32_t target = later > old ? later : old;
  const int edge = seat >= 0 ? seat : s->edge_seat;
  if (target == old) {
    // No tick past the span was played: the rows take the real inputs and the hold goes on; a
    // rereplay already kept for its end starts no later than this wrong tick.
    if (edge >= 0) tvo_engine_refetch(s, edge, mismatch, old);
    if (g_rb.deferred_ext) defer_rereplay(g_rb.deferred_ext_tick, mismatch);
    rb_seal_export();
    raise_hold_end(s);
    ++g_rb.coalesce_n;
    g_rb.tip_hold_pending = false;
    return 1;
  }
  if (!tvo_engine_window_accepts(s, target)) {
    rb_line("rb tip-extend SPAN CAP epoch=%u %u\xE2\x86\x92%u (seal span would exceed %u) \xE2\x80\x94 tip-hold commit",
            s->epoch, old, target, 64u);
    hold_span_capped();
    return 0;
  }
  reset_post();
  g_rb.rereplay_from = g_rb.deferred_ext ? g_rb.deferred_ext_tick : old;
  if (!tvo_engine_extend(s, target)) return 0;
  for (int q = 0; q < seat_count(); ++q) tvo_engine_refetch(s, q, q == edge ? mismatch : old + 1, target);
  const uint8_t light = uint8_t(s->episode_flags & kRbFlagLight);
  if (!s->following)
    sync_send(s->epoch, mismatch, s->load_tick, target, uint8_t(edge < 0 ? 0 : edge), kRbBegin,
              uint8_t(light | kRbFlagRereplay), 1);
  rb_seal_export();
  rb_line("rb tip-extend epoch=%u %u\xE2\x86\x92%u mismatch=%u slot=%d (light=%u rereplay=%d)", s->epoch, old, target,
          mismatch, seat, unsigned(light), 1);
  defer_rereplay(old, mismatch);
  raise_hold_end(s);
  ++g_rb.coalesce_n;
  rb_line("rb tip-extend rereplay DEFER epoch=%u mismatch=%u from=%u tip=%u slot=%d coalesce_n=%u", s->epoch, mismatch,
          g_rb.deferred_ext_tick, target, seat, g_rb.coalesce_n);
  g_rb.tip_hold_pending = false;
  return 1;
}

// A peer's extension: the window grows to its target and takes the peer seat's real rows again
// from its mismatch (the other seats' after the old target); false when the window cannot grow.
bool follow_rows(RbSession* s, uint32_t mismatch, uint32_t target, uint8_t seat, bool rereplay) {
  const uint32_t old = s->target_tick;
  reset_post();
  if (target > old && !tvo_engine_extend(s, target)) return false;
  for (int q = 0; q < seat_count(); ++q)
    tvo_engine_refetch(s, q, q == seat && mismatch && mismatch <= old ? mismatch : old + 1, s->target_tick);
  rb_seal_export();
  rb_line("rb tip-extend FOLLOW epoch=%u %u\xE2\x86\x92%u slot=%d rereplay=%d", s->epoch, old, s->target_tick, int(seat),
          rereplay ? 1 : 0);
  return true;
}

// A peer's extension of the open epoch while this machine holds at the tip.
void tip_hold_follow(RbSession* s, uint32_t mismatch, uint32_t target, uint8_t seat, bool rereplay) {
  const uint32_t old = s->target_tick;
  if (rb_fmv_lockstep_holds()) {
    rb_line("rb tip-extend FOLLOW REFUSED epoch=%u %u\xE2\x86\x92%u \xE2\x80\x94 FMV lockstep (tip-hold commit)",
            s->epoch, old, target);
    rb_commit();
    return;
  }
  if (target > old && !tvo_engine_window_accepts(s, target)) {
    rb_line("rb tip-extend FOLLOW SPAN CAP epoch=%u %u\xE2\x86\x92%u \xE2\x80\x94 tip-hold commit", s->epoch, old,
            target);
    hold_span_capped();
    return;
  }
  if (!follow_rows(s, mismatch, target, seat, rereplay)) return;
  const bool redo = rereplay || old < session_tick();
  if (redo && target > old) {
    defer_rereplay(old, mismatch ? mismatch : old + 1);
    rb_line("rb tip-extend FOLLOW rereplay DEFER epoch=%u from=%u tip=%u slot=%d", s->epoch, g_rb.deferred_ext_tick,
            s->target_tick, int(seat));
  } else if (redo) {
    // The peer replays the span again now: so does this machine, from its first wrong tick.
    const uint32_t from = mismatch ? mismatch : old + 1;
    rb_line("rb tip-extend FOLLOW flush-rereplay epoch=%u prefer_plus=%u tip=%u slot=%d", s->epoch, from, old,
            int(seat));
    g_rb.deferred_ext = false;
    g_rb.deferred_ext_tick = g_rb.deferred_first_bad = 0;
    g_rb.rereplay_from = from - 1;
    rb_tip_extend_rereplay(from);
  }
  const uint32_t until = s->target_tick + tvo_engine_max_span(s);
  if (g_rb.tip_hold_until >= until) ++g_rb.coalesce_n;
  else g_rb.tip_hold_until = until;
}

}  // namespace

namespace {

// Before a deferred rereplay runs, the span takes in the input confirmed beyond it (at most 24
// ticks, within the window's 64), so the replay does not stop short of what is already known.
void absorb_frontier(RbSession* s) {
  const uint32_t target = s->target_tick;
  const uint32_t frontier = rb_input_frontier(target + 1);
  if (frontier <= target) return;
  uint32_t want = target + 24 < frontier ? target + 24 : frontier;
  if (s->window_base + 63 < want) want = s->window_base + 63;
  if (want <= target || !tvo_engine_window_accepts(s, want) || !tvo_engine_extend(s, want)) return;
  const int self = local_seat();
  const int edge = s->edge_seat >= 0 ? s->edge_seat : seat_count() == 2 ? 1 - self : -1;
  if (edge >= 0) rb_refetch_seat_rows(edge, target + 1, want);
  if (edge != self) rb_refetch_seat_rows(self, target + 1, want);
  for (int q = 0; q < seat_count(); ++q) tvo_engine_refetch(s, q, target + 1, want);
  rb_seal_export();
  rb_line("rb tip-hold absorb frontier %u\xE2\x86\x92%u before flush (frontier=%u)", target, want, frontier);
  raise_hold_end(s);
}

// The first tick after `from` whose sealed input differs from `from`'s on any remote seat, no later
// than `first_bad`: the ticks before it were played with the right input already.
uint32_t first_changed_tick(const RbSession* s, uint32_t from, uint32_t first_bad) {
  const uint32_t remote = rb_remote_mask();
  for (int q = 0; q < seat_count(); ++q) {
    if (!(remote >> q & 1)) continue;
    InputRecord base{};
    if (!tvo_engine_row(s, q, from, &base) || !base.present) return from + 1;
    uint32_t t = from + 1;
    for (InputRecord r{}; t < first_bad; ++t)
      if (!tvo_engine_row(s, q, t, &r) || !r.present || r.buttons != base.buttons || r.pad_mode != base.pad_mode) break;
    first_bad = t;
  }
  return first_bad;
}

}  // namespace

int rb_deferred_rereplay_flush() {
  RbSession* s = es();
  if (!s || !g_rb.deferred_ext) return 0;
  absorb_frontier(s);
  const uint32_t target = s->target_tick;
  const uint32_t from = g_rb.deferred_ext_tick ? g_rb.deferred_ext_tick : target;
  uint32_t first_bad = g_rb.deferred_first_bad;
  if (first_bad <= from || first_bad > target) first_bad = from + 1;
  else if (first_bad > from + 1) first_bad = first_changed_tick(s, from, first_bad);
  // Parked: this machine has not played past `from`, or it holds the verified state of `from`.
  const bool parked = session_tick() <= from || (g_rb.fin_valid && g_rb.fin_tick == from);
  const uint32_t restart = parked ? from + 1 : first_bad;
  rb_line("rb tip-hold deferred rereplay flush from=%u first_bad=%u tip=%u coalesce_n=%u parked=%d prefer_plus=%u", from,
          first_bad, target, g_rb.coalesce_n, parked ? 1 : 0, restart);
  g_rb.deferred_ext = false;
  g_rb.deferred_ext_tick = g_rb.deferred_first_bad = 0;
  g_rb.rereplay_from = from;
  if (!s->following)
    sync_send(s->epoch, restart, s->load_tick, target, uint8_t(s->edge_seat < 0 ? 0 : s->edge_seat), kRbBegin,
              uint8_t((s->episode_flags & kRbFlagLight) | kRbFlagRereplay), 1);
  rb_tip_extend_rereplay(restart);
  const uint32_t until = target + tvo_engine_max_span(s);
  if (until > g_rb.tip_hold_until) g_rb.tip_hold_until = until;
  return 1;
}

// Extending an open episode with a later misprediction of the episode's own seat: the target is
// raised, and ticks already replayed with the wrong input are replayed again (a rereplay); while
// the episode holds at its tip the rereplay waits for the hold's end.
int rb_tip_extend(uint32_t mismatch, int seat) {
  RbSession* s = es();
  if (!s || s->phase < kRbSealing || s->phase > kRbTipHold) return 0;
  if (s->phase == kRbTipHold) return tip_hold_extend(s, mismatch, seat);
  if (mismatch < s->load_tick || (seat >= 0 && s->edge_seat >= 0 && seat != s->edge_seat)) return 0;
  const uint32_t live = session_tick();
  const uint32_t old = s->target_tick;
  // This machine's post of the tip is out: the peer may commit there before an extension reaches
  // it. A misprediction past the tip leaves the span alone: it opens the next episode once this
  // one ends.
  if (s->phase == kRbVerify && g_rb.post_sent && mismatch > old) {
    rb_defer_rewind(mismatch, seat);
    rb_line("rb tip-extend after post DEFER epoch=%u mismatch=%u tip=%u slot=%d (next episode)", s->epoch, mismatch,
            old, seat);
    return 1;
  }
  uint32_t target = mismatch > old ? mismatch : old;
  if (live > target) target = live;
  const bool raise = target > old;
  bool rereplay = false;
  if (s->phase == kRbVerify) rereplay = mismatch <= old;
  else if (s->phase == kRbReplay) rereplay = mismatch < live;
  if (raise && !tvo_engine_window_accepts(s, target)) return 0;
  const bool was_verify = s->phase == kRbVerify;
  if (was_verify) reset_post();
  if (raise) g_rb.deferred_ext_tick = 0;
  const int edge = seat >= 0 ? seat : s->edge_seat;
  const uint8_t light = uint8_t(s->episode_flags & kRbFlagLight);
  if (raise) {
    if (!tvo_engine_extend(s, target)) return 0;
    for (int q = 0; q < seat_count(); ++q) tvo_engine_refetch(s, q, q == edge ? mismatch : old + 1, target);
    if (!s->following)
      sync_send(s->epoch, rereplay ? mismatch : s->mismatch_tick, s->load_tick, target, uint8_t(edge < 0 ? 0 : edge),
                kRbBegin, uint8_t(light | (rereplay ? kRbFlagRereplay : 0)), 1);
    rb_seal_export();
    rb_line("rb tip-extend epoch=%u %u\xE2\x86\x92%u mismatch=%u slot=%d (light=%u rereplay=%d)", s->epoch, old, target,
         mismatch, seat, unsigned(light), rereplay ? 1 : 0);
    if (!rereplay) {
      if (was_verify) {
        rb_line("rb tip-extend Verify\xE2\x86\x92Replay raise-only epoch=%u %u\xE2\x86\x92%u first=%u (no snap)", s->epoch,
             old, target, old + 1);
        raise_only(old);
      }
      return 1;
    }
  } else {
    if (edge >= 0) tvo_engine_refetch(s, edge, mismatch, old);
    rb_seal_export();
    if (!rereplay) {
      if (s->phase == kRbSealing || s->phase == kRbBaseline)
        rb_line("rb tip-extend defer-rereplay epoch=%u mismatch=%u target=%u (handshake phase=%d)", s->epoch, mismatch,
             old, int(s->phase));
      return 1;
    }
    tvo_engine_extend(s, old);
    if (!s->following)
      sync_send(s->epoch, mismatch, s->load_tick, old, uint8_t(edge < 0 ? 0 : edge), kRbBegin,
                uint8_t(light | kRbFlagRereplay), 1);
    rb_seal_export();
    rb_line("rb tip-extend same-target rereplay epoch=%u mismatch=%u tip=%u slot=%d", s->epoch, mismatch, old, seat);
  }
  g_rb.rereplay_from = old;
  rb_tip_extend_rereplay(mismatch);
  rb_line("rb tip-extend rereplay epoch=%u mismatch=%u prior_tip=%u slot=%d until=%u", s->epoch, mismatch, old, seat,
       s->target_tick + tvo_engine_max_span(s));
  return 1;
}

void rb_follow_extend(uint32_t mismatch, uint32_t target, uint8_t seat, uint8_t flags) {
  RbSession* s = es();
  if (!s) return;
  const bool rereplay = (flags & kRbFlagRereplay) != 0;
  const uint32_t old = s->target_tick;
  if ((!rereplay && target <= old) || (rereplay && target < old)) return;
  if (s->phase > kRbTipHold) return;
  if (s->phase == kRbTipHold) return tip_hold_follow(s, mismatch, target, seat, rereplay);
  if (target > old && !tvo_engine_window_accepts(s, target)) return;
  const bool was_verify = s->phase == kRbVerify;
  if (!follow_rows(s, mismatch, target, seat, rereplay)) return;
  if (!rereplay) {
    if (was_verify) {
      rb_line("rb tip-extend FOLLOW Verify\xE2\x86\x92Replay epoch=%u %u\xE2\x86\x92%u first=%u (no snap)", s->epoch, old,
           s->target_tick, old + 1);
      raise_only(old);
    }
    return;
  }
  if (s->phase == kRbSealing || s->phase == kRbBaseline) {
    rb_tip_extend_rereplay(old + 1);
    return;
  }
  const uint32_t from = mismatch ? mismatch : old + 1;
  if (s->phase == kRbReplay && g_rb.rereplay_active && target == old) {
    rb_line("rb tip-extend FOLLOW rereplay SKIP epoch=%u prefer_plus=%u tip=%u (already repairing)", s->epoch, from, old);
    return;
  }
  g_rb.rereplay_from = from - 1;
  rb_line("rb tip-extend FOLLOW rereplay epoch=%u %u\xE2\x86\x92%u prefer_plus=%u (phase=%d)", s->epoch, old,
       s->target_tick, from, int(s->phase));
  rb_tip_extend_rereplay(from);
}
