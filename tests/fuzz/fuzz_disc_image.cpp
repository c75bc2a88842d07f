// Raw (2352-byte) and cooked (2048-byte) image files as the drive opens them: the table of
// contents, sector reads and the ISO9660 lookups. The first input byte picks the file name
// (the reader goes by size, not by name, for these).
#include <cstdint>

#include "cdrom/disc_image.h"
#include "fuzz_disc.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = fuzz::scratch().write("image.bin", data, size);
  DiscImage img;
  disc_image_init(&img);
  if (disc_image_open(&img, path)) fuzz::exercise_image(&img);
  bool raw = false;
  disc_image_probe_raw_format(path, &raw);
  disc_image_destroy(&img);
  return 0;
}
