// One tick's inputs from the players' pads to the guest's pad ports: staging of the local sample,
// the peer session's local-input callback, and the application of admitted inputs through the seat
// layout. Host time and host input reach the guest only through netplay_apply_pad.
#include <cstdlib>
#include <cstring>

#include "net/knet_msg.h"
#include "net/knet_session.h"
#include "netplay/netplay_match.h"
#include "netplay/netplay_match_internal.h"
#include "netplay/netplay_trace.h"
#include "spu_sio/pad.h"

PadRecord netplay_neutral_pad() {
  PadRecord p{};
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
  PadRecord sample = g_match.host_spectates && g_match.local_slot == 0 ? netplay_neutral_pad() : *pad;
  netplay_normalize_pad(&sample);
  g_match.live_input = sample;
  g_match.live_valid = 1;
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
  g_match.stage_latched = 1;
  g_match.latched_tick = T;
  netplay_trace_stage(T, sample.buttons);
}

bool netplay_needs_local_sample() {
  if (!session_running()) return true;
  return !(g_match.stage_latched && g_match.latched_tick == knet_session_tick(g_match.session));
}

bool netplay_needs_local_input() { return netplay_needs_local_sample(); }
void netplay_submit_local_input(const PadRecord* pad) { netplay_stage_local_input(pad); }

bool netplay_live_buttons(uint16_t* out) {
  if (out) *out = g_match.live_valid ? g_match.live_input.buttons : 0xFFFF;
  return g_match.live_valid != 0;
}

void netplay_local_input(uint32_t, KnetInputRecord* out, void*) {
  if (!out) return;
  PadRecord p = g_match.staged_valid ? g_match.staged_input : netplay_neutral_pad();
  netplay_normalize_pad(&p);
  std::memset(out->data, 0, sizeof out->data);
  std::memcpy(out->data, &p, sizeof p);
  out->len = sizeof p;
  out->valid = 1;
}

PadRecord netplay_decode_input(const KnetInputRecord* rec) {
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
  if (port < 0 || port > 3) return;
  pad_mark_connected(uint32_t(port));
  pad_set_analog_capable(uint32_t(port), 1);
  netplay_pad_to_port(port, pad);
  netplay_trace_apply(seat, netplay_tick(), pad->buttons);
}

void netplay_apply_tick_inputs(uint32_t, const KnetInputRecord* recs, int count, void*) {
  if (!recs) return;
  int m = g_match.seat_count < count ? g_match.seat_count : count;
  if (m > 5) m = 5;
  netplay_configure_pads(m);
  for (int i = 0; i < m; ++i) {
    const PadRecord p = netplay_decode_input(&recs[i]);
    netplay_apply_pad(i, &p);
  }
}

// ---- test pads ----------------------------------------------------------------------------------

namespace {
int s_test_pads = -1;
uint32_t s_test_seed;

uint32_t xorshift(uint32_t x) {
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  return x ? x : 0xA5A5A5A5u;
}
}  // namespace

bool netplay_test_pad(int slot, uint32_t tick, PadRecord* out) {
  if (s_test_pads < 0) {
    const char* v = std::getenv("PSX_NET_TEST_PADS");
    s_test_pads = v && *v ? 1 : 0;
    if (s_test_pads) s_test_seed = uint32_t(std::strtoul(v, nullptr, 10));
  }
  if (!s_test_pads || !out) return false;
  // A pattern holds for four ticks; it depends only on the seed, the slot and the tick, so a
  // replayed tick gets the same buttons.
  static const uint16_t kButtons[12] = {1u << 4, 1u << 6, 1u << 7, 1u << 5,  1u << 12, 1u << 13,
                                        1u << 14, 1u << 15, 1u << 10, 1u << 11, 1u << 8,  1u << 9};
  uint32_t x = xorshift(s_test_seed * 2654435761u ^ uint32_t(slot + 1) * 0x9E3779B9u ^ (tick >> 2) * 0x85EBCA6Bu);
  x = xorshift(x);
  *out = netplay_neutral_pad();
  out->type = 0;
  if (x % 100 >= 60) return true;  // released
  x = xorshift(x);
  const int n = 1 + int(x % 3);
  uint16_t pressed = 0;
  for (int i = 0; i < n; ++i) {
    x = xorshift(x);
    pressed |= kButtons[x % 12];
  }
  out->buttons = uint16_t(0xFFFF & ~pressed);
  return true;
}
