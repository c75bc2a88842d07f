#pragma once
// Small views of the bound match that the rollback layer's files share, and its log line.
// IMPORTANT: emulation thread only.
#include <cstdint>

#include "net/knet_session.h"
#include "netplay/rb_host.h"
#include "netplay/tvo/rb_session.h"

// One "corvael: " line on standard error, flushed.
void rb_line(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

namespace rb_view {

inline KnetSession* net() { return rb_bound_session(); }
inline RbSession* es() { return g_rb_session; }
inline uint32_t phase() { return tvo_engine_phase(es()); }
inline bool open() { return tvo_engine_episode_open(es()); }
inline uint32_t session_tick() { return net() ? knet_session_tick(net()) : 0; }
inline InputStore* store() {
  const RbBinding& b = g_rb.binding;
  return g_rb.attached && b.input_store_cell ? *b.input_store_cell : nullptr;
}
inline int local_seat() { return g_rb.binding.local_seat_cell ? *g_rb.binding.local_seat_cell : 0; }

}  // namespace rb_view
