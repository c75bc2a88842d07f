// Texts, volume bar, their canvases and the present record of the on-screen layer (see osd.h).
#include "savestate/osd.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

#include "savestate/osd_menus.h"
#include "savestate/rewind.h"

#if CORVAEL_OSD_SDL
#include <SDL3/SDL.h>
#endif

namespace {
// Keeps the texts, the volume level and their timers in one Layer, paints them into tightly packed
// canvases and works out where each canvas goes in an output. Setters store a value and raise a
// redraw flag; the compose and draw functions first drop what has run out, then repaint if the
// flag is up, and otherwise hand back the earlier pixels. When an element disappears,
// clear_pending asks presenters for one more frame, and they settle it after painting. The Layer
// has no lock and relies on a single thread, while the present record at the end is built from
// atomics.
constexpr uint32_t kCanvasFill = 0xFF202020u;
constexpr uint32_t kWhite = 0xFFFFFFFFu;
constexpr int kStatusLines = 3;
constexpr int kStatusColumns = 64;
// Three texts of 63 bytes joined by two line breaks take 191 bytes, so the joined text fits
// without a character being cut.
constexpr size_t kComposeMax = 194;

uint32_t (*s_clock)() = nullptr;

struct Text {
  char text[kOsdTextMax + 1];
  bool live;
};

struct Layer {
  Text toast;
  uint32_t toast_deadline;
  int toast_duration;
  char last_toast[kOsdTextMax + 1];
  Text status;
  // An empty string means the line is unset; there is no separate live flag as for toast and
  // status.
  char info[2][kOsdTextMax + 1];
  bool volume_live;
  int volume_level;
  uint32_t volume_deadline;
  bool status_redraw, volume_redraw;
  bool clear_pending;
  int status_w, status_h;
  bool status_valid;
  int volume_percent = 100;
};
Layer s;

uint32_t s_status_canvas[kOsdStatusMaxWidth * kOsdStatusMaxHeight];
uint32_t s_volume_canvas[kOsdVolumeWidth * kOsdVolumeHeight];
uint32_t s_menu_canvas[kOsdMenuWidth * kOsdMenuHeight];
OsdRedrawCounts s_counts;

// At most kOsdTextMax bytes, never the first bytes of a character cut in two.
void keep(char* dst, const char* src) {
  std::snprintf(dst, kOsdTextMax + 1, "%s", src ? src : "");
  size_t n = std::strlen(dst);
  if (!src || std::strlen(src) <= n) return;
  // Walks back from the cut to the lead byte of the last character and drops that character if
  // bytes are missing. With 62 ASCII bytes before a three-byte dash, one dash byte lands in dst; 1
  // is less than 3, so 62 bytes remain.
  size_t lead = n;
  while (lead > 0 && (static_cast<unsigned char>(dst[lead - 1]) & 0xC0) == 0x80) --lead;
  if (lead == 0) return;
  const unsigned char first = static_cast<unsigned char>(dst[--lead]);
  const size_t want = first >= 0xF0 ? 4 : first >= 0xE0 ? 3 : first >= 0xC0 ? 2 : 1;
  if (n - lead < want) dst[lead] = 0;
}

// The signed difference survives the wrap of the 32-bit counter: at 0xFFFFFFF0 a deadline of 0x10
// gives -32, so it has not passed. Durations must stay below 2^31 ms for this to hold.
bool passed(uint32_t deadline) { return int32_t(osd_now_ms() - deadline) >= 0; }

bool info_set() { return s.info[0][0] || s.info[1][0]; }

void expire_toast() {
  if (s.toast.live && passed(s.toast_deadline)) {
    s.toast.live = false;
    s.clear_pending = true;
    // The same canvas may now have to show the status line that the toast was covering.
    s.status_redraw = true;
  }
}

void expire_volume() {
  if (s.volume_live && passed(s.volume_deadline)) {
    s.volume_live = false;
    s.clear_pending = true;
  }
}

bool anything_live() { return s.toast.live || s.status.live || info_set() || s.volume_live; }

void draw_status_glyph(int x0, int y0, uint32_t c) {
  const uint8_t* g = osd_status_glyph_code(c);
  for (int r = 0; r < 8; ++r)
    for (int b = 0; b < 8; ++b) {
      // Bit 0 of a glyph row is its leftmost pixel.
      if (!(g[r] >> b & 1)) continue;
      for (int dy = 0; dy < 2; ++dy)
        for (int dx = 0; dx < 2; ++dx) {
          const int x = x0 + b * 2 + dx, y = y0 + r * 2 + dy;
          // Rows are packed at the current text's width, not at the maximum, so the stride changes
          // from one redraw to the next and readers must use the width they are handed.
          if (x < s.status_w && y < s.status_h) s_status_canvas[y * s.status_w + x] = kWhite;
        }
    }
}

// Works in two passes, since the size must be known before the first pixel is written: the width
// is also the row stride. Both passes must apply the same line and column limits, or glyphs would
// fall outside the measured canvas.
void redraw_status(const char* text) {
  // Measure: three lines at most, 64 characters each.
  int lines = 1, column = 0, longest = 0;
  uint32_t code;
  for (const char* p = text; *p; p += osd_next_char(p, &code)) {
    if (*p == '\n') {
      if (lines == kStatusLines) break;
      ++lines;
      column = 0;
      continue;
    }
    if (column < kStatusColumns) ++column;
    if (column > longest) longest = column;
  }
  // Each character is 8 x 8 font pixels with 2 to spare on every side, all doubled. Ten characters
  // on one line give 168 x 24; the limits of 64 and 3 give 1032 x 56, exactly the canvas maximum.
  int w = (longest * 8 + 4) * 2, h = (lines * 8 + 4) * 2;
  if (w < 1) w = 1;
  if (h < 1) h = 1;
  if (w > kOsdStatusMaxWidth) w = kOsdStatusMaxWidth;
  s.status_w = w;
  s.status_h = h;
  for (int i = 0; i < w * h; ++i) s_status_canvas[i] = kCanvasFill;
  int line = 0;
  column = 0;
  for (const char* p = text; *p;) {
    const int bytes = osd_next_char(p, &code);
    if (*p == '\n') {
      if (++line == kStatusLines) break;
      column = 0;
      p += bytes;
      continue;
    }
    // Characters past the 64th are skipped but still consumed, so a later line break is found.
    if (column < kStatusColumns) draw_status_glyph(4 + 16 * column, 4 + 16 * line, code);
    ++column;
    p += bytes;
  }
  s.status_valid = true;
  ++s_counts.status;
}
}  // namespace

void osd_set_clock(uint32_t (*now_ms)()) { s_clock = now_ms; }

uint32_t osd_now_ms() {
  if (s_clock) return s_clock();
#if CORVAEL_OSD_SDL
  return uint32_t(SDL_GetTicks());
#else
  return 0;
#endif
}

void osd_reset() {
  // The volume is a setting rather than something on screen, so it outlives the reset; Layer{}
  // alone would put it back to 100. The clock and the present record are not touched either.
  const int volume = s.volume_percent;
  s = Layer{};
  s.volume_percent = volume;
  s_counts = OsdRedrawCounts{};
}

void osd_show_toast(const char* text, int duration_ms) {
  if (!text || !text[0]) return;
  if (duration_ms <= 0) duration_ms = kOsdDefaultMs;
  keep(s.toast.text, text);
  keep(s.last_toast, text);
  s.toast.live = true;
  s.toast_deadline = osd_now_ms() + uint32_t(duration_ms);
  s.toast_duration = duration_ms;
  // A live toast makes every frame present anyway, and its expiry raises the flag again.
  s.clear_pending = false;
  s.status_redraw = true;
  std::printf("corvael osd: %s\n", s.toast.text);
  std::fflush(stdout);
}

const char* osd_last_toast() { return s.last_toast; }
int osd_last_toast_duration() { return s.toast_duration; }

int osd_set_status_line(const char* text) {
  if (text && text[0]) {
    keep(s.status.text, text);
    s.status.live = true;
    s.status_redraw = true;
    // This is the length in bytes after shortening, so it can be less than the length of the text
    // passed in.
    return int(std::strlen(s.status.text));
  }
  const bool shown = s.status.live;
  s.status.live = false;
  s.status.text[0] = 0;
  if (shown) {
    s.clear_pending = true;
    s.status_redraw = true;
  }
  return shown ? 1 : 0;
}

void osd_set_info_lines(const char* first, const char* second) {
  char a[kOsdTextMax + 1], b[kOsdTextMax + 1];
  keep(a, first);
  keep(b, second);
  // Compares the shortened copies, so a caller may pass the same lines each frame without causing
  // a redraw.
  if (!std::strcmp(a, s.info[0]) && !std::strcmp(b, s.info[1])) return;
  const bool was_set = info_set();
  std::memcpy(s.info[0], a, sizeof a);
  std::memcpy(s.info[1], b, sizeof b);
  s.status_redraw = true;
  if (was_set && !info_set()) s.clear_pending = true;
}

void osd_show_volume(int level, int duration_ms) {
  // Sets just the level the bar shows; the stored volume_percent stays as it is.
  s.volume_level = level < 0 ? 0 : level > 100 ? 100 : level;
  s.volume_deadline = osd_now_ms() + uint32_t(duration_ms > 0 ? duration_ms : kOsdDefaultMs);
  s.volume_live = true;
  s.volume_redraw = true;
  s.clear_pending = false;
}

int get_volume_percent() { return s.volume_percent; }
void set_volume_percent(int percent) { s.volume_percent = percent < 0 ? 0 : percent > 100 ? 100 : percent; }
int adjust_volume_percent(int delta) {
  set_volume_percent(s.volume_percent + delta);
  osd_show_volume(s.volume_percent, kOsdDefaultMs);
  return s.volume_percent;
}
// A value out of range falls back to 0 instead of the nearest limit: 4 gives 0, not 3.
int clamp_overlay_mode(int value) { return value >= 0 && value <= 3 ? value : 0; }

int osd_compose_status(const uint32_t** pixels, int* width, int* height) {
  if (pixels) *pixels = nullptr;
  if (width) *width = 0;
  if (height) *height = 0;
  expire_toast();
  // A toast hides the status line without clearing it, so the line returns once the toast expires.
  // Info lines follow below whichever is shown.
  const char* head = s.toast.live ? s.toast.text : s.status.live ? s.status.text : nullptr;
  if (!head && !info_set()) return 0;
  // After a reset status_valid is false, which forces a drawing before any pixels are handed out.
  if (s.status_redraw || !s.status_valid) {
    char text[kComposeMax + 1];
    size_t n = 0;
    bool first = true;
    for (const char* part : {head, static_cast<const char*>(s.info[0]), static_cast<const char*>(s.info[1])}) {
      if (!part || !part[0]) continue;
      if (!first && n < kComposeMax) text[n++] = '\n';
      for (const char* p = part; *p && n < kComposeMax; ++p) text[n++] = *p;
      first = false;
    }
    text[n] = 0;
    redraw_status(text);
    s.status_redraw = false;
  }
  if (pixels) *pixels = s_status_canvas;
  if (width) *width = s.status_w;
  if (height) *height = s.status_h;
  return 1;
}

int osd_draw_volume_bar(const uint32_t** pixels, int* width, int* height) {
  if (pixels) *pixels = nullptr;
  if (width) *width = 0;
  if (height) *height = 0;
  expire_volume();
  if (!s.volume_live) return 0;
  if (s.volume_redraw) {
    // The inside of the bar is 232 rows, from 4 to 235, and the +50 rounds to the nearest row.
    // Level 50 gives 116, so rows 120 to 235 turn white.
    const int fill = (s.volume_level * 232 + 50) / 100;
    for (int y = 0; y < kOsdVolumeHeight; ++y)
      for (int x = 0; x < kOsdVolumeWidth; ++x) {
        uint32_t c = kCanvasFill;
        if (x < 4 || x >= 28 || y < 4 || y >= 236)
          c = 0xFFE0E0E0u;
        else if (y >= 236 - fill)
          c = kWhite;
        s_volume_canvas[y * kOsdVolumeWidth + x] = c;
      }
    s.volume_redraw = false;
    ++s_counts.volume;
  }
  if (pixels) *pixels = s_volume_canvas;
  if (width) *width = kOsdVolumeWidth;
  if (height) *height = kOsdVolumeHeight;
  return 1;
}

int osd_toast_active() {
  float fade = 0.f;
  // An open menu answers at once, leaving expired texts to be dropped by a later call.
  if (rewind_menu_visible(&fade) || osd_savestate_menu_is_open()) return 1;
  expire_toast();
  expire_volume();
  if (anything_live()) return 1;
  return s.clear_pending ? 1 : 0;
}

int osd_has_overlay() {
  // Nothing is expired here: an element past its deadline still counts until one of the expiring
  // functions has run.
  if (anything_live()) return 1;
  s.clear_pending = false;
  return 0;
}

// Lowered by a presenter once it painted a frame with nothing left on it.
void osd_settle_clear_pending() {
  if (!anything_live()) s.clear_pending = false;
}

void osd_get_redraw_counts(OsdRedrawCounts* out) {
  if (out) *out = s_counts;
}
// Takes note of the menu and strip only; the status and volume canvases are counted where they are
// drawn.
void osd_note_redraw(int canvas) {
  if (canvas == 2) ++s_counts.menu;
  if (canvas == 3) ++s_counts.strip;
}

uint32_t* osd_menu_canvas() { return s_menu_canvas; }

void osd_draw_text(uint32_t* px, int width, int height, int x, int y, const char* text, uint32_t colour, int scale) {
  if (!px || !text) return;
  if (scale < 1) scale = 1;
  uint32_t code;
  // i counts characters, not bytes, so a multi-byte character still takes one cell.
  for (int i = 0; *text; ++i, text += osd_next_char(text, &code)) {
    osd_next_char(text, &code);
    const uint8_t* g = osd_menu_glyph_code(code);
    const int gx = x + i * 8 * scale;
    for (int r = 0; r < 8; ++r)
      for (int b = 0; b < 8; ++b) {
        if (!(g[r] >> b & 1)) continue;
        for (int dy = 0; dy < scale; ++dy)
          for (int dx = 0; dx < scale; ++dx) {
            const int px_x = gx + b * scale + dx, px_y = y + r * scale + dy;
            if (px_x >= 0 && px_x < width && px_y >= 0 && px_y < height) px[px_y * width + px_x] = colour;
          }
      }
  }
}

void osd_draw_glyph(int x, int y, char c, uint32_t colour) {
  const char text[2] = {c, 0};
  osd_draw_text(s_menu_canvas, kOsdMenuWidth, kOsdMenuHeight, x, y, text, colour, 1);
}

void osd_fill_rect(uint32_t* px, int width, int height, int x, int y, int w, int h, uint32_t colour) {
  // Just the start is moved to 0, while the end still comes from the original x and y. With x = -5
  // and w = 10, columns 0 to 4 are painted.
  for (int j = y < 0 ? 0 : y; j < y + h && j < height; ++j)
    for (int i = x < 0 ? 0 : x; i < x + w && i < width; ++i) px[j * width + i] = colour;
}

void osd_frame_rect(uint32_t* px, int width, int height, int x, int y, int w, int h, uint32_t colour, int t) {
  osd_fill_rect(px, width, height, x, y, w, t, colour);
  osd_fill_rect(px, width, height, x, y + h - t, w, t, colour);
  osd_fill_rect(px, width, height, x, y, t, h, colour);
  osd_fill_rect(px, width, height, x + w - t, y, t, h, colour);
}

void osd_output_scale(int height, int* scale, int* margin) {
  // The scale grows by one for each full 480 lines and stops at 8: a height of 1080 gives scale 2
  // and margin 16. Smaller or unknown heights keep 1 and 8.
  int sc = 1, m = 8;
  if (height >= 480 && height <= 4319) {
    sc = height / 480;
    m = 8 * sc;
  } else if (height > 4319) {
    sc = 8;
    m = 64;
  }
  if (scale) *scale = sc;
  if (margin) *margin = m;
}

int osd_canvas(int slot, const uint32_t** pixels, int* width, int* height, float* fade) {
  switch (slot) {
    case 0: return osd_compose_status(pixels, width, height);
    case 1: return osd_draw_volume_bar(pixels, width, height);
    case 2:
      // For this slot fade must not be null, as it is written below; the other slots leave it
      // alone.
      if (!rewind_menu_visible(fade) || !osd_draw_rewind_menu(pixels, width, height)) return 0;
      *fade = rewind_menu_fade();
      return 1;
    default: return osd_draw_menus(pixels, width, height);
  }
}

void osd_canvas_place(int slot, int W, int H, int w, int h, float fade, int out[4]) {
  int k = 1, m = 8;
  osd_output_scale(H, &k, &m);
  switch (slot) {
    case 0: {
      // A status line longer than the output is wide would be cut mid-word: a smaller scale
      // shows it whole.
      int64_t halves = 2 * int64_t(k);
      // n counts half scale steps. In 1920 x 1080 a 1032 x 56 canvas starts at 4 halves, but 16 +
      // 2064 is too wide; 3 halves need 16 + 1548, so it is placed at 1548 x 84.
      const auto fits = [&](int64_t n) { return m + n * w / 2 <= W && m + n * h / 2 <= H; };
      while (halves > 1 && !fits(halves)) --halves;
      out[0] = m, out[1] = m;
      if (fits(halves)) {
        out[2] = int(halves * w / 2), out[3] = int(halves * h / 2);
      } else {
        const int64_t left = W - m > 1 ? W - m : 1;
        out[2] = int(left), out[3] = int(std::max<int64_t>(1, left * h / (w > 0 ? w : 1)));
      }
      break;
    }
    case 1:
      // Sits against the right margin, or at the left one if the output is too narrow.
      out[0] = w * k + m >= W ? m : W - w * k - m;
      out[1] = H > h * k ? (H - h * k) / 2 : m;
      out[2] = w * k, out[3] = h * k;
      break;
    case 2: {
      // The strip is scaled as if designed for 480 lines: 176 rows become 396 at 1080. Products
      // below 3840 would give fewer than 8 rows, so the canvas height is used instead.
      const int oh = int64_t(H) * h > 3839 ? int(int64_t(H) * h / 480) : h;
      // Fade 0 puts the top edge at H, just out of sight, and fade 1 shows the whole strip.
      out[0] = 0, out[1] = H - int(float(oh) * fade + 0.5f), out[2] = W, out[3] = oh;
      break;
    }
    default: {
      // The menus keep their canvas's shape: as large as the output allows, centred.
      int64_t mw = W, mh = H;
      if (w > 0 && h > 0) {
        // Cross products compare the two shapes without division. In 1920 x 1080 a 640 x 480
        // canvas is limited by height and becomes 1440 x 1080 at x = 240.
        if (int64_t(W) * h > int64_t(H) * w) mw = int64_t(H) * w / h;
        else mh = int64_t(W) * h / w;
      }
      out[0] = int((W - mw) / 2), out[1] = int((H - mh) / 2), out[2] = int(mw), out[3] = int(mh);
      break;
    }
  }
}

// ---- present record -------------------------------------------------------------------------------
namespace {
std::atomic<uint32_t> s_present_seq{0};
std::atomic<uint32_t> s_present_values[8];
std::atomic<uint64_t> s_present_ok{0}, s_present_fail{0};
std::atomic<int> s_present_counted{0};
}  // namespace

void osd_publish_present_rect(const uint32_t values[8]) {
  if (!values) return;
  // The sequence is odd while values are being written and even again afterwards, which is how a
  // reader recognises a half-written record.
  s_present_seq.fetch_add(1);
  for (int i = 0; i < 8; ++i) s_present_values[i].exchange(values[i]);
  s_present_seq.fetch_add(1);
}

void osd_count_present(int ok) {
  (ok ? s_present_ok : s_present_fail).fetch_add(1);
  s_present_counted.store(1);
}

void osd_read_present_rect(OsdPresentRect* out) {
  if (!out) return;
  *out = OsdPresentRect{};
  out->ok_count = s_present_ok.load();
  out->fail_count = s_present_fail.load();
  out->counted = s_present_counted.load();
  for (int attempt = 0; attempt < 3; ++attempt) {
    const uint32_t before = s_present_seq.load();
    // Zero means nothing has been published yet, and odd means a write is under way.
    if (before == 0 || (before & 1)) continue;
    for (int i = 0; i < 8; ++i) out->values[i] = s_present_values[i].load();
    // An unchanged sequence proves that no write began during the copy. If all three attempts
    // fail, valid stays 0 and values may be a mixture, so check valid first.
    if (s_present_seq.load() == before) {
      out->valid = 1;
      return;
    }
  }
}
