// The REWIND strip: its buttons, its fade and its 640 x 176 canvas.
#include <cmath>
#include <cstdio>

#include "savestate/hotkey_map.h"
#include "savestate/osd.h"
#include "savestate/rewind.h"
#include "savestate/rewind_strip.h"

namespace {
constexpr uint32_t kGold = 0xFFFFD24Du;
constexpr uint32_t kLabel = 0xFFE2E5EBu;
constexpr uint32_t kStripFill = 0xE0101218u;
constexpr double kFadeMs = 180.0;
constexpr uint64_t kFirstRepeatMs = 280, kRepeatMs = 70;
// One static canvas that osd_draw_rewind_menu hands out by pointer; the next redraw overwrites it
// in place.
uint32_t s_strip[kOsdStripWidth * kOsdStripHeight];

enum { kLeft = 0, kRight = 1, kConfirm = 2, kBack = 3 };

// Clamps to the list without wrapping. With no entries, both directions end at 0.
void step(int dir) {
  int s = g_rewind.selected + dir;
  if (s < 0) s = 0;
  if (s > g_rewind.count - 1) s = g_rewind.count > 0 ? g_rewind.count - 1 : 0;
  g_rewind.selected = s;
  g_rewind.redraw = true;
}

// Nearest-neighbour copy of a 128 x 96 thumbnail into a w x h box; columns outside are skipped.
void blit_scaled(const uint32_t* thumb, int x0, int y0, int w, int h) {
  for (int dy = 0; dy < h; ++dy) {
    const int y = y0 + dy;
    if (y < 0 || y >= kOsdStripHeight) continue;
    for (int dx = 0; dx < w; ++dx) {
      const int x = x0 + dx;
      if (x < 0 || x >= kOsdStripWidth) continue;
      // Integer scaling stays inside the thumbnail: in a 120 x 90 box the last pixel reads column
      // 119 * 128 / 120 = 126 and row 89 * 96 / 90 = 94.
      s_strip[y * kOsdStripWidth + x] = thumb[(dy * 96 / h) * 128 + dx * 128 / w];
    }
  }
}

void draw_strip() {
  uint32_t* px = s_strip;
  const int W = kOsdStripWidth, H = kOsdStripHeight;
  for (int i = 0; i < W * H; ++i) px[i] = kStripFill;
  osd_draw_text(px, W, H, 12, 8, "REWIND", kGold, 1);
  char line[64];
  if (g_rewind.count > 0) {
    std::snprintf(line, sizeof line, "%d / %u   F%u", g_rewind.selected + 1, unsigned(g_rewind.count),
                  unsigned(g_rewind.frames[g_rewind.selected]));
    osd_draw_text(px, W, H, 120, 8, line, 0xFFE8E8E8u, 1);
  } else {
    osd_draw_text(px, W, H, 120, 8, "NO SNAPSHOTS YET", 0xFF888888u, 1);
  }
  for (int e = 0; e < g_rewind.count; ++e) {
    const uint32_t* thumb = rewind_entry_thumbnail(e);
    // The selected entry always sits at x = 260 and the others scroll around it. It is 24 pixels
    // wider than its neighbours, so those to its right shift by 24: the previous one starts at
    // 154, the next at 390, leaving equal gaps on both sides.
    int x = 260 + (e - g_rewind.selected) * 106;
    if (e > g_rewind.selected) x += 24;
    if (x > W || x + 126 < 0) continue;
    if (e == g_rewind.selected) {
      // The gold box is 3 pixels larger on each side than the 120 x 90 picture drawn over it,
      // which leaves a border.
      osd_fill_rect(px, W, H, x - 3, 17, 126, 96, kGold);
      blit_scaled(thumb, x, 20, 120, 90);
    } else {
      osd_frame_rect(px, W, H, x - 1, 27, 98, 74, 0xFF3A3A3Au, 1);
      blit_scaled(thumb, x, 28, 96, 72);
    }
  }
  // Footer.
  const int cy = 159 + 4;
  osd_draw_button_icon(px, W, H, kIconDpad, 12, cy, kStripFill);
  osd_draw_text(px, W, H, 36, 159, "SEEK", kLabel, 1);
  osd_draw_button_icon(px, W, H, kIconCross, 116, cy, kStripFill);
  osd_draw_text(px, W, H, 140, 159, "LOAD", kLabel, 1);
  osd_draw_button_icon(px, W, H, kIconCircle, 216, cy, kStripFill);
  osd_draw_text(px, W, H, 240, 159, "CLOSE", kLabel, 1);
  char key[32];
  format_key_name(kHotkeyRewind, key, sizeof key);
  std::snprintf(line, sizeof line, "%s MENU", key[0] ? key : "F8");
  osd_draw_text(px, W, H, 512, 159, line, 0xFFAAAAAAu, 1);
  osd_note_redraw(3);
}
}  // namespace

// Back wins over confirm, and confirm over a direction. The held states of all four buttons are
// updated before any early return, so a press that was passed over does not fire on the next call.
void rewind_menu_input(int left, int right, int confirm, int back, uint64_t now) {
  if (!g_rewind.open) return;
  const bool down[4] = {left != 0, right != 0, confirm != 0, back != 0};
  bool pressed[4];
  for (int i = 0; i < 4; ++i) {
    pressed[i] = down[i] && !g_rewind.held[i];
    g_rewind.held[i] = down[i];
  }
  if (pressed[kBack]) {
    rewind_menu_close();
    return;
  }
  if (pressed[kConfirm]) {
    // With no snapshots confirm does nothing and the strip stays open.
    if (g_rewind.count > 0) rewind_menu_confirm();
    return;
  }
  if (pressed[kLeft]) {
    step(-1);
    // Pressed at 1000 ms, a direction steps at once, again from 1280 and then every 70 ms at most,
    // depending on how often this is called.
    g_rewind.repeat_dir = -1;
    g_rewind.next_repeat = now + kFirstRepeatMs;
  } else if (pressed[kRight]) {
    step(+1);
    g_rewind.repeat_dir = +1;
    g_rewind.next_repeat = now + kFirstRepeatMs;
  }
  if (!down[kLeft] && !down[kRight]) {
    g_rewind.repeat_dir = 0;
    return;
  }
  // With both directions down this is left, so a right press made while left is held steps once
  // and repeats only after left is released.
  const int held_dir = down[kLeft] ? -1 : +1;
  if (held_dir == g_rewind.repeat_dir && now >= g_rewind.next_repeat) {
    step(held_dir);
    g_rewind.next_repeat = now + kRepeatMs;
  }
}

// Eases out over 180 ms: halfway, t = 0.5 gives e = 0.75, so an opening strip is at 0.75 and a
// closing one at 0.25. Near the end the value snaps to exactly 1 or 0 and the direction is
// cleared, which makes further calls return at once.
void rewind_menu_animate(uint64_t now) {
  if (g_rewind.fade_dir == 0) return;
  // 0 means the fade has not started its clock, so a time of 0 is stored as 1.
  if (g_rewind.fade_start == 0) g_rewind.fade_start = now ? now : 1;
  const double t = double(now - g_rewind.fade_start) / kFadeMs;
  bool done = false;
  if (t > 1.0) {
    g_rewind.fade = g_rewind.fade_dir > 0 ? 1.f : 0.f;
    done = true;
  } else {
    const double e = 1.0 - (1.0 - t) * (1.0 - t);
    if (g_rewind.fade_dir > 0) {
      g_rewind.fade = float(e);
      if (e >= 0.999) {
        g_rewind.fade = 1.f;
        done = true;
      }
    } else {
      g_rewind.fade = float(1.0 - e);
      if (g_rewind.fade <= 0.001f) {
        g_rewind.fade = 0.f;
        done = true;
      }
    }
  }
  if (done) {
    g_rewind.fade_dir = 0;
    g_rewind.fade_start = 0;
  }
}

float rewind_menu_fade() { return g_rewind.fade; }

int osd_draw_rewind_menu(const uint32_t** pixels, int* width, int* height) {
  if (pixels) *pixels = nullptr;
  if (width) *width = 0;
  if (height) *height = 0;
  const bool visible = (g_rewind.open && g_rewind.fade > 0.01f) || (g_rewind.fade_dir < 0 && g_rewind.fade > 0.01f);
  if (!visible) return 0;
  // The flag stays set while the strip is hidden, so several changes cost a single redraw when it
  // next shows. The fade does not alter the canvas.
  if (g_rewind.redraw) {
    draw_strip();
    g_rewind.redraw = false;
  }
  if (pixels) *pixels = s_strip;
  if (width) *width = kOsdStripWidth;
  if (height) *height = kOsdStripHeight;
  return 1;
}

// Each icon fits in 18 columns from x and is centred on x + 9 and row cy. put clips single pixels
// to the canvas; an unknown kind draws nothing.
void osd_draw_button_icon(uint32_t* px, int width, int height, int kind, int x, int cy, uint32_t background) {
  auto put = [&](int X, int Y, uint32_t c) {
    if (X >= 0 && X < width && Y >= 0 && Y < height) px[Y * width + X] = c;
  };
  switch (kind) {
    case kIconDpad:  // a cross 18 pixels across, arms 6 wide
      osd_fill_rect(px, width, height, x, cy - 3, 18, 6, 0xFFD7DCE6u);
      osd_fill_rect(px, width, height, x + 6, cy - 9, 6, 18, 0xFFD7DCE6u);
      break;
    case kIconCross:  // two 3-pixel diagonals across 10 x 10
      for (int i = 0; i < 10; ++i)
        for (int w = -1; w <= 1; ++w) {
          put(x + 4 + i + w, cy - 5 + i, 0xFF5FA8FFu);
          put(x + 4 + 9 - i + w, cy - 5 + i, 0xFF5FA8FFu);
        }
      break;
    case kIconSquare:  // a 14 x 14 outline, 2 pixels thick
      osd_frame_rect(px, width, height, x + 2, cy - 7, 14, 14, 0xFFFF7EB6u, 2);
      break;
    case kIconCircle:  // a ring: radius 8 outside, the band's colour up to radius 5
      for (int dy = -8; dy <= 8; ++dy)
        for (int dx = -8; dx <= 8; ++dx) {
          const int d2 = dx * dx + dy * dy;
          // The centre is painted with the background colour, not left alone, so the caller must
          // pass the fill behind the icon. Offset (5, 0) gives 25 and is background, (6, 0) gives
          // 36 and is ring, (8, 1) gives 65 and is skipped.
          if (d2 <= 64) put(x + 9 + dx, cy + dy, d2 <= 25 ? background : 0xFFFF6B6Bu);
        }
      break;
    default:
      break;
  }
}
