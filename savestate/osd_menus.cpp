// The SAVE STATES menu canvas (see osd_menus.h).
#include "savestate/osd_menus.h"

#include <atomic>
#include <cstdio>
#include <ctime>

#include "savestate/hotkey_map.h"
#include "savestate/osd.h"
#include "savestate/rewind_strip.h"
#include "savestate/savestate_services.h"
#include "savestate/slots.h"

namespace {
// Paints the save slot list into the shared menu canvas and picks which menu is presented.
// Opening, closing or moving the selection raises a redraw flag, and the next draw call repaints
// the whole picture, reading thumbnails and slot times anew. Until then the pixels already in the
// canvas are returned, so code that paints over that canvas or changes a slot must call
// osd_savestate_menu_redraw for the list to be right again.
constexpr uint32_t kGold = 0xFFFFD24Du;
constexpr uint32_t kBand = 0xFF171B25u;
constexpr uint32_t kHint = 0xFFB8BDC8u;
constexpr uint32_t kLabel = 0xFFE2E5EBu;

struct Menu {
  bool open;
  int slot;
  bool redraw = true;
  uint32_t thumbs[kSaveSlots][kThumbWidth * kThumbHeight];
  bool has_thumb[kSaveSlots];
};
Menu s_menu;

void text(int x, int y, const char* t, uint32_t colour, int scale = 1) {
  osd_draw_text(osd_menu_canvas(), kOsdMenuWidth, kOsdMenuHeight, x, y, t, colour, scale);
}
void fill(int x, int y, int w, int h, uint32_t colour) {
  osd_fill_rect(osd_menu_canvas(), kOsdMenuWidth, kOsdMenuHeight, x, y, w, h, colour);
}
void frame(int x, int y, int w, int h, uint32_t colour) {
  osd_frame_rect(osd_menu_canvas(), kOsdMenuWidth, kOsdMenuHeight, x, y, w, h, colour, 1);
}

// k is the position on screen, 0 to 2, and slot the zero-based slot shown there. Rows start at 58,
// 172 and 286; the last ends at 394, clear of the lower band at 410.
void draw_row(int k, int slot) {
  uint32_t* px = osd_menu_canvas();
  const int y0 = 58 + 114 * k;
  const bool selected = slot == s_menu.slot;
  const uint32_t title = selected ? kGold : 0xFFE2E5EBu;
  const uint32_t body = selected ? 0xFFFFFFFFu : 0xFFB2B8C2u;
  fill(28, y0, 584, 108, selected ? 0xFF2B2830u : 0xFF191D27u);
  frame(28, y0, 584, 108, selected ? kGold : 0xFF303746u);
  char line[48];
  std::snprintf(line, sizeof line, "SLOT %02d", slot + 1);
  text(46, y0 + 18, line, title);
  if (s_menu.has_thumb[slot]) {
    const uint32_t* t = s_menu.thumbs[slot];
    // Nearest-pixel enlargement from 128 x 96 to 136 x 102: the last column, 135, reads source
    // column 127 and the last row, 101, reads 95. The literals must match kThumbWidth and
    // kThumbHeight. The OR makes each pixel opaque whatever alpha was stored.
    for (int dy = 0; dy < 102; ++dy)
      for (int dx = 0; dx < 136; ++dx)
        px[(y0 + 3 + dy) * kOsdMenuWidth + 146 + dx] = t[(dy * 96 / 102) * 128 + dx * 128 / 136] | 0xFF000000u;
  } else {
    fill(146, y0 + 3, 136, 102, 0xFF242A35u);
    frame(146, y0 + 3, 136, 102, 0xFF3A4352u);
    text(197, y0 + 46, "NEW", 0xFF707887u);
  }
  time_t when = 0;
  if (savestate_slot_time(slot, &when)) {
    struct tm local {};
    localtime_r(&when, &local);
    std::strftime(line, sizeof line, "%Y-%m-%d %H:%M", &local);
  } else {
    std::snprintf(line, sizeof line, "NEW SLOT");
  }
  text(306, y0 + 42, line, body);
  if (selected) text(524, y0 + 82, "SELECT", kGold);
}

void draw_menu() {
  // The background goes first and covers everything, because the canvas may still hold another
  // menu's picture.
  fill(0, 0, kOsdMenuWidth, kOsdMenuHeight, 0xFF0F1118u);
  fill(0, 0, kOsdMenuWidth, 47, kBand);
  fill(0, 410, kOsdMenuWidth, 70, kBand);
  text(24, 14, "SAVE STATES", kGold, 2);
  char key[32], line[64];
  format_key_name(kHotkeySaveStateMenu, key, sizeof key);
  // F7 stands in when no key name is available.
  std::snprintf(line, sizeof line, "%s MENU", key[0] ? key : "F7");
  text(432, 18, line, kHint);
  // Reads the thumbnails of all slots, not just the three visible, so each step of the selection
  // repeats these reads.
  for (int i = 0; i < kSaveSlots; ++i)
    s_menu.has_thumb[i] = savestate_read_thumbnail(i, s_menu.thumbs[i], kThumbWidth, kThumbHeight) != 0;
  // Keeps the selection in the middle row where possible: slot 5 shows 4 to 6, labelled 05-07. At
  // either end the window stops and the selection moves to the outer row. This needs at least
  // three slots, or first would become negative.
  int first = s_menu.slot - 1;
  if (first < 0) first = 0;
  if (first > kSaveSlots - 3) first = kSaveSlots - 3;
  std::snprintf(line, sizeof line, "%02d-%02d / %02d", first + 1, first + 3, kSaveSlots);
  text(24, 42, line, 0xFF7F8796u);
  for (int k = 0; k < 3; ++k) draw_row(k, first + k);
  uint32_t* px = osd_menu_canvas();
  const int cy = 428 + 4;
  osd_draw_button_icon(px, kOsdMenuWidth, kOsdMenuHeight, kIconDpad, 32, cy, kBand);
  text(56, 428, "SLOT", kLabel);
  osd_draw_button_icon(px, kOsdMenuWidth, kOsdMenuHeight, kIconCross, 132, cy, kBand);
  text(156, 428, "LOAD", kLabel);
  osd_draw_button_icon(px, kOsdMenuWidth, kOsdMenuHeight, kIconSquare, 230, cy, kBand);
  text(254, 428, "SAVE", kLabel);
  osd_draw_button_icon(px, kOsdMenuWidth, kOsdMenuHeight, kIconCircle, 328, cy, kBand);
  text(352, 428, "BACK", kLabel);
  text(32, 454, "KEYS: ARROWS SLOT  ENTER/L LOAD  SHIFT+ENTER/S SAVE  ESC BACK", kHint);
  osd_note_redraw(2);
}
}  // namespace

int osd_set_savestate_menu(int open, int slot) {
  const bool o = open != 0;
  if (slot < 0) slot = 0;
  if (slot > kSaveSlots - 1) slot = kSaveSlots - 1;
  // Compares after clamping, so pushing past the last slot causes no redraw. Closing raises the
  // flag too, and a slot saved while the menu was closed therefore appears on the next opening.
  if (o != s_menu.open || slot != s_menu.slot) s_menu.redraw = true;
  s_menu.open = o;
  s_menu.slot = slot;
  return o ? 1 : 0;
}

int osd_savestate_menu_is_open() { return s_menu.open ? 1 : 0; }
int osd_savestate_menu_mode() { return osd_savestate_menu_is_open(); }
int osd_savestate_menu_slot() { return s_menu.slot; }
void osd_savestate_menu_redraw() { s_menu.redraw = true; }

int osd_draw_savestate_menu(const uint32_t** pixels, int* width, int* height) {
  if (pixels) *pixels = nullptr;
  if (width) *width = 0;
  if (height) *height = 0;
  if (!s_menu.open) return 0;
  if (s_menu.redraw) {
    draw_menu();
    s_menu.redraw = false;
  }
  if (pixels) *pixels = osd_menu_canvas();
  if (width) *width = kOsdMenuWidth;
  if (height) *height = kOsdMenuHeight;
  return 1;
}

namespace {
std::atomic<OsdMenuSource> s_settings_menu_source{nullptr};
}  // namespace

void osd_set_settings_menu_source(OsdMenuSource source) { s_settings_menu_source.store(source); }

int osd_draw_menus(const uint32_t** pixels, int* width, int* height) {
  // The pointer is loaded once, so the null check and the call use the same source even if it is
  // replaced in between. A source that returns 0 lets the game menu try, then the save state list;
  // the first to draw wins.
  if (const OsdMenuSource source = s_settings_menu_source.load(); source && source(pixels, width, height)) return 1;
  if (game_menu_draw(pixels, width, height)) return 1;
  return osd_draw_savestate_menu(pixels, width, height);
}
