// MDEC monochrome output from guest code (tests/guest/mdec_mono.c) against a decoder written
// from the hardware reference's pseudo-code in its own (natural) layout: run-length decode with
// the reference's quantisation and 11-bit saturation, two IDCT passes with the 13-bit table and
// (sum + 0FFFh) / 2000h, the 9-bit clip to signed 8 bits; 4-bit output as the upper nibbles, two
// pixels a byte. Also the status word at each step of the decode.
#include <gtest/gtest.h>

#include <algorithm>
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

// rl_decode_block and real_idct_core, then the 9-bit clip to signed 8 bits that both y_to_mono
// and yuv_to_rgb's inputs go through.
void decode_signed(const uint16_t* data, const uint8_t qt[64], size_t* src, int32_t out[64]) {
  int zagzig[64];
  for (int i = 0; i < 64; ++i) zagzig[kZigzag[i]] = i;
  int32_t blk[64] = {};
  uint32_t n = data[(*src)++];
  while (n == 0xFE00) n = data[(*src)++];
  const int32_t q_scale = (n >> 10) & 0x3F;
  int k = 0;
  int32_t val = signed10(n) * qt[k];
  for (;;) {
    if (q_scale == 0) val = signed10(n) * 2;
    val = minmax(val, -0x400, 0x3FF);
    if (q_scale > 0) blk[zagzig[k]] = val;
    else blk[k] = val;
    n = data[(*src)++];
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
    out[i] = minmax(y, -128, 127);
  }
}

// y_to_mono, unsigned: the 64 8-bit pixels.
void decode_block(const uint8_t qt[64], size_t* src, uint8_t out[64]) {
  int32_t v[64];
  decode_signed(kData, qt, src, v);
  for (int i = 0; i < 64; ++i) out[i] = uint8_t(v[i] ^ 0x80);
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
  // Status: reset 80040000h; tables done FFFFh; 7 words expected, counting down; the first word
  // holds the whole first block, which is decoded at once: its pixels wait (bit 31 clear) while
  // parameters still come (bit 30 clear); last word in and output waiting (bit 30, busy 29, 8-bit
  // depth 25-26, block 4); drained (bit 31).
  const uint32_t status[8] = {0x80040000, 0x8004FFFF, 0xA2040006, 0x22040005,
                              0x6204FFFF, 0x6204FFFF, 0x8204FFFF, 0x8004FFFF};
  for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(guest_mailbox(72 + i), status[i]) << "status step " << i;
}

// tests/guest/mdec_colour.c's macroblock and tables.
const uint16_t kColourData[] = {0x0800 | 0x3E0, 30,  0xFE00, 0x0800 | 48, 0x0400 | 0x3E8, 0xFE00,
                                0x0400 | 0x3A0, 0xFE00, 0x0800 | 20, 25, 0x0400 | 0x3F0, 0xFE00,
                                0x0C00 | 60, 0x1000 | 12, 0xFE00, 0x0400 | 110, 0x3F6, 14, 0xFE00,
                                0xFE00};

uint8_t rgb_component(int32_t y, int32_t term) {
  int32_t v = (y + term) & 0x1FF;
  if (v >= 0x100) v -= 0x200;
  return uint8_t(minmax(v, -128, 127) + 128);
}

// The colour macroblock as the reference decodes it: Cr, Cb, then Y1..Y4 converted with the
// upper-left, upper-right, lower-left and lower-right quarters of Cr and Cb; out is the 16x16
// picture (R, G, B per pixel).
void decode_macroblock(uint8_t out[16][16][3]) {
  uint8_t lq[64], cq[64];
  for (int i = 0; i < 64; ++i) {
    lq[i] = uint8_t(2 + (i % 7) * 3);
    cq[i] = uint8_t(3 + (i % 5) * 4);
  }
  size_t src = 0;
  int32_t cr[64], cb[64], y[64];
  decode_signed(kColourData, cq, &src, cr);
  decode_signed(kColourData, cq, &src, cb);
  for (int b = 0; b < 4; ++b) {
    decode_signed(kColourData, lq, &src, y);
    const int xx = 8 * (b & 1), yy = 8 * (b >> 1);
    for (int py = 0; py < 8; ++py)
      for (int px = 0; px < 8; ++px) {
        const int m = (px + xx) / 2 + (py + yy) / 2 * 8;
        const int32_t r = (cr[m] * 359 + 128) >> 8;
        const int32_t g = (((cb[m] * -88) & ~31) + ((cr[m] * -183) & ~7) + 128) >> 8;
        const int32_t bl = (cb[m] * 454 + 128) >> 8;
        const int32_t v = y[px + py * 8];
        uint8_t* o = out[py + yy][px + xx];
        o[0] = rgb_component(v, r);
        o[1] = rgb_component(v, g);
        o[2] = rgb_component(v, bl);
      }
  }
}

// The data port sends Y1's 8x8 pixels, then Y2's, Y3's and Y4's, each row by row; DMA1 puts the
// 16x16 picture into RAM. At 15 bits each component is rounded to 5 bits, bit 15 from the
// command. The status word names the block being sent (bits 16-18: 0-3 for Y1-Y4).
TEST(MdecGuest, ColourBlockOrderAtTwentyFourAndFifteenBitsByPortAndDma) {
  CpuContext ctx{};
  GuestRun run;
  std::string error;
  ASSERT_TRUE(guest_run_exe_with_gpu(&ctx, "mdec_colour.exe", &run, &error)) << error;
  EXPECT_EQ(ctx.gpr[2], 0x600Du);
  ASSERT_EQ(guest_mailbox(516) * 2, std::size(kColourData));
  uint8_t pic[16][16][3];
  decode_macroblock(pic);
  auto block_pixel = [&](int b, int i) -> const uint8_t* {
    return pic[8 * (b >> 1) + i / 8][8 * (b & 1) + i % 8];
  };
  for (int b = 0; b < 4; ++b)
    for (int i = 0; i < 64; ++i) {
      const uint8_t* p = block_pixel(b, i);
      for (int c = 0; c < 3; ++c)
        ASSERT_EQ(mailbox_byte(192 * b + 3 * i + c), p[c]) << "24-bit port, Y" << b + 1 << " pixel " << i;
      auto c5 = [](int u) { return std::min(31, (u + 4) >> 3); };
      const uint32_t px = c5(p[0]) | c5(p[1]) << 5 | c5(p[2]) << 10 | 0x8000;
      const uint32_t at = 4 * 192 + 128 * b + 2 * i;
      ASSERT_EQ(mailbox_byte(at) | mailbox_byte(at + 1) << 8, px) << "15-bit port, Y" << b + 1 << " pixel " << i;
    }
  for (int r = 0; r < 16; ++r)
    for (int x = 0; x < 16; ++x)
      for (int c = 0; c < 3; ++c)
        ASSERT_EQ(mailbox_byte(4 * 320 + 48 * r + 3 * x + c), pic[r][x][c]) << "DMA1 row " << r << " x " << x;
  for (uint32_t b = 0; b < 4; ++b)
    EXPECT_EQ(guest_mailbox(512 + b), 0x6400FFFFu | b << 16) << "status before Y" << b + 1;
  // Fed word by word: bits 16-18 show 4 while the Cr block comes in and 1 once the next block
  // has begun (as consoles show them), the output FIFO stays empty until Y4 is in, and the last
  // word leaves the macroblock waiting (Y1 first).
  const struct {
    uint32_t block;  // after this many parameter words
  } received[] = {{4}, {1}, {1}, {1}, {1}, {1}, {1}, {1}, {1}};
  for (uint32_t i = 0; i < std::size(received); ++i)
    EXPECT_EQ(guest_mailbox(517 + i), 0xA4000000u | received[i].block << 16 | (8 - i))
        << "status after parameter word " << i + 1;
  EXPECT_EQ(guest_mailbox(517 + 9), 0x6400FFFFu) << "status after the last parameter word";
  // The blocks differ, so a wrong order cannot pass by chance.
  EXPECT_NE(pic[0][0][0], pic[15][15][0]);
}

// tests/guest/mdec_fifo.c: a decode fed word by word with nothing read. The decoder takes the
// first block (its pixels wait to be read) and the second (which waits for room); the words after
// them wait in the 32-word input FIFO, whose full state shows in bit 30 (Data-In Fifo Full) with
// the data-in request (bit 28) clear. Reading a block lets the decoder take one more word. Fed by
// DMA channel 0, the channel stops at the full FIFO and ends once the pixels are read.
TEST(MdecGuest, InputFifoFillsBehindUnreadOutputAndHoldsDmaBack) {
  CpuContext ctx{};
  GuestRun run;
  std::string error;
  ASSERT_TRUE(guest_run_exe_with_gpu(&ctx, "mdec_fifo.exe", &run, &error)) << error;
  EXPECT_EQ(ctx.gpr[2], 0x600Du);
  // Status bits: 31 output empty, 30 FIFO full or last word in, 29 busy, 28 data-in request,
  // 25-26 8-bit depth, 16-18 block 4 (monochrome), 0-15 words still to come minus 1.
  constexpr uint32_t kWaiting = 0x32040000, kFull = 0x62040000;
  EXPECT_EQ(guest_mailbox(0), 0xB2040023u) << "after the command word";
  for (uint32_t w = 1; w <= 34; ++w) {
    const uint32_t want = (w < 34 ? kWaiting : kFull) | (35 - w);
    EXPECT_EQ(guest_mailbox(w), want) << "after parameter word " << w << " (FIFO "
                                      << (w < 2 ? 0 : w - 2) << " words)";
  }
  const struct {
    uint32_t slot, status;
    const char* what;
  } steps[] = {
      {35, kWaiting | 1, "first block read: one word taken"},
      {36, kFull | 0, "word 35 fills it again"},
      {37, kWaiting | 0, "second block read"},
      {38, 0x6204FFFF, "last word in"},
      {39, 0x9204FFFF, "everything read"},
      {82, kFull | 1, "DMA waiting"},
      {85, 0x9204FFFF, "DMA done, everything read"},
  };
  for (const auto& s : steps) EXPECT_EQ(guest_mailbox(s.slot), s.status) << s.what;
  EXPECT_EQ(guest_mailbox(83) - guest_mailbox(80), 2u * 4) << "DMA stopped 2 words short of the end";
  EXPECT_EQ(guest_mailbox(81), 0x01000201u) << "channel still busy while the FIFO is full";
  EXPECT_EQ(guest_mailbox(84), 0x00000201u);
  // Nothing was lost: every block's flat grey, DC 8(k+1)-200 through the first row of the scale
  // table, twice (13-bit entries, (sum + 0FFFh) / 2000h a pass).
  for (uint32_t k = 0; k < 36; ++k) {
    int32_t v = int32_t(8 * (k + 1)) - 200;
    for (int pass = 0; pass < 2; ++pass) v = (v * (0x5A82 >> 3) + 0xFFF) >> 13;
    const uint32_t p = uint32_t(minmax(v, -128, 127) ^ 0x80) & 0xFF;
    const uint32_t word = p * 0x01010101u;
    EXPECT_EQ(guest_mailbox(40 + k), word) << "port block " << k;
    EXPECT_EQ(guest_mailbox(86 + k), word) << "DMA block " << k;
  }
}

// tests/guest/mdec_block.c: the current-block field while a colour macroblock of full 32-word
// blocks is fed a word at a time with nothing read: the console shows 4 for the first 32 words
// (its Cr block) and 1 for the 80 after them (Cb, Y1 and half of Y2).
TEST(MdecGuest, CurrentBlockWhileAColourMacroblockComesIn) {
  CpuContext ctx{};
  GuestRun run;
  std::string error;
  ASSERT_TRUE(guest_run_exe_with_gpu(&ctx, "mdec_block.exe", &run, &error)) << error;
  EXPECT_EQ(ctx.gpr[2], 0x600Du);
  EXPECT_EQ(guest_mailbox(0), 4u) << "after the command word";
  for (uint32_t w = 1; w <= 112; ++w)
    EXPECT_EQ(guest_mailbox(w), w <= 32 ? 4u : 1u) << "after parameter word " << w;
  EXPECT_EQ(guest_mailbox(113), 0x80040000u) << "after the reset";
}

}  // namespace
