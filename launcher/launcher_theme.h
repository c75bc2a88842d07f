// The launcher's colours and metrics, built once per run_window call and handed read-only to the
// page loop and every page.
#pragma once

#include <cstdint>

struct LauncherColor {
  float r, g, b, a;
};

struct LauncherTheme {
  LauncherColor background;
  LauncherColor background_gradient;
  LauncherColor card;
  LauncherColor card_hover;
  LauncherColor field;
  LauncherColor hover;
  LauncherColor border;
  LauncherColor accent;
  LauncherColor accent_dark;
  LauncherColor white;
  LauncherColor heading;
  LauncherColor text;
  LauncherColor text_muted;
  LauncherColor ok;
  LauncherColor warning;
  LauncherColor info;
  LauncherColor shadow;
  float space_xs, space_s, gap, space_l;
  float rounding_small, rounding_large;
  float header_height;  // 44: the height of the page header strip
  float font_size;
  float button_height;  // 34: the height of a standard button
  float small_font_size;  // 13: notes and captions
  float focus_ring;
  int32_t scanline_overlay;
};

// The theme of a family: this system has only the PlayStation look, chosen for ids beginning "ps".
LauncherTheme build_launcher_theme(const char* family_id);
