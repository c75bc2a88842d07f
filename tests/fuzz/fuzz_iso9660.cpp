// ISO9660 lookups on a cooked image file: the root directory, the directories under it and
// the files they name, as the probe and the boot path look them up.
#include <cstdint>

#include "cdrom/disc_image.h"
#include "fuzz_disc.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = fuzz::scratch().write("image.iso", data, size);
  DiscImage img;
  disc_image_init(&img);
  if (disc_image_open(&img, path)) {
    fuzz::exercise_iso9660(&img);
    uint32_t lba = 0, length = 0;
    disc_image_root_directory(&img, &lba, &length);
    std::string error;
    iso9660_list_directory(&img, lba, length, &error);
  }
  disc_image_destroy(&img);
  return 0;
}
