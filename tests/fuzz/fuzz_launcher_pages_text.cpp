// The launcher pages' outside text: moderation.ini as the launcher reads it (what it writes back
// must read back the same), and player-written text through the emoji helpers.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "launcher_ui/launcher_moderation.h"
#include "launcher_ui/launcher_netplay_glyphs.h"
#include "launcher_ui/launcher_text.h"

namespace {

struct Row {
  std::string id, label;
  int kind;
  bool operator==(const Row&) const = default;
};

std::vector<Row> rows() {
  std::vector<Row> out;
  for (int i = 0; i < moderation_count(); ++i) {
    char id[40], label[64];
    int kind = 0;
    if (!moderation_entry(i, id, sizeof id, label, sizeof label, &kind)) __builtin_trap();
    out.push_back({id, label, kind});
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Scratch& s = fuzz::scratch();
  s.write("moderation.ini", data, size);
  read_moderation_list(s.dir().c_str());
  if (moderation_count() > kModerationEntries) __builtin_trap();
  std::vector<Row> first = rows();
  // Ids and labels that hold '=' or line breaks cannot round-trip; the reader never makes them.
  for (const Row& r : first)
    if (r.id.empty() || r.id.size() > 39 || r.label.size() > 63 || r.id.find('\n') != std::string::npos)
      __builtin_trap();
  if (write_moderation_list() == 0) {
    read_moderation_list(s.dir().c_str());
    std::vector<Row> again = rows();
    // The file groups entries by kind: compare per kind, in order.
    for (int kind : {1, 2}) {
      std::vector<Row> a, b;
      for (const Row& r : first)
        if (r.kind == kind) a.push_back(r);
      for (const Row& r : again)
        if (r.kind == kind) b.push_back(r);
      if (a != b) __builtin_trap();
    }
  }
  char blocked[64];
  const size_t need = moderation_blocked_ids(blocked, sizeof blocked);
  if (std::strlen(blocked) > need) __builtin_trap();

  const std::string text((const char*)data, size);
  char prepared[1024], back[1024];
  emoji_text_prepare(text.c_str(), prepared, 18);
  expand_emoji_placeholders(prepared, back);
  if (std::strlen(prepared) > 1023 || std::strlen(back) > 1023) __builtin_trap();
  size_t at = 0, n = 0;
  const size_t len = std::strlen(text.c_str());
  for (size_t from = 0; from < len && find_emoji_run(text.c_str(), len, from, &at, &n); from = at + n)
    if (n == 0 || at + n > len) __builtin_trap();
  // Remote text: never a glyph code point left, never more than the buffer, never a cut character.
  emoji_glyph_pixel_size() = 18;
  char remote[40];
  remote_text_prepare(text.c_str(), remote, sizeof remote);
  if (std::strlen(remote) >= sizeof remote) __builtin_trap();
  const std::string clean = clean_remote_text(text.c_str());
  // A glyph code point is the whole four-byte sequence F3 B0 8x xx; bytes of broken sequences
  // kept one by one (an F3 B0 80 before a replacement character) are none.
  for (size_t i = 0; i + 3 < clean.size(); ++i)
    if ((unsigned char)clean[i] == 0xF3 && (unsigned char)clean[i + 1] == 0xB0 &&
        ((unsigned char)clean[i + 2] & 0xF0) == 0x80 && ((unsigned char)clean[i + 3] & 0xC0) == 0x80)
      __builtin_trap();
  std::string shown;
  int cursor = 0;
  const int field = (int)std::min<size_t>(len, 255);
  if (chat_input_rewrite(text.c_str(), field, field / 2, &shown, &cursor) && (cursor < 0 || cursor > (int)shown.size()))
    __builtin_trap();
  char input[256];
  std::snprintf(input, sizeof input, "%s", text.c_str());
  chat_send_input(input, [](void*, const char* t) { return std::strlen(t) > 1023 ? 2 : 1; }, nullptr, nullptr, 0, nullptr);
  if (emoji_glyphs().size() > 900) clear_emoji_glyphs();
  return 0;
}
