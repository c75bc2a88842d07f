// The full-screen SAVE STATES menu: a view of the twelve slots with thumbnails and dates. The host
// keeps the selected slot, reads the keys and performs loads and saves; this layer draws what it
// is told into the 640 x 480 menu canvas, redrawing only on request.
#pragma once

#include <cstdint>

// Sets the open flag and the selected slot (clamped to 0..11); returns the open flag.
int osd_set_savestate_menu(int open, int slot);
int osd_savestate_menu_is_open();
int osd_savestate_menu_mode();  // the same as osd_savestate_menu_is_open
int osd_savestate_menu_slot();
void osd_savestate_menu_redraw();
int osd_draw_savestate_menu(const uint32_t** pixels, int* width, int* height);
// The full-screen menu canvas every presenter shows: the in-game settings menu drawn by the
// source below while it is open, else the disc menu while it is open, else the SAVE STATES menu
// while that is open, else nothing.
int osd_draw_menus(const uint32_t** pixels, int* width, int* height);
// A drawer of the in-game settings menu for presenters without a menu of their own (null: none):
// it answers 1 with a canvas while the menu is open, else 0. Called where the presenters draw.
using OsdMenuSource = int (*)(const uint32_t** pixels, int* width, int* height);
void osd_set_settings_menu_source(OsdMenuSource source);
