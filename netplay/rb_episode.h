#pragma once
// Rollback episodes: the protocol that repairs a misprediction or a divergence between the
// machines of a match. One machine opens an episode (rb_begin), the others join it (rb_follow);
// every machine seals the inputs of the replayed span, loads the agreed snapshot, proves with
// baselines that it holds the same state, replays, and proves with posts that the tip came out
// equal; then the episode commits (or aborts, with a class that tells the peers how to go on).
// Beside it the choice of the tick to load, realignment after an abort, and the reaction to a
// divergence (fork cap, storms, cooldowns).
//
// IMPORTANT: emulation thread only; the state lives in g_rb (netplay/rb_host.h). Messages reach
// these operations through the rb_on_* handlers, which act only for a sender that is an occupied
// remote seat.
#include <cstdint>

#include "netplay/tvo/input_record.h"

struct CpuContext;
struct KnetInputRecord;
struct RbSession;

// ---- what the layer sends and reads of the network session -------------------------------------

struct RbWire {
  int (*send_sync)(uint32_t epoch, uint32_t a, uint32_t b, uint32_t c, uint8_t seat, uint8_t kind, uint8_t flags);
  int (*send_seal_rows)(uint32_t epoch, uint32_t base, uint32_t target, uint8_t seat, uint32_t first_row,
                        const InputRecord* rows, int count);
  int (*send_baseline)(uint32_t epoch, uint32_t load, uint32_t core, uint32_t ready, uint32_t av, uint32_t ext);
  int (*send_post)(uint32_t epoch, uint32_t tip, uint32_t core, uint32_t av, uint8_t flag);
  int (*send_resolved)(uint32_t tick);
  // Highest input tick received from a seat; false when none.
  bool (*remote_tip)(int seat, uint32_t* out);
  // A seat's input received for a wire tick; false when absent.
  bool (*remote_input)(int seat, uint32_t wire_tick, KnetInputRecord* out);
  // The local pad's live button word; false when none is valid. Null: the match's own.
  bool (*live_buttons)(uint16_t* out);
  // What a remote seat announced it reads and follows (kKnetFeatures bits); null: nothing.
  uint32_t (*peer_features)(int seat);
};

// Null restores the bound network session.
void rb_set_wire(const RbWire* wire);
// The occupied remote seats: the match's seat layout, else every seat but the own one.
uint32_t rb_remote_mask();
// The episode is a light one and one remote seat is occupied: the two-player shortcuts (the
// follower replays before the initiator's baseline, the initiator keeps its target) apply.
bool rb_light_with_one_peer(const RbSession* s);
const RbWire* rb_wire();
// Every occupied remote seat announced `bit` (false with none occupied).
bool rb_peers_announce(uint32_t bit);
// Milliseconds of the monotonic clock; null restores it.
void rb_set_clock(uint64_t (*now_ms)());
uint64_t rb_now_ms();

struct KnetSealRow;
// A received seal row as the layer's input row (the sender encoded it from one).
void rb_seal_row_decode(const KnetSealRow& wire, InputRecord* out);

enum RbSyncKind : uint8_t { kRbNack = 0, kRbBegin = 1, kRbAbort = 2, kRbCommit = 3 };
constexpr uint8_t kRbFlagLight = 1, kRbFlagRereplay = 2, kRbFlagMediaKf = 4;

// ---- protocol ----------------------------------------------------------------------------------

void rb_seal_export();
void rb_begin_rexmit();
bool rb_rows_ready(uint32_t tick);
void rb_arm(uint32_t tick);
void rb_audit(uint32_t tick, const char* label);
void rb_post_send(uint32_t tip);
void rb_commit();
// The commit of a chain hop: the baseline pin stays.
void rb_commit_keep_pin();
void rb_commit_tip_hold();
void rb_resolved_raise(uint32_t tick);
void rb_episode_abort(const char* reason);
void rb_episode_scratch_reset();
// The first 16-bit word of a seat's input at the wire tick of `tick` (the own ring for the own
// seat, else the peer's); -1 when absent or shorter than 2 bytes.
int rb_seat_input_word(int seat, uint32_t tick);
// True when a seat other than this one holds another button word in the received inputs after
// `through` (up to the episode's span) than at `through`.
bool rb_held_input_changed(uint32_t through);
// ---- ownership after a verified replay (netplay/rb_own.cpp) -------------------------------------

// The last tick u >= t - 1 such that every seat has a real (not predicted) input for t..u; at most
// t + 127; 0 for t = 0.
uint32_t rb_input_frontier(uint32_t t);
// During an episode: confirmed ticks beyond the current tick, capped at the target; else 0.
uint32_t rb_confirmed_ahead();
// The decision after a verified post: back to live play, hold at the tip, or a chain hop.
void rb_ownership_final(uint32_t target);
void rb_go_live(uint32_t tip, uint32_t frontier, const char* reason, bool arm_suppression);
void rb_tip_hold_enter(uint32_t tip);
// A recorded peer COMMIT ends a hold (or abandons an extension); true when it acted.
bool rb_on_peer_commit();
// The tip-hold decision of an episode held at its tip: settle wait and caps.
void rb_tip_hold_step();
// May raise the target of a replay that just finished a tick to the input confirmed beyond it.
void rb_ownership_extend();
// Copies a seat's inputs held by the network session for first..last into the input store.
void rb_refetch_seat_rows(int seat, uint32_t first, uint32_t last);
// The initiator's reaction to a peer's NACK of its open episode: L the refused load tick, F the
// peer's frontier.
void rb_on_peer_nack(int sender, uint32_t load, uint32_t frontier);

// ---- the per-frame step and the replayed ticks ----------------------------------------------------

// Empties the rollback message queues and drives the open episode by its phase.
void rb_episode_step();
// True when the next replayed tick may run now; performs pending snapshot loads.
bool try_admit();
// Closes a replayed tick that ran and arms the next one (or sends the post at the target).
void finish_frame();
// A finished re-run frame's own books, as `finish_frame` keeps them: its audit line and final
// digest, and its snapshot (every re-run tick is saved). The rollback bench calls it too.
void rb_rerun_books(CpuContext* ctx, uint32_t tick);
// Aborts a replay that has not finished a tick for 5,000 ms.
void rb_replay_stall_watch();
// The sealed rows of the replayed tick go to the pads.
void rb_arm_inputs(uint32_t tick);

// ---- opening and joining -----------------------------------------------------------------------

int rb_begin(uint32_t mismatch, int seat);
// A state load of the match is under way (on) or over (off): while on, rb_begin opens no episode
// and rb_follow refuses a new one; the open one runs to its end.
void rb_set_state_load_hold(bool on);
// No episode is open (tip-hold included) and no snapshot load, resume or realign is pending: a
// state image applied now is not re-run or replaced by rollback work.
bool rb_state_load_may_apply();
void rb_follow(uint32_t epoch, uint32_t mismatch, uint32_t load, uint32_t target, uint8_t seat, uint8_t flags);
void rb_begin_unstash();
void rb_send_nack(uint32_t epoch, uint32_t mismatch, uint32_t load, uint8_t seat, bool log);
void rb_follow_refused(uint32_t epoch, uint32_t mismatch, uint32_t load, uint32_t target, uint8_t seat,
                       const char* reason);
// One NACK of the repetition (24 in all); the deferred join once the session tick passed its load.
void rb_nack_repeat();
void rb_join_step();

// ---- baseline and replay start -----------------------------------------------------------------

void rb_episode_loaded();
void rb_baseline_step();
void rb_baseline_send(uint32_t ready, int burst, bool log);
void rb_on_peer_baseline(int seat, uint32_t epoch, uint32_t load, uint32_t core, uint32_t ready, uint32_t av,
                         uint32_t ext);
void rb_baseline_unstash();
void rb_peer_baseline_update();
int rb_replay_begin();
// 4,000 ms for a post round trip below 400 ms, ten round trips up to 12,000 ms.
uint32_t rb_ready_budget_ms(uint32_t post_rtt_ms);
// The post is repeated while a peer's is missing: first after about a round trip (16 to 125 ms,
// 32 while none is measured), then at doubling gaps of at most 250 ms.
uint32_t rb_post_first_gap_ms(uint32_t post_rtt_ms);
uint32_t rb_post_next_gap_ms(uint32_t gap_ms);
// A peer that posts another tip than ours for this episode while ours stays unanswered: the
// verify gives up after four round trips (300 ms to 3,999 ms) rather than the whole limit.
uint32_t rb_other_tip_limit_ms(uint32_t post_rtt_ms);

// ---- messages ----------------------------------------------------------------------------------
// Each takes the sender seat the network layer named. A sender that is not an occupied remote
// seat is counted in g_rb.foreign_drops and changes nothing.

void rb_on_sync(int sender, uint32_t epoch, uint32_t a, uint32_t b, uint32_t c, uint8_t seat, uint8_t kind,
                uint8_t flags);
void rb_on_seal_rows(int sender, uint32_t epoch, uint32_t base, uint32_t target, uint8_t seat, uint32_t first_row,
                     const InputRecord* rows, uint32_t count);
void rb_on_baseline_msg(int sender, uint32_t epoch, uint32_t load, uint32_t core, uint32_t ready, uint32_t av,
                        uint32_t ext);
void rb_on_post_msg(int sender, uint32_t epoch, uint32_t tip, uint32_t core, uint32_t av, uint8_t flag);
void rb_on_resolved(int sender, uint32_t tick);
void rb_on_peer_abort(uint32_t epoch, uint32_t cls, uint32_t realign_tick);

// ---- load choice, realign ----------------------------------------------------------------------

int choose_load(uint32_t ceiling, uint32_t* load_out);
void rb_agreed_set(uint32_t oldest, uint32_t start, uint32_t step, const char* label, uint32_t hc);
void rb_agreed_advance();
void rb_agreed_heal();
int rb_realign_choose(uint32_t* tick_out);
void rb_realign_queue(uint32_t tick, const char* reason);
int rb_realign_peer_abort(uint32_t a, bool loaded, const char* reason);
void rb_evidence_clamp(uint32_t tick);
int rb_peer_resolved_stall(uint32_t want);

// ---- divergence --------------------------------------------------------------------------------

void rb_diverge(const char* reason);
int rb_resim_check(uint32_t tick, uint32_t local, uint32_t peer);
int rb_resim_check_skip(uint32_t tick, uint32_t peer);
int rb_tip_extend(uint32_t mismatch, int seat);
// A peer BEGIN of the open epoch and load with another target or a rereplay announcement.
void rb_follow_extend(uint32_t mismatch, uint32_t target, uint8_t seat, uint8_t flags);
// Replays the span again from before `p`: the live state when it is the verified final state of
// that tick, else a snapshot load that ends in rb_rereplay_from.
void rb_tip_extend_rereplay(uint32_t p);
// The tip-hold's deferred rereplay (at the hold's end, or when its span is capped): 1 when one
// was kept and now runs.
int rb_deferred_rereplay_flush();
int rb_keep_live_extend(uint32_t tick);
void rb_rereplay_from(uint32_t tick);
uint32_t rb_fork_cap();
bool rb_in_cooldown();
// Starts (ticks > 0) or clears (0) the rewind cooldown, with its log line.
void rb_cooldown(uint32_t ticks, const char* why);
