// MDEC: register interface and status, block decoding against a reference written from the
// arithmetic rules, colour conversion, DMA pacing and the state blob.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "clock/dma.h"
#include "clock/mdec.h"
#include "clock_fixture.h"
#include "core/bus.h"

int mdec_unpack_block(int16_t out[64], const uint8_t q[64], uint32_t* pos, uint32_t count);

namespace {

constexpr uint32_t kData = 0x1F801820, kCtrl = 0x1F801824;

uint32_t status() { return mdec_read_register(kCtrl); }
void put(uint32_t w) { mdec_write_register(kData, w); }

class MdecTest : public ClockTest {
 protected:
  void SetUp() override {
    ClockTest::SetUp();
    mdec_init();
  }
};

// Power-on and reset leave 80040000h; MDEC(0) and (4)-(7) show their bits 0-15 and take no
// parameters; a table command counts to FFFFh.
TEST_F(MdecTest, StatusAfterInitAndReset) {
  EXPECT_EQ(status(), 0x80040000u);
  put(0x60000000);
  put(0);
  mdec_write_register(kCtrl, 0x80000000u);
  EXPECT_EQ(status(), 0x80040000u);
  put(0x1E001234);
  EXPECT_EQ(status(), 0x87841234u);
  put(0x80000007);
  EXPECT_EQ(status(), 0x80040007u);
  put(0x40000000);
  for (int i = 0; i < 16; ++i) put(0x01010101);
  EXPECT_EQ(status(), 0x8004FFFFu);
}

TEST_F(MdecTest, ScaleTableCommandCountsDown) {
  put(0x60000000);
  EXPECT_EQ(status() & 0xFFFF, 31u);
  for (int i = 0; i < 31; ++i) put(0x00080008);  // every entry 8 -> stored 1
  EXPECT_EQ(status() & 0xFFFF, 0u);
  EXPECT_TRUE(g_mdec.busy);
  put(0x00100008);
  EXPECT_FALSE(g_mdec.busy);
  EXPECT_EQ(g_mdec.scale_table[0], 1);
  EXPECT_EQ(g_mdec.scale_table[8 * 7 + 7], 2);  // halfword 63 (16) lands transposed
}

TEST_F(MdecTest, QuantTableCommands) {
  put(0x40000001);
  for (uint32_t i = 0; i < 32; ++i) put(0x04030201u + 0x04040404u * i);
  EXPECT_EQ(g_mdec.luma_quant[0], 1);
  EXPECT_EQ(g_mdec.luma_quant[63], 64);
  EXPECT_EQ(g_mdec.chroma_quant[0], 65);
  put(0x40000000);
  for (uint32_t i = 0; i < 16; ++i) put(0x09090909);
  EXPECT_EQ(g_mdec.chroma_quant[5], 9);
  EXPECT_FALSE(g_mdec.busy);
}

TEST_F(MdecTest, EmptyDecodeAndUnderflow) {
  put(0x30000000);
  EXPECT_FALSE(g_mdec.busy);
  EXPECT_FALSE(mdec_has_output());
  EXPECT_EQ(mdec_read_register(kData), 0u);
  EXPECT_EQ(g_mdec.dma_read_underflows, 1u);
}

// Stored blocks are transposed: the value at row r, column c of the console's block sits at index
// 8c + r. Scaled blocks place their values in zigzag order; scale 0 takes every value (the DC one
// too) times 2 without the table and in stream order.
TEST_F(MdecTest, CoefficientUnpacking) {
  uint8_t q[64];
  std::memset(q, 8, 64);
  put(0x60000000);  // makes the queue (at least 256 halfwords), then back to idle
  mdec_write_register(kCtrl, 0x80000000u);
  struct Stored { int index, value; };
  struct Case {
    const char* what;
    std::vector<uint16_t> in;
    std::vector<Stored> expect;
  };
  const Case cases[] = {
      // DC 1 x 8 (no scale); AC at zigzag position 2 (row 0, column 1): (1 x 8 x 1 + 4) / 8.
      {"scale 1", {0x0401, 0x0401, 0xFE00}, {{0, 8}, {1, 1}}},
      // Positions 2 and 3 are row 0, columns 2 and 3; values x 2.
      {"scale 0", {0x0001, 0x0401, 0x0002, 0xFE00}, {{0, 2}, {16, 2}, {24, 4}}},
      // Negative AC rounds down, (-3 x 8 x 3 + 4) / 8 = -9 (-8.5); values saturate to 11 bits.
      {"negative", {0x0E00, 0x03FD, 0xFE00}, {{0, -0x400}, {8, -9}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::memcpy(g_mdec.input, c.in.data(), c.in.size() * 2);
    int16_t out[64];
    uint32_t p = 0;
    mdec_unpack_block(out, q, &p, uint32_t(c.in.size()));
    EXPECT_EQ(p, c.in.size());
    int16_t want[64] = {};
    for (const Stored& e : c.expect) want[e.index] = int16_t(e.value);
    for (int i = 0; i < 64; ++i) EXPECT_EQ(out[i], want[i]) << "index " << i;
  }
  // A run past position 63 ends the block and consumes the halfword.
  uint16_t in2[] = {0x0000, 0xFC01, 0x0001};
  std::memcpy(g_mdec.input, in2, sizeof in2);
  uint32_t p = 0;
  int16_t out[64];
  mdec_unpack_block(out, q, &p, 3);
  EXPECT_EQ(p, 2u);
}

TEST_F(MdecTest, ColourOverflowWrapsBeforeClamp) {
  g_mdec.output_depth = 2;
  g_mdec.output_signed = 0;
  uint8_t px[3];
  mdec_yuv_to_rgb(px, 127, 127, 0);
  EXPECT_EQ(px[0], 0);  // 305 wraps to -207 in 9 bits, clamps to -128
}

TEST_F(MdecTest, ZeroScaleGivesMidGrey) {
  // After init the scale table is all zero: every block decodes to 0.
  for (int sgn = 0; sgn < 2; ++sgn) {
    put(0x38000006u | (uint32_t(sgn) << 26));  // 15-bit: six DC-only blocks, each DC + end
    for (int i = 0; i < 6; ++i) put(0xFE000001);
    ASSERT_EQ(g_mdec.output_size, 512u);
    EXPECT_EQ(mdec_read_register(kData), sgn ? 0x00000000u : 0x42104210u);
    mdec_write_register(kCtrl, 0x80000000u);
  }
}

// ---- Reference decode written straight from the rules ----
struct Ref {
  int16_t t[64];
  uint8_t lq[64], cq[64];
};

int32_t s10(uint32_t h) { return (h & 0x200) ? int32_t(h & 0x3FF) - 1024 : int32_t(h & 0x3FF); }
int32_t c(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : v > hi ? hi : v; }
int32_t w9(int32_t v) {
  v &= 0x1FF;
  return v >= 256 ? v - 512 : v;
}

const int kZz[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                     12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                     35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                     58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

void ref_block(const Ref& r, const uint8_t* q, const std::vector<uint16_t>& in, size_t& p,
               int32_t out[64]) {
  int32_t coef[64] = {};
  uint32_t h = in[p++];
  while (h == 0xFE00 && p < in.size()) h = in[p++];
  int32_t v = s10(h);
  const int32_t s = h >> 10;
  coef[0] = c(s ? v * q[0] : v * 2, -0x400, 0x3FF);
  int k = 0;
  while (p < in.size() && k != 63) {
    h = in[p++];
    if (h == 0xFE00) break;
    k += (h >> 10) + 1;
    if (k > 63) break;
    const int32_t a = s10(h);
    const int32_t x = s ? (a * q[k] * s + 4) >> 3 : a * 2;
    const int zz = kZz[k];
    coef[8 * (zz % 8) + zz / 8] = c(x, -0x400, 0x3FF);
  }
  // Out = T * B^T * T^T with the two roundings (as matrix products).
  int32_t tmp[64];
  for (int k2 = 0; k2 < 8; ++k2)
    for (int rr = 0; rr < 8; ++rr) {
      int32_t sum = 0;
      for (int cc = 0; cc < 8; ++cc) sum += coef[8 * rr + cc] * r.t[8 * k2 + cc];
      tmp[8 * k2 + rr] = int16_t((sum + 0xFFF) >> 13);
    }
  for (int qq = 0; qq < 8; ++qq)
    for (int j = 0; j < 8; ++j) {
      int32_t sum = 0;
      for (int rr = 0; rr < 8; ++rr) sum += tmp[8 * qq + rr] * r.t[8 * j + rr];
      out[8 * qq + j] = c(w9((sum + 0xFFF) >> 13), -128, 127);
    }
}

TEST_F(MdecTest, MacroblockMatchesReference) {
  Ref r;
  // A scale table with varied entries, as the guest would load it (then transposed and >> 3).
  std::vector<int16_t> scale(64);
  for (int i = 0; i < 64; ++i) scale[i] = int16_t((i * 2654435761u >> 16) % 16000 - 8000);
  put(0x60000000);
  for (int i = 0; i < 64; i += 2) put(uint16_t(scale[i]) | uint32_t(uint16_t(scale[i + 1])) << 16);
  for (int i = 0; i < 64; ++i) r.t[8 * (i % 8) + i / 8] = int16_t(scale[i] >> 3);
  put(0x40000001);
  for (int i = 0; i < 128; i += 4) {
    uint32_t w = 0;
    for (int b = 0; b < 4; ++b) w |= uint32_t((i + b) % 64 + 1 + (i + b >= 64 ? 3 : 0)) << (8 * b);
    put(w);
  }
  for (int i = 0; i < 64; ++i) {
    r.lq[i] = uint8_t(i + 1);
    r.cq[i] = uint8_t(i + 4);
  }
  // Six blocks: DC with a scale, a few AC terms, end codes.
  std::vector<uint16_t> in;
  for (int b = 0; b < 6; ++b) {
    in.push_back(uint16_t((5 << 10) | ((b * 37 + 3) & 0x3FF)));
    in.push_back(uint16_t((0 << 10) | ((0x3F0 - b) & 0x3FF)));
    in.push_back(uint16_t((2 << 10) | (20 + b)));
    if (b != 2) in.push_back(uint16_t((7 << 10) | 0x200));
    in.push_back(0xFE00);
  }
  if (in.size() & 1) in.push_back(0xFE00);
  for (int depth : {2, 3}) {
    put((1u << 29) | (uint32_t(depth) << 27) | (1u << 25) | uint32_t(in.size() / 2));
    for (size_t i = 0; i < in.size(); i += 2) put(in[i] | uint32_t(in[i + 1]) << 16);
    ASSERT_EQ(g_mdec.output_size, depth == 2 ? 768u : 512u);
    EXPECT_EQ(g_mdec.decode_macroblocks, 1u);
    std::vector<uint8_t> got(g_mdec.output_size);
    for (size_t i = 0; i < got.size(); i += 4) {
      uint32_t w = mdec_read_output_word();  // DMA1's view: the 16x16 picture
      std::memcpy(&got[i], &w, 4);
    }
    // The trailing 0xFE00 pad is looked at once the macroblock has been read.
    EXPECT_EQ(g_mdec.decode_stop_reason, 3u);
    EXPECT_FALSE(g_mdec.busy);
    size_t p = 0;
    int32_t blk[6][64];
    for (int b = 0; b < 6; ++b) ref_block(r, b < 2 ? r.cq : r.lq, in, p, blk[b]);
    for (int i = 0; i < 16; ++i)
      for (int j = 0; j < 16; ++j) {
        const int32_t y = blk[2 + (i >= 8) * 2 + (j >= 8)][8 * (i % 8) + (j % 8)];
        const int m = 8 * (i / 2) + j / 2;
        const int32_t cr = blk[0][m], cb = blk[1][m];
        const int32_t rr = c(w9(y + ((cr * 359 + 128) >> 8)), -128, 127) + 128;
        const int32_t gg =
            c(w9(y + ((((cb * -88) & ~31) + ((cr * -183) & ~7) + 128) >> 8)), -128, 127) + 128;
        const int32_t bb = c(w9(y + ((cb * 454 + 128) >> 8)), -128, 127) + 128;
        if (depth == 2) {
          const size_t o = 3 * (16 * i + j);
          ASSERT_EQ(got[o], rr) << i << "," << j;
          ASSERT_EQ(got[o + 1], gg) << i << "," << j;
          ASSERT_EQ(got[o + 2], bb) << i << "," << j;
        } else {
          auto c5 = [](int32_t u) { return std::min(31, (u + 4) >> 3); };
          const uint32_t px = c5(rr) | c5(gg) << 5 | c5(bb) << 10 | 0x8000;
          ASSERT_EQ(got[2 * (16 * i + j)] | got[2 * (16 * i + j) + 1] << 8, int(px)) << i << "," << j;
        }
      }
  }
}

TEST_F(MdecTest, StopReasonsAndMonochrome) {
  // Colour input ending after the Cb block: nothing out, reason 4.
  put(0x30000002);
  put(0xFE000001);  // Cr: DC, end
  put(0xFE000001);  // Cb: DC, end; then the input ends
  EXPECT_EQ(g_mdec.output_size, 0u);
  EXPECT_EQ(g_mdec.decode_stop_reason, 4u);
  // One monochrome block: 64 bytes at 8-bit depth, 32 at 4-bit (two pixels a byte).
  for (uint32_t depth : {0u, 1u}) {
    put((1u << 29) | (depth << 27) | 1);
    put(0xFE000001);
    EXPECT_EQ(g_mdec.output_size, depth ? 64u : 32u) << depth;
    mdec_write_register(kCtrl, 0x80000000u);
  }
}

// A decode goes on as its output is read: FE00h padding after the last monochrome block gives no
// block of its own, and a command word written behind a decode whose blocks still wait sends
// those blocks out first (none is lost).
TEST_F(MdecTest, DecodeEndsAsItsOutputIsRead) {
  put(0x28000002);  // 8-bit, a block and a padding word
  put(0xFE000401);
  put(0xFE00FE00);
  EXPECT_TRUE(g_mdec.busy);
  EXPECT_EQ(g_mdec.output_size, 64u);
  for (int i = 0; i < 16; ++i) mdec_read_output_word();
  EXPECT_FALSE(g_mdec.busy);
  EXPECT_FALSE(mdec_has_output());

  put(0x28000003);
  for (int i = 0; i < 3; ++i) put(0xFE000401);
  EXPECT_EQ(g_mdec.output_size, 64u);  // the second block waits for room, the third in the FIFO
  EXPECT_EQ(status() & (1u << 30), 1u << 30);
  put(0x60000000);
  EXPECT_EQ(g_mdec.output_size, 3 * 64u);
  EXPECT_EQ(g_mdec.decode_macroblocks, 3u);
  EXPECT_EQ(status() & 0xFFFF, 31u);  // the scale table collects
}

TEST_F(MdecTest, FifteenBitStatusBusyUntil384Read) {
  put(0x38000006);
  for (int i = 0; i < 6; ++i) put(0xFE000001);
  ASSERT_EQ(g_mdec.output_size, 512u);
  for (int i = 0; i < 95; ++i) mdec_read_register(kData);
  EXPECT_TRUE(status() & (1u << 29));
  mdec_read_register(kData);  // 384 bytes read
  EXPECT_FALSE(status() & (1u << 29));
}

TEST_F(MdecTest, NarrowDataPortStoresDoNotConsumeOutput) {
  put(0x38000006);
  for (int i = 0; i < 6; ++i) put(0xFE000001);
  ASSERT_EQ(g_mdec.output_size, 512u);
  uint32_t pos = g_mdec.output_pos;
  bus_write8(kData + 1, 0);  // merged into 0, not into a popped output word
  bus_write16(kData + 2, 0);
  EXPECT_EQ(g_mdec.output_pos, pos);
}

TEST_F(MdecTest, SelfTestPasses) {
  char why[200] = "";
  EXPECT_EQ(mdec_self_test(why, sizeof why), 1) << why;
}

// ---- DMA pacing ----
TEST_F(MdecTest, DmaInputOneWordPerCycleOutputOnePer14) {
  bus_reset_all();
  dma_reset();
  dma_write_register32(0x1F8010F0, 0x000000088);
  // A 15-bit decode command and its 6 parameter words in RAM at 0x1000.
  const uint32_t words[7] = {0x38000006, 0xFE000001, 0xFE000001, 0xFE000001,
                             0xFE000001, 0xFE000001, 0xFE000001};
  std::memcpy(bus_ram_base() + 0x1000, words, sizeof words);
  dma_write_register32(0x1F801080, 0x1000);
  dma_write_register32(0x1F801084, 7);
  dma_write_register32(0x1F801088, 0x01000201);
  dma_step(6);
  EXPECT_FALSE(mdec_has_output());
  dma_step(1);
  EXPECT_TRUE(mdec_has_output());
  EXPECT_FALSE(dma_read_register(0x1F801088) & (1u << 24));
  EXPECT_EQ(g_mdec.dma_in_words, 7u);
  // Output: 128 words at 14 cycles each.
  dma_write_register32(0x1F801090, 0x2000);
  dma_write_register32(0x1F801094, 128);
  dma_write_register32(0x1F801098, 0x01000200);
  dma_step(13);
  EXPECT_EQ(g_mdec.output_pos, 0u);
  dma_step(1);
  EXPECT_EQ(g_mdec.output_pos, 4u);
  dma_step(14 * 127);
  EXPECT_FALSE(mdec_has_output());
  EXPECT_FALSE(dma_read_register(0x1F801098) & (1u << 24));
  uint32_t first;
  std::memcpy(&first, bus_ram_base() + 0x2000, 4);
  EXPECT_EQ(first, 0x42104210u);
}

// ---- State blob ----
TEST_F(MdecTest, BlobSizesAndRoundTrip) {
  EXPECT_EQ(mdec_state_size(), 340u);
  std::vector<uint8_t> idle(340);
  mdec_save_state(idle.data());
  EXPECT_EQ(idle[332], 0xFF);  // never used
  ASSERT_EQ(mdec_load_state(idle.data(), 340), 1);
  EXPECT_EQ(mdec_cycles_since_use(), -1);

  put(0x38000006);
  for (int i = 0; i < 6; ++i) put(0xFE000001);
  put(0x60000000);  // collecting: 10 halfwords queued
  for (int i = 0; i < 5; ++i) put(0x00010002u * uint32_t(i + 1));
  ASSERT_EQ(mdec_state_size(), 340u + 20 + 512);
  std::vector<uint8_t> a(mdec_state_size()), b;
  mdec_save_state(a.data());
  mdec_init();
  ASSERT_EQ(mdec_load_state(a.data(), uint32_t(a.size())), 1);
  b.resize(mdec_state_size());
  mdec_save_state(b.data());
  EXPECT_EQ(a, b);
  // The command that was collecting goes on after the load without running past the queue.
  for (int i = 0; i < 27; ++i) put(0);
  EXPECT_FALSE(g_mdec.busy);
}

void set32(std::vector<uint8_t>& v, size_t off, uint32_t x) { std::memcpy(&v[off], &x, 4); }

// A state saved while a long decode command collects its parameters: after loading into a decoder
// whose queue was never grown, the rest of the parameters must fit.
TEST_F(MdecTest, CollectingStateLoadsIntoFreshQueue) {
  put(0x38000200);  // 512 words = 1024 halfwords expected
  put(0xFE000001);
  std::vector<uint8_t> blob(mdec_state_size());
  mdec_save_state(blob.data());
  std::free(g_mdec.input);
  g_mdec.input = nullptr;
  g_mdec.input_capacity = 0;
  ASSERT_EQ(mdec_load_state(blob.data(), uint32_t(blob.size())), 1);
  EXPECT_GE(g_mdec.input_capacity, 1024u);
  for (int i = 0; i < 511; ++i) {
    put(0xFE000001);
    while (mdec_has_output()) mdec_read_output_word();
  }
  EXPECT_FALSE(g_mdec.busy);
  EXPECT_EQ(g_mdec.decode_input_end, 1024u);
}

// A state saved while the decoder waits for its output to be read, with the FIFO full behind
// it, goes on after a load as the decode it was taken from: the same status, the same pixels.
TEST_F(MdecTest, AStateSavedWithTheFifoFullGoesOnAlike) {
  auto feed = [] {
    put(0x28000028);  // 40 monochrome blocks at 8 bits
    for (uint32_t k = 0; k < 36; ++k) put(0xFE000400u | (k * 7 & 0x3FF));
  };
  auto finish = [] {
    std::vector<uint32_t> out;
    for (uint32_t k = 36; k < 40; ++k) {
      while (mdec_has_output()) out.push_back(mdec_read_output_word());
      put(0xFE000400u | (k * 7 & 0x3FF));
    }
    while (mdec_has_output()) out.push_back(mdec_read_output_word());
    out.push_back(status());
    return out;
  };
  feed();
  ASSERT_EQ(status() & (1u << 30), 1u << 30);
  std::vector<uint8_t> blob(mdec_state_size());
  mdec_save_state(blob.data());
  const std::vector<uint32_t> straight = finish();
  ASSERT_EQ(straight.size(), 40u * 16 + 1);
  mdec_init();
  ASSERT_EQ(mdec_load_state(blob.data(), uint32_t(blob.size())), 1);
  EXPECT_EQ(status() & (1u << 30), 1u << 30);
  EXPECT_EQ(finish(), straight);
}

TEST_F(MdecTest, CraftedBlobsAreRefused) {
  put(0x60000000);
  put(0x00010002);
  std::vector<uint8_t> good(mdec_state_size());
  mdec_save_state(good.data());
  const uint32_t len = uint32_t(good.size());
  struct Case { size_t off; uint32_t value; const char* what; };
  const Case cases[] = {
      {0, 3, "version"},
      {324, 100, "input count beyond the blob"},
      {324, 0x400001, "input count over the limit"},
      {328, 0x800001, "output size over the limit"},
      {48, 1, "read position past the output"},
      {8, 0x40000, "expected count beyond any command"},
      {8, 1, "more queued than expected"},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bad = good;
    set32(bad, c.off, c.value);
    EXPECT_EQ(mdec_state_validate(bad.data(), len), 0) << c.what;
    EXPECT_EQ(mdec_load_state(bad.data(), len), 0) << c.what;
  }
  std::vector<uint8_t> depth = good;
  depth[62] = 7;
  EXPECT_EQ(mdec_load_state(depth.data(), len), 0);
  EXPECT_EQ(mdec_load_state(good.data(), 339), 0);
  EXPECT_EQ(mdec_load_state(nullptr, len), 0);
  // Refusals left the collecting command alone.
  EXPECT_EQ(g_mdec.input_count, 2u);
  EXPECT_TRUE(g_mdec.busy);
}

TEST_F(MdecTest, CyclesSinceUseInBlob) {
  std::vector<uint8_t> v(340);
  mdec_save_state(v.data());
  g_sched.base = 5000;
  for (uint32_t version : {1u, 2u}) {
    set32(v, 0, version);
    set32(v, 332, 1000);
    set32(v, 336, 0);
    ASSERT_EQ(mdec_load_state(v.data(), 340), 1);
    EXPECT_EQ(mdec_cycles_since_use(), version == 1 ? -1 : 1000);
  }
}

}  // namespace
