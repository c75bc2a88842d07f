/*
 * Paces a netplay match tick by tick: it holds the guest back, or lets it run on an invented input
 * when the peer's has not come. tvo_pacing_step measures the peer's lead and pays off time debt,
 * and tvo_invent_decide rules on one missing input; in both, true means wait and try again.
 * Arrivals and mispredictions reported through the tvo_note_ calls feed the debt and the automatic
 * delay, which proposes changes that tvo_delay_commit later copies into the host's delay cell.
 * Match state sits in g_m and is cleared by tvo_reset_stats, while g_p and the switches in g_sw
 * outlive a match.
 */
#include "netplay/tvo/scheduler.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "config/env_table.h"
#include "net/knet_session.h"
#include "netplay/tvo/input_store.h"
#include "netplay/tvo/rb_session.h"
#include "netplay/tvo/tvo_internal.h"
#include "netplay/tvo/tvo_knet_link.h"

namespace {

// ---- Switches (first reading kept for the process) ------------------------------------------

struct Switches {
  // Set by sw() before it looks anything up, so the lookups and their log lines run once. Only
  // tvo_forget_process_state clears it again.
  bool read;
  int grace_floor;     // ms, 0 = no grace
  bool gap1_invent;
  int gap1_flat_cap;   // -1 = adaptive split
  bool adapt_delay;
  bool zero_delay;
  bool timesync;
  bool auto_delay;
  bool cross_os;
};
Switches g_sw = {};

bool switch_on(const char* name, bool def) {
  long v = 0;
  if (!tvo_switch_int(name, &v)) return def;
  return v != 0;
}

// An empty primary counts as unset and falls through to the secondary. The result can still be
// null or empty, so the caller must test it.
const char* env_alias(const char* primary, const char* secondary) {
  const char* v = env_raw_named(primary);
  if (!v || !*v) v = env_raw_named(secondary);
  return v;
}

const Switches& sw() {
  if (g_sw.read) return g_sw;
  g_sw.read = true;
  long v = 0;
  g_sw.grace_floor = 8;
  // Clamped to 0..200: a setting of 500 becomes 200 and -5 becomes 0, which makes tvo_invent_grace
  // refuse every wait.
  if (tvo_switch_int("INVENT_GRACE_MS", &v)) g_sw.grace_floor = v < 0 ? 0 : v > 200 ? 200 : int(v);
  tvo_log("tvo: invent grace floor=%d ms (minimum stall before hold-last invent; "
          "TVO_RB_INVENT_GRACE_MS — actual per-stall budget scales up from measured/synth RTT, "
          "see 'rb invent grace budget' lines; gap=1 uses a short cap)\n",
          g_sw.grace_floor);
  g_sw.gap1_invent = switch_on("GAP1_INVENT", true);
  tvo_log("tvo: gap1 invent %s (short grace then invent while remote_lead healthy%s)\n",
          g_sw.gap1_invent ? "ON" : "OFF", g_sw.gap1_invent ? "" : "; TVO_RB_GAP1_INVENT=0");
  g_sw.gap1_flat_cap = -1;
  // A value outside 0..40 is ignored and leaves the adaptive split in force. 0 is accepted and
  // means something else: at a gap of one tick the input is invented with no wait at all.
  if (tvo_switch_int("GAP1_GRACE_MS", &v) && v >= 0 && v <= 40) g_sw.gap1_flat_cap = int(v);
  if (g_sw.gap1_flat_cap >= 0)
    tvo_log("tvo: gap1 invent grace cap=%d ms (TVO_RB_GAP1_GRACE_MS override; adaptive split "
            "disabled)\n",
            g_sw.gap1_flat_cap);
  else
    tvo_log("tvo: gap1 invent grace: adaptive split (healthy/advancing tip waits a few ms; stale "
            "tip invents now; TVO_RB_GAP1_GRACE_MS forces a flat cap)\n");
  g_sw.adapt_delay = switch_on("ADAPT_DELAY", true);
  g_sw.zero_delay = switch_on("ZERO_DELAY", false);
  if (g_sw.zero_delay)
    tvo_log("tvo: consumption ZERO-DELAY (legacy: guest tick T plays wire T+D sampled the same "
            "admit — no cushion, permanent pred_depth 1)\n");
  else
    tvo_log("tvo: consumption REAL-DELAY (guest tick T plays wire T; local sample stored at T+D "
            "— D is a real cushion; TVO_RB_ZERO_DELAY=1 restores legacy)\n");
  g_sw.timesync = switch_on("TIMESYNC", true);
  g_sw.auto_delay = switch_on("AUTO_DELAY", true);
  if (g_sw.auto_delay)
    tvo_log("tvo: auto delay ON (D provisioned from arrival misses/lateness, host-proposed; "
            "TVO_RB_AUTO_DELAY=0 off)\n");
  const char* diag = env_alias("TVO_CROSS_OS_PACING_DIAG", "PSX_NETPLAY_CROSS_OS_PACING_DIAG");
  g_sw.cross_os = diag && std::strcmp(diag, "1") == 0;
  return g_sw;
}

// ---- State ----------------------------------------------------------------------------------

struct Grace {
  bool valid;
  // The wire tick this seat is waiting for. A request for another tick restarts the record, so
  // since holds the time of the first request and not of the latest poll.
  uint32_t wire;
  uint32_t since;
  // Set once, when the budget runs out. If the next wire tick finds it still clear, the earlier
  // wait ended in time and the late streak goes back to zero.
  bool expired;
  bool logged;
};

// Lives for the whole process: a match start does not clear it.
struct Persist {
  // Indexed by seat; tvo_invent_grace turns away seats outside 0..7 before it touches the array.
  Grace grace[8];
  // Smoothed milliseconds between neighbouring wire ticks that needed a grace. 0 means no sample
  // yet, and delay_ms() then assumes 17.
  uint32_t tick_ema;
  uint32_t late_streak;
  uint32_t grace_off_until;  // 0 = none
  bool need_valid;
  // One record for all seats. Polls for the same wire tick keep need_since, so the waits in
  // tvo_invent_decide run from the first request.
  uint32_t need_wire;
  uint32_t need_since;
  int32_t last_proposal;  // -1 before the first
  uint32_t proposal_count;
  int32_t start_delay;    // the delay of the first evaluation (the match's own), 0 before it
  bool change_accepted;
  uint32_t last_change;
  bool eval_seen;
  uint32_t last_eval;
  // Baselines of the cross-OS line and times of the rate-limited lines.
  TvoCounters cross_base;
  // These flags tell "not printed yet" from a line printed at clock value 0, which the times alone
  // could not do.
  bool runway_logged, phase_logged, admit_logged, cross_logged;
  uint32_t runway_time, phase_time, admit_time, cross_time;
  bool cushion_line_logged;
  uint32_t cushion_line_time;
  bool invent_logged;
  uint32_t invent_time, invent_burst;
};

// Cleared at every match start.
struct Match {
  TvoCounters c;
  uint32_t delay_evals;  // full automatic-delay windows evaluated in this match
  // True from the moment a miss is counted until the input arrives, is invented, or the wait turns
  // out to be a lockstep one. The last two also take the miss back, so c.miss keeps the misses
  // that were waited out or are still open.
  bool arrival_pending;
  uint32_t miss_time;
  uint32_t shrink_count, shrink_until;
  uint32_t cushion_since, catchup_until;
  uint32_t freeze_time;
  uint32_t bump_window_start, bump_count, last_bump;
  bool boot_tip_logged;
  uint32_t gap1_grace_wire, cushion_wait_wire;
  bool gap1_grace_counted, cushion_wait_counted;
  // Remote tip.
  bool tip_seen;
  uint32_t last_tip, last_tip_time;
  // Time sync.
  bool ts_seen;
  uint32_t ts_wire, ts_time;
  bool pace_active;
  uint32_t pace_until;
  bool pacing_logged;
  uint32_t late_count, cap_hits, ts_off_until;
  uint64_t age_total;
  uint32_t age_max;
  // Phase control.
  int32_t lead_min, lead_max;
  int64_t lead_sum;
  uint32_t lead_n;
  // Auto delay window.
  uint32_t win_n;
  int32_t win_lead_min;
  int64_t win_lead_sum;
  uint32_t late_n, late_total, late_max;
  bool transit_seen;
  // Estimated transit in sixteenths of a tick: 24 means 1.5 ticks. Valid only once transit_seen is
  // set.
  int32_t transit16;
  bool win_tick_seen;
  uint32_t win_tick;
  // Scorecard.
  bool score_started;
  uint32_t score_time, score_ep, score_resim, score_gap1, score_tip_stale;
  bool score_tick_seen;
  uint32_t score_tick;
  int32_t sc_lead_min, sc_lead_max;
  int64_t sc_lead_sum;
  uint32_t sc_lead_n;
  uint32_t sc_slack_min, sc_slack_max, sc_slack_n;
  uint64_t sc_slack_sum;
};

Persist fresh_persist() {
  Persist p{};
  // A zero here would pass the "last_proposal >= 0" test in auto_delay() and count as an earlier
  // request for a lower delay.
  p.last_proposal = -1;
  return p;
}

Persist g_p = fresh_persist();
Match g_m = {};

// Starts a new auto-delay window. The minimum starts at INT32_MAX because a zero would pass for a
// real sample. c.miss belongs to the window too, so it can drop to zero while an arrival is still
// pending; that is why the places that take a miss back test it first.
void reset_window() {
  g_m.win_n = 0;
  g_m.win_lead_min = INT32_MAX;
  g_m.win_lead_sum = 0;
  g_m.c.miss = 0;
  g_m.late_n = g_m.late_total = g_m.late_max = 0;
}

void reset_lead_stats() {
  g_m.lead_min = INT32_MAX;
  g_m.lead_max = INT32_MIN;
  g_m.lead_sum = 0;
  g_m.lead_n = 0;
}

// ---- Host reads -----------------------------------------------------------------------------

const TvoHostTable& host() { return g_tvo_host; }
uint32_t now_ms() { return host().clock_ms ? host().clock_ms(host().ctx) : 0; }
bool has_delay() { return host().delay_cell != nullptr; }
int delay_d() { return has_delay() ? *host().delay_cell : 0; }
int pred_p() { return host().prediction_cell ? *host().prediction_cell : 0; }
int local_seat() { return host().seat_cell ? *host().seat_cell : 0; }
uint32_t rtt_ms() { return host().rtt_ms ? host().rtt_ms(host().ctx) : 0; }
// A hook the host leaves out reads as false, so the rule that depends on it is simply not applied.
bool ask(bool (*fn)(void*)) { return fn && fn(host().ctx); }
bool episode_open() { return ask(host().episode_open); }
bool tip_held() { return ask(host().tip_held); }
bool lockstep() { return ask(host().lockstep); }
bool media_active() { return ask(host().media_active); }
bool relay_pacing() { return static_cast<int32_t>(host().relay_pacing & 0xFFFFFFFF) != 0; }
KnetSession* session() { return host().session_cell ? *host().session_cell : nullptr; }

// Wrapping comparisons of clock values.
bool before(uint32_t now, uint32_t t) { return static_cast<int32_t>(t - now) > 0; }
// Several deadlines use 0 for "not set". A time that wraps round to exactly 0 is moved to 1, at
// the cost of a millisecond, so that it still counts as set.
uint32_t nonzero(uint32_t t) { return t ? t : 1; }

// The first call passes whatever the clock says. A passing call also restarts the period, so it
// must be the last condition tested before the line is printed. The unsigned difference stays
// right across a wrap of the clock.
bool once_per(bool& logged, uint32_t& last, uint32_t now, uint32_t period) {
  if (logged && now - last < period) return false;
  logged = true;
  last = now;
  return true;
}

// ---- Derived values -------------------------------------------------------------------------

uint32_t rtt_floor(int d) {
  // Stands in for a round trip that is unmeasured or implausibly short: a quarter of the delay at
  // 17 ms a tick, held within 8..24 ms. D=3 gives 51/4 = 12, D=1 gives 8, D=6 gives 24, and no
  // delay at all gives 17.
  if (!has_delay() || d <= 0) return 17;
  if (d * 17 < 32) return 8;
  if (d * 17 >= 100) return 24;
  return static_cast<uint32_t>(d * 17 / 4);
}

uint32_t delay_ms(int d) {
  if (d <= 0) return 0;
  return static_cast<uint32_t>(d) * (g_p.tick_ema ? g_p.tick_ema : 17);
}

// Half the delay in milliseconds, held within 20..80, so that one grace cannot eat the whole
// cushion of a longer delay. With 17 ms ticks D=3 is 51 ms and gives 25; D=2 is 34 ms and gives
// the least, 20.
uint32_t delay_cap(int d) {
  const uint32_t dm = delay_ms(d);
  if (d <= 0 || dm <= 39) return 20;
  if (dm >= 162) return 80;
  return dm / 2;
}

uint32_t rtt_eff() { return std::max(rtt_ms(), rtt_floor(delay_d())); }

// ---- Lines ----------------------------------------------------------------------------------

void admit_stats_line() {
  const uint32_t now = now_ms();
  // The limit is kept here, so callers may ask for the line on every stalled poll.
  if (!once_per(g_p.admit_logged, g_p.admit_time, now, 5000)) return;
  const TvoCounters& c = g_m.c;
  tvo_log("tvo: admit stats invent_gap1=%u gap2=%u gap3+=%u gap1_grace=%u gap1_case_a=%u "
          "gap1_case_b=%u tip_ema=%u invent_runway_empty=%u invent_tip_stale=%u "
          "invent_gap1_legacy=%u cushion_wait=%u pcap_stalls=%u pcap_enters=%u freeze=%d D=%d "
          "P=%d cushion=%d mispredict=%u note_late=%u suppressed_rb=%u suppressed_off=%u "
          "debt_ms=%u debt_added=%u\n",
          c.invent_gap1, c.invent_gap2, c.invent_gap3plus, c.gap1_grace, c.gap1_case_a,
          c.gap1_case_b, c.tip_ema, c.runway_empty, c.tip_stale, c.gap1_legacy, c.cushion_wait,
          c.pcap_stalls, c.pcap_enters, c.freeze, delay_d(), pred_p(), c.cushion, c.mispredict,
          c.note_late, c.suppressed_rb, c.suppressed_off, c.debt_ms, c.debt_added);
}

void cross_os_line(uint32_t tick, const KnetStats* stats) {
  if (!sw().cross_os || !stats) return;
  const uint32_t now = now_ms();
  if (!once_per(g_p.cross_logged, g_p.cross_time, now, 1000)) return;
  const TvoCounters& c = g_m.c;
  const TvoCounters& b = g_p.cross_base;
  // Reads the stall reason in force now, so a caller that holds the tick must set its reason
  // before it calls this function.
  const char* stall = tvo_stall_reason();
  tvo_log("tvo: cross_os_pacing platform=%s slot=%d sim=%u hr=%u remote_lead=%d D=%d P=%d "
          "tip_ema=%u tip_age=%u debt_ms=%u d_debt_added=%u d_invent_gap1=%u gap2=%u gap3+=%u "
          "grace=%u tip_stale=%u runway=%u cushion_wait=%u stall=%s freeze=%d cushion=%d\n",
          "linux", local_seat(), tick, stats->remote_tip, stats->remote_lead, delay_d(), pred_p(),
          c.tip_ema, g_m.tip_seen ? now - g_m.last_tip_time : 0, c.debt_ms,
          c.debt_added - b.debt_added, c.invent_gap1 - b.invent_gap1,
          c.invent_gap2 - b.invent_gap2, c.invent_gap3plus - b.invent_gap3plus,
          c.gap1_grace - b.gap1_grace, c.tip_stale - b.tip_stale,
          c.runway_empty - b.runway_empty, c.cushion_wait - b.cushion_wait,
          *stall ? stall : "-", c.freeze, c.cushion);
  // Moved on only when a line was printed, so the next line's differences cover the whole time
  // since this one.
  g_p.cross_base = c;
}

bool stall(int seat, uint32_t tick, uint32_t wire_tick, const KnetStats* stats,
           const char* reason, const char** reason_out) {
  // A wire tick below the peer's tip is a hole: later input is known but this one is absent, and
  // it is reported as such. With the tip at 12, wire 10 is a hole, while wire 12 or 13 is a plain
  // wait.
  if (wire_tick < stats->remote_tip)
    tvo_wire_hole(seat, tick, wire_tick, stats, reason);
  else
    tvo_set_stall_reason(reason);
  if (reason_out) *reason_out = reason;
  return true;
}

// Admits the tick with an invented input; the false it returns is the "do not stall" answer of
// tvo_invent_decide. A gap of 0, which is a hole below the tip, is counted with gap 1.
bool invent(uint32_t tick, uint32_t wire_tick, const KnetStats* stats, uint32_t gap,
            const char* reason, const char** reason_out) {
  TvoCounters& c = g_m.c;
  if (gap <= 1) c.invent_gap1 += 1;
  else if (gap == 2) c.invent_gap2 += 1;
  else c.invent_gap3plus += 1;
  const uint32_t now = now_ms();
  const bool burst = g_p.invent_logged && now - g_p.invent_time < 50;
  // Inventions less than 50 ms apart form a burst. The first one prints, the next fifteen are
  // silent, and the sixteenth after it prints again.
  g_p.invent_burst = burst ? g_p.invent_burst + 1 : 0;
  g_p.invent_logged = true;
  g_p.invent_time = now;
  if (!burst || g_p.invent_burst % 16 == 0)
    tvo_log("tvo: invent sim=%u wire=%u remote_tip=%u D=%d pred_depth=%u remote_lead=%d "
            "reason=%s%s\n",
            tick, wire_tick, stats->remote_tip, delay_d(), gap, stats->remote_lead, reason,
            burst ? " (burst)" : "");
  if (g_m.arrival_pending) {
    // An invented input was not waited out, so it leaves the miss count and its later arrival is
    // not timed. The test for zero matters because reset_window() may have cleared the count since
    // the miss was added, and the subtraction would wrap.
    if (c.miss) c.miss -= 1;
    g_m.arrival_pending = false;
  }
  tvo_set_stall_reason(nullptr);
  if (reason_out) *reason_out = reason;
  return false;
}

// Runs once per entry into a prediction-cap freeze, and only seat 0 gets past the first test. The
// first freeze opens a 5 s window with a count of 1; the third inside it asks for one tick more
// delay, unless a bump was accepted in the last 10 s. A refused request keeps the count, so
// another freeze in the window can ask again.
void adaptive_bump(uint32_t now) {
  KnetSession* s = session();
  const TvoKnetLink& link = tvo_knet_link();
  if (!s || !sw().adapt_delay || local_seat() != 0 || media_active()) return;
  if (g_m.bump_window_start && now - g_m.bump_window_start <= 5000) {
    g_m.bump_count += 1;
    const int d = delay_d();
    if (g_m.bump_count >= 3 && (g_m.last_bump == 0 || now - g_m.last_bump > 10000) && d <= 15 &&
        link.set_delay && link.set_delay(s, d + 1) == 1) {
      g_m.last_bump = g_m.bump_window_start = nonzero(now);
      g_m.bump_count = 0;
      tvo_log("tvo: adaptive delay bump %d → %d (pcap freezes in window; P stays %d)\n", d, d + 1,
              pred_p());
    }
    return;
  }
  g_m.bump_window_start = nonzero(now);
  g_m.bump_count = 1;
}

// The lead above which it is too large to be a rebuilt cushion. With D=3 this is 7 at P=0, 5 at
// P=1 and 5 at P=2.
int cushion_threshold(int d, int p) {
  if (p <= 0) return d + 4;
  if (p == 1) return d + 2;
  return d + p;
}

// Ends the rebuild that tvo_arm_cushion started, which otherwise makes tvo_invent_decide stall. A
// lead above the limit is no proof of a cushion and changes nothing but the catch-up deadline; a
// lead of D or more ends the rebuild at once; a smaller one must be achievable and the rebuild
// must have lasted 400 ms.
void cushion_complete(int32_t lead) {
  if (!g_m.c.cushion || episode_open()) return;
  const uint32_t now = now_ms();
  const int d = delay_d();
  const int dp = std::max(d, 0);
  int g = pred_p() <= 0 ? d + 4 : d + pred_p();
  // Keeps the limit at least two above D, so that a full cushion has room below it. For P=1 this
  // lifts D+1 to D+2, the same figure cushion_threshold() gives; the two must agree, or admission
  // and rebuild would judge the same lead differently.
  if (g <= dp + 1) g = dp + 2;
  int achievable = d - 1;
  double transit = -1.0;
  if (g_m.transit_seen) {
    transit = g_m.transit16 / 16.0;
    // What the link can deliver once transit has used its share of the delay: D=5 with 2.0 ticks
    // of transit leaves 2, against 4 without an estimate. It is never set below 1, and never to D
    // or more.
    const int a = std::max(d - static_cast<int>(std::lround(transit)) - 1, 1);
    if (a < d) achievable = a;
  }
  if (lead > g) {
    const bool catchup = g_m.catchup_until && before(now, g_m.catchup_until);
    if (!catchup) g_m.catchup_until = 0;
    if (once_per(g_p.cushion_line_logged, g_p.cushion_line_time, now, 1000)) {
      if (catchup)
        tvo_log("tvo: cushion CATCHUP (absurd lead=%d > %d — invent allowed until catchup "
                "expires)\n",
                lead, g);
      else
        tvo_log("tvo: cushion KEEP (absurd lead=%d > %d — not a rebuilt cushion; refuse "
                "invent)\n",
                lead, g);
    }
    return;
  }
  if (lead >= dp) {
    g_m.c.cushion = 0;
    g_m.catchup_until = 0;
    tvo_log("tvo: cushion rebuilt FULL remote_lead=%d D=%d\n", lead, d);
    return;
  }
  const uint32_t held = now - g_m.cushion_since;
  if (lead >= achievable && held >= 400) {
    g_m.c.cushion = 0;
    g_m.catchup_until = 0;
    tvo_log("tvo: cushion rebuilt ACH remote_lead=%d achievable=%d D=%d transit_est=%.2f "
            "held=%ums\n",
            lead, achievable, d, transit, held);
  }
}

void auto_delay(uint32_t now) {
  KnetSession* s = session();
  if (!sw().auto_delay || !s || !tvo_consumption_mode()) return;
  if (g_p.eval_seen && now - g_p.last_eval < 5000) return;
  g_p.eval_seen = true;
  g_p.last_eval = now;
  // Keeps the delay found at the first evaluation, before this function has proposed anything. It
  // later allows a least delay under the usual floor when the room itself began lower.
  if (!g_p.start_delay) g_p.start_delay = delay_d();
  const uint32_t n = g_m.win_n, miss = g_m.c.miss, late_n = g_m.late_n;
  const uint32_t late_total = g_m.late_total, late_max = g_m.late_max;
  const int32_t lead_min = g_m.win_lead_min;
  const int64_t lead_sum = g_m.win_lead_sum;
  // The figures were copied out above because this clears them. Clearing before the early returns
  // keeps media time and short windows from leaking into the next evaluation.
  reset_window();
  if (media_active()) return;
  // The first full window holds the start (the peer's boot, the first loads): no proposal from it.
  if (n >= 120) g_m.delay_evals += 1;
  if (n < 120 || g_m.delay_evals < 2) {
    g_p.proposal_count = 0;
    return;
  }
  const int d = delay_d();
  const int64_t lead16 = lead_sum * 16 / n;
  // Whatever part of D-1 does not show up as lead is taken as transit. With D=4 and an average
  // lead of 1.5, lead16 is 24 and the result 48-24 = 24, or 1.5 ticks. The clamp stops at 12
  // ticks, and later windows count for one eighth.
  const int32_t transit =
      static_cast<int32_t>(std::clamp<int64_t>(int64_t(d - 1) * 16 - lead16, 0, 192));
  g_m.transit16 = g_m.transit_seen ? (transit + 7 * g_m.transit16) / 8 : transit;
  g_m.transit_seen = true;
  // Each side needs the transit estimate for cushion_complete(), but only seat 0 goes on to
  // propose a delay.
  if (local_seat() != 0) return;
  const uint32_t permille = static_cast<uint32_t>(uint64_t(miss) * 1000 / n);
  int m = d;
  const uint32_t tick = g_m.c.ts_tick ? g_m.c.ts_tick : 17;
  // The lateness without its worst wait (one hitch of the machine is no link's lateness).
  const uint32_t late_avg =
      late_n > 1 ? (late_total - late_max) / (late_n - 1) : late_n ? late_total / late_n : 0;
  // A raise answers a cushion that is gone: inputs missing at more than 2 % of the ticks, late by
  // two ticks or more, while on average the peer's inputs arrive less than a tick ahead. An input
  // late by about a tick is predicted and repaired cheaply, so a clean or lightly lossy link
  // keeps its delay. At the least delay (2 ticks) a tick's lateness is enough: there a round trip
  // of a few frames leaves no cushion, and each late input is a replay (about 50 in 1,000 ticks at
  // 60 ms against 19 a tick higher). One raise adds a tick or two, never the lead's worst sample
  // (a single late burst moved it by three).
  const uint32_t late_least = d <= 2 ? tick : 2 * tick;
  if (permille > 20 && late_n > 0 && late_avg >= late_least && lead_sum < int64_t(n)) {
    // The lateness is rounded up to whole ticks and one is taken off: 40 ms at 17 ms a tick is 3
    // ticks, so the raise is 2. A lateness of exactly one tick would give 0, and the clamp makes
    // it 1.
    m = d + std::clamp(static_cast<int>((late_avg + tick - 1) / tick) - 1, 1, 2);
  } else if (permille == 0 && lead_min >= 3) {
    // Gives back what the worst lead had to spare and leaves two ticks of it: a minimum of 5
    // lowers the delay by 3.
    m = d - (lead_min - 2);
  }
  // The least delay proposed: 2 ticks (6 over a forced relay), or off a relay the delay the match
  // started with when its room set a smaller one (a clean link keeps what the host chose).
  const int floor = relay_pacing() ? 6 : 2;
  const int least = !relay_pacing() && g_p.start_delay > 0 && g_p.start_delay < floor ? int(g_p.start_delay) : floor;
  // The clamp can ask for a change by itself. Over a relay with D=4 and nothing late, m stays 4
  // but next becomes 6, and that goes through the raise branch below like any other raise.
  int next = std::clamp(m, least, 16);
  // Every window the host weighs, whatever it decides: what the meter measured on this link.
  tvo_log("tvo: auto delay window %u D=%d miss=%u/%u (%u‰) late avg=%ums n=%u lead_min=%d "
          "asks %d\n",
          g_m.delay_evals - 1, d, miss, n, permille, late_avg, late_n, lead_min, next);
  // A window content with the present delay breaks a run in either direction, so the windows that
  // back a change must follow one another.
  if (next == d) {
    g_p.proposal_count = 0;
    g_p.last_proposal = d;
    return;
  }
  bool propose = false;
  if (next > d) {
    // Any raise: two windows in a row must ask for it.
    if (g_p.last_proposal > d) {
      // Takes the smaller of the two requests. At D=4, a window asking for 6 followed by one
      // asking for 5 proposes 5.
      next = std::min(next, static_cast<int>(g_p.last_proposal));
      g_p.proposal_count += 1;
    } else {
      g_p.proposal_count = 1;
    }
    g_p.last_proposal = next;
    propose = g_p.proposal_count >= 2;
  } else {
    // Lowering takes the more cautious of the two requests: at D=6, asking for 3 and then 4 gives
    // 4. The test for 0 or more keeps the initial -1 from passing as an earlier request.
    if (g_p.last_proposal >= 0 && g_p.last_proposal < d) {
      next = std::max(next, static_cast<int>(g_p.last_proposal));
      g_p.last_proposal = next;
      g_p.proposal_count += 1;
    } else {
      g_p.last_proposal = next;
      g_p.proposal_count = 1;
    }
    // The first accepted change may be a lowering after a single window. After that a lowering
    // needs two windows, 30 s since the last accepted change and 30 s since the last
    // prediction-cap stall, so the delay does not swing up and down.
    const uint32_t need = g_p.change_accepted ? 2 : 1;
    const bool change_recent = g_p.change_accepted && now - g_p.last_change < 30000;
    const bool freeze_recent = g_m.freeze_time && now - g_m.freeze_time < 30000;
    propose = g_p.proposal_count >= need && !change_recent && !freeze_recent;
  }
  const TvoKnetLink& link = tvo_knet_link();
  // Only a return of 1 counts as accepted. On a refusal the count and the last proposal stay, so
  // the next window that asks the same way can try again. The host's delay cell is not written
  // here; that is left to tvo_delay_commit.
  if (!propose || !link.set_delay || link.set_delay(s, next) != 1) return;
  g_p.proposal_count = 0;
  g_p.change_accepted = true;
  g_p.last_change = now;
  const double lead_avg = double(lead_sum) / n;
  tvo_log("tvo: auto delay %d → %d (arrival: miss=%u/%u (%u‰) late avg=%ums max=%ums n=%u "
          "lead_avg=%.2f lead_min=%d transit_est=%.2f ticks)\n",
          d, next, miss, n, permille, late_n ? late_total / late_n : 0, late_max, late_n,
          lead_avg, lead_min, g_m.transit16 / 16.0);
}

void scorecard(uint32_t tick, uint32_t wire_tick, int32_t lead, uint32_t now) {
  // The match counters serve other code and cannot be cleared for the report, so their present
  // values are noted and the line prints differences. Lead and slack belong to the report alone
  // and start afresh.
  auto take_baselines = [&] {
    g_m.score_started = true;
    g_m.score_time = now;
    g_m.score_ep = host().episode_count ? host().episode_count(host().ctx) : 0;
    g_m.score_resim = host().resim_ticks ? host().resim_ticks(host().ctx) : 0;
    g_m.score_gap1 = g_m.c.invent_gap1;
    g_m.score_tip_stale = g_m.c.tip_stale;
    g_m.sc_lead_min = INT32_MAX;
    g_m.sc_lead_max = INT32_MIN;
    g_m.sc_lead_sum = 0;
    g_m.sc_lead_n = 0;
    g_m.sc_slack_min = UINT32_MAX;
    g_m.sc_slack_max = 0;
    g_m.sc_slack_sum = 0;
    g_m.sc_slack_n = 0;
  };
  if (!g_m.score_started) take_baselines();
  // Repeated calls for one tick add a single sample, so a tick that is polled many times does not
  // outweigh the others.
  if (!g_m.score_tick_seen || g_m.score_tick != tick) {
    g_m.score_tick_seen = true;
    g_m.score_tick = tick;
    g_m.sc_lead_min = std::min(g_m.sc_lead_min, lead);
    g_m.sc_lead_max = std::max(g_m.sc_lead_max, lead);
    g_m.sc_lead_sum += lead;
    g_m.sc_lead_n += 1;
    const TvoKnetLink& link = tvo_knet_link();
    if (KnetSession* s = session(); s && link.input_slack_ms) {
      for (int seat = 0; seat < 8; ++seat) {
        const int slack = link.input_slack_ms(s, seat, wire_tick);
        // A negative slack is left out of the average and the minimum instead of being turned into
        // a huge unsigned number.
        if (slack < 0) continue;
        const uint32_t v = static_cast<uint32_t>(slack);
        g_m.sc_slack_min = std::min(g_m.sc_slack_min, v);
        g_m.sc_slack_max = std::max(g_m.sc_slack_max, v);
        g_m.sc_slack_sum += v;
        g_m.sc_slack_n += 1;
      }
    }
  }
  if (now - g_m.score_time < 30000) return;
  const uint32_t ep_now = host().episode_count ? host().episode_count(host().ctx) : 0;
  const uint32_t resim_now = host().resim_ticks ? host().resim_ticks(host().ctx) : 0;
  const uint32_t ep = ep_now - g_m.score_ep;
  const double depth = ep ? double(resim_now - g_m.score_resim) / ep : 0.0;
  const uint32_t ln = g_m.sc_lead_n, sn = g_m.sc_slack_n;
  tvo_log("tvo: scorecard dt=%.1fs ep=+%u depth_avg=%.1f gap1=+%u tip_stale=+%u miss_need=%u "
          "lead avg=%.2f min=%d max=%d slack avg=%.0fms min=%u max=%u n=%u transit_est=%.2f D=%d "
          "cushion=%d\n",
          (now - g_m.score_time) / 1000.0, ep, depth, g_m.c.invent_gap1 - g_m.score_gap1,
          g_m.c.tip_stale - g_m.score_tip_stale, g_m.c.miss_need,
          ln ? double(g_m.sc_lead_sum) / ln : 0.0, ln ? g_m.sc_lead_min : 0,
          ln ? g_m.sc_lead_max : 0, sn ? double(g_m.sc_slack_sum) / sn : 0.0,
          sn ? g_m.sc_slack_min : 0, g_m.sc_slack_max, sn,
          g_m.transit_seen ? g_m.transit16 / 16.0 : -1.0, delay_d(), g_m.c.cushion);
  take_baselines();
}

}  // namespace

// ---- Invented inputs and stalls -----------------------------------------------------------------

bool tvo_invent_grace(int seat, uint32_t wire_tick, uint32_t cap_ms, bool count_late) {
  // Returns true while the caller should go on waiting for this seat's input, false once it may
  // invent. It does not block: the caller polls, and the record in g_p.grace carries the wait from
  // call to call. A floor of 0 or a seat outside 0..7 gets no wait.
  const int floor = sw().grace_floor;
  if (floor == 0 || seat < 0 || seat > 7) return false;
  const uint32_t now = now_ms();
  if (g_p.grace_off_until) {
    if (before(now, g_p.grace_off_until)) return false;
    g_p.grace_off_until = 0;
  }
  Grace& g = g_p.grace[seat];
  if (!g.valid || g.wire != wire_tick) {
    if (g.valid && !g.expired) g_p.late_streak = 0;
    if (g.valid && wire_tick == g.wire + 1) {
      const uint32_t dt = now - g.since;
      // Only directly neighbouring wire ticks give a tick length, and gaps of 0 or over 250 ms are
      // dropped as hitches. An average of 16 with a new gap of 20 becomes (48+20)/4 = 17.
      if (dt >= 1 && dt <= 250) g_p.tick_ema = g_p.tick_ema ? (3 * g_p.tick_ema + dt) / 4 : dt;
    }
    // The first request for a wire tick starts the clock and waits whatever the budget is, so an
    // input that arrives before the next poll is not invented.
    g = Grace{true, wire_tick, now, false, false};
    return true;
  }
  const int d = delay_d();
  const uint32_t rtt = rtt_eff();
  uint32_t budget = std::max(rtt + rtt / 2, static_cast<uint32_t>(floor));
  // The caps are applied last and beat the floor: a round trip of 20 ms asks for 30, but a cap of
  // 12 leaves 12, even with the floor set to 200.
  budget = std::min(budget, std::min(cap_ms, delay_cap(d)));
  if (!g.logged) {
    g.logged = true;
    tvo_log("tvo: invent grace budget=%u ms (floor=%d rtt=%u rtt_raw=%u tick_ema=%u "
            "delay_ms=%u cap=%u) slot=%d wire=%u\n",
            budget, floor, rtt, rtt_ms(), g_p.tick_ema, delay_ms(d), cap_ms, seat, wire_tick);
  }
  if (now - g.since < budget) return true;
  // Guards the streak, so that one late wire tick counts once however often it is polled. Fifteen
  // such ticks without one that came in time switch the grace off for five seconds, for all seats.
  if (!g.expired) {
    g.expired = true;
    if (count_late) {
      g_p.late_streak += 1;
      if (g_p.late_streak >= 15) {
        g_p.late_streak = 0;
        g_p.grace_off_until = nonzero(now + 5000);
        tvo_log("tvo: invent grace OFF 5s (remote input consistently later than %u ms)\n",
                budget);
      }
    }
  }
  return false;
}

bool tvo_invent_decide(int seat, uint32_t tick, uint32_t wire_tick, const KnetStats* stats, int p,
                       const char** reason_out) {
  // True stalls the tick, false admits it with an invented input. The numbered rules run in order
  // and the first that applies decides, so their order is part of the behaviour: lockstep, for
  // one, must come before anything that can invent.
  if (reason_out) *reason_out = "";
  if (!stats) return true;
  // Called for its effect: the switches are read and logged before the first decision.
  sw();
  TvoCounters& c = g_m.c;
  const uint32_t now = now_ms();
  const uint32_t remote_tip = stats->remote_tip;
  const int32_t lead = stats->remote_lead;
  const int d = delay_d();
  // 1. A newly needed wire tick starts a miss.
  if (!g_p.need_valid || wire_tick != g_p.need_wire) {
    c.miss_need += 1;
    c.miss += 1;
    g_p.need_valid = true;
    g_p.need_wire = wire_tick;
    g_p.need_since = now;
    g_m.arrival_pending = true;
    g_m.miss_time = now;
  }
  // 2. FMV lockstep never invents. Its waits are the media's, not the link's: no arrival miss.
  if (lockstep()) {
    if (g_m.arrival_pending) {
      if (c.miss) c.miss -= 1;
      g_m.arrival_pending = false;
    }
    const char* why = "lockstep_no_invent";
    if (host().lockstep_reason) {
      const char* text = host().lockstep_reason(host().ctx);
      if (text && *text) why = text;
    } else if (media_active()) {
      why = "media";
    } else if (ask(host().desync_hold)) {
      why = "desync_hold";
    }
    return stall(seat, tick, wire_tick, stats, why, reason_out);
  }
  // 3. Nothing is invented until the peer is past the delay prefix.
  if (static_cast<int64_t>(std::max(d, 2)) >= static_cast<int64_t>(remote_tip)) {
    // With D=4 a tip of 4 still waits and a tip of 5 goes on. For a delay of 0 or 1 the tip must
    // reach 3.
    if (!g_m.boot_tip_logged) {
      g_m.boot_tip_logged = true;
      tvo_log("tvo: boot tip wait sim=%u wire=%u remote_tip=%u D=%d (no invent until peer past "
              "delay-prefix — rematch dig asymmetry)\n",
              tick, wire_tick, remote_tip, d);
    }
    tvo_set_stall_reason("boot_tip_wait");
    if (reason_out) *reason_out = "boot_tip_wait";
    return true;
  }
  // 4. Prediction cap.
  if (static_cast<int64_t>(p) + remote_tip < static_cast<int64_t>(wire_tick)) {
    // With P=6 and the tip at 100, wire 106 may still be predicted and wire 107 stalls. The sum is
    // made in 64 bits so that it cannot wrap.
    c.pcap_stalls += 1;
    g_m.freeze_time = nonzero(now);
    // The flag stays up over the polls of one freeze, so the entry and the delay bump happen once.
    // tvo_after_admit lowers it.
    if (!c.freeze) {
      c.pcap_enters += 1;
      c.freeze = 1;
      tvo_log("tvo: pcap FREEZE enter wire=%u remote=%u P=%d gap=%u D=%d\n", wire_tick,
              remote_tip, p, wire_tick - remote_tip, d);
      adaptive_bump(now);
    }
    admit_stats_line();
    return stall(seat, tick, wire_tick, stats, "pcap_freeze", reason_out);
  }
  // 5. Cushion rebuild after an episode.
  if (c.cushion && !episode_open()) {
    // Only an armed catch-up with a lead above this limit passes on to the later rules; any other
    // call stalls until cushion_complete() ends the rebuild. The reason set here is provisional,
    // since the rule that finally decides replaces or clears it.
    const int t = cushion_threshold(d, p);
    if (g_m.catchup_until && before(now, g_m.catchup_until) && lead > t) {
      tvo_set_stall_reason("absurd_catchup");
    } else {
      if (g_m.catchup_until && !before(now, g_m.catchup_until)) g_m.catchup_until = 0;
      return stall(seat, tick, wire_tick, stats, "cushion_rebuild", reason_out);
    }
  }
  // 6.
  const uint32_t gap = wire_tick > remote_tip ? wire_tick - remote_tip : 0;
  // The raw reading is needed here. rtt_eff() is at least 8, so the "rtt > 3" tests below would
  // hold even with nothing measured.
  const uint32_t rtt = rtt_ms();
  // 7. Tip-stale rule (gap-1 inventing off).
  bool skip_gap1 = false;
  if (!sw().gap1_invent) {
    if (lead > 0) {
      // About four round trips, within 150..400 ms: 60 ms gives 240. The peer is ahead, so its
      // input is probably on the way, and a long wait costs less than a wrong guess.
      const uint32_t wait = std::clamp<uint32_t>(4 * rtt_eff(), 150, 400);
      if (now - g_p.need_since >= wait) {
        c.tip_stale += 1;
        return invent(tick, wire_tick, stats, gap, "TIP_STALE", reason_out);
      }
      if (!g_m.cushion_wait_counted || g_m.cushion_wait_wire != wire_tick) {
        g_m.cushion_wait_counted = true;
        g_m.cushion_wait_wire = wire_tick;
        c.cushion_wait += 1;
        if (gap == 1) {
          c.gap1_grace += 1;
          admit_stats_line();
        }
      }
      return stall(seat, tick, wire_tick, stats, "tip_stale_wait", reason_out);
    }
    // Without a lead the one-tick rule is passed over as well, and such a gap goes straight to the
    // runway grace.
    skip_gap1 = true;
  }
  // 8. The peer is exactly one tick behind.
  if (!skip_gap1 && gap == 1) {
    const int flat = sw().gap1_flat_cap;
    bool case_a = false;
    uint32_t cap = 0;
    if (flat >= 0) {
      if (flat == 0) {
        c.gap1_legacy += 1;
        return invent(tick, wire_tick, stats, gap, "GAP1_LEGACY", reason_out);
      }
      cap = static_cast<uint32_t>(flat);
    } else {
      const uint32_t interval = c.tip_ema ? c.tip_ema : 17;
      // The tip is fresh if it moved within one and a half of its usual intervals. At an interval
      // of 16 ms, 23 ms is fresh (46 < 48) and 24 ms is not. Written with whole numbers to avoid a
      // rounded half.
      case_a = g_m.tip_seen && lead >= 1 && 2 * (now - g_m.last_tip_time) < 3 * interval;
      if (case_a) c.gap1_case_a += 1;
      else c.gap1_case_b += 1;
      if (media_active()) {
        if (case_a) return invent(tick, wire_tick, stats, gap, "GAP1_PHASE", reason_out);
        c.gap1_legacy += 1;
        return invent(tick, wire_tick, stats, gap, "GAP1_LEGACY", reason_out);
      }
      // Half a round trip plus 4 ms, at most 20: a round trip of 20 ms gives 14, and 32 ms or more
      // gives 20. With no measurement the cap is 4.
      cap = rtt ? std::min(rtt / 2 + 4, 20u) : 4;
    }
    if (g_m.shrink_until && before(now, g_m.shrink_until) && rtt > 3) cap = std::min(cap, 6u);
    // Passes false so that these short waits running out do not add to the streak that switches
    // the grace off.
    if (tvo_invent_grace(seat, wire_tick, cap, false)) {
      if (!g_m.gap1_grace_counted || g_m.gap1_grace_wire != wire_tick) {
        g_m.gap1_grace_counted = true;
        g_m.gap1_grace_wire = wire_tick;
        c.gap1_grace += 1;
        admit_stats_line();
      }
      return stall(seat, tick, wire_tick, stats, "gap1_grace", reason_out);
    }
    // Ten graces that end in an invention, with no remote input arriving between them, cut the cap
    // to 6 ms for a second. tvo_note_remote_arrival clears the count. Without a believable round
    // trip the cap is 4 already, unless a flat one is set, and nothing is counted.
    if (rtt > 3) {
      g_m.shrink_count += 1;
      if (g_m.shrink_count >= 10) {
        g_m.shrink_count = 0;
        g_m.shrink_until = nonzero(now + 1000);
        tvo_log("tvo: gap1 invent grace SHRINK %ums for %ums (stall expired into invent "
                "repeatedly; trusted RTT only)\n",
                6u, 1000u);
      }
    } else {
      g_m.shrink_count = 0;
    }
    if (case_a) return invent(tick, wire_tick, stats, gap, "GAP1_PHASE", reason_out);
    c.gap1_legacy += 1;
    return invent(tick, wire_tick, stats, gap, "GAP1_LEGACY", reason_out);
  }
  // 9. A deeper gap waits about one round trip.
  if (gap >= 2 && now - g_p.need_since < std::max(rtt, 40u))
    return stall(seat, tick, wire_tick, stats, "depth_stale_wait", reason_out);
  // 10. Runway grace.
  if (tvo_invent_grace(seat, wire_tick, 12, true))
    return stall(seat, tick, wire_tick, stats, "runway_grace", reason_out);
  // Reached when the last grace gave out. A gap of 2 with a 60 ms round trip has by then waited 60
  // ms and then up to 12 more, because the grace clock starts only after rule 9 lets go. A hole,
  // with gap 0, waits for the grace alone.
  c.runway_empty += 1;
  return invent(tick, wire_tick, stats, gap, "RUNWAY_EMPTY", reason_out);
}

void tvo_arm_cushion() {
  // Arming again during a rebuild keeps the first start time, so the 400 ms in cushion_complete()
  // are not pushed back by a string of episodes.
  if (!g_m.c.cushion) {
    g_m.cushion_since = nonzero(now_ms());
    g_m.c.cushion = 1;
  }
  g_m.cap_hits = 0;
}

void tvo_arm_invent_catchup() {
  // Has an effect only while a cushion rebuild is under way: for 2.5 s tvo_invent_decide may then
  // go past the rebuild stall if the lead is above the limit.
  g_m.catchup_until = host().clock_ms ? nonzero(now_ms() + 2500) : 2500;
  tvo_log("tvo: absurd invent catchup armed %u ms (baseline-abort realign — invent allowed "
          "despite absurd lead)\n",
          2500u);
}

// ---- Input delay, time sync and phase control ---------------------------------------------------

bool tvo_consumption_mode() { return !sw().zero_delay; }

// With real delay the guest tick is its own wire tick, since the local sample was stored D ticks
// ahead. In the zero-delay mode tick 100 with D=3 plays wire 103. D is capped at 255, and a
// negative one counts as no delay.
uint32_t tvo_wire_tick_for(uint32_t tick) {
  if (tvo_consumption_mode() || !has_delay()) return tick;
  const int d = delay_d();
  if (d < 0) return tick;
  return tick + static_cast<uint32_t>(std::min(d, 255));
}

void tvo_delay_commit() {
  KnetSession* s = session();
  const TvoKnetLink& link = tvo_knet_link();
  if (!s || !has_delay() || !link.delay) return;
  const uint8_t d = link.delay(s);
  // A session delay of 0 or 1 is not copied, and the host's cell keeps its value. Code here reads
  // that cell afresh through delay_d(), so a commit takes effect on the next call.
  if (d <= 1) return;
  if (d != *host().delay_cell) {
    tvo_log("tvo: delay committed %d → %u (session)\n", *host().delay_cell, d);
    *host().delay_cell = d;
  }
}

bool tvo_pacing_step(uint32_t tick, uint32_t wire_tick, const KnetStats* stats) {
  // Returns true to hold this tick, and the caller is expected to ask again. A hold returns before
  // the lead and delay statistics, so held polls do not enter them; the tip cadence is sampled
  // first because the peer moves on in the meantime.
  if (!stats) return false;
  const Switches& s = sw();
  TvoCounters& c = g_m.c;
  const uint32_t now = now_ms();
  const int32_t lead = stats->remote_lead;
  // 1. Remote tip cadence.
  if (!g_m.tip_seen) {
    g_m.tip_seen = true;
    g_m.last_tip = stats->remote_tip;
    g_m.last_tip_time = now;
  } else if (stats->remote_tip != g_m.last_tip) {
    const uint32_t dt = now - g_m.last_tip_time;
    // Average spacing of changes in the peer's tip, used to tell a fresh tip from a stale one.
    // Long gaps are left out of the average, but last_tip_time still moves.
    if (dt >= 1 && dt <= 250) c.tip_ema = c.tip_ema ? (3 * c.tip_ema + dt) / 4 : dt;
    g_m.last_tip = stats->remote_tip;
    g_m.last_tip_time = now;
  }
  // 2. Pre-admission hold.
  if (host().pre_admit_hold) {
    const char* why = nullptr;
    if (host().pre_admit_hold(host().ctx, tick, wire_tick, &why)) {
      tvo_set_stall_reason(why && *why ? why : "pre_admit_hold");
      cross_os_line(tick, stats);
      return true;
    }
  }
  // 3. Time-sync gate: pay the debt a few ms per wire tick.
  if (!episode_open() && s.timesync) {
    if (media_active()) {
      // Debt from before a media phase is dropped, so it is neither paid during it nor afterwards.
      c.debt_ms = 0;
      g_m.pace_active = false;
      g_m.pace_until = 0;
      g_m.pacing_logged = false;
    } else {
      if (!g_m.ts_seen || wire_tick != g_m.ts_wire) {
        if (g_m.ts_seen && wire_tick == g_m.ts_wire + 1) {
          const uint32_t dt = now - g_m.ts_time;
          if (dt >= 1 && dt <= 250) c.ts_tick = c.ts_tick ? (7 * c.ts_tick + dt) / 8 : dt;
        }
        g_m.ts_seen = true;
        g_m.ts_wire = wire_tick;
        g_m.ts_time = now;
        if (c.debt_ms > 0) {
          const uint32_t debt = c.debt_ms;
          // At most 6 ms per wire tick, however often the tick is polled: a debt of 14 is paid as
          // 6, 6 and 2 over three ticks. It is taken off when the hold begins, not when it ends.
          const uint32_t shave = std::min(debt, 6u);
          c.debt_ms -= shave;
          g_m.pace_active = true;
          g_m.pace_until = now + shave;
          if (!g_m.pacing_logged || c.debt_ms == 0)
            tvo_log("tvo: timesync pacing (debt=%u ms tick=%u ms — shaving <=6 ms/tick)\n", debt,
                    c.ts_tick);
          g_m.pacing_logged = true;
        }
      }
      if (g_m.pace_active) {
        if (before(now, g_m.pace_until)) {
          tvo_set_stall_reason("timesync_pace");
          cross_os_line(tick, stats);
          return true;
        }
        g_m.pace_active = false;
        g_m.pace_until = 0;
      }
    }
  }
  // 4. Phase control: running ahead of the peers builds debt.
  g_m.lead_min = std::min(g_m.lead_min, lead);
  g_m.lead_max = std::max(g_m.lead_max, lead);
  g_m.lead_sum += lead;
  g_m.lead_n += 1;
  if (s.timesync && !media_active() && !episode_open() && !tip_held() && !lockstep() && lead < 0) {
    // Counts calls in a row with the peer behind. The first seven add nothing; then the 8th, 12th,
    // 16th and so on add half a tick. With 16 ms ticks that is 8 ms a time, up to a debt of 48.
    // One call that fails the condition starts the count again.
    g_m.late_count += 1;
    if (g_m.late_count >= 8 && g_m.late_count % 4 == 0) {
      const uint32_t add = c.ts_tick ? std::clamp(c.ts_tick / 2, 4u, 12u) : 8;
      const uint32_t cap = c.ts_tick ? 3 * c.ts_tick : 50;
      c.debt_ms = std::min(c.debt_ms + add, cap);
      c.debt_added += add;
    }
  } else {
    g_m.late_count = 0;
  }
  // 5-6. Once-a-second lines.
  if (once_per(g_p.runway_logged, g_p.runway_time, now, 1000))
    tvo_log("tvo: runway sim=%u wire=%u remote_tip=%u D=%d P=%d pred_depth=%u remote_lead=%d "
            "runway_rem=%d cushion=%d rtt=%u rtt_raw=%u\n",
            tick, wire_tick, stats->remote_tip, delay_d(), pred_p(),
            wire_tick > stats->remote_tip ? wire_tick - stats->remote_tip : 0, lead, lead,
            c.cushion, rtt_eff(), rtt_ms());
  if (once_per(g_p.phase_logged, g_p.phase_time, now, 1000)) {
    const uint32_t n = g_m.lead_n;
    tvo_log("tvo: phase ctrl slot=%d sim=%u lead=%d lead_avg=%d lead_min=%d lead_max=%d "
            "debt_ms=%u debt_added=%u mispredict=%u mispredict_age_avg=%u mispredict_age_max=%u "
            "note_late=%u suppressed_rb=%u suppressed_off=%u D=%d\n",
            local_seat(), tick, lead, n ? static_cast<int>(g_m.lead_sum / n) : 0, g_m.lead_min,
            g_m.lead_max, c.debt_ms, c.debt_added, c.mispredict,
            c.mispredict ? static_cast<uint32_t>(g_m.age_total / c.mispredict) : 0, g_m.age_max,
            c.note_late, c.suppressed_rb, c.suppressed_off, delay_d());
    reset_lead_stats();
  }
  // 7.
  cross_os_line(tick, stats);
  // 8. Auto delay: sample once per distinct tick, evaluate every 5 s.
  if (!episode_open() && !tip_held() && (!g_m.win_tick_seen || g_m.win_tick != tick) &&
      lead >= -31 && lead <= 31) {
    // One sample per distinct tick, taken outside episodes and held tips. A lead beyond 31 either
    // way is treated as a jump and not as the link's usual state.
    g_m.win_tick_seen = true;
    g_m.win_tick = tick;
    g_m.win_n += 1;
    g_m.win_lead_sum += lead;
    g_m.win_lead_min = std::min(g_m.win_lead_min, lead);
  }
  // Runs before cushion_complete(), which uses the transit estimate that may be renewed here.
  auto_delay(now);
  // 9-10.
  scorecard(tick, wire_tick, lead, now);
  cushion_complete(lead);
  return false;
}

void tvo_note_mispredict(uint32_t age_ticks) {
  TvoCounters& c = g_m.c;
  // Counted before the tests below, so the totals include mispredictions that add no debt.
  c.mispredict += 1;
  g_m.age_total += age_ticks;
  g_m.age_max = std::max(g_m.age_max, age_ticks);
  if (!sw().timesync) return;
  if (episode_open() || tip_held() || media_active()) {
    c.suppressed_rb += 1;
    return;
  }
  const uint32_t now = now_ms();
  if (g_m.ts_off_until) {
    if (before(now, g_m.ts_off_until)) {
      c.suppressed_off += 1;
      return;
    }
    g_m.ts_off_until = 0;
  }
  uint32_t add = c.ts_tick ? c.ts_tick * 5 / 4 : 20;
  const uint32_t cap = c.ts_tick ? 3 * c.ts_tick : 50;
  const int d = delay_d();
  const uint32_t dp = d <= 0 ? 2 : static_cast<uint32_t>(d);
  // A correction reaching further back than the delay weighs more. With 16 ms ticks the base is
  // 20; at D=3 an age of 5 adds 20*2/4 = 10, making 30, and the cap is 48.
  if (age_ticks > dp) add += add * (age_ticks - dp) / 4;
  if (c.debt_ms >= cap) {
    g_m.cap_hits += 1;
    // The 18th misprediction in a row that finds the debt at its cap turns this off for ten
    // seconds and drops the debt: slowing down has not helped. One that finds the debt below the
    // cap restarts the count.
    if (g_m.cap_hits > 17) {
      g_m.ts_off_until = nonzero(now + 10000);
      g_m.cap_hits = 0;
      c.debt_ms = 0;
      tvo_log("tvo: timesync OFF 10s (mispredicts keep landing at the pacing cap — transit "
              "latency, not phase skew)\n");
      return;
    }
  } else {
    g_m.cap_hits = 0;
  }
  c.note_late += 1;
  c.debt_added += add;
  c.debt_ms = std::min(c.debt_ms + add, cap);
}

void tvo_note_remote_arrival() {
  g_m.shrink_count = 0;
  if (!g_m.arrival_pending) return;
  g_m.arrival_pending = false;
  const uint32_t wait = now_ms() - g_m.miss_time;
  // A wait of two seconds or more is kept out of the lateness figures, so one long outage cannot
  // set the delay. The miss itself stays counted.
  if (wait > 1999) return;
  g_m.late_total += wait;
  g_m.late_max = std::max(g_m.late_max, wait);
  g_m.late_n += 1;
}

void tvo_after_admit(bool invented_any) {
  tvo_set_stall_reason(nullptr);
  // An admitted tick ends the freeze, so the next stall at the cap counts as a new entry and can
  // bump the delay again.
  if (g_m.c.freeze) {
    g_m.c.freeze = 0;
    tvo_log("tvo: pcap FREEZE exit (remote caught up / invent ok) D=%d enters=%u\n", delay_d(),
            g_m.c.pcap_enters);
  }
  if (invented_any) admit_stats_line();
  KnetSession* s = session();
  const TvoKnetLink& link = tvo_knet_link();
  KnetStats fresh{};
  if (s && link.stats && link.stats(s, &fresh)) cross_os_line(fresh.tick, &fresh);
}

void tvo_reset_stats() {
  // Zeroing alone is not enough: the two calls after it put the minimum and maximum fields at
  // their extremes, as zero would pass for a measured lead. The scorecard sets up its own fields
  // on its first call.
  g_m = Match{};
  reset_window();
  reset_lead_stats();
  tvo_set_stall_reason(nullptr);
}

TvoCounters tvo_counters() {
  TvoCounters c = g_m.c;
  // This average lives in g_p because it outlasts a match, so it is filled in on the copy.
  c.tick_ema = g_p.tick_ema;
  return c;
}

void tvo_forget_process_state() {
  // The next call to sw() reads the settings again and logs them again.
  g_sw = Switches{};
  g_p = fresh_persist();
  tvo_reset_stats();
}
