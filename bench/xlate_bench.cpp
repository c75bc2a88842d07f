// Guest text replacement speed: translate_guest_text over a recorded mix of argument registers
// (translated strings, untranslated text, pointers to data, small numbers, I/O addresses and
// pointers into copies the hook made before) with a table of 2,000 entries loaded, reported as
// hook calls per second; the same mix with translation off for reference.
//   xlate_bench [CALLS]
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/bus.h"
#include "core/cpu_context.h"
#include "modrt/xlate.h"
#include "mods/package_files.h"

namespace {

struct Call {
  uint32_t a[4];
  bool pass_copy;  // a0 is the copy the previous call received (a callee passing its argument on)
};

void put(uint32_t address, const std::vector<uint8_t>& bytes) {
  std::memcpy(bus_ram_base() + (address & 0x1FFFFF), bytes.data(), bytes.size());
}

// Shift-JIS kana text of n characters (hiragana, or katakana for lead 0x83).
std::vector<uint8_t> kana(uint32_t seed, int n, uint8_t lead = 0x82) {
  std::vector<uint8_t> b;
  for (int i = 0; i < n; ++i) {
    b.push_back(lead);
    b.push_back(uint8_t(0xA0 + (seed * 7 + uint32_t(i) * 3) % 80));
  }
  return b;
}

double run(CpuContext& ctx, const std::vector<Call>& mix, uint64_t calls) {
  const auto t0 = std::chrono::steady_clock::now();
  uint32_t last_copy = 0;
  for (uint64_t i = 0; i < calls; ++i) {
    const Call& c = mix[i % mix.size()];
    for (int r = 0; r < 4; ++r) ctx.gpr[4 + r] = c.a[r];
    if (c.pass_copy && last_copy) ctx.gpr[4] = last_copy;
    ctx.gpr[29] = 0x801FF000;
    translate_guest_text(&ctx, 0x80012000);
    last_copy = ctx.gpr[4];
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t calls = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 2000000;
  bus_reset_all();
  char dir_template[] = "/tmp/xlate-bench-XXXXXX";
  if (!mkdtemp(dir_template)) return 1;
  const std::filesystem::path base = dir_template;
  std::filesystem::create_directories(base / "translations");
  // 2,000 entries; the first 8 strings are placed in RAM, after a 0x00 each.
  std::ofstream toml(base / "translations" / "bench.toml");
  std::vector<uint32_t> translated, untranslated;
  for (uint32_t k = 0; k < 2000; ++k) {
    const std::vector<uint8_t> src = kana(k, 4 + int(k % 12));
    toml << "[[entry]]\nsrc_hex = \"" << CorvaelV4::bytes_to_hex(src) << "\"\nen = \"Line " << k << " of the story\"\n";
    if (k < 8) {
      const uint32_t at = 0x80100000 + 64 * k;
      std::vector<uint8_t> s = {0x00};
      s.insert(s.end(), src.begin(), src.end());
      s.push_back(0x00);
      put(at, s);
      translated.push_back(at + 1);
    }
  }
  toml.close();
  for (uint32_t k = 0; k < 8; ++k) {
    const uint32_t at = 0x80101000 + 64 * k;
    std::vector<uint8_t> s = {0x00};
    const std::vector<uint8_t> text = kana(k, 6, 0x83);  // katakana: no entry has it
    s.insert(s.end(), text.begin(), text.end());
    s.push_back(0x00);
    put(at, s);
    untranslated.push_back(at + 1);
  }
  put(0x80102000, {0x10, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00});  // a small structure
  // The recorded mix: a translated string with a count, an untranslated one with a structure, a
  // copy passed on, and calls with no text at all.
  std::vector<Call> mix;
  for (uint32_t k = 0; k < 8; ++k) {
    mix.push_back({{translated[k], 16, 0, 0}, false});
    mix.push_back({{0, 1, 0x80102004, 0}, true});
    mix.push_back({{0, 0x80102000, 3, 0x1F801810}, false});
    mix.push_back({{untranslated[k], 0x80102000, 0, 0x80102000}, false});
    mix.push_back({{0x8001FFF0, 0x80102000, 0xFFFFFFFF, 2}, false});
  }
  static CpuContext ctx;
  std::fprintf(stderr, "xlate_bench: loading the table\n");
  init_translation(base.c_str(), "en");
  const double on = run(ctx, mix, calls);
  const uint64_t hits = translation_table().hits.load();
  reset_translation();
  const double off = run(ctx, mix, calls);
  std::printf("xlate_bench: %llu calls, %zu-call mix, 2000 entries\n", static_cast<unsigned long long>(calls),
              mix.size());
  std::printf("  translation on:  %.3f s, %.2f M calls/s (%llu strings replaced)\n", on, calls / on / 1e6,
              static_cast<unsigned long long>(hits));
  std::printf("  translation off: %.3f s, %.2f M calls/s\n", off, calls / off / 1e6);
  std::filesystem::remove_all(base);
  return 0;
}
