#pragma once
// Internal to the episode files (rb_episode.cpp and rb_episode_*.cpp): the small views of the match
// they all read, the wire table they send through, and the helpers more than one of them calls.
// IMPORTANT: emulation thread only.
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "net/knet_msg.h"
#include "netplay/rb_episode.h"
#include "netplay/rb_host.h"
#include "netplay/rb_view.h"
#include "netplay/tvo/digest_tracker.h"
#include "netplay/tvo/input_record.h"
#include "netplay/tvo/rb_session.h"
#include "netplay/tvo/snapshot_table.h"

namespace rb_episode_detail {

inline constexpr uint32_t kMaxSpan = 24;
inline constexpr int kBurst = 8;

using rb_view::net;

// The wire the episode sends through (rb_set_wire replaces it in tests).
extern RbWire s_wire;

// ---- small views of the match -------------------------------------------------------------------

using rb_view::es;
using rb_view::local_seat;
using rb_view::open;
using rb_view::phase;
using rb_view::session_tick;
inline DigestTracker* tracker() { return g_rb.binding.digest_tracker; }
inline SnapshotTable* table() { return g_rb.table; }
inline int seat_count() {
  const int n = g_rb.binding.seat_count_cell ? *g_rb.binding.seat_count_cell : 2;
  return n < 2 ? 2 : n > 8 ? 8 : n;
}
inline void set_session_tick(uint32_t t) {
  if (net()) knet_session_set_tick(net(), t);
}
inline uint32_t hc() { return tracker() && tracker()->confirmed_valid ? tracker()->confirmed_tick : 0; }
inline bool hc_valid() { return tracker() && tracker()->confirmed_valid; }
inline bool confirmed(uint32_t t) { return hc_valid() && t <= hc(); }
inline bool on_grid(uint32_t t) {
  const uint32_t iv = rb_snap_interval();
  return iv < 2 || t % iv == 0;
}
inline bool has_snap(uint32_t t) { return snap_table_has(table(), t); }
inline uint32_t oldest() { return snap_table_lowest_tick(table()); }
inline uint32_t newest() { return snap_table_highest_tick(table()); }
inline bool holdoff() { return g_rb.commit_ms && rb_now_ms() - g_rb.commit_ms <= 299; }
inline bool since(uint64_t stamp, uint64_t ms) {
  const uint64_t now = rb_now_ms();
  return now >= stamp && now - stamp >= ms;
}

inline uint32_t remote_mask() { return rb_remote_mask(); }
inline bool remote_seat(int s) { return s >= 0 && s < 8 && (remote_mask() >> s & 1); }
// The sender the network layer named, when it is an occupied remote seat; else counted.
inline bool accept_sender(int sender) {
  if (remote_seat(sender)) return true;
  ++g_rb.foreign_drops;
  return false;
}

void sync_send(uint32_t e, uint32_t a, uint32_t b, uint32_t c, uint8_t seat, uint8_t kind, uint8_t flags, int copies);

inline bool epoch_dead(uint32_t e) {
  for (uint32_t d : g_rb.dead_epochs)
    if (d == e) return true;
  return false;
}

inline void epoch_bury(uint32_t e) {
  if (e == ~0u || epoch_dead(e)) return;
  g_rb.dead_epochs[g_rb.dead_head % 8] = e;
  g_rb.dead_head = (g_rb.dead_head + 1) % 8;
}

// An episode may load a confirmed tick between two interval ticks: this machine keeps its last
// ticks' snapshots and every peer announces that it does too (and that it joins such a load).
inline bool dense_loads() {
  return rb_snap_dense() >= kRbSnapDenseDefault && rb_peers_announce(kKnetRbDenseLoads);
}

// Just after a commit a load stays at the committed tick, unless both machines confirmed a later
// tick by digest: a machine sends no live digests while it holds its tip, so both played that tick
// live past the episode, and each keeps it among its last ticks' snapshots.
inline bool confirmed_since_commit(uint32_t t) {
  return t && dense_loads() && confirmed(t) && (!g_rb.agreed_valid || t > g_rb.agreed_tick);
}

inline uint32_t frontier_word() {
  if (g_rb.agreed_valid && g_rb.agreed_tick >= oldest()) return g_rb.agreed_tick;
  if (hc_valid() && hc() >= oldest()) return hc();
  return 0;
}

inline void cooldown_text(char* buf, size_t n, const char* why, uint32_t live, uint32_t cls) {
  std::snprintf(buf, n, "%s (live=%u streak=%u class=%u)", why, live, g_rb.cooldown_streak, cls);
}

// A peer's seal rows that arrive before their episode is installed.
void stash_rows(uint32_t epoch, uint32_t base, uint32_t target, int seat, uint32_t first, const InputRecord* rows,
                uint32_t count);
// Installs an episode: the window, the clocks, the local rows.
void install(const RbBeginRecord& rec);
void after_install();
// The peers' post values: the ones that differ from the local post when any does.
void post_consensus();
// Every post is in: equal tips go on to the ownership decision, a difference is a divergence.
void post_compare();
// The peers' posts of this tip that came before this machine reached it go into the post table.
void take_early_posts(uint32_t epoch, uint32_t tip);
void commit(bool keep_pin);

}  // namespace rb_episode_detail

using rb_episode_detail::kMaxSpan;
using rb_episode_detail::kBurst;
using rb_episode_detail::net;
using rb_episode_detail::s_wire;
using rb_episode_detail::es;
using rb_episode_detail::local_seat;
using rb_episode_detail::open;
using rb_episode_detail::phase;
using rb_episode_detail::session_tick;
using rb_episode_detail::tracker;
using rb_episode_detail::table;
using rb_episode_detail::seat_count;
using rb_episode_detail::set_session_tick;
using rb_episode_detail::hc;
using rb_episode_detail::hc_valid;
using rb_episode_detail::confirmed;
using rb_episode_detail::on_grid;
using rb_episode_detail::has_snap;
using rb_episode_detail::oldest;
using rb_episode_detail::newest;
using rb_episode_detail::holdoff;
using rb_episode_detail::since;
using rb_episode_detail::remote_mask;
using rb_episode_detail::remote_seat;
using rb_episode_detail::accept_sender;
using rb_episode_detail::sync_send;
using rb_episode_detail::epoch_dead;
using rb_episode_detail::epoch_bury;
using rb_episode_detail::dense_loads;
using rb_episode_detail::confirmed_since_commit;
using rb_episode_detail::frontier_word;
using rb_episode_detail::cooldown_text;
using rb_episode_detail::stash_rows;
using rb_episode_detail::install;
using rb_episode_detail::after_install;
using rb_episode_detail::post_consensus;
using rb_episode_detail::post_compare;
using rb_episode_detail::take_early_posts;
using rb_episode_detail::commit;
