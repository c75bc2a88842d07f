// CHD files as the drive opens them: header, metadata, hunk maps and the compressed hunks
// behind every sector read.
#include <cstdint>

#include "cdrom/disc_image.h"
#include "fuzz_disc.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = fuzz::scratch().write("image.chd", data, size);
  DiscImage img;
  disc_image_init(&img);
  if (disc_image_open(&img, path)) fuzz::exercise_image(&img);
  disc_image_destroy(&img);
  return 0;
}
