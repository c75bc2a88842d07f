#pragma once
// The determinism self-check: proves on one machine that replaying a stretch of frames from a
// snapshot with the same pads reproduces the same machine. Every INTERVAL frames it saves a
// snapshot at the guest's true next PC, records SPAN frames (pads and digests), then loads the
// snapshot and replays the window with the recorded pads: PRIME uncounted passes, then three
// counted ones. Pass 1 is compared with the recording (restore drift), pass 2 with pass 1 (cold),
// pass 3 with pass 2 (warm); only the warm comparison decides PASS or FAIL. It switches itself
// off for good once a netplay session exists.
//
// Switches (read once by rb_selfcheck_init): PSX_RB_SELFCHECK (any value not empty and not
// starting with "0"), _INTERVAL 600 (120..1,000,000), _SPAN 32 (4..120), _FAULT 0 (flip one stored
// digest after pass 1), _PRIME 1 (0..4), _MASH 0 (random buttons on pad 1 outside replays),
// _MASH_RATE 75 (1..100), _MASH_SEED 12648430.
//
// IMPORTANT: emulation thread only; a load resumes by unwinding into the run loop.
#include <cstdint>

struct CpuContext;

// Reads the switches; cpu, bios_id and entry may be null / 0 (then taken from the current context
// and the save states' ids when a snapshot is saved).
void rb_selfcheck_init(CpuContext* cpu, uint32_t bios_id, uint32_t entry);
// 0 Off, 1 Armed, 2 AwaitSave, 3 Recording, 4 AwaitLoad, 5 Replaying.
int rb_selfcheck_state();
bool rb_selfcheck_replaying();
bool rb_selfcheck_owns_pads();
void rb_selfcheck_record_pad(int port, uint16_t buttons, uint8_t a0, uint8_t a1, uint8_t a2, uint8_t a3, uint8_t kind);
bool rb_selfcheck_mash(uint16_t* buttons_out);
// Once per frame from the frame handler; busy when more than two pads are configured.
void rb_selfcheck_step(bool busy);
void rb_selfcheck_block_edge(CpuContext* cpu, uint32_t pc);
void rb_selfcheck_present();
// rb_selfcheck_active and the safe point's step are inline in netplay/netplay_entry.h.

// ---- for tests ----
// One xorshift draw (a zero result becomes 0xA5A5A5A5).
uint32_t rb_selfcheck_draw(uint32_t* state);
struct RbSelfCheckSettings {
  bool enabled;
  uint32_t interval, span;
  int fault;
  uint32_t prime;
  int mash;
  uint32_t rate, seed;
};
RbSelfCheckSettings rb_selfcheck_settings();
// Back to Off with the settings unread.
void rb_selfcheck_reset_for_tests();
