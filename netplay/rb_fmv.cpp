// Full-motion video in a rollback match: the media lockstep state machine and its queries, media
// keyframes (probe, transfer, install), the post-media heal and platform keep-live.
#include "netplay/rb_fmv.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cdrom/cdrom.h"
#include "clock/mdec.h"
#include "core/hash.h"
#include "gpu/gpu.h"
#include "gpu/gpu_state.h"
#include "net/knet_session.h"
#include "netplay/rb_episode.h"
#include "netplay/rb_host.h"
#include "netplay/rb_promote.h"
#include "netplay/rb_view.h"
#include "netplay/tvo/digest_tracker.h"
#include "netplay/tvo/snapshot_table.h"
#include "savestate/state_image.h"

namespace {

using namespace rb_view;

// All values are in ticks. For media that ends at 1000, settle runs to 1024, release is possible
// from 1180 once the streak reaches 16, and from 1300 the state machine either releases or enters
// the desync hold.
constexpr uint32_t kSettle = 24, kHoldMin = 180, kHoldMax = 300, kConfirm = 16, kGrace = 64;
constexpr uint32_t kDesyncExpiry = 600, kStreamInterval = 16, kStreamCap = 6;
constexpr uint8_t kOpMediaKeyframe = 3;

// Null selects the built-in rb_media_active() answer.
bool (*s_media_probe)() = nullptr;

bool media() { return s_media_probe ? s_media_probe() : rb_media_active(); }
uint32_t sim() { return session_tick(); }
bool bound() { return net() != nullptr; }
DigestTracker* tracker() { return g_rb.binding.digest_tracker; }
bool kf_on() { return rb_media_kf_enabled(); }

// Clamps to the largest tick instead of wrapping: 0xFFFFFFF0 plus 300 gives 0xFFFFFFFF. A wrapped
// deadline would be a small number and count as already past.
uint32_t sat_add(uint32_t a, uint32_t b) { return a > ~0u - b ? ~0u : a + b; }

// The end of the media range: the settle window, the highest media tick and the end tick, each
// with the settle margin.
uint32_t guard_end() {
  uint32_t e = g_rb.fmv_settle_until;
  // Zero means unset here and on the next check; without the test an unused field would still
  // yield an end of 24.
  if (g_rb.fmv_hi && g_rb.fmv_hi + kSettle > e) e = g_rb.fmv_hi + kSettle;
  if (g_rb.fmv_end_sim && g_rb.fmv_end_sim + kSettle > e) e = g_rb.fmv_end_sim + kSettle;
  return e;
}

// Ends a desync hold 600 ticks after it began. A platform keep suspends the expiry, so that hold
// has to be cleared by a rematch or by accepting the fork.
void expire() {
  if (g_rb.fmv_desync_hold && g_rb.fmv_desync_since && !g_rb.platform_keep &&
      sim() >= g_rb.fmv_desync_since + kDesyncExpiry)
    rb_fmv_desync_hold_clear("invent-hold expired (no rematch)");
}

// Raises the invent hold to at least 64 ticks past t and does not shorten a longer one. With
// fmv_released set, later steps take the released branch of rb_fmv_lockstep until the next media
// range ends and resets the flag.
void release(uint32_t t, const char* suffix, const char* note) {
  if (g_rb.fmv_invent_hold_until < t + kGrace) g_rb.fmv_invent_hold_until = t + kGrace;
  g_rb.fmv_released = true;
  g_rb.cooldown_active = true;
  rb_promote_sweep();
  rb_line("rb FMV lockstep RELEASE sim=%u streak=%u cap=%u dense_until=%u (unlock_grace=%u; promote_sweep%s; %s)", t,
          g_rb.fmv_rematch_streak, g_rb.fmv_end_sim + kHoldMax, g_rb.fmv_invent_hold_until, kGrace, suffix, note);
}

// fmv_rewind_defer doubles as the "media was on at the last step" flag. Setting it here makes this
// run once per media range and lets the first step without media detect the end.
void media_started(uint32_t t) {
  g_rb.fmv_rewind_defer = true;
  g_rb.fmv_lo = t;
  rb_line("rb FMV rewind-defer ON (depth24/mdec; no invent)");
  // An episode parked in tip hold is committed now, so it does not stay open into the media range.
  if (es() && phase() == kRbTipHold) {
    rb_line("rb FMV mid TipHold \xE2\x80\x94 tip-hold commit through=%u", es()->target_tick);
    rb_commit();
  }
}

void media_log(uint32_t t) {
  // The step runs from several queries in one tick, so the remembered tick keeps this to one line
  // per 32nd tick.
  if (t % 32 != 0 || t == g_rb.fmv_media_log_tick) return;
  g_rb.fmv_media_log_tick = t;
  CdromSnapshot cd{};
  cdrom_fill_debug_state(&cd);
  rb_line("rb FMV media sim=%u depth24=%d mdec=%d xa=%d fmv_pend=%d cd_reading=%d mode=%02x present_pend=%d", t,
          display_is_24bit() ? 1 : 0, mdec_recently_active(8) ? 1 : 0, cdrom_xa_stream_active() ? 1 : 0,
          cdrom_media_streaming() ? 1 : 0, cd.reading, unsigned(cd.mode), frame_hook_pending() ? 1 : 0);
}

// Starts the post-media phase from a clean count: streak, confirm mark and release flag from an
// earlier range would otherwise allow an early release. The settle and invent deadlines are
// assigned outright, not raised.
void media_ended(uint32_t t) {
  g_rb.fmv_end_sim = t;
  g_rb.fmv_rewind_defer = false;
  if (t > g_rb.fmv_hi) g_rb.fmv_hi = t;
  g_rb.fmv_rematch_streak = g_rb.fmv_confirm_max = 0;
  g_rb.fmv_released = false;
  g_rb.fmv_settle_until = t + kSettle;
  g_rb.fmv_invent_hold_until = t + kHoldMin;
  // The tracker restarts at the end tick, which is also where streak_step begins to count.
  if (DigestTracker* d = tracker()) digest_tracker_reset_to(d, t);
  rb_line("rb FMV settle until sim=%u invent_hold=%u dense_lockstep min=%u max=%u confirm=%u (no invent through "
          "lockstep MIN \xE2\x80\x94 covers loading tip+1; hc primed)",
          t + kSettle, t + kHoldMin, t + kHoldMin, t + kHoldMax, kConfirm);
}

// Counts ticks confirmed since the last call, so repeated calls in one tick add nothing. With an
// end at 1000, a confirmed tick of 1010 gives a streak of 10; a later 1018 adds 8 and makes 18,
// which passes kConfirm.
void streak_step() {
  DigestTracker* d = tracker();
  if (!d) return;
  uint32_t m = 0, a = 0, b = 0;
  if (digest_tracker_first_mismatch(d, &m, &a, &b)) {
    // fmv_confirm_max stays as it is, so ticks counted before the mismatch are not counted again
    // towards the new streak.
    g_rb.fmv_rematch_streak = 0;
    return;
  }
  // Confirmation of ticks before the media ended says nothing about the state after it.
  if (!d->confirmed_valid || d->confirmed_tick < g_rb.fmv_end_sim) return;
  const uint32_t through = d->confirmed_tick;
  const uint32_t from = g_rb.fmv_end_sim > g_rb.fmv_confirm_max ? g_rb.fmv_end_sim : g_rb.fmv_confirm_max;
  if (through > from) g_rb.fmv_rematch_streak += through - from;
  if (through > g_rb.fmv_confirm_max) g_rb.fmv_confirm_max = through;
}

// The sticky heal needs two things to clear: a full streak and a sim tick beyond the recorded
// fork. A streak gathered while still at or before the fork does not show that the fork was
// passed. A heal_mismatch of zero means no fork is recorded.
void sticky_check(uint32_t t) {
  if (!g_rb.heal_sticky_until || g_rb.fmv_rematch_streak < kConfirm) return;
  if (g_rb.heal_mismatch == 0 || g_rb.heal_mismatch < t) {
    char why[64];
    std::snprintf(why, sizeof why, "cores rematched streak=%u sim=%u", g_rb.fmv_rematch_streak, t);
    rb_line("rb post-FMV heal sticky cleared (%s)", why);
    g_rb.heal_sticky_until = g_rb.heal_mismatch = g_rb.heal_loop_tick = g_rb.heal_loops = 0;
  } else if (g_rb.heal_hold_log_tick != t) {
    g_rb.heal_hold_log_tick = t;
    rb_line("rb post-FMV heal sticky hold (tip rematch sim=%u fork=%u \xE2\x80\x94 need walk past fork before clear)", t,
            g_rb.heal_mismatch);
  }
}

// Entered when the streak is still short at 300 ticks after the end. Holds invention for at least
// 128 ticks and puts the rewind cooldown on the same 600-tick span that expire() uses.
void desync_enter(uint32_t t) {
  if (g_rb.fmv_invent_hold_until < t + 128) g_rb.fmv_invent_hold_until = t + 128;
  g_rb.fmv_desync_hold = true;
  g_rb.fmv_desync_since = t;
  if (g_rb.cooldown_until < t + kDesyncExpiry) g_rb.cooldown_until = t + kDesyncExpiry;
  rb_line("rb rewind cooldown until sim=%u (%s)", g_rb.cooldown_until, "FMV lockstep MAX unmatched (cores never confirmed)");
  rb_line("rb DESYNC \xE2\x80\x94 FMV lockstep MAX unmatched sim=%u streak=%u cap=%u \xE2\x80\x94 invent/begin held until "
          "cores rematch (confirm=%u) or invent-hold expires (+%u ticks) / netplay save",
          t, g_rb.fmv_rematch_streak, g_rb.fmv_end_sim + kHoldMax, kConfirm, kDesyncExpiry);
  // release() asks for 64 ticks of hold, less than the 128 set above, so the longer deadline
  // stands. It also sets fmv_released, which sends later steps to the branch that can lift the
  // desync hold once the streak is long enough.
  release(t, "; MAX unmatched", "DESYNC hold \xE2\x80\x94 invent off until rematch");
}

bool any_platform_state() {
  return g_rb.platform_keep || g_rb.platform_pin || g_rb.kf_stream_next || g_rb.kf_stream_count;
}

void clear_platform() {
  g_rb.platform_keep = false;
  g_rb.platform_pin = g_rb.kf_stream_next = g_rb.kf_stream_count = 0;
}

// False when unattached, unbound or when either id is zero. The outputs are written only once both
// pointers are present, so callers zero them first and can log them after a failure.
bool ids(uint32_t* bios, uint32_t* entry) {
  const RbBinding& b = g_rb.binding;
  if (!g_rb.attached || !b.bios_id || !b.entry_id) return false;
  *bios = *b.bios_id;
  *entry = *b.entry_id;
  return *bios != 0 && *entry != 0;
}

// The blob passes the full state-image check against the bound ids; unbound ids reject it.
bool kf_valid(const uint8_t* blob, size_t size, char* why, size_t n) {
  uint32_t bios = 0, entry = 0;
  // Emptied first so that the check after validation can tell whether a reason was written.
  why[0] = 0;
  if (!ids(&bios, &entry)) {
    std::snprintf(why, n, "integrity unset (bios=%08x entry=%08x)", bios, entry);
    return false;
  }
  const int ok = savestate_validate(blob, size, bios, entry, why, n);
  if (!ok && !why[0]) std::snprintf(why, n, "unknown");
  return ok != 0;
}

}  // namespace

// Passing null restores the default probe.
void rb_fmv_set_media_probe(bool (*probe)()) { s_media_probe = probe; }

// ---- media lockstep ----------------------------------------------------------------------------

void rb_fmv_lockstep() {
  // Advances the state machine by looking at the current tick. The queries below call it too, so
  // it may run many times per tick; edge flags, the confirm mark and the remembered log ticks keep
  // the repeats from counting or logging twice.
  if (!g_rb.attached) return;
  const uint32_t t = sim();
  if (media()) {
    if (!g_rb.fmv_rewind_defer) media_started(t);
    if (t > g_rb.fmv_hi) g_rb.fmv_hi = t;
    // The lower bound also follows the tick down if a rewind during media moves sim below it.
    if (g_rb.fmv_lo == 0 || g_rb.fmv_lo > t) g_rb.fmv_lo = t;
    media_log(t);
    return;
  }
  // First step without media after a range: the falling edge.
  if (g_rb.fmv_rewind_defer) media_ended(t);
  if (!g_rb.fmv_end_sim) return;
  streak_step();
  const uint32_t end = g_rb.fmv_end_sim;
  if (g_rb.fmv_released) {
    // The hold outlives the release, so the rematch is looked for here; expire() is the other way
    // out for a hold without a platform keep.
    if (g_rb.fmv_desync_hold && g_rb.fmv_rematch_streak >= kConfirm) {
      char why[64];
      std::snprintf(why, sizeof why, "cores rematched streak=%u sim=%u", g_rb.fmv_rematch_streak, t);
      rb_fmv_desync_hold_clear(why);
    }
    sticky_check(t);
    return;
  }
  // Even a long streak does not release during the first 180 ticks; it goes on growing meanwhile.
  if (t < end + kHoldMin) return;
  if (t < end + kHoldMax) {
    if (g_rb.fmv_rematch_streak < kConfirm) {
      // Keeps the hold one tick ahead of sim while confirmation is awaited. With an end at 1000
      // and t at 1200 the hold becomes 1201; at 1299 it becomes 1300, the last extension.
      const uint32_t want = end + kHoldMax < t + 1 ? end + kHoldMax : t + 1;
      if (g_rb.fmv_invent_hold_until < want) g_rb.fmv_invent_hold_until = want;
      if (g_rb.fmv_extend_log_tick != t) {
        g_rb.fmv_extend_log_tick = t;
        rb_line("rb FMV lockstep EXTEND until=%u sim=%u streak=%u (waiting core confirm)", g_rb.fmv_invent_hold_until, t,
                g_rb.fmv_rematch_streak);
      }
      return;
    }
    release(t, "; cores matched", "invent off through unlock_grace");
    return;
  }
  // Past the maximum there is no more waiting: a full streak releases, a short one becomes a
  // desync hold.
  if (g_rb.fmv_rematch_streak >= kConfirm) release(t, "; MAX", "invent off through unlock_grace");
  else desync_enter(t);
}

// Steps the state and applies the expiry before answering, so a hold that ends on this tick is no
// longer reported. The settle window needs no term of its own because the invent hold set at the
// media end is longer.
bool rb_fmv_lockstep_holds() {
  rb_fmv_lockstep();
  expire();
  return media() || g_rb.fmv_desync_hold || rb_heal_sticky() || sim() < g_rb.fmv_invent_hold_until;
}

// The first matching cause wins, so the order sets which one is reported when several apply. The
// last string is the fallback and is returned even if nothing holds.
const char* rb_fmv_lockstep_reason() {
  if (media()) return "fmv_media";
  if (g_rb.fmv_desync_hold) return "fmv_desync_hold";
  if (rb_heal_sticky()) return "heal_sticky";
  if (rb_fmv_in_settle()) return "fmv_settle";
  return "fmv_lockstep";
}

// Narrower than rb_fmv_lockstep_holds: after media that ends at 1000, rewinds are refused through
// 1023, while the lockstep still holds at 1024. During media, keyframes make a rewind possible, so
// it is refused only when they are disabled.
bool rb_fmv_refuse_rewind() {
  rb_fmv_lockstep();
  expire();
  if (media()) return !kf_on();
  return g_rb.fmv_desync_hold || sim() < g_rb.fmv_settle_until;
}

bool rb_fmv_in_settle() {
  rb_fmv_lockstep();
  return sim() < g_rb.fmv_settle_until;
}

bool rb_fmv_desync_hold() {
  rb_fmv_lockstep();
  expire();
  return g_rb.fmv_desync_hold;
}

// Drops the platform keep and the rewind cooldown along with the hold. The invent deadline and the
// sticky heal are left alone, so rb_fmv_lockstep_holds can still return true afterwards.
void rb_fmv_desync_hold_clear(const char* reason) {
  g_rb.fmv_desync_hold = false;
  g_rb.fmv_desync_since = 0;
  if (any_platform_state()) {
    rb_line("rb platform nondet cleared (%s)", reason ? reason : "FMV DESYNC invent-hold cleared");
    clear_platform();
  }
  rb_line("rb FMV DESYNC invent-hold cleared (%s)", reason ? reason : "?");
  g_rb.cooldown_until = 0;
  g_rb.cooldown_active = false;
  rb_line("rb rewind cooldown cleared (%s)", reason ? reason : "FMV DESYNC invent-hold cleared");
}

void rb_fmv_desync_hold_clear_if_set(const char* reason) {
  if (g_rb.fmv_desync_hold) rb_fmv_desync_hold_clear(reason);
}

// Tests whether a tick lies in the media range with its margins. For media from 900 to 1000 that
// is 900 through 1024, both ends included. During media or a desync hold every tick counts as
// guarded. It does not step the state machine.
bool rb_fmv_guard(uint32_t t) {
  if (media() || g_rb.fmv_desync_hold) return true;
  if (!g_rb.fmv_hi && !g_rb.fmv_end_sim) return false;
  const uint32_t e = guard_end();
  return e != 0 && t >= g_rb.fmv_lo && t <= e;
}

// With keyframes enabled this is false, and such ticks are handled by rb_media_kf_range instead.
bool rb_fmv_guard_when_no_kf(uint32_t t) {
  rb_fmv_lockstep();
  expire();
  return !kf_on() && rb_fmv_guard(t);
}

// m is the mismatch tick and l the load tick; either one inside the guarded range is enough. A
// requested or pending heal forces keyframe mode wherever the ticks lie.
bool rb_media_kf_range(uint32_t m, uint32_t l) {
  if (!kf_on()) return false;
  if (media() || g_rb.fmv_desync_hold) return true;
  if ((g_rb.fmv_hi || g_rb.fmv_end_sim) && l >= g_rb.fmv_lo && l <= guard_end()) return true;
  return rb_fmv_guard(m) || g_rb.heal_requested || g_rb.heal_pending;
}

// True only in the grace stretch after a release; the wait before the release does not count.
bool rb_fmv_dense_lockstep() { return g_rb.fmv_released && sim() < g_rb.fmv_invent_hold_until; }

// Without a session there is no tick to compare with, so any nonzero deadline counts as active.
bool rb_cooldown_active() { return bound() ? sim() < g_rb.cooldown_until : g_rb.cooldown_until != 0; }

// Reading consumes the notice: a second call returns false until a release sets it again.
bool rb_take_cooldown_notice() {
  const bool n = g_rb.cooldown_active;
  g_rb.cooldown_active = false;
  return n;
}

// ---- heal and platform keep-live ----------------------------------------------------------------

bool rb_heal_sticky() { return bound() ? sim() < g_rb.heal_sticky_until : g_rb.heal_sticky_until != 0; }

bool rb_heal_kf_wanted() {
  if (!kf_on() || media()) return false;
  if (g_rb.fmv_desync_hold) return true;
  // Between the media end and the release, heals are wanted through the end plus 364, or 64 ticks
  // past the invent hold if that lies later. An end at 1000 gives 1364; with the hold at 1400 the
  // limit becomes 1464.
  if (g_rb.fmv_end_sim && !g_rb.fmv_released) {
    uint32_t bound_tick = g_rb.fmv_end_sim + 364;
    if (bound_tick < g_rb.fmv_invent_hold_until) bound_tick = g_rb.fmv_invent_hold_until + kGrace;
    if (sim() <= bound_tick) return true;
  }
  return rb_heal_sticky();
}

void rb_heal_kf_request() {
  if (!rb_heal_kf_wanted()) return;
  if (g_rb.heal_loops > 3 && g_rb.heal_loop_tick && !g_rb.platform_keep) return;  // a heal storm is handled
  g_rb.heal_requested = true;
  rb_line("rb post-FMV heal KF requested (hc-fork / silent core fork; sticky_until=%u loop=%u platform=%d)",
          g_rb.heal_sticky_until, g_rb.heal_loops, g_rb.platform_keep ? 1 : 0);
}

// Zero means no fork was accepted, so tick 0 does not match by accident.
bool rb_platform_fork_tick(uint32_t tick) { return g_rb.platform_fork_accepted != 0 && tick == g_rb.platform_fork_accepted; }

void rb_platform_keep_live(uint32_t tip, uint32_t fork, uint32_t live, const char* reason) {
  g_rb.platform_keep = true;
  const uint32_t l = live ? live : tip;
  // Extends the sticky deadline without shortening it, but always replaces the recorded fork,
  // which sticky_check then waits to pass.
  const auto sticky = [&](uint32_t from, uint32_t f) {
    const uint32_t until = sat_add(from, kHoldMax);
    if (g_rb.heal_sticky_until < until) g_rb.heal_sticky_until = until;
    g_rb.heal_mismatch = f;
    rb_line("rb post-FMV heal sticky until sim=%u (fork=%u tip=%u \xE2\x80\x94 re-heal + invent hold)",
            g_rb.heal_sticky_until, fork, tip);
  };
  g_rb.fmv_desync_hold = true;
  // A start of zero reads as "not set" in expire(), hence the fallback to 1.
  g_rb.fmv_desync_since = l ? l : 1;
  // The tip anchors the pin, the sticky heal and the invent hold. With only a fork known, just the
  // sticky heal is armed and an earlier pin stays.
  if (tip) {
    g_rb.platform_pin = tip;
    sticky(tip, fork ? fork : tip);
    const uint32_t hold = sat_add(tip, kHoldMax);
    if (g_rb.fmv_invent_hold_until < hold) g_rb.fmv_invent_hold_until = hold;
  } else if (fork) {
    sticky(fork, fork);
  }
  g_rb.kf_stream_next = l + kStreamInterval;
  g_rb.heal_loops = 0;
  g_rb.heal_requested = g_rb.heal_pending = false;
  // Unlike desync_enter, this path ends the cooldown; the desync hold alone does the holding, and
  // the keyframe stream works while it is set.
  g_rb.cooldown_until = 0;
  g_rb.cooldown_active = false;
  rb_line("rb rewind cooldown cleared (%s)", "platform nondet");
  rb_line("rb platform nondet keep-live pin=%u fork=%u live=%u \xE2\x80\x94 invent off until rematch; KF stream iv=%u "
          "(%s)",
          g_rb.platform_pin, fork, l, kStreamInterval, reason ? reason : "?");
}

// Gives up on healing a fork and carries on past it. For through 1016 and fork 1001 the tracker
// restarts at 1016 and 1001 is remembered, so rb_kf_stream_step skips it if it is reported again.
// If both are zero, tracker and remembered fork stay unchanged.
void rb_platform_fork_accept(uint32_t through, uint32_t fork, const char* reason) {
  const uint32_t m = through > fork ? through : fork;
  if (m && tracker()) {
    digest_tracker_reset_to(tracker(), m);
    g_rb.platform_fork_accepted = fork ? fork : m;
  } else if (m) {
    g_rb.platform_fork_accepted = fork ? fork : m;
  }
  g_rb.heal_requested = g_rb.heal_pending = false;
  // Cleared before the desync hold, whose own clearing would otherwise log the platform state as
  // cleared.
  if (any_platform_state()) {
    rb_line("rb platform nondet cleared (%s)", reason);
    clear_platform();
  }
  if (g_rb.heal_sticky_until) {
    rb_line("rb post-FMV heal sticky cleared (%s)", reason);
    g_rb.heal_sticky_until = g_rb.heal_mismatch = g_rb.heal_loop_tick = g_rb.heal_loops = 0;
  }
  rb_fmv_desync_hold_clear_if_set(reason);
  netplay_fork_reset();
  rb_line("rb platform fork accepted through=%u fork=%u (%s) \xE2\x80\x94 invent unlocked; no re-heal for this tip+1",
          through, fork, reason);
}

void rb_heal_settle(uint32_t tip) {
  if (!g_rb.heal_pending) return;
  // Ticks matched before the heal are no evidence for the state after it, so the rematch must be
  // earned again.
  g_rb.fmv_rematch_streak = 0;
  // ~0u marks that no begin mismatch is recorded; the fork noted by the sticky heal is used then.
  const uint32_t fork = g_rb.last_begin_mismatch != ~0u ? g_rb.last_begin_mismatch : g_rb.heal_mismatch;
  // The first heal pins its tip and a later one further on accepts the fork. A heal settling at
  // 1200 sets the pin to 1200; the next, at 1230, finds 1200 below it and accepts through 1230.
  if (g_rb.platform_keep && g_rb.platform_pin && g_rb.platform_pin < tip)
    rb_platform_fork_accept(tip, fork, "heal Live past platform keep");
  else
    rb_platform_keep_live(tip, fork, tip, "post-FMV heal KF Live");
}

// ---- keyframes ----------------------------------------------------------------------------------

void rb_media_kf_decide(uint32_t mismatch, uint32_t load) {
  // A heal outside the media range. Under a desync hold rb_fmv_guard is true for every tick, so w
  // is false and the mode comes from rb_media_kf_range. Once set, heal_pending also keeps the mode
  // on for later decisions.
  const bool w = rb_heal_kf_wanted() && !rb_fmv_guard(load) && !rb_fmv_guard(mismatch);
  g_rb.media_kf_mode = g_rb.heal_pending || rb_media_kf_range(mismatch, load) || w;
  g_rb.heal_pending = g_rb.heal_pending || w;
}

// Records size and hash of the stored snapshot in a ring of 32, where the oldest entry is
// overwritten when full. A tick already present is updated in place, so it does not take two
// slots.
void rb_media_kf_note(uint32_t tick) {
  uint64_t size = 0;
  const void* blob = g_rb.table ? snap_table_find(g_rb.table, tick, &size) : nullptr;
  if (!blob) return;
  const RbMediaKeyframe rec{tick, uint32_t(size), knet_hash(blob, size_t(size))};
  const uint32_t n = g_rb.media_kf_count < 32 ? g_rb.media_kf_count : 32;
  for (uint32_t k = 0; k < n; ++k) {
    // Walks from newest to oldest. With the head at 0, k = 0 reads slot 31 and k = 31 reads slot
    // 0.
    RbMediaKeyframe& e = g_rb.media_kf_ring[(g_rb.media_kf_head + 32 - 1 - k) % 32];
    if (e.tick == tick) {
      e = rec;
      return;
    }
  }
  g_rb.media_kf_ring[g_rb.media_kf_head] = rec;
  g_rb.media_kf_head = (g_rb.media_kf_head + 1) % 32;
  if (g_rb.media_kf_count < 32) ++g_rb.media_kf_count;
}

// Makes two copies, one for the pin and one for the snapshot table. Both are allocated before
// anything changes, so running out of memory leaves the old pin in place.
bool rb_pin_blob(uint32_t tick, const uint8_t* blob, size_t size) {
  if (!blob || !size) return false;
  uint8_t* pin = static_cast<uint8_t*>(std::malloc(size));
  uint8_t* copy = g_rb.table ? static_cast<uint8_t*>(std::malloc(size)) : nullptr;
  if (!pin || (g_rb.table && !copy)) {
    std::free(pin);
    std::free(copy);
    return false;
  }
  std::memcpy(pin, blob, size);
  if (copy) {
    std::memcpy(copy, blob, size);
    // The table owns the copy once the store succeeds; a refused copy is freed here. The pin is
    // installed either way.
    if (!snap_table_store(g_rb.table, tick, copy, size)) std::free(copy);
  }
  // Released only after the bytes are copied, and before the fields that describe the old pin are
  // overwritten.
  rb_pin_release();
  g_rb.pin_blob = pin;
  g_rb.pin_size = size;
  g_rb.pin_tick = tick;
  g_rb.pin_valid = true;
  g_rb.media_kf_installed = true;
  return true;
}

bool rb_pin_from_table_kf(uint32_t tick) {
  uint64_t size = 0;
  const void* blob = g_rb.table ? snap_table_find(g_rb.table, tick, &size) : nullptr;
  if (!blob || !size) return false;
  // The table's own blob is replaced by the copy: keep a private copy first.
  uint8_t* tmp = static_cast<uint8_t*>(std::malloc(size_t(size)));
  if (!tmp) return false;
  std::memcpy(tmp, blob, size_t(size));
  const bool ok = rb_pin_blob(tick, tmp, size_t(size));
  std::free(tmp);
  return ok;
}

// Compares an offered size and SHA-256 with the local snapshot at the load tick. True means the
// same bytes are already here and have been pinned, so no transfer is needed; the floor then rises
// to that tick if it was lower.
bool rb_media_kf_probe_check(uint32_t size, const uint8_t sha[32]) {
  if (!g_rb.media_kf_mode || !es() || !sha || !g_rb.table) return false;
  const uint32_t tick = es()->load_tick;
  uint64_t have = 0;
  const void* blob = snap_table_find(g_rb.table, tick, &have);
  if (!blob || have != size) return false;
  uint8_t own[32];
  sha256_digest(blob, size_t(have), own);
  if (std::memcmp(own, sha, 32) != 0) return false;
  rb_media_kf_note(tick);
  if (!rb_pin_from_table_kf(tick)) return false;
  if (tick > g_rb.media_kf_floor) g_rb.media_kf_floor = tick;
  return true;
}

// A non-null blob is checked and pinned; a null one means the local snapshot at the load tick is
// used. If a keyframe is already installed, only the sending flag is cleared.
void rb_media_kf_install(const uint8_t* blob, size_t size) {
  if (!g_rb.media_kf_mode || !es()) return;
  const uint32_t tick = es()->load_tick;
  if (!g_rb.media_kf_installed) {
    if (blob) {
      char why[160];
      // Checked before pinning because rb_pin_blob copies the bytes without looking at them.
      if (!kf_valid(blob, size, why, sizeof why)) {
        rb_line("rb MEDIA-KF install reject load=%u bytes=%zu \xE2\x80\x94 %s", tick, size, why[0] ? why : "unknown");
        g_rb.media_kf_sending = false;
        rb_episode_abort("MEDIA-KF install integrity reject");
        return;
      }
      if (!rb_pin_blob(tick, blob, size)) {
        rb_line("rb MEDIA-KF install FAILED load=%u bytes=%zu", tick, size);
        return;
      }
      rb_line("rb MEDIA-KF installed load=%u bytes=%zu", tick, size);
      if (tick > g_rb.media_kf_floor) g_rb.media_kf_floor = tick;
    } else if (rb_pin_from_table_kf(tick)) {
      rb_line("rb MEDIA-KF installed load=%u bytes=%zu", tick, g_rb.pin_size);
    }
  }
  g_rb.media_kf_sending = false;
}

bool rb_media_kf_waiting() { return g_rb.media_kf_mode && !g_rb.media_kf_installed; }

// Runs on seat 0 and is meant to be called repeatedly. One call offers the hash of the snapshot;
// later calls wait for the answers, then either seal the local pin or start the transfer. Each
// early return leaves the flags so that the next call resumes at the right stage.
void rb_media_kf_host_step() {
  KnetSession* s = net();
  RbSession* e = es();
  if (!s || !e || !open() || !g_rb.media_kf_mode || g_rb.media_kf_installed || local_seat() != 0) return;
  if (g_rb.media_kf_sending) return;
  const uint32_t load = e->load_tick;
  if (!g_rb.media_kf_probe_sent) {
    if (knet_xfer_busy(s)) return;  // another round runs; ours waits
    uint64_t size = 0;
    const uint8_t* blob = g_rb.table ? static_cast<const uint8_t*>(snap_table_find(g_rb.table, load, &size)) : nullptr;
    if (!blob) {
      // The step repeats while the snapshot is absent, so the message is limited to one per load
      // tick.
      if (g_rb.media_kf_nosnap_tick != load) {
        g_rb.media_kf_nosnap_tick = load;
        rb_line("rb MEDIA-KF host \xE2\x80\x94 no snap at load=%u", load);
      }
      return;
    }
    uint32_t bios = 0, entry = 0;
    if (!ids(&bios, &entry)) {
      rb_line("rb MEDIA-KF host \xE2\x80\x94 integrity unset (bios=%08x entry=%08x)", bios, entry);
      rb_episode_abort("MEDIA-KF integrity unset");
      return;
    }
    char why[160];
    // The host's own snapshot passes the same check that rb_media_kf_install applies to a received
    // blob, so a bad one ends the episode before it is offered.
    if (!kf_valid(blob, size_t(size), why, sizeof why)) {
      rb_line("rb MEDIA-KF host \xE2\x80\x94 snap reject load=%u \xE2\x80\x94 %s", load, why);
      rb_episode_abort("MEDIA-KF snap integrity reject");
      return;
    }
    uint8_t sha[32];
    sha256_digest(blob, size_t(size), sha);
    const uint32_t crc = knet_hash(blob, size_t(size));
    if (knet_ready_start_sha(s, kOpMediaKeyframe, 0, uint32_t(size), crc, sha) != 0) return;  // again next frame
    g_rb.media_kf_probe_sent = true;
    rb_line("rb MEDIA-KF probe load=%u bytes=%zu crc=%08x", load, size_t(size), crc);
    return;
  }
  int all = 0;
  if (knet_session_ready_state(s, &all) != 1) return;
  knet_session_send_go(s);
  // Everyone holds the same bytes, so pinning the local copy completes the round without a
  // transfer.
  if (all) {
    rb_pin_from_table_kf(load);
    if (load > g_rb.media_kf_floor) g_rb.media_kf_floor = load;
    rb_line("rb MEDIA-KF hash match load=%u \xE2\x80\x94 local pin sealed", load);
    return;
  }
  uint64_t size = 0;
  const void* blob = g_rb.table ? snap_table_find(g_rb.table, load, &size) : nullptr;
  if (!blob || knet_xfer_begin(s, kOpMediaKeyframe, 0, blob, uint32_t(size)) != 0) {
    rb_line("rb MEDIA-KF begin FAILED load=%u", load);
    // Sends the next call back to the probe stage, so the round is offered again.
    g_rb.media_kf_probe_sent = false;
    return;
  }
  g_rb.media_kf_sending = true;
  // Pinning also sets media_kf_installed, so the host stops stepping this round and does not wait
  // for its own transfer.
  rb_pin_from_table_kf(load);
  rb_line("rb MEDIA-KF transfer start load=%u bytes=%zu", load, size_t(size));
}

// While a platform keep or desync hold lasts, seat 0 looks for a fork every 16 ticks and begins a
// new heal episode for it. It stays idle while an episode is open or a transfer is busy.
void rb_kf_stream_step() {
  KnetSession* s = net();
  if (!s || local_seat() != 0 || !kf_on() || open() || knet_xfer_busy(s)) return;
  if (!g_rb.platform_keep && !g_rb.fmv_desync_hold) return;
  const uint32_t t = sim();
  if (t < g_rb.kf_stream_next) return;
  uint32_t fork = 0, a = 0, b = 0;
  if (DigestTracker* d = tracker()) {
    if (!digest_tracker_first_mismatch(d, &fork, &a, &b)) {
      g_rb.kf_stream_next = t + kStreamInterval;
      return;
    }
  } else {
    // With no tracker to name a fork, the current tick stands in, or 1 at tick 0.
    fork = t ? t : 1;
  }
  if (fork == g_rb.platform_fork_accepted) {
    g_rb.kf_stream_next = t + kStreamInterval;
    return;
  }
  uint32_t at = fork;
  // The same fork again, or the tick right after the pin, means the last heal did not get past it.
  // Starting over from there would repeat it, so the heal moves to the current tick: pin 1200,
  // fork 1201 and sim 1232 give 1232.
  if (fork == g_rb.heal_mismatch || fork == g_rb.platform_pin + 1) {
    if (fork < t) {
      rb_line("rb KF stream ride host tip fork=%u\xE2\x86\x92%u sim=%u (stale tip+1)", fork, t, t);
      at = t;
    }
    // Six such attempts are allowed; the seventh accepts the fork instead. A different fork resets
    // the count.
    if (++g_rb.kf_stream_count > kStreamCap) {
      rb_line("rb KF stream CAP fork=%u count=%u sim=%u \xE2\x80\x94 accept platform tip+1", fork, g_rb.kf_stream_count, t);
      rb_platform_fork_accept(g_rb.platform_pin < t ? t - 1 : g_rb.platform_pin, fork, "KF stream limit at stale tip+1");
      return;
    }
  } else {
    g_rb.kf_stream_count = 0;
  }
  g_rb.kf_stream_next = t + kStreamInterval;
  // Set directly, because rb_heal_kf_request may drop a request after too many loops; the stream
  // has its own cap.
  g_rb.heal_requested = true;
  g_rb.heal_loops = 0;
  rb_line("rb KF stream begin fork=%u stream_mm=%u sim=%u (platform nondet; stream=%u)", fork, at, t,
          g_rb.kf_stream_count);
  // Without a bound seat count two seats are assumed. A lone seat has nobody to heal with, so no
  // episode begins.
  const int seats = g_rb.binding.seat_count_cell ? *g_rb.binding.seat_count_cell : 2;
  if (seats > 1) rb_begin(at, 1);
}
