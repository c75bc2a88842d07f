// keybinds.ini: loaded from its folder at start-up and written back when bindings change.
#include <cstdint>
#include <cstring>

#include "fuzz_support.h"
#include "host/keybinds.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Scratch& s = fuzz::scratch();
  s.write("keybinds.ini", data, size);
  load_keybinds((s.dir() + "/").c_str());
  bool keys[kKeybindMaxValue + 1];
  std::memset(keys, 1, sizeof keys);
  for (int p = 0; p < kKeybindPlayers; ++p) {
    keybinds_pad_buttons(keys, p);
    uint8_t stick[4];
    keybinds_stick(keys, p, stick);
    keybinds_any_direction(keys, p);
  }
  write_keybinds();
  load_keybinds((s.dir() + "/").c_str());
  return 0;
}
