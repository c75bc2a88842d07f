#pragma once
// Replacement images: the strict check of a file's signature and size, and its decoding into
// RGBA. Encoded files are limited to 64 MiB, decoded images to 8192 pixels a side and to the
// caller's RGBA budget (at most 64 MiB), all checked from the header before anything is
// allocated.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

constexpr uint64_t kHdMaxEncodedBytes = 64ull << 20;
constexpr uint32_t kHdMaxImageSide = 8192;

// RGBA8, rows top to bottom, no padding.
struct Image {
  std::vector<uint8_t> rgba;
  uint32_t width = 0;
  uint32_t height = 0;
};

struct TextureImageInfo {
  uint32_t width;
  uint32_t height;
  uint32_t format;  // 0 PNG, 1 JPEG, 2 WebP
};

// A reference to decoded pixels handed to a reader; the owner keeps them alive after the cache
// that produced them has let them go.
struct ImageLease {
  const uint8_t* pixels = nullptr;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t stride = 0;  // bytes per row, width x 4
  std::shared_ptr<const void> owner;
};

int probe_texture_image(const uint8_t* bytes, size_t size, uint64_t budget, TextureImageInfo* info,
                        std::string* message);
int decode_texture_image(const uint8_t* bytes, size_t size, uint64_t budget, Image* image, std::string* message);

// Reads a whole file of 1 byte to 64 MiB; false for anything else.
bool hd_read_image_file(const std::string& path, std::vector<uint8_t>* out);
// False, with a line naming the file, when the bytes read from `path` are a PNG with a chunk
// longer than the bytes left (the decoder would reserve that length before failing); else true.
bool hd_png_chunks_fit(const std::string& path, const std::vector<uint8_t>& data);
// Header dimensions of anything the general-purpose decoder reads (no signature check).
bool hd_image_header(const uint8_t* bytes, size_t size, int* width, int* height);
// A pack's replacement file whose header claims a picture no decode takes (more than 8192 pixels
// a side, or more than 64 MiB of RGBA): the reason naming the claimed size, e.g. "the PNG claims
// 100000x100000 pixels (at most 8192 a side and 64 MiB of RGBA)". Empty when the claim fits or
// the header is no PNG or WebP one (the decode then judges). Reads the first bytes only, so a
// pack load can ask it of every file.
std::string hd_oversized_image_claim(const std::string& path);
// Decodes anything the general-purpose decoder reads into RGBA, after checking its header
// against 8192 pixels a side and the RGBA budget (so that a small file cannot claim a huge
// picture).
bool hd_decode_any_rgba(const uint8_t* bytes, size_t size, uint64_t budget, std::vector<uint8_t>* rgba, int* width,
                        int* height);
