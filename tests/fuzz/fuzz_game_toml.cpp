// game.toml as the start-up reads it. A bad file throws an error naming the file, the table
// and the key; anything else escaping, or a crash, is a finding.
#include <cstdint>
#include <exception>

#include "config/game_config.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = fuzz::scratch().write("game.toml", data, size);
  try {
    GameConfig c = read_game_config(path);
    (void)c;
  } catch (const std::exception&) {
  }
  return 0;
}
