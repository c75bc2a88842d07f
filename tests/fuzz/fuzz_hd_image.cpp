// Replacement image files as both decode paths read them: the strict image front (PNG, JPEG,
// WebP, with its header checks) and the Hashes.ini decode of anything the general decoder
// reads. A small file claiming a huge picture must be refused from its header; a file the pack
// load refuses from its first bytes is one that neither decode takes.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "hdtex/texture_image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr uint64_t kBudget = 16ull << 20;
  TextureImageInfo info;
  std::string msg;
  const int probed = probe_texture_image(data, size, kBudget, &info, &msg);
  Image img;
  const int decoded = decode_texture_image(data, size, kBudget, &img, &msg);
  if (decoded && (!probed || img.rgba.size() != (size_t)img.width * img.height * 4 || img.rgba.size() > kBudget))
    __builtin_trap();
  std::vector<uint8_t> rgba;
  int w = 0, h = 0;
  if (hd_decode_any_rgba(data, size, kBudget, &rgba, &w, &h) && rgba.size() != (size_t)w * h * 4) __builtin_trap();
  const std::string claim = hd_oversized_image_claim(fuzz::scratch().write("image.png", data, size));
  if (!claim.empty() && probe_texture_image(data, size, 64ull << 20, &info, &msg)) __builtin_trap();
  return 0;
}
