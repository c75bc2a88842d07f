// Rollback episode messages from peers, replayed from raw bytes against the real rollback layer
// (a two- or three-seat match on a peer session that is never opened, nothing sent anywhere):
// RB_SYNC of any kind, seal rows, baselines, posts and RESOLVED from any sender seat, mixed with
// the machine's own steps (begins, the snapshot loader's answer, the baseline step, NACK repeats,
// deferred joins, ticks and time passing). The layer must refuse, stash or act, never crash, and
// keep the episode window within its capacity.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "net/knet_session.h"
#include "netplay/rb_episode.h"
#include "netplay/rb_host.h"
#include "fuzz_support.h"
#include "netplay/tvo/digest_tracker.h"
#include "netplay/tvo/input_store.h"
#include "netplay/tvo/rb_session.h"
#include "netplay/tvo/snapshot_table.h"
#include "../netplay/rb_fixture.h"

namespace {

uint64_t s_now = 1;
uint64_t clock_ms() { return s_now; }
int no_sync(uint32_t, uint32_t, uint32_t, uint32_t, uint8_t, uint8_t, uint8_t) { return 0; }
int no_rows(uint32_t, uint32_t, uint32_t, uint8_t, uint32_t, const InputRecord*, int) { return 0; }
int no_base(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) { return 0; }
int no_post(uint32_t, uint32_t, uint32_t, uint32_t, uint8_t) { return 0; }
int no_resolved(uint32_t) { return 0; }
bool no_tip(int, uint32_t*) { return false; }
bool no_input(int, uint32_t, KnetInputRecord*) { return false; }
bool no_live(uint16_t*) { return false; }
const RbWire kWire = {no_sync, no_rows, no_base, no_post, no_resolved, no_tip, no_input, no_live, nullptr};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Reader r{data, size};
  int seats = 2 + r.get<uint8_t>() % 2;
  int local = r.get<uint8_t>() % seats;
  static rb_test::Layer layer;
  layer.seats = seats;
  layer.local = local;
  rb_set_wire(&kWire);
  rb_set_clock(clock_ms);
  s_now = 1;
  if (layer.start(nullptr)) {
    DigestTracker& tracker = layer.tracker;
    KnetSession* session = layer.session;
    for (uint32_t t = 0; t <= 96; t += 16) snap_table_store(g_rb.table, t, std::malloc(4), 4);
    tracker.confirmed_valid = 1;
    tracker.confirmed_tick = r.get<uint8_t>() % 100;
    knet_session_set_tick(session, 60);
    while (r.n > 0) {
      const int sender = r.get<int8_t>() % 9;
      uint32_t epoch = 0;
      if (r.get<uint8_t>() & 1) epoch = tvo_engine_epoch(g_rb_session) ^ (r.get<uint8_t>() % 2);
      else epoch = r.get<uint32_t>();
      // Every value is read into a local first, so an input means the same with every compiler.
      switch (r.get<uint8_t>() % 12) {
        case 0: {
          const uint32_t a = r.get<uint8_t>(), b = r.get<uint8_t>(), c = r.get<uint8_t>();
          const uint8_t seat = r.get<uint8_t>(), kind = r.get<uint8_t>() % 5, flags = r.get<uint8_t>();
          rb_on_sync(sender, epoch, a, b, c, seat, kind, flags);
          break;
        }
        case 1: {
          InputRecord rows[24] = {};
          const uint32_t base = r.get<uint8_t>(), target = r.get<uint8_t>(), first = r.get<uint8_t>();
          const uint32_t count = r.get<uint8_t>() % 25;
          for (uint32_t k = 0; k < count; ++k) rows[k] = r.get<InputRecord>();
          rb_on_seal_rows(sender, epoch, base, target, uint8_t(sender), first, rows, count);
          break;
        }
        case 2: {
          const uint32_t load = r.get<uint8_t>();
          const uint32_t core = r.get<uint8_t>() % 2 ? g_rb.base_core : r.get<uint32_t>();
          const uint32_t ready = r.get<uint8_t>() % 2;
          rb_on_baseline_msg(sender, epoch, load, core, ready, g_rb.base_av, g_rb.base_ext);
          break;
        }
        case 3: {
          const uint32_t tip = r.get<uint8_t>() % 2 ? tvo_engine_target_tick(g_rb_session) : r.get<uint8_t>();
          const uint32_t core = r.get<uint8_t>() % 2 ? g_rb.post_core : r.get<uint32_t>();
          const uint8_t flag = r.get<uint8_t>();
          rb_on_post_msg(sender, epoch, tip, core, g_rb.post_av, flag);
          break;
        }
        case 4:
          rb_on_resolved(sender, r.get<uint8_t>());
          break;
        case 5: {
          const uint32_t mismatch = r.get<uint8_t>();
          const int seat = r.get<int8_t>() % 9;
          rb_begin(mismatch, seat);
          break;
        }
        case 6:  // the snapshot loader answers
          if (g_rb.load_pending && !g_rb.realign_load) {
            g_rb.load_pending = false;
            g_rb.local_applied = true;
          }
          rb_baseline_step();
          rb_replay_begin();
          break;
        case 7:
          rb_nack_repeat();
          rb_join_step();
          rb_begin_unstash();
          break;
        case 8:
          knet_session_set_tick(session, r.get<uint8_t>());
          break;
        case 9:
          s_now += r.get<uint16_t>();
          break;
        case 10:
          if (rb_phase() == kRbReplay) rb_post_send(tvo_engine_target_tick(g_rb_session));
          break;
        default:
          rb_diverge(r.get<uint8_t>() % 2 ? "baseline core mismatch local=1 peer=2" : "resim core diverge sim=61");
          break;
      }
      RbSession* s = g_rb_session;
      if (s && s->window_length > s->config.window_capacity) __builtin_trap();
      if (s && s->phase > kRbAborted) __builtin_trap();
    }
  }
  layer.stop();
  rb_set_wire(nullptr);
  rb_set_clock(nullptr);
  return 0;
}
