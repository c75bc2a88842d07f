// A translation file in the translations folder, beside a known good one, as init_translation
// reads it at game load: the loader never throws or crashes, keeps only records that pass its
// checks, a file with an element that is not a table adds nothing, and one file never changes what
// another adds; then the fixed-text passes, the hook and the debug command run over the result.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <toml.hpp>

#include "config/config_internal.h"
#include "core/bus.h"
#include "core/cpu_context.h"
#include "fuzz_support.h"
#include "modrt/xlate.h"

namespace {

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "translation file: %s\n", what);
  std::abort();
}

const char kGood[] =
    "[[entry]]\nsrc_hex = \"82A082A282A4\"\nen = \"Good\"\nram_addr = 0x80100000\n"
    "[[glyph_label]]\naddr = 0x80100100\nsrc_hex = \"82A0\"\nen = \"G\"\n"
    "[[vram_patch]]\nx = 0\ny = 0\nw = 1\nh = 1\nsrc_hex = \"0100\"\nen_hex = \"0200\"\n"
    "[[msg_sep]]\naddr = 0x80100200\n";

struct Counts {
  std::set<uint64_t> keys;
  size_t glyphs = 0, patches = 0, inplace = 0, separators = 0;
  bool apply = false;
};

Counts load(const fuzz::Scratch& s) {
  reset_translation();
  init_translation(s.dir().c_str(), "en");
  TranslationTable& t = translation_table();
  std::lock_guard<std::mutex> hold(t.lock);
  Counts c;
  for (const auto& [key, e] : t.lists.entries) {
    check(!e.text.empty(), "entry without text");
    c.keys.insert(key);
  }
  for (const GlyphLabel& g : t.lists.glyph_labels)
    check(g.address != 0 && !g.source.empty() && g.width >= g.source.size() && !g.text.empty(), "bad glyph label");
  for (const VramPatch& p : t.lists.vram_patches) {
    check(p.x >= 0 && p.y >= 0 && p.width >= 1 && p.height >= 1 && p.x + p.width <= 1024 && p.y + p.height <= 512,
          "VRAM patch outside VRAM");
    check(p.source.size() == size_t(p.width) * size_t(p.height) && p.replacement.size() == p.source.size(),
          "VRAM patch pixel count");
  }
  for (const InPlaceMessage& m : t.lists.inplace_messages)
    check(m.address != 0 && !m.source.empty() && !m.text.empty(), "bad in-place message");
  for (const MessageSeparator& m : t.lists.separators) check(m.address != 0, "separator at 0");
  c.glyphs = t.lists.glyph_labels.size();
  c.patches = t.lists.vram_patches.size();
  c.inplace = t.lists.inplace_messages.size();
  c.separators = t.lists.separators.size();
  c.apply = t.apply();
  return c;
}

// Whether one of the four arrays holds an element that is not a table.
bool has_non_table_element(const uint8_t* data, size_t size) {
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  toml::value root;
  try {
    root = toml::parse(in, "fuzz.toml");
  } catch (const std::exception&) {
    return false;
  }
  if (!root.is_table()) return false;
  for (const char* key : {"entry", "glyph_label", "vram_patch", "msg_sep"}) {
    const auto it = root.as_table().find(key);
    if (it == root.as_table().end() || !it->second.is_array()) continue;
    for (const toml::value& v : it->second.as_array())
      if (!v.is_table()) return true;
  }
  return false;
}

// Puts each record's expected bytes in RAM so that the passes write.
void seed_ram() {
  uint8_t* ram = bus_ram_base();
  TranslationTable& t = translation_table();
  std::lock_guard<std::mutex> hold(t.lock);
  auto put = [&](uint32_t address, const std::vector<uint8_t>& bytes) {
    for (size_t i = 0; i < bytes.size() && i < 4096; ++i) {
      const uint32_t a = address + uint32_t(i);
      if ((a & 0x1F800000) == 0) ram[a & 0x1FFFFF] = bytes[i];
    }
  };
  for (const GlyphLabel& g : t.lists.glyph_labels) put(g.address, g.source);
  for (const InPlaceMessage& m : t.lists.inplace_messages) put(m.address, m.source);
  for (const MessageSeparator& m : t.lists.separators) put(m.address, {0x40, 0x81});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] {
    bus_reset_all();
    return true;
  }();
  (void)ready;
  fuzz::Scratch& s = fuzz::scratch();
  s.clear();
  std::filesystem::create_directories(s.path("translations"));
  const std::string file = s.write("translations/fuzz.toml", data, size);
  const Counts alone = load(s);
  // Text that is not UTF-8 is no TOML (and the parser would read past its buffer here too).
  const bool utf8 = cfg::toml_file_utf8_error(file).empty();
  if (!utf8)
    check(alone.keys.empty() && alone.glyphs + alone.patches + alone.inplace + alone.separators == 0,
          "a file that is not UTF-8 added records");
  if (utf8 && has_non_table_element(data, size))
    check(alone.keys.empty() && alone.glyphs + alone.patches + alone.inplace + alone.separators == 0 && !alone.apply,
          "a file with a non-table element added records");

  s.write("translations/good.toml", reinterpret_cast<const uint8_t*>(kGood), sizeof kGood - 1);
  const Counts both = load(s);
  check(both.glyphs == alone.glyphs + 1 && both.patches == alone.patches + 1 && both.inplace == alone.inplace + 1 &&
            both.separators == alone.separators + 1,
        "one file changed what another adds");
  std::set<uint64_t> keys = alone.keys;
  const uint8_t good_source[] = {0x82, 0xA0, 0x82, 0xA2, 0x82, 0xA4};
  keys.insert(xlate_hash(good_source, sizeof good_source));
  check(keys == both.keys, "entry keys of the two files");
  check(both.apply, "application off with a good file");

  seed_ram();
  static CpuContext ctx;
  ctx.gpr[29] = 0x801FF000;
  ctx.gpr[4] = 0x80100000;
  ctx.gpr[5] = 0x80100100;
  translate_guest_text(&ctx, 0x80010000);  // the first call runs the passes
  static char reply[8192];
  for (const char* sub : {"stats", "glyph", "vpatch", "todo", "reload", "other"})
    for (int room : {1, 64, 300, 8000}) {
      std::memset(reply, 0x5A, sizeof reply);
      const int n = xlate_debug_command(sub, reply, room);
      check(n >= 0, "negative reply length");
      for (size_t i = size_t(room); i < sizeof reply; ++i) check(reply[i] == 0x5A, "reply written past its buffer");
    }
  return 0;
}
