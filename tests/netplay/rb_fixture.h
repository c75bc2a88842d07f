// The rollback layer bound to a peer session that is never opened (its tick is set by hand), a
// digest tracker and an input store, the way the match start binds it.
#pragma once

#include <cstring>

#include "net/knet_session.h"
#include "netplay/rb_host.h"
#include "netplay/tvo/digest_tracker.h"
#include "netplay/tvo/input_store.h"
#include "netplay/tvo/rb_session.h"

namespace rb_test {

struct Layer {
  KnetSession* session = nullptr;
  CpuContext* cpu = nullptr;
  DigestTracker tracker{};
  InputStore store{};
  InputStore* store_cell = &store;
  uint32_t bios = 0x1234ABCDu, entry = 0x80010000u;
  int seats = 2, local = 0, delay = 2;

  // Binds and starts; false when the session or the layer could not be made.
  bool start(CpuContext* ctx) {
    KnetSessionConfig cfg{};
    cfg.slot_count = 2;
    cfg.local_slot = uint8_t(local);
    cfg.delay = 2;
    cfg.redundancy = 3;
    cfg.key = 1;
    cfg.secret_set = 1;
    std::memset(cfg.secret, 7, sizeof cfg.secret);
    KnetSessionCallbacks cbs{};
    cbs.local_input = [](uint32_t, KnetInputRecord*, void*) {};
    cbs.tick_ready = [](uint32_t, const KnetInputRecord*, int, void*) {};
    session = knet_session_create(&cfg, &cbs);
    if (!session) return false;
    cpu = ctx;
    digest_tracker_reset(&tracker);
    input_store_init(&store, seats);
    RbBinding b{};
    b.knet_session_cell = &session;
    b.cpu_context_cell = &cpu;
    b.input_store_cell = &store_cell;
    b.digest_tracker = &tracker;
    b.bios_id = &bios;
    b.entry_id = &entry;
    b.seat_count_cell = &seats;
    b.local_seat_cell = &local;
    b.input_delay_cell = &delay;
    rb_bind(&b);
    rb_start();
    return rb_started();
  }
  void tick(uint32_t t) { knet_session_set_tick(session, t); }
  void stop() {
    rb_stop();
    rb_bind(nullptr);
    if (session) knet_session_free(session);
    session = nullptr;
  }
  ~Layer() { stop(); }
};

}  // namespace rb_test
