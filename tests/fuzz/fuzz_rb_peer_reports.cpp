// What peers send the rollback engine, replayed from raw bytes: window rows of an episode (epoch,
// base, target, seat, first row, rows), per-tick digest reports of any seat, and per-epoch seat
// records. Each record starts with a kind byte; the engine must refuse or merge, never crash or
// break its invariants.
#include <cstdint>
#include <cstring>
#include <memory>

#include "fuzz_support.h"
#include "netplay/tvo/digest_tracker.h"
#include "netplay/tvo/mispredict.h"
#include "netplay/tvo/rb_session.h"

namespace {

// Sets up a rollback engine, a digest tracker and a seat table from the first input bytes, then
// turns the rest into records, one per loop turn, until the input runs out. All three keep their
// state between records, so a later record meets whatever earlier ones left behind. A broken rule
// traps, while a refused call is ignored as a valid answer. The callbacks depend on nothing but
// their arguments, so the same bytes replay the same run.
bool fetch(void*, int seat, uint32_t tick, InputRecord* out) {
  out->tick = tick;
  out->buttons = static_cast<uint16_t>(tick * 31 + seat);
  out->present = 1;
  out->predicted = static_cast<uint8_t>(tick & 1);
  // The record is filled in even when the answer is false: tick 6 gives false, tick 7 gives true
  // with predicted set to 1.
  return (tick % 3) != 0;
}
void load_request(void*, uint32_t) {}
int reserved(void*) { return 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Reader r{data, size};
  RbSessionConfig cfg{};
  cfg.seat_count = r.get<uint8_t>();
  // Ranges over 0 to 8 whatever the seat count is, so the local seat can lie outside the seats in
  // play.
  cfg.local_seat = r.get<uint8_t>() % 9;
  cfg.window_capacity = r.get<uint8_t>();
  cfg.max_span = 24;
  cfg.light_span = 24;
  RbSessionCallbacks cb{};
  cb.load_request = load_request;
  cb.reserved = reserved;
  cb.fetch_input = fetch;
  RbSession* s = tvo_engine_create(&cfg, &cb);
  auto tracker = std::make_unique<DigestTracker>();
  digest_tracker_reset(tracker.get());
  digest_tracker_set_expected(tracker.get(), r.get<uint8_t>());
  SeatAgreementTable table;
  seat_table_init(&table, r.get<uint8_t>(), 7);
  // Creation can yield null, and the record loop still runs then, so the engine calls must also
  // cope with a null session.
  if (s) {
    RbBeginRecord b{};
    b.epoch = 7;
    b.load_tick = r.get<uint16_t>();
    // The span is 0 to 255 ticks, so it can go well past the configured maximum of 24.
    b.target_tick = b.load_tick + r.get<uint8_t>();
    tvo_engine_begin(s, &b);
    tvo_engine_open_window(s, b.load_tick, b.target_tick);
  }
  while (r.n > 0) {
    switch (r.get<uint8_t>() % 4) {
      case 0: {  // window rows
        // An odd byte picks epoch 7, the one begun above; four raw bytes would hardly ever match
        // it.
        const uint32_t epoch = r.get<uint8_t>() & 1 ? 7 : r.get<uint32_t>();
        const uint32_t base = r.get<uint8_t>() & 1 ? tvo_engine_window_base(s) : r.get<uint32_t>();
        // The signed offset lands on either side of the target and wraps below zero: target 0 with
        // offset -1 becomes 4294967295.
        const uint32_t target = tvo_engine_target_tick(s) + r.get<int8_t>();
        const int seat = r.get<int8_t>();
        const uint32_t first = r.get<uint8_t>();
        InputRecord rows[24] = {};
        // Count stays within the 24 rows of the array: byte 24 gives 24, byte 25 gives 0.
        const uint32_t count = r.get<uint8_t>() % 25;
        for (uint32_t k = 0; k < count; ++k) rows[k] = r.get<InputRecord>();
        tvo_engine_apply_seal_rows(s, epoch, base, target, seat, first, rows, count);
        if (tvo_engine_window_length(s) > (s ? s->config.window_capacity : 0)) __builtin_trap();
        tvo_engine_all_sealed(s);
        InputRecord out{};
        tvo_engine_row(s, seat, tvo_engine_window_base(s) + first, &out);
        break;
      }
      case 1: {  // a digest report
        const int seat = r.get<int8_t>();
        const uint32_t tick = r.get<uint16_t>();
        const uint32_t digest = r.get<uint8_t>();
        // Local and peer get the same digest here, so a mismatch needs another record to repeat
        // the tick with a different digest.
        if (r.get<uint8_t>() & 1) digest_tracker_add_local(tracker.get(), tick, digest);
        digest_tracker_add_peer(tracker.get(), seat, tick, digest);
        uint32_t t = 0, l = 0, p = 0;
        digest_tracker_first_mismatch(tracker.get(), &t, &l, &p);
        digest_tracker_skip_gap(tracker.get());
        break;
      }
      case 2: {  // a seat record
        const int seat = r.get<int8_t>();
        const uint32_t epoch = r.get<uint8_t>() & 1 ? 7 : r.get<uint32_t>();
        uint32_t rec[4];
        for (uint32_t& w : rec) w = r.get<uint8_t>();
        seat_table_put(&table, seat, epoch, rec, r.get<uint8_t>() & 1);
        uint32_t out[4];
        int who = 0;
        seat_table_consensus(&table, rec, out, &who);
        if (who < -1 || who > 7) __builtin_trap();
        break;
      }
      default: {  // a late input judged against its prediction
        const InputKey a = r.get<InputKey>(), b = r.get<InputKey>();
        const int code = mispredict_classify(&a, &b, r.get<uint8_t>() & 1, nullptr, nullptr);
        if (code < 0 || code > 9) __builtin_trap();
        break;
      }
    }
  }
  tvo_engine_free(s);
  return 0;
}
