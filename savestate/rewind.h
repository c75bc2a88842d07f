// Rewind: the last seconds to minutes of play kept in memory. Every few frames an uncompressed
// state image and a 128 x 96 thumbnail are taken, keyed by a frame counter; the REWIND strip lets
// the player pick one and continue from there. Off by default, off during netplay and in game
// modes that forbid it; loading needs the deterministic thread scheduler.
//
// The host calls rewind_frame_step once per guest frame and rewind_open_menu from the rewind
// hotkey; every safe point calls rewind_safe_point_step. Emulation thread only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/savestate_slots.h"

struct CpuContext;

constexpr int kRewindThumbBytes = 4 + 128 * 96 * 4;  // frame number, then the pixels
constexpr uint32_t kRewindMaxDepth = 200;

// ---- settings -------------------------------------------------------------------------------------
// Reads the settings once (environment over the user settings); returns enabled.
int rewind_read_config();
// The user settings, handed over by the host before rewind_init.
void rewind_set_enabled(int flag);
void rewind_set_interval(int frames);
void rewind_set_depth(int count);
// The effective settings (read first when needed).
void rewind_get_config(uint32_t* interval, uint32_t* fmv_interval, uint32_t* depth);
// Nearest of 1, 4, 8, 12, 15 and of 50, 100, 150, 200 (ties to the smaller).
uint32_t rewind_snap_interval(int frames);
uint32_t rewind_snap_depth(int count);
// Forgets what was read and handed over (tests, a new process-wide configuration).
void rewind_reset_config();

// ---- lifecycle ------------------------------------------------------------------------------------
// When enabled: allocates the ring and the thumbnails and prints the start line; 1 when allocated.
int rewind_init(uint32_t bios_id, uint32_t entry);
void rewind_shutdown();
// Empties the ring; returns how many entries it held.
int rewind_clear();
int rewind_is_active();
int rewind_is_mode_disabled();
// Returns whether an open menu was closed.
int rewind_set_mode_disabled(int flag);

// ---- per frame and per safe point -------------------------------------------------------------------
void rewind_frame_step();
void rewind_safe_point_step_impl(CpuContext* ctx, uint32_t hint);
// What rewind_safe_point_step reads first (the settings read, rewind on, the ring allocated), and
// whether it would return at once: the safe point then leaves the call out.
extern const int& g_rewind_settings_read;
extern const bool& g_rewind_enabled;
extern const bool& g_rewind_allocated;
int rewind_capture_due();
int rewind_load_requested();
uint32_t rewind_frame_counter();

// ---- the REWIND strip -------------------------------------------------------------------------------
// Toggles the strip; 1 when it opened or closed it.
int rewind_open_menu();
int rewind_menu_is_open();
int rewind_snapshot_count();
int rewind_selected();
// The frame number and thumbnail (128 x 96 pixels) of entry i, oldest first.
uint32_t rewind_entry_frame(int index);
const uint32_t* rewind_entry_thumbnail(int index);
// Whether the strip must be drawn, and its fade value.
int rewind_menu_visible(float* fade);
void rewind_menu_close();
void rewind_menu_confirm();
void rewind_menu_move(int delta);
// One frame of the strip's buttons (true while held), edges against the previous call.
void rewind_menu_input(int left, int right, int confirm, int back, uint64_t now_ms);
void rewind_menu_animate(uint64_t now_ms);
float rewind_menu_fade();
// The 640 x 176 strip canvas while the strip is visible.
int osd_draw_rewind_menu(const uint32_t** pixels, int* width, int* height);

// ---- observers and probes ---------------------------------------------------------------------------
// Called right after a capture (event 1), right after a load was applied, before the guest
// continues (event 2), and after a load that failed and changed nothing (event 3), with the
// entry's frame number.
enum : int { kRewindCaptured = 1, kRewindLoaded = 2, kRewindLoadFailed = 3 };
void rewind_set_observer(void (*fn)(int event, uint32_t frame));
// Bytes of state images the ring holds now.
size_t rewind_bytes_held();
// Whether a netplay session exists (netplay_active unless replaced, for tests).
void rewind_set_netplay_probe(int (*probe)());
