/*
 * Turns a list of entries into the bytes of a ZIP archive held in a string. Entries are collected
 * first; building then writes each local header with its data, gathers the matching central
 * directory records in a second string, and appends those and the end record. Fields left unset
 * get their true values, and a set field is written as given without being checked, so one archive
 * can contradict itself in just one place.
 */
#pragma once
// Builds ZIP archives byte by byte for the install tests, with every field the reader looks at
// open to tampering.
#include <zlib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/hash.h"

namespace mods_test {

struct ZipItem {
  std::string name{};
  std::string data{};
  uint16_t method = 8;  // 0 stored, 8 deflated
  uint16_t flags = 0;
  std::optional<uint32_t> crc{};           // the true CRC-32 when unset
  std::optional<uint32_t> uncompressed{};  // the true size when unset
  std::optional<std::string> payload{};    // the stored bytes as written (after deflate)
};

// Window bits of -15 make zlib emit bare deflate data without its own header and checksum, which
// is the form a ZIP entry holds.
inline std::string raw_deflate(const std::string& data, int level = 6) {
  z_stream z{};
  deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  // The output is sized from zlib's upper bound, so the single deflate call with Z_FINISH can
  // complete; the string is then cut to the bytes produced.
  std::string out(deflateBound(&z, data.size()) + 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

class ZipBuilder {
 public:
  ZipBuilder& add(ZipItem item) {
    items_.push_back(std::move(item));
    return *this;
  }
  ZipBuilder& add(const std::string& name, const std::string& data, uint16_t method = 8) {
    return add(ZipItem{name, data, method});
  }
  std::string comment;
  std::optional<uint16_t> entry_count;  // the true count when unset

  std::string build() const {
    std::string out, central;
    for (const ZipItem& it : items_) {
      const uint32_t crc = it.crc.value_or(crc32_buffer(it.data.data(), it.data.size()));
      // Only method 8 compresses. Any other number writes the data as it is under that method, and
      // a given payload is used unchanged. The compressed size always follows the bytes really
      // written.
      const std::string payload = it.payload.value_or(it.method == 8 ? raw_deflate(it.data) : it.data);
      const uint32_t usize = it.uncompressed.value_or(static_cast<uint32_t>(it.data.size()));
      // Taken before the local header is appended, because the central record must point at that
      // header's first byte.
      const uint32_t local = static_cast<uint32_t>(out.size());
      put32(out, 0x04034B50);
      put16(out, 20), put16(out, it.flags), put16(out, it.method), put16(out, 0), put16(out, 0);
      put32(out, crc), put32(out, static_cast<uint32_t>(payload.size())), put32(out, usize);
      put16(out, static_cast<uint16_t>(it.name.size())), put16(out, 0);
      out += it.name + payload;
      put32(central, 0x02014B50);
      put16(central, 20), put16(central, 20), put16(central, it.flags), put16(central, it.method);
      put16(central, 0), put16(central, 0);
      put32(central, crc), put32(central, static_cast<uint32_t>(payload.size())), put32(central, usize);
      put16(central, static_cast<uint16_t>(it.name.size())), put16(central, 0), put16(central, 0);
      put16(central, 0), put16(central, 0), put32(central, 0), put32(central, local);
      central += it.name;
    }
    const uint32_t offset = static_cast<uint32_t>(out.size());
    out += central;
    put32(out, 0x06054B50);
    put16(out, 0), put16(out, 0);
    const uint16_t count = entry_count.value_or(static_cast<uint16_t>(items_.size()));
    put16(out, count), put16(out, count);
    put32(out, static_cast<uint32_t>(central.size())), put32(out, offset);
    put16(out, static_cast<uint16_t>(comment.size()));
    return out + comment;
  }

  // ZIP numbers are little-endian: 0x1234 is written as 34 12, and 0x04034B50 as 50 4B 03 04.
  static void put16(std::string& s, uint16_t v) {
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>(v >> 8);
  }
  static void put32(std::string& s, uint32_t v) {
    put16(s, static_cast<uint16_t>(v));
    put16(s, static_cast<uint16_t>(v >> 16));
  }

 private:
  std::vector<ZipItem> items_;
};

}  // namespace mods_test
