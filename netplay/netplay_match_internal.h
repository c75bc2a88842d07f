#pragma once
// The one record of the running match, shared by the match files of this folder.
#include <cstdint>

#include "netplay/netplay_pad.h"

struct CpuContext;
struct DigestTracker;
struct KnetSession;

// One tick's live digest parts; av, cd, spu, mdec and aux only every 32nd tick (else 0).
struct NetplayLiveDigest {
  uint32_t tick, cpu, clk, tim, ram, dirty, title, av, cd, spu, mdec, aux;
  int32_t valid;
};

struct NetplayMatch {
  KnetSession* session;
  PadRecord staged_input;
  int32_t staged_valid;
  PadRecord live_input;
  int32_t live_valid;
  int32_t started;
  int32_t seat_count;
  int32_t local_slot;
  int32_t spectating;
  int32_t host_spectates;
  int32_t input_player;
  int32_t tip_prepared;
  int32_t tick_work_owed;  // a live tick ran and its own work (netplay_step_frame_finish) is still to do
  int32_t stage_latched;
  uint32_t latched_tick;
  int32_t transport_ice;
  int32_t transport_hub;
  int32_t turn_configured;
  int32_t input_relay;
  int32_t is_host;
  int32_t input_delay;
  int32_t prediction;
  uint32_t session_key;
  uint32_t frames_finished;
  char bind_text[64];
  char peer_text[64];
  char path_label[32];
  uint32_t session_id;
  char lobby_url[256];
  char lobby_id[64];
  char stun_host[128];
  char turn_host[128];
  uint32_t stun_port, turn_port;
  uint64_t ice_start_ms;  // when the ICE link was opened
  int32_t rollback;
  // the highest tick played live (valid once one was): a realign takes the session tick back
  // below it, and the ticks up to it are played once more
  uint32_t live_top;
  int32_t live_top_valid;
  // the live tick this frame runs is one of those, played once more
  int32_t tick_replayed;
  // save and load coordination (only the gate's view of it is built here)
  int32_t sync_state;
  int32_t initial_sync_done;
  int32_t load_failed;
  // starvation
  int32_t starving;
  int32_t enter_count;
  int32_t exit_count;
  int32_t burst_frames;
  int32_t starvation_logged;
  int32_t just_cleared;
  // the guest sandbox
  int32_t sandbox_active;
  char saved_card[2][512];
  char saved_state_root[512];
  uint32_t saved_bios_id, saved_entry;
  char saved_bios_folder[32];
  uint32_t saved_builtin_id;
  int32_t card_setup_done;
  int32_t guest_memcard;      // the host plays slot 2 on the first guest's card
  int32_t guest_card_active;  // card slot 2 points at the guest card; saved_card[1] is the user's
  // wait bookkeeping
  int32_t first_wait_done;
  const char* stall_reason;
  // the rollback layer's view: the state-image ids its snapshots carry
  uint32_t rb_bios_id, rb_entry;
  // live digests of recent ticks (slot = tick % 128) and the divergence books
  NetplayLiveDigest live_digest_ring[128];
  int32_t first_diverge_logged;
  uint32_t heal_resolved;
  uint32_t det_last_forced;
  int32_t test_diverge_done;
  int32_t test_realign_done;
  // content agreement (netplay_content.cpp)
  uint32_t identity[8];  // 64 hex digits, eight a word, first digit most significant
  int32_t identity_armed;
  uint8_t own_seat;
  uint32_t expected_mask, confirmed_mask, full_view_mask;
  uint8_t peer_parts[9];  // per seat, the parts that matched
  int32_t content_mismatch, content_logged;
  uint32_t last_identity_send;  // 0 never
  uint32_t content_foreign;     // content messages dropped for their sender
  // the initial memory-card sync (netplay_cards.cpp)
  int32_t guest_card_settled, card_upload_sent, card_probe_started;
  uint8_t card_sha[32];  // the SHA-256 the host announced for its bundle
  int32_t card_sha_valid;
  // save and load barriers (netplay_barrier.cpp)
  int32_t sync_slot;
  uint32_t save_target;
  int32_t save_staged, save_done_sent;
  int32_t load_applied, load_ready_acked, load_synced;
  int32_t preverified_valid, preverified_slot;
  uint32_t preverified_size;
  uint8_t preverified_sha[32];
  uint8_t round_sha[32];  // the SHA-256 the host's probe announced
  int32_t round_sha_valid;
  // The session tick every machine resumes at after a load (0 none): the host's LOAD-ready round
  // carries it, so the loaded state meets the same inputs everywhere.
  uint32_t load_resume_tick;
  // Rollback mode: when the save's tick began waiting for a state every machine agrees on
  // (milliseconds of the rollback clock, 0 not waiting).
  uint32_t save_settle_since;
  // Rollback mode: the staged load waits for the rollback work under way (its line printed once).
  int32_t load_wait_logged;
  // PSX_NET_TEST_SAVE / PSX_NET_TEST_LOAD: the entries already asked for (bit i = entry i).
  uint32_t test_saves_asked, test_loads_asked;
};

extern NetplayMatch g_match;
// Kept across matches: the guest context, the match count and the seat layout.
extern CpuContext* g_match_cpu;
extern uint32_t g_match_count;
struct NetplaySeatLayout {
  int32_t port_map[5];
  int32_t has_port_map;
  int32_t host_spectates;
  uint32_t remote_mask;
};
extern NetplaySeatLayout g_seat_layout;

// The rollback layer of a rollback match: bound and started after the session opened, stopped
// and unbound at the match end. False when it could not start (the match then plays delay-sync).
bool netplay_rollback_begin();
// Rollback admission of the current tick: every seat's row of it is written into the input history
// (a late remote seat's invented by holding its last input, within the prediction cap) and applied
// to the pads. 1 = admitted (tip_prepared set), 0 = the frame waits (stall reason set).
int netplay_prepare_tip();
// Rollback mode: every peer's real input of tick T has arrived, and no row of the 63 ticks before
// it is still an invented one (each was confirmed or replaced by the real input).
bool netplay_remote_inputs_real_through(uint32_t T);
void netplay_apply_stored_inputs(uint32_t tick);
void netplay_rollback_end();
// After a save state was loaded on every machine: the rollback history starts again (snapshots,
// input rows, episodes and agreements of the ticks before the load belong to another state).
void netplay_rollback_rebase();
// Rollback mode, each coordination step: while a load is probed, sent, applied or confirmed no
// new rollback episode opens, and the staged load waits at the safe points for the rollback work
// under way (an episode re-running ticks would run on over the loaded state, a different number of
// them on each machine).
void netplay_load_hold_step();
// The digest agreement of the match's ticks (rollback matches).
DigestTracker* netplay_digest_tracker();
// The live state digest of tick T: recorded, reported to the peers, and at tick 0 handed to the
// boot digest sync. Every report the peers sent is taken into the tracker.
void netplay_live_digest(uint32_t tick);
void netplay_take_digest_reports();
// The first mismatched tick of the digest tracker: the replay check, the host's hc-fork watch, and
// once per match the first divergence line.
void netplay_check_divergence();
// PSX_NET_TEST_DIVERGE=<tick>: after that tick one bit of an otherwise unused RAM word flips, once
// (a forced divergence for tests, in either mode). The RAM offset of that word.
constexpr uint32_t kNetplayTestDivergeWord = 0x000FFFF0u;

// Clears the starvation fields (the starvation latches).
void netplay_clear_starvation();
// Guest pad port of a session slot by the seat layout (-1 none).
int netplay_port_of_slot(int slot);

// The delay-sync admission of tick T with lead L and delay D; advance gathers the tick's inputs
// (KNET_OK when complete). 1 runs the frame, 0 waits.
int netplay_delay_sync_admission(uint32_t T, int L, int D, int (*advance)(uint32_t tick, void* user), void* user);
// The catch-up budget for a cap (1..64, else none), lead, delay and recovery burst.
int netplay_catchup_budget(int cap, int L, int D, int burst);
// Own-view shedding at lead L, delay D and tick T.
int netplay_view_shed_at(int L, int D, uint32_t T);
// The session secret every player derives from the passphrase in PSX_NET_SECRET (8 characters or
// more); false without one.
bool netplay_match_secret(uint8_t out[32]);
