#pragma once
// The running match: start and end, the frame gate and frame step of delay-sync play, input
// staging and pad application, starvation and catch-up, and the small queries the rest of the
// program asks about the match. One match per process; main thread only.
#include <cstddef>
#include <cstdint>

#include "core/netplay_slots.h"
#include "netplay/netplay_pad.h"
#include "netplay/netplay_settings.h"

struct CpuContext;
struct KnetSession;
struct KnetInputRecord;
struct KnetIceSignal;
struct KnetIceLink;

// ---- start and end ------------------------------------------------------------------------------

// The lobby's channel for an ICE match: a pump step and a sender of one text (0 sent or queued).
// Without them signals wait in the lobby client state's outgoing texts.
void netplay_set_lobby_link(void (*pump)(), int (*send_text)(const char* text));
// The session's signal callback: one ICE signal to the other players as a lobby "signal".
void netplay_send_ice_signal(const KnetIceSignal* sig, void* user);
// Pumps the lobby and hands the queued signals of the other player to the match's ICE link.
void netplay_ice_signal_step();
// The ICE link of the match is lost for good (failed after its relay restart, or failed with no
// relay to restart through; on a host relaying three or more seats, any of its links): true with
// the reason, naming the relay, in `why`.
bool netplay_ice_failed(char* why, size_t size);
// An ICE link's path once it is known: kind ("host", "srflx", "prflx", "relay") and the two
// candidates' addresses; false before (or without that link). Slot 0 is the single link, 1..7
// the host's link to that guest slot.
bool netplay_ice_path_of(int slot, char* kind, size_t size, char* local, size_t local_size, char* remote,
                         size_t remote_size);
// The player ids of a lobby match's session slots (null or empty for a slot without one): ICE
// signals go to the player at each link's far end and are taken only from that player. Set
// before every start; no ids (a match set up by hand) lets the single link take every signal.
void netplay_set_ice_peers(const char* const* ids, int count);
// The lobby's hand-over of the waiting room's connected ICE agents (a host relay over ICE): set
// by the host; without it nothing is ever handed over.
constexpr int kNetplayHubLinks = 8;
struct NetplayHubLink {
  int32_t seat;  // the lobby seat of the guest
  KnetIceLink* link;
};
struct NetplayIceHandover {
  int (*pending)();                              // a hand-over waits
  int (*hub)();                                  // this side is the lobby's host
  int (*take_hub)(NetplayHubLink* out, int capacity);  // count taken, or -1
  KnetIceLink* (*take_guest)();
  const char* (*error)();                        // why nothing was taken
  void (*free_link)(KnetIceLink* link);
  void (*status)(const char* text);              // the lobby's status line
};
void netplay_set_ice_handover(const NetplayIceHandover* handover);
// Takes the waiting room's connected agents over: 1 when any were taken, else 0.
int netplay_ice_handover();
// Starts a match from the settings: 0 started; -1 not enabled or refused settings, -2 no peer
// session (also: no match secret), -3 an address is not host:port or the UDP port could not be
// opened or dialled, -4 transport refused, -5 bad fingerprint or identity, -6 adopting links failed.
// A running match is shut down first.
int psx_netplay(const NetplaySettings* settings);
// Moves memory cards (and save states) of a guest into its own netplay sandbox.
void netplay_card_setup();
// The host's card slot 2 becomes "<root>/netplay/guest_card2.mcd" for the match (guest_memcard).
void netplay_guest_card();
// Ends the match and restores what it changed; harmless without one.
void netplay_shutdown();
// Forgets the per-boot bookkeeping.
void netplay_reset_books();
void netplay_set_cpu_context(CpuContext* ctx);
// Links the host's renderer switch into the match start (called once the match is up).
void netplay_set_gpu_mode_hook(void (*fn)());

// "host:port" with an IPv4 or IPv6 address (brackets allowed) or "localhost" and a decimal port
// (0 only where allow_port0).
bool netplay_parse_endpoint(const char* text, bool allow_port0);

// Forces the guest-timing switches to the one value every machine of a match uses, printing one
// line for each value it had to change. Called before the machine is powered on.
void netplay_force_determinism();
// Gives the switches back the values they had before the first forcing (after a match, before an
// offline run).
void netplay_restore_determinism();

// The sandbox folder of a guest: "<root>/netplay/slot<N>", or "<root>/netplay/slot<N>-<pid>" when
// another running instance holds that one (an flock on "<folder>/.lock"). The lock stays held
// until netplay_sandbox_release. 0 on success.
int netplay_sandbox_acquire(const char* root, int slot, char* out, size_t size);
void netplay_sandbox_release();

// ---- input staging and pad application ----------------------------------------------------------

void netplay_stage_local_input(const PadRecord* pad);
// The tip's local input for tick T after a replayed or admitted tick: the live sample becomes the
// staged one and the session stores it for T..T+D where nothing is stored yet.
void netplay_produce_tip_input(uint32_t T);
bool netplay_needs_local_sample();
bool netplay_live_buttons(uint16_t* out);
void netplay_local_input(uint32_t tick, KnetInputRecord* out, void* user);
void netplay_apply_tick_inputs(uint32_t tick, const KnetInputRecord* recs, int count, void* user);
void netplay_apply_pad(int seat, const PadRecord* pad);
void netplay_configure_pads(int seats);
void netplay_pad_to_port(int port, const PadRecord* pad);
// The pad record a wire input carries (neutral for anything invalid or shorter than 8 bytes).
PadRecord netplay_decode_input(const KnetInputRecord* rec);
PadRecord netplay_neutral_pad();
// PSX_NET_TEST_PADS=<seed>: reproducible buttons for a slot and tick (false when the switch is off).
bool netplay_test_pad(int slot, uint32_t tick, PadRecord* out);

// ---- frame step, poll and gate ------------------------------------------------------------------

// A frame's step: the live tick's inputs and checks first (`netplay_step_frame_start`), then the
// tick's own work (`netplay_step_frame_finish`: in rollback its digest, episode step and snapshot,
// then the next tick). The frame handler runs the second part after the frame's picture is shown,
// so that work does not delay the picture; nothing between the two changes the guest's state.
// `netplay_step_frame` runs both at once; the finish does nothing when no live tick is owed.
void netplay_step_frame();
void netplay_step_frame_start();
void netplay_step_frame_finish();
void netplay_poll_impl();
int netplay_barrier_step();
// ---- content agreement ----
// Arms the agreement with the identity's 64 hex digits (empty: no agreement, counted as agreed),
// this machine's seat and the occupied seats; false on a malformed identity.
bool netplay_content_arm(const char* identity, int own_seat, uint32_t expected_mask);
// Takes one received RB_SYNC entry: 0 when it is not a content message, else 1. `sender` is the
// seat the network layer names; a part from any other seat than an occupied remote one speaking
// for itself is dropped.
int netplay_content_receive(int sender, uint32_t epoch, uint32_t a, uint32_t b, uint32_t c, uint8_t seat,
                            uint8_t kind, uint8_t flags);
// 1 agreed (or no identity), 0 still agreeing, -1 the content differs.
int netplay_content_state();
// Sends the four parts at most every 100 ms until every machine is agreed and past tick 90; with
// pop_queue (delay-sync matches) first takes every queued RB_SYNC entry.
void netplay_content_step(bool pop_queue);
// ---- the initial memory-card sync ----
constexpr uint32_t kNetplayCardBytes = 0x20000;
constexpr uint32_t kNetplayCardBundleBytes = 0x40004;
// The two-card bundle (present bytes, two zero bytes, both images); -1 when a present card cannot
// be exported.
int netplay_card_bundle(uint8_t* buf, uint32_t* size);
// The shape checks of a received bundle and upload; false with the problem in `why`.
bool netplay_card_bundle_check(const uint8_t* blob, uint32_t size, char* why, size_t n);
bool netplay_card_upload_check(const uint8_t* blob, uint32_t size, char* why, size_t n);
// Guest: answers the host's bundle probe (op 2) by size and SHA-256; false for other ops.
bool netplay_card_probe_answer(uint8_t op, uint32_t size);
// A completed transfer of op 2 or 5 (sender 8: this machine's own); false for other ops.
bool netplay_card_take(uint8_t op, int sender, const uint8_t* data, uint32_t size);
// The guest upload and the host's bundle probe and transfer.
void netplay_card_step();
// ---- save and load barriers ----
// Host: coordinates a save (every machine writes the slot at now + D + 2) or a load of `slot`;
// 1 when handled or refused quietly (a guest, a busy host), 0 when save states are unavailable
// or no session runs.
int netplay_save_slot(int slot);
int netplay_load_slot(int slot);
void netplay_stage_save_at_target();
// Once per load: the session's delay window and the digest tracker start over.
void netplay_load_sync();
// Guest: a save, load or media keyframe round the host announced; false for other ops.
bool netplay_barrier_round(uint8_t op, uint8_t slot, uint32_t size, uint32_t value);
// A completed save, load or media keyframe transfer (sender 8: this machine's own); false for
// other ops.
bool netplay_barrier_take(uint8_t op, int sender, const uint8_t* data, uint32_t size);
// Load completion on every machine, and the host's rounds.
void netplay_barrier_host_step();
void netplay_sync_step();
int netplay_sync_busy();
int netplay_take_load_failed();
// Catch-up budget (0..64) and the recovery burst count-down.
int netplay_catchup_cap();
void netplay_burst_tick();
int netplay_view_shed();
// A local-view render pass that succeeded clears the request for this player's own view.
void netplay_local_view_done();
int netplay_remote_lead();
int netplay_input_delay();
bool netplay_starvation_diag();

// ---- queries ------------------------------------------------------------------------------------

// Whether a match is on: netplay_active (core/netplay_slots.h) reads these two.
extern const int32_t& g_netplay_match_started;
extern KnetSession* const& g_netplay_match_session;
int netplay_session_running();
int netplay_spectating();
int netplay_local_slot();
int netplay_local_pad_port();
int netplay_input_player();
uint32_t netplay_tick();
// A live tick ran this frame and its own work and the step to the next tick are still to come.
int netplay_live_tick_owed();
int netplay_is_host();
int netplay_rollback_active();
int netplay_replaying();
// This frame's tick was played before: a rollback replay, or a live tick a realign took back.
int netplay_rerunning();
// The tick this frame's picture shows (a live tick's step to the next one comes after its picture).
uint32_t netplay_picture_tick();
uint32_t netplay_remote_mask();
int netplay_seat_count();
bool netplay_sim_mismatch(uint32_t* tick, uint32_t* local, uint32_t* remote);
bool netplay_peer_silent(uint32_t ms);
void netplay_wait(int ms);
// The host's frame wait: link state, liveness and status.
bool netplay_link_up();
uint32_t netplay_liveness();
bool netplay_peer_lost(uint32_t timeout_ms);
// The peer ended its side of the match and said so (its leave message arrived).
bool netplay_peer_said_leave();
void netplay_link_text(char* buf, size_t size);
// The session's datagram counters: accepted, refused for their tag (or by a relay), refused as
// repeats or too old. All 0 without a session.
void netplay_link_counters(uint32_t* accepted, uint32_t* forged, uint32_t* replayed);
// "stall" text for the wait lines; the tick and the remote lead come back in the out words.
void netplay_status_text(char* buf, size_t size, uint32_t* sim, int* lead);
bool netplay_needs_local_input();
void netplay_submit_local_input(const PadRecord* pad);
void netplay_first_wait_step();
void netplay_net_advance(int steps);
// The stall reason of the last refused admission ("" when none).
const char* netplay_stall_reason();
