// Rollback episodes, the core: the wire and the clock, the seams, the protocol (seal rows, held
// input, audit, arm), posts, commit and abort. The phases are in rb_episode_open.cpp,
// rb_episode_baseline.cpp, rb_episode_messages.cpp, rb_episode_realign.cpp and rb_episode_diverge.cpp.
#include "netplay/rb_episode.h"

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "clock/sched.h"
#include "config/env_table.h"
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

namespace {

constexpr uint32_t kNone = ~0u;


// ---- the network session and the clock ----------------------------------------------------------

void to_wire(const InputRecord& r, KnetSealRow* w) {
  w->tick = r.tick;
  w->v0 = r.buttons;
  w->v1 = uint16_t(uint8_t(r.axis0) | uint16_t(uint8_t(r.axis1)) << 8);
  w->c0 = r.pad_mode;
  w->c1 = r.predicted;
  w->c2 = r.present;
  w->c3 = r.axis2;
  w->d = r.axis3;
}

uint64_t mono_ms() {
  using namespace std::chrono;
  return uint64_t(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

}  // namespace

void rb_line(const char* fmt, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  // PSX_RB_TRACE_CLOCK=1 ends each line with the monotonic clock in milliseconds: two machines on
  // one host can then be read side by side, and a wait measured between two lines.
  static const bool clock_on = [] {
    const char* v = env_raw(EnvVar::PSX_RB_TRACE_CLOCK);
    return v && v[0] == '1' && !v[1];
  }();
  if (clock_on) std::fprintf(stderr, "corvael: %s [t=%llu]\n", buf, (unsigned long long)mono_ms());
  else std::fprintf(stderr, "corvael: %s\n", buf);
  std::fflush(stderr);
}

void rb_seal_row_decode(const KnetSealRow& w, InputRecord* r) {
  r->tick = w.tick;
  r->buttons = w.v0;
  r->axis0 = int8_t(w.v1 & 0xFF);
  r->axis1 = int8_t(w.v1 >> 8);
  r->pad_mode = w.c0 & 3;
  r->predicted = w.c1 ? 1 : 0;
  r->present = w.c2 ? 1 : 0;
  r->axis2 = w.c3;
  r->axis3 = w.d;
}

namespace {

int d_sync(uint32_t e, uint32_t a, uint32_t b, uint32_t c, uint8_t seat, uint8_t kind, uint8_t flags) {
  return knet_send_rb_sync(net(), e, a, b, c, seat, kind, flags);
}
int d_rows(uint32_t e, uint32_t base, uint32_t target, uint8_t seat, uint32_t first, const InputRecord* rows, int n) {
  KnetSealRow w[24];
  if (n > 24) n = 24;
  for (int i = 0; i < n; ++i) to_wire(rows[i], &w[i]);
  return knet_send_rb_seal_rows(net(), e, base, target, seat, first, w, n);
}
int d_base(uint32_t e, uint32_t load, uint32_t core, uint32_t ready, uint32_t av, uint32_t ext) {
  return knet_send_rb_baseline(net(), e, load, core, ready, av, ext);
}
int d_post(uint32_t e, uint32_t tip, uint32_t core, uint32_t av, uint8_t flag) {
  return knet_send_rb_post(net(), e, tip, core, av, flag);
}
int d_resolved(uint32_t tick) { return knet_send_rb_resolved(net(), tick); }
bool d_tip(int seat, uint32_t* out) { return knet_session_remote_tip(net(), seat, out) > 0; }
bool d_input(int seat, uint32_t wire_tick, KnetInputRecord* out) {
  return knet_session_remote_input(net(), seat, wire_tick, out) > 0;
}

bool d_live(uint16_t* out) { return netplay_live_buttons(out); }
uint32_t d_features(int seat) { return knet_session_peer_features(net(), seat); }

const RbWire kDefaultWire = {d_sync, d_rows, d_base, d_post, d_resolved, d_tip, d_input, d_live, d_features};

uint64_t (*s_clock)() = nullptr;

// The local tick digests with the PC zeroed.
void tip_digests(uint32_t* core, uint32_t* av) {
  CpuContext copy{};
  if (CpuContext* ctx = rb_bound_cpu()) rb_ctx_copy_zero_pc(&copy, ctx);
  *core = rb_digest(&copy);
  *av = rb_digest_av();
}

}  // namespace

namespace rb_episode_detail {

RbWire s_wire = kDefaultWire;

void sync_send(uint32_t e, uint32_t a, uint32_t b, uint32_t c, uint8_t seat, uint8_t kind, uint8_t flags, int copies) {
  if (!net() && s_wire.send_sync == d_sync) return;
  for (int i = 0; i < copies; ++i) s_wire.send_sync(e, a, b, c, seat, kind, flags);
}

void stash_rows(uint32_t epoch, uint32_t base, uint32_t target, int seat, uint32_t first, const InputRecord* rows,
                uint32_t count) {
  int at = 7;
  for (int i = 0; i < 8; ++i)
    if (!g_rb.rows_stash[i].valid) {
      at = i;
      break;
    }
  RbRowsStash& e = g_rb.rows_stash[at];
  e.valid = true;
  e.epoch = epoch;
  e.base = base;
  e.target = target;
  e.seat = seat;
  e.first = first;
  e.count = count > 24 ? 24 : count;
  for (uint32_t i = 0; i < e.count; ++i) e.rows[i] = rows[i];
  if (!g_rb.rows_stash_logged) {
    g_rb.rows_stash_logged = true;
    rb_line("rb seal_rows stashed epoch=%u slot=%u row_begin=%u n=%u (episode not active yet)", epoch, unsigned(seat),
         first, e.count);
  }
}

// Installs an episode: the window, the clocks, the local rows.
void install(const RbBeginRecord& rec) {
  rb_arm_cushion();
  rb_episode_scratch_reset();
  g_rb.local_applied = g_rb.resume_pending = g_rb.verify_deferred = g_rb.armed = false;
  tvo_engine_begin(es(), &rec);
  if (rec.following) {
    es()->episode_flags = rec.episode_flags;
  }
  tvo_engine_open_window(es(), rec.load_tick, rec.target_tick);
  g_rb.nack.active = false;
  g_rb.seal_clock_ms = rb_now_ms();
}

void after_install() {
  if (tvo_engine_all_sealed(es())) rb_episode_loaded();
  else rb_baseline_unstash();
}
}  // namespace rb_episode_detail


// ---- seams ----------------------------------------------------------------------------------------

uint32_t rb_remote_mask() {
  const uint32_t m = netplay_remote_mask();
  if (m) return m;
  const uint32_t all = (1u << seat_count()) - 1;
  return all & ~(1u << local_seat());
}

bool rb_light_with_one_peer(const RbSession* s) {
  return s && (s->episode_flags & kRbEpisodeLight) != 0 && single_seat(rb_remote_mask()) >= 0;
}

void rb_set_wire(const RbWire* wire) { s_wire = wire ? *wire : kDefaultWire; }
const RbWire* rb_wire() { return &s_wire; }

bool rb_peers_announce(uint32_t bit) {
  const uint32_t mask = rb_remote_mask();
  if (!mask || !s_wire.peer_features) return false;
  for (int seat = 0; seat < 8; ++seat)
    if ((mask >> seat & 1u) && !(s_wire.peer_features(seat) & bit)) return false;
  return true;
}
void rb_set_clock(uint64_t (*now_ms)()) { s_clock = now_ms; }
uint64_t rb_now_ms() { return s_clock ? s_clock() : mono_ms(); }
uint32_t rb_fork_cap() { return g_rb.fork_cap; }
bool rb_in_cooldown() { return g_rb.cooldown_active && session_tick() < g_rb.cooldown_until; }

void rb_cooldown(uint32_t ticks, const char* why) {
  if (ticks == 0) {
    g_rb.cooldown_until = 0;
    g_rb.cooldown_active = false;
    rb_line("rb rewind cooldown cleared (%s)", why);
    return;
  }
  const uint32_t until = session_tick() + ticks;
  if (until > g_rb.cooldown_until) g_rb.cooldown_until = until;
  g_rb.cooldown_active = true;
  rb_line("rb rewind cooldown until sim=%u (%s)", g_rb.cooldown_until, why);
}

// ---- protocol -------------------------------------------------------------------------------------

void rb_episode_scratch_reset() {
  const uint32_t mask = remote_mask();
  const uint32_t epoch = es() ? es()->epoch : 0;
  seat_table_init(&g_rb.base_table, mask, epoch);
  seat_table_init(&g_rb.post_table, mask, epoch);
  g_rb.post_core = g_rb.post_av = g_rb.post_tip = 0;
  g_rb.post_sent = g_rb.post_all = false;
  g_rb.post_sent_ms = 0;
  g_rb.peer_post_core = g_rb.peer_post_av = 0;
  g_rb.begin_rexmit_ms = g_rb.seal_export_ms = g_rb.seal_clock_ms = 0;
  g_rb.base_core = g_rb.base_av = g_rb.base_ext = 0;
  g_rb.base_ready = g_rb.ready_sent = g_rb.peer_base_all = g_rb.peer_ready_all = false;
  g_rb.base_check_late = false;
  g_rb.base_sent_ms = g_rb.base_first_ms = 0;
  g_rb.peer_core = g_rb.peer_av = g_rb.peer_ext = 0;
  for (RbBaselineStash& b : g_rb.base_last) b = RbBaselineStash{};
  g_rb.seal_export_logged = g_rb.begin_rexmit_logged = g_rb.seal_rexmit_logged = false;
  g_rb.base_wait_logged = g_rb.ready_ack_logged = g_rb.base_rexmit_logged = false;
  g_rb.seal_wait_logged = g_rb.ready_timeout_logged = g_rb.verify_wait_logged = false;
  g_rb.media_kf_mode = g_rb.media_kf_installed = g_rb.media_kf_probe_sent = g_rb.media_kf_sending = false;
  for (RbHostState::EarlyPost& e : g_rb.early_post) e.valid = false;
}

void rb_seal_export() {
  RbSession* s = es();
  if (!s || !tvo_engine_window_open(s)) return;
  const int seat = local_seat();
  InputRecord rows[24];
  uint32_t first = 0, total = 0, valid = 0;
  // The episode's first export goes out three times: a peer waits for these rows before it loads,
  // and a lost copy would cost it the resend gap.
  const int copies = g_rb.seal_export_logged ? 1 : 3;
  for (;;) {
    uint32_t n = 0;
    if (!tvo_engine_copy_rows(s, seat, first, 24, rows, &n) || n == 0) break;
    for (int i = 0; i < copies; ++i)
      s_wire.send_seal_rows(s->epoch, s->window_base, s->target_tick, uint8_t(seat), first, rows, int(n));
    for (uint32_t i = 0; i < n; ++i) valid += rows[i].present ? 1 : 0;
    total += n;
    first += n;
    if (n < 24) break;
  }
  g_rb.seal_export_ms = rb_now_ms();
  if (!g_rb.seal_export_logged) {
    g_rb.seal_export_logged = true;
    rb_line("rb seal export slot=%d rows=%u valid=%u span=%u", seat, total, valid, tvo_engine_window_length(s));
  }
}

void rb_begin_rexmit() {
  RbSession* s = es();
  if (!s || s->following || (s->phase != kRbSealing && s->phase != kRbBaseline) || g_rb.peer_base_all) return;
  const uint64_t now = rb_now_ms();
  if (g_rb.begin_rexmit_ms == 0) {
    g_rb.begin_rexmit_ms = now ? now : 1;
  } else {
    if (now < g_rb.begin_rexmit_ms || now - g_rb.begin_rexmit_ms < 40) return;
    g_rb.begin_rexmit_ms = now;
    if (!g_rb.begin_rexmit_logged) {
      g_rb.begin_rexmit_logged = true;
      rb_line("rb BEGIN rexmit epoch=%u load=%u target=%u", s->epoch, s->load_tick, s->target_tick);
    }
  }
  const bool resend = g_rb.begin_rexmit_logged;
  sync_send(s->epoch, s->mismatch_tick, s->load_tick, s->target_tick, uint8_t(s->edge_seat < 0 ? 0 : s->edge_seat),
            kRbBegin, uint8_t(s->episode_flags & kRbFlagLight), 1);
  // The peer joins a load it has confirmed: this machine's digests of the ticks up to it went out
  // once each, as it played them, and live play stopped at the BEGIN, so no later report repairs a
  // lost one (the peer's confirmation stops at the hole, the mispredicted ticks after it differ).
  // The last few go again with each resent BEGIN (the peer takes a report it has once).
  if (!resend || !net() || !tracker()) return;
  const uint32_t load = s->load_tick;
  for (uint32_t t = load > kRbSnapDenseDefault ? load - kRbSnapDenseDefault : 0; t <= load; ++t) {
    uint32_t digest = 0;
    if (digest_tracker_local(tracker(), t, &digest)) knet_send_digest_report(net(), t, digest);
  }
}

bool rb_rows_ready(uint32_t tick) {
  RbSession* s = es();
  if (!s || !tvo_engine_in_window(s, tick)) return true;
  for (int seat = 0; seat < seat_count(); ++seat) {
    if (seat != local_seat() && !remote_seat(seat)) continue;
    if (!tvo_engine_row_sealed(s, seat, tick)) return false;
  }
  return true;
}

int rb_seat_input_word(int seat, uint32_t tick) {
  KnetInputRecord rec{};
  const uint32_t w = rb_wire_tick_for(tick);
  bool got = false;
  if (seat == local_seat()) got = net() && knet_session_input(net(), seat, w, &rec) > 0;
  else got = s_wire.remote_input && s_wire.remote_input(seat, w, &rec);
  if (!got || !rec.valid || rec.len < 2) return -1;
  return int(uint16_t(rec.data[0] | rec.data[1] << 8));
}

bool rb_held_input_changed(uint32_t through) {
  const uint32_t span = tvo_engine_max_span(es());
  if (through == 0 || span == 0) return false;
  const RbBinding& b = g_rb.binding;
  const InputStore* store = g_rb.attached && b.input_store_cell ? *b.input_store_cell : nullptr;
  for (int seat = 0; seat < seat_count(); ++seat) {
    if (seat == local_seat()) continue;
    int ref = -1;
    InputRecord r{};
    if (store && input_store_get(store, seat, through, &r) && r.present) ref = r.buttons;
    else ref = rb_seat_input_word(seat, through);
    if (ref < 0) continue;
    for (uint32_t t = through + 1; t <= through + span; ++t) {
      const int w = rb_seat_input_word(seat, t);
      if (w < 0) break;
      if (w != ref) return true;
    }
  }
  return false;
}

void rb_audit(uint32_t tick, const char* label) {
  RbSession* s = es();
  uint32_t dig = 0;
  const bool arm = label && !std::strcmp(label, "arm");
  if (arm && g_rb.fin_valid && g_rb.fin_tick + 1 == tick) {
    dig = g_rb.fin_core;
  } else {
    CpuContext copy{};
    if (CpuContext* ctx = rb_bound_cpu()) {
      copy = *ctx;
      if (!rb_resume_pc_ok(copy.pc, false)) copy.pc = rb_sticky_pc();
    }
    dig = rb_digest(&copy);
    if (!arm) {
      g_rb.fin_valid = true;
      g_rb.fin_tick = tick;
      g_rb.fin_core = dig;
    }
  }
  char rows[8 * 24 + 1] = "";
  size_t at = 0;
  for (int seat = 0; seat < seat_count() && at < sizeof rows; ++seat) {
    InputRecord r{};
    int n = 0;
    if (s && tvo_engine_row(s, seat, tick, &r))
      n = std::snprintf(rows + at, sizeof rows - at, " s%d=%04x%s:t%u:%02x%02x%02x%02x", seat, r.buttons,
                        r.pad_mode ? "A" : "", r.pad_mode, uint8_t(r.axis0), uint8_t(r.axis1), r.axis2, r.axis3);
    else
      n = std::snprintf(rows + at, sizeof rows - at, " s%d=----", seat);
    if (n < 0) break;
    at += size_t(n);
  }
  rb_line("rb audit %s sim=%u dig=%08x core=%08x av=00000000 cd=00000000 cyc=%llu%s", label ? label : "?", tick, dig, dig,
       static_cast<unsigned long long>(sched_now()), rows);
}

void rb_arm(uint32_t tick) {
  RbSession* s = es();
  if (!s) return;
  g_rb.armed = true;
  g_rb.resume_ms = rb_now_ms();
  rb_line("rb arm sim=%u (target=%u)", tick, s->target_tick);
  rb_arm_inputs(tick);
  rb_audit(tick, "arm");
}

namespace rb_episode_detail {

// The peers' post values: the ones that differ from the local post when any does.
void post_consensus() {
  uint32_t peer[4] = {};
  const uint32_t local[4] = {g_rb.post_core, g_rb.post_av, 0, 0};
  seat_table_consensus(&g_rb.post_table, g_rb.post_sent ? local : nullptr, peer, nullptr);
  g_rb.peer_post_core = peer[0];
  g_rb.peer_post_av = peer[1];
}

// The peers' posts of this tip that came before this machine reached it.
void take_early_posts(uint32_t epoch, uint32_t tip) {
  for (int seat = 0; seat < 8; ++seat) {
    RbHostState::EarlyPost& e = g_rb.early_post[seat];
    if (!e.valid || e.epoch != epoch || e.tip != tip) continue;
    e.valid = false;
    if (g_rb.post_table.epoch != epoch) seat_table_init(&g_rb.post_table, remote_mask(), epoch);
    const uint32_t rec[4] = {e.core, e.av, 0, 0};
    seat_table_put(&g_rb.post_table, seat, epoch, rec, e.flag != 0);
    rb_line("rb post early seat=%d tip=%u dig_m=%08x taken", seat, tip, e.core);
  }
}

// Every post is in: equal tips go on to the ownership decision, a difference is a divergence.
void post_compare() {
  char why[96];
  if (g_rb.peer_post_core != g_rb.post_core) {
    std::snprintf(why, sizeof why, "post core diverge local=%08x peer=%08x", g_rb.post_core, g_rb.peer_post_core);
    rb_diverge(why);
  } else if (g_rb.peer_post_av != g_rb.post_av) {
    std::snprintf(why, sizeof why, "post av diverge local=%08x peer=%08x", g_rb.post_av, g_rb.peer_post_av);
    rb_diverge(why);
  } else {
    rb_ownership_final(es()->target_tick);
  }
}

}  // namespace rb_episode_detail

uint32_t rb_post_first_gap_ms(uint32_t post_rtt_ms) {
  return post_rtt_ms < 16 ? (post_rtt_ms ? 16 : 32) : post_rtt_ms > 125 ? 125 : post_rtt_ms;
}

uint32_t rb_post_next_gap_ms(uint32_t gap_ms) { return gap_ms >= 125 ? 250 : gap_ms * 2; }

uint32_t rb_other_tip_limit_ms(uint32_t post_rtt_ms) {
  const uint64_t four = uint64_t(post_rtt_ms) * 4;
  return four < 300 ? 300 : four > 3999 ? 3999 : uint32_t(four);
}

void rb_post_send(uint32_t tip) {
  RbSession* s = es();
  if (!s) return;
  if (rb_bound_cpu() && !rb_pin_from_cpu(tip)) rb_line("rb verify tip pin FAILED tip=%u", tip);
  tip_digests(&g_rb.post_core, &g_rb.post_av);
  g_rb.post_tip = tip;
  rb_line("rb post parts core=%08x aux=%08x (wire dig_m=%08x) dig=%08x", g_rb.post_core, rb_digest_aux(), g_rb.post_core,
       g_rb.post_core);
  tvo_engine_enter_verify(s);
  g_rb.post_sent = true;
  g_rb.post_sent_ms = rb_now_ms();
  g_rb.post_resend_ms = g_rb.post_sent_ms ? g_rb.post_sent_ms : 1;
  g_rb.post_resend_gap_ms = rb_post_first_gap_ms(g_rb.post_rtt_ms);
  g_rb.other_tip_post_ms = 0;
  // Three copies: the peer's verify waits for this post, and a resend comes a round trip later at
  // best. The peer's post table takes a seat's post once.
  for (int i = 0; i < 3; ++i) s_wire.send_post(s->epoch, tip, g_rb.post_core, g_rb.post_av, 1);
  take_early_posts(s->epoch, tip);
  const bool all = seat_table_all_received(&g_rb.post_table) && g_rb.post_table.epoch == s->epoch;
  rb_line("rb post sent tip=%u dig_m=%08x av=%08x cd=%08x (peer_ok=%d)", tip, g_rb.post_core, g_rb.post_av,
       rb_digest_cd(), all ? 1 : 0);
  if (!all) return;
  g_rb.post_all = true;
  post_consensus();
  post_compare();
}

void rb_resolved_raise(uint32_t tick) {
  if (tick == 0) return;
  tvo_engine_raise_frontier(es(), tick);
  if (net() || s_wire.send_resolved != d_resolved)
    for (int i = 0; i < 3; ++i) s_wire.send_resolved(tick);
  if (tick > g_rb.resolved_sent_tick && tick > g_rb.peer_resolved) {
    g_rb.resolved_stall_forced = false;
    g_rb.resolved_stall_since_ms = 0;
  }
  g_rb.resolved_sent_tick = tick;
  g_rb.resolved_sent_ms = rb_now_ms();
}

namespace rb_episode_detail {

void commit(bool keep_pin) {
  RbSession* s = es();
  if (!s) return;
  uint32_t through = s->target_tick;
  if (g_rb.deferred_ext_tick && g_rb.deferred_ext_tick < through) {
    rb_line("rb tip-hold commit clamp %u\xE2\x86\x92%u (deferred extension dropped)", through, g_rb.deferred_ext_tick);
    through = g_rb.deferred_ext_tick;
  }
  g_rb.agreed_tick = g_rb.agreed_low = through;
  g_rb.agreed_valid = true;
  if (tracker()) digest_tracker_reset_to(tracker(), through);
  rb_resolved_raise(through);
  rb_line("rb episode commit through=%u (tip-hold)", through);
  g_rb.last_commit_epoch = s->epoch;
  if (g_rb.begin_stash.valid && g_rb.begin_stash.epoch == s->epoch) g_rb.begin_stash.valid = false;
  if (through) sync_send(s->epoch, 0, through, 0, 0, kRbCommit, 0, 3);
  tvo_engine_raise_frontier(s, through);
  tvo_engine_reset(s);
  g_rb.deferred_ext_tick = 0;
  g_rb.deferred_ext = false;
  g_rb.deferred_first_bad = 0;
  g_rb.rereplay_active = false;
  g_rb.rereplay_floor = 0;
  g_rb.armed = g_rb.local_applied = g_rb.verify_deferred = g_rb.base_agreed = false;
  rb_episode_scratch_reset();
  if (!keep_pin) {
    rb_pin_release();
  }
  ++g_rb.commit_count;
  g_rb.tip_hold_since_ms = g_rb.settle_wait_ms = 0;
  g_rb.tip_hold_pending = false;
  g_rb.tip_hold_until = g_rb.coalesce_n = 0;
  g_rb.rereplay_from = 0;
  g_rb.peer_ahead_light = false;
  g_rb.cooldown_streak = 0;
  g_rb.fork_storm_tick = g_rb.fork_storm_count = g_rb.resim_storm_tick = g_rb.resim_storm_count = 0;
  g_rb.fork_cap = g_rb.nack_floor = 0;
  const uint64_t now = rb_now_ms();
  g_rb.commit_ms = now ? now : 1;
  rb_arm_cushion();
  // Live play resumes at the session tick: every tick up to it plus the delay has a local input.
  if (net()) knet_session_fill_local(net(), session_tick());
}

}  // namespace rb_episode_detail

void rb_commit() { commit(false); }
void rb_commit_keep_pin() { commit(true); }

void rb_commit_tip_hold() {
  if (phase() == kRbTipHold) rb_commit();
}

void rb_episode_abort(const char* reason) {
  RbSession* s = es();
  const bool was_open = open();
  rb_line("rb episode ABORT \xE2\x80\x94 %s", reason ? reason : "?");
  if (was_open) epoch_bury(s->epoch);
  if (was_open && !g_rb.answering_peer_abort) {
    sync_send(s->epoch, g_rb.abort_class, g_rb.abort_realign_tick, 0, 0, kRbAbort, 0, 3);
    // A post of this episode still in flight (its copies come together) is answered only a resend
    // gap after these ABORTs: an answer carries no realign tick, and overtaking them on the link
    // it would take their place at the peer, which acts on one ABORT an episode.
    const uint64_t now = rb_now_ms();
    g_rb.dead_post_answer_ms = now ? now : 1;
  }
  g_rb.abort_class = 1;
  g_rb.abort_realign_tick = 0;
  rb_arm_cushion();
  if (was_open && g_rb.local_applied && !g_rb.realign_load) {
    g_rb.abandoned_valid = true;
    g_rb.abandoned_tick = s->load_tick;
  }
  if (!g_rb.realign_load) g_rb.load_pending = false;
  g_rb.resume_pending = g_rb.verify_deferred = g_rb.local_applied = g_rb.armed = g_rb.base_agreed = false;
  g_rb.rereplay_active = false;
  g_rb.rereplay_floor = 0;
  g_rb.deferred_ext_tick = 0;
  g_rb.deferred_ext = false;
  g_rb.deferred_first_bad = 0;
  g_rb.skip_snap_pin = false;
  g_rb.tip_hold_since_ms = g_rb.settle_wait_ms = 0;
  g_rb.tip_hold_pending = false;
  g_rb.tip_hold_until = g_rb.coalesce_n = g_rb.rereplay_from = 0;
  g_rb.peer_ahead_light = false;
  restore_resume_clear();
  rb_episode_scratch_reset();
  if (was_open) {
    tvo_engine_set_phase(s, kRbAborted);
    tvo_engine_reset(s);
  }
}
