/*
 * Holds the state of one rollback episode and the input rows it replays. Beginning an episode
 * closes the old window and enters sealing; opening the window fills it through `fetch_input`, and
 * later fetches or peer rows replace entries and set bits in the per-seat masks, which the seal
 * queries read. The window's length and target tick move together when it opens or grows. Later
 * phases are mostly set by the caller, and the frontier carries over from one episode to the next.
 * The closing functions expose the global session and forward to the scheduler.
 */
#include "netplay/tvo/rb_session.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "netplay/netplay_settings.h"
#include "netplay/rb_fmv.h"
#include "netplay/rb_host.h"
#include "netplay/tvo/input_store.h"
#include "netplay/tvo/scheduler.h"
#include "netplay/tvo/snapshot_table.h"

TvoHostTable g_tvo_host = {};

namespace {

// The stride is always 8, whatever the seat count: offset 3, seat 2 is index 26.
InputRecord* row_at(RbSession* s, uint32_t offset, uint32_t seat) {
  return &s->window[offset * kRbMaxSeats + seat];
}
const InputRecord* row_at(const RbSession* s, uint32_t offset, uint32_t seat) {
  return &s->window[offset * kRbMaxSeats + seat];
}

bool phase_live(uint32_t phase) { return phase != kRbIdle && phase != kRbEnded && phase != kRbAborted; }

void clear_masks(RbSession* s) { std::memset(s->sealed, 0, sizeof(s->sealed)); }

// Reads every seat's row of one window offset, as opening and extending do: the local seat's row
// is kept without marking it, a peer's only when it is a received input, which marks it.
void fill_offset(RbSession* s, uint32_t offset) {
  const uint32_t tick = s->window_base + offset;
  const uint32_t seats = std::min(s->config.seat_count, kRbMaxSeats);
  for (uint32_t seat = 0; seat < seats; ++seat) {
    InputRecord* row = row_at(s, offset, seat);
    *row = InputRecord{};
    // Stamped before the fetch, so a row whose fetch fails is still an absent row with the right
    // tick.
    row->tick = tick;
    InputRecord fetched = *row;
    const bool ok = s->callbacks.fetch_input(s->callbacks.user_data, static_cast<int>(seat), tick,
                                             &fetched);
    // The local row is taken even if predicted and gets no mark here; tvo_engine_row_sealed judges
    // it by `present`, and tvo_engine_all_sealed leaves the local seat out.
    if (seat == s->config.local_seat) {
      if (ok) {
        *row = fetched;
        row->tick = tick;
      }
    } else if (ok && fetched.present && !fetched.predicted) {
      *row = fetched;
      // The source may have stamped another tick; inside the window a row's tick must match its
      // offset.
      row->tick = tick;
      // The mask has 64 bits, and shifting by 64 or more is undefined.
      if (offset < 64) s->sealed[seat] |= 1ull << offset;
    }
  }
}

}  // namespace

RbSession* tvo_engine_create(const RbSessionConfig* config, const RbSessionCallbacks* callbacks) {
  if (!config || !callbacks) return nullptr;
  if (!callbacks->load_request || !callbacks->reserved || !callbacks->fetch_input) return nullptr;
  auto* s = static_cast<RbSession*>(std::calloc(1, sizeof(RbSession)));
  if (!s) return nullptr;
  s->config = *config;
  s->callbacks = *callbacks;
  RbSessionConfig& c = s->config;
  // Capped at 64 so that every offset has a bit in the `sealed` masks.
  if (c.window_capacity < 1 || c.window_capacity > 64) c.window_capacity = 64;
  if (c.seat_count == 0) c.seat_count = 2;
  if (c.seat_count > 8) c.seat_count = 8;
  // Tested after the seat count is settled: a count of 0 becomes 2, so local seat 2 passes as a
  // spectator, while a count of 12 becomes 8 and local seat 9 is refused.
  if (c.seat_count < c.local_seat) {
    std::free(s);
    return nullptr;
  }
  if (c.max_span > 32) c.max_span = 32;
  // The 0xFFFFFFFF case has to come before the cap, which would otherwise turn "no lead" into 8.
  if (c.target_lead == 0 && c.max_span != 0) c.target_lead = 2;
  else if (c.target_lead == 0xFFFFFFFFu) c.target_lead = 0;
  else if (c.target_lead > 8) c.target_lead = 8;
  if (c.light_span == 0) c.light_span = 16;
  if (c.light_span > 32) c.light_span = 32;
  // Allocated once at full capacity and never resized; opening and extending refuse anything that
  // doesn't fit.
  s->window = static_cast<InputRecord*>(
      std::calloc(static_cast<size_t>(c.window_capacity) * kRbMaxSeats, sizeof(InputRecord)));
  if (!s->window) {
    std::free(s);
    return nullptr;
  }
  tvo_engine_reset(s);
  s->frontier = 0;
  return s;
}

void tvo_engine_free(RbSession* s) {
  if (!s) return;
  std::free(s->window);
  std::free(s);
}

// Returns to idle but keeps the configuration, the callbacks and the window's memory, so the
// record can be used for another episode.
void tvo_engine_reset(RbSession* s) {
  if (!s) return;
  s->phase = kRbIdle;
  s->epoch = s->mismatch_tick = s->load_tick = s->target_tick = 0;
  s->edge_seat = -1;
  s->initiated = s->following = s->episode_flags = 0;
  s->window_open = 0;
  s->window_length = 0;
  s->window_base = 0;
  clear_masks(s);
}

uint32_t tvo_engine_phase(const RbSession* s) { return s ? s->phase : 0; }
bool tvo_engine_episode_open(const RbSession* s) { return s && s->phase != kRbIdle; }
// Relies on baseline, replay and verify being consecutive values; a phase inserted between them
// would count as replaying too.
bool tvo_engine_replaying(const RbSession* s) {
  return s && s->phase >= kRbBaseline && s->phase <= kRbVerify;
}
bool tvo_engine_tip_held(const RbSession* s) { return s && s->phase == kRbTipHold; }
uint32_t tvo_engine_max_span(const RbSession* s) { return s ? s->config.max_span : 0; }
uint32_t tvo_engine_target_lead(const RbSession* s) { return s ? s->config.target_lead : 0; }
uint32_t tvo_engine_light_span(const RbSession* s) { return s ? s->config.light_span : 16; }
uint32_t tvo_engine_epoch(const RbSession* s) { return s ? s->epoch : 0; }
uint32_t tvo_engine_mismatch_tick(const RbSession* s) { return s ? s->mismatch_tick : 0; }
uint32_t tvo_engine_load_tick(const RbSession* s) { return s ? s->load_tick : 0; }
uint32_t tvo_engine_target_tick(const RbSession* s) { return s ? s->target_tick : 0; }
int32_t tvo_engine_edge_seat(const RbSession* s) { return s ? s->edge_seat : -1; }
bool tvo_engine_following(const RbSession* s) { return s && s->following != 0; }
uint8_t tvo_engine_flags(const RbSession* s) { return s ? s->episode_flags : 0; }
bool tvo_engine_light(const RbSession* s) { return s && (s->episode_flags & kRbEpisodeLight); }

// The order test comes first because the unsigned subtraction would wrap. With span 16 and
// frontier 0, load 100 is light up to target 102; with frontier 90 it is light up to 116, but a
// load of 89 never is.
bool tvo_light_ok(uint32_t load, uint32_t target, uint32_t frontier, uint32_t span) {
  if (target < load || target - load > span) return false;
  return frontier == 0 ? target - load <= 2 : load >= frontier;
}

// Mismatch 50, tip 60 and lead 2 give 62.
uint32_t tvo_engine_target_for(const RbSession* s, uint32_t mismatch, uint32_t tip) {
  const uint32_t m = std::max(mismatch, tip);
  if (!s) return m;
  const uint32_t sum = m + s->config.target_lead;
  return sum < m ? m : sum;
}

void tvo_engine_begin(RbSession* s, const RbBeginRecord* b) {
  if (!s || !b) return;
  s->epoch = b->epoch;
  s->mismatch_tick = b->mismatch_tick;
  s->load_tick = b->load_tick;
  s->target_tick = b->target_tick;
  s->edge_seat = b->edge_seat;
  s->initiated = b->initiated;
  s->following = b->following;
  s->episode_flags = b->episode_flags;
  // The light flag is worked out afresh from this side's frontier unless the session is following;
  // a follower keeps the flag it was handed, whatever its own frontier says.
  if (!s->following) {
    s->episode_flags = static_cast<uint8_t>(s->episode_flags & ~kRbEpisodeLight);
    if (tvo_light_ok(s->load_tick, s->target_tick, s->frontier, s->config.light_span))
      s->episode_flags |= kRbEpisodeLight;
  }
  // Rows can't be merged until tvo_engine_open_window runs again for this episode.
  s->window_open = 0;
  s->window_length = 0;
  s->phase = kRbSealing;
  clear_masks(s);
}

// Once the window is open, any tick up to the target is accepted, even one below the base. A later
// tick must still fit the capacity, since the window could grow to hold it: base 100 with capacity
// 64 takes ticks up to 163.
bool tvo_engine_window_accepts(const RbSession* s, uint32_t tick) {
  if (!s || !s->window_open || !phase_live(s->phase)) return false;
  if (tick <= s->target_tick) return true;
  return tick >= s->window_base && tick - s->window_base < s->config.window_capacity;
}

void tvo_engine_open_window(RbSession* s, uint32_t load, uint32_t tip) {
  if (!s) return;
  // Closed before the range check, so a refused range leaves no window rather than the old one.
  s->window_open = 0;
  s->window_length = 0;
  clear_masks(s);
  if (tip < load || tip - load >= s->config.window_capacity) return;
  s->window_base = load;
  // Both ends are included: load 100 and tip 107 fill eight rows.
  for (uint32_t off = 0; off <= tip - load; ++off) fill_offset(s, off);
  s->window_open = 1;
  s->target_tick = tip;
  s->window_length = tip - load + 1;
}

bool tvo_engine_extend(RbSession* s, uint32_t tip) {
  if (!s || !s->window_open || !phase_live(s->phase)) return false;
  if (tip > s->target_tick) {
    if (tip < s->window_base || tip - s->window_base >= s->config.window_capacity) return false;
    // Only the new offsets are read, so existing rows and their marks survive growth.
    for (uint32_t off = s->window_length; off <= tip - s->window_base; ++off) fill_offset(s, off);
    s->window_length = tip - s->window_base + 1;
    s->target_tick = tip;
  }
  // Verification can't stand once more may have to be replayed. This also happens when the tip is
  // not past the target and nothing was added.
  if (s->phase == kRbVerify) s->phase = kRbReplay;
  return true;
}

// Reads one seat's rows again for an inclusive tick range, clipped to the window. A failed fetch,
// or a peer input that is missing or predicted, leaves the old row and mark alone. True means the
// request was valid, not that a row changed.
bool tvo_engine_refetch(RbSession* s, int seat, uint32_t from, uint32_t to) {
  if (!s || !s->window_open || to < from || seat < 0 || seat > 7) return false;
  const uint32_t useat = static_cast<uint32_t>(seat);
  for (uint32_t off = 0; off < s->window_length; ++off) {
    const uint32_t tick = s->window_base + off;
    if (tick < from || tick > to) continue;
    InputRecord fetched{};
    fetched.tick = tick;
    if (!s->callbacks.fetch_input(s->callbacks.user_data, seat, tick, &fetched)) continue;
    const bool local = useat == s->config.local_seat;
    if (!local && (!fetched.present || fetched.predicted)) continue;
    *row_at(s, off, useat) = fetched;
    row_at(s, off, useat)->tick = tick;
    // Unlike the first fill, this marks the local seat too, provided its input is present.
    if ((local ? fetched.present : 1) && off < 64) s->sealed[useat] |= 1ull << off;
  }
  return true;
}

bool tvo_engine_apply_seal_rows(RbSession* s, uint32_t epoch, uint32_t base, uint32_t target,
                                int seat, uint32_t first_row, const InputRecord* rows,
                                uint32_t count) {
  if (!s || !s->window_open || seat < 0 || seat > 7) return false;
  // Rows are placed by offset, so a message from another episode or with another base would land
  // on the wrong ticks.
  if (epoch != s->epoch || base != s->window_base) return false;
  if (target < s->target_tick) return false;
  // The window grows first, so that rows for the new ticks have somewhere to go. A message with no
  // rows can still extend it.
  if (target > s->target_tick && !tvo_engine_extend(s, target)) return false;
  if (count == 0) return true;
  if (!rows) return false;
  const uint32_t useat = static_cast<uint32_t>(seat);
  for (uint32_t k = 0; k < count; ++k) {
    // Added in 64 bits so a huge `first_row` can't wrap round to a low offset; rows past the end
    // are dropped.
    const uint64_t off64 = static_cast<uint64_t>(first_row) + k;
    if (off64 >= s->window_length) break;
    const uint32_t off = static_cast<uint32_t>(off64);
    const InputRecord& in = rows[k];
    if (!in.present) continue;
    InputRecord* row = row_at(s, off, useat);
    // The stored input stays, yet the mark below is still set for this tick.
    const bool keep_received = in.predicted && row->present && !row->predicted;
    if (!keep_received) {
      *row = in;
      row->tick = s->window_base + off;
    }
    if (off < 64) s->sealed[useat] |= 1ull << off;
  }
  return true;
}

bool tvo_engine_window_open(const RbSession* s) { return s && s->window_open; }
uint32_t tvo_engine_window_length(const RbSession* s) { return s ? s->window_length : 0; }
uint32_t tvo_engine_window_base(const RbSession* s) { return s ? s->window_base : 0; }

// The lower bound is checked first, since a tick below the base would wrap to a large offset.
bool tvo_engine_in_window(const RbSession* s, uint32_t tick) {
  return s && s->window_open && tick >= s->window_base && tick - s->window_base < s->window_length;
}

bool tvo_engine_row(const RbSession* s, int seat, uint32_t tick, InputRecord* out) {
  if (!tvo_engine_in_window(s, tick) || seat < 0 || seat > 7) return false;
  const InputRecord* row = row_at(s, tick - s->window_base, static_cast<uint32_t>(seat));
  // Filled even when the row is absent, so the return value tells whether it holds an input.
  if (out) *out = *row;
  return row->present != 0;
}

bool tvo_engine_row_sealed(const RbSession* s, int seat, uint32_t tick) {
  if (!tvo_engine_in_window(s, tick) || seat < 0 || seat > 7) return false;
  const uint32_t off = tick - s->window_base;
  const InputRecord* row = row_at(s, off, static_cast<uint32_t>(seat));
  if (static_cast<uint32_t>(seat) == s->config.local_seat) return row->present != 0;
  // The mark is enough even if the row is predicted, as a peer's merged row can be; without it
  // only a received input counts.
  if (off < 64 && (s->sealed[seat] >> off & 1)) return true;
  return row->present && !row->predicted;
}

bool tvo_engine_seat_sealed(const RbSession* s, int seat) {
  if (!s || !s->window_open || seat < 0 || seat > 7) return false;
  // A full window needs its own case because shifting by 64 is undefined. A length of 8 wants
  // 0xFF.
  const uint64_t want = s->window_length >= 64 ? ~0ull : (1ull << s->window_length) - 1;
  return (s->sealed[seat] & want) == want;
}

bool tvo_engine_all_sealed(const RbSession* s) {
  if (!s || !s->window_open) return false;
  const uint32_t n = s->config.seat_count;
  // Builds the seats to wait for: with four seats, local seat 1 and no seat mask, 0b1111 becomes
  // 0b1101. A spectator's seat equals the count, so nothing is removed for it. If no seat is left,
  // the answer is true at once.
  uint32_t set = (n >= 1 && n <= 8) ? (1u << n) - 1 : 0xFFu;
  if (s->config.seat_mask) set &= s->config.seat_mask;
  if (s->config.local_seat < n) set &= ~(1u << s->config.local_seat);
  for (int seat = 0; seat < 8; ++seat)
    if ((set >> seat & 1) && !tvo_engine_seat_sealed(s, seat)) return false;
  return true;
}

// Copies rows as they are, sealed or not. With length 8, first 6 and n 5 it copies two; a start
// past the end succeeds with a count of 0.
bool tvo_engine_copy_rows(const RbSession* s, int seat, uint32_t first, uint32_t n,
                          InputRecord* dst, uint32_t* count_out) {
  if (!s || !dst || !count_out || !s->window_open || seat < 0 || seat > 7) return false;
  uint32_t copied = 0;
  if (first < s->window_length) {
    copied = std::min(n, s->window_length - first);
    for (uint32_t k = 0; k < copied; ++k) dst[k] = *row_at(s, first + k, static_cast<uint32_t>(seat));
  }
  *count_out = copied;
  return true;
}

// Doesn't check the transition. An aborted episode raises the frontier just as an ended one does,
// so a later load below its target is not light.
void tvo_engine_set_phase(RbSession* s, uint32_t phase) {
  if (!s) return;
  s->phase = phase;
  if (phase == kRbEnded || phase == kRbAborted) tvo_engine_raise_frontier(s, s->target_tick);
}

void tvo_engine_enter_verify(RbSession* s) {
  if (s) s->phase = kRbVerify;
}

// Only a verifying episode can hold. The frontier rises already here, though the episode still
// counts as open and its window can still be extended.
bool tvo_engine_hold_tip(RbSession* s) {
  if (!s || s->phase != kRbVerify || !s->window_open) return false;
  tvo_engine_raise_frontier(s, s->target_tick);
  s->phase = kRbTipHold;
  return true;
}

uint32_t tvo_engine_frontier(const RbSession* s) { return s ? s->frontier : 0; }
void tvo_engine_raise_frontier(RbSession* s, uint32_t t) {
  // Moves upwards only, so callers needn't compare first; lowering has its own function.
  if (s && t > s->frontier) s->frontier = t;
}
void tvo_engine_lower_frontier(RbSession* s, uint32_t t) {
  if (s && t < s->frontier) s->frontier = t;
}

// ---- Process-wide -----------------------------------------------------------------------------

void tvo_install_callbacks(const TvoHostTable* table) {
  tvo_reset_stats();
  g_tvo_host = table ? *table : TvoHostTable{};
}

void rb_install_tvo_host(const TvoHostBase* base) {
  if (!base) {
    tvo_install_callbacks(nullptr);
    return;
  }
  TvoHostTable t{};
  // The cells are kept as pointers, so they must outlive the installed table.
  t.session_cell = base->session_cell;
  t.delay_cell = base->delay_cell;
  t.prediction_cell = base->prediction_cell;
  t.seat_cell = base->seat_cell;
  // Settled once at installation; a later change of the setting needs a new install.
  t.relay_pacing = netplay_force_turn_env(base->force_turn) ? 1 : 0;
  t.clock_ms = [](void*) { return tvo_now_ms(); };
  // The adapters look up the global session at each call, so the table may be installed before a
  // session exists and stays valid after it is replaced.
  t.episode_open = [](void*) { return rb_episode_open(); };
  t.tip_held = [](void*) { return rb_tip_hold_active(); };
  t.lockstep = [](void*) { return rb_fmv_lockstep_holds(); };
  t.lockstep_reason = [](void*) { return rb_fmv_lockstep_reason(); };
  t.media_active = [](void*) { return rb_media_active(); };
  t.desync_hold = [](void*) { return rb_fmv_desync_hold(); };
  tvo_install_callbacks(&t);
}

bool rb_episode_open() { return tvo_engine_episode_open(g_rb_session); }
bool rb_replaying() { return tvo_engine_replaying(g_rb_session); }
bool rb_tip_hold_active() { return tvo_engine_tip_held(g_rb_session); }
uint32_t rb_phase() { return tvo_engine_phase(g_rb_session); }
uint32_t rb_episode_target() {
  // A null session never counts as open, which is what guards the dereference.
  return tvo_engine_episode_open(g_rb_session) ? g_rb_session->target_tick : 0;
}
uint32_t rb_max_span() { return tvo_engine_max_span(g_rb_session); }

// From here on each function hands its arguments unchanged to its tvo_ counterpart and keeps no
// state of its own.
void rb_delay_commit() { tvo_delay_commit(); }
uint32_t rb_wire_tick_for(uint32_t tick) { return tvo_wire_tick_for(tick); }
bool rb_pacing_step(uint32_t tick, uint32_t wire_tick, const KnetStats* stats) {
  return tvo_pacing_step(tick, wire_tick, stats);
}
bool rb_invent_decide(int seat, uint32_t tick, uint32_t wire_tick, const KnetStats* stats, int p,
                      const char** reason_out) {
  return tvo_invent_decide(seat, tick, wire_tick, stats, p, reason_out);
}
void rb_note_remote_arrival() { tvo_note_remote_arrival(); }
void rb_after_admit(bool invented_any) { tvo_after_admit(invented_any); }
void rb_set_stall_reason(const char* text) { tvo_set_stall_reason(text); }
const char* rb_stall_reason() { return tvo_stall_reason(); }
void rb_note_mispredict(uint32_t age_ticks) { tvo_note_mispredict(age_ticks); }
void rb_arm_cushion() { tvo_arm_cushion(); }
void rb_arm_invent_catchup() { tvo_arm_invent_catchup(); }
