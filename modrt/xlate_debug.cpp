// The "xlate" debug command: reload, statistics, forced VRAM patches, the glyph labels and the
// captured strings as JSON text in a caller's buffer.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "modrt/xlate.h"
#include "overlay/capture_file.h"

namespace {

// Formats each piece into the room left; `length` sums what every piece reported, so it exceeds
// the size once the reply was cut.
class Reply {
 public:
  Reply(char* buffer, int size) : buffer_(buffer), size_(size) {}
  [[gnu::format(printf, 2, 3)]] void add(const char* format, ...) {
    // Once the reply is cut, room is 0: the print then gets `scratch` with size 0 and stores
    // nothing, yet still reports its length. With size 8 and length 6, adding "hello" stores "h"
    // and the end mark, and length becomes 11.
    const int room = length_ < size_ ? size_ - length_ : 0;
    char scratch[1];
    char* at = room > 0 ? buffer_ + length_ : scratch;
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(at, room > 0 ? static_cast<size_t>(room) : 0, format, args);
    va_end(args);
    if (n > 0) length_ += n;
  }
  int length() const { return length_; }
  int size() const { return size_; }

 private:
  char* buffer_;
  int size_;
  int length_ = 0;
};

const char* truth(bool b) { return b ? "true" : "false"; }

void stats(const TranslationTable& t, Reply& r) {
  const TranslationLists& l = t.lists;
  size_t glyph_patched = 0, inplace_done = 0;
  unsigned long long vram_applied = 0;
  // These sums read the marks in the records themselves, while the pending figures printed below
  // come from the counters the last pass or load stored.
  for (const GlyphLabel& g : l.glyph_labels) glyph_patched += g.patched;
  for (const InPlaceMessage& m : l.inplace_messages) inplace_done += m.done;
  for (const VramPatch& p : l.vram_patches) vram_applied += p.applied;
  r.add("{\"lang\":\"%s\",\"apply\":%s,\"capture\":%s,\"table_entries\":%zu,\"distinct_captured\":%zu,\"calls\":%llu,"
        "\"hits\":%llu,\"glyph_labels\":%zu,\"glyph_patched\":%zu,\"glyph_pending\":%d,\"vram_patches\":%zu,"
        "\"vram_applied\":%llu,\"msg_inplace\":%zu,\"msg_inplace_patched\":%zu,\"msg_inplace_pending\":%d}",
        capture_json_escape(t.language).c_str(), truth(t.apply()), truth(t.capture()), l.entries.size(), t.captured.size(),
        static_cast<unsigned long long>(t.calls.load()), static_cast<unsigned long long>(t.hits.load()),
        l.glyph_labels.size(), glyph_patched, t.glyph_pending.load(), l.vram_patches.size(), vram_applied,
        l.inplace_messages.size(), inplace_done, t.inplace_pending.load());
}

// Runs under the lock its caller holds, which xlate_apply_vram_patches does not take itself. Force
// skips the rectangle test, hence the four zeros, but a patch still needs its source pixels in
// VRAM to be applied.
void vpatch(TranslationTable& t, Reply& r) {
  const int applied = t.apply() ? xlate_apply_vram_patches(0, 0, 0, 0, true) : 0;
  r.add("{\"applied_now\":%d,\"patches\":[", applied);
  const std::vector<VramPatch>& patches = t.lists.vram_patches;
  // The 159 bytes kept back hold one whole element and the closing "]}", so an element that is
  // begun also fits. With size 1024 a new one starts while length is below 865; a size of 159 or
  // less lists none.
  if (!patches.empty() && r.length() < r.size() - 159) {
    for (size_t i = 0; i < patches.size(); ++i) {
      const VramPatch& p = patches[i];
      r.add("{\"x\":%d,\"y\":%d,\"w\":%d,\"h\":%d,\"applied\":%llu}", p.x, p.y, p.width, p.height,
            static_cast<unsigned long long>(p.applied));
      // Testing the limit before the comma keeps a shortened list free of a trailing comma.
      if (i + 1 == patches.size() || r.length() >= r.size() - 159) break;
      r.add(",");
    }
  }
  r.add("]}");
}

void glyphs(const TranslationTable& t, Reply& r) {
  r.add("[");
  const std::vector<GlyphLabel>& labels = t.lists.glyph_labels;
  if (!labels.empty() && r.size() - 255 > 1) {
    for (size_t i = 0; i < labels.size(); ++i) {
      const GlyphLabel& g = labels[i];
      r.add("{\"addr\":\"%08x\",\"width\":%u,\"patched\":%s,\"en\":\"%s\"}", g.address, g.width, truth(g.patched),
            capture_json_escape(g.text).c_str());
      if (i + 1 == labels.size() || r.length() >= r.size() - 255) break;
      r.add(",");
    }
  }
  r.add("]");
}

void captured(const TranslationTable& t, bool untranslated_only, Reply& r) {
  r.add("[");
  bool first = true;
  for (const auto& [hash, c] : t.captured) {
    if (untranslated_only && c.translated) continue;
    if (r.length() >= r.size() - 511) break;
    // With strings filtered out, the last element is not known in advance, so the comma goes in
    // front of each element but the first.
    if (!first) r.add(",");
    first = false;
    r.add("{\"hash\":\"%016llx\",\"addr\":\"%08x\",\"pc\":\"%08x\",\"ra\":\"%08x\",\"len\":%u,\"count\":%llu,"
          "\"term\":\"%s\",\"xl\":%s,\"hex\":\"",
          static_cast<unsigned long long>(c.hash), c.address, c.pc, c.ra, static_cast<unsigned>(c.length),
          static_cast<unsigned long long>(c.count), c.terminator == TextTerminator::kFfff ? "ffff" : "nul",
          truth(c.translated));
    // `stored_length` can be below `len`, and the dump also stops when the buffer is nearly full,
    // so the hex may cover just the start of the string.
    for (uint32_t i = 0; i < c.stored_length && r.length() < r.size() - 4; ++i) r.add("%02x", c.bytes[i]);
    r.add("\"}");
  }
  r.add("]");
}

}  // namespace

// The lock is held for the whole command; load_translations and the listings rely on that and take
// none. A result of `size` or more means the text was cut, and a missing buffer gives 0. A null
// name means "stats", and a name not compared below lists the captured strings.
int xlate_debug_command(const char* sub, char* buffer, int size) {
  if (!buffer || size < 1) return 0;
  const std::string command = sub ? sub : "stats";
  TranslationTable& t = g_translation_table;
  std::lock_guard<std::mutex> hold(t.lock);
  Reply r(buffer, size);
  if (command == "reload") {
    load_translations();
    r.add("{\"reloaded\":true,\"entries\":%zu}", t.lists.entries.size());
  } else if (command == "stats") {
    stats(t, r);
  } else if (command == "vpatch") {
    vpatch(t, r);
  } else if (command == "glyph") {
    glyphs(t, r);
  } else {
    captured(t, command == "todo", r);
  }
  return r.length();
}
