// What the launcher needs to show text well: the hook every visible string passes through, UTF-8
// decoding, emoji sequences in player-written text, the country-flag sheet drawn as colour
// glyphs, the table of registered emoji glyphs, and the Dear ImGui font atlas and style.
//
// IMPORTANT: UI thread only; the tables are process-wide and have no locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct LauncherTheme;

// ---- texts -------------------------------------------------------------------------------------

// The text to show for a UI text: the text itself, "" for null.
const char* ui_text(const char* text);
const char* ui_language();

// One UTF-8 character: its length (1..4) and code point; U+FFFD with length 1 when malformed.
int utf8_decode_one(const unsigned char* bytes, size_t available, uint32_t* out);
// Writes a code point as UTF-8 into out (room for 4 bytes); returns the length.
size_t put_utf8(uint32_t cp, char* out);

// ---- emoji -------------------------------------------------------------------------------------

// Whether the code point has Emoji_Presentation, respectively is a text-presentation pictograph
// (Extended_Pictographic without Emoji_Presentation); Unicode 15.1 emoji data.
bool emoji_presentation(uint32_t cp);
bool text_pictograph(uint32_t cp);
// The byte length of the emoji sequence that starts at `bytes`, 0 when none.
size_t emoji_cluster_length(const unsigned char* bytes, size_t available);
// The first emoji run (sequences joined by U+200D) of text[start, end): true with its offset and
// length.
bool find_emoji_run(const char* text, size_t end, size_t start, size_t* out_start, size_t* out_length);

const char* color_emoji_backend_name();
bool color_emoji_backend_available();

// ---- flag sheet --------------------------------------------------------------------------------

struct FlagBitmap {
  int32_t width;
  int32_t height;
  unsigned char* pixels;  // RGBA, malloc'd
};

bool load_flag_sheet(const char* path);
bool has_flag_sheet();
void unload_flag_sheet();
bool flag_in_sheet(char first, char second);
bool parse_flag_pair(const unsigned char* bytes, size_t length, char* first, char* second);
bool scale_flag(char first, char second, int height, FlagBitmap* out);
bool flag_bitmap_for(const unsigned char* bytes, size_t length, int height, FlagBitmap* out);
void free_flag_bitmap(FlagBitmap* bitmap);

// ---- registered emoji glyphs -------------------------------------------------------------------

struct EmojiGlyph {
  std::string text;
  int32_t codepoint;  // U+F0000 + index
  int32_t width, height;
  std::vector<unsigned char> pixels;
  bool ready;
  int32_t rect;  // custom rectangle id in the atlas, -1 none
};

constexpr uint32_t kEmojiPlaceholderBase = 0xF0000;
constexpr int kEmojiGlyphLimit = 1024;
constexpr size_t kEmojiPixelBudget = 8u << 20;

std::vector<EmojiGlyph>& emoji_glyphs();
// Registers the sequence (once) and returns its placeholder, or 0 when the table is full.
uint32_t register_emoji_glyph(const char* text, size_t length, int height);
// Set by a registration that made a bitmap; cleared by build_launcher_fonts.
bool& emoji_glyphs_changed();
// Replaces placeholders of existing entries by their sequences; out holds 1024 bytes.
void expand_emoji_placeholders(const char* text, char out[1024]);
// Replaces every emoji run of `text` by placeholders (registering new ones); out holds 1024 bytes.
void emoji_text_prepare(const char* text, char out[1024], int height);
void clear_emoji_glyphs();
// The glyph pixel size the font builder last used (the rounded font size); 0 or less: no glyphs
// are made yet.
int& emoji_glyph_pixel_size();

// ---- fonts and style ---------------------------------------------------------------------------

// Rebuilds the font atlas and the style from the theme; missing font files fall back (the main
// font to Dear ImGui's default, with one line naming the path).
void build_launcher_fonts(const LauncherTheme& theme, const char* main_font, const char* japanese_font,
                          const char* symbol_font, const char* emoji_font, float ui_scale);
