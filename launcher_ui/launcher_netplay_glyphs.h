// Text helpers of the netplay pages: emoji sequences shown as the cached colour glyphs in a buffer
// of any size, remote text made safe to prepare, region flags, and the chat field kept in display
// form while the player types, plus the chat field's send rule.
//
// IMPORTANT: UI thread only; the glyph cache of launcher_text.h is process-wide and has no lock.
#pragma once

#include <cstddef>
#include <string>

struct ImGuiInputTextCallbackData;
struct LauncherTheme;

// Copies `text` into `out` (always NUL-terminated, at most size - 1 bytes) with every emoji
// sequence that has a picture replaced by its glyph code point (U+F0000 + cache index). Sequences
// without a picture, or met while the cache is full or no glyph size is known, keep their bytes.
// A glyph code point that does not fit ends the text before it.
void emoji_text_prepare_n(const char* text, char* out, size_t size);

// Text from outside (player names, lobby names, chat) may carry the glyph code points
// U+F0000..U+F03FF, which would draw as somebody else's cached emoji: they become U+FFFD.
std::string clean_remote_text(const char* text);
// clean_remote_text, then emoji_text_prepare_n.
void remote_text_prepare(const char* text, char* out, size_t size);

// What draw_region_flag shows for a region code.
struct RegionFlagView {
  enum Kind { kNothing, kMissing, kFlag } kind = kNothing;
  char letters[3] = {};  // the two letters, upper case
  char text[32] = {};    // kMissing: "[XY]"; kFlag: the prepared pair of regional indicators
};
RegionFlagView region_flag_view(const char* code);
// Draws the flag (tooltip: the two letters) or "[XY]" dimmed, then a 6-unit same-line gap.
void draw_region_flag(const LauncherTheme& theme, const char* code);

// The chat field's display form of `buffer` (its first `length` bytes) with the cursor at
// `cursor`: false when nothing changes; else the new text and cursor.
bool chat_input_rewrite(const char* buffer, int length, int cursor, std::string* text, int* new_cursor);
void chat_input_normalise(ImGuiInputTextCallbackData* data);
// The input field's callback: normalises on edits; always 0.
int chat_input_callback(ImGuiInputTextCallbackData* data);

// Sends the chat field: leading spaces are skipped, trailing spaces removed from the buffer, and
// the rest turned back into plain UTF-8 is handed to `send` (0 = accepted). Accepted: the buffer
// is emptied and 1 returned. Refused: `failure_text` goes to the status line, the buffer is kept
// and -1 returned. A field of only spaces is neither sent nor changed (0).
int chat_send_input(char* buffer, int (*send)(void* user, const char* text), void* user, char* status,
                    size_t status_size, const char* failure_text);
