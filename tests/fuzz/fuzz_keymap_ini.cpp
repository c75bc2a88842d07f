// The KeyMap section of config.ini: read at start-up for the host's hotkeys.
#include <cstdint>

#include "fuzz_support.h"
#include "savestate/hotkey_map.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Scratch& s = fuzz::scratch();
  const std::string path = s.write("config.ini", data, size);
  host_keymap(path.c_str());
  static bool keys[512] = {true};
  char name[64];
  for (int a = 0; a < kHotkeyActions; ++a) {
    host_hotkey_matches(a, 0x0D, 40, 0x00C3);
    host_hotkey_held(a, keys, 0);
    format_key_name(a, name, sizeof name);
    format_key_name(a, name, 2);
  }
  return 0;
}
