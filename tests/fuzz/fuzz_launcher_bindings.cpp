// The launcher's binding files: the same bytes as input.ini, keybinds.ini and config.ini, loaded
// at launcher start-up, then changed and written back (the pad store, the KeyMap editor).
#include <cstdint>
#include <cstdio>

#include "fuzz_support.h"
#include "launcher/launcher_bindings.h"
#include "launcher/launcher_model.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Scratch& s = fuzz::scratch();
  const std::string pads = s.write("input.ini", data, size);
  const std::string keys = s.write("keybinds.ini", data, size);
  const std::string config = s.write("config.ini", data, size);
  static LauncherModel model;
  model = LauncherModel{};
  model.family = &kPlayStationFamily;
  model.seat_count = 2;
  model.settings.port_kind[0] = 2;
  psx_keybinds_unload();
  pad_stores_clear();
  launcher_load_bindings(&model, config.c_str(), keys.c_str());
  launcher_assign_gamepads(&model, nullptr, 0);
  char id[40], name[64], text[32];
  for (int n = 0; n < 17; ++n) pad_store_gamepad_at(&kPsxPadSpec, pads.c_str(), n, id, sizeof id, name, sizeof name);
  pad_store_binding_text(&kPsxPadSpec, pads.c_str(), id, 3, text, sizeof text);
  pad_store_rename_gamepad(&kPsxPadSpec, pads.c_str(), "abcdef01", "x");
  launcher_set_hotkey(&model, 4, 0x0D, 0x0300);
  ini_set_value(config.c_str(), "Video", "scale", "2");
  return 0;
}
