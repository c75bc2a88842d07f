// PS-X EXE files as the boot path loads them: header, addresses, sizes, the text-size override
// and the extension value.
#include <cstdint>
#include <string>

#include "core/exe_loader.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = fuzz::scratch().write("game.exe", data, size);
  std::string message;
  ExeImage image = exe_load_file(path, message);
  if (!image.valid) return 0;
  exe_check_sizes(image, message);
  exe_check_text_size(image, image.text_size() / 2 & ~0x7FFu, message);
  exe_check_text_size(image, image.text_size() + 0x800, message);
  return 0;
}
