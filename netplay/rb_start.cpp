// Rollback start and stop, the boot digest sync that holds tick 1 until both machines agree on
// their tick-0 state, and the resume of the guest after a snapshot load.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cdrom/cdrom.h"
#include "clock/mdec.h"
#include "clock/sched.h"
#include "core/cpu_context.h"
#include "core/run_loop.h"
#include "gpu/gpu.h"
#include "gpu/gpu_state.h"
#include "gpu/vram_dirty.h"
#include "net/knet_session.h"
#include "netplay/netplay_delay_meter.h"
#include "netplay/netplay_entry.h"
#include "netplay/netplay_match.h"
#include "netplay/rb_digest.h"
#include "netplay/rb_episode.h"
#include "netplay/rb_promote.h"
#include "netplay/rb_host.h"
#include "netplay/tvo/digest_tracker.h"
#include "netplay/tvo/input_store.h"
#include "netplay/tvo/tvo_knet_link.h"
#include "netplay/tvo/rb_session.h"
#include "netplay/tvo/snapshot_table.h"
#include "savestate/state_image.h"

RbHostState g_rb;
const bool& g_rb_save_pending = g_rb.save_pending;
const bool& g_rb_load_pending = g_rb.load_pending;
const bool& g_rb_realign_load = g_rb.realign_load;
const bool& g_rb_resume_pending = g_rb.resume_pending;

namespace {

int cell_or(const int* cell, int fallback) { return cell ? *cell : fallback; }

// ---- the engine's callbacks -----------------------------------------------------------------

void load_request_cb(void*, uint32_t tick) {
  g_rb.load_tick_req = tick;
  g_rb.load_pending = true;
}
int reserved_cb(void*) { return 0; }
uint32_t state_digest_cb(void*) { return rb_digest(rb_bound_cpu()); }
bool confirmed_through_cb(void*, uint32_t tick) {
  return digest_tracker_confirmed_through(g_rb.binding.digest_tracker, tick);
}
bool confirmed_through_at_cb(const uint32_t* tick) {
  return tick && digest_tracker_confirmed_through(g_rb.binding.digest_tracker, *tick);
}
// The input store reads a seat's inputs from the session's rings while rollback runs: the own
// seat's from the local ring (what was sent), every other seat's from what arrived. Without them an
// episode's window took the own seat's rows for ticks not yet played from the store, which has
// none there, and sealed an invented neutral row that differed from the input the peer received.
bool link_input(KnetSession* s, int seat, uint32_t wire_tick, KnetInputRecord* out) {
  return knet_session_input(s, seat, wire_tick, out) != 0;
}
bool link_remote_input(KnetSession* s, int seat, uint32_t wire_tick, KnetInputRecord* out) {
  return knet_session_remote_input(s, seat, wire_tick, out) != 0;
}
// The scheduler's automatic input delay reads the session's delay, the arrival slack of each
// peer's input and the link statistics, and schedules its changes through the session.
uint8_t link_delay(KnetSession* s) { return knet_session_delay(s); }
int link_set_delay(KnetSession* s, int d) { return knet_session_set_delay(s, d); }
int link_input_slack_ms(KnetSession* s, int seat, uint32_t wire_tick) {
  const int64_t ms = knet_input_slack_ms(s, seat, wire_tick);
  return ms < 0 ? -1 : ms > INT32_MAX ? INT32_MAX : int(ms);
}
bool link_stats(KnetSession* s, KnetStats* out) {
  if (!s || !out) return false;
  knet_session_stats(s, out);
  return true;
}

bool fetch_input_cb(void*, int seat, uint32_t tick, InputRecord* out) {
  const RbBinding& b = g_rb.binding;
  InputStore* store = b.input_store_cell ? *b.input_store_cell : nullptr;
  const int local = cell_or(b.local_seat_cell, 0);
  // An episode's window may reach past the ticks this machine has produced its own input for (a
  // follower behind the initiator). Such a tick's own input is produced now and sent: the row the
  // re-run plays is the one the peers receive, never a neutral row this machine never sent.
  if (store && seat == local) {
    if (KnetSession* s = rb_bound_session()) {
      KnetInputRecord rec{};
      const uint32_t w = rb_wire_tick_for(tick);
      if (!knet_session_input(s, seat, w, &rec)) knet_session_fill_local_through(s, w);
    }
  }
  return store && input_store_fetch(store, seat, local, tick, true, out);
}

// Everything but the binding back to its start value (the pin freed).
void clear_state() {
  rb_pin_release();
  const RbBinding binding = g_rb.binding;
  const bool attached = g_rb.attached;
  SnapshotTable* table = g_rb.table;
  g_rb = RbHostState{};
  g_rb.binding = binding;
  g_rb.attached = attached;
  g_rb.table = table;
  rb_promote_reset();
}

// The local tick-0 report again, at most every 100 ms.
void resend_boot_report(uint32_t local) {
  KnetSession* s = rb_bound_session();
  if (!s) return;
  const uint32_t now = tvo_now_ms();
  if (g_rb.boot_rexmit_ms != 0 && now - g_rb.boot_rexmit_ms < 100) return;
  knet_send_digest_report(s, 0, local);
  g_rb.boot_rexmit_ms = now ? now : 1;
}

}  // namespace

KnetSession* rb_bound_session() {
  const RbBinding& b = g_rb.binding;
  return g_rb.attached && b.knet_session_cell ? *b.knet_session_cell : nullptr;
}

CpuContext* rb_bound_cpu() {
  const RbBinding& b = g_rb.binding;
  return g_rb.attached && b.cpu_context_cell ? *b.cpu_context_cell : nullptr;
}

void rb_bind(const RbBinding* binding) {
  if (!binding) {
    g_rb.binding = RbBinding{};
    g_rb.attached = false;
    return;
  }
  g_rb.binding = *binding;
  g_rb.attached = true;
}

bool rb_started() { return g_rb.table && g_rb_session; }

void rb_stop() {
  if (g_rb_session) {
    tvo_engine_free(g_rb_session);
    g_rb_session = nullptr;
  }
  rb_pin_release();  // its pages belong to the table
  snap_table_free(g_rb.table);
  g_rb.table = nullptr;
  tvo_set_knet_link(nullptr);
  sched_clear_hint();
  vram_dirty_enable(0);
  savestate_reset_vram_mirror();
  clear_state();
}

void rb_start() {
  rb_stop();
  KnetSession* s = rb_bound_session();
  if (!g_rb.attached || !s) return;
  sched_clear_hint();
  vram_dirty_enable(1);
  savestate_reset_vram_mirror();  // the next blob carries all of VRAM
  g_rb.table = snap_table_create(kRbSnapDepth);
  snap_table_share_pages(g_rb.table, kRbSnapWhole);
  g_rb.dense_head = g_rb.dense_count = 0;
  if (!g_rb.table) {
    std::fprintf(stderr, "corvael: rb snap ring create FAILED \xE2\x80\x94 rewind disabled\n");
    std::fflush(stderr);
    vram_dirty_enable(0);
    savestate_reset_vram_mirror();
    return;
  }
  const RbBinding& b = g_rb.binding;
  RbSessionConfig cfg{};
  cfg.local_seat = uint32_t(cell_or(b.local_seat_cell, 0));
  const int delay = cell_or(b.input_delay_cell, 2);
  cfg.start_delay = uint32_t(delay < 0 ? 0 : delay);
  cfg.window_capacity = 0;
  const int seats = cell_or(b.seat_count_cell, 2);
  cfg.seat_count = uint32_t(seats < 2 ? 2 : seats > 8 ? 8 : seats);
  cfg.max_span = 24;
  cfg.target_lead = 0;
  cfg.light_span = 24;
  // Only the seats somebody sits in seal an episode: a host-relayed match counts the relay as a
  // seat more, and waiting for its rows ended every episode on the seal timeout.
  const uint32_t remote = netplay_remote_mask();
  cfg.seat_mask = remote ? remote | 1u << cfg.local_seat : 0;
  RbSessionCallbacks cbs{};
  cbs.user_data = nullptr;
  cbs.save_snapshot = rb_save_snapshot_cb;
  cbs.load_request = load_request_cb;
  cbs.reserved = reserved_cb;
  cbs.state_digest = state_digest_cb;
  cbs.confirmed_through = confirmed_through_cb;
  cbs.fetch_input = fetch_input_cb;
  cbs.confirmed_through_at = confirmed_through_at_cb;
  netplay_install_slots();
  g_rb_session = tvo_engine_create(&cfg, &cbs);
  if (!g_rb_session) {
    std::fprintf(stderr, "corvael: rb session create FAILED\n");
    std::fflush(stderr);
    snap_table_free(g_rb.table);
    g_rb.table = nullptr;
    return;
  }
  clear_state();
  TvoKnetLink link{};
  link.delay = link_delay;
  link.set_delay = link_set_delay;
  link.input_slack_ms = link_input_slack_ms;
  link.input = link_input;
  link.remote_input = link_remote_input;
  link.stats = link_stats;
  tvo_set_knet_link(&link);
  std::fprintf(stderr, "corvael: rb snap ring ready depth=%u snap_interval=%u tip_dense=%u\n",
               snap_table_capacity(g_rb.table), rb_snap_interval(), rb_snap_dense());
  std::fflush(stderr);
}

// ---- boot digest sync -----------------------------------------------------------------------

int rb_boot_dig0_sync() {
  DigestTracker* tracker = g_rb.binding.digest_tracker;
  if (g_rb.boot_synced || !g_rb.attached || !tracker || !g_rb.table) return 0;
  uint32_t local = 0, peer = 0;
  if (g_rb.boot_local_known) local = g_rb.boot_local;
  else if (!digest_tracker_local(tracker, 0, &local)) {
    if (!g_rb.boot_wait_logged) {
      g_rb.boot_wait_logged = true;
      std::fprintf(stderr, "corvael: rb boot dig0 wait \xE2\x80\x94 local dig0 not published\n");
      std::fflush(stderr);
    }
    return 1;
  }
  if (g_rb.boot_peer_known) peer = g_rb.boot_peer;
  else if (!digest_tracker_peer(tracker, 0, &peer)) {
    if (!g_rb.boot_wait_logged) {
      g_rb.boot_wait_logged = true;
      std::fprintf(stderr, "corvael: rb boot dig0 wait \xE2\x80\x94 peer dig0 missing (rexmit local=%08x)\n", local);
      std::fflush(stderr);
    }
    resend_boot_report(local);
    return 1;
  }
  if (local == peer) {
    g_rb.boot_mismatch_since = g_rb.boot_mismatch_local = g_rb.boot_mismatch_peer = 0;
    g_rb.boot_wait_logged = g_rb.boot_mismatch_logged = false;
    resend_boot_report(local);
    g_rb.boot_local = local;
    g_rb.boot_synced = true;
    netplay_stall_meter_restart();  // the hold for the boot digests is no stall of play
    std::fprintf(stderr, "corvael: rb boot dig0 synced core=%08x\n", local);
    std::fflush(stderr);
    return 0;
  }
  resend_boot_report(local);
  if (g_rb.boot_mismatch_since == 0 || g_rb.boot_mismatch_local != local || g_rb.boot_mismatch_peer != peer) {
    g_rb.boot_mismatch_local = local;
    g_rb.boot_mismatch_peer = peer;
    const uint32_t now = tvo_now_ms();
    g_rb.boot_mismatch_since = now ? now : 1;
  }
  if (!g_rb.boot_mismatch_logged) {
    g_rb.boot_mismatch_logged = true;
    std::fprintf(stderr,
                 "corvael: rb boot dig0 MISMATCH local=%08x peer=%08x (hold; rematch BIOS backend / HLE plan?)\n", local,
                 peer);
    std::fflush(stderr);
  }
  return 1;
}

uint64_t rb_boot_dig0_mismatch_since() { return g_rb.boot_synced ? 0 : g_rb.boot_mismatch_since; }

void rb_boot_dig0_set_local(uint32_t digest) {
  g_rb.boot_local = digest;
  g_rb.boot_local_known = true;
}

void rb_boot_dig0_set_peer(uint32_t digest) {
  g_rb.boot_peer = digest;
  g_rb.boot_peer_known = true;
}

bool rb_pre_admit_hold(uint32_t tick, const char** reason_out) {
  // Our last tick-0 report may have been lost while the peer still holds its tick 1: for the
  // first ticks it is repeated (at most every 100 ms).
  if (g_rb.boot_synced && tick > 1 && tick <= 64) resend_boot_report(g_rb.boot_local);
  if (tick != 1 || rb_replaying() || rb_boot_dig0_sync() != 1) return false;
  if (reason_out) *reason_out = "boot_dig0_wait";
  return true;
}

// ---- resume ---------------------------------------------------------------------------------

void rb_ctx_copy_zero_pc(CpuContext* dst, const CpuContext* src) {
  if (!dst || !src) return;
  *dst = *src;
  dst->pc = 0;
}

bool rb_resume_now() { return rb_phase() == kRbReplay || !rb_episode_open(); }

void flush_resume() {
  if (!g_rb.resume_pending || !rb_resume_now()) return;
  CpuContext* ctx = rb_bound_cpu();
  const uint32_t pc = g_rb.resume_pc;
  KnetSession* s = rb_bound_session();
  if (!rb_resume_pc_ok(pc, s && knet_session_tick(s) == 0 && g_rb.base_agreed_tick == 0)) {
    // The stored PC is where the snapshot stands; no other address resumes it.
    std::fprintf(stderr, "corvael: rb flush_resume unsafe pc=0x%08x alt=0x%08x\n", pc, 0u);
    std::fflush(stderr);
    g_rb.resume_pending = g_rb.verify_deferred = false;
    rb_episode_abort("flush_resume: no safe resume pc");
    return;
  }
  g_rb.verify_deferred = false;
  g_rb.resume_pending = false;
  g_rb.resume_ms = tvo_now_ms();
  g_rb.sticky_pc = pc;
  CdromSnapshot cd{};
  cdrom_fill_debug_state(&cd);
  std::fprintf(stderr,
               "corvael: rb flush_resume pc=0x%08x depth24=%d mdec_recent=%d media=%d cd_reading=%d read_delay=%d xa=%d "
               "fmv_pending=%d i_stat=%08x sr=%08x\n",
               pc, display_is_24bit() ? 1 : 0, mdec_recently_active(8) ? 1 : 0, rb_media_active() ? 1 : 0, cd.reading,
               cd.sector_countdown, cdrom_xa_stream_active() ? 1 : 0, cdrom_media_streaming() ? 1 : 0, cd.i_stat,
               ctx ? ctx->cop0[kCop0Status] : 0u);
  std::fflush(stderr);
  reset_pending_frames();
  restore_resume_fault(pc);
  if (!restore_resume_pending()) return;
  // Only reached when no run loop was running to jump back into.
  std::fprintf(stderr, "corvael: rb flush_resume RETURNED (resume failed)\n");
  std::fflush(stderr);
  restore_resume_clear();
  rb_episode_abort("flush_resume returned (longjmp failed)");
}

// ---- glue entry points ----------------------------------------------------------------------

void netplay_safe_point_step_impl(CpuContext* ctx, uint32_t) {
  if (!rb_started()) [[likely]] return;
  rb_safe_point(ctx, rb_true_next_pc());
}

void netplay_install_slots() {
  NetplaySlots& s = g_netplay_slots;
  s.match_started = &g_netplay_match_started;
  s.match_session = &g_netplay_match_session;
  s.rb_save_pending = &g_rb_save_pending;
  s.rb_load_pending = &g_rb_load_pending;
  s.rb_realign_load = &g_rb_realign_load;
  s.rb_resume_pending = &g_rb_resume_pending;
  s.safe_point_step = netplay_safe_point_step_impl;
  s.selfcheck_block_edge = rb_selfcheck_block_edge;
  s.recover_null_pc = rollback_recover_null_pc_impl;
  s.poll = netplay_poll_impl;
}

// A null next PC after a restore has no resume address to guess: the pending resume is given up.
uint32_t rollback_recover_null_pc_impl(CpuContext* ctx) {
  if (!ctx || !rb_started() || !restore_resume_pending()) return 0;
  if (!g_rb.null_pc_logged) {
    g_rb.null_pc_logged = true;
    std::fprintf(stderr, "corvael: rb recover null-pc FAILED ra=0x%08x sticky=0x%08x\n", ctx->gpr[31], g_rb.sticky_pc);
    std::fflush(stderr);
  }
  restore_resume_clear();
  return 0;
}
