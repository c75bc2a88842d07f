// Text shaping helpers: the emoji test reads the generated Unicode 15.1 table; flags come from one
// bitmap sheet of 26 x 26 cells; the atlas is rebuilt with the registered glyphs as custom glyphs.
#include "launcher_ui/launcher_text.h"

#include <imgui.h>
#include <stb/stb_image.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "core/start_notes.h"
#include "hdtex/png_chunks.h"
#include "launcher/launcher_content.h"
#include "launcher/launcher_theme.h"

namespace {

struct EmojiRun {
  uint32_t lo, hi;
};
#include "launcher_ui/emoji_table.inc"

template <size_t N>
bool in_runs(const EmojiRun (&runs)[N], uint32_t cp) {
  size_t lo = 0, hi = N;
  while (lo < hi) {
    const size_t mid = (lo + hi) / 2;
    if (cp < runs[mid].lo)
      hi = mid;
    else if (cp > runs[mid].hi)
      lo = mid + 1;
    else
      return true;
  }
  return false;
}

bool regional(uint32_t cp) { return cp >= 0x1F1E6 && cp <= 0x1F1FF; }
bool skin_tone(uint32_t cp) { return cp >= 0x1F3FB && cp <= 0x1F3FF; }

// The code point at p (0 with length 0 past the end).
uint32_t peek(const unsigned char* p, size_t available, int* length) {
  if (available == 0) {
    *length = 0;
    return 0;
  }
  uint32_t cp = 0;
  *length = utf8_decode_one(p, available, &cp);
  return cp;
}

struct FlagSheet {
  unsigned char* pixels = nullptr;
  int width = 0, height = 0;
  bool present[26][26] = {};
} sheet;

std::vector<EmojiGlyph> glyph_table;
std::unordered_map<std::string, size_t> glyph_index;
size_t pixel_total = 0;
int glyph_size = 0;
bool glyphs_changed = false;
bool backend_initialised = false;
bool backend_line_printed = false;

int letter_index(char c) {
  if (c >= 'a' && c <= 'z') return c - 'a';
  if (c >= 'A' && c <= 'Z') return c - 'A';
  return -1;
}


ImVec4 col(const LauncherColor& c) { return ImVec4(c.r, c.g, c.b, c.a); }

}  // namespace

size_t put_utf8(uint32_t cp, char* out) {
  if (cp < 0x80) {
    out[0] = (char)cp;
    return 1;
  }
  if (cp < 0x800) {
    out[0] = (char)(0xC0 | (cp >> 6));
    out[1] = (char)(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = (char)(0xE0 | (cp >> 12));
    out[1] = (char)(0x80 | ((cp >> 6) & 0x3F));
    out[2] = (char)(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = (char)(0xF0 | (cp >> 18));
  out[1] = (char)(0x80 | ((cp >> 12) & 0x3F));
  out[2] = (char)(0x80 | ((cp >> 6) & 0x3F));
  out[3] = (char)(0x80 | (cp & 0x3F));
  return 4;
}

const char* ui_text(const char* text) { return text ? text : ""; }
const char* ui_language() { return "en"; }

int utf8_decode_one(const unsigned char* b, size_t available, uint32_t* out) {
  if (!b || available == 0) {
    *out = 0xFFFD;
    return 1;
  }
  const unsigned char c = b[0];
  int need = 0;
  uint32_t cp = 0;
  if (c < 0x80) {
    *out = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    need = 1;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    need = 2;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    need = 3;
    cp = c & 0x07;
  } else {
    *out = 0xFFFD;
    return 1;
  }
  if ((size_t)need + 1 > available) {
    *out = 0xFFFD;
    return 1;
  }
  for (int i = 1; i <= need; ++i) {
    if ((b[i] & 0xC0) != 0x80) {
      *out = 0xFFFD;
      return 1;
    }
    cp = (cp << 6) | (b[i] & 0x3F);
  }
  *out = cp;
  return need + 1;
}

bool emoji_presentation(uint32_t cp) { return in_runs(kEmojiPresentationRuns, cp); }
bool text_pictograph(uint32_t cp) { return in_runs(kTextPictographRuns, cp); }

size_t emoji_cluster_length(const unsigned char* bytes, size_t available) {
  if (!bytes || available == 0) return 0;
  int n = 0;
  const uint32_t b = peek(bytes, available, &n);
  size_t at = (size_t)n;
  int m = 0;
  uint32_t next = peek(bytes + at, available - at, &m);
  if (b == '#' || b == '*' || (b >= '0' && b <= '9')) {
    if (next == 0xFE0F) {
      at += (size_t)m;
      next = peek(bytes + at, available - at, &m);
    }
    return next == 0x20E3 ? at + (size_t)m : 0;
  }
  if (regional(b)) return regional(next) ? at + (size_t)m : at;
  if (emoji_presentation(b)) {
    if (next == 0xFE0F) {
      at += (size_t)m;
      next = peek(bytes + at, available - at, &m);
    }
    if (!skin_tone(b) && skin_tone(next)) {
      at += (size_t)m;
      next = peek(bytes + at, available - at, &m);
    }
    if (next >= 0xE0020 && next <= 0xE007E) {
      size_t tag = at;
      while (next >= 0xE0020 && next <= 0xE007E) {
        tag += (size_t)m;
        next = peek(bytes + tag, available - tag, &m);
      }
      if (next == 0xE007F) at = tag + (size_t)m;
    }
    return at;
  }
  if (text_pictograph(b) && next == 0xFE0F) {
    at += (size_t)m;
    next = peek(bytes + at, available - at, &m);
    if (skin_tone(next)) at += (size_t)m;
    return at;
  }
  return 0;
}

bool find_emoji_run(const char* text, size_t end, size_t start, size_t* out_start, size_t* out_length) {
  if (!text) return false;
  const auto* t = reinterpret_cast<const unsigned char*>(text);
  size_t i = start;
  while (i < end) {
    size_t n = emoji_cluster_length(t + i, end - i);
    if (n > 0) {
      size_t run = n;
      for (;;) {
        int z = 0;
        const uint32_t cp = peek(t + i + run, end - i - run, &z);
        if (cp != 0x200D) break;
        const size_t more = emoji_cluster_length(t + i + run + z, end - i - run - z);
        if (!more) break;
        run += (size_t)z + more;
      }
      *out_start = i;
      *out_length = run;
      return true;
    }
    uint32_t cp = 0;
    i += (size_t)utf8_decode_one(t + i, end - i, &cp);
  }
  return false;
}

const char* color_emoji_backend_name() {
  backend_initialised = true;
  return "none";
}
bool color_emoji_backend_available() {
  backend_initialised = true;
  return false;
}

// ---- flag sheet --------------------------------------------------------------------------------

bool load_flag_sheet(const char* path) {
  // 26 x 26 flags of at most 256 x 256 pixels each; a bigger header is no flag sheet.
  constexpr int kMaxSide = 26 * 256;
  std::vector<uint8_t> bytes;
  if (!read_image_file(path, 64ull << 20, &bytes)) return false;
  if (const std::string fault = png_chunk_fault(bytes.data(), bytes.size()); !fault.empty()) {
    std::fprintf(stderr, "corvael: launcher: flag sheet %s refused: %s\n", path, fault.c_str());
    return false;
  }
  int w = 0, h = 0, n = 0;
  if (!stbi_info_from_memory(bytes.data(), int(bytes.size()), &w, &h, &n) || w < 1 || h < 1 || w > kMaxSide ||
      h > kMaxSide)
    return false;
  unsigned char* px = stbi_load_from_memory(bytes.data(), int(bytes.size()), &w, &h, &n, 4);
  if (!px) return false;
  if (w < 26 || h < 26 || w % 26 || h % 26 || w > kMaxSide || h > kMaxSide) {
    stbi_image_free(px);
    return false;
  }
  unload_flag_sheet();
  sheet.pixels = px;
  sheet.width = w;
  sheet.height = h;
  const int cw = w / 26, ch = h / 26;
  for (int r = 0; r < 26; ++r)
    for (int c = 0; c < 26; ++c) {
      bool any = false;
      for (int y = r * ch; y < (r + 1) * ch && !any; ++y)
        for (int x = c * cw; x < (c + 1) * cw; ++x)
          if (px[((size_t)y * w + x) * 4 + 3]) {
            any = true;
            break;
          }
      sheet.present[r][c] = any;
    }
  return true;
}

bool has_flag_sheet() { return sheet.pixels != nullptr; }

void unload_flag_sheet() {
  if (sheet.pixels) stbi_image_free(sheet.pixels);
  sheet = FlagSheet{};
}

bool flag_in_sheet(char first, char second) {
  const int a = letter_index(first), b = letter_index(second);
  return sheet.pixels && a >= 0 && b >= 0 && sheet.present[a][b];
}

bool parse_flag_pair(const unsigned char* b, size_t length, char* first, char* second) {
  if (!b || length != 8) return false;
  if (b[0] != 0xF0 || b[1] != 0x9F || b[2] != 0x87 || b[4] != 0xF0 || b[5] != 0x9F || b[6] != 0x87) return false;
  if (b[3] < 0xA6 || b[3] > 0xBF || b[7] < 0xA6 || b[7] > 0xBF) return false;
  *first = (char)('A' + (b[3] - 0xA6));
  *second = (char)('A' + (b[7] - 0xA6));
  return true;
}

bool scale_flag(char first, char second, int height, FlagBitmap* out) {
  const int a = letter_index(first), b = letter_index(second);
  if (!out || !sheet.pixels || a < 0 || b < 0 || !sheet.present[a][b] || height <= 0) return false;
  const int cw = sheet.width / 26, ch = sheet.height / 26;
  const int h = height;
  const int w = (int)std::lround((double)cw * h / ch);
  if (w <= 0) return false;
  auto* px = static_cast<unsigned char*>(std::malloc((size_t)w * h * 4));
  if (!px) return false;
  const int x0 = b * cw, y0 = a * ch;
  for (int i = 0; i < h; ++i) {
    const int r0 = (int)((long long)i * ch / h);
    int r1 = (int)((long long)(i + 1) * ch / h);
    if (r1 < r0 + 1) r1 = r0 + 1;
    if (r1 > ch) r1 = ch;
    for (int j = 0; j < w; ++j) {
      const int c0 = (int)((long long)j * cw / w);
      int c1 = (int)((long long)(j + 1) * cw / w);
      if (c1 < c0 + 1) c1 = c0 + 1;
      if (c1 > cw) c1 = cw;
      double sr = 0, sg = 0, sb = 0, sa = 0;
      int n = 0;
      for (int y = r0; y < r1; ++y)
        for (int x = c0; x < c1; ++x) {
          const unsigned char* s = sheet.pixels + ((size_t)(y0 + y) * sheet.width + (x0 + x)) * 4;
          const double al = s[3] / 255.0;
          sr += s[0] * al;
          sg += s[1] * al;
          sb += s[2] * al;
          sa += al;
          ++n;
        }
      unsigned char* d = px + ((size_t)i * w + j) * 4;
      if (n == 0 || sa <= 0) {
        d[0] = d[1] = d[2] = d[3] = 0;
      } else {
        d[0] = (unsigned char)std::lround(sr / sa);
        d[1] = (unsigned char)std::lround(sg / sa);
        d[2] = (unsigned char)std::lround(sb / sa);
        d[3] = (unsigned char)std::lround(sa / n * 255.0);
      }
    }
  }
  out->width = w;
  out->height = h;
  out->pixels = px;
  return true;
}

bool flag_bitmap_for(const unsigned char* bytes, size_t length, int height, FlagBitmap* out) {
  if (!bytes || length == 0 || height <= 0 || !out) return false;
  *out = FlagBitmap{};
  char a = 0, b = 0;
  if (parse_flag_pair(bytes, length, &a, &b) && flag_in_sheet(a, b)) return scale_flag(a, b, height, out);
  return false;
}

void free_flag_bitmap(FlagBitmap* bitmap) {
  if (!bitmap) return;
  std::free(bitmap->pixels);
  bitmap->pixels = nullptr;
  bitmap->width = 0;
}

// ---- registered glyphs -------------------------------------------------------------------------

std::vector<EmojiGlyph>& emoji_glyphs() { return glyph_table; }
bool& emoji_glyphs_changed() { return glyphs_changed; }
int& emoji_glyph_pixel_size() { return glyph_size; }

uint32_t register_emoji_glyph(const char* text, size_t length, int height) {
  if (!text || length == 0) return 0;
  std::string key(text, length);
  auto it = glyph_index.find(key);
  if (it != glyph_index.end()) return glyph_table[it->second].codepoint;
  if (glyph_table.size() > (size_t)kEmojiGlyphLimit - 1 || pixel_total >= kEmojiPixelBudget) return 0;
  EmojiGlyph g;
  g.text = key;
  g.codepoint = (int32_t)(kEmojiPlaceholderBase + glyph_table.size());
  g.width = g.height = 0;
  g.ready = false;
  g.rect = -1;
  FlagBitmap bm{};
  const int size = glyph_size > 0 ? glyph_size : height;
  if (flag_bitmap_for(reinterpret_cast<const unsigned char*>(text), length, size, &bm)) {
    g.width = bm.width;
    g.height = bm.height;
    g.pixels.assign(bm.pixels, bm.pixels + (size_t)bm.width * bm.height * 4);
    g.ready = true;
    pixel_total += g.pixels.size();
    glyphs_changed = true;
    free_flag_bitmap(&bm);
  }
  glyph_index.emplace(key, glyph_table.size());
  glyph_table.push_back(std::move(g));
  return glyph_table.back().codepoint;
}

void expand_emoji_placeholders(const char* text, char out[1024]) {
  size_t o = 0;
  out[0] = 0;
  if (!text) return;
  const auto* t = reinterpret_cast<const unsigned char*>(text);
  const size_t len = std::strlen(text);
  for (size_t i = 0; i < len;) {
    uint32_t cp = 0;
    const int n = utf8_decode_one(t + i, len - i, &cp);
    const char* piece = text + i;
    size_t piece_len = (size_t)n;
    if (cp >= kEmojiPlaceholderBase && cp - kEmojiPlaceholderBase < glyph_table.size()) {
      piece = glyph_table[cp - kEmojiPlaceholderBase].text.c_str();
      piece_len = glyph_table[cp - kEmojiPlaceholderBase].text.size();
    }
    if (o + piece_len > 1023) break;
    std::memcpy(out + o, piece, piece_len);
    o += piece_len;
    i += (size_t)n;
  }
  out[o] = 0;
}

void emoji_text_prepare(const char* text, char out[1024], int height) {
  size_t o = 0;
  out[0] = 0;
  if (!text) return;
  const size_t len = std::strlen(text);
  size_t i = 0;
  auto copy = [&](const char* p, size_t n) {
    if (o + n > 1023) return false;
    std::memcpy(out + o, p, n);
    o += n;
    return true;
  };
  while (i < len) {
    size_t s = 0, n = 0;
    const bool hit = find_emoji_run(text, len, i, &s, &n);
    const size_t plain_end = hit ? s : len;
    if (!copy(text + i, plain_end - i)) break;
    if (!hit) break;
    const uint32_t cp = register_emoji_glyph(text + s, n, height);
    char enc[4];
    if (cp ? !copy(enc, put_utf8(cp, enc)) : !copy(text + s, n)) break;
    i = s + n;
  }
  out[o] = 0;
}

void clear_emoji_glyphs() {
  glyph_table.clear();
  glyph_index.clear();
  pixel_total = 0;
  glyph_size = 0;
  glyphs_changed = false;
}

// ---- fonts and style ---------------------------------------------------------------------------

void build_launcher_fonts(const LauncherTheme& theme, const char* main_font, const char* japanese_font,
                          const char* symbol_font, const char* emoji_font, float ui_scale) {
  ImGuiIO& io = ImGui::GetIO();
  ImFontAtlas* atlas = io.Fonts;
  const float s = theme.font_size > 0 ? theme.font_size : 18.0f;
  const float scale = ui_scale > 0 ? ui_scale : 1.0f;
  atlas->Clear();
  atlas->TexPixelsUseColors = true;

  static const ImWchar main_ranges[] = {0x0020, 0x00FF, 0x2010, 0x2027, 0};
  ImFontConfig cfg;
  cfg.SizePixels = s;
  cfg.OversampleH = cfg.OversampleV = 2;
  cfg.RasterizerDensity = scale;
  cfg.GlyphRanges = main_ranges;
  ImFont* font = nullptr;
  if (file_opens(main_font)) font = atlas->AddFontFromFileTTF(main_font, s, &cfg, main_ranges);
  if (!font) {
    std::fprintf(stderr, "[launcher] font %s not found, using the default\n", main_font && main_font[0] ? main_font : "(none)");
    font = atlas->AddFontDefault(&cfg);
  }
  static const ImWchar symbol_ranges[] = {0x2000, 0x206F, 0x2190, 0x21FF, 0x2300, 0x23FF, 0x2460, 0x24FF,
                                          0x25A0, 0x25FF, 0x2600, 0x26FF, 0x2700, 0x27BF, 0x2B00, 0x2BFF, 0};
  static const ImWchar emoji_ranges[] = {0x1F300, 0x1F5FF, 0x1F600, 0x1F64F, 0x1F680, 0x1F6FF, 0x1F900, 0x1F9FF, 0};
  struct Merge {
    const char* path;
    const ImWchar* ranges;
    bool snap;
  } merges[] = {{japanese_font, atlas->GetGlyphRangesJapanese(), false},
                {symbol_font, symbol_ranges, true},
                {emoji_font, emoji_ranges, true}};
  for (const Merge& m : merges) {
    if (!file_opens(m.path)) continue;
    ImFontConfig mc = cfg;
    mc.MergeMode = true;
    mc.PixelSnapH = m.snap;
    mc.GlyphRanges = m.ranges;
    atlas->AddFontFromFileTTF(m.path, s, &mc, m.ranges);
  }

  const int g = (int)std::lround(s);
  if (g != glyph_size) {
    glyph_size = g;
    pixel_total = 0;
    for (EmojiGlyph& e : glyph_table) {
      e.pixels.clear();
      e.ready = false;
      e.width = e.height = 0;
      if (pixel_total >= kEmojiPixelBudget) continue;
      FlagBitmap bm{};
      if (flag_bitmap_for(reinterpret_cast<const unsigned char*>(e.text.data()), e.text.size(), g, &bm)) {
        e.width = bm.width;
        e.height = bm.height;
        e.pixels.assign(bm.pixels, bm.pixels + (size_t)bm.width * bm.height * 4);
        e.ready = true;
        pixel_total += e.pixels.size();
        free_flag_bitmap(&bm);
      }
    }
  }
  for (EmojiGlyph& e : glyph_table) {
    e.rect = -1;
    if (!e.ready || !font) continue;
    e.rect = atlas->AddCustomRectFontGlyphForSize(font, s, (ImWchar)e.codepoint, e.width, e.height,
                                                  (float)e.width + 1.0f, ImVec2(0, (s - (float)e.height) / 2));
  }
  unsigned char* pixels = nullptr;
  int tw = 0, th = 0;
  atlas->GetTexDataAsRGBA32(&pixels, &tw, &th);
  for (EmojiGlyph& e : glyph_table) {
    ImFontAtlasRect r;
    if (e.rect < 0 || !pixels || !atlas->GetCustomRect(e.rect, &r)) continue;
    const int rows = std::min<int>(e.height, r.h), cols = std::min<int>(e.width, r.w);
    for (int y = 0; y < rows; ++y)
      std::memcpy(pixels + ((size_t)(r.y + y) * tw + r.x) * 4, e.pixels.data() + (size_t)y * e.width * 4,
                  (size_t)cols * 4);
  }
  glyphs_changed = false;
  if (!backend_line_printed) {
    backend_line_printed = true;
    if (start_notes())
      std::fprintf(stderr, "[mox] color emoji backend: %s; flags: %s\n", color_emoji_backend_name(),
                   has_flag_sheet() ? "bundled sheet" : "provider");
  }

  ImGuiStyle style;
  ImGui::StyleColorsDark(&style);
  style.WindowPadding = ImVec2(theme.space_l, theme.space_l);
  style.WindowRounding = style.ChildRounding = 14;
  style.FrameRounding = style.GrabRounding = 6;
  style.ChildBorderSize = style.FrameBorderSize = 1;
  style.FramePadding = ImVec2(16, 8);
  style.ItemSpacing = ImVec2(16, 8);
  ImVec4* c = style.Colors;
  c[ImGuiCol_Text] = col(theme.text);
  c[ImGuiCol_TextDisabled] = col(theme.text_muted);
  c[ImGuiCol_WindowBg] = col(theme.background);
  c[ImGuiCol_ChildBg] = c[ImGuiCol_PopupBg] = c[ImGuiCol_ScrollbarBg] = col(theme.card);
  c[ImGuiCol_Border] = c[ImGuiCol_ScrollbarGrab] = c[ImGuiCol_Separator] = col(theme.border);
  c[ImGuiCol_FrameBg] = c[ImGuiCol_Button] = col(theme.field);
  for (ImGuiCol k : {ImGuiCol_FrameBgHovered, ImGuiCol_FrameBgActive, ImGuiCol_ScrollbarGrabHovered,
                     ImGuiCol_ButtonHovered, ImGuiCol_Header, ImGuiCol_HeaderHovered})
    c[k] = col(theme.hover);
  c[ImGuiCol_CheckMark] = c[ImGuiCol_ButtonActive] = c[ImGuiCol_HeaderActive] = col(theme.accent);
  c[ImGuiCol_TextLink] = col(theme.heading);
  c[ImGuiCol_NavCursor] = col(theme.info);
  ImGui::GetStyle() = style;
}
