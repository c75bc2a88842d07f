// Software drawing of the in-game menus into a 0xAARRGGBB canvas with a built-in 5x7 font.
#include <algorithm>
#include <cstring>
#include <string>
#include <strings.h>

#include "savestate/runtime_menu.h"

namespace {

// Stands in for characters outside the table and for codes in it without a glyph of their own.
constexpr uint64_t kFallback = 0x100420A2EULL;

// Glyphs for the codes 32..95; row r is bits 5r..5r+4, bit 5r+4 the leftmost column.
constexpr uint64_t kFont[64] = {
    0x0,         0x100421084, kFallback,   0x15F52BEA,  kFallback,   0x460821051, kFallback,   0x884,
    0x88842082,  0x208210888, kFallback,   0x84F9080,   0x10C600000, 0xF8000,     0x18C000000, 0x410820841,
    0x3A39ACE2E, 0x388421184, 0x7D041062E, 0x78217043E, 0x85F928C2,  0x7821F421F, 0x3A31F420E, 0x21082083F,
    0x3A317462E, 0x38217C62E, 0x8401080,   kFallback,   0x88882082,  0x1F07C00,   0x208208888, 0x10041062E,
    kFallback,   0x4631FC62E, 0x7A31F463E, 0x3A308422E, 0x7A318C63E, 0x7E10F421F, 0x4210F421F, 0x3E31BC22E,
    0x4631FC631, 0x38842108E, 0x325210847, 0x4654C5251, 0x7E1084210, 0x4631AD771, 0x46319D731, 0x3A318C62E,
    0x4210F463E, 0x36558C62E, 0x4654F463E, 0x78217420F, 0x10842109F, 0x3A318C631, 0x11518C631, 0x2AB5AC631,
    0x462A22A31, 0x108422A31, 0x7E082083F, 0x39084210E, kFallback,   0x38421084E, kFallback,   0x7C0000000,
};

// Colours are 0xRRGGBB; opacity is passed to the fill separately. Bar marks the selected row and
// rule the dividing lines.
struct Palette {
  uint32_t panel, rule, bar, accent, dim, bright;
};

// Compares only the first three letters, ignoring case, so longer codes that begin with them match
// too. Null and other codes get the second palette.
Palette palette_for(const char* code) {
  if (code && strncasecmp(code, "psx", 3) == 0) return {0x121725, 0x283147, 0x202C45, 0x2D7CFF, 0x7D89A2, 0xE8EBF5};
  return {0x131A28, 0x2B3550, 0x242F46, 0x9A5CFF, 0x8690A8, 0xEBEDF6};
}

// A character takes 6 columns, five of glyph and one of gap, and the last gap counts: "Quit" at
// scale 2 is 48 wide. Bytes from 128 up count nothing, as draw_text_5x7 skips them too.
int text_width(const char* t, int scale) {
  int n = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(t); p && *p; ++p) n += *p < 128;
  return n * 6 * scale;
}

// The stride is in bytes and not in pixels, hence the step through a byte pointer.
inline uint32_t* row_at(uint32_t* px, int stride, int y) {
  return reinterpret_cast<uint32_t*>(reinterpret_cast<uint8_t*>(px) + size_t(y) * size_t(stride));
}

bool canvas_ok(const uint32_t* px, int w, int h, int stride) { return px && w > 0 && h > 0 && stride >= 4 * w; }

}  // namespace

// Small letters share the capitals' glyphs: 'a' (97) becomes 65 and lands in slot 33.
uint64_t menu_font_glyph(unsigned char c) {
  if (c >= 'a' && c <= 'z') c = uint8_t(c - 32);
  if (c < 32 || c > 95) return kFallback;
  return kFont[c - 32];
}

// All drawing in this form ends up here, so clipping to the canvas happens in this one place.
// Callers may pass rectangles partly or wholly outside it, or empty ones.
void canvas_fill_rect(uint32_t* px, int width, int height, int stride, int x, int y, int w, int h,
                      uint32_t colour, int alpha) {
  if (!canvas_ok(px, width, height, stride)) return;
  const int x0 = std::max(x, 0), y0 = std::max(y, 0);
  // Adds in long long, so a rectangle reaching past the int range is clipped instead of
  // overflowing.
  const int x1 = int(std::min<long long>((long long)x + w, width)), y1 = int(std::min<long long>((long long)y + h, height));
  if (x0 >= x1 || y0 >= y1) return;
  colour &= 0xFFFFFF;
  alpha = std::clamp(alpha, 0, 255);
  const uint32_t a = uint32_t(alpha), ia = 255 - a;
  const uint32_t cr = (colour >> 16) & 255, cg = (colour >> 8) & 255, cb = colour & 255;
  for (int yy = y0; yy < y1; ++yy) {
    uint32_t* r = row_at(px, stride, yy);
    // An opaque fill needs no blending and skips reading the old pixels.
    if (a == 255) {
      std::fill(r + x0, r + x1, 0xFF000000u | colour);
      continue;
    }
    for (int xx = x0; xx < x1; ++xx) {
      const uint32_t p = r[xx];
      // Weighted mean of new and old colour: black at alpha 130 over a channel of 255 leaves 125.
      // The pixel written is opaque whatever alpha it had before.
      const uint32_t nr = (cr * a + ((p >> 16) & 255) * ia) / 255;
      const uint32_t ng = (cg * a + ((p >> 8) & 255) * ia) / 255;
      const uint32_t nb = (cb * a + (p & 255) * ia) / 255;
      r[xx] = 0xFF000000u | (nr << 16) | (ng << 8) | nb;
    }
  }
}

// The border lies inside the rectangle. The corners are painted twice, which does not show because
// the fill is opaque.
void canvas_frame_rect(uint32_t* px, int width, int height, int stride, int x, int y, int w, int h,
                       int t, uint32_t colour) {
  canvas_fill_rect(px, width, height, stride, x, y, w, t, colour, 255);
  canvas_fill_rect(px, width, height, stride, x, y + h - t, w, t, colour, 255);
  canvas_fill_rect(px, width, height, stride, x, y, t, h, colour, 255);
  canvas_fill_rect(px, width, height, stride, x + w - t, y, t, h, colour, 255);
}

// Draws from left to right and stops at the first character that would cross right_limit, so
// glyphs are shown whole or not at all.
void draw_text_5x7(uint32_t* px, int width, int height, int stride, int x, int y, int scale,
                   uint32_t colour, const char* text, int right_limit) {
  if (!canvas_ok(px, width, height, stride) || !text || scale < 1) return;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
    if (*p >= 128) continue;
    // Leaves the gap column out: at scale 2 a glyph at x 100 needs a limit of at least 110.
    if (x + 5 * scale > right_limit) return;
    const uint64_t g = menu_font_glyph(*p);
    for (int r = 0; r < 7; ++r)
      for (int c = 0; c < 5; ++c)
        if (g >> (5 * r + 4 - c) & 1)
          canvas_fill_rect(px, width, height, stride, x + c * scale, y + r * scale, scale, scale, colour, 255);
    x += 6 * scale;
  }
}

// Splits the text at newlines and sizes the box to the longest line. The parameter a is the pixel
// scale.
void runtime_menu_draw_toast_soft(const RuntimeMenu* m, uint32_t* px, int width, int height, int stride,
                                  int a) {
  if (!m || !canvas_ok(px, width, height, stride) || a < 1 || !runtime_menu_has_toast(m)) return;
  const Palette pal = palette_for(runtime_menu_definition(m)->platform);
  std::string lines[8];
  int n = 0;
  const char* title = runtime_menu_toast_title(m);
  if (title[0]) lines[n++] = title;
  // The title takes one of the eight slots, and lines beyond them are dropped. A newline at the
  // very end adds no empty line, while empty lines in the middle are kept.
  for (const char* t = runtime_menu_toast_text(m); *t && n < 8;) {
    const char* e = std::strchr(t, '\n');
    lines[n++].assign(t, e ? size_t(e - t) : std::strlen(t));
    if (!e) break;
    t = e + 1;
  }
  int tw = 0;
  for (int i = 0; i < n; ++i) tw = std::max(tw, text_width(lines[i].c_str(), a));
  // Nine font pixels a line, seven of glyph and two of gap. With the box 6 * a taller than this
  // and the text 4 * a inside it, the margin below the last glyph is also 4 * a.
  const int th = n * 9 * a;
  const int bw = std::min(tw + 8 * a, width - 2 * a);
  const int bx = (width - bw) / 2;
  canvas_fill_rect(px, width, height, stride, bx, 4 * a, bw, th + 6 * a, pal.panel,
                   int(230 * runtime_menu_opacity(m)));
  // Half the scale, but at least one pixel: scales 1 to 3 all give 1.
  canvas_frame_rect(px, width, height, stride, bx, 4 * a, bw, th + 6 * a, a == 1 ? 1 : a / 2, pal.accent);
  for (int i = 0; i < n; ++i)
    draw_text_5x7(px, width, height, stride, bx + 4 * a, 8 * a + 9 * a * i, a,
                  (i == 0 && title[0]) ? pal.accent : pal.bright, lines[i].c_str(), bx + bw - 4 * a);
}

// Draws back to front: dimming, panel, header, rows, footer, toast. Positions are font pixels
// times the scale s.
void runtime_menu_draw_soft(RuntimeMenu* m, uint32_t* px, int width, int height, int stride) {
  if (!m || !canvas_ok(px, width, height, stride)) return;
  // One step for each full 224 lines: 448 gives 2 and 720 gives 3, while smaller canvases stay at
  // 1.
  const int s = height < 224 ? 1 : height / 224;
  if (!runtime_menu_is_open(m)) {
    runtime_menu_draw_toast_soft(m, px, width, height, stride, s);
    return;
  }
  const RuntimeMenuDefinition* def = runtime_menu_definition(m);
  const Palette pal = palette_for(def->platform);
  auto fill = [&](int x, int y, int w, int h, uint32_t c, int a) { canvas_fill_rect(px, width, height, stride, x, y, w, h, c, a); };
  auto text = [&](int x, int y, uint32_t c, const char* t, int limit) { draw_text_5x7(px, width, height, stride, x, y, s, c, t, limit); };

  // The default dim (150/255) must give exactly 130; a float quotient may land just below it.
  fill(0, 0, width, height, 0, std::min(255, int(130.0 * double(runtime_menu_dim(m)) * 255.0 / 150.0 + 1e-4)));
  const int pw = std::min(244 * s, width - 12 * s);
  const int pxl = (width - pw) / 2;
  fill(pxl, 6 * s, pw, height - 12 * s, pal.panel, int(238 * runtime_menu_opacity(m)));
  canvas_frame_rect(px, width, height, stride, pxl, 6 * s, pw, height - 12 * s, s, pal.accent);
  // Text bounds, 8 * s inside the panel. On a 320 x 224 canvas the panel is 244 wide from x 38, so
  // they are 46 and 274.
  const int L = pxl + 8 * s, R = pxl + pw - 8 * s;

  const char* title = def->title ? def->title : "Settings";
  text(L, 14 * s, pal.accent, title, R);
  char crumb[256];
  const char* second = def->subtitle ? def->subtitle : "";
  // Inside a folder the path takes the subtitle's place.
  if (runtime_menu_in_section(m) && runtime_menu_folder_path(m)[0]) {
    runtime_menu_breadcrumb(m, crumb, sizeof crumb);
    second = crumb;
  }
  int shift = 0;
  if (second[0]) {
    const int sw = text_width(second, s);
    // Both share a line if 4 * s remains between them. With 228 pixels, "Settings" (48) leaves
    // room for 29 more characters; with 30 the second text drops a line and all rows move down by
    // 10 * s.
    const bool same_line = text_width(title, s) + 4 * s + sw <= pw - 16 * s;
    if (!same_line) shift = 10 * s;
    text(std::max(L, R - sw), same_line ? 14 * s : 24 * s, pal.dim, second, R);
  }
  fill(L, 30 * s + shift, pw - 16 * s, s, pal.rule, 255);

  const int T = 38 * s + shift;
  const int rows = int(runtime_menu_row_count(m));
  const int sel = int(runtime_menu_row_selected(m));
  // Rows that fit above the footer, at least one: (224 - 34 - 38) / 15 = 10 at scale 1, or 9 with
  // the header shifted.
  const int v = std::max(1, (height - 34 * s - T) / (15 * s));
  // Scrolls just far enough to show the selection at the bottom: with 10 visible rows and row 12
  // selected, the first is 3.
  const int first = sel < v ? 0 : sel - v + 1;
  for (int i = first; i < rows && i < first + v; ++i) {
    RuntimeMenuRow row;
    if (!runtime_menu_row_info(m, size_t(i), &row)) continue;
    const int y = T + (i - first) * 15 * s;
    const bool selected = i == sel;
    // As tall as the row step and begun 3 * s higher, so the bar surrounds the glyphs and ends
    // where the next row's would start.
    if (selected) fill(pxl + 4 * s, y - 3 * s, pw - 8 * s, 15 * s, pal.bar, 255);
    if (!row.item) {
      text(L, y, selected ? pal.bright : pal.dim, row.label, R - 12 * s);
      // The arrow is five columns wide and ends exactly at R; the label's limit keeps clear of it.
      text(R - 5 * s, y, selected ? pal.accent : pal.dim, ">", R);
      continue;
    }
    char value[96];
    runtime_menu_format_value(m, row.item, value);
    const int vx = R - text_width(value, s);
    const bool lit = selected && row.enabled;
    text(vx, y, lit ? pal.accent : pal.dim, value, R);
    // The label ends short of the value, so a long label loses characters and the value stays
    // whole.
    if (row.item->label) text(L, y, lit ? pal.bright : pal.dim, row.item->label, vx - 8 * s);
  }

  fill(L, height - 38 * s, pw - 16 * s, s, pal.rule, 255);
  const char* footer = "UP/DOWN SELECT  LEFT/RIGHT CHANGE  ENTER ACCEPT";
  if (runtime_menu_in_section(m)) {
    RuntimeMenuRow row;
    if (runtime_menu_row_info(m, size_t(sel), &row)) {
      if (!row.item) footer = "ENTER OPEN  ESC BACK";
      else if (row.item->help && row.item->help[0]) footer = row.item->help;
    }
  }
  // A footer too long for the panel at the menu's scale is drawn smaller rather than cut.
  int fs = s;
  while (fs > 1 && L + text_width(footer, fs) > R) --fs;
  // At scale 1 nothing smaller is left and the text ends at R: the 47-character default needs 282
  // pixels, which fits a 456-pixel line at scale 2 after one step down, but not the 228 of scale
  // 1.
  draw_text_5x7(px, width, height, stride, L, height - 31 * s, fs, pal.dim, footer, R);
  if (runtime_menu_message_ticks(m) > 0) {
    const char* msg = runtime_menu_message(m);
    text(R - text_width(msg, s), height - 18 * s, pal.accent, msg, R);
    // One tick is taken for each draw that shows the message, so its life here is counted in draws
    // and not in time.
    runtime_menu_take_tick(m);
  }
  // Painted last, so that it covers the panel.
  if (runtime_menu_has_toast(m)) runtime_menu_draw_toast_soft(m, px, width, height, stride, s);
}
