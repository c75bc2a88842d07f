// The PNG writer of the debug server: file layout, stored blocks, checksums, and the pixels read
// back through zlib.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <vector>

#include "core/hash.h"
#include "debug/png_writer.h"
#include "support/test_support.h"

namespace {

// Writes RGB images through png_write_rgb into a temporary file, then reads the bytes back and
// checks them. write_png does the shared work: it walks the chunks, checks their CRCs, and hands
// the IDAT data and the IEND CRC to the tests. One test compares a single pixel's stream byte by
// byte, the other works around the stored-block size limit and inflates the result to compare
// rows. PNG integers are big-endian, hence be32.
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

struct Png {
  std::vector<uint8_t> bytes;
  std::vector<uint8_t> zlib;  // the IDAT data
  uint32_t iend_crc = 0;
};

Png write_png(const std::vector<uint8_t>& rgb, uint32_t w, uint32_t h) {
  corvael_test::TempDir dir;
  const std::string path = dir.file("x.png");
  FILE* f = std::fopen(path.c_str(), "wb");
  EXPECT_TRUE(png_write_rgb(f, rgb.data(), w, h));
  std::fclose(f);
  Png png;
  corvael_test::read_file(path, png.bytes);
  const std::vector<uint8_t>& b = png.bytes;
  size_t at = 8;
  while (at + 12 <= b.size()) {
    const uint32_t len = be32(&b[at]);
    const std::string type(reinterpret_cast<const char*>(&b[at + 4]), 4);
    // The CRC covers the type and the data but not the length field, and crc32_update leaves the
    // final inversion to its caller.
    EXPECT_EQ(be32(&b[at + 8 + len]), ~crc32_update(0xFFFFFFFFu, &b[at + 4], len + 4)) << type;
    if (type == "IDAT") png.zlib.assign(b.begin() + long(at) + 8, b.begin() + long(at) + 8 + len);
    if (type == "IEND") png.iend_crc = be32(&b[at + 8 + len]);
    at += 12 + len;
  }
  EXPECT_EQ(at, b.size());
  return png;
}

TEST(DebugPng, OnePixel) {
  const Png png = write_png({0x10, 0x20, 0x30}, 1, 1);
  const uint8_t sig[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  ASSERT_GE(png.bytes.size(), 33u);
  EXPECT_TRUE(std::equal(sig, sig + 8, png.bytes.begin()));
  EXPECT_EQ(be32(&png.bytes[16]), 1u);  // width
  EXPECT_EQ(png.bytes[24], 8);          // bit depth
  EXPECT_EQ(png.bytes[25], 2);          // RGB
  // 2 bytes of zlib header, 5 of block header, 4 of raw data (filter byte and one pixel) and 4 of
  // Adler-32; the comparison below stops before the checksum.
  ASSERT_EQ(png.zlib.size(), 15u);
  const std::vector<uint8_t> want = {0x78, 0x01, 0x01, 0x04, 0x00, 0xFB, 0xFF, 0x00, 0x10, 0x20, 0x30};
  EXPECT_TRUE(std::equal(want.begin(), want.end(), png.zlib.begin()));
  EXPECT_EQ(png.iend_crc, 0xAE426082u);
}

TEST(DebugPng, StoredBlocksSplitAt65535AndInflateBack) {
  // Raw size is (3w + 1) * h: 1456x15 gives exactly 65535 and one block, 21845x1 gives 65536 and
  // two, 300x300 gives 270300 and five.
  struct Case {
    uint32_t w, h;
    int blocks;
  } cases[] = {{1456, 15, 1}, {21845, 1, 2}, {300, 300, 5}};
  for (const Case& c : cases) {
    std::vector<uint8_t> rgb(size_t(c.w) * c.h * 3);
    for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = uint8_t(i * 7 + i / 13);
    const Png png = write_png(rgb, c.w, c.h);
    const size_t n = (size_t(c.w) * 3 + 1) * c.h;
    EXPECT_EQ(png.zlib.size(), n + 5 * size_t(c.blocks) + 6) << c.w << "x" << c.h;
    // The first block is final exactly when it is the only one.
    EXPECT_EQ(png.zlib[2], c.blocks == 1 ? 1 : 0);
    std::vector<uint8_t> raw(n);
    uLongf out = uLongf(n);
    // uncompress also verifies the Adler-32, which OnePixel leaves out.
    ASSERT_EQ(uncompress(raw.data(), &out, png.zlib.data(), uLong(png.zlib.size())), Z_OK);
    ASSERT_EQ(out, n);
    for (uint32_t y = 0; y < c.h; ++y) {
      ASSERT_EQ(raw[y * (c.w * 3 + 1)], 0);
      ASSERT_TRUE(std::equal(rgb.begin() + long(y) * c.w * 3, rgb.begin() + long(y + 1) * c.w * 3,
                             raw.begin() + long(y) * (c.w * 3 + 1) + 1));
    }
  }
}

}  // namespace
