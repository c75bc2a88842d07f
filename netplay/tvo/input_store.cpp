/*
 * Keeps a ring of input rows per seat and answers what a seat pressed at a given tick. A fetch
 * tries the network session first when rollback is active, then the ring, then makes up a neutral
 * row; what it receives or invents is stored for later reads. input_store_init must run first,
 * since the seat count it sets bounds the accessors. The stall text and the memo of the last
 * logged hole are shared by the whole process, not kept per store.
 */
#include "netplay/tvo/input_store.h"

#include <cstring>

#include "net/knet_session.h"
#include "netplay/netplay_pad.h"
#include "netplay/tvo/rb_session.h"
#include "netplay/tvo/scheduler.h"
#include "netplay/tvo/tvo_internal.h"
#include "netplay/tvo/tvo_knet_link.h"

namespace {

char g_stall_reason[kStallReasonMax + 1] = "";

// The last hole logged, so that a tick stuck on it does not log it again on every call.
struct WireHoleMemo {
  bool valid;
  uint32_t wire;
  uint32_t tip;
  uint32_t time;
} g_hole_memo = {};

// Wire-hole scans stop after one ring of ticks: a peer tip further ahead says nothing more.
constexpr uint32_t kHoleScanLimit = 128;

bool seat_ok(const InputStore* store, int seat) {
  return store && seat >= 0 && seat < store->seat_count;
}

// The slot alone proves nothing, since later ticks reuse it; the stored tick must match. The mask
// acts as a modulo only while kInputStoreTicks is a power of two.
bool holds(const InputStore* store, int seat, uint32_t tick) {
  const InputRecord& r = store->rows[seat][tick & (kInputStoreTicks - 1)];
  return r.present && r.tick == tick;
}

const InputRecord* last_known(const InputStore* store, int seat, uint32_t tick) {
  // Nearest tick first. The search ends at tick 0 and short of a full lap, which would land on the
  // slot of `tick` itself. Predicted rows count too, so one held guess can carry on from another.
  for (uint32_t back = 1; back <= kInputStoreTicks - 1 && back <= tick; ++back)
    if (holds(store, seat, tick - back))
      return &store->rows[seat][(tick - back) & (kInputStoreTicks - 1)];
  return nullptr;
}

bool invent(InputStore* store, int seat, uint32_t tick, bool hold, InputRecord* out) {
  if (!seat_ok(store, seat)) return false;
  InputRecord r = store->templates[seat];
  r.tick = tick;
  r.predicted = 1;
  r.present = 1;
  if (const InputRecord* prev = last_known(store, seat, tick)) {
    // Even a neutral row keeps the last known pad kind; only buttons and axes depend on `hold`.
    r.pad_mode = prev->pad_mode;
    if (hold) {
      r.buttons = prev->buttons;
      r.axis0 = prev->axis0;
      r.axis1 = prev->axis1;
      r.axis2 = prev->axis2;
      r.axis3 = prev->axis3;
    }
  }
  // Storing the guess replaces whatever the slot held and makes it the last known row for the next
  // tick.
  store->rows[seat][tick & (kInputStoreTicks - 1)] = r;
  store->invented += 1;
  if (out) *out = r;
  return true;
}

// A host hook that is not set reads as no delay, time 0 or no session.
int delay_d() { return g_tvo_host.delay_cell ? *g_tvo_host.delay_cell : 0; }
uint32_t now_ms() { return g_tvo_host.clock_ms ? g_tvo_host.clock_ms(g_tvo_host.ctx) : 0; }
KnetSession* session() { return g_tvo_host.session_cell ? *g_tvo_host.session_cell : nullptr; }

}  // namespace

void input_store_init(InputStore* store, int seats) {
  if (!store) return;
  std::memset(store, 0, sizeof(*store));
  // Clamped to 1..8: 0 gives 1 and 12 gives 8.
  store->seat_count = seats <= 0 ? 1 : seats > 8 ? 8 : seats;
  for (InputRecord& t : store->templates) {
    t.buttons = 0xFFFF;
    // Raw axes centre at 0x80; zero would be a full deflection of the right stick.
    t.axis2 = 0x80;
    t.axis3 = 0x80;
  }
}

// Keeps the row's `predicted` flag and leaves the received count alone, unlike
// input_store_put_received.
bool input_store_put(InputStore* store, int seat, const InputRecord* rec) {
  if (!seat_ok(store, seat) || !rec || !rec->present) return false;
  InputRecord& slot = store->rows[seat][rec->tick & (kInputStoreTicks - 1)];
  slot = *rec;
  slot.present = 1;
  return true;
}

bool input_store_put_received(InputStore* store, int seat, const InputRecord* rec) {
  if (!seat_ok(store, seat) || !rec || !rec->present) return false;
  InputRecord r{};
  r.tick = rec->tick;
  r.buttons = rec->buttons;
  r.axis0 = rec->axis0;
  r.axis1 = rec->axis1;
  r.axis2 = rec->axis2;
  r.axis3 = rec->axis3;
  r.pad_mode = rec->pad_mode;
  // A received row is never a guess, whatever the flag in `rec` says.
  r.predicted = 0;
  r.present = 1;
  store->rows[seat][rec->tick & (kInputStoreTicks - 1)] = r;
  store->received += 1;
  return true;
}

bool input_store_get(const InputStore* store, int seat, uint32_t tick, InputRecord* out) {
  if (!seat_ok(store, seat) || !holds(store, seat, tick)) return false;
  if (out) *out = store->rows[seat][tick & (kInputStoreTicks - 1)];
  return true;
}

bool input_store_invent_hold(InputStore* store, int seat, uint32_t tick, InputRecord* out) {
  return invent(store, seat, tick, true, out);
}

bool input_store_invent_neutral(InputStore* store, int seat, uint32_t tick, InputRecord* out) {
  return invent(store, seat, tick, false, out);
}

bool input_store_fetch(InputStore* store, int seat, int local_seat, uint32_t tick,
                       bool rollback_active, InputRecord* out) {
  if (!seat_ok(store, seat) || !out) return false;
  const TvoKnetLink& link = tvo_knet_link();
  KnetSession* s = session();
  // The session is asked even when the ring already has this tick, so real input replaces an
  // earlier prediction.
  if (rollback_active && s) {
    auto read = seat == local_seat ? link.input : link.remote_input;
    KnetInputRecord wire{};
    if (read && read(s, seat, tvo_wire_tick_for(tick), &wire) && wire.valid &&
        wire.len >= 8) {
      PadRecord pad;
      std::memcpy(&pad, wire.data, sizeof(pad));
      // An unknown pad kind becomes 0 before the row is built and stored.
      if (pad.type > 3) pad.type = 0;
      InputRecord rec;
      input_record_from_pad(&pad, tick, false, &rec);
      input_store_put_received(store, seat, &rec);
      *out = rec;
      return true;
    }
  }
  if (input_store_get(store, seat, tick, out)) return true;
  // The neutral row stays in the ring marked as predicted, and later fetches return it until
  // another row takes the slot.
  return input_store_invent_neutral(store, seat, tick, out);
}

void tvo_set_stall_reason(const char* text) {
  if (!text) text = "";
  std::strncpy(g_stall_reason, text, kStallReasonMax);
  // strncpy adds no terminator when the text fills the limit.
  g_stall_reason[kStallReasonMax] = '\0';
}

const char* tvo_stall_reason() { return g_stall_reason; }

void tvo_wire_hole(int seat, uint32_t tick, uint32_t wire_tick, const KnetStats* stats,
                   const char* stall) {
  if (!stats) return;
  const uint32_t tip = stats->remote_tip;
  const TvoKnetLink& link = tvo_knet_link();
  KnetSession* s = session();
  int64_t first_present = -1;
  uint32_t hole_end = tip;
  // `t > wire_tick` ends the scan if the tick wraps. For need 100, tip 110 and the next held tick
  // 104, the hole ends at 103 and spans 4; if nothing is found it runs to the tip.
  for (uint32_t t = wire_tick + 1, n = 0; t <= tip && t > wire_tick && n < kHoleScanLimit;
       ++t, ++n) {
    KnetInputRecord rec{};
    if (s && link.remote_input && link.remote_input(s, seat, t, &rec) && rec.valid) {
      first_present = t;
      hole_end = t - 1;
      break;
    }
  }
  const int d = delay_d();
  const int64_t width = d + 1 > 3 ? d + 1 : 3;
  // Signed 64-bit keeps a low tip from wrapping: tip 1 with width 3 gives -1, taken as 0. With
  // delay 1 and tip 50 the window starts at 48.
  const int64_t lo64 = static_cast<int64_t>(tip) + 1 - width;
  const uint32_t lo = lo64 < 0 ? 0 : static_cast<uint32_t>(lo64);
  const uint32_t now = now_ms();
  // The unsigned difference survives a wrap of the clock. With no clock the time stays 0, so an
  // unchanged hole is logged just once.
  const bool repeat = g_hole_memo.valid && g_hole_memo.wire == wire_tick &&
                      g_hole_memo.tip == tip && now - g_hole_memo.time < 1000;
  if (!repeat) {
    g_hole_memo = {true, wire_tick, tip, now};
    const uint32_t span = hole_end >= wire_tick ? hole_end - wire_tick + 1 : 1;
    tvo_log("tvo: WIRE_HOLE slot=%d sim=%u need=%u tip=%u hole_end=%u hole_span=%u "
            "first_present=%d lead=%d red_win_lo≈%u need_in_red_win=%d stall=%s (tip-window "
            "retransmit may no longer cover need)\n",
            seat, tick, wire_tick, tip, hole_end, span, static_cast<int>(first_present),
            stats->remote_lead, lo, wire_tick >= lo ? 1 : 0, stall ? stall : "-");
  }
  // Set even when the log line was held back. It must follow the log, because tvo_stall_reason()
  // returns this same buffer and `stall` may point into it.
  tvo_set_stall_reason("wire_hole");
}
