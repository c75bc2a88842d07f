// The peer session: carries one netplay match between two to eight instances. It agrees a start
// tick with HELLO, JOIN and START, exchanges every slot's input with a fixed delay in redundant
// batches, confirms each tick by a digest of all its inputs and reports a status for every advance.
//
// Every datagram it sends carries a keyed tag derived from the match's secret, and its receive pump
// verifies that tag before anything else: a datagram from someone without the secret changes
// nothing, not even when a peer was last heard of.
#pragma once

#include <cstddef>
#include <cstdint>

#include "net/knet_endpoint.h"
#include "net/knet_msg.h"

constexpr int kKnetSecretBytes = 32;

struct KnetIceLink;
struct KnetIceSignal;
struct KNetIceConfig;

struct KnetSessionConfig {
  uint8_t slot_count;  // 2..8
  uint8_t local_slot;  // equal to slot_count for a spectator
  uint8_t relay_slot;  // spectator's wire index (0, or at least slot_count); 0 for a player
  uint8_t delay;       // initial input delay; kept equal to the current delay
  uint8_t redundancy;  // R
  uint32_t key;
  uint32_t magic;
  uint32_t slot_mask;  // 0: every slot below slot_count
  uint8_t secret[kKnetSecretBytes];  // the match's secret from the launch record
  uint8_t secret_set;                // 0: no session is created
};

struct KnetSessionCallbacks {
  void (*local_input)(uint32_t tick, KnetInputRecord* rec, void* user);
  void (*tick_ready)(uint32_t tick, const KnetInputRecord* recs, int slot_count, void* user);
  uint64_t (*clock)(void* user);  // optional: milliseconds
  void (*signal)(const KnetIceSignal* sig, void* user);  // optional
  void* user;
};

enum KnetStatus {
  KNET_OK = 0,
  KNET_NOT_RUNNING = 1,
  KNET_STATE_XFER = 2,
  KNET_SIM_MISMATCH = 3,
  KNET_DESYNC = 4,
  KNET_WAIT_LOCAL = 5,
  KNET_WAIT_REMOTE = 6,
  KNET_WAIT_CONFIRM = 7,
};

// The statistics snapshot of a session.
struct KnetStats {
  uint32_t tick;
  uint8_t delay;
  uint8_t local_slot;
  uint8_t slot_count;
  uint32_t running;
  uint32_t peer_left;
  uint64_t since_last_recv_ms;
  uint32_t remote_tip;
  int32_t remote_lead;  // remote_tip - tick; 0 without an occupied peer slot
  uint32_t status, waits_in_row, successes, stalls_begun;
  uint32_t stall_ms, longest_stall_ms;
  uint32_t mismatch, mismatch_tick, mismatch_local, mismatch_remote;
  uint32_t link_state;
  char path[16];
  char local_candidate[96];
  char remote_candidate[96];
  uint32_t link_drops;
  uint32_t xfer_shown;
  uint8_t xfer_op;
  uint32_t xfer_outgoing;
  uint32_t xfer_size, xfer_progress;
  uint32_t accepted;
  uint32_t inputs_sent;
  uint32_t xfer_targets, xfer_done;
  uint32_t incoming_mask;
  uint32_t check_targets, check_answered;
  uint32_t left_mask;
  int64_t last_heard_ms[8];
  uint32_t auth_drops;    // datagrams whose keyed tag did not verify (or that a relay refused)
  uint32_t replay_drops;  // authentic datagrams refused as repeats or as too old
  uint32_t new_session_drops;  // datagrams of a peer whose program began a new session
};
using KnetSessionStats = KnetStats;

struct KnetSession;

// Why a start failed, for the match start to word for the user.
struct KnetStartError {
  int stage;  // 1 open the UDP port, 2 read the listen address, 3 create the socket, 4 peer address
  int err;    // errno
  char text[128];
};

KnetSession* knet_session_create(const KnetSessionConfig* cfg, const KnetSessionCallbacks* cbs);
void knet_session_free(KnetSession* s);

int knet_session_open_udp(KnetSession* s, const char* bind_addr, const char* peer_addr);
int knet_session_open_udp_host(KnetSession* s, const char* bind_addr);
// A guest over one caller-provided datagram pipe (an ICE link through the adapters, or a test's).
int knet_session_open_callbacks(KnetSession* s, KnetEndpointSendFn send, KnetEndpointRecvFn recv,
                                void* user);
// A host over a hub of ICE links by slot (index 0 unused); every link must already be connected.
int knet_session_open_hub(KnetSession* s, KnetIceLink* const links[8]);

// ICE links the session owns. A guest holds one link to the host (open_ice, adopt_ice_link); the
// host a hub of one link per guest slot (open_ice_hub with a mask of slots 1-7, adopt_ice_hub).
// Opening creates and starts the links; adopting takes links the lobby already completed (the
// session then owns them; a refused adoption leaves them with the caller). The session starts in
// state 0 and every poll drives the links first: once every link is completed the handshake
// begins. A guest's link still not through, failed, or connected but silent is restarted once in
// relay-only operation when a TURN server is configured (see knet_ice_fallback_limits).
// Each 0, or -1 with no links left.
int knet_session_open_ice(KnetSession* s, const KNetIceConfig* cfg);
int knet_session_open_ice_hub(KnetSession* s, const KNetIceConfig* cfg, uint32_t slot_mask);
int knet_session_adopt_ice_link(KnetSession* s, KnetIceLink* link);
struct KnetIceHubPair {
  int slot;  // 1..7
  KnetIceLink* link;
};
int knet_session_adopt_ice_hub(KnetSession* s, const KnetIceHubPair* pairs, int count);
// A signal from the lobby for the single link, or for the hub link of a slot (1-7); -1 when there
// is no such link.
int knet_session_signal(KnetSession* s, const KnetIceSignal* sig);
int knet_session_signal_slot(KnetSession* s, int slot, const KnetIceSignal* sig);
// The single link's state; for a hub 5 when any link failed, else the lowest; 0 without links.
int knet_session_ice_state(const KnetSession* s);
// Slot 0: the single link; 1..7: that slot's hub link; null for none.
KnetIceLink* knet_session_ice_link(const KnetSession* s, int slot);
uint32_t knet_session_hub_mask(const KnetSession* s);

// The relay fallback's limits as the environment sets them now (each read at every evaluation;
// empty or out-of-range values give the default): KNET_ICE_NO_RELAY_FALLBACK set and not starting
// with "0" switches it off; KNET_ICE_RELAY_FALLBACK_MS (2000-60000, 5000) the stall limit;
// KNET_ICE_RELAY_PRIVATE_MS (1000-30000, 2500, at most the stall) the limit while every remote
// candidate seen is private; KNET_ICE_RELAY_DEAD_MS (2000-30000, 6000) how long a connected
// non-relay path may stay silent.
struct KnetIceFallbackLimits {
  int enabled;
  uint64_t stall_ms, early_ms, dead_ms;
};
void knet_ice_fallback_limits(KnetIceFallbackLimits* out);

void knet_session_poll(KnetSession* s);
void knet_session_pump(KnetSession* s);
int knet_session_advance(KnetSession* s, uint32_t tick);
void knet_session_tick_next(KnetSession* s);
void knet_session_set_tick(KnetSession* s, uint32_t tick);
uint32_t knet_session_tick(const KnetSession* s);
int knet_session_running(const KnetSession* s);
uint8_t knet_session_delay(const KnetSession* s);
int knet_session_local_slot(const KnetSession* s);
int knet_session_is_spectator(const KnetSession* s);
int knet_session_state(const KnetSession* s);
int knet_session_set_delay(KnetSession* s, int delay);
void knet_session_set_bool_option(KnetSession* s, int flag);
int knet_session_wait(KnetSession* s, int ms);
int knet_session_leave(KnetSession* s);
int knet_session_send(KnetSession* s, uint8_t* buf, int len);

int knet_session_timed_out(const KnetSession* s, uint32_t timeout_ms);
void knet_session_touch_peers(KnetSession* s);
int knet_session_slot_gone(const KnetSession* s, int slot, uint32_t timeout_ms);
uint32_t knet_session_gone_mask(const KnetSession* s, uint32_t timeout_ms);
int64_t knet_session_slot_silence_ms(const KnetSession* s, int slot);
int knet_session_slot_left(const KnetSession* s, int slot);
uint32_t knet_session_left_mask(const KnetSession* s);
int knet_session_mismatch(const KnetSession* s, uint32_t* tick, uint32_t* local, uint32_t* remote);

int knet_session_fill_local(KnetSession* s, uint32_t tick);
// Stores the local input (the callback's sample) for every tick from the current one through
// `last` that has none yet: an input asked for ahead of the delay is the one later sent (the
// batches carry it once the tick is within the delay). 0 for a spectator, a session not running,
// or `last` before the tick or more than 64 past it.
int knet_session_fill_local_through(KnetSession* s, uint32_t last);
// Stores a peer seat's input of a wire tick that came by another path (an episode's sealed rows)
// when none arrived for it; 1 when stored. Inputs that arrived are never replaced.
int knet_session_fill_remote_input(KnetSession* s, int slot, const KnetInputRecord* rec);
void knet_fill_delay_prefix(KnetSession* s, const uint8_t* bytes, int len);
void knet_session_reset(KnetSession* s);
void knet_session_reset_inputs(KnetSession* s);
int knet_session_input(const KnetSession* s, int slot, uint32_t tick, KnetInputRecord* out);
int knet_session_remote_input(const KnetSession* s, int slot, uint32_t tick, KnetInputRecord* out);
int knet_session_remote_tip(const KnetSession* s, int slot, uint32_t* out);
int64_t knet_session_input_age_ms(const KnetSession* s, int slot, uint32_t tick);
void knet_session_clear_peer_inputs(KnetSession* s);
void knet_send_inputs(KnetSession* s);
int knet_digest_tick(KnetSession* s, uint32_t tick);
uint32_t knet_input_digest(uint32_t tick, const KnetInputRecord* recs, int slot_count);

void knet_session_set_target_slot(KnetSession* s, int slot);
int knet_pop_note(KnetSession* s, uint8_t* kind, uint32_t* value, uint16_t* h0, uint16_t* h1);
int knet_take_text(KnetSession* s, char* buf, size_t cap);
int knet_take_name(KnetSession* s, uint8_t* attr, char* buf, size_t cap);
int knet_send_note(KnetSession* s, uint8_t kind, uint32_t value, uint16_t h0, uint16_t h1);
int knet_send_text(KnetSession* s, const char* text);
int knet_send_name(KnetSession* s, uint8_t attr, const char* text);
int knet_session_last_sender(const KnetSession* s);

// The largest blob a transfer or a ready check may announce.
constexpr uint32_t kKnetMaxXferBytes = 8u << 20;

// Reliable blob transfers of 1 byte to 8 MiB. The host sends ops 0-4 and 6 to the guests, a guest
// op 5 to the host. begin copies the blob (0, or -1 when refused); take hands out a finished blob
// (the outgoing one first, else the lowest sending slot's), which stays owned by the session until
// released. release takes -1 (everything), the local slot (the outgoing one) or a sending slot.
int knet_xfer_begin(KnetSession* s, uint8_t op, uint8_t arg, const void* data, uint32_t size);
int knet_xfer_busy(const KnetSession* s);
int knet_xfer_take(KnetSession* s, uint8_t* op, uint8_t* arg, const uint8_t** data, uint32_t* size);
int knet_xfer_take_slot(KnetSession* s, uint8_t* op, uint8_t* arg, const uint8_t** data,
                        uint32_t* size, int* slot);
void knet_xfer_release(KnetSession* s, int slot, int reset_inputs);
void knet_xfer_release_taken(KnetSession* s, int reset_inputs);
void knet_xfer_send_step(KnetSession* s);
int knet_xfer_slot_progress(const KnetSession* s, int slot, uint32_t* acked, uint32_t* size);
uint32_t knet_xfer_pending_mask(const KnetSession* s);
uint32_t knet_xfer_incoming_mask(const KnetSession* s);
void knet_xfer_drop_slot(KnetSession* s, int slot);
// Sending slots whose blob failed its hash three times and was given up on (the match must end).
uint32_t knet_xfer_failed_mask(const KnetSession* s);

// Ready checks. The host asks every target of the op to confirm (op, slot, size, value): start gives
// 0, or -1 off the host, when not running, while a transfer or an unanswered check is open, for op 5
// or above 6, a size above 8 MiB or no target. ready_state is 1 once every target answered (the out
// value 1 when all accepted); send_go releases the peers when all accepted a sized check, and closes
// the check in every case.
int knet_ready_start(KnetSession* s, uint8_t op, uint8_t slot, uint32_t size, uint32_t value);
// The same check naming the blob's SHA-256 as well (null: none); a guest reads it with
// knet_ready_request_sha and decides by size and SHA-256.
int knet_ready_start_sha(KnetSession* s, uint8_t op, uint8_t slot, uint32_t size, uint32_t value,
                         const uint8_t* sha);
int knet_session_ready_state(const KnetSession* s, int* all_accepted);
void knet_session_send_go(KnetSession* s);
int knet_ready_slot_state(const KnetSession* s, int slot, int* accepted);
void knet_ready_masks(const KnetSession* s, uint32_t* targets, uint32_t* answered,
                      uint32_t* accepted);
// Guest side: 1 while a request waits; answer gives -1 when none waits or on the host.
int knet_ready_request_info(const KnetSession* s, uint8_t* op, uint8_t* slot, uint32_t* size,
                            uint32_t* value);
int knet_ready_answer(KnetSession* s, int accept);
// 1 with the SHA-256 the waiting request names; 0 when none waits or it names none.
int knet_ready_request_sha(const KnetSession* s, uint8_t out[32]);
// Repeats what a lost datagram would leave unfinished; every poll runs it while a check is open.
void knet_ready_step(KnetSession* s);
void knet_ready_clear(KnetSession* s);

// Digest reports and episode-control messages. Each send works only while running (0, or -1 and
// nothing sent); each pop gives 1 and the oldest entry, recording its sender as the last sender,
// or 0 when its queue is empty. Repeats are folded on arrival; a full queue drops (counted).
int knet_send_digest_report(KnetSession* s, uint32_t tick, uint32_t digest);
int knet_pop_digest_report(KnetSession* s, uint32_t* tick, uint32_t* digest);
int knet_send_rb_sync(KnetSession* s, uint32_t epoch, uint32_t tick, uint32_t first,
                      uint32_t second, uint8_t seat, uint8_t kind, uint8_t flags);
int knet_pop_rb_sync(KnetSession* s, uint32_t* epoch, uint32_t* tick, uint32_t* first,
                     uint32_t* second, uint8_t* seat, uint8_t* kind, uint8_t* flags);
// At most 24 rows are sent; popped rows carry the ticks first_row_tick + i.
int knet_send_rb_seal_rows(KnetSession* s, uint32_t epoch, uint32_t first, uint32_t second,
                           uint8_t seat, uint32_t first_row_tick, const KnetSealRow* rows,
                           int count);
// `rows` has room for 24.
int knet_pop_rb_seal_rows(KnetSession* s, uint32_t* epoch, uint32_t* first, uint32_t* second,
                          uint8_t* seat, uint32_t* first_row_tick, KnetSealRow* rows, int* count);
int knet_send_rb_baseline(KnetSession* s, uint32_t epoch, uint32_t load_tick, uint32_t core,
                          uint32_t ready, uint32_t av, uint32_t ext);
int knet_pop_rb_baseline(KnetSession* s, uint32_t* epoch, uint32_t* load_tick, uint32_t* core,
                         uint32_t* ready, uint32_t* av, uint32_t* ext);
int knet_send_rb_post(KnetSession* s, uint32_t epoch, uint32_t tip_tick, uint32_t core,
                      uint32_t av, uint8_t flag);
int knet_pop_rb_post(KnetSession* s, uint32_t* epoch, uint32_t* tip_tick, uint32_t* core,
                     uint32_t* av, uint8_t* flag);
int knet_send_rb_resolved(KnetSession* s, uint32_t tick);
int knet_pop_rb_resolved(KnetSession* s, uint32_t* tick);
uint32_t knet_session_queue_drops(const KnetSession* s);

void knet_session_stats(const KnetSession* s, KnetStats* out);
const char* knet_status_name(int code);
int knet_session_peer_version(const KnetSession* s);
// What a peer slot announced it reads (kKnetFeatures bits, from its HELLO or JOIN); 0 for none.
uint32_t knet_session_peer_features(const KnetSession* s, int slot);
const char* knet_version();
uint32_t knet_hash(const void* data, size_t len);
KnetEndpoint* knet_session_endpoint(KnetSession* s);

// The names the rollback layer's match start uses.
int knet_session_listen(KnetSession* s, const char* bind_addr, KnetStartError* err);
int knet_session_dial(KnetSession* s, const char* bind_addr, const char* peer_addr,
                      KnetStartError* err);
int knet_peer_silent(const KnetSession* s, uint32_t ms);
int64_t knet_input_slack_ms(const KnetSession* s, int slot, uint32_t tick);

// The names the rollback layer's match start and its transfer rounds use.
int knet_ice_start(KnetSession* s, const KNetIceConfig* cfg);  // knet_session_open_ice
int knet_ice_adopt_hub(KnetSession* s, const KnetIceHubPair* pairs, int count);
int knet_ice_adopt_host(KnetSession* s, KnetIceLink* link);
// The signal goes to the single link, or on a hub to the link of the slot in its `peer` byte.
int knet_ice_signal_in(KnetSession* s, const KnetIceSignal* sig);
void knet_ice_fallback_step(KnetSession* s);  // knet_session_poll
int knet_xfer_start(KnetSession* s, uint8_t op, uint8_t slot, uint32_t size, uint32_t hash);
int knet_xfer_pending_request(const KnetSession* s, uint8_t* op, uint32_t* size, uint32_t* hash,
                              uint8_t* slot);
int knet_xfer_answer(KnetSession* s, int match);
void knet_xfer_round_reset(KnetSession* s);

// Sinks for a session's ICE links: the single link passes its signals to the session's signal
// callback; a hub link names the session and its slot, and its signals carry that slot.
struct KnetHubLinkCtx {
  KnetSession* session;
  int slot;
};
void knet_ice_forward_event(const KnetIceSignal* sig, void* session);
void knet_ice_hub_forward_event(const KnetIceSignal* sig, void* hub_ctx);
