#pragma once
// The rollback layer of a match: its binding to the match, the snapshot table of recent ticks
// (which ticks are kept, when a snapshot may be taken, how one is loaded back), the baseline pin,
// and the boot digest sync that holds tick 1 until both machines agree on their tick-0 state.
//
// A snapshot is taken only at the guest's true next PC: the address at which the guest continues
// from the safe point that takes it (the interpreter's resume latch, else the safe point's own
// resume address). Nothing is substituted for it: a request waits (DEFERRED) for a safe point
// that offers one, and a loaded snapshot resumes at its stored PC or not at all.
//
// IMPORTANT: emulation thread only; one match per process. The binding's pointers must stay valid
// from rb_bind to rb_bind(nullptr).
#include <cstddef>
#include <cstdint>

#include "netplay/tvo/digest_tracker.h"
#include "netplay/tvo/input_record.h"

struct CpuContext;
struct KnetSession;
struct InputStore;
struct SnapshotTable;
struct SnapHeld;

// ---- binding --------------------------------------------------------------------------------

struct RbBinding {
  KnetSession* const* knet_session_cell;
  CpuContext* const* cpu_context_cell;
  InputStore* const* input_store_cell;
  DigestTracker* digest_tracker;
  const uint32_t* bios_id;
  const uint32_t* entry_id;
  const int* seat_count_cell;
  const int* local_seat_cell;
  const int* input_delay_cell;
  void (*glue_a)();  // the match glue's own callbacks, only stored
  void (*glue_b)();
};

// ---- the layer's record ---------------------------------------------------------------------

struct RbRowsStash {
  bool valid;
  uint32_t epoch, base, target;
  int seat;
  uint32_t first, count;
  InputRecord rows[24];
};

struct RbBaselineStash {
  bool valid;
  uint32_t epoch, load, core, ready, av, ext;
};

struct RbNackRecord {
  bool active;
  uint32_t epoch, mismatch, load, target;
  uint8_t seat;
  uint32_t sends;
};

struct RbBeginStash {
  bool valid;
  uint32_t epoch, mismatch, load, target;
  uint8_t seat, flags;
  uint64_t confirm_since_ms = 0;  // a join waiting for the load's confirmation here: since when; 0 = not
};

struct RbMediaKeyframe {
  uint32_t tick, size, hash;
};

struct RbHostState {
  RbBinding binding;
  bool attached;
  SnapshotTable* table;
  // load handshake (set by the engine's load request and the episode steps)
  bool load_pending;
  uint32_t load_tick_req;
  bool realign_load;
  bool local_applied;
  // An episode aborted after its snapshot was applied, with no realign queued: the machine holds
  // that snapshot's state at a later session tick until a load replaces it.
  bool abandoned_valid;
  uint32_t abandoned_tick;
  bool resume_pending;
  bool verify_deferred;
  uint32_t base_agreed_tick;
  bool rereplay_active;
  // agreement kept by the episode steps; the dense ring never drops inside it
  bool agreed_valid;
  uint32_t agreed_low, agreed_tick;
  uint32_t deferred_ext_tick;
  // an extension met during a tip-hold and kept for its end: the span from deferred_ext_tick on is
  // replayed again then, from the earliest mispredicted tick (0 none)
  bool deferred_ext;
  uint32_t deferred_first_bad;
  // ---- media (netplay/rb_fmv.cpp) ----
  // lockstep around media: ticks are session ticks, 0 unset
  bool fmv_rewind_defer;           // media runs; rewinds are deferred
  uint32_t fmv_lo, fmv_hi;         // lowest and highest tick seen in (or loaded into) media
  uint32_t fmv_media_log_tick;
  uint32_t fmv_end_sim;            // the tick at which media last ended
  uint32_t fmv_settle_until;       // fmv_end_sim + 24
  uint32_t fmv_invent_hold_until;  // no invented input before it
  bool fmv_released;
  uint32_t fmv_rematch_streak, fmv_confirm_max;
  uint32_t fmv_extend_log_tick;
  bool fmv_desync_hold;
  uint32_t fmv_desync_since;
  // media keyframes of the open episode
  bool media_kf_mode, media_kf_probe_sent, media_kf_sending, media_kf_installed;
  uint32_t media_kf_floor, media_kf_nosnap_tick = ~0u;
  // post-media heal and platform keep-live
  uint32_t heal_sticky_until, heal_loop_tick, heal_hold_log_tick;
  bool platform_keep;
  uint32_t platform_pin, platform_fork_accepted;
  uint32_t kf_stream_next, kf_stream_count;
  uint32_t last_begin_mismatch = ~0u;
  bool heal_requested, heal_pending;
  uint32_t heal_mismatch, heal_loops;
  // snapshots
  bool save_pending;
  uint32_t save_tick;
  uint32_t snap_high;  // outside a replay, ticks at or below it (when nonzero) are not saved again
  uint32_t dense_ring[24];
  uint32_t dense_head, dense_count;
  uint32_t media_max_tick;
  RbMediaKeyframe media_kf_ring[32];
  uint32_t media_kf_head, media_kf_count;
  bool pin_valid;
  uint32_t pin_tick;
  uint8_t* pin_blob;     // a pin of its own bytes (a media keyframe), else null
  SnapHeld* pin_pages;   // a pin held as the table's pages (shared, not copied), else null
  size_t pin_size;
  bool skip_snap_pin;
  uint32_t resume_pc;
  bool fin_valid;
  uint32_t fin_tick, fin_core;
  uint32_t pin_skew_tick;
  uint32_t sticky_pc;  // the last snapshot PC known to be a true next PC
  bool drop_logged, defer_logged, ok_logged, fail_logged;
  uint32_t tele_count, tele_incr_count;
  uint64_t tele_dirty_total, tele_bytes_total;
  double tele_ms_total;
  // boot digest sync
  bool boot_local_known, boot_peer_known, boot_synced;
  uint32_t boot_local, boot_peer;
  bool boot_wait_logged, boot_mismatch_logged;
  uint32_t boot_rexmit_ms;
  uint32_t boot_mismatch_since;  // 0 none; a time of 0 is stored as 1
  uint32_t boot_mismatch_local, boot_mismatch_peer;
  uint64_t resume_ms;
  bool null_pc_logged;
  bool realign_wait_logged;  // the realign queued last has said it waits for an open episode
  // ---- episodes (netplay/rb_episode.cpp) ----
  // post
  uint32_t post_core, post_av, post_tip;
  bool post_sent, post_all;
  uint64_t post_sent_ms;
  // the post's repeats while the peer's is missing: the last one sent and the gap to the next
  uint64_t post_resend_ms;
  uint32_t post_resend_gap_ms;
  // when this verify first met a peer's post for another tip (0 none)
  uint64_t other_tip_post_ms;
  // a peer's post of this episode that came before this machine reached its tip (it still
  // replayed, or the peer had extended the episode first): per seat, taken when this machine
  // posts that tip
  struct EarlyPost {
    bool valid;
    uint32_t epoch, tip, core, av;
    uint8_t flag;
  } early_post[8];
  uint32_t peer_post_core, peer_post_av;
  uint32_t post_rtt_ms;
  // clocks
  uint64_t begin_rexmit_ms, seal_export_ms, seal_clock_ms;
  // the next ABORT sent
  uint32_t abort_class = 1, abort_realign_tick;
  RbRowsStash rows_stash[8];
  uint32_t last_commit_epoch = ~0u;
  uint32_t resolved_sent_tick;
  uint64_t resolved_sent_ms;
  uint32_t peer_resolved;
  uint32_t peer_resolved_seat[8];  // per seat, the highest committed tick it announced
  uint32_t peer_abort_epoch = ~0u, peer_commit_epoch = ~0u, peer_commit_tick;
  // baseline
  uint32_t base_core, base_av, base_ext;
  bool base_ready, ready_sent, peer_base_all, peer_ready_all, base_agreed;
  // a light episode's follower replays before the initiator's baseline is in: it is compared when
  // it comes
  bool base_check_late;
  uint64_t base_sent_ms, base_first_ms;
  uint32_t peer_core, peer_av, peer_ext;
  RbBaselineStash base_stash[8];
  RbBaselineStash base_last[8];  // the last baseline each seat sent for the open epoch
  SeatAgreementTable base_table, post_table;
  // load choice and realign
  bool resolved_stall_forced, peer_gate;
  uint64_t resolved_stall_since_ms;
  uint32_t fork_cap, nack_floor, peer_ahead_tick;
  uint64_t commit_ms;
  // divergence
  uint32_t fork_storm_tick, fork_storm_count, resim_storm_tick, resim_storm_count;
  uint32_t cooldown_until, cooldown_streak;
  bool cooldown_active;
  uint32_t rereplay_floor, rereplay_from;
  // opening and joining
  RbNackRecord nack;
  RbBeginStash begin_stash, join;
  uint32_t epoch_counter;
  uint32_t refused_epoch = ~0u, refused_load, refused_repeats;
  // Episodes given up here or by their initiator (aborted, refused with a NACK): a late copy of
  // their BEGIN is never joined, and a peer still posting for one is told it ended.
  uint32_t dead_epochs[8] = {~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u};
  uint32_t dead_head;
  uint64_t dead_post_answer_ms;
  int32_t begin_refused_mismatch = -1;
  uint32_t begin_refused_repeats;
  uint32_t tiebreak_ours = ~0u, tiebreak_peer = ~0u, tiebreak_repeats;
  bool armed;
  bool admit_stall_logged;
  bool answering_peer_abort, join_running;
  uint32_t peer_tip_seen[8];  // per seat, the highest received input tick a progress check saw
  // once-per-episode and once-per-value log books
  bool seal_export_logged, begin_rexmit_logged, seal_rexmit_logged, base_wait_logged, ready_ack_logged,
      base_rexmit_logged, seal_wait_logged, ready_timeout_logged, verify_wait_logged, rows_stash_logged,
      base_stash_logged;
  uint32_t stale_post_tip = ~0u;
  uint32_t resim_differs_epoch = 0;  // epoch + 1 of the last "resim digest differs" line (0 none)
  uint32_t log_raise_floor = ~0u, log_clamp = ~0u, log_bisect = ~0u, log_refuse_cap = ~0u, log_refuse_floor = ~0u,
           log_defer_tick = ~0u, log_cooldown_tick = ~0u, log_follow_defer_epoch = ~0u;
  // messages dropped because their sender is not an occupied remote seat
  uint32_t foreign_drops;
  // A match's state load is under way: no new episode opens (the loaded state replaces whatever
  // one would repair); the load's rebase clears it with the rest of this state.
  bool state_load_hold;
  uint32_t log_load_hold_tick = ~0u;
  // ---- tip-hold and the ownership chain (netplay/rb_own.cpp) ----
  uint64_t tip_hold_since_ms;  // 0 none; a time of 0 is stored as 1
  bool tip_hold_pending;       // a further misprediction of the held seat arrived during the hold
  uint64_t settle_wait_ms;     // start of the quiet settle wait (0 none)
  uint32_t tip_hold_until;     // tick until which the hold may absorb extensions
  uint32_t coalesce_n;         // extension requests folded into the running hold
  uint32_t last_safety_through, last_defer_through, last_race_through;
  uint32_t chain_start_tip, chain_hops, chain_mismatch, chain_frontier;
  bool chain_beginning;
  uint32_t chain_suppress_tick;
  uint64_t chain_suppress_ms;
  bool peer_ahead_light;  // the open episode is a peer-ahead light reopen
  uint32_t commit_count;  // episodes committed or made live
};

extern RbHostState g_rb;

// ---- start, stop, boot digest sync ----------------------------------------------------------

// Copies the binding (null clears it and the attached flag).
void rb_bind(const RbBinding* binding);
// Creates the 40-entry snapshot table and the engine session and resets the layer; without a
// binding and a network session it only stops.
void rb_start();
void rb_stop();
// True once rb_start made the table and the session.
bool rb_started();
// The bound network session and CPU context (null when unbound).
KnetSession* rb_bound_session();
CpuContext* rb_bound_cpu();
// 0 when play may proceed, 1 to hold tick 1.
int rb_boot_dig0_sync();
uint64_t rb_boot_dig0_mismatch_since();
void rb_boot_dig0_set_local(uint32_t digest);
void rb_boot_dig0_set_peer(uint32_t digest);
// The engine's boot-wait question: hold tick 1 ("boot_dig0_wait") while the boot digests differ
// or are missing and no replay runs.
bool rb_pre_admit_hold(uint32_t tick, const char** reason_out);
// Resumes the guest at resume_pc after a load; does not return when the resume happens.
void flush_resume();
// True when a finished load's resume is made at once: no episode is open, or it is replaying. An
// open episode defers the resume of its own load to its replay.
bool rb_resume_now();
// Copies the context and zeroes the copy's next-PC word (digests that must not depend on it).
void rb_ctx_copy_zero_pc(CpuContext* dst, const CpuContext* src);

// ---- snapshots ------------------------------------------------------------------------------

constexpr uint32_t kRbSnapDepth = 40;
// Snapshots kept whole (only a blob handed over whole, such as a media keyframe); the others are
// written straight into pages shared with the snapshot before.
constexpr uint32_t kRbSnapWhole = 1;

uint32_t rb_snap_interval();      // PSX_NET_SNAP_INTERVAL: 1..32, else 16
// The last ticks a peer keeps snapshots of besides the interval ticks: the number a build that
// announces kKnetRbDenseLoads keeps at least, so that a peer's episode may load any of them.
constexpr uint32_t kRbSnapDenseDefault = 16;
uint32_t rb_snap_dense();         // PSX_NET_SNAP_DENSE: 0..24, else kRbSnapDenseDefault
uint32_t rb_fmv_snap_interval();  // PSX_NET_FMV_SNAP_INTERVAL: 1..16, else 2 (keyframes) or 4
bool rb_media_kf_enabled();       // PSX_NET_FMV_MEDIA_KF: off only when it begins with "0"
void rb_snap_reset_settings_for_tests();

bool rb_media_active();
void rb_snap_schedule(uint32_t tick);
void rb_snap_dense_push(uint32_t tick);
bool rb_rerun_snap_needed(uint32_t tick);  // a later rollback may load this re-run tick
bool rb_resume_pc_ok(uint32_t pc, bool strict);
// The true next PC of the running safe point: the interpreter's resume latch, else the safe
// point's resume address; 0 inside an interrupt handler, a hold, a mod hook or native code, or
// when the safe point names none.
uint32_t rb_true_next_pc();
// The snapshot PC at this safe point: `pc` when it is the true next PC and passes the resume test
// (strict while unbound, at session tick 0 or for a pending tick-0 snapshot), else 0.
uint32_t rb_choose_resume_pc(const CpuContext* ctx, uint32_t pc);
void rb_sticky_pc_update(uint32_t pc);
uint32_t rb_sticky_pc();
// Takes the requested snapshot when one is due and `pc` qualifies (the frame step and the safe
// point pass the true next PC).
void rb_snap_save(CpuContext* ctx, uint32_t pc);
void rb_snap_save_at(CpuContext* ctx, uint32_t pc);
bool rb_snap_telemetry(SnapshotTable* table, uint32_t tick, CpuContext* copy, uint32_t bios_id, uint32_t entry);
void rb_snap_audit(uint32_t tick, const uint8_t* blob, size_t size);
bool rb_snap_audit_open();  // opens the audit file on first use; true while it is open
// The pin's image: its own bytes, or its held pages put together in the table's find buffer (valid
// until the next table read); null when there is none.
const uint8_t* rb_pin_image(size_t* size);
bool rb_pin_has_image();  // the pin holds bytes or pages
void rb_pin_release();    // frees the pin's bytes or pages and clears it
int rb_save_snapshot_cb(void* ctx, uint32_t tick);
void rb_pin_from_table(uint32_t tick);
bool rb_pin_from_cpu(uint32_t tick);
// Performs a requested load; the guest resumes at the snapshot's own PC through flush_resume.
void rb_snap_load(CpuContext* ctx);
// The resets after a state image was applied outside the save-state menu: the scheduler's clock
// and events, the drive's timing clamp, the CD audio ring (unless a stream plays), the native load
// stamp and the host's post-restore settle.
void rb_after_state_load(CpuContext* ctx);
bool rb_snap_busy();
// The safe-point step of a rollback match: a pending snapshot at the true next PC, then the
// resume of a finished load.
void rb_safe_point(CpuContext* ctx, uint32_t pc);
