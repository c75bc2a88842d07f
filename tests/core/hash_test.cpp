/*
 * Checks CRC-32 and SHA-256 in two ways: one-shot results against known values, and the same data
 * fed in pieces against the one-shot result. Digests are compared as lowercase hex, so a failure
 * prints in readable form.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/hash.h"

namespace {

// Writes the high half of each byte first: 0xAB becomes "ab".
std::string hex(const uint8_t* d, size_t n) {
  static const char* k = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) { s += k[d[i] >> 4]; s += k[d[i] & 15]; }
  return s;
}

std::string sha_hex(const std::string& in) {
  uint8_t out[32];
  sha256_digest(in.data(), in.size(), out);
  return hex(out, 32);
}

TEST(Crc32, CheckValues) {
  EXPECT_EQ(crc32_buffer("", 0), 0u);
  EXPECT_EQ(crc32_buffer("123456789", 9), 0xCBF43926u);
  EXPECT_EQ(crc32_buffer("The quick brown fox jumps over the lazy dog", 43), 0x414FA339u);
}

TEST(Crc32, AnySplitChainsToTheSameValue) {
  std::vector<uint8_t> data(1000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = (uint8_t)(i * 131 + 7);
  uint32_t whole = crc32_buffer(data.data(), data.size());
  for (size_t a : {0, 1, 7, 8, 9, 63, 500}) {
    for (size_t b : {a, a + 3, a + 17, size_t(999)}) {
      if (b < a || b > data.size()) continue;
      // The caller supplies the all-ones start value and the final inversion; between pieces the
      // raw register is passed on. With a = 0 or b = a a piece is empty and must leave the
      // register unchanged.
      uint32_t c = crc32_update(0xFFFFFFFFu, data.data(), a);
      c = crc32_update(c, data.data() + a, b - a);
      c = crc32_update(c, data.data() + b, data.size() - b);
      EXPECT_EQ(~c, whole) << a << "/" << b;
    }
  }
}

TEST(Sha256, Fips180Vectors) {
  EXPECT_EQ(sha_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  // One million 'a'.
  EXPECT_EQ(sha_hex(std::string(1000000, 'a')),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

// Padding adds one marker byte and an eight-byte length: 55 + 9 = 64 just fills a block, while 56
// + 9 = 65 does not fit.
TEST(Sha256, PaddingBoundaries) {
  // 55 bytes fit the length in the last block; 56 bytes need a second padding block.
  EXPECT_EQ(sha_hex(std::string(55, 'a')),
            "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318");
  EXPECT_EQ(sha_hex(std::string(56, 'a')),
            "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a");
  // A full block of message leaves all of the padding to a block of its own.
  EXPECT_EQ(sha_hex(std::string(64, 'a')),
            "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb");
}

TEST(Sha256, PiecewiseUpdatesMatchOneShot) {
  std::vector<uint8_t> data(4096);
  for (size_t i = 0; i < data.size(); ++i) data[i] = (uint8_t)(i ^ (i >> 3));
  uint8_t want[32];
  sha256_digest(data.data(), data.size(), want);
  // Sizes around the 64-byte block leave the context's buffer partly filled at changing positions.
  // With 65 the last piece is a single byte, as 63 * 65 = 4095.
  for (size_t piece : {1, 63, 64, 65}) {
    Sha256Context ctx;
    sha256_init(&ctx);
    for (size_t off = 0; off < data.size(); off += piece)
      sha256_update(&ctx, data.data() + off, std::min(piece, data.size() - off));
    uint8_t got[32];
    sha256_final(&ctx, got);
    EXPECT_EQ(hex(got, 32), hex(want, 32)) << "piece " << piece;
  }
}

}  // namespace
