// Rollback episodes: begin and follow, seal rows, baselines, replay start, posts, commit and
// abort; the load-tick choice and realignment; the reaction to a divergence.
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

}  // namespace

void rb_line(const char* fmt, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  std::fprintf(stderr, "corvael: %s\n", buf);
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

const RbWire kDefaultWire = {d_sync, d_rows, d_base, d_post, d_resolved, d_tip, d_input, d_live};

uint64_t mono_ms() {
  using namespace std::chrono;
  return uint64_t(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}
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

void rb_set_wire(const RbWire* wire) { s_wire = wire ? *wire : kDefaultWire; }
const RbWire* rb_wire() { return &s_wire; }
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
  g_rb.base_sent_ms = g_rb.base_first_ms = 0;
  g_rb.peer_core = g_rb.peer_av = g_rb.peer_ext = 0;
  for (RbBaselineStash& b : g_rb.base_last) b = RbBaselineStash{};
  g_rb.seal_export_logged = g_rb.begin_rexmit_logged = g_rb.seal_rexmit_logged = false;
  g_rb.base_wait_logged = g_rb.ready_ack_logged = g_rb.base_rexmit_logged = false;
  g_rb.seal_wait_logged = g_rb.ready_timeout_logged = g_rb.verify_wait_logged = false;
  g_rb.media_kf_mode = g_rb.media_kf_installed = g_rb.media_kf_probe_sent = g_rb.media_kf_sending = false;
}

void rb_seal_export() {
  RbSession* s = es();
  if (!s || !tvo_engine_window_open(s)) return;
  const int seat = local_seat();
  InputRecord rows[24];
  uint32_t first = 0, total = 0, valid = 0;
  for (;;) {
    uint32_t n = 0;
    if (!tvo_engine_copy_rows(s, seat, first, 24, rows, &n) || n == 0) break;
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
  sync_send(s->epoch, s->mismatch_tick, s->load_tick, s->target_tick, uint8_t(s->edge_seat < 0 ? 0 : s->edge_seat),
            kRbBegin, uint8_t(s->episode_flags & kRbFlagLight), 1);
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
  s_wire.send_post(s->epoch, tip, g_rb.post_core, g_rb.post_av, 1);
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
    std::free(g_rb.pin_blob);
    g_rb.pin_blob = nullptr;
    g_rb.pin_valid = false;
    g_rb.pin_size = 0;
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
  if (was_open && !g_rb.answering_peer_abort)
    sync_send(s->epoch, g_rb.abort_class, g_rb.abort_realign_tick, 0, 0, kRbAbort, 0, 3);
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

// A later misprediction while the episode holds at its tip: the span grows to it and the ticks
// played with the wrong input are replayed again once the hold ends; one that changes nothing
// already played only keeps the hold open longer.
int tip_hold_extend(RbSession* s, uint32_t mismatch, int seat) {
  if (rb_fmv_lockstep_holds()) {
    rb_line("rb tip-extend REFUSED mismatch=%u \xE2\x80\x94 FMV lockstep (tip-hold commit)", mismatch);
    rb_commit();
    return 1;
  }
  if (mismatch < s->load_tick || (seat >= 0 && s->edge_seat >= 0 && seat != s->edge_seat)) return 0;
  const uint32_t live = session_tick();
  const uint32_t old = s->target_tick;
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
