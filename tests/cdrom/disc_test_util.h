#pragma once
// Shared bits of the disc image tests: fixture paths and small hand-made images.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace disc_test {

// Folders compiled in by tests/cdrom/CMakeLists.txt.
inline std::string fixture(const std::string& rel) { return std::string(CDROM_TEST_FIXTURE_DIR "/") + rel; }
inline std::string data(const std::string& name) { return std::string(CDROM_TEST_DATA_DIR "/") + name; }

// A raw 2352-byte sector with sync, BCD header and `mode`; user bytes filled with `fill`
// at byte 16 (mode 1) or 24 (mode 2).
inline std::vector<uint8_t> raw_sector(uint32_t lba, uint8_t mode, uint8_t fill) {
  std::vector<uint8_t> s(2352, 0);
  std::memset(&s[1], 0xFF, 10);
  auto bcd = [](uint32_t v) { return (uint8_t)(((v / 10) << 4) | (v % 10)); };
  uint32_t abs = lba + 150;
  s[12] = bcd(abs / 4500);
  s[13] = bcd(abs / 75 % 60);
  s[14] = bcd(abs % 75);
  s[15] = mode;
  std::memset(&s[mode == 1 ? 16 : 24], fill, 2048);
  return s;
}

// n raw sectors; sector i is filled with (first_fill + i).
inline std::vector<uint8_t> raw_file(uint32_t n, uint8_t mode, uint8_t first_fill) {
  std::vector<uint8_t> out;
  for (uint32_t i = 0; i < n; i++) {
    std::vector<uint8_t> s = raw_sector(i, mode, (uint8_t)(first_fill + i));
    out.insert(out.end(), s.begin(), s.end());
  }
  return out;
}

inline std::vector<uint8_t> file_bytes(const std::string& path) {
  std::vector<uint8_t> out;
  corvael_test::read_file(path, out);
  return out;
}

}  // namespace disc_test
