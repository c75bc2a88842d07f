// game_options.toml and the saved values in game.options, as the start-up arms them: the
// first two input bytes give the length of the TOML part, the rest is the game.options file.
#include <climits>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "config/game_options.h"
#include "fuzz_support.h"

// Splits the input into two scratch files, parses the first into options, and passes these as
// parallel arrays, with the second file's path, to be armed, applied, looked up and printed as
// JSON.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // Low byte first: bytes 05 01 give 261. The clamp below keeps the second file's length from
  // wrapping below zero.
  size_t toml = size_t(data[0] | data[1] << 8);
  if (toml > size - 2) toml = size - 2;
  fuzz::Scratch& s = fuzz::scratch();
  const std::string options = s.write("game_options.toml", data + 2, toml);
  const std::string saved = s.write("game.options", data + 2 + toml, size - 2 - toml);
  std::vector<GameOption> list;
  try {
    list = read_game_options(options);
  } catch (const std::exception&) {
    return 0;
  }
  std::vector<uint32_t> addrs;
  std::vector<int32_t> sizes, mins, maxs;
  std::vector<const char*> names;
  for (const GameOption& o : list) {
    addrs.push_back(o.addr);
    sizes.push_back(o.size);
    // Points into the strings of list, so list must not change while names is in use.
    names.push_back(o.name.c_str());
    mins.push_back(o.has_range ? int32_t(o.min) : INT32_MIN);
    maxs.push_back(o.has_range ? int32_t(o.max) : INT32_MAX);
  }
  // Static, so bytes written during one input are still there for the next.
  static std::vector<uint8_t> ram(0x200000);
  persistent_options_set_ram(ram.data(), uint32_t(ram.size()));
  arm_persistent_options(saved.c_str(), addrs.data(), sizes.data(), names.data(), mins.data(),
                         maxs.data(), int(list.size()));
  apply_persistent_options();
  for (uint32_t a : addrs) get_persistent_option(a, 0);
  char json[4096];
  persistent_options_json(json, sizeof json);
  // Runs while list and the arrays are still alive.
  arm_persistent_options(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0);
  return 0;
}
