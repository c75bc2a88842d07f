// Slot thumbnails ("PSTH", 128 x 96 pixels): read back from a slot's file through a real file in
// the scratch folder, as the save-state menu reads them.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz_support.h"
#include "savestate/slots.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] {
    savestate_configure(fuzz::scratch().dir().c_str(), 1, 0x80010000u, nullptr, 0);
    return true;
  }();
  (void)ready;
  char path[600];
  if (!savestate_slot_path(0, path, sizeof path)) std::abort();
  std::string thumb(path);
  thumb.replace(thumb.size() - 3, 3, "thumb");
  fuzz::scratch().write(thumb.substr(fuzz::scratch().dir().size() + 1), data, size);
  static uint32_t pixels[kThumbWidth * kThumbHeight];
  const int ok = savestate_read_thumbnail(0, pixels, kThumbWidth, kThumbHeight);
  if (ok && size < 12 + 4u * kThumbWidth * kThumbHeight) {
    std::fprintf(stderr, "a thumbnail shorter than its pixels was read\n");
    std::abort();
  }
  return 0;
}
