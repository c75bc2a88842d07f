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

}  // namespace

void xlate_glyph_pass() {
  TranslationTable& t = g_translation_table;
  std::lock_guard<std::mutex> hold(t.lock);
  uint8_t* ram = bus_ram_base();
  if (!ram) return;
  int pending = 0;
  std::vector<uint8_t> out;
  for (GlyphLabel& g : t.lists.glyph_labels) {
    if (g.patched) continue;
    if (!range_in_ram(g.address, g.width) || g.source.size() > g.width ||
        !ram_equals(ram, g.address, g.source.data(), g.source.size())) {
      ++pending;
      continue;
    }
    const size_t limit = g.width & ~1u;
    out.clear();
    for (size_t at = 0; at < g.text.size() && out.size() + 2 <= limit;)
      push_code(&out, xlate_char_code(xlate_next_code_point(g.text, &at)));
    while (out.size() + 2 <= limit) out.insert(out.end(), {0x40, 0x81});
    if (out.empty()) {
      ++pending;
      continue;
    }
    write_and_adopt(ram, g.address, out, static_cast<uint32_t>(out.size()));
    g.patched = true;
  }
  t.glyph_pending.store(pending, std::memory_order_relaxed);
}

void xlate_inplace_pass() {
  TranslationTable& t = g_translation_table;
  std::lock_guard<std::mutex> hold(t.lock);
  uint8_t* ram = bus_ram_base();
  if (!ram) return;
  int pending = 0;
  std::vector<uint8_t> out;
  for (InPlaceMessage& m : t.lists.inplace_messages) {
    if (m.done) continue;
    const size_t n = m.source.size();
    if (!range_in_ram(m.address, n) || !ram_equals(ram, m.address, m.source.data(), n)) {
      ++pending;
      continue;
    }
    out.clear();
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
    if (out.empty()) {
      m.done = true;
      continue;
    }
    // The end follows the text; exactly the bytes written are adopted.
    if (m.terminator != TextTerminator::kNone)
      while (out.size() + 2 <= n) out.insert(out.end(), {0x40, 0x81});
    if (m.terminator == TextTerminator::kFfff) out.insert(out.end(), {0xFF, 0xFF});
    if (m.terminator == TextTerminator::kNul) out.push_back(0x00);
    write_and_adopt(ram, m.address, out, static_cast<uint32_t>(out.size()));
    m.done = true;
  }
  t.inplace_pending.store(pending, std::memory_order_relaxed);
}

void xlate_separator_pass() {
  TranslationTable& t = g_translation_table;
  std::lock_guard<std::mutex> hold(t.lock);
  uint8_t* ram = bus_ram_base();
  if (!ram) return;
  int pending = 0;
  static const std::vector<uint8_t> kEnd = {0xFF, 0xFF};
  for (MessageSeparator& s : t.lists.separators) {
    if (s.done) continue;
    if (!range_in_ram(s.address, 2) || peek(ram, s.address) != 0x40 || peek(ram, s.address + 1) != 0x81) {
      ++pending;
      continue;
    }
    write_and_adopt(ram, s.address, kEnd, 2);
    s.done = true;
  }
  t.separator_pending.store(pending, std::memory_order_relaxed);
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
