// The single door for changing the mounted disc (disc menu, reinsert hotkey, settings menu,
// debug server, automatic change), its small log, and the disc menu of multi-disc games.
#pragma once

#include <cstdint>

enum DiscChangeSource : int {
  kDiscSourceMenu = 1,
  kDiscSourceHotkeyReinsert = 2,
  kDiscSourceDebugSelect = 3,
  kDiscSourceDebugReinsert = 4,
  kDiscSourceDebugMenu = 5,
  kDiscSourceAuto = 6,
};

enum DiscChangeResult : int {
  kDiscOk = 0,
  kDiscNoRoster = 1,
  kDiscOutOfRange = 2,
  kDiscNetplay = 3,
  kDiscOpenFailed = 4,
};

struct DiscTrayRecord {
  uint64_t sequence;
  uint64_t cycle;
  uint32_t source;
  int32_t requested;
  int32_t before;
  int32_t after;
  int32_t result;
  int32_t dropped;
};

// disc is 1-based; 0 opens the lid (the drive closes it again by itself). Returns a result code.
int request_disc_change(int disc, int source);
int request_disc_change_once(int disc, int wanted);
void reset_disc_change_once();
void set_disc_change_observer(void (*fn)(void* user, int disc, const char* path), void* user);
int get_disc_count_if_multi();
int get_mounted_disc_if_multi();
const char* get_disc_path_if_multi(int n);
const char* disc_change_reason_name(int code);
const char* disc_change_source_name(int code);
// Copies the 32-record ring (slot n mod 32 holds record n) and returns the running count.
uint64_t get_disc_tray_log(DiscTrayRecord out[32]);
// Whether a netplay session exists (netplay_active unless replaced, for tests).
void disc_change_set_netplay_probe(int (*probe)());
// Forgets the log (tests).
void disc_tray_log_clear();

// The disc menu ("Game menu"): a disc chooser and two actions; exists with two or more discs.
void build_game_menu();
int open_game_menu();
void close_game_menu();
int game_menu_is_open();
void game_menu_input(int button, int repeat);
int game_menu_select_disc(int n);
int game_menu_insert_disc();
int game_menu_selected_disc();
void set_game_menu_enabled(int flag);
const char* game_menu_subtitle();
const char* game_menu_message();
// Draws the open disc menu into its 640 x 480 canvas; 0 while it is closed.
int game_menu_draw(const uint32_t** pixels, int* width, int* height);
