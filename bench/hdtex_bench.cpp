// Host cost of the HD-texture paths that run per draw and per image: content hashing of VRAM
// rectangles (MB/s), upload-tracker draw lookups with 2,000 live uploads (lookups/s), and PNG
// decoding through the image front (MB/s of decoded RGBA), and texture dumps written as PNG files
// (MB/s of RGBA).
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "hdtex/hashes_pack.h"
#include "hdtex/hd_hash.h"
#include "hdtex/texture_image.h"
#include "hdtex/yaml_pack.h"

extern "C" unsigned char* stbi_write_png_to_mem(const unsigned char* pixels, int stride_bytes, int x, int y, int n,
                                                int* out_len);

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main() {
  std::vector<uint16_t> vram(kHdVramHalfwords);
  uint32_t seed = 1;
  for (uint16_t& v : vram) v = (uint16_t)((seed = seed * 1103515245u + 12345u) >> 16);

  // Hashing: 256 x 256 rectangles at rotating positions.
  {
    uint64_t sink = 0, bytes = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 2000; ++i) {
      sink ^= hd_hash_rect(vram.data(), vram.size(), (uint16_t)((i * 64) % 768), (uint16_t)((i * 32) % 256), 256, 256);
      bytes += 256 * 256 * 2;
    }
    const double s = seconds_since(t0);
    std::printf("hd_hash_rect 256x256: %.0f MB/s (%llx)\n", bytes / s / 1e6, (unsigned long long)(sink & 0xF));
  }

  // Tracker: 2,000 live 16 x 16 uploads in a pack that has an entry for each, then draws that
  // sample one upload each.
  {
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / "corvael-hdtex-bench";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    HashesPack* pack = nullptr;
    std::vector<uint32_t> hashes;
    for (uint32_t i = 0; i < 2000; ++i) {
      std::vector<uint16_t> px(16 * 16, (uint16_t)(i + 1));
      hashes.push_back(hd_crc32_halfwords(px.data(), px.size()));
      char name[32];
      std::snprintf(name, sizeof name, "%X-0.png", hashes.back());
      std::ofstream((dir / name).string()).put('x');
    }
    char err[128];
    if (!hd_load_hashes_pack(dir.c_str(), &pack, err, sizeof err)) {
      std::fprintf(stderr, "hdtex_bench: %s\n", err);
      return 1;
    }
    for (uint32_t i = 0; i < 2000; ++i) {
      std::vector<uint16_t> px(16 * 16, (uint16_t)(i + 1));
      const uint32_t x = (i % 64) * 16, y = (i / 64) * 16;
      hd_tracker_record_upload(&pack->tracker, x, y, 16, 16, px.data(), px.size(), nullptr);
    }
    const int kLookups = 200000;
    int found = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (int n = 0; n < kLookups; ++n) {
      const uint32_t i = (uint32_t)(n * 7919) % 2000;
      const uint32_t x = (i % 64) * 16, y = (i / 64) * 16;
      TextureDrawKey k{(uint16_t)(x & ~63u), (uint16_t)(y & 256), 2, (uint8_t)(x & 63), (uint8_t)((x & 63) + 15),
                       (uint8_t)(y & 255), (uint8_t)((y & 255) + 15), 0, 0, vram.data(), vram.size()};
      found += hd_tracker_lookup_draw(pack, &k, nullptr) == 1;
    }
    const double s = seconds_since(t0);
    std::printf("tracker lookups, 2000 live uploads: %.0f lookups/s (%d of %d matched)\n", kLookups / s, found,
                kLookups);
    hd_destroy_hashes_pack(pack);
    std::filesystem::remove_all(dir);
  }

  // PNG decode: a 512 x 512 picture of noise.
  {
    std::vector<uint8_t> px(512 * 512 * 4);
    for (uint8_t& b : px) b = (uint8_t)((seed = seed * 1103515245u + 12345u) >> 24);
    int len = 0;
    unsigned char* png = stbi_write_png_to_mem(px.data(), 512 * 4, 512, 512, 4, &len);
    Image img;
    std::string msg;
    const int kRuns = 40;
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kRuns; ++i) decode_texture_image(png, (size_t)len, 64ull << 20, &img, &msg);
    const double s = seconds_since(t0);
    std::free(png);
    std::printf("PNG decode 512x512: %.0f MB/s of RGBA (%d-byte file)\n", kRuns * px.size() / s / 1e6, len);
  }

  // Dumps: 256 x 256 pictures written as files (temporary file, link, removal) by the worker's
  // writer, one after another.
  {
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / "corvael-hdtex-dump-bench";
    std::filesystem::remove_all(dir);
    Image img;
    img.width = img.height = 256;
    img.rgba.resize(256 * 256 * 4);
    for (uint8_t& b : img.rgba) b = (uint8_t)((seed = seed * 1103515245u + 12345u) >> 24);
    const int kRuns = 200;
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kRuns; ++i) {
      const std::string error = hd_write_dump_file((dir / ("dump" + std::to_string(i) + ".png")).string(), img);
      if (!error.empty()) {
        std::fprintf(stderr, "hdtex_bench: %s\n", error.c_str());
        return 1;
      }
    }
    const double s = seconds_since(t0);
    std::printf("texture dumps 256x256: %.0f MB/s of RGBA (%.0f files/s)\n", kRuns * img.rgba.size() / s / 1e6,
                kRuns / s);
    std::filesystem::remove_all(dir);
  }
  return 0;
}
