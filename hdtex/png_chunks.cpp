/*
 * Walks a PNG chunk by chunk and names the first one that runs past the bytes there are, and loads
 * whole files under a size cap. The walk reads headers alone and never looks at chunk data or
 * checksum values. Both functions keep no state between calls.
 */
#include "hdtex/png_chunks.h"

#include <cstdio>
#include <cstring>
#include <new>

namespace {
constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// A chunk type of four letters as text; other bytes show as '?'.
std::string type_name(const uint8_t* p) {
  std::string t(4, '?');
  for (int i = 0; i < 4; ++i)
    if ((p[i] >= 'A' && p[i] <= 'Z') || (p[i] >= 'a' && p[i] <= 'z')) t[size_t(i)] = char(p[i]);
  return t;
}
}  // namespace

std::string png_chunk_fault(const uint8_t* bytes, size_t size) {
  if (!bytes || size < 8 || std::memcmp(bytes, kSignature, 8) != 0) return "";
  size_t at = 8;
  char text[160];
  for (;;) {
    const size_t left = size - at;
    if (left == 0) return "it ends without its IEND chunk";
    if (left < 8) {
      std::snprintf(text, sizeof text, "it ends inside a chunk header at byte %zu", at);
      return text;
    }
    // PNG stores lengths big-endian. At least 8 bytes are left here, so the header can be read and
    // `left - 8` below cannot wrap.
    const uint32_t length = be32(bytes + at);
    const std::string type = type_name(bytes + at + 4);
    const bool end = std::memcmp(bytes + at + 4, "IEND", 4) == 0;
    // The data, then (except after IEND, where decoders stop) its checksum.
    const size_t need = size_t(length) + (end ? 0 : 4);
    if (length > 0x7FFFFFFFu || need > left - 8) {
      std::snprintf(text, sizeof text, "its %s chunk claims %u bytes where %zu are left", type.c_str(), length,
                    left - 8);
      return text;
    }
    if (end) return "";
    // An IHDR of 13 bytes at offset 8 needs 13 + 4, so the next header is at 8 + 8 + 17 = 33. The
    // check above keeps `at` within `size`.
    at += 8 + need;
  }
}

bool read_image_file(const char* path, uint64_t limit, std::vector<uint8_t>* bytes) {
  bytes->clear();
  if (!path || !path[0]) return false;
  FILE* f = std::fopen(path, "rb");
  if (!f) return false;
  bool ok = false;
  if (std::fseek(f, 0, SEEK_END) == 0) {
    const long size = std::ftell(f);
    // The limit is tested before the buffer grows, so an oversized file costs no memory.
    if (size > 0 && uint64_t(size) <= limit && std::fseek(f, 0, SEEK_SET) == 0) {
      try {
        bytes->resize(size_t(size));
        ok = std::fread(bytes->data(), 1, bytes->size(), f) == bytes->size();
      } catch (const std::bad_alloc&) {
        ok = false;
      }
    }
  }
  std::fclose(f);
  if (!ok) bytes->clear();
  return ok;
}
