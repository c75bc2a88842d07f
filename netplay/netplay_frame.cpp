// The delay-sync frame: the gate every machine passes before a frame runs (inputs of every seat
// gathered, starvation held and cleared), the step after it (the session tick advances), the
// catch-up budget of a machine that fell behind, own-view shedding, and the match queries.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cdrom/cdrom_drive.h"
#include "clock/mdec.h"
#include "clock/sched.h"
#include "clock/timers.h"
#include "config/env_table.h"
#include "core/bus.h"
#include "core/cpu_context.h"
#include "core/hash.h"
#include "gpu/gpu_state.h"
#include "net/knet_session.h"
#include "savestate/slots.h"
#include "netplay/netplay_delay_meter.h"
#include "netplay/netplay_match.h"
#include "netplay/netplay_match_internal.h"
#include "netplay/netplay_status.h"
#include "netplay/netplay_trace.h"
#include "netplay/rb_digest.h"
#include "netplay/rb_episode.h"
#include "netplay/rb_promote.h"
#include "netplay/rb_host.h"
#include "netplay/tvo/digest_tracker.h"
#include "netplay/tvo/rb_session.h"
#include "spu_sio/pad.h"
#include "spu_sio/spu.h"

namespace {

bool started() { return g_match.started && g_match.session; }
bool running() { return started() && knet_session_running(g_match.session); }

// A starvation number: the whole string a decimal 0..64, else the default.
int starvation_number(EnvVar var, int fallback) {
  const char* v = env_raw(var);
  if (!v || !*v) return fallback;
  int n = 0;
  for (const char* p = v; *p; ++p) {
    if (*p < '0' || *p > '9') return fallback;
    n = n * 10 + (*p - '0');
    if (n > 64) return fallback;
  }
  return n;
}

// PSX_NET_TEST_TRACE=1: every 64th tick the RAM, VRAM and sound RAM checksums.
void test_trace(uint32_t tick) {
  static int on = -1;
  if (on < 0) {
    on = env_flag(EnvVar::PSX_NET_TEST_TRACE) ? 1 : 0;
  }
  if (!on || (tick & 63) != 0) return;
  const uint32_t ram = crc32_buffer(g_mem.ram, g_mem.ram_size);
  const uint16_t* vram = get_vram_shadow();
  const uint32_t v = vram ? crc32_buffer(vram, 1024u * 512u * 2u) : 0;
  const uint8_t* spu = spu_get_ram();
  const uint32_t s = spu ? crc32_buffer(spu, spu_ram_size()) : 0;
  std::printf("corvael: netplay test sim=%u ram=%08x vram=%08x spu=%08x\n", tick, ram, v, s);
  if ((tick & 511) == 0) {
    char delay[192];
    netplay_delay_meter_text(delay, sizeof delay);
    std::printf("corvael: netplay %s (sim=%u)\n", delay, tick);
    netplay_stall_meter_text(delay, sizeof delay);
    std::printf("corvael: netplay %s (sim=%u)\n", delay, tick);
  }
  std::fflush(stdout);
}

// PSX_RB_CD_BISECT: inside its window, one line a tick with the CD controller's, the clock's and
// the MDEC's state, for comparing the machines' lines by cycle.
void cd_bisect_crumb(uint32_t tick) {
  if (!netplay_cd_bisect_window(tick) || !g_match_cpu) return;
  const CdromDrive& d = g_cdrom;
  const uint64_t now = sched_now();
  const auto until = [now](uint64_t due) { return due > now ? static_cast<long long>(due - now) : 0ll; };
  CpuContext copy;
  rb_ctx_copy_zero_pc(&copy, g_match_cpu);
  RbDigestParts p;
  rb_digest_parts(&copy, &p);
  MdecDebugState m{};
  mdec_fill_debug_state(&m);
  const int64_t age = mdec_cycles_since_use();
  std::fprintf(stderr,
               "corvael: rb cd-bisect sim=%u cyc=%llu csv=%u pc=%08x i_stat=%08x clk=%08x cd=%08x rd=%d reading=%d "
               "present_d=%lld pend=%d/%lld pend_cmd=%02x div=%d lba=%d rMSF=%02d:%02d:%02d mode=%02x irq_f=%02x "
               "irq_e=%02x sec_av=%d sec_pos=%d mdec_age=%llu mdec_busy=%u in=%u out=%u/%u depth24=%d xa=%d "
               "fmv_pend=%d\n",
               tick, (unsigned long long)now, vblank_get_accumulator(), g_match_cpu->pc, g_irq.i_stat, p.clk,
               rb_digest_cd(), (d.request & 0x80) ? 1 : 0, d.reading, until(d.irq_due), d.second_pending,
               d.second_pending ? until(d.second_due) : 0ll, d.second_pending ? d.second_command : 0, d.speed_divisor,
               d.current_lba, d.pos_minute, d.pos_second, d.pos_frame, d.mode, d.irq_flag, d.irq_enable, d.fifo.size,
               d.fifo.pos, (unsigned long long)(age < 0 ? 0 : age), m.busy, m.input_count, m.output_pos, m.output_size,
               display_is_24bit() ? 1 : 0, d.xa_active, g_rb.fmv_rewind_defer ? 1 : 0);
  std::fflush(stderr);
}

KnetStats stats() {
  KnetStats st{};
  if (g_match.session) knet_session_stats(g_match.session, &st);
  return st;
}

int session_advance(uint32_t tick, void*) { return knet_session_advance(g_match.session, tick); }

// The delay-sync admission with starvation handling.
int delay_sync_admit() {
  return netplay_delay_sync_admission(knet_session_tick(g_match.session), netplay_remote_lead(),
                                      netplay_input_delay(), session_advance, nullptr);
}

// Own view (kept across matches).
bool s_shedding;
uint32_t s_shed_hold_until;
unsigned long long s_shed_checks;

}  // namespace

namespace {

// A machine held for starvation or by the load barrier does not advance, and advancing is what
// repeats its inputs and the input digests of its last ticks; a peer still waiting to confirm one
// of those ticks (its copy was lost, or the peer's own input for it arrived only after the hold
// began) would wait for ever, and this machine for its inputs. Both keep going out, for every tick
// this machine has an input for: up to D ticks past its own (a peer may be that far ahead).
void keep_confirmations(uint32_t T) {
  KnetSession* s = g_match.session;
  if (!s || !knet_session_running(s)) return;
  const uint32_t top = T + knet_session_delay(s);
  for (uint32_t t = T > 16 ? T - 16 : 0; t <= top; ++t) knet_digest_tick(s, t);
  knet_send_inputs(s);
}

}  // namespace

int netplay_delay_sync_admission(uint32_t T, int L, int D, int (*advance)(uint32_t tick, void* user), void* user) {
  const int E = starvation_number(EnvVar::PSX_NET_STARVATION_ENTER_FRAMES, 4);
  const int X = starvation_number(EnvVar::PSX_NET_STARVATION_EXIT_FRAMES, 3);
  const int Dp = D > 0 ? D : 0;
  const int state = g_match.sync_state;
  // A save or load in progress never counts (the load's apply and LOAD-ready states included).
  const bool counting = !((state >= 1 && state <= 10) || T < 60);
  if (!counting) {
    g_match.exit_count = g_match.starving = g_match.enter_count = g_match.just_cleared = 0;
  } else if (g_match.starving) {
    const int lead = starvation_number(EnvVar::PSX_NET_STARVATION_EXIT_HR_LEAD, 0);
    if (L < Dp + lead) {
      g_match.exit_count = 0;
      g_match.stall_reason = "starvation";
      keep_confirmations(T);
      return 0;
    }
    if (++g_match.exit_count < X) {
      g_match.stall_reason = "starvation";
      keep_confirmations(T);
      return 0;
    }
    g_match.starving = g_match.exit_count = g_match.starvation_logged = 0;
    g_match.just_cleared = 1;
  }
  const int r = advance(T, user);
  if (r == KNET_OK) {
    g_match.tip_prepared = 1;
    g_match.enter_count = 0;
    g_match.stall_reason = "";
    if (g_match.just_cleared) {
      g_match.just_cleared = 0;
      g_match.burst_frames = starvation_number(EnvVar::PSX_NET_STARVATION_RECOVERY_BURST, 0);
      if (netplay_starvation_diag()) {
        if (g_match.burst_frames > 0)
          std::fprintf(stderr, "corvael: delay_sync_starvation cleared sim=%u lead=%d D=%d — recovery burst %d\n", T,
                       L, D, g_match.burst_frames);
        else
          std::fprintf(stderr,
                       "corvael: delay_sync_starvation cleared sim=%u lead=%d D=%d — resume 1:1 (rebuild input "
                       "buffer)\n",
                       T, L, D);
      }
    }
    return 1;
  }
  g_match.stall_reason = knet_status_name(r);
  netplay_configure_pads(g_match.seat_count);
  g_match.just_cleared = 0;
  if (!counting) return 0;
  if (++g_match.enter_count < E) return 0;
  g_match.starving = 1;
  g_match.enter_count = 0;
  if (!g_match.starvation_logged) {
    if (netplay_starvation_diag())
      std::fprintf(stderr, "corvael: delay_sync_starvation latched sim=%u lead=%d D=%d (enter=%d)\n", T, L, D, E);
    g_match.starvation_logged = 1;
  }
  return 0;
}

int netplay_catchup_budget(int cap, int L, int D, int burst) {
  if (cap < 1 || cap > 64) return 0;
  const int excess = L - (D > 0 ? D : 0);
  const int b = burst > 0 ? burst : 0;
  const int want = excess > b ? excess : b;
  return want < cap ? (want > 0 ? want : 0) : cap;
}

// ---- frame step, poll, gate ---------------------------------------------------------------------

void netplay_live_digest(uint32_t T) {
  DigestTracker* tracker = netplay_digest_tracker();
  if (!started() || !g_match_cpu || !tracker) return;
  const bool replay = rb_replaying();
  if (rb_tip_hold_active() && !replay) return;
  if (display_is_24bit() && mdec_recently_active(8) && !replay) return;
  CpuContext copy;
  rb_ctx_copy_zero_pc(&copy, g_match_cpu);
  RbDigestParts p;
  rb_digest_parts(&copy, &p);
  NetplayLiveDigest& e = g_match.live_digest_ring[T % 128];
  e = NetplayLiveDigest{T, p.cpu, p.clk, p.tim, p.ram, p.dirty, p.title, 0, 0, 0, 0, 0, 1};
  if (T % 32 == 0) {
    e.av = rb_digest_av();
    e.cd = rb_digest_cd();
    e.spu = rb_digest_spu();
    e.mdec = rb_digest_mdec();
    const uint32_t pair[2] = {e.spu, e.mdec};
    e.aux = ~crc32_buffer(pair, sizeof pair);
    netplay_trace_spu_parts(T);
    std::fprintf(stderr,
                 "corvael: rb live dig %s sim=%u core=%08x cpu=%08x clk=%08x tim=%08x ram=%08x dirty=%08x mod=%08x "
                 "av=%08x cd=%08x spu=%08x mdec=%08x aux=%08x\n",
                 "local", T, p.core, p.cpu, p.clk, p.tim, p.ram, p.dirty, p.title, e.av, e.cd, e.spu, e.mdec, e.aux);
    std::fflush(stderr);
  }
  digest_tracker_add_local(tracker, T, p.core);
  if (T == 0) rb_boot_dig0_set_local(p.core);
  knet_send_digest_report(g_match.session, T, p.core);
  netplay_check_divergence();
}

void netplay_take_digest_reports() {
  DigestTracker* tracker = netplay_digest_tracker();
  if (!started() || !tracker) return;
  uint32_t tick = 0, digest = 0;
  const uint32_t before = digest_tracker_confirmed(tracker);
  // Tick 0 as every other: the boot digest sync reads the peers' tick-0 digest from the tracker,
  // which waits for every seat's.
  while (knet_pop_digest_report(g_match.session, &tick, &digest)) {
    const int sender = knet_session_last_sender(g_match.session);
    if (g_match.rollback && rb_resim_check_skip(tick, digest)) continue;
    digest_tracker_add_peer(tracker, sender, tick, digest);
  }
  const uint32_t after = digest_tracker_confirmed(tracker);
  // A move over more than one tick closed a gap of stale (missing) digests.
  if (tracker->confirmed_valid && after != before && after - before > 1 && after != g_match.heal_resolved) {
    g_match.heal_resolved = after;
    std::fprintf(stderr, "corvael: rb hash_confirm heal stale gap \xE2\x86\x92 resolved=%u\n", after);
    std::fflush(stderr);
  }
  netplay_check_divergence();
}

void netplay_check_divergence() {
  DigestTracker* tracker = netplay_digest_tracker();
  if (!started() || !tracker) return;
  uint32_t m = 0, local = 0, peer = 0;
  if (!digest_tracker_first_mismatch(tracker, &m, &local, &peer)) {
    netplay_fork_reset();
    return;
  }
  if (g_match.rollback && rb_resim_check(m, local, peer)) return;
  if (g_match.rollback) rb_fork_watch(m);
  if (g_match.first_diverge_logged) return;
  g_match.first_diverge_logged = 1;
  const NetplayLiveDigest& e = g_match.live_digest_ring[m % 128];
  if (e.valid && e.tick == m)
    std::fprintf(stderr,
                 "corvael: rb FIRST CORE DIVERGE sim=%u local=%08x peer=%08x | local parts cpu=%08x clk=%08x tim=%08x "
                 "ram=%08x dirty=%08x av=%08x cd=%08x spu=%08x mdec=%08x aux=%08x (compare peer rb live dig at same "
                 "sim)\n",
                 m, local, peer, e.cpu, e.clk, e.tim, e.ram, e.dirty, e.av, e.cd, e.spu, e.mdec, e.aux);
  else
    std::fprintf(stderr,
                 "corvael: rb FIRST CORE DIVERGE sim=%u local=%08x peer=%08x (local parts aged out of ring \xE2\x80\x94 "
                 "see prior rb live dig lines)\n",
                 m, local, peer);
  std::fflush(stderr);
}

namespace {

// A test switch's tick (a whole number in the table's range), else -1.
int64_t test_tick_env(EnvVar var) {
  long long n = -1;
  return env_int(var, &n) ? n : -1;
}

// PSX_NET_TEST_DIVERGE: the tick after which this machine's state is made to differ; -1 none.
int64_t test_diverge_tick() {
  static const int64_t tick = test_tick_env(EnvVar::PSX_NET_TEST_DIVERGE);
  return tick;
}

// PSX_NET_TEST_REALIGN: once this machine has played that tick live, it realigns (as after an
// aborted episode) to the tick it would realign to then (without an agreed one, the tick an
// episode opened then would load), and plays the ticks after it again.
void test_realign() {
  static const int64_t at = test_tick_env(EnvVar::PSX_NET_TEST_REALIGN);
  if (at < 0 || g_match.test_realign_done || !g_match.live_top_valid || g_match.live_top < uint64_t(at)) return;
  if (rb_episode_open() || rb_tip_hold_active() || rb_snap_busy()) return;
  uint32_t tick = 0;
  // A tick a few behind the top, so that the ticks played again are seen.
  if ((!rb_realign_choose(&tick) && !choose_load(g_match.live_top - 4, &tick)) || tick + 4 > g_match.live_top) return;
  g_match.test_realign_done = 1;
  std::fprintf(stderr, "corvael: rb test realign at sim=%u to tick=%u\n", g_match.live_top, tick);
  std::fflush(stderr);
  rb_realign_queue(tick, "test realign");
}

// A whole decimal number after any blanks, -1 (and *end null) when there is none.
long long whole_number(const char* s, char** end) {
  while (*s == ' ' || *s == '\t') ++s;
  if (!std::isdigit((unsigned char)*s)) return -1;
  return std::strtoll(s, end, 10);
}

// PSX_NET_TEST_SAVE / PSX_NET_TEST_LOAD = "tick:slot[,tick:slot...]": the host asks for that save
// or load when its session tick reaches the tick (a test switch, like the hotkeys).
// Each asks once, at the first tick played live at or past its own: the tick itself may be one
// that was only re-run, or played again after a rollback. A pair that does not read ends the
// list, named once.
void test_barrier(EnvVar var, uint32_t T, int (*request)(int), uint32_t* asked) {
  const char* v = env_raw(var);
  if (!v || !*v || !netplay_is_host()) return;
  int i = 0;
  for (const char* p = v; *p && i < 32; ++i) {
    char* end = nullptr;
    const long long tick = whole_number(p, &end);
    const long long slot = tick >= 0 && *end == ':' ? whole_number(end + 1, &end) : -1;
    if (slot < 0 || (*end && *end != ',')) {
      env_value_ignored(env_entry(var).name, v,
                        "tick:slot pairs of whole numbers separated by commas (those before the first that does not "
                        "read are kept)");
      return;
    }
    if (uint64_t(T) >= uint64_t(tick) && !(*asked >> i & 1)) {
      *asked |= 1u << i;
      request(int(slot));
    }
    if (!*end) return;
    p = end + 1;
  }
}

void test_diverge(uint32_t T) {
  const int64_t at = test_diverge_tick();
  if (at < 0 || g_match.test_diverge_done || T < uint64_t(at) || !g_mem.ram) return;
  if (g_mem.ram_size < kNetplayTestDivergeWord + 4) return;
  g_match.test_diverge_done = 1;
  g_mem.ram[kNetplayTestDivergeWord] ^= 0x01;
  std::fprintf(stderr, "corvael: rb test diverge sim=%u (ram word 0x%06x flipped)\n", T, kNetplayTestDivergeWord);
  std::fflush(stderr);
}

// PSX_RB_DET_SELFTEST=N: the host opens an episode 16 ticks back every N ticks.
int det_selftest_interval() {
  static int n = -1;
  if (n < 0) {
    const char* v = env_raw(EnvVar::PSX_RB_DET_SELFTEST);
    const long k = v && *v ? std::strtol(v, nullptr, 10) : 0;
    n = k > 0 && k < 1000000 ? int(k) : 0;
  }
  return n;
}

void det_selftest(uint32_t T) {
  const int n = det_selftest_interval();
  if (n <= 0 || !netplay_is_host() || T <= 63 || T - g_match.det_last_forced < uint32_t(n)) return;
  if (rb_episode_open() || rb_tip_hold_active() || rb_snap_busy()) return;
  g_match.det_last_forced = T;
  std::fprintf(stderr, "corvael: rb det-selftest rewind mismatch=%u\n", T - 16);
  std::fflush(stderr);
  rb_begin(T - 16, g_match.seat_count >= 2 ? 1 : 0);
}

void finish_step() {
  ++g_match.frames_finished;
  g_match.tip_prepared = 0;
  g_match.stage_latched = 0;
}

}  // namespace

void netplay_step_frame() {
  netplay_step_frame_start();
  netplay_step_frame_finish();
}

void netplay_step_frame_start() {
  g_match.tick_work_owed = 0;
  if (!started()) return;
  netplay_diag_write();
  if (g_match.rollback && rb_replaying()) {
    const uint32_t T = knet_session_tick(g_match.session);
    // One RAM digest serves the tick's digest, its audit and, at the tip, the post.
    rb_digest_memo_begin();
    knet_session_pump(g_match.session);
    if (running() && rb_wire_promote() > 0) g_match.tip_prepared = 0;
    netplay_produce_tip_input(T);
    test_trace(T);  // a re-run tick prints again: its last line is the one played with real inputs
    netplay_live_digest(T);
    cd_bisect_crumb(T);
    netplay_take_digest_reports();
    rb_episode_step();
    finish_frame();
    rb_digest_memo_end();
    finish_step();
    return;
  }
  if (!g_match.tip_prepared) return;
  const uint32_t T = knet_session_tick(g_match.session);
  g_match.tick_replayed = g_match.rollback && g_match.live_top_valid && int32_t(T - g_match.live_top) <= 0;
  if (!g_match.live_top_valid || int32_t(T - g_match.live_top) > 0) {
    g_match.live_top = T;
    g_match.live_top_valid = 1;
  }
  test_trace(T);
  test_barrier(EnvVar::PSX_NET_TEST_SAVE, T, netplay_save_slot, &g_match.test_saves_asked);
  test_barrier(EnvVar::PSX_NET_TEST_LOAD, T, netplay_load_slot, &g_match.test_loads_asked);
  g_match.tick_work_owed = 1;
}

void netplay_step_frame_finish() {
  if (!g_match.tick_work_owed) return;
  g_match.tick_work_owed = 0;
  if (!started()) return;
  const uint32_t T = knet_session_tick(g_match.session);
  if (g_match.rollback) {
    netplay_live_digest(T);
    cd_bisect_crumb(T);
    if (rb_tip_hold_active() && running() && rb_wire_promote() > 0) g_match.tip_prepared = 0;
    savestate_get_ids(&g_match.rb_bios_id, &g_match.rb_entry);
    rb_episode_step();
    rb_snap_schedule(T);
    det_selftest(T);
    // The snapshot is taken here when this safe point names the guest's next PC, else at the next
    // safe point that does (before the next tick).
    if (g_match_cpu) rb_snap_save_at(g_match_cpu, rb_true_next_pc());
    netplay_take_digest_reports();
  }
  test_diverge(T);
  knet_session_tick_next(g_match.session);
  rb_delay_commit();
  finish_step();
}

void netplay_sync_step() {
  if (!started()) return;
  knet_session_poll(g_match.session);
  if (g_match.rollback) {
    netplay_take_digest_reports();
    if (running() && rb_wire_promote() > 0) g_match.tip_prepared = 0;
    rb_episode_step();  // it offers each RB_SYNC entry to the content agreement first
    // Before a frame is admitted: the realign's load comes first, and no step to the next tick
    // follows it.
    test_realign();
  }
  netplay_content_step(!g_match.rollback);
  if (netplay_content_state() <= 0) return;
  KnetSession* s = g_match.session;
  // A round the host announced, then a finished transfer.
  uint8_t op = 0, slot = 0, arg = 0;
  uint32_t size = 0, hash = 0;
  if (!savestate_request_pending()) netplay_stage_save_at_target();
  if (!g_match.is_host && knet_xfer_pending_request(s, &op, &size, &hash, &slot) == 1 &&
      !netplay_card_probe_answer(op, size))
    netplay_barrier_round(op, slot, size, hash);
  const uint8_t* data = nullptr;
  int from = -1;
  if (knet_xfer_take_slot(s, &op, &arg, &data, &size, &from) == 1) {
    // The session names this machine's own finished transfer by the own slot; the takers by 8.
    if (from == g_match.local_slot) from = 8;
    if (!netplay_card_take(op, from, data, size)) netplay_barrier_take(op, from, data, size);
    knet_xfer_release_taken(s, 0);
  }
  netplay_barrier_host_step();
  netplay_load_hold_step();
  netplay_card_step();
}

void netplay_poll_impl() {
  if (!started()) return;
  netplay_diag_write();
  if (g_match.rollback && rb_replaying()) {
    // A replay runs unpaced: only the network is kept moving, the guest state is untouched.
    knet_session_pump(g_match.session);
    netplay_take_digest_reports();
    rb_replay_stall_watch();
    return;
  }
  netplay_sync_step();
}

int netplay_barrier_step() {
  if (!started()) return 1;
  netplay_sync_step();
  if (!knet_session_running(g_match.session)) {
    netplay_diag_write();
    const int h = g_match.seat_count;
    pad_reset_ports(h < 2 ? 2 : h > 4 ? 4 : h);
    netplay_clear_starvation();
    g_match.stall_reason = "link";
    return 0;
  }
  if (const int content = netplay_content_state(); content <= 0) {
    g_match.stall_reason = content < 0 ? "content_mismatch" : "content_agreement";
    return 0;
  }
  if (!g_match.initial_sync_done) return 0;
  // A save is staged at its target tick; a load holds the frames from its apply until every
  // machine confirmed it.
  if (g_match.sync_state == 4) netplay_stage_save_at_target();
  if (g_match.sync_state == 9 && !savestate_request_pending()) {
    g_match.stall_reason = "load_barrier";
    keep_confirmations(knet_session_tick(g_match.session));
    return 0;
  }
  if (g_match.sync_state == 10) {
    // In a rollback match the first tick after the load waits for every peer's real input: its
    // snapshot is the one every machine may go back to.
    if (!g_match.load_synced || !g_match.load_ready_acked ||
        (g_match.rollback && !netplay_remote_inputs_real_through(knet_session_tick(g_match.session)))) {
      g_match.stall_reason = "load_barrier";
      keep_confirmations(knet_session_tick(g_match.session));
      return 0;
    }
    g_match.sync_state = 0;
    g_match.load_applied = g_match.load_ready_acked = g_match.load_synced = 0;
    netplay_load_hold_step();  // the first tick after the load may open an episode
    std::printf("corvael: netplay load slot=%d \xE2\x80\x94 peer ready, resuming lockstep\n", g_match.sync_slot);
    netplay_stall_meter_restart();
    std::fflush(stdout);
  }
  // While rollback work is under way the episode decides which frame runs; a hold at the tip
  // plays on live.
  if (g_match.rollback && ((rb_episode_open() && !rb_tip_hold_active()) || rb_snap_busy())) {
    g_match.tip_prepared = 0;
    if (!try_admit()) return 0;
    netplay_produce_tip_input(knet_session_tick(g_match.session));
    return 1;
  }
  if (g_match.tip_prepared) return 1;
  // A staged load waiting for a hold at the tip to end plays no live tick meanwhile: the machine
  // stays where it staged the load, within the resume tick the host names.
  if (g_match.rollback && g_match.sync_state == 9 && savestate_request_pending() && !rb_state_load_may_apply()) {
    g_match.stall_reason = "load_barrier";
    keep_confirmations(knet_session_tick(g_match.session));
    return 0;
  }
  // The save's tick is not played before its state was written (it waits there for a state every
  // machine agrees on).
  if (g_match.rollback && g_match.sync_state == 4 && !g_match.save_staged &&
      knet_session_tick(g_match.session) >= g_match.save_target) {
    g_match.stall_reason = "save_barrier_rb";
    keep_confirmations(knet_session_tick(g_match.session));
    return 0;
  }
  if (g_match.rollback) {
    const char* why = nullptr;
    if (rb_pre_admit_hold(knet_session_tick(g_match.session), &why)) {
      g_match.stall_reason = why;
      return 0;
    }
    return netplay_prepare_tip();
  }
  return delay_sync_admit();
}

int netplay_sync_busy() { return started() && g_match.sync_state != 0; }

int netplay_take_load_failed() {
  const int f = g_match.load_failed;
  g_match.load_failed = 0;
  return f;
}

// ---- starvation, catch-up, own view -------------------------------------------------------------

bool netplay_starvation_diag() {
  static int on = -1;
  if (on < 0) {
    const char* v = env_raw(EnvVar::PSX_NET_DELAY_SYNC_DIAG);
    if (!v || !*v) v = env_raw(EnvVar::PSX_NET_STARVATION_DIAG);
    on = v && *v && *v != '0' ? 1 : 0;
  }
  return on != 0;
}

int netplay_remote_lead() { return started() ? stats().remote_lead : 0; }

int netplay_input_delay() {
  if (!started()) return 2;
  const int d = knet_session_delay(g_match.session);
  return d ? d : 2;
}

namespace {

// The next live tick is one this machine played already (a realign took the match back).
bool replaying_played_ticks() {
  return g_match.rollback && g_match.live_top_valid && !rb_replaying() &&
         int32_t(knet_session_tick(g_match.session) - g_match.live_top) <= 0;
}

}  // namespace

int netplay_catchup_cap() {
  if (!started()) return 0;
  static int no_catchup = -1;
  if (no_catchup < 0) {
    no_catchup = env_flag(EnvVar::PSX_START_BISECT_NO_CATCHUP) ? 1 : 0;
    if (no_catchup) std::fprintf(stderr, "corvael: start-bisect NO catch-up budget\n");
  }
  if (no_catchup) return 0;
  // Ticks a realign took back run again at once, as a replay's do: the other machines are past them.
  if (replaying_played_ticks()) return 1;
  return netplay_catchup_budget(starvation_number(EnvVar::PSX_NET_CATCHUP_CAP, 0), netplay_remote_lead(),
                                netplay_input_delay(), g_match.burst_frames);
}

void netplay_burst_tick() {
  if (g_match.burst_frames > 0) --g_match.burst_frames;
}

namespace {
int s_local_view_request = 0;
}  // namespace

void netplay_local_view_done() { s_local_view_request = 0; }

int netplay_view_shed() {
  if (!started()) return 0;
  static int on = -1;
  if (on < 0) {
    const char* v = env_raw(EnvVar::PSX_NET_LOCAL_VIEW_SHED);
    on = v && v[0] == '0' ? 0 : 1;
  }
  if (!on) return 0;
  return netplay_view_shed_at(netplay_remote_lead(), netplay_input_delay(), knet_session_tick(g_match.session));
}

int netplay_view_shed_at(int L, int D, uint32_t T) {
  const int excess = L - (D > 0 ? D : 0);
  const auto line = [&](const char* what) {
    std::fprintf(stderr, "corvael: netplay own view %s (sim=%u remote_lead=%d D=%d; %llu checks shed)\n", what, T, L,
                 D, s_shed_checks);
    std::fflush(stderr);
  };
  if (excess >= 4) {
    const bool was = s_shedding;
    s_shedding = true;
    s_shed_hold_until = T + 60;
    if (!was) {
      s_shed_checks = 0;
      line("SHED: this peer is behind, presenting the shared frame");
    }
    ++s_shed_checks;
    return 1;
  }
  if (!s_shedding) return 0;
  if (int32_t(T - s_shed_hold_until) >= 0 && excess <= 1) {
    s_shedding = false;
    line("restored: caught up");
    return 0;
  }
  if (uint32_t(s_shed_hold_until - T) > 120) s_shed_hold_until = T + 60;
  ++s_shed_checks;
  return 1;
}

// ---- queries ------------------------------------------------------------------------------------

int netplay_session_running() { return running() ? 1 : 0; }
int netplay_spectating() { return started() && g_match.spectating; }
int netplay_local_slot() { return started() ? g_match.local_slot : -1; }
int netplay_local_pad_port() {
  if (!started() || g_match.spectating || g_match.local_slot > 4) return -1;
  return netplay_port_of_slot(g_match.local_slot);
}
int netplay_input_player() { return started() ? g_match.input_player : 0; }
uint32_t netplay_tick() { return started() ? knet_session_tick(g_match.session) : 0; }
int netplay_live_tick_owed() { return started() && g_match.tick_work_owed; }
int netplay_is_host() { return started() && g_match.local_slot == 0 && !g_match.spectating; }
int netplay_rollback_active() { return started() && g_match.rollback; }
int netplay_replaying() { return started() && g_match.rollback && rb_replaying(); }
int netplay_rerunning() {
  if (netplay_replaying()) return 1;
  if (!started() || !g_match.rollback || !g_match.live_top_valid) return 0;
  // A live tick owed this frame was played before; a frame without one shows the state before the
  // session's tick, played before when that tick is not past the highest one played.
  if (g_match.tick_work_owed) return g_match.tick_replayed ? 1 : 0;
  return int32_t(knet_session_tick(g_match.session) - g_match.live_top) <= 0 ? 1 : 0;
}
uint32_t netplay_picture_tick() { return netplay_tick() + (netplay_live_tick_owed() ? 1u : 0u); }
uint32_t netplay_remote_mask() { return started() ? g_seat_layout.remote_mask : 0; }
int netplay_seat_count() { return started() ? g_match.seat_count : 0; }

bool netplay_sim_mismatch(uint32_t* tick, uint32_t* local, uint32_t* remote) {
  if (!started()) return false;
  return knet_session_mismatch(g_match.session, tick, local, remote) != 0;
}

bool netplay_peer_silent(uint32_t ms) { return started() && knet_peer_silent(g_match.session, ms) != 0; }

void netplay_wait(int ms) {
  if (started()) knet_session_wait(g_match.session, ms);
}

bool netplay_link_up() { return running(); }

bool netplay_peer_lost(uint32_t timeout_ms) {
  if (!started()) return false;
  if (knet_peer_silent(g_match.session, timeout_ms)) return true;
  // In a match of more seats the others keep talking: one seat that left or fell silent ends it.
  return knet_session_gone_mask(g_match.session, timeout_ms) != 0;
}

bool netplay_peer_said_leave() {
  if (!started()) return false;
  KnetStats st{};
  knet_session_stats(g_match.session, &st);
  return st.peer_left != 0;
}

const char* netplay_stall_reason() { return started() && g_match.stall_reason ? g_match.stall_reason : ""; }

void netplay_first_wait_step() {
  if (!started() || g_match.first_wait_done) return;
  g_match.first_wait_done = 1;
}

void netplay_net_advance(int steps) {
  if (!started()) return;
  for (int i = 0; i < (steps > 0 ? steps : 1); ++i) knet_session_wait(g_match.session, 1);
}
