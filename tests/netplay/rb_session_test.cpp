/*
 * Drives the rollback session engine by itself, with no machine and no network. Engine creates a
 * session whose fetch_input callback answers from a Source map, so a test fills the map, begins an
 * episode, opens its window and then asks which rows are sealed. The rows have to be in the map
 * before the window opens, because opening is what fetches them. Tests of the rb_ functions point
 * the global g_rb_session at their own engine and clear it before that engine is freed. The last
 * tests cover the host table and the conversion between pad and input records.
 */
#include "netplay/tvo/rb_session.h"

#include <gtest/gtest.h>

#include <map>
#include <utility>

#include "netplay/netplay_pad.h"

namespace {

// What fetch_input answers, per (seat, tick); anything absent is "no input".
struct Source {
  std::map<std::pair<int, uint32_t>, InputRecord> rows;
  int calls = 0;
};

// ctx is the Source that Engine passes as user_data. On a miss the output record is left
// untouched, so only the return value tells that there is no input.
bool fetch(void* ctx, int seat, uint32_t tick, InputRecord* out) {
  auto* src = static_cast<Source*>(ctx);
  src->calls += 1;
  auto it = src->rows.find({seat, tick});
  if (it == src->rows.end()) return false;
  *out = it->second;
  return true;
}
void load_request(void*, uint32_t) {}
int reserved(void*) { return 0; }

// present has to be 1, or the engine skips the row as absent. tick may stay 0, since the engine
// puts the window's own tick on the row.
InputRecord row(uint16_t buttons, bool predicted, uint32_t tick = 0) {
  InputRecord r{};
  r.tick = tick;
  r.buttons = buttons;
  r.present = 1;
  r.predicted = predicted ? 1 : 0;
  r.axis2 = r.axis3 = 0x80;
  return r;
}

// Holds both the session and the Source its callback points to, so an Engine must stay where it
// was built; a copy would free the same session twice. The session pointer is null when the
// configuration is refused.
struct Engine {
  Source src;
  RbSession* s = nullptr;
  explicit Engine(RbSessionConfig cfg) {
    RbSessionCallbacks cb{};
    cb.user_data = &src;
    cb.load_request = load_request;
    cb.reserved = reserved;
    cb.fetch_input = fetch;
    s = tvo_engine_create(&cfg, &cb);
  }
  ~Engine() { tvo_engine_free(s); }
  void begin(uint32_t load, uint32_t target, bool following = false, uint8_t flags = 0) {
    RbBeginRecord b{};
    // Fixed for every episode begun here; seal rows sent with another epoch are refused.
    b.epoch = 0x11;
    b.load_tick = load;
    b.target_tick = target;
    b.edge_seat = 1;
    b.following = following ? 1 : 0;
    b.episode_flags = flags;
    tvo_engine_begin(s, &b);
  }
};

// The fields left at zero take the engine's own values, such as a capacity of 64 and a light span
// of 16, while max_span stays 0.
RbSessionConfig two_seats() {
  RbSessionConfig c{};
  c.local_seat = 0;
  c.seat_count = 2;
  return c;
}

TEST(RbSession, ConfigClamps) {
  Engine zero(RbSessionConfig{});
  ASSERT_NE(zero.s, nullptr);
  EXPECT_EQ(zero.s->config.window_capacity, 64u);
  EXPECT_EQ(zero.s->config.seat_count, 2u);
  EXPECT_EQ(tvo_engine_max_span(zero.s), 0u);
  EXPECT_EQ(tvo_engine_target_lead(zero.s), 0u);  // not 2: max_span is 0
  EXPECT_EQ(tvo_engine_light_span(zero.s), 16u);
  EXPECT_EQ(tvo_engine_edge_seat(zero.s), -1);

  RbSessionConfig c{0, 2, 65, 9, 40, 0, 40, 0};
  Engine big(c);
  ASSERT_NE(big.s, nullptr);
  // The limits: 65 entries, 9 seats and spans of 40 come down to 64, 8 and 32.
  EXPECT_EQ(big.s->config.window_capacity, 64u);
  EXPECT_EQ(big.s->config.seat_count, 8u);
  EXPECT_EQ(tvo_engine_max_span(big.s), 32u);
  EXPECT_EQ(tvo_engine_target_lead(big.s), 2u);
  EXPECT_EQ(tvo_engine_light_span(big.s), 32u);
  // Zero asks for the default lead of 2, so the largest value is the way to ask for no lead at
  // all.
  c.target_lead = 0xFFFFFFFFu;
  Engine none(c);
  EXPECT_EQ(tvo_engine_target_lead(none.s), 0u);

  RbSessionConfig spectator = two_seats();
  // A local seat equal to seat_count is a spectator and is accepted; one higher is refused.
  spectator.local_seat = 2;
  Engine watch(spectator);
  EXPECT_NE(watch.s, nullptr);
  spectator.local_seat = 3;
  Engine bad(spectator);
  EXPECT_EQ(bad.s, nullptr);

  RbSessionCallbacks missing{};
  missing.load_request = load_request;
  missing.reserved = reserved;
  RbSessionConfig cfg = two_seats();
  // The configuration is good here; creation fails because fetch_input was left null.
  EXPECT_EQ(tvo_engine_create(&cfg, &missing), nullptr);
  EXPECT_EQ(tvo_engine_create(nullptr, &missing), nullptr);
}

TEST(RbSession, NullSessionAnswersNeutrally) {
  EXPECT_EQ(tvo_engine_phase(nullptr), 0u);
  EXPECT_EQ(tvo_engine_edge_seat(nullptr), -1);
  EXPECT_EQ(tvo_engine_light_span(nullptr), 16u);
  // Without a session there is no lead to add, so the wanted target comes back as given.
  EXPECT_EQ(tvo_engine_target_for(nullptr, 5, 9), 9u);
  EXPECT_FALSE(tvo_engine_extend(nullptr, 3));
  tvo_engine_reset(nullptr);
  tvo_engine_set_phase(nullptr, 7);
  g_rb_session = nullptr;
  EXPECT_FALSE(rb_episode_open());
  EXPECT_EQ(rb_episode_target(), 0u);
  EXPECT_EQ(rb_max_span(), 0u);
}

TEST(RbSession, TargetAndLightRule) {
  RbSessionConfig c = two_seats();
  c.max_span = 24;
  c.light_span = 24;
  Engine e(c);
  // Load tick 10 plus the lead of 2 is 12, which is later than the wanted 7.
  EXPECT_EQ(tvo_engine_target_for(e.s, 10, 7), 12u);
  // Adding 2 would wrap round to 1, a target far below the load tick.
  EXPECT_EQ(tvo_engine_target_for(e.s, 0xFFFFFFFFu, 0), 0xFFFFFFFFu);  // lead dropped on overflow

  struct Case {
    uint32_t load, target, frontier;
    bool light;
  } cases[] = {
      {10, 12, 0, true},   // nothing ended yet: at most two ticks
      {10, 13, 0, false},
      {10, 30, 10, true},  // at or past the frontier, within the span
      {10, 35, 10, false},
      {9, 12, 10, false},  // loads below what an episode already reached
      {12, 10, 0, false},
  };
  // With the frontier at 0, 10..12 is two ticks and light, 10..13 is three and not. With it at 10,
  // the span of 24 decides: 10..30 is 20 ticks and light, 10..35 is 25 and not.
  for (const Case& k : cases) {
    // Written directly because the cases also step the frontier back, which
    // tvo_engine_raise_frontier would not do.
    e.s->frontier = k.frontier;
    e.begin(k.load, k.target);
    EXPECT_EQ(tvo_engine_light(e.s), k.light) << k.load << ".." << k.target;
    EXPECT_EQ(tvo_engine_phase(e.s), kRbSealing);
  }
  // A follower keeps what the initiator sent.
  e.s->frontier = 0;
  // 30 ticks are over the span of 24, yet the flag makes the episode light; below, a single tick
  // without the flag is not.
  e.begin(10, 40, true, kRbEpisodeLight);
  EXPECT_TRUE(tvo_engine_light(e.s));
  e.begin(10, 11, true, 0);
  EXPECT_FALSE(tvo_engine_light(e.s));
}

TEST(RbSession, WindowFillsWithinCapacity) {
  RbSessionConfig c = two_seats();
  c.window_capacity = 64;
  Engine e(c);
  // Input goes on past tick 164, so that the refusals below can only come from the capacity and
  // not from missing rows.
  for (uint32_t t = 100; t <= 170; ++t) {
    e.src.rows[{0, t}] = row(0xFFF0, false);
    e.src.rows[{1, t}] = row(0xFF0F, false);
  }
  e.begin(100, 164);
  tvo_engine_open_window(e.s, 100, 164);  // 65 ticks: closed
  EXPECT_FALSE(tvo_engine_window_open(e.s));
  // Both ends count: 100..163 is 64 ticks, exactly the capacity. The episode's target moves to 163
  // with it.
  tvo_engine_open_window(e.s, 100, 163);
  ASSERT_TRUE(tvo_engine_window_open(e.s));
  EXPECT_EQ(tvo_engine_window_length(e.s), 64u);
  EXPECT_EQ(tvo_engine_target_tick(e.s), 163u);
  EXPECT_TRUE(tvo_engine_seat_sealed(e.s, 1));
  EXPECT_EQ(e.s->sealed[0], 0u);  // the own seat never marks on opening
  // True although the own seat has no mark: its row counts as soon as it is present.
  EXPECT_TRUE(tvo_engine_all_sealed(e.s));
  InputRecord r{};
  EXPECT_TRUE(tvo_engine_row(e.s, 1, 163, &r));
  EXPECT_EQ(r.buttons, 0xFF0F);
  // The source row carried tick 0; the window has put its own tick on it.
  EXPECT_EQ(r.tick, 163u);
  EXPECT_FALSE(tvo_engine_row(e.s, 1, 164, &r));
  EXPECT_FALSE(tvo_engine_row(e.s, 8, 120, &r));
  EXPECT_FALSE(tvo_engine_extend(e.s, 164));  // past the capacity: refused, unchanged
  EXPECT_EQ(tvo_engine_window_length(e.s), 64u);
}

TEST(RbSession, PredictedRowsSealButNeverReplaceReceived) {
  RbSessionConfig c = two_seats();
  // The third seat gets input for tick 10 only, so it stays unsealed to the end of the test.
  c.seat_count = 3;
  Engine e(c);
  e.src.rows[{1, 10}] = row(0x1111, false);
  e.src.rows[{1, 11}] = row(0x2222, true);  // predicted: not kept, not marked
  e.src.rows[{2, 10}] = row(0x3333, false);
  e.begin(10, 12);
  tvo_engine_open_window(e.s, 10, 12);
  EXPECT_TRUE(tvo_engine_row_sealed(e.s, 1, 10));
  EXPECT_FALSE(tvo_engine_row_sealed(e.s, 1, 11));
  EXPECT_FALSE(tvo_engine_seat_sealed(e.s, 1));
  EXPECT_FALSE(tvo_engine_all_sealed(e.s));

  // The last record is all zero, so present is 0 and tick 12 gets nothing from it.
  InputRecord rows[3] = {row(0xAAAA, true), row(0xBBBB, true), {}};
  // Another epoch or base, a lower target or a seat above 7 are refused.
  EXPECT_FALSE(tvo_engine_apply_seal_rows(e.s, 0x12, 10, 12, 1, 0, rows, 3));
  EXPECT_FALSE(tvo_engine_apply_seal_rows(e.s, 0x11, 11, 12, 1, 0, rows, 3));
  EXPECT_FALSE(tvo_engine_apply_seal_rows(e.s, 0x11, 10, 11, 1, 0, rows, 3));
  EXPECT_FALSE(tvo_engine_apply_seal_rows(e.s, 0x11, 10, 12, 8, 0, rows, 3));
  ASSERT_TRUE(tvo_engine_apply_seal_rows(e.s, 0x11, 10, 12, 1, 0, rows, 3));
  InputRecord r{};
  tvo_engine_row(e.s, 1, 10, &r);
  EXPECT_EQ(r.buttons, 0x1111);  // the received row stays
  tvo_engine_row(e.s, 1, 11, &r);
  EXPECT_EQ(r.buttons, 0xBBBB);  // an empty one takes the prediction
  EXPECT_EQ(r.tick, 11u);
  EXPECT_TRUE(tvo_engine_row_sealed(e.s, 1, 10));
  EXPECT_TRUE(tvo_engine_row_sealed(e.s, 1, 11));
  EXPECT_FALSE(tvo_engine_row_sealed(e.s, 1, 12));  // the absent row was skipped
  // A later target extends the window first; Verify falls back to Replay.
  tvo_engine_set_phase(e.s, kRbVerify);
  InputRecord tail[2] = {row(0xCCCC, false), row(0xDDDD, false)};
  // Offset 2 from base 10 puts the two rows at ticks 12 and 13. Target 13 stretches the window
  // from three ticks to four, and seat 1 now has a row for each of them.
  ASSERT_TRUE(tvo_engine_apply_seal_rows(e.s, 0x11, 10, 13, 1, 2, tail, 2));
  EXPECT_EQ(tvo_engine_window_length(e.s), 4u);
  EXPECT_EQ(tvo_engine_phase(e.s), kRbReplay);
  EXPECT_TRUE(tvo_engine_seat_sealed(e.s, 1));
  EXPECT_FALSE(tvo_engine_seat_sealed(e.s, 2));

  uint32_t n = 0;
  InputRecord out[8];
  // Room for 8 rows, but from offset 2 only ticks 12 and 13 are left.
  ASSERT_TRUE(tvo_engine_copy_rows(e.s, 1, 2, 8, out, &n));
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(out[1].buttons, 0xDDDD);
  // An offset past the end still succeeds, so a caller has to look at the count and not just at
  // the result.
  ASSERT_TRUE(tvo_engine_copy_rows(e.s, 1, 9, 8, out, &n));
  EXPECT_EQ(n, 0u);
}

TEST(RbSession, OwnSeatMarksOnlyThroughRefetch) {
  Engine e(two_seats());
  e.src.rows[{0, 5}] = row(0x0F0F, true);
  e.src.rows[{1, 5}] = row(0x0F0F, false);
  e.begin(5, 5);
  tvo_engine_open_window(e.s, 5, 5);
  EXPECT_EQ(e.s->sealed[0], 0u);
  // Two different answers for one row: sealed[0] holds the explicit marks, while this query also
  // accepts an own row that is merely present.
  EXPECT_TRUE(tvo_engine_row_sealed(e.s, 0, 5));  // the own row counts when present
  ASSERT_TRUE(tvo_engine_refetch(e.s, 0, 5, 5));
  EXPECT_EQ(e.s->sealed[0], 1u);
  // A range whose first tick lies after its last is refused.
  EXPECT_FALSE(tvo_engine_refetch(e.s, 0, 6, 5));
}

TEST(RbSession, PhasesAndFrontier) {
  Engine e(two_seats());
  e.begin(10, 20);
  tvo_engine_open_window(e.s, 10, 20);
  EXPECT_FALSE(tvo_engine_hold_tip(e.s));  // only from Verify
  tvo_engine_enter_verify(e.s);
  // Verify still counts as replaying.
  EXPECT_TRUE(tvo_engine_replaying(e.s));
  ASSERT_TRUE(tvo_engine_hold_tip(e.s));
  EXPECT_TRUE(tvo_engine_tip_held(e.s));
  // Holding the tip raises the frontier to the episode's target.
  EXPECT_EQ(tvo_engine_frontier(e.s), 20u);
  g_rb_session = e.s;
  EXPECT_TRUE(rb_tip_hold_active());
  EXPECT_EQ(rb_episode_target(), 20u);
  // The global does not own the session. Left set, it would point to freed memory once this engine
  // is gone.
  g_rb_session = nullptr;

  e.begin(20, 30);
  tvo_engine_open_window(e.s, 20, 30);
  tvo_engine_set_phase(e.s, kRbAborted);  // an abort raises the frontier first
  // Tick 25 lies inside 20..30; it is the aborted phase that turns it away.
  EXPECT_FALSE(tvo_engine_window_accepts(e.s, 25));
  tvo_engine_reset(e.s);
  // The reset closes the episode and the window but keeps the frontier, so a later episode is
  // still judged against the ticks already reached.
  EXPECT_EQ(tvo_engine_frontier(e.s), 30u);
  EXPECT_FALSE(tvo_engine_episode_open(e.s));
  EXPECT_FALSE(tvo_engine_window_open(e.s));
  tvo_engine_lower_frontier(e.s, 25);
  // Raising to 5 has no effect on a frontier of 25; only the explicit lowering above moves it
  // down.
  tvo_engine_raise_frontier(e.s, 5);
  EXPECT_EQ(tvo_engine_frontier(e.s), 25u);
}

TEST(RbSession, HostTableFromMatchStart) {
  int delay = 3, prediction = 4, seat = 0;
  KnetSession* session = nullptr;
  struct Case {
    const char* env;
    int setting;
    intptr_t relay;
  } cases[] = {{nullptr, 1, 1}, {"0", 1, 0}, {"1", 0, 1}, {"", 0, 0}};
  Engine e(two_seats());
  g_rb_session = e.s;
  e.begin(4, 6);
  for (const Case& c : cases) {
    if (c.env) setenv("PSX_NET_FORCE_TURN", c.env, 1);
    else unsetenv("PSX_NET_FORCE_TURN");
    // The installed table keeps the addresses of these locals, so it has to be emptied before the
    // test returns.
    const TvoHostBase base{&session, &delay, &prediction, &seat, c.setting};
    rb_install_tvo_host(&base);
    EXPECT_EQ(g_tvo_host.relay_pacing, c.relay) << (c.env ? c.env : "unset");
    EXPECT_EQ(g_tvo_host.delay_cell, &delay);
    EXPECT_EQ(g_tvo_host.reserved_cell, nullptr);
    ASSERT_NE(g_tvo_host.episode_open, nullptr);
    // True because of the episode begun before the loop on the session that g_rb_session names.
    EXPECT_TRUE(g_tvo_host.episode_open(g_tvo_host.ctx));
  }
  unsetenv("PSX_NET_FORCE_TURN");
  rb_install_tvo_host(nullptr);
  EXPECT_EQ(g_tvo_host.clock_ms, nullptr);
  g_rb_session = nullptr;
}

TEST(InputRecord, PadConversions) {
  InputRecord r{};
  input_record_from_pad(nullptr, 9, true, &r);
  // Buttons are active low: all bits set means that nothing is pressed.
  EXPECT_EQ(r.buttons, 0xFFFF);
  EXPECT_EQ(r.axis0, 0);
  EXPECT_EQ(r.axis2, 0x80);  // a missing pad is centred, not a full right-stick deflection
  EXPECT_EQ(r.axis3, 0x80);
  EXPECT_EQ(r.present, 1);
  EXPECT_EQ(r.predicted, 1);

  PadRecord analog{0xFFF7, {0x00, 0xFF, 0x90, 0x20}, 1, 0};
  input_record_from_pad(&analog, 3, false, &r);
  // The first two axes are stored signed around 0: 0x00 - 128 = -128 and 0xFF - 128 = 127. The
  // other two stay unsigned around 0x80.
  EXPECT_EQ(r.axis0, -128);
  EXPECT_EQ(r.axis1, 127);
  // 0x90 is 144, inside the dead zone; 0x20 is 32, outside it, and is kept.
  EXPECT_EQ(r.axis2, 0x80);  // snapped inside 105..151
  EXPECT_EQ(r.axis3, 0x20);
  EXPECT_EQ(r.pad_mode, 1);
  PadRecord back{};
  input_record_to_pad(&r, &back);
  EXPECT_EQ(back.buttons, 0xFFF7);
  // Converting back adds the 128 again. Axis 2 does not survive the trip, as its 0x90 was snapped
  // to 0x80 on the way in.
  EXPECT_EQ(back.axes[0], 0x00);
  EXPECT_EQ(back.axes[1], 0xFF);
  EXPECT_EQ(back.axes[3], 0x20);
  EXPECT_EQ(back.valid, 1);

  // Taken as they are, the zero axes would be full deflection; a digital pad has no sticks, so
  // they are centred instead.
  PadRecord digital{0x1234, {0x00, 0x00, 0x00, 0x00}, 7, 0};  // bad kind: digital, centred
  input_record_from_pad(&digital, 3, false, &r);
  EXPECT_EQ(r.pad_mode, 0);
  EXPECT_EQ(r.axis0, 0);
  EXPECT_EQ(r.axis2, 0x80);

  // An all-zero record would read as every button held. With present at 0 it has to become a
  // released, centred digital pad.
  InputRecord absent{};
  input_record_to_pad(&absent, &back);
  EXPECT_EQ(back.buttons, 0xFFFF);
  EXPECT_EQ(back.axes[2], 0x80);
  EXPECT_EQ(back.type, 0);
}

}  // namespace
