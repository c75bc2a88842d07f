#pragma once
// Full-motion video in a rollback match. While media runs (24-bit display, recent MDEC work or an
// XA stream) the match stops inventing inputs and defers rewinds; after it ends a settle window
// and an invent-hold follow, and lockstep is released once the machines' digests agreed for more
// than 15 ticks (or forced 300 ticks after the end, into a desync hold when they never agreed).
//
// Around media an episode does not replay from each machine's own snapshot: seat 0 sends its
// snapshot of the load tick (a media keyframe) and the others install it, unless a probe by size
// and SHA-256 shows they hold the same one. A silent divergence after media is healed the same
// way; heals that repeat at one tick switch the match to platform keep-live (no invented inputs,
// a keyframe episode every 16 ticks) until the digests agree or the divergence is accepted.
//
// IMPORTANT: emulation thread only; the state lives in g_rb (netplay/rb_host.h).
#include <cstddef>
#include <cstdint>

// ---- media lockstep ----------------------------------------------------------------------------

// Advances the media state machine for the current session tick; idempotent within a tick.
void rb_fmv_lockstep();
// Inventing stays off: media, a desync hold, the post-media heal window or the invent-hold.
bool rb_fmv_lockstep_holds();
// Why the scheduler waits: "fmv_media", "fmv_desync_hold", "heal_sticky", "fmv_settle" or
// "fmv_lockstep".
const char* rb_fmv_lockstep_reason();
// A rewind is refused: after media while in a desync hold or the settle window; during media only
// when media keyframes are off.
bool rb_fmv_refuse_rewind();
bool rb_fmv_in_settle();
bool rb_fmv_desync_hold();
// Clears the desync hold (and any platform keep-live state); reason may be null.
void rb_fmv_desync_hold_clear(const char* reason);
void rb_fmv_desync_hold_clear_if_set(const char* reason);
// Tick t lies in or near media: the range [fmv_lo, E] with E the end of the settle window, the
// highest media tick + 24 and the end tick + 24.
bool rb_fmv_guard(uint32_t t);
// rb_fmv_guard while media keyframes are off; false with them on.
bool rb_fmv_guard_when_no_kf(uint32_t t);
// An episode of mismatch m and load l takes a media keyframe.
bool rb_media_kf_range(uint32_t m, uint32_t l);
bool rb_fmv_dense_lockstep();
bool rb_cooldown_active();
bool rb_take_cooldown_notice();

// Test seam: the media-activity probe (null restores the devices' own).
void rb_fmv_set_media_probe(bool (*probe)());

// ---- media keyframes, heal, platform keep-live -----------------------------------------------

bool rb_heal_kf_wanted();
void rb_heal_kf_request();
bool rb_heal_sticky();
bool rb_platform_fork_tick(uint32_t tick);
void rb_platform_keep_live(uint32_t tip, uint32_t fork, uint32_t live, const char* reason);
void rb_platform_fork_accept(uint32_t through, uint32_t fork, const char* reason);
// The begin's (and the follower's) choice of keyframe mode for an episode of mismatch m, load l.
void rb_media_kf_decide(uint32_t mismatch, uint32_t load);
// Receiver of a probe: true when the table holds the load tick's snapshot with exactly that size
// and SHA-256 (it is then pinned as the keyframe).
bool rb_media_kf_probe_check(uint32_t size, const uint8_t sha[32]);
// Receiver of a finished keyframe transfer (null: pin the table's own snapshot of the load tick).
void rb_media_kf_install(const uint8_t* blob, size_t size);
bool rb_media_kf_waiting();
// Seat 0's keyframe exchange of the open episode (probe, then the transfer when a peer misses).
void rb_media_kf_host_step();
// Seat 0's keyframe stream while platform keep-live or a desync hold lasts and no episode is open.
void rb_kf_stream_step();
// A verified heal episode went Live at tip: settled into platform keep-live or accepted.
void rb_heal_settle(uint32_t tip);
// Pins a blob as the episode's keyframe and stores a copy in the snapshot table.
bool rb_pin_blob(uint32_t tick, const uint8_t* blob, size_t size);
bool rb_pin_from_table_kf(uint32_t tick);
// Records a table snapshot taken in media in the keyframe ring (tick, size, FNV-1a 32).
void rb_media_kf_note(uint32_t tick);
