// Dear ImGui form of the in-game menu: a centred window with the title, the section list and the
// rows of the current level (side by side on wide windows, one after the other on narrow ones),
// a footer with the key help, the message and a "Resume" button, and the toast as a small second
// window. Called inside an ImGui frame the caller began, with the caller's context current.
// Pointer clicks and hovering change the menu; keys and pads reach it through runtime_menu_input.
#pragma once

#include <cstddef>

#include "savestate/runtime_menu.h"

struct RuntimeMenuTheme {
  float window_bg[4];
  float pane_bg[4];
  float hovered[4];
  float button[4];
  float header[4];
  float border[4];
  float active[4];
  float accent[4];
  float text[4];
  float dim_text[4];
  float item_spacing;
  float text_inset;
  float window_padding;
  float pane_rounding;
  float frame_rounding;
  float window_rounding;
  float row_height;
};

void runtime_menu_imgui_theme(RuntimeMenuTheme* theme, const char* platform);
// The menu window while the menu is open, then the toast when one is set; nothing without a
// current ImGui context or with an empty display.
void runtime_menu_draw_imgui(RuntimeMenu* m);
void runtime_menu_draw_toast(RuntimeMenu* m, const RuntimeMenuTheme* theme);
void runtime_menu_imgui_sections(RuntimeMenu* m, const RuntimeMenuTheme* theme, int single_pane);
// 0 when a folder was entered (the rest of the level is not drawn this frame), else 1.
int runtime_menu_imgui_rows(RuntimeMenu* m, const RuntimeMenuTheme* theme, int touch);
// This form's value text of an item (at most 127 characters).
void runtime_menu_imgui_value(const RuntimeMenu* m, const RuntimeMenuItem* item, char* buf, size_t size);
