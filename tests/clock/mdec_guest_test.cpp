// MDEC monochrome output from guest code (tests/guest/mdec_mono.c) against a decoder written
// from the hardware reference's pseudo-code in its own (natural) layout: run-length decode with
// the reference's quantisation and 11-bit saturation, two IDCT passes with the 13-bit table and
// (sum + 0FFFh) / 2000h, the 9-bit clip to signed 8 bits; 4-bit output as the upper nibbles, two
// pixels a byte. Also the status word at each step of the decode.
#include <gtest/gtest.h>

#include <string>

#include "core/cpu_context.h"
#include "core/guest_runner.h"
#include "support/test_support.h"

namespace {

const uint16_t kScale[64] = {
    0x5A82, 0x5A82, 0x5A82, 0x5A82, 0x5A82, 0x5A82, 0x5A82, 0x5A82, 0x7D8A, 0x6A6D, 0x471C,
    0x18F8, 0xE707, 0xB8E3, 0x9592, 0x8275, 0x7641, 0x30FB, 0xCF04, 0x89BE, 0x89BE, 0xCF04,
    0x30FB, 0x7641, 0x6A6D, 0xE707, 0x8275, 0xB8E3, 0x471C, 0x7D8A, 0x18F8, 0x9592, 0x5A82,
    0xA57D, 0xA57D, 0x5A82, 0x5A82, 0xA57D, 0xA57D, 0x5A82, 0x471C, 0x8275, 0x18F8, 0x6A6D,
    0x9592, 0xE707, 0x7D8A, 0xB8E3, 0x30FB, 0x89BE, 0x7641, 0xCF04, 0xCF04, 0x7641, 0x89BE,
    0x30FB, 0x18F8, 0xB8E3, 0x6A6D, 0x8275, 0x7D8A, 0x9592, 0x471C, 0xE707};
const uint16_t kData[] = {0x0400 | 93, 0xFE00,
                          0x0800 | 0x3C5, 40, 0x0400 | 0x3E3, 0x0C00 | 17, 0x3F9, 0x1400 | 9, 0xFE00,
                          0x1C00 | 0x390, 0x3F1, 0x0800 | 23, 5, 0xFE00};
// The reference's zigzag table: zigzag[x + 8y] is the stream position of row y, column x.
const int kZigzag[64] = {0,  1,  5,  6,  14, 15, 27, 28, 2,  4,  7,  13, 16, 26, 29, 42,
                         3,  8,  12, 17, 25, 30, 41, 43, 9,  11, 18, 24, 31, 40, 44, 53,
                         10, 19, 23, 32, 39, 45, 52, 54, 20, 22, 33, 38, 46, 51, 55, 60,
                         21, 34, 37, 47, 50, 56, 59, 61, 35, 36, 48, 49, 57, 58, 62, 63};

int32_t signed10(uint32_t n) { return int32_t((n & 0x3FF) ^ 0x200) - 0x200; }
int32_t minmax(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : v > hi ? hi : v; }

// rl_decode_block, real_idct_core and y_to_mono; returns the 64 unsigned 8-bit pixels.
void decode_block(const uint8_t qt[64], size_t* src, uint8_t out[64]) {
  int zagzig[64];
  for (int i = 0; i < 64; ++i) zagzig[kZigzag[i]] = i;
  int32_t blk[64] = {};
  uint32_t n = kData[(*src)++];
  while (n == 0xFE00) n = kData[(*src)++];
  const int32_t q_scale = (n >> 10) & 0x3F;
  int k = 0;
  int32_t val = signed10(n) * qt[k];
  for (;;) {
    if (q_scale == 0) val = signed10(n) * 2;
    val = minmax(val, -0x400, 0x3FF);
    if (q_scale > 0) blk[zagzig[k]] = val;
    else blk[k] = val;
    n = kData[(*src)++];
    k += int((n >> 10) & 0x3F) + 1;
    if (k > 63) break;
    val = (signed10(n) * qt[k] * q_scale + 4) >> 3;
  }
  int32_t tmp[64];
  int32_t* s = blk;
  int32_t* d = tmp;
  for (int pass = 0; pass < 2; ++pass) {
    for (int x = 0; x < 8; ++x)
      for (int y = 0; y < 8; ++y) {
        int32_t sum = 0;
        for (int z = 0; z < 8; ++z) sum += s[y + z * 8] * (int16_t(kScale[x + z * 8]) >> 3);
        d[x + y * 8] = (sum + 0xFFF) >> 13;
      }
    std::swap(s, d);
  }
  for (int i = 0; i < 64; ++i) {
    int32_t y = s[i] & 0x1FF;
    if (y >= 0x100) y -= 0x200;
    out[i] = uint8_t(minmax(y, -128, 127) ^ 0x80);
  }
}

uint8_t mailbox_byte(uint32_t i) { return uint8_t(guest_mailbox(i / 4) >> (8 * (i % 4))); }

TEST(MdecGuest, MonochromeEightAndFourBitAndStatusSteps) {
  CpuContext ctx{};
  GuestRun run;
  std::string error;
  ASSERT_TRUE(guest_run_exe_with_gpu(&ctx, "mdec_mono.exe", &run, &error)) << error;
  EXPECT_EQ(ctx.gpr[2], 0x600Du);
  ASSERT_EQ(guest_mailbox(80) * 2, std::size(kData));
  uint8_t qt[64];
  for (int i = 0; i < 64; ++i) qt[i] = uint8_t(2 + (i % 7) * 3);
  size_t src = 0;
  for (int b = 0; b < 3; ++b) {
    uint8_t want[64];
    decode_block(qt, &src, want);
    for (int i = 0; i < 64; ++i) EXPECT_EQ(mailbox_byte(64 * b + i), want[i]) << "8-bit block " << b << " " << i;
    for (int i = 0; i < 32; ++i)
      EXPECT_EQ(mailbox_byte(192 + 32 * b + i), (want[2 * i] >> 4) | (want[2 * i + 1] & 0xF0))
          << "4-bit block " << b << " " << i;
  }
  // Status: reset 80040000h; tables done FFFFh; 7 words expected, counting down; last word in and
  // output waiting (bit 30, busy 29, 8-bit depth 25-26, block 4); drained (bit 31).
  const uint32_t status[8] = {0x80040000, 0x8004FFFF, 0xA2040006, 0xA2040005,
                              0x6204FFFF, 0x6204FFFF, 0x8204FFFF, 0x8004FFFF};
  for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(guest_mailbox(72 + i), status[i]) << "status step " << i;
}

}  // namespace
