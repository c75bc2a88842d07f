// The netplay pages' text helpers over the glyph cache of launcher_text.cpp.
#include "launcher_ui/launcher_netplay_glyphs.h"

#include <imgui.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "launcher/launcher_content.h"
#include "launcher/launcher_theme.h"
#include "launcher_ui/launcher_text.h"

namespace {

// The longest prefix of text[0, n) that fits in `room` bytes without cutting a character.
size_t fitting(const char* text, size_t n, size_t room) {
  if (n <= room) return n;
  // Here n > room, so text[k] is still inside the input. Stepping back over continuation bytes
  // puts the cut before a whole character: a two-byte "é" with room 1 gives 0.
  size_t k = room;
  while (k > 0 && (static_cast<unsigned char>(text[k]) & 0xC0) == 0x80) --k;
  return k;
}

bool is_space(char c) { return c == ' ' || c == '\t'; }

}  // namespace

void emoji_text_prepare_n(const char* text, char* out, size_t size) {
  if (!out || size == 0) return;
  out[0] = 0;
  if (!text || !text[0]) return;
  const size_t len = std::strlen(text);
  // p counts input bytes and o output bytes. o never exceeds size - 1, so the subtraction in
  // `copy` cannot wrap and the final NUL has its place.
  size_t p = 0, o = 0;
  auto copy = [&](const char* from, size_t n) {
    const size_t k = fitting(from, n, size - 1 - o);
    std::memcpy(out + o, from, k);
    o += k;
  };
  const int pixel_size = emoji_glyph_pixel_size();
  for (;;) {
    size_t s = 0, n = 0;
    if (!find_emoji_run(text, len, p, &s, &n)) {
      copy(text + p, len - p);
      break;
    }
    copy(text + p, s - p);
    if (s >= len) break;
    uint32_t cp = 0;
    if (pixel_size > 0) {
      cp = register_emoji_glyph(text + s, n, pixel_size);
      const std::vector<EmojiGlyph>& glyphs = emoji_glyphs();
      // A sequence can have a code point while its cache entry is not ready; its own bytes are
      // then kept for this call.
      if (cp && !glyphs[cp - kEmojiPlaceholderBase].ready) cp = 0;
    }
    if (cp) {
      // The code point takes four bytes and the NUL one more: with size 32 it still fits at o =
      // 27, but not at 28.
      if (o + 4 >= size) break;
      put_utf8(cp, out + o);
      o += 4;
    } else {
      copy(text + s, n);
    }
    p = s + n;
    if (p >= len || o + 1 >= size) break;
  }
  out[o] = 0;
}

std::string clean_remote_text(const char* text) {
  std::string out;
  if (!text) return out;
  const size_t len = std::strlen(text);
  const auto* t = reinterpret_cast<const unsigned char*>(text);
  out.reserve(len);
  for (size_t i = 0; i < len;) {
    uint32_t cp = 0;
    const int n = utf8_decode_one(t + i, len - i, &cp);
    // Tests the decoded value of each character, since these code points index this process's own
    // glyph cache and mean nothing in text from elsewhere.
    if (cp >= kEmojiPlaceholderBase && cp < kEmojiPlaceholderBase + 0x400)
      out += "\xEF\xBF\xBD";
    else
      out.append(text + i, (size_t)n);
    i += (size_t)n;
  }
  return out;
}

void remote_text_prepare(const char* text, char* out, size_t size) {
  // Cleaning has to come first; after preparation it would also replace the glyph code points just
  // inserted.
  const std::string clean = clean_remote_text(text);
  emoji_text_prepare_n(clean.c_str(), out, size);
}

// ---- region flags --------------------------------------------------------------------------------

RegionFlagView region_flag_view(const char* code) {
  RegionFlagView v;
  if (!code) return v;
  char pair[2];
  for (int i = 0; i < 2; ++i) {
    // A NUL fails both letter tests, so an empty or one-letter code returns before anything past
    // its end is read. Only the first two characters count: "usa" is treated as "US".
    const char c = code[i];
    if (c >= 'a' && c <= 'z')
      pair[i] = (char)(c - 'a' + 'A');
    else if (c >= 'A' && c <= 'Z')
      pair[i] = c;
    else
      return v;
  }
  v.letters[0] = pair[0];
  v.letters[1] = pair[1];
  // With no colour backend, or with "directwrite", a flag counts as available only if the sheet
  // holds it; otherwise the bracketed letters are shown.
  const bool colour_backend =
      color_emoji_backend_available() && std::strcmp(color_emoji_backend_name(), "directwrite") != 0;
  if (!colour_backend && !flag_in_sheet(pair[0], pair[1])) {
    v.kind = RegionFlagView::kMissing;
    std::snprintf(v.text, sizeof v.text, "[%c%c]", pair[0], pair[1]);
    return v;
  }
  char indicators[9];
  // Each indicator is four UTF-8 bytes, hence the offsets 0 and 4 and the NUL at 8. "US" gives
  // U+1F1FA (offset 20) and U+1F1F8 (offset 18).
  for (int i = 0; i < 2; ++i) put_utf8(0x1F1E6 + (uint32_t)(pair[i] - 'A'), indicators + i * 4);
  indicators[8] = 0;
  v.kind = RegionFlagView::kFlag;
  emoji_text_prepare_n(indicators, v.text, sizeof v.text);
  return v;
}

void draw_region_flag(const LauncherTheme& theme, const char* code) {
  const RegionFlagView v = region_flag_view(code);
  // Returns before SameLine, so an invalid code leaves no gap in the row.
  if (v.kind == RegionFlagView::kNothing) return;
  if (v.kind == RegionFlagView::kMissing) {
    const LauncherColor& c = theme.text_muted;
    ImGui::TextColored(ImVec4(c.r, c.g, c.b, c.a), "%s", v.text);
  } else {
    ImGui::TextUnformatted(v.text);
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", v.letters);
  }
  ImGui::SameLine(0, 6);
}

// ---- chat field ----------------------------------------------------------------------------------

bool chat_input_rewrite(const char* buffer, int length, int cursor, std::string* text, int* new_cursor) {
  if (!buffer || length < 0) return false;
  const std::string whole(buffer, (size_t)length);
  char restored[1024], prepared[1024];
  // Glyphs already in the field go back to their sequences first, so the run search sees the whole
  // text anew and not a mix of old glyphs and new bytes.
  expand_emoji_placeholders(whole.c_str(), restored);
  emoji_text_prepare_n(restored, prepared, sizeof prepared);
  if (whole == prepared) return false;
  // The new cursor is the length of the text before it after the same conversion. A pictured flag
  // of 8 bytes shrinks to 4, so a cursor at 8 moves to 4.
  const int k = std::min({std::max(cursor, 0), length, 1023});
  const std::string head(buffer, (size_t)k);
  char head_restored[1024], head_prepared[1024];
  expand_emoji_placeholders(head.c_str(), head_restored);
  emoji_text_prepare_n(head_restored, head_prepared, sizeof head_prepared);
  *text = prepared;
  *new_cursor = (int)std::strlen(head_prepared);
  return true;
}

void chat_input_normalise(ImGuiInputTextCallbackData* data) {
  if (!data || !data->Buf) return;
  std::string text;
  int cursor = 0;
  if (!chat_input_rewrite(data->Buf, data->BufTextLen, data->CursorPos, &text, &cursor)) return;
  // Checked before anything is deleted: a result without room for its NUL leaves the field as it
  // was.
  if (text.size() >= (size_t)data->BufSize) return;
  data->DeleteChars(0, data->BufTextLen);
  data->InsertChars(0, text.c_str());
  // The delete and insert move the cursor themselves, so it is set last, with the selection
  // collapsed onto it.
  data->CursorPos = data->SelectionStart = data->SelectionEnd = cursor;
}

int chat_input_callback(ImGuiInputTextCallbackData* data) {
  if (data && data->EventFlag == ImGuiInputTextFlags_CallbackEdit) chat_input_normalise(data);
  return 0;
}

int chat_send_input(char* buffer, int (*send)(void* user, const char* text), void* user, char* status,
                    size_t status_size, const char* failure_text) {
  if (!buffer) return 0;
  const char* start = buffer;
  while (is_space(*start)) ++start;
  // Leaves before the trailing trim, and guarantees a non-blank character that stops the trim at
  // or after `start`.
  if (!*start) return 0;
  size_t end = std::strlen(buffer);
  while (end > 0 && is_space(buffer[end - 1])) --end;
  buffer[end] = 0;
  char plain[1024];
  expand_emoji_placeholders(start, plain);
  // A null `send` counts as a refusal. The field is emptied only after acceptance, so a refused
  // message can be sent again, its trailing blanks already gone.
  if (!send || send(user, plain) != 0) {
    if (status && status_size) copy_text_bounded(status, status_size, failure_text ? failure_text : "");
    return -1;
  }
  buffer[0] = 0;
  return 1;
}
