// BIOS images: first the check the start makes on an image of unknown checksum (reset code or a
// kernel header), on the bytes as given; then the load, where the first 524,288 bytes of the
// file become the ROM. A shorter file ends the program by design, so short inputs are padded with
// zeros to the ROM size for the load.
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/bios_image.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const bool plausible = bios_image_plausible(data, size);
  if (plausible && size == 0) __builtin_trap();
  std::vector<uint8_t> rom(size < kBiosImageSize ? kBiosImageSize : size, 0);
  if (size) std::memcpy(rom.data(), data, size);
  const std::string path = fuzz::scratch().write("bios.bin", rom.data(), rom.size());
  bios_load_image(path.c_str());
  bios_image_checksum();
  bios_image_crc32();
  bios_image_sha256();
  return 0;
}
