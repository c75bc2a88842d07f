// Fixed-address text and VRAM patches: glyph labels, in-place messages and message separators
// written into guest RAM once their expected bytes are there, and pixel rectangles replaced in
// VRAM after the uploads that bring back their source pixels. Character codes written here are
// stored low byte first.
#include <mutex>

#include "core/bios_image.h"
#include "core/bus.h"
#include "gpu/renderer.h"
#include "modrt/xlate.h"
#include "modrt/xlate_internal.h"

using namespace xlate;

namespace {

void push_code(std::vector<uint8_t>* out, uint16_t code) {
  out->push_back(static_cast<uint8_t>(code));
  out->push_back(static_cast<uint8_t>(code >> 8));
}

// Writes the bytes, then lets the shipped-text reference take over the `adopted` bytes from the
// address on so that the page still counts as unchanged.
void write_and_adopt(uint8_t* ram, uint32_t address, const std::vector<uint8_t>& bytes, uint32_t adopted) {
  write_bytes(ram, address, bytes.data(), bytes.size());
  if (in_ram(address)) text_image_update(address & 0x1FFFFFFF, ram + ram_offset(address), adopted);
}

bool& done_flag(GlyphLabel& g) { return g.patched; }
bool& done_flag(InPlaceMessage& m) { return m.done; }
bool& done_flag(MessageSeparator& s) { return s.done; }

// One pass under the lock: `write` tries each record not yet done and answers whether it is done
// now; the records still waiting become the pass's pending count.
template <typename Record, typename Write>
void run_pass(std::vector<Record> TranslationLists::*records, std::atomic<int>& pending_count, Write write) {
  TranslationTable& t = g_translation_table;
  std::lock_guard<std::mutex> hold(t.lock);
  uint8_t* ram = bus_ram_base();
  if (!ram) return;
  int pending = 0;
  std::vector<uint8_t> out;
  for (Record& r : t.lists.*records) {
    if (done_flag(r)) continue;
    out.clear();
    if (write(r, ram, out))
      done_flag(r) = true;
    else
      ++pending;
  }
  pending_count.store(pending, std::memory_order_relaxed);
}

}  // namespace

void xlate_glyph_pass() {
  run_pass(&TranslationLists::glyph_labels, g_translation_table.glyph_pending,
           [](GlyphLabel& g, uint8_t* ram, std::vector<uint8_t>& out) {
             if (!range_in_ram(g.address, g.width) || g.source.size() > g.width ||
                 !ram_equals(ram, g.address, g.source.data(), g.source.size()))
               return false;
             // Whole characters while they fit the even room, then full-width spaces; no end.
             const size_t limit = g.width & ~1u;
             for (size_t at = 0; at < g.text.size() && out.size() + 2 <= limit;)
               push_code(&out, xlate_char_code(xlate_next_code_point(g.text, &at)));
             while (out.size() + 2 <= limit) out.insert(out.end(), {0x40, 0x81});
             if (out.empty()) return false;  // a width of 1 never gets anything
             write_and_adopt(ram, g.address, out, static_cast<uint32_t>(out.size()));
             return true;
           });
}

void xlate_inplace_pass() {
  run_pass(&TranslationLists::inplace_messages, g_translation_table.inplace_pending,
           [](InPlaceMessage& m, uint8_t* ram, std::vector<uint8_t>& out) {
             const size_t n = m.source.size();
             if (!range_in_ram(m.address, n) || !ram_equals(ram, m.address, m.source.data(), n)) return false;
             for (size_t at = 0; at < m.text.size();) {
               const uint32_t c = xlate_next_code_point(m.text, &at);
               if (c == 0x0A)
                 out.insert(out.end(), {0xFE, 0xFF});
               else if (c == 0x0C)
                 out.insert(out.end(), {0x30, 0xFC});
               else if (c == 0x0D)
                 out.insert(out.end(), {0x10, 0xFC});
               else
                 push_code(&out, xlate_char_code(c));
             }
             while (out.size() > n) out.resize(out.size() - 2);
             if (out.empty()) return true;  // nothing fits: done without writing
             // The end follows the text; exactly the bytes written are adopted.
             if (m.terminator != TextTerminator::kNone)
               while (out.size() + 2 <= n) out.insert(out.end(), {0x40, 0x81});
             if (m.terminator == TextTerminator::kFfff) out.insert(out.end(), {0xFF, 0xFF});
             if (m.terminator == TextTerminator::kNul) out.push_back(0x00);
             write_and_adopt(ram, m.address, out, static_cast<uint32_t>(out.size()));
             return true;
           });
}

void xlate_separator_pass() {
  run_pass(&TranslationLists::separators, g_translation_table.separator_pending,
           [](MessageSeparator& s, uint8_t* ram, std::vector<uint8_t>& out) {
             if (!range_in_ram(s.address, 2) || peek(ram, s.address) != 0x40 || peek(ram, s.address + 1) != 0x81)
               return false;
             out = {0xFF, 0xFF};
             write_and_adopt(ram, s.address, out, 2);
             return true;
           });
}

int xlate_apply_vram_patches(int32_t rx, int32_t ry, int32_t rw, int32_t rh, bool force) {
  int applied = 0;
  for (VramPatch& p : g_translation_table.lists.vram_patches) {
    if (!force && (p.x < rx || p.y < ry || int64_t(p.x) + p.width > int64_t(rx) + rw ||
                   int64_t(p.y) + p.height > int64_t(ry) + rh))
      continue;
    bool match = true;
    for (int32_t row = 0; row < p.height && match; ++row)
      for (int32_t col = 0; col < p.width; ++col)
        if (renderer_vram_read(p.x + col, p.y + row) != p.source[size_t(row) * p.width + col]) {
          match = false;
          break;
        }
    if (!match) continue;
    for (int32_t row = 0; row < p.height; ++row)
      for (int32_t col = 0; col < p.width; ++col)
        renderer_poke_pixel(p.x + col, p.y + row, p.replacement[size_t(row) * p.width + col]);
    ++p.applied;
    ++applied;
  }
  return applied;
}

void xlate_on_vram_upload_active(int32_t x, int32_t y, int32_t width, int32_t height) {
  TranslationTable& t = g_translation_table;
  if (t.vram_patch_count.load(std::memory_order_relaxed) <= 0 || !t.apply()) return;
  std::lock_guard<std::mutex> hold(t.lock);
  xlate_apply_vram_patches(x, y, width, height, false);
}
