// One tick's inputs from the players' pads to the guest's pad ports: staging of the local sample,
// the peer session's local-input callback, and the application of admitted inputs through the seat
// layout. Host time and host input reach the guest only through netplay_apply_pad.
#include <cstdlib>
#include <cstring>

#include "config/env_table.h"
#include "net/knet_msg.h"
#include "net/knet_session.h"
#include "netplay/netplay_delay_meter.h"
#include "netplay/netplay_match.h"
#include "netplay/netplay_match_internal.h"
#include "netplay/netplay_trace.h"
#include "netplay/rb_host.h"
#include "netplay/tvo/input_record.h"
#include "netplay/tvo/input_store.h"
#include "netplay/tvo/rb_session.h"
#include "spu_sio/pad.h"

// Samples of the local pad are kept in g_match twice: a live view and a staged copy that
// netplay_local_input hands to the peer session. Inputs come back by two routes.
// netplay_apply_tick_inputs decodes session records straight to the ports, while
// netplay_prepare_tip first writes the admitted seats to the rollback input store and then applies
// them from there. Both routes end in netplay_apply_pad, which turns a seat into a port. Staging
// has to come before the session's local record for a tick is filled, because without a staged
// sample a neutral pad is handed over.
PadRecord netplay_neutral_pad() {
  PadRecord p{};
  // Button bits are active low: a set bit is a released button, so 0xFFFF presses nothing.
  p.buttons = 0xFFFF;
  std::memset(p.axes, 0x80, sizeof p.axes);
  p.type = 1;
  p.valid = 1;
  return p;
}

namespace {
bool session_running() { return g_match.session && knet_session_running(g_match.session); }
}  // namespace

void netplay_stage_local_input(const PadRecord* pad) {
  if (!pad) {
    g_match.staged_valid = 0;
    g_match.live_valid = 0;
    return;
  }
  // A host that only watches still occupies slot 0, so its real pad is swapped for a neutral one
  // before anything is stored.
  PadRecord sample = g_match.host_spectates && g_match.local_slot == 0 ? netplay_neutral_pad() : *pad;
  netplay_normalize_pad(&sample);
  g_match.live_input = sample;
  g_match.live_valid = 1;
  // Without a running session there is no tick to latch, so a newer sample simply replaces the
  // staged one and is traced as tick 0.
  if (!session_running()) {
    g_match.staged_input = sample;
    g_match.staged_valid = 1;
    netplay_trace_stage(0, sample.buttons);
    return;
  }
  const uint32_t T = knet_session_tick(g_match.session);
  // The first sample of a tick is the one sent; later ones only refresh the live view.
  if (g_match.stage_latched && g_match.latched_tick == T) return;
  g_match.staged_input = sample;
  g_match.staged_valid = 1;
  // The flag is needed beside the tick: a cleared match holds latched_tick 0, which would
  // otherwise look like tick 0 already staged.
  g_match.stage_latched = 1;
  g_match.latched_tick = T;
  netplay_trace_stage(T, sample.buttons);
  netplay_delay_meter_stage(T, sample.buttons);
}

// Swaps the latched sample for the newest live one before the tick's local record is filled. A T
// other than the session's current tick is ignored. The swap must precede the fill, since
// netplay_local_input reads the staged copy and not the live one.
void netplay_produce_tip_input(uint32_t T) {
  if (!session_running() || knet_session_tick(g_match.session) != T) return;
  if (netplay_start_bisect_no_replay_produce()) return;
  const uint16_t from = g_match.staged_valid ? g_match.staged_input.buttons : 0xFFFF;
  if (g_match.live_valid) {
    g_match.staged_input = g_match.live_input;
    netplay_normalize_pad(&g_match.staged_input);
    g_match.staged_valid = 1;
  }
  netplay_trace_produce(T, rb_wire_tick_for(T), from, g_match.staged_valid ? g_match.staged_input.buttons : 0xFFFF);
  knet_session_fill_local(g_match.session, T);
}

// With latched_tick 41 and the session at tick 42 this answers true; once 42 is staged it answers
// false until the session moves on.
bool netplay_needs_local_sample() {
  if (!session_running()) return true;
  return !(g_match.stage_latched && g_match.latched_tick == knet_session_tick(g_match.session));
}

bool netplay_needs_local_input() { return netplay_needs_local_sample(); }
void netplay_submit_local_input(const PadRecord* pad) { netplay_stage_local_input(pad); }

bool netplay_live_buttons(uint16_t* out) {
  // Written even when the result is false; the caller then gets 0xFFFF, nothing pressed.
  if (out) *out = g_match.live_valid ? g_match.live_input.buttons : 0xFFFF;
  return g_match.live_valid != 0;
}

void netplay_local_input(uint32_t, KnetInputRecord* out, void*) {
  if (!out) return;
  PadRecord p = g_match.staged_valid ? g_match.staged_input : netplay_neutral_pad();
  netplay_normalize_pad(&p);
  std::memset(out->data, 0, sizeof out->data);
  // The struct travels as raw bytes, so both ends must agree on PadRecord's size and layout.
  std::memcpy(out->data, &p, sizeof p);
  out->len = sizeof p;
  out->valid = 1;
}

PadRecord netplay_decode_input(const KnetInputRecord* rec) {
  // A missing, invalid or short record becomes a neutral pad instead of an error, so callers
  // always get something playable.
  if (!rec || !rec->valid || rec->len < sizeof(PadRecord)) return netplay_neutral_pad();
  PadRecord p;
  std::memcpy(&p, rec->data, sizeof p);
  if (p.type > 3) p.type = 0;
  netplay_normalize_pad(&p);
  return p;
}

void netplay_configure_pads(int n) {
  if (n < 0) n = 0;
  const int m = n < 5 ? n : 5;
  int K;
  // K is the number of ports to connect, kept within 2 to 4. With a map it is the highest mapped
  // port plus one: two seats on ports 0 and 2 give 3. With a watching host, seat n sits on port n
  // - 1, so four seats need three ports.
  if (g_seat_layout.has_port_map) {
    int high = -1;
    for (int i = 0; i < m; ++i)
      if (g_seat_layout.port_map[i] > high && g_seat_layout.port_map[i] <= 3) high = g_seat_layout.port_map[i];
    K = high + 1;
    K = K < 2 ? 2 : K > 4 ? 4 : K;
  } else if (g_seat_layout.host_spectates) {
    K = n <= 3 ? 2 : n == 4 ? 3 : 4;
  } else {
    K = n <= 2 ? 2 : n == 3 ? 3 : 4;
  }
  for (int p = 0; p < K; ++p) {
    pad_mark_connected(uint32_t(p));
    pad_set_analog_capable(uint32_t(p), 1);
  }
}

void netplay_pad_to_port(int port, const PadRecord* pad) {
  if (!pad || port < 0 || port > 3) return;
  const uint32_t p = uint32_t(port);
  pad_set_buttons(p, pad->buttons);
  // Type 3 keeps axes[0] as its one ordinary axis and passes the other three through
  // pad_set_negcon, in the order 2, 3, 1. Other types send zeros there, so values from an earlier
  // type 3 record do not linger.
  if (pad->type == 3) {
    pad_set_axes(p, pad->axes[0], 0x80, 0x80, 0x80);
    pad_set_negcon(p, pad->axes[2], pad->axes[3], pad->axes[1]);
  } else {
    pad_set_axes(p, pad->axes[0], pad->axes[1], pad->axes[2], pad->axes[3]);
    pad_set_negcon(p, 0, 0, 0);
  }
  pad_request_type(p, pad->type > 3 ? 0 : pad->type);
}

void netplay_apply_pad(int seat, const PadRecord* pad) {
  if (!pad) return;
  const int port = netplay_port_of_slot(seat);
  // A watching host's seat 0 maps to port -1 and leaves here, before any port is touched.
  if (port < 0 || port > 3) return;
  pad_mark_connected(uint32_t(port));
  pad_set_analog_capable(uint32_t(port), 1);
  netplay_pad_to_port(port, pad);
  const uint32_t tick = netplay_tick();
  netplay_trace_apply(seat, tick, pad->buttons);
  if (seat == g_match.local_slot && !g_match.spectating) netplay_delay_meter_read(tick, pad->buttons);
}

void netplay_apply_tick_inputs(uint32_t, const KnetInputRecord* recs, int count, void*) {
  if (!recs) return;
  // The smaller of the two counts bounds the loop, so recs is not read past its end.
  int m = g_match.seat_count < count ? g_match.seat_count : count;
  if (m > 5) m = 5;
  netplay_configure_pads(m);
  for (int i = 0; i < m; ++i) {
    const PadRecord p = netplay_decode_input(&recs[i]);
    netplay_apply_pad(i, &p);
  }
}

// ---- rollback admission --------------------------------------------------------------------------

namespace {

InputStore* rollback_store() {
  const RbBinding& b = g_rb.binding;
  return g_rb.attached && b.input_store_cell ? *b.input_store_cell : nullptr;
}

// The upper limit of 8 matches the per-seat arrays in netplay_prepare_tip.
int admission_seats() {
  const int n = g_match.seat_count;
  return n < 1 ? 1 : n > 8 ? 8 : n;
}

// A seat's input of wire tick `w` from the session: the own ring for the own seat, the peers'
// otherwise (a sparse seat answers neutral). Decoded and normalised.
bool session_pad(int seat, uint32_t w, PadRecord* out) {
  KnetInputRecord rec{};
  const bool got = seat == g_match.local_slot && !g_match.spectating
                       ? knet_session_input(g_match.session, seat, w, &rec) > 0
                       : knet_session_remote_input(g_match.session, seat, w, &rec) > 0;
  if (!got || !rec.valid) return false;
  *out = netplay_decode_input(&rec);
  return true;
}

// The own seat's pad when the session holds none for `w`: the staged sample, else neutral type 0.
PadRecord own_fallback() {
  if (g_match.staged_valid) {
    PadRecord p = g_match.staged_input;
    netplay_normalize_pad(&p);
    return p;
  }
  PadRecord p = netplay_neutral_pad();
  p.type = 0;
  return p;
}

// Returns 0, the "not ready" result of netplay_prepare_tip, so a stall is recorded and returned in
// one statement.
int stall(const char* why) {
  rb_set_stall_reason(why);
  g_match.stall_reason = why;
  return 0;
}

}  // namespace

void netplay_apply_stored_inputs(uint32_t T) {
  InputStore* store = rollback_store();
  if (!store) return;
  // Five is the limit because netplay_port_of_slot knows slots 0 to 4.
  const int n = admission_seats() < 5 ? admission_seats() : 5;
  netplay_configure_pads(g_match.seat_count);
  for (int seat = 0; seat < n; ++seat) {
    InputRecord r{};
    // A seat without a row for T is skipped, so its port keeps what was set before.
    if (!input_store_get(store, seat, T, &r)) continue;
    PadRecord pad{};
    input_record_to_pad(&r, &pad);
    netplay_apply_pad(seat, &pad);
  }
}

// True when each remote seat has its real input for T's wire tick and no predicted row is left in
// the 63 ticks before T. For T = 100 that is ticks 37 to 99; for T = 10 the range starts at 0, so
// the unsigned subtraction cannot wrap.
bool netplay_remote_inputs_real_through(uint32_t T) {
  if (!session_running() || !g_rb.attached) return false;
  InputStore* store = rollback_store();
  if (!store) return false;
  const uint32_t W = rb_wire_tick_for(T);
  for (int seat = 0; seat < admission_seats(); ++seat) {
    if (seat == g_match.local_slot && !g_match.spectating) continue;
    PadRecord p{};
    if (!session_pad(seat, W, &p)) return false;
    // A row played on an invented input that the peer's real one has not replaced yet.
    for (uint32_t t = T > 63 ? T - 63 : 0; t < T; ++t) {
      InputRecord r{};
      if (input_store_get(store, seat, t, &r) && r.present && r.predicted) return false;
    }
  }
  return true;
}

// Admits the session's current tick. 1 means the inputs are stored and on the ports; 0 means the
// tick must wait, usually with a stall reason set.
int netplay_prepare_tip() {
  if (!session_running() || !g_rb.attached) return 0;
  InputStore* store = rollback_store();
  if (!store) return 0;
  KnetSession* s = g_match.session;
  const uint32_t T = knet_session_tick(s);
  rb_delay_commit();
  if (!g_match.spectating && !knet_session_fill_local(s, T)) return stall("prepare_tip");
  // Two tick numbers are in play: W looks up session records, T indexes the input store.
  const uint32_t W = rb_wire_tick_for(T);
  KnetStats st{};
  knet_session_stats(s, &st);
  if (rb_pacing_step(T, W, &st)) {
    g_match.stall_reason = rb_stall_reason();
    return 0;
  }
  const int seats = admission_seats();
  // A hold at the tip: past the episode's target plus the lead, every seat's real input must be
  // known and nothing pressed, so the hold ends on a tick both machines play alike.
  if (rb_tip_hold_active()) {
    const uint32_t E = rb_episode_target();
    const uint32_t lead = tvo_engine_target_lead(g_rb_session);
    // With E = 100 and a lead of 2 the check starts at T = 103. An E of 0 turns it off.
    if (E && E + lead < T) {
      for (int seat = 0; seat < seats; ++seat) {
        PadRecord p{};
        if (!session_pad(seat, W, &p)) {
          if (seat != g_match.local_slot) return stall("tip_hold_remote");
          p = own_fallback();
        }
        if (p.buttons != 0xFFFF) return stall("tip_hold_buttons");
      }
    }
  }
  const int P = g_match.prediction < 2 ? 2 : g_match.prediction > 16 ? 16 : g_match.prediction;
  // Decide every remote seat first: a stall must leave no invented row behind.
  bool invent[8] = {};
  PadRecord pads[8];
  bool have[8] = {};
  for (int seat = 0; seat < seats; ++seat) {
    if (session_pad(seat, W, &pads[seat])) {
      have[seat] = true;
      if (seat != g_match.local_slot) rb_note_remote_arrival();
      continue;
    }
    if (seat == g_match.local_slot && !g_match.spectating) {
      pads[seat] = own_fallback();
      have[seat] = true;
      continue;
    }
    const char* why = nullptr;
    // A nonzero answer means this seat may not be invented, so the whole tick waits; nothing has
    // been written to the store yet.
    if (rb_invent_decide(seat, T, W, &st, P, &why)) {
      g_match.stall_reason = rb_stall_reason()[0] ? rb_stall_reason() : (why ? why : "invent_wait");
      return 0;
    }
    invent[seat] = true;
  }
  bool invented_any = false;
  for (int seat = 0; seat < seats; ++seat) {
    if (invent[seat]) {
      input_store_invent_hold(store, seat, T);
      invented_any = true;
      continue;
    }
    if (!have[seat]) continue;
    InputRecord r{};
    input_record_from_pad(&pads[seat], T, false, &r);
    input_store_put(store, seat, &r);
  }
  rb_after_admit(invented_any);
  // Must follow the writes above: the ports are loaded from the store, so real and invented rows
  // take the same path.
  netplay_apply_stored_inputs(T);
  g_match.tip_prepared = 1;
  g_match.stall_reason = "";
  return 1;
}

// ---- test pads ----------------------------------------------------------------------------------

namespace {
// -1 means the environment has not been read; the first netplay_test_pad call settles it as 0 or
// 1.
int s_test_pads = -1;
uint32_t s_test_seed;

uint32_t xorshift(uint32_t x) {
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  // Zero would map to itself forever, so it is replaced by a fixed nonzero value.
  return x ? x : 0xA5A5A5A5u;
}
}  // namespace

bool netplay_test_pad(int slot, uint32_t tick, PadRecord* out) {
  if (s_test_pads < 0) {
    long long seed = 0;
    s_test_pads = env_int(EnvVar::PSX_NET_TEST_PADS, &seed) ? 1 : 0;
    s_test_seed = uint32_t(seed);
  }
  if (!s_test_pads || !out) return false;
  // A pattern holds for four ticks; it depends only on the seed, the slot and the tick, so a
  // replayed tick gets the same buttons.
  static const uint16_t kButtons[12] = {1u << 4, 1u << 6, 1u << 7, 1u << 5,  1u << 12, 1u << 13,
                                        1u << 14, 1u << 15, 1u << 10, 1u << 11, 1u << 8,  1u << 9};
  // tick >> 2 gives ticks 8 to 11 the same value, 2. The unsigned products wrap modulo 2^32, which
  // is well defined and equal on every machine.
  uint32_t x = xorshift(s_test_seed * 2654435761u ^ uint32_t(slot + 1) * 0x9E3779B9u ^ (tick >> 2) * 0x85EBCA6Bu);
  x = xorshift(x);
  *out = netplay_neutral_pad();
  out->type = 0;
  if (x % 100 >= 60) return true;  // released
  x = xorshift(x);
  // One to three draws; the same button can be drawn twice, so fewer may end up pressed.
  const int n = 1 + int(x % 3);
  uint16_t pressed = 0;
  for (int i = 0; i < n; ++i) {
    x = xorshift(x);
    pressed |= kButtons[x % 12];
  }
  // Inverted for the active-low format: pressed 0x0010 becomes 0xFFEF.
  out->buttons = uint16_t(0xFFFF & ~pressed);
  return true;
}
