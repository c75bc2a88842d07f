// Neutral save-state services (see savestate_stub.h).
#include "savestate/savestate_stub.h"

#include <cstdio>

void show_savestate_toast(int, int, const char* message) { osd_show_toast(message, 3000); }
void host_slot_result_toast(int is_load, int slot, int ok) {
  char text[48];
  std::snprintf(text, sizeof text, "%s slot %d", is_load ? (ok ? "Loaded" : "Load failed") : (ok ? "Saved" : "Save failed"),
                slot + 1);
  osd_show_toast(text, 2000);
  if (!is_load && ok) osd_savestate_menu_redraw();
}
void after_savestate_load() {}
int hd_save_chunk(uint8_t** data, size_t* size) {
  if (data) *data = nullptr;
  if (size) *size = 0;
  return 0;
}
int hd_load_chunk(const uint8_t*, size_t) { return 0; }
