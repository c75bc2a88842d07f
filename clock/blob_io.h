#pragma once
// Little-endian cursors over device state blobs. The writer stops (left becomes 0) instead of
// running past the buffer; callers check left or size the buffer from the blob's size function.
#include <cstdint>
#include <cstring>

struct BlobWriter {
  uint8_t* p;
  uint64_t left;
  void put(uint64_t v, uint32_t n) {
    if (left < n) {
      left = 0;
      return;
    }
    for (uint32_t i = 0; i < n; ++i) p[i] = uint8_t(v >> (8 * i));
    p += n;
    left -= n;
  }
  void u8(uint8_t v) { put(v, 1); }
  void u32(uint32_t v) { put(v, 4); }
  void bytes(const void* src, uint32_t n) {
    if (left < n) {
      left = 0;
      return;
    }
    if (n) std::memcpy(p, src, n);
    p += n;
    left -= n;
  }
};

inline uint32_t blob_rd32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint64_t blob_rd64(const uint8_t* p) { return blob_rd32(p) | uint64_t(blob_rd32(p + 4)) << 32; }

// Reads fields in order; the caller has checked the blob's length first.
struct BlobReader {
  const uint8_t* p;
  uint8_t u8() { return *p++; }
  uint32_t u32() {
    uint32_t v = blob_rd32(p);
    p += 4;
    return v;
  }
};
