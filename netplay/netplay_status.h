#pragma once
// What a running match says about itself: status texts for the admission loop and the debug
// status, the peer-silence limit, the diagnostics file ("PSX_NET_DIAG") and the pad continuity
// after a state restore. Main thread only.
#include <cstddef>
#include <cstdint>

// The label and counters of the last match start ("off" before any); the debug status reads them.
extern char g_match_label[24];
extern int32_t g_status_seats, g_status_players, g_status_active;

// Copies the label (cut to size), gives the seat and player counts, answers whether a match runs.
int netplay_status_get(char* label, size_t size, int* seats, int* players);
// The address the running match dials ("" when it only listens, or before a start).
const char* netplay_peer_address();
// The NAT class of an ICE path text: "lan" without the ICE transport, else "pending", "failed",
// "turn", "stun", "host" or "unknown".
const char* netplay_ice_nat(const char* path);
// The status word of an episode phase: "rb_live" .. "rb_abort", "rb_phase_<n>" above 6.
void netplay_rb_phase_name(uint32_t phase, char* out, size_t size);

// The peer-silence limit a PSX_NET_LIVENESS_MS text gives: 500..60000, else 1500.
uint32_t netplay_liveness_limit(const char* text);

// Writes one sample line (and first the match's summary) when PSX_NET_DIAG is on and the
// PSX_NET_DIAG_HZ interval has passed. Each instance writes "saves/netplay/net_diag-slot<N>.jsonl",
// or "net_diag-slot<N>-<pid>.jsonl" when another running instance holds that one.
void netplay_diag_write();
void netplay_diag_close();
// The file being written ("" when none).
const char* netplay_diag_path();
// The interval of a PSX_NET_DIAG_HZ text: 1000 / clamp(n, 1..30) ms; 500 when unset or empty.
uint32_t netplay_diag_interval_ms(const char* hz);
// JSON text escaping: characters below 0x20 dropped, '"' and '\\' escaped; the result is cut at
// `limit` characters without splitting an escape pair. `out` holds limit + 1 bytes. The length.
size_t netplay_json_escape(const char* in, char* out, size_t limit);
// Forgets the file and the cached switches (tests only).
void netplay_diag_reset_for_tests();

enum class EnvVar : uint16_t;  // config/env_table.h
// A diagnostic trace switch: on only when its value is exactly "1" (the table's kind One).
bool netplay_trace_switch(EnvVar var);
// After a state restore: the local sample merged into the local seat's port, so that a button
// held across the restore stays held. After the match's own state load every seat's port is
// released and centred instead (the same on every machine).
void netplay_pad_continuity();
