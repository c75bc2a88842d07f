// Wire promotion: the real inputs of the peers, as they arrive, replace the predictions the
// history was played with; a prediction that mattered asks for a rollback episode. Beside it the
// watch of a core divergence that persists without any input misprediction (hc-fork recovery).
#include "netplay/rb_promote.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/env_table.h"
#include "net/knet_session.h"
#include "netplay/netplay_match.h"
#include "netplay/rb_episode.h"
#include "netplay/rb_fmv.h"
#include "netplay/rb_host.h"
#include "netplay/rb_view.h"
#include "netplay/tvo/digest_tracker.h"
#include "netplay/tvo/input_store.h"
#include "netplay/tvo/mispredict.h"
#include "netplay/tvo/rb_session.h"

namespace {

// State that lasts between calls, kept in one struct so that rb_promote_reset can clear it by
// assigning a fresh value.
struct Books {
  // deferred rewind
  bool deferred_pending, deferred_logged;
  // Holds the earliest tick still owed a rewind; later corrections don't move it, since a rewind
  // to the earliest one covers them too.
  uint32_t deferred_tick;
  int deferred_seat;
  // rewind marker
  bool marker_busy;
  uint32_t marker_tick;
  int marker_seat;
  uint32_t requests;
  // summary suppression
  bool have_last;
  // Tick of the last printed summary, and how many similar summaries have been held back since.
  uint32_t last_tick, suppressed;
  bool sweep;
  // hc-fork watch
  bool fork_watch;
  // fork_tick is the tick being watched, fork_seen_at the session tick when the watch on it began,
  // and fork_last_recovery the session tick of the last recovery, with 0 meaning none yet.
  uint32_t fork_tick, fork_seen_at, fork_last_recovery;
};
Books s_books;
// Minus one means the environment has not been read yet. It sits outside Books, so a reset keeps
// the cached setting.
int s_hc_silent = -1;

void line(const char* text) {
  std::fprintf(stderr, "corvael: %s\n", text);
  std::fflush(stderr);
}

// Reads the setting on the first call and caches it, so the notice is printed once. Only a value
// starting with '0' turns it off; unset or anything else leaves it on.
bool hc_silent() {
  if (s_hc_silent < 0) {
    const char* v = env_raw(EnvVar::PSX_RB_HC_SILENT);
    s_hc_silent = v && v[0] == '0' ? 0 : 1;
    char buf[192];
    std::snprintf(buf, sizeof buf,
                  "rb hc-silent promote %s (button mispredict + hash_confirm through tick \xE2\x86\x92 hist only; "
                  "PSX_RB_HC_SILENT=0 disables)",
                  s_hc_silent ? "ON" : "OFF");
    line(buf);
  }
  return s_hc_silent != 0;
}

using rb_view::local_seat;
using rb_view::store;
// Falls back to 2 without a bound cell and clamps to 2..8, so a cell of 1 gives 2 and a cell of 12
// gives 8. The scan in rb_wire_promote relies on the same limit of eight seats.
int seat_count() {
  const int n = g_rb.binding.seat_count_cell ? *g_rb.binding.seat_count_cell : 2;
  return n < 2 ? 2 : n > 8 ? 8 : n;
}
// When netplay reports no mask, every seat but the local one counts as remote: three seats with
// local seat 1 give 7 & ~2 = 5, seats 0 and 2.
uint32_t remote_mask() {
  const uint32_t m = netplay_remote_mask();
  if (m) return m;
  return ((1u << seat_count()) - 1) & ~(1u << local_seat());
}
uint32_t now_tick() {
  KnetSession* s = rb_bound_session();
  return s ? knet_session_tick(s) : 0;
}
bool agreed(uint32_t t) { return digest_tracker_confirmed_through(g_rb.binding.digest_tracker, t); }

// Compares the input fields only; tick, present and predicted are left out because they describe
// the row and not the input.
bool same_row(const InputRecord& a, const InputRecord& b) {
  return a.buttons == b.buttons && a.axis0 == b.axis0 && a.axis1 == b.axis1 && a.pad_mode == b.pad_mode &&
         a.axis2 == b.axis2 && a.axis3 == b.axis3;
}
bool extras_equal(const InputRecord& a, const InputRecord& b) {
  return a.pad_mode == b.pad_mode && a.axis2 == b.axis2 && a.axis3 == b.axis3;
}

// Axes 0/1 equal, buttons different, nothing newly pressed, at least one held button released
// (buttons are active low).
bool release_only(const InputRecord& hist, const InputRecord& wire) {
  if (hist.axis0 != wire.axis0 || hist.axis1 != wire.axis1 || hist.buttons == wire.buttons) return false;
  // Inverting turns active low into 1 = pressed. History fffc against wire fffe gives 0003 and
  // 0001: nothing new is pressed and bit 1 is released, so the result is true.
  const uint16_t hist_pressed = uint16_t(~hist.buttons), wire_pressed = uint16_t(~wire.buttons);
  return (wire_pressed & ~hist_pressed) == 0 && (hist_pressed & ~wire_pressed) != 0;
}

void store_row(int seat, const InputRecord& wire) { input_store_put_received(store(), seat, &wire); }

// Every later predicted row of the seat that differs from the wire row takes it.
void scrub_ahead(int seat, uint32_t t, const InputRecord& wire, uint32_t now) {
  // Outside a tip hold the scrub runs past the current tick, to reach predictions already laid
  // down for ticks still to come. During a hold it stops at the episode target plus the maximum
  // span, or at now if that is earlier.
  uint32_t end = now + 9;
  if (rb_tip_hold_active()) {
    const uint32_t e = rb_episode_target() + rb_max_span();
    end = now > e ? now : e;
  }
  uint32_t n = 0;
  for (uint32_t k = t + 1; k <= end; ++k) {
    InputRecord h{};
    // Only predicted rows may be overwritten; a row that already holds real input is newer
    // evidence than this wire row.
    if (!input_store_get(store(), seat, k, &h) || !h.present || !h.predicted) continue;
    if (same_row(h, wire)) continue;
    InputRecord w = wire;
    // The copy must carry the tick of the row it replaces, not the tick the wire input came from.
    w.tick = k;
    store_row(seat, w);
    ++n;
  }
  if (!n) return;
  char buf[160];
  std::snprintf(buf, sizeof buf, "rb scrub-ahead release slot=%d from=%u end=%u sim=%u n=%u btn=%04x", seat, t + 1, end,
                now, n, wire.buttons);
  line(buf);
}

bool confirmed_hook(void* ctx) { return ctx && *static_cast<const bool*>(ctx); }

// Tallies one kind of outcome for the summary: n counts all of them, the other fields describe the
// first one only. The reason pointer is kept as is, so it must outlive the pass; the callers pass
// string literals.
struct Count {
  uint32_t n = 0, first_t = 0;
  int seat = -1;
  uint16_t pub = 0, wire = 0;
  const char* reason = nullptr;
  void add(uint32_t t, int s, const InputRecord& h, const InputRecord& w, const char* why = nullptr) {
    if (n++ == 0) {
      first_t = t;
      seat = s;
      pub = h.buttons;
      wire = w.buttons;
      reason = why;
    }
  }
};

}  // namespace

// Also drops a pending deferred rewind and the fork watch.
void rb_promote_reset() {
  s_books = Books{};
}

// Arms a single pass: the next rb_wire_promote that gets beyond its entry check promotes rows
// without opening an episode and leaves past corrections as a deferred rewind.
void rb_promote_sweep() { s_books.sweep = true; }

// Compares each remote seat's predicted rows with the wire and settles every difference as a
// silent promotion, a promotion without resimulation, a contract promotion or a rewind request.
// Returns the number of episodes opened, the deferred one included.
int rb_wire_promote() {
  if (!g_rb.attached || !g_rb_session || !store()) return 0;
  Books& b = s_books;
  const uint32_t now = now_tick();
  const bool sweep = b.sweep;
  b.sweep = false;
  // A non-null mode forbids rewinds for this whole pass and doubles as the reason printed in the
  // summary.
  const char* mode = sweep            ? "sweep"
                     : rb_in_cooldown() ? "cooldown"
                     : (rb_fmv_lockstep_holds() || rb_fmv_refuse_rewind()) ? "fmv-lockstep"
                                                                           : nullptr;
  int opened = 0;
  // The deferred rewind of a completed-tick correction made during a hold.
  if (b.deferred_pending && !mode && !b.marker_busy) {
    // If the digests have meanwhile matched through that tick, the state is already right and the
    // rewind is dropped.
    if (agreed(b.deferred_tick)) {
      b.deferred_pending = false;
    } else if (!rb_episode_open() && !rb_tip_hold_active() && !rb_snap_busy()) {
      if (!b.deferred_logged) {
        b.deferred_logged = true;
        char buf[160];
        std::snprintf(buf, sizeof buf,
                      "rb deferred rewind t=%u slot=%d (completed-tick correction was promote-only in cooldown)",
                      b.deferred_tick, b.deferred_seat);
        line(buf);
      }
      // A refusal leaves the request pending for the next call, while deferred_logged keeps the
      // notice from repeating.
      if (rb_begin(b.deferred_tick, b.deferred_seat)) {
        ++opened;
        b.deferred_pending = false;
        b.deferred_logged = false;
      }
    }
  }
  Count silent, contract, pnr, soft;
  uint32_t episode_open = 0, begin_refused = 0;
  bool rewind = false;
  uint32_t rw_t = 0;
  int rw_seat = -1;
  uint16_t rw_pub = 0, rw_wire = 0;
  const uint32_t mask = remote_mask();
  const RbWire* wire_ops = rb_wire();
  for (int seat = 0; seat < 8; ++seat) {
    if (!(mask >> seat & 1) || seat == local_seat()) continue;
    // Looks back at most 64 ticks: now = 100 scans 36 to 100, now = 40 scans 0 to 40. The test
    // also keeps the unsigned subtraction from wrapping.
    for (uint32_t t = now > 64 ? now - 64 : 0; t <= now; ++t) {
      InputRecord h{};
      if (!input_store_get(store(), seat, t, &h) || !h.present || !h.predicted) continue;
      KnetInputRecord rec{};
      // No wire input yet: the row stays predicted and is tried again on later calls while it is
      // inside the window.
      if (!wire_ops->remote_input || !wire_ops->remote_input(seat, rb_wire_tick_for(t), &rec)) continue;
      const PadRecord pad = netplay_decode_input(&rec);
      InputRecord w{};
      input_record_from_pad(&pad, t, false, &w);
      w.tick = t;
      // The prediction was right, so the real row just takes its place and nothing needs
      // replaying.
      if (same_row(h, w)) {
        store_row(seat, w);
        continue;
      }
      if (t < now) rb_note_mispredict(now - t);
      const bool extras = extras_equal(h, w);
      const bool buttons_only = h.buttons != w.buttons && extras;
      const bool rel = release_only(h, w);
      if (mode) {
        store_row(seat, w);
        // A past tick whose digests agree was not affected by the wrong buttons, so correcting the
        // history is enough and no rewind is owed.
        if (buttons_only && t < now && hc_silent() && agreed(t)) {
          if (rel) scrub_ahead(seat, t, w, now);
          silent.add(t, seat, h, w);
          continue;
        }
        pnr.add(t, seat, h, w, mode);
        // Keep the earliest completed tick: with 120 pending, a correction at 118 replaces it and
        // one at 125 does not. The current tick is not deferred.
        if (t < now && (!b.deferred_pending || t < b.deferred_tick)) {
          b.deferred_pending = true;
          b.deferred_tick = t;
          b.deferred_seat = seat;
        }
        continue;
      }
      if (buttons_only && t < now && hc_silent() && agreed(t)) {
        store_row(seat, w);
        if (rel) scrub_ahead(seat, t, w, now);
        silent.add(t, seat, h, w);
        continue;
      }
      // A past tick with differing extras skips the classifier and goes straight to a rewind
      // request.
      if (extras || t == now) {
        InputKey hk{}, wk{};
        input_key_make(&h, &hk);
        input_key_make(&w, &wk);
        bool conf = agreed(t);
        MispredictHooks hooks{};
        hooks.ctx = &conf;
        hooks.confirmed = confirmed_hook;
        // The comparison depends on the order of the classifier's values: those above
        // kMispredictIdenticalVetoed are promoted without a rewind, the rest fall through to the
        // request below.
        if (mispredict_classify(&hk, &wk, t == now, nullptr, &hooks) > kMispredictIdenticalVetoed) {
          store_row(seat, w);
          if (rel) scrub_ahead(seat, t, w, now);
          contract.add(t, seat, h, w);
          continue;
        }
      }
      // A rewind request.
      if (b.marker_busy) continue;
      b.marker_busy = true;
      b.marker_tick = t;
      b.marker_seat = seat;
      ++b.requests;
      // Stored before rb_begin, so that an episode opened here finds the real input in the
      // history.
      store_row(seat, w);
      if (rel) scrub_ahead(seat, t, w, now);
      // The summary describes the first request; further ones show up only in the opened and
      // refused counts.
      if (!rewind) {
        rewind = true;
        rw_t = t;
        rw_seat = seat;
        rw_pub = h.buttons;
        rw_wire = w.buttons;
      }
      if (rb_begin(t, seat)) {
        ++episode_open;
        ++opened;
      } else {
        ++begin_refused;
      }
      b.marker_busy = false;
    }
  }
  // The summary.
  const bool any = silent.n || contract.n || pnr.n || soft.n || rewind;
  if (any) {
    // Repeated calls at an unchanged tick would print the same lines, so they are only counted,
    // unless a silent promotion or an opened episode makes them worth showing.
    if (b.have_last && b.last_tick == now && !silent.n && !episode_open) {
      ++b.suppressed;
    } else {
      char buf[256];
      if (b.suppressed) {
        std::snprintf(buf, sizeof buf, "rb wire diag (+%u similar pumps suppressed)", b.suppressed);
        line(buf);
        b.suppressed = 0;
      }
      b.have_last = true;
      b.last_tick = now;
      if (silent.n) {
        std::snprintf(buf, sizeof buf,
                      "rb wire hc-silent-promote sim=%u n=%u first_t=%u slot=%d pub=%04x wire=%04x (digests matched "
                      "through t \xE2\x80\x94 hist only, no resim)",
                      now, silent.n, silent.first_t, silent.seat, silent.pub, silent.wire);
        line(buf);
      }
      if (pnr.n) {
        std::snprintf(buf, sizeof buf,
                      "rb wire promote-no-resim sim=%u n=%u reason=%s first_t=%u slot=%d pub=%04x wire=%04x (hist ok; "
                      "sim NOT rolled back \xE2\x80\x94 remote feels rejected)",
                      now, pnr.n, pnr.reason ? pnr.reason : "?", pnr.first_t, pnr.seat, pnr.pub, pnr.wire);
        line(buf);
      }
      if (rewind) {
        std::snprintf(buf, sizeof buf,
                      "rb wire rewind-request sim=%u t=%u slot=%d pub=%04x wire=%04x \xE2\x86\x92 episode_open=%u "
                      "begin_refused=%u contract_promote=%u",
                      now, rw_t, rw_seat, rw_pub, rw_wire, episode_open, begin_refused, contract.n);
        line(buf);
      }
    }
  }
  return opened;
}

bool rb_deferred_rewind(uint32_t* tick, int* seat) {
  if (!s_books.deferred_pending) return false;
  if (tick) *tick = s_books.deferred_tick;
  if (seat) *seat = s_books.deferred_seat;
  return true;
}

// The earlier tick wins: with 90 pending, 95 is ignored and 80 takes over, with its notice armed
// again.
void rb_defer_rewind(uint32_t tick, int seat) {
  Books& b = s_books;
  if (b.deferred_pending && b.deferred_tick <= tick) return;
  b.deferred_pending = true;
  b.deferred_logged = false;
  b.deferred_tick = tick;
  b.deferred_seat = seat;
}

// Called with the tick m of a divergence, it starts a recovery episode only once the same m has
// persisted. Only seat 0 acts, and it stands back while an episode, hold, snapshot or cooldown is
// in progress.
void rb_fork_watch(uint32_t m) {
  Books& b = s_books;
  if (!g_rb.attached || !g_rb_session || local_seat() != 0) return;
  if (rb_episode_open() || rb_tip_hold_active() || rb_snap_busy() || rb_in_cooldown()) return;
  if (rb_platform_fork_tick(m)) return;
  // Around media only a keyframe may repair the state: without keyframes, no episode there.
  const bool kf = rb_media_kf_enabled();
  if (!kf && (rb_fmv_in_settle() || rb_fmv_lockstep_holds() || rb_fmv_guard(m))) return;
  const uint32_t now = now_tick();
  // A first sighting, or a different tick, only starts the wait.
  if (!b.fork_watch || b.fork_tick != m) {
    b.fork_watch = true;
    b.fork_tick = m;
    b.fork_seen_at = now;
    return;
  }
  // Seen at 200, the divergence can trigger a recovery from 216 on.
  if (now <= b.fork_seen_at + 15) return;
  const uint32_t gap = rb_fork_cap() ? 256 : 32;
  // Spaces recoveries apart: after one at 216 the next is due at 248, or at 472 with the fork cap.
  // A last recovery later than now means the tick counter went back, so the old spacing no longer
  // applies.
  const bool due = b.fork_last_recovery == 0 || b.fork_last_recovery > now || now - b.fork_last_recovery >= gap;
  if (!due) return;
  b.fork_last_recovery = now;
  char buf[200];
  std::snprintf(buf, sizeof buf,
                "rb hc-fork recovery begin t=%u (persisted %u ticks, no pad mispredict \xE2\x80\x94 state resync "
                "episode%s)",
                m, now - b.fork_seen_at, rb_fork_cap() ? "; fork_cap backoff" : "");
  line(buf);
  rb_heal_kf_request();
  rb_begin(m, seat_count() >= 2 ? 1 : 0);
}

// Disarms the watch but keeps fork_last_recovery, so the spacing between recoveries still holds.
void netplay_fork_reset() { s_books.fork_watch = false; }

// Keeps the watched tick and restarts its wait from the current tick.
void netplay_fork_restart() {
  const uint32_t now = now_tick();
  s_books.fork_seen_at = now;
  char buf[96];
  std::snprintf(buf, sizeof buf, "rb hc-fork recovery restart (sim=%u \xE2\x80\x94 fresh persist)", now);
  line(buf);
}
