#pragma once
// The host side of the in-game settings menu: the GameMenuHostOps table handed to the menu
// provider, the display settings it reads and changes, the requests it parks for the frame's menu
// actions, and attaching the provider once the game window exists.
//
// Locking: the shared display states sit behind the menu lock. A provider's own lock is always
// taken before the menu lock, so the host never calls a provider operation while it holds the
// menu lock (checked in debug builds). Requests (pause while open, exit, disc) are atomics.
#include <cstdint>

#include "host/menu_hooks.h"

// The table handed to providers (version 1, the several-discs word 0).
const GameMenuHostOps* host_game_menu_ops();

// Display states. build fills one from the live settings (the first call also keeps it as the
// start-up state); publish stores the built state (and the netplay flag) under the menu lock.
void build_menu_display_state(MenuDisplayState* state);
// The live settings as build fills them, the start-up state left alone (the debug server's read).
void read_menu_display_state(MenuDisplayState* state);
void publish_menu_display_state();
// Applies a requested state on the emulation thread: bit 3 when a netplay match held back a
// live setting, ORed with the restart mask against the start-up state. 0 for null.
uint32_t apply_menu_display_state(const MenuDisplayState* state);
// Moves a pending display state out (under the menu lock); false when none is pending.
bool take_pending_menu_display_state(MenuDisplayState* out);
// The pause-while-open request of slot 1.
bool menu_pause_while_open();
void menu_pause_while_open_clear();

// Attaches the registered provider, else the built-in one, when an OpenGL window is in use, the
// program is not headless and PSX_OVERLAY does not begin with '0'. True when a provider is
// attached (now or before).
bool start_game_menu_provider(const char* data_directory);
// Detaches the provider at the end of a session (frame hook, event filter and input capture
// removed, the disc menu allowed again).
void stop_game_menu_provider();
const MenuProvider* attached_menu_provider();
int menu_provider_default_selected();
// The attached provider's is_open and set_open (0 / nothing without one).
int host_menu_provider_is_open();
void host_menu_provider_set_open(int open);

// Stand-ins a test may replace: the netplay probe (netplay_active by default) and the start-up
// values of the settings the host cannot read back live.
void game_menu_host_set_netplay_probe(int (*probe)());
// Forgets every published, pending and start-up state (tests).
void game_menu_host_reset();

// Built-in provider of this program (null when the ImGui menu is not built in).
const MenuProvider* default_menu_provider();
