/*
 * Makes the picture files that the texture tests put into their packs. Ordinary pictures go
 * through the stb and WebP encoders, while a PNG with a false size is put together chunk by chunk,
 * since an encoder would need all its pixels. The functions keep no state and return plain byte
 * vectors, which a test passes to put to get a file on disk.
 */
#include "hd_images.h"

#include <webp/encode.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

// The encoder to memory that the system's stb library exports (its header keeps the declaration
// in the implementation part).
extern "C" unsigned char* stbi_write_png_to_mem(const unsigned char* pixels, int stride_bytes, int x, int y, int n,
                                                int* out_len);

namespace hdtest {

// The colour is read from the top byte down: the default 0xFF336699 gives red FF, green 33, blue
// 66 and alpha 99.
std::vector<uint8_t> png(int w, int h, uint32_t rgba) {
  std::vector<uint8_t> px((size_t)w * h * 4);
  for (size_t i = 0; i < px.size(); i += 4)
    for (int c = 0; c < 4; ++c) px[i + c] = (uint8_t)(rgba >> (24 - 8 * c));
  int len = 0;
  unsigned char* out = stbi_write_png_to_mem(px.data(), w * 4, w, h, 4, &len);
  std::vector<uint8_t> bytes(out, out + len);
  // The encoder's buffer comes from malloc, so it is freed here after the copy.
  std::free(out);
  return bytes;
}

std::vector<uint8_t> webp(int w, int h) {
  std::vector<uint8_t> px((size_t)w * h * 4, 0x80);
  uint8_t* out = nullptr;
  const size_t n = WebPEncodeLosslessRGBA(px.data(), w, h, w * 4, &out);
  std::vector<uint8_t> bytes(out, out + n);
  WebPFree(out);
  return bytes;
}

std::vector<uint8_t> png_header_only(uint32_t w, uint32_t h) {
  std::vector<uint8_t> b = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  const auto be32 = [&](uint32_t v) {
    for (int i = 3; i >= 0; --i) b.push_back((uint8_t)(v >> (8 * i)));
  };
  const auto chunk = [&](const char* type, const std::vector<uint8_t>& data) {
    be32((uint32_t)data.size());
    // Remembers where the type starts, because the CRC covers type and data but not the length
    // before them.
    const size_t at = b.size();
    b.insert(b.end(), type, type + 4);
    b.insert(b.end(), data.begin(), data.end());
    be32((uint32_t)crc32(0, b.data() + at, (uInt)(4 + data.size())));
  };
  std::vector<uint8_t> ihdr;
  for (uint32_t v : {w, h})
    for (int i = 3; i >= 0; --i) ihdr.push_back((uint8_t)(v >> (8 * i)));
  ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});
  chunk("IHDR", ihdr);
  // A zlib header and one empty stored block not marked as final, so no pixel ever follows.
  chunk("IDAT", {0x78, 0x01, 0x00, 0x00, 0x00, 0xFF, 0xFF});
  chunk("IEND", {});
  return b;
}

std::vector<std::pair<std::string, std::vector<uint8_t>>> png_chunk_claims() {
  std::vector<std::pair<std::string, std::vector<uint8_t>>> out;
  // The order of the files is whatever the file system gives.
  for (const auto& e : std::filesystem::directory_iterator(CORVAEL_PNG_CLAIMS_DIR)) {
    const std::string name = e.path().filename().string();
    if (name.rfind("repro-", 0) != 0) continue;
    std::ifstream f(e.path(), std::ios::binary);
    out.emplace_back(name, std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {}));
  }
  return out;
}

void put(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), (std::streamsize)bytes.size());
}

}  // namespace hdtest
