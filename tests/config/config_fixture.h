#pragma once
// Small fixture for the game.toml tests: a project folder with a marker, a game.toml assembled
// from pieces, and PS-X EXE files built in memory.
#include <fmt/format.h>
#include <gtest/gtest.h>


#include <cstring>
#include <string>
#include <vector>

#include "config/game_config.h"
#include "support/test_support.h"

namespace cfgtest {

struct Doc {
  std::string game;        // extra lines of [game]
  std::string recompiler;  // extra lines of [recompiler]
  std::string tail;        // further tables
  bool layout = true;      // write load_address and text_size
};

inline std::string render(const Doc& d) {
  std::string s = "[game]\nname = \"Tollivant\"\nexe = \"GAME.BIN\"\n";
  if (d.layout) s += "load_address = \"80010000\"\ntext_size = \"0x1000\"\n";
  s += d.game;
  s += "\n[recompiler]\nseeds = \"seeds.txt\"\n" + d.recompiler + "\n" + d.tail + "\n";
  return s;
}

class Project {
 public:
  Project() { corvael_test::write_file(dir.file("CMakeLists.txt"), std::string("# marker\n")); }
  std::string write(const std::string& text) {
    std::string p = dir.file("game.toml");
    corvael_test::write_file(p, text);
    return p;
  }
  GameConfig load(const Doc& d) { return read_game_config(write(render(d))); }
  // The error text of a read that must fail (empty when it did not fail).
  std::string error(const std::string& text) {
    try {
      read_game_config(write(text));
    } catch (const std::exception& e) {
      return e.what();
    }
    return {};
  }
  std::string error(const Doc& d) { return error(render(d)); }

  corvael_test::TempDir dir;
};

inline void put32(std::vector<uint8_t>& b, size_t off, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[off + i] = static_cast<uint8_t>(v >> (8 * i));
}

// A valid PS-X EXE image: header + `size` zero bytes of text.
inline std::vector<uint8_t> make_exe(uint32_t load, uint32_t entry, uint32_t size, uint32_t stack) {
  std::vector<uint8_t> b(2048 + size, 0);
  std::memcpy(b.data(), "PS-X EXE", 8);
  put32(b, 0x10, entry);
  put32(b, 0x18, load);
  put32(b, 0x1C, size);
  put32(b, 0x30, stack);
  return b;
}

}  // namespace cfgtest
