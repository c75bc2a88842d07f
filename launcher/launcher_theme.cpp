/*
 * Fills a LauncherTheme with fixed dark colours and sizes and returns it by value. The family id
 * is never read, so every call gives the same record. Colours are red, green, blue and alpha from
 * 0 to 1: the accent's 0.180, 0.490, 1.000 is about 46, 125, 255 in 8-bit terms.
 */
#include "launcher/launcher_theme.h"

LauncherTheme build_launcher_theme(const char*) {
  // Every family id of this system begins with "ps"; there is no other look to choose.
  LauncherTheme t{};
  t.background = {0.039f, 0.047f, 0.078f, 1.0f};
  t.background_gradient = {0.063f, 0.078f, 0.122f, 1.0f};
  t.card = {0.071f, 0.094f, 0.149f, 1.0f};
  t.card_hover = {0.110f, 0.153f, 0.251f, 1.0f};
  t.field = {0.086f, 0.114f, 0.180f, 1.0f};
  t.hover = {0.129f, 0.176f, 0.271f, 1.0f};
  t.border = {0.157f, 0.196f, 0.282f, 1.0f};
  t.accent = {0.180f, 0.490f, 1.000f, 1.0f};
  t.accent_dark = {0.102f, 0.353f, 0.839f, 1.0f};
  t.white = {1.0f, 1.0f, 1.0f, 1.0f};
  // Same values as accent, but a separate field: changing one leaves the other.
  t.heading = {0.180f, 0.490f, 1.000f, 1.0f};
  t.text = {0.910f, 0.925f, 0.961f, 1.0f};
  t.text_muted = {0.494f, 0.541f, 0.639f, 1.0f};
  t.ok = {0.275f, 0.890f, 0.608f, 1.0f};
  t.warning = {0.961f, 0.698f, 0.235f, 1.0f};
  t.info = {0.220f, 0.882f, 0.902f, 1.0f};
  // The only colour here that is not opaque.
  t.shadow = {0.0f, 0.0f, 0.0f, 0.18f};
  t.space_xs = 4.0f;
  t.space_s = 8.0f;
  t.gap = 16.0f;
  t.space_l = 24.0f;
  t.rounding_small = 6.0f;
  t.rounding_large = 14.0f;
  t.header_height = 44.0f;
  t.font_size = 18.0f;
  t.button_height = 34.0f;
  t.small_font_size = 13.0f;
  t.focus_ring = 2.5f;
  t.scanline_overlay = 0;
  return t;
}
