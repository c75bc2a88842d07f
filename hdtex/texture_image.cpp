/*
 * Turns encoded PNG, JPEG and WebP bytes into RGBA8 pixels. The probe and the strict decode share
 * one header check, so a picture is refused on its claimed size before memory for its pixels is
 * reserved. The decode then takes the WebP or the stb_image path by the format found, and fills
 * the caller's image only on success. Beside these stand looser helpers: one decodes whatever
 * stb_image reads, and one looks at the first 64 bytes of a file to report an oversized claim. The
 * code here keeps no state between calls.
 */
#include "hdtex/texture_image.h"

#include "hdtex/png_chunks.h"

#include <stb_image.h>
#include <webp/decode.h>

#include <cstdio>
#include <cstring>
#include <new>

namespace {

constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

// Returns 0 so that a caller can set the reason and fail in one statement; a null message just
// drops the text.
int refuse(std::string* message, const char* text) {
  if (message) *message = text;
  return 0;
}

// The caller can lower the 64 MiB ceiling but not raise it: a budget of 256 MiB still gives 64
// MiB.
uint64_t rgba_limit(uint64_t budget) { return budget < kHdMaxEncodedBytes ? budget : kHdMaxEncodedBytes; }

// Steps shared by the probe and the decode: size, signature, header, dimensions, budget.
int check(const uint8_t* bytes, size_t size, uint64_t budget, TextureImageInfo* info, std::string* message) {
  *info = TextureImageInfo{};
  if (!bytes || size == 0) return refuse(message, "texture image is empty");
  // This limit also keeps the later casts of size to int lossless, since 64 MiB is far below the
  // int maximum.
  if (size > kHdMaxEncodedBytes) return refuse(message, "texture image exceeds 64 MiB encoded limit");
  int w = 0, h = 0, comp = 0;
  uint32_t format;
  if (size >= 8 && !std::memcmp(bytes, kPngSignature, 8)) {
    if (!stbi_info_from_memory(bytes, (int)size, &w, &h, &comp))
      return refuse(message, "malformed PNG texture image header");
    format = 0;
  } else if (size >= 2 && bytes[0] == 0xFF && bytes[1] == 0xD8) {
    if (!stbi_info_from_memory(bytes, (int)size, &w, &h, &comp))
      return refuse(message, "malformed JPEG texture image header");
    format = 1;
  } else if (size >= 12 && !std::memcmp(bytes, "RIFF", 4) && !std::memcmp(bytes + 8, "WEBP", 4)) {
    WebPBitstreamFeatures f;
    if (WebPGetFeatures(bytes, size, &f) != VP8_STATUS_OK) return refuse(message, "malformed WebP texture image header");
    if (f.has_animation) return refuse(message, "animated WebP texture images are unsupported");
    w = f.width;
    h = f.height;
    format = 2;
  } else {
    return refuse(message, "texture image must be PNG, JPEG, or WebP");
  }
  if (w < 1 || h < 1 || (uint32_t)w > kHdMaxImageSide || (uint32_t)h > kHdMaxImageSide)
    return refuse(message, "texture image dimensions exceed 8192 pixels per side");
  // The product is taken in 64 bits. 4096x4096 needs exactly 64 MiB and passes under a full
  // budget, while 8192x8192 keeps to the side limit but needs 256 MiB and is refused here.
  if ((uint64_t)w * (uint64_t)h * 4 > rgba_limit(budget))
    return refuse(message, "texture image exceeds decoded RGBA budget (maximum 64 MiB)");
  *info = TextureImageInfo{(uint32_t)w, (uint32_t)h, format};
  return 1;
}

}  // namespace

int probe_texture_image(const uint8_t* bytes, size_t size, uint64_t budget, TextureImageInfo* info,
                        std::string* message) {
  if (message) message->clear();
  TextureImageInfo local;
  // check() writes through its info pointer without testing it, so a null one is replaced by a
  // local.
  TextureImageInfo* out = info ? info : &local;
  return check(bytes, size, budget, out, message);
}

int decode_texture_image(const uint8_t* bytes, size_t size, uint64_t budget, Image* image, std::string* message) {
  if (message) message->clear();
  if (!image) return refuse(message, "texture image allocation failed");
  *image = Image{};
  TextureImageInfo info;
  if (!check(bytes, size, budget, &info, message)) return 0;
  const size_t n = (size_t)info.width * info.height * 4;
  try {
    if (info.format == 2) {
      std::vector<uint8_t> px(n, 0);
      // The row stride is width x 4 and the buffer holds exactly n bytes. On failure px is dropped
      // and the image stays empty, as the pixels are moved in only afterwards.
      if (!WebPDecodeRGBAInto(bytes, size, px.data(), px.size(), (int)info.width * 4))
        return refuse(message, "malformed WebP texture image payload");
      image->rgba = std::move(px);
    } else {
      int w = 0, h = 0, comp = 0;
      // A chunk longer than the file would have the decoder reserve its length first.
      if (info.format == 0 && !png_chunk_fault(bytes, size).empty())
        return refuse(message, "malformed PNG/JPEG texture image payload");
      stbi_uc* px = stbi_load_from_memory(bytes, (int)size, &w, &h, &comp, 4);
      if (!px) return refuse(message, "malformed PNG/JPEG texture image payload");
      // n comes from the header check, so with a picture of another size the copy below would take
      // the wrong number of bytes.
      if ((uint32_t)w != info.width || (uint32_t)h != info.height) {
        stbi_image_free(px);
        return refuse(message, "texture dimensions changed during decode");
      }
      // No C++ object owns px, so it has to be freed before the exception goes on to the outer
      // handler, which empties the image and reports the failed allocation.
      try {
        image->rgba.assign(px, px + n);
      } catch (...) {
        stbi_image_free(px);
        throw;
      }
      stbi_image_free(px);
    }
  } catch (const std::bad_alloc&) {
    *image = Image{};
    return refuse(message, "texture image allocation failed");
  }
  image->width = info.width;
  image->height = info.height;
  return 1;
}

bool hd_read_image_file(const std::string& path, std::vector<uint8_t>* out) {
  return read_image_file(path.c_str(), kHdMaxEncodedBytes, out);
}

bool hd_png_chunks_fit(const std::string& path, const std::vector<uint8_t>& data) {
  const std::string fault = png_chunk_fault(data.data(), data.size());
  if (fault.empty()) return true;
  std::fprintf(stderr, "corvael: texture pack: %s refused: %s\n", path.c_str(), fault.c_str());
  return false;
}

bool hd_image_header(const uint8_t* bytes, size_t size, int* width, int* height) {
  int comp = 0;
  if (!bytes || size == 0 || size > kHdMaxEncodedBytes) return false;
  return stbi_info_from_memory(bytes, (int)size, width, height, &comp) != 0;
}

std::string hd_oversized_image_claim(const std::string& path) {
  uint8_t head[64];
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return "";
  const size_t n = std::fread(head, 1, sizeof head, f);
  std::fclose(f);
  int w = 0, h = 0;
  const char* kind = nullptr;
  // Reads four bytes, highest first, without a bounds check; the largest offset used is 20, which
  // the n >= 24 test covers.
  const auto be32 = [&](size_t at) {
    return (uint32_t)head[at] << 24 | (uint32_t)head[at + 1] << 16 | (uint32_t)head[at + 2] << 8 | head[at + 3];
  };
  if (n >= 24 && !std::memcmp(head, kPngSignature, 8)) {
    // The IHDR chunk comes first; read directly (the general decoder refuses to describe a
    // picture this large at all).
    if (std::memcmp(head + 12, "IHDR", 4) != 0 || be32(16) > 0x7FFFFFFF || be32(20) > 0x7FFFFFFF) return "";
    w = (int)be32(16);
    h = (int)be32(20);
    kind = "PNG";
  } else if (n >= 30 && !std::memcmp(head, "RIFF", 4) && !std::memcmp(head + 8, "WEBP", 4)) {
    // At most 64 bytes are at hand, so a header that cannot be understood from them gives an empty
    // answer.
    WebPBitstreamFeatures features;
    if (WebPGetFeatures(head, n, &features) != VP8_STATUS_OK) return "";
    w = features.width;
    h = features.height;
    kind = "WebP";
  } else {
    return "";
  }
  if (w >= 1 && h >= 1 && (uint32_t)w <= kHdMaxImageSide && (uint32_t)h <= kHdMaxImageSide &&
      (uint64_t)w * (uint64_t)h * 4 <= kHdMaxEncodedBytes)
    return "";
  char text[160];
  std::snprintf(text, sizeof text, "the %s claims %dx%d pixels (at most %u a side and 64 MiB of RGBA)", kind, w, h,
                kHdMaxImageSide);
  return text;
}

// Unlike in the strict decode, the budget counts as given, with no 64 MiB cap on the RGBA size:
// 8192x8192 passes with a budget of 256 MiB. Width and height are written only on success, and a
// failure leaves rgba empty.
bool hd_decode_any_rgba(const uint8_t* bytes, size_t size, uint64_t budget, std::vector<uint8_t>* rgba, int* width,
                        int* height) {
  rgba->clear();
  int w = 0, h = 0;
  if (!hd_image_header(bytes, size, &w, &h)) return false;
  if (w < 1 || h < 1 || (uint32_t)w > kHdMaxImageSide || (uint32_t)h > kHdMaxImageSide) return false;
  if ((uint64_t)w * (uint64_t)h * 4 > budget) return false;
  if (!png_chunk_fault(bytes, size).empty()) return false;
  int dw = 0, dh = 0, comp = 0;
  stbi_uc* px = stbi_load_from_memory(bytes, (int)size, &dw, &dh, &comp, 4);
  if (!px) return false;
  bool ok = dw == w && dh == h;
  if (ok) {
    try {
      rgba->assign(px, px + (size_t)w * h * 4);
    } catch (const std::bad_alloc&) {
      ok = false;
    }
  }
  stbi_image_free(px);
  if (!ok) return false;
  *width = w;
  *height = h;
  return true;
}
