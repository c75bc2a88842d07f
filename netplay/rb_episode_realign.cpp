// Rollback episodes, load choice and realignment: the agreed tick, the peers' resolved stall, the
// load-tick choice, the realign choice and queue, and a realign after a peer's abort.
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

// ---- load choice and realign ----------------------------------------------------------------------

void rb_agreed_set(uint32_t old, uint32_t start, uint32_t step, const char* label, uint32_t hct) {
  uint32_t t = start;
  for (;;) {
    if (has_snap(t) && (step <= 1 || t % step == 0)) break;
    if (t == 0 || t - 1 < old) return;
    --t;
  }
  if (g_rb.agreed_valid && g_rb.agreed_tick >= t) return;
  const uint32_t was = g_rb.agreed_valid ? g_rb.agreed_tick : 0;
  g_rb.agreed_tick = g_rb.agreed_low = t;
  g_rb.agreed_valid = true;
  rb_line("rb agreed %s %u\xE2\x86\x92%u (hc=%u oldest=%u)", label, was, t, hct, old);
}

void rb_agreed_heal() {
  if (!table() || !snap_table_count(table()) || !tracker()) return;
  digest_tracker_skip_gap(tracker());
  const uint32_t lo = oldest(), hi = newest(), iv = rb_snap_interval();
  if (!g_rb.agreed_valid) {
    if (hc_valid() && hc() >= lo) return;
    rb_agreed_set(lo, hi, iv, "BOOTSTRAP", hc());
    return;
  }
  const uint32_t top = g_rb.agreed_tick < hi ? g_rb.agreed_tick : hi;
  for (uint32_t t = top;; --t) {
    if (has_snap(t)) return;
    if (t == 0 || t <= lo) break;
  }
  if (hc_valid() && hc() > g_rb.agreed_tick) {
    const uint32_t start = hc() < hi ? hc() : hi;
    for (uint32_t t = start;; --t) {
      if (has_snap(t) && on_grid(t) && confirmed(t)) {
        rb_line("rb agreed HEAL %u\xE2\x86\x92%u (aged out of ring; hc=%u oldest=%u)", g_rb.agreed_tick, t, hc(), lo);
        g_rb.agreed_tick = g_rb.agreed_low = t;
        rb_resolved_raise(t);
        return;
      }
      if (t == 0 || t <= lo) break;
    }
  }
  if (g_rb.agreed_tick < lo) rb_agreed_set(lo, hi, iv, "HEAL-FORCE", hc());
}

void rb_agreed_advance() {
  if (!g_rb.agreed_valid || !table() || !tracker() || open()) return;
  if (g_rb.load_pending || g_rb.resume_pending || g_rb.realign_load || holdoff()) return;
  if (!snap_table_count(table()) || !hc_valid() || hc() <= g_rb.agreed_tick) return;
  const uint32_t lo = oldest(), hi = newest();
  for (uint32_t t = hi < hc() ? hi : hc();; --t) {
    if (t <= g_rb.agreed_tick) return;
    if (has_snap(t) && on_grid(t) && confirmed(t)) {
      rb_line("rb agreed ADVANCE %u\xE2\x86\x92%u (hc=%u live confirm)", g_rb.agreed_tick, t, hc());
      g_rb.agreed_tick = g_rb.agreed_low = t;
      if (g_rb.fork_cap && g_rb.fork_cap <= t) {
        rb_line("rb fork cap %u retired (agreed %u live confirm)", g_rb.fork_cap, t);
        g_rb.fork_cap = 0;
      }
      rb_resolved_raise(t);
      return;
    }
    if (t <= lo) return;
  }
}

int rb_peer_resolved_stall(uint32_t want) {
  if (g_rb.peer_resolved == 0) return 0;
  if (g_rb.peer_resolved >= want) {
    g_rb.peer_gate = false;
    return 0;
  }
  if (g_rb.peer_gate) return 1;
  if (g_rb.resolved_stall_forced) return 0;
  const uint64_t now = rb_now_ms();
  if (!g_rb.resolved_stall_since_ms) {
    g_rb.resolved_stall_since_ms = now ? now : 1;
    return 1;
  }
  if (now < g_rb.resolved_stall_since_ms || now - g_rb.resolved_stall_since_ms <= 499) return 1;
  rb_line("rb peer RESOLVED stall force \xE2\x80\x94 waited %u ms want=%u peer=%u (open begin; NACK recoverable)", 500u,
       want, g_rb.peer_resolved);
  g_rb.resolved_stall_forced = true;
  g_rb.resolved_stall_since_ms = 0;
  return 0;
}

// The furthest tick the peers are known to stand at: for each remote seat the tick it played when
// it sent its newest input that came here (it sends its inputs a delay ahead), this machine's tick
// for a seat not heard from yet.
static uint32_t peer_reach() {
  const uint32_t sim = session_tick();
  const int* cell = g_rb.binding.input_delay_cell;
  const uint32_t delay = cell && *cell > 0 ? uint32_t(*cell) : 0;
  uint32_t reach = 0;
  for (int seat = 0; seat < 8; ++seat) {
    if (!remote_seat(seat)) continue;
    uint32_t tip = 0;
    const uint32_t at = s_wire.remote_tip && s_wire.remote_tip(seat, &tip) && tip ? (tip > delay ? tip - delay : 0) : sim;
    if (at > reach) reach = at;
  }
  return reach ? reach : sim;
}

int choose_load(uint32_t ceiling, uint32_t* load_out) {
  if (!table() || !snap_table_count(table()) || !load_out) return 0;
  if (tracker()) digest_tracker_skip_gap(tracker());
  rb_agreed_heal();
  rb_agreed_advance();
  const uint32_t lo = oldest(), hi = newest(), iv = rb_snap_interval();
  // A confirmed tick between two interval ticks may be loaded when every peer keeps its last ticks'
  // snapshots (it announces so) and still holds that tick's when the BEGIN reaches it: the replay
  // then starts at the last tick both machines agreed on, not up to an interval before it (the
  // boot's ticks cost a whole frame each to emulate again). A peer drops the tick once it has
  // played a ring's worth past it, so the tick must lie within half a ring of where the peer may
  // stand: its tick when it sent its newest input that came here (that input is its tick plus the
  // delay), or this machine's tick for a peer not heard from yet. The other half is the ticks the
  // peer plays while that input and the BEGIN are on their way. A peer in phase sends each input
  // about a delay ahead of its arrival here, so at a long delay the peer stands several ticks
  // behind this machine's tick, and a misprediction found a few ticks late still loads its
  // confirmed tick. A peer that lacks the snapshot after all refuses with a NACK (its floor, then
  // a load it holds).
  const bool dense = dense_loads();
  const uint32_t reach = dense ? peer_reach() : 0;
  const auto loadable = [&](uint32_t t) { return on_grid(t) || (dense && t + kRbSnapDenseDefault / 2 >= reach); };
  uint32_t hc_iv = 0;
  if (hc_valid()) {
    for (uint32_t t = hc() < hi ? hc() : hi;; --t) {
      if (t < lo) break;
      if (has_snap(t) && loadable(t) && confirmed(t)) {
        hc_iv = t;
        break;
      }
      if (t == 0) break;
    }
  }
  bool walk = true;
  uint32_t floor = 0;
  if (!holdoff()) {
    floor = g_rb.agreed_valid ? (hc_iv > g_rb.agreed_tick ? hc_iv : g_rb.agreed_tick) : hc_iv;
    const uint32_t before = floor;
    if (g_rb.peer_resolved > floor) floor = g_rb.peer_resolved;
    if (g_rb.agreed_valid && floor > g_rb.agreed_tick && g_rb.log_raise_floor != floor) {
      g_rb.log_raise_floor = floor;
      const bool dense = rb_snap_dense() && before < hc() && hc() <= g_rb.peer_resolved && has_snap(hc());
      rb_line("rb choose_load raise %u\xE2\x86\x92%u (agreed=%u hc_iv=%u hc_dense=%u peer_resolved=%u)", before, floor,
           g_rb.agreed_tick, hc_iv, dense ? hc() : 0u, g_rb.peer_resolved);
    }
    if (!g_rb.agreed_valid && !hc_iv && floor == 0) walk = false;
  } else {
    if (g_rb.agreed_valid) floor = g_rb.agreed_tick;
    else if (hc_iv) floor = hc_iv;
    else walk = false;
    const uint32_t f = tvo_engine_frontier(es());
    if (confirmed_since_commit(hc_iv)) {
      floor = hc_iv;
    } else if (walk && f && f < floor) {
      if (g_rb.log_clamp != f) {
        g_rb.log_clamp = f;
        rb_line("rb choose_load clamp %u\xE2\x86\x92%u (commit frontier; tip-hold agreed holdoff)", floor, f);
      }
      floor = f;
    }
  }
  if (walk && rb_peer_resolved_stall(floor)) {
    const uint32_t m = g_rb.peer_resolved > hc_iv ? g_rb.peer_resolved : hc_iv;
    if (m < floor) {
      if (g_rb.log_clamp != m) {
        g_rb.log_clamp = m;
        rb_line("rb choose_load clamp %u\xE2\x86\x92%u (peer RESOLVED; hc_iv=%u)", floor, m, hc_iv);
      }
      floor = m;
    }
  }
  if (walk && ceiling > 0 && floor >= lo) {
    const uint32_t start = floor < ceiling - 1 ? floor : ceiling - 1;
    const uint32_t stop = start > 255 && start - 255 > lo ? start - 255 : lo;
    for (uint32_t t = start;; --t) {
      if (has_snap(t)) {
        bool ok;
        if (g_rb.agreed_valid)
          ok = (t >= g_rb.agreed_low && t <= g_rb.agreed_tick) ||
               (on_grid(t) && (confirmed(t) || t <= g_rb.peer_resolved));
        else
          ok = confirmed(t) || on_grid(t);
        if (ok || confirmed(t)) {
          *load_out = t;
          return 1;
        }
      }
      if (t <= stop) break;
    }
    if (g_rb.agreed_valid) return 0;
  }
  // Grid fallback.
  {
    uint32_t t = hi < iv ? ceiling : (ceiling < hi - iv ? ceiling : hi - iv);
    if (iv >= 2) t -= t % iv;
    for (;;) {
      if (t <= ceiling && has_snap(t)) {
        *load_out = t;
        return 1;
      }
      const uint32_t step = iv < 2 ? 1 : iv;
      if (t < step) {
        if (t != 0 && has_snap(0)) {
          *load_out = 0;
          return 1;
        }
        break;
      }
      t -= step;
    }
  }
  for (uint32_t t = ceiling;; --t) {
    if (has_snap(t)) {
      *load_out = t;
      return 1;
    }
    if (t == 0) break;
  }
  return 0;
}

int rb_realign_choose(uint32_t* out) {
  const uint32_t cap = g_rb.fork_cap;
  const auto below = [&](uint32_t t) { return !cap || t < cap; };
  if (g_rb.base_agreed) {
    if (g_rb.pin_valid && below(g_rb.pin_tick)) {
      *out = g_rb.pin_tick;
      return 1;
    }
    if (below(g_rb.base_agreed_tick) && has_snap(g_rb.base_agreed_tick)) {
      *out = g_rb.base_agreed_tick;
      return 1;
    }
  }
  if (g_rb.agreed_valid && below(g_rb.agreed_tick) && has_snap(g_rb.agreed_tick)) {
    *out = g_rb.agreed_tick;
    return 1;
  }
  if (cap && table() && snap_table_count(table())) {
    const uint32_t lo = oldest();
    for (uint32_t t = cap - 1;; --t) {
      if (t < lo) break;
      if (has_snap(t)) {
        rb_line("rb realign tip below fork cap %u \xE2\x86\x92 %u", cap, t);
        *out = t;
        return 1;
      }
      if (t == 0) break;
    }
  }
  return 0;
}

void rb_evidence_clamp(uint32_t tick) {
  if (tracker()) digest_tracker_reset_to(tracker(), tick);
  if (g_rb.agreed_valid && g_rb.agreed_tick > tick) g_rb.agreed_tick = tick;
  if (g_rb.agreed_low > tick) g_rb.agreed_low = tick;
  if (g_rb.peer_resolved > tick) g_rb.peer_resolved = tick;
  if (g_rb.resolved_sent_tick > tick) g_rb.resolved_sent_tick = tick;
  const uint32_t dropped = table() ? snap_table_drop_after(table(), tick) : 0;
  if (g_rb.snap_high > tick) g_rb.snap_high = tick;
  rb_line("rb realign evidence clamp tick=%u (snaps_dropped=%u)", tick, dropped);
  // The floor said the peer stood past it. A realign at or below it (the peer honours the realign
  // tick of an ABORT, or follows it) rolls both machines back there: the floor now describes a
  // state neither holds, and keeping it would refuse the one snapshot both accept for good.
  if (g_rb.nack_floor && g_rb.nack_floor >= tick) {
    rb_line("rb peer NACK floor=%u dropped (realign to %u at or below it)", g_rb.nack_floor, tick);
    g_rb.nack_floor = 0;
  }
}

void rb_realign_queue(uint32_t tick, const char* reason) {
  const bool pin = g_rb.pin_valid && g_rb.pin_tick == tick && rb_pin_has_image();
  if (!pin && !has_snap(tick)) {
    rb_line("rb realign SKIPPED tick=%u \xE2\x80\x94 snap missing (%s)", tick, reason);
    return;
  }
  g_rb.load_tick_req = tick;
  g_rb.realign_load = true;
  g_rb.realign_wait_logged = false;
  g_rb.load_pending = true;
  g_rb.resume_pending = false;
  g_rb.abandoned_valid = false;
  rb_evidence_clamp(tick);
  set_session_tick(tick + 1);
  rb_line("rb realign queued tick=%u \xE2\x86\x92 sim=%u pin=%d (%s)", tick, tick + 1, pin ? 1 : 0, reason);
}

int rb_realign_peer_abort(uint32_t a, bool loaded, const char* reason) {
  if (!a || g_rb.fork_cap == 1) return 0;
  uint32_t snap = g_rb.fork_cap && g_rb.fork_cap - 1 < a ? g_rb.fork_cap - 1 : a;
  for (;; --snap) {
    if (has_snap(snap)) break;
    if (snap == 0) return 0;
  }
  int result = 0;
  if (g_rb.agreed_valid && g_rb.agreed_tick > a) {
    rb_line("rb peer abort realign honor %u (snap=%u, agreed was %u \xE2\x80\x94 unilateral tip rolled back)", a, snap,
         g_rb.agreed_tick);
    g_rb.agreed_tick = a;
    g_rb.agreed_low = a < snap ? a : snap;
    tvo_engine_lower_frontier(es(), a);
    if (tracker()) digest_tracker_reset_to(tracker(), a);
    if (g_rb.pin_valid && g_rb.pin_tick > a) {
      rb_pin_release();
    }
    g_rb.base_agreed = false;
    rb_realign_queue(snap, reason);
    result = 1;
  } else if (loaded) {
    rb_line("rb peer abort realign follow %u (snap=%u)", a, snap);
    rb_realign_queue(snap, reason);
    result = 1;
  } else {
    const uint32_t live = session_tick();
    if (live > snap + 1) {
      rb_line("rb peer abort realign live-ahead %u (snap=%u live=%u)", a, snap, live);
      rb_realign_queue(snap, reason);
      if (live > snap + 8) rb_arm_invent_catchup();
      result = 1;
    }
  }
  if (reason && std::strstr(reason, "baseline")) rb_arm_invent_catchup();
  return result;
}
