#pragma once
// Little-endian cursors over device state blobs. The writer stops (left becomes 0) instead of
// running past the buffer; callers check left or size the buffer from the blob's size function.
#include <cstdint>
#include <cstring>
#include <type_traits>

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

// Field walks: a device writes one template `walk(C& c, Record& r)` that names every saved field
// in order with its width (u8, u16, i32, u32, u64, put = the field's own size, bytes, halves), and
// runs it with one of these cursors to size, write or read its blob. Values are little-endian;
// narrower fields keep their low bytes, i32 is sign-extended on reading. has(end) tells a walk of
// an older, shorter layout whether the blob reaches past `end` (always true when sizing or
// writing).
namespace blob_walk {

struct Counter {
  uint32_t n = 0;
  template <class T>
  constexpr void u8(T&) { n += 1; }
  template <class T>
  constexpr void u16(T&) { n += 2; }
  template <class T>
  constexpr void i32(T&) { n += 4; }
  template <class T>
  constexpr void u32(T&) { n += 4; }
  template <class T>
  constexpr void u64(T&) { n += 8; }
  template <class T>
  constexpr void put(T&) { n += sizeof(T); }
  constexpr void bytes(uint8_t*, uint32_t k) { n += k; }
  constexpr void halves(uint16_t*, uint32_t k) { n += 2 * k; }
  constexpr bool has(uint32_t) const { return true; }
};

struct Writer {
  uint8_t* p;
  uint32_t n = 0;
  void raw(uint64_t v, uint32_t k) {
    for (uint32_t i = 0; i < k; ++i) p[n + i] = uint8_t(v >> (8 * i));
    n += k;
  }
  template <class T>
  void u8(T& v) { raw(static_cast<uint64_t>(v), 1); }
  template <class T>
  void u16(T& v) { raw(static_cast<uint64_t>(v), 2); }
  template <class T>
  void i32(T& v) { raw(static_cast<uint64_t>(v), 4); }
  template <class T>
  void u32(T& v) { raw(static_cast<uint64_t>(v), 4); }
  template <class T>
  void u64(T& v) { raw(static_cast<uint64_t>(v), 8); }
  template <class T>
  void put(T& v) { raw(static_cast<uint64_t>(std::make_unsigned_t<T>(v)), sizeof(T)); }
  void bytes(uint8_t* v, uint32_t k) {
    if (k) std::memcpy(p + n, v, k);
    n += k;
  }
  void halves(uint16_t* v, uint32_t k) {
    for (uint32_t i = 0; i < k; ++i) put(v[i]);
  }
  bool has(uint32_t) const { return true; }
};

// Reads in order; the caller has checked that the blob covers what the walk reads.
struct Reader {
  const uint8_t* p;
  uint32_t length = 0xFFFFFFFFu;
  uint32_t n = 0;
  uint64_t raw(uint32_t k) {
    uint64_t v = 0;
    for (uint32_t i = 0; i < k; ++i) v |= uint64_t(p[n + i]) << (8 * i);
    n += k;
    return v;
  }
  template <class T>
  void u8(T& v) { v = static_cast<T>(raw(1)); }
  template <class T>
  void u16(T& v) { v = static_cast<T>(raw(2)); }
  template <class T>
  void i32(T& v) { v = static_cast<T>(int32_t(uint32_t(raw(4)))); }
  template <class T>
  void u32(T& v) { v = static_cast<T>(raw(4)); }
  template <class T>
  void u64(T& v) { v = static_cast<T>(raw(8)); }
  template <class T>
  void put(T& v) { v = T(std::make_unsigned_t<T>(raw(sizeof(T)))); }
  void bytes(uint8_t* v, uint32_t k) {
    if (k) std::memcpy(v, p + n, k);
    n += k;
  }
  void halves(uint16_t* v, uint32_t k) {
    for (uint32_t i = 0; i < k; ++i) put(v[i]);
  }
  bool has(uint32_t end) const { return length >= end; }
};

}  // namespace blob_walk
