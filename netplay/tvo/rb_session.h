#pragma once
// The rollback engine's record of a match: its seats, the current episode (phase, epoch, ticks)
// and the episode's replay window of per-seat input rows with a per-seat mark of which rows are
// authoritative. The engine never sends anything and never touches the machine; it reads inputs
// through `fetch_input`. Beside it, the table through which the input scheduler reads the host.
// Emulation thread only; one match per process.
#include <cstdint>

#include "netplay/tvo/input_record.h"

struct KnetSession;
struct KnetStats;

struct RbSessionConfig {
  uint32_t local_seat;       // equal to seat_count for a spectator
  uint32_t start_delay;      // kept, not read by the engine
  uint32_t window_capacity;  // 1..64, anything else 64
  uint32_t seat_count;       // 0 -> 2, above 8 -> 8
  uint32_t max_span;         // at most 32
  uint32_t target_lead;      // 0 -> 2 when max_span is set; 0xFFFFFFFF -> 0; at most 8
  uint32_t light_span;       // 0 -> 16; at most 32
  uint32_t seat_mask;        // 0 = every seat occupied
};

struct RbSessionCallbacks {
  void* user_data;  // passed first to fetch_input
  int (*save_snapshot)(void* ctx, uint32_t tick);
  void (*load_request)(void* ctx, uint32_t tick);  // required
  int (*reserved)(void* ctx);                      // required
  uint32_t (*state_digest)(void* ctx);
  bool (*confirmed_through)(void* ctx, uint32_t tick);
  bool (*fetch_input)(void* ctx, int seat, uint32_t tick, InputRecord* out);  // required
  void* unused8[5];
  bool (*confirmed_through_at)(const uint32_t* tick);
  void* unused14;
};

enum RbPhase : uint32_t {
  kRbIdle = 0,
  kRbSealing = 1,
  kRbBaseline = 2,
  kRbReplay = 3,
  kRbVerify = 4,
  kRbTipHold = 5,
  kRbEnded = 6,  // never entered; counts as ended
  kRbAborted = 7,
};

constexpr uint32_t kRbMaxSeats = 8;
constexpr uint8_t kRbEpisodeLight = 1;

struct RbSession {
  RbSessionConfig config;
  RbSessionCallbacks callbacks;
  uint32_t phase;
  uint32_t epoch;  // initiator's episode counter << 3 | initiator seat & 7
  uint32_t mismatch_tick;
  uint32_t load_tick;
  uint32_t target_tick;
  int32_t edge_seat;  // -1 none
  uint8_t initiated;
  uint8_t following;
  uint8_t episode_flags;  // bit 0 light
  InputRecord* window;    // window_capacity x 8 rows; row of offset i, seat s at i * 8 + s
  uint32_t window_length;
  uint32_t window_base;
  uint8_t window_open;
  uint64_t sealed[kRbMaxSeats];  // bit i: the row of window_base + i is authoritative
  uint32_t frontier;             // highest target an ended episode reached; survives resets
};

struct RbBeginRecord {
  uint32_t epoch;
  uint32_t mismatch_tick;
  uint32_t load_tick;
  uint32_t target_tick;
  int32_t edge_seat;
  uint8_t initiated;
  uint8_t following;
  uint8_t episode_flags;
};

// What the input scheduler reads of the host. A null slot counts as absent.
struct TvoHostTable {
  KnetSession* const* session_cell;
  int* delay_cell;       // input delay D
  int* prediction_cell;  // prediction cap P
  int* seat_cell;        // local seat
  intptr_t relay_pacing; // only the lower 32 bits are read
  void* reserved_cell;
  void* ctx;
  uint32_t (*clock_ms)(void* ctx);
  uint32_t (*rtt_ms)(void* ctx);
  bool (*episode_open)(void* ctx);
  bool (*tip_held)(void* ctx);
  bool (*lockstep)(void* ctx);
  const char* (*lockstep_reason)(void* ctx);
  bool (*media_active)(void* ctx);
  bool (*desync_hold)(void* ctx);
  bool (*pre_admit_hold)(void* ctx, uint32_t tick, uint32_t wire_tick, const char** reason_out);
  uint32_t (*episode_count)(void* ctx);
  uint32_t (*resim_ticks)(void* ctx);
};

// ---- Record -----------------------------------------------------------------------------------
// Null on a null argument, a missing required callback, a local seat above the seat count or no
// memory.
RbSession* tvo_engine_create(const RbSessionConfig* config, const RbSessionCallbacks* callbacks);
void tvo_engine_free(RbSession* s);
void tvo_engine_reset(RbSession* s);  // keeps frontier

uint32_t tvo_engine_phase(const RbSession* s);
bool tvo_engine_episode_open(const RbSession* s);
bool tvo_engine_replaying(const RbSession* s);
bool tvo_engine_tip_held(const RbSession* s);
uint32_t tvo_engine_max_span(const RbSession* s);
uint32_t tvo_engine_target_lead(const RbSession* s);
uint32_t tvo_engine_light_span(const RbSession* s);  // 16 for null
uint32_t tvo_engine_epoch(const RbSession* s);
uint32_t tvo_engine_mismatch_tick(const RbSession* s);
uint32_t tvo_engine_load_tick(const RbSession* s);
uint32_t tvo_engine_target_tick(const RbSession* s);
int32_t tvo_engine_edge_seat(const RbSession* s);  // -1 for null
bool tvo_engine_following(const RbSession* s);
uint8_t tvo_engine_flags(const RbSession* s);
bool tvo_engine_light(const RbSession* s);

// A short episode: target within span of load and either nothing ended yet and at most two
// ticks, or a load at or past the frontier.
bool tvo_light_ok(uint32_t load, uint32_t target, uint32_t frontier, uint32_t span);
// max(mismatch, tip) + target_lead, the lead dropped when the sum overflows.
uint32_t tvo_engine_target_for(const RbSession* s, uint32_t mismatch, uint32_t tip);

// ---- Episode and window -----------------------------------------------------------------------
void tvo_engine_begin(RbSession* s, const RbBeginRecord* begin);
bool tvo_engine_window_accepts(const RbSession* s, uint32_t tick);
void tvo_engine_open_window(RbSession* s, uint32_t load, uint32_t tip);
bool tvo_engine_extend(RbSession* s, uint32_t tip);
bool tvo_engine_refetch(RbSession* s, int seat, uint32_t from, uint32_t to);
// Merges a peer's rows (tick of row k = base + first_row + k). A predicted row never replaces a
// received one, but every present row marks its tick authoritative.
bool tvo_engine_apply_seal_rows(RbSession* s, uint32_t epoch, uint32_t base, uint32_t target,
                                int seat, uint32_t first_row, const InputRecord* rows,
                                uint32_t count);
bool tvo_engine_window_open(const RbSession* s);
uint32_t tvo_engine_window_length(const RbSession* s);
uint32_t tvo_engine_window_base(const RbSession* s);
bool tvo_engine_in_window(const RbSession* s, uint32_t tick);
bool tvo_engine_row(const RbSession* s, int seat, uint32_t tick, InputRecord* out);
bool tvo_engine_row_sealed(const RbSession* s, int seat, uint32_t tick);
bool tvo_engine_seat_sealed(const RbSession* s, int seat);
bool tvo_engine_all_sealed(const RbSession* s);
bool tvo_engine_copy_rows(const RbSession* s, int seat, uint32_t first, uint32_t n,
                          InputRecord* dst, uint32_t* count_out);

void tvo_engine_set_phase(RbSession* s, uint32_t phase);
void tvo_engine_enter_verify(RbSession* s);
bool tvo_engine_hold_tip(RbSession* s);
uint32_t tvo_engine_frontier(const RbSession* s);
void tvo_engine_raise_frontier(RbSession* s, uint32_t t);
void tvo_engine_lower_frontier(RbSession* s, uint32_t t);

// ---- Process-wide session and host table ------------------------------------------------------
// IMPORTANT: owned by the rollback layer (created at rollback start, freed at match end); null
// outside a match.
extern RbSession* g_rb_session;
// The scheduler's copy of the host table.
extern TvoHostTable g_tvo_host;

// Resets every scheduler statistic and latch, then copies the table (null clears it).
void tvo_install_callbacks(const TvoHostTable* table);

// The first five words of the host table, as the match start gives them. `force_turn` is the
// match's relay-only setting; PSX_NET_FORCE_TURN may override it.
struct TvoHostBase {
  KnetSession* const* session_cell;
  int* delay_cell;
  int* prediction_cell;
  int* seat_cell;
  int force_turn;
};
// Fills the host table from `base` with the engine's own adapters (the monotonic clock, the
// episode and tip-hold queries of the global session) and installs it; the slots whose sources
// the rollback layer supplies stay empty, which the scheduler treats as absent. Null clears it.
void rb_install_tvo_host(const TvoHostBase* base);

// Queries on the global session; 0 without one.
bool rb_episode_open();
bool rb_replaying();
bool rb_tip_hold_active();
uint32_t rb_phase();
uint32_t rb_episode_target();
uint32_t rb_max_span();

// Pass-throughs to the scheduler.
void rb_delay_commit();
uint32_t rb_wire_tick_for(uint32_t tick);
bool rb_pacing_step(uint32_t tick, uint32_t wire_tick, const KnetStats* stats);
bool rb_invent_decide(int seat, uint32_t tick, uint32_t wire_tick, const KnetStats* stats, int p,
                      const char** reason_out);
void rb_note_remote_arrival();
void rb_after_admit(bool invented_any);
void rb_set_stall_reason(const char* text);
const char* rb_stall_reason();
void rb_note_mispredict(uint32_t age_ticks);
void rb_arm_cushion();
void rb_arm_invent_catchup();
