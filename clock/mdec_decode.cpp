// MDEC block decoding: run-length blocks, dequantisation, the two-pass inverse transform and the
// colour conversion, with exact integer arithmetic (guest video must come out bit-identical),
// and the start-up self-test that cross-checks the fast paths against independent formulations.
#include <cstdio>
#include <cstring>

#include "clock/mdec.h"

bool mdec_ensure_output(uint32_t n);
int mdec_unpack_block(int16_t out[64], const uint8_t q[64], uint32_t* pos, uint32_t count);

namespace {

// Zigzag position -> stored index: the standard zigzag order with row and column exchanged.
constexpr uint8_t kZigzag[64] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

struct ZTable {
  uint8_t z[64];
  constexpr ZTable() : z() {
    for (int k = 0; k < 64; ++k) z[k] = uint8_t(8 * (kZigzag[k] % 8) + kZigzag[k] / 8);
  }
};
constexpr ZTable kZ;
static_assert(kZ.z[1] == 8 && kZ.z[2] == 1 && kZ.z[15] == 40 && kZ.z[62] == 55);

// Stream position -> stored index without the zigzag (scale 0): row and column exchanged only.
struct RawTable {
  uint8_t z[64];
  constexpr RawTable() : z() {
    for (int k = 0; k < 64; ++k) z[k] = uint8_t(8 * (k % 8) + k / 8);
  }
};
constexpr RawTable kRaw;
static_assert(kRaw.z[1] == 8 && kRaw.z[2] == 16 && kRaw.z[8] == 1 && kRaw.z[63] == 63);

inline int32_t sext10(uint32_t h) { return int32_t((h & 0x3FF) ^ 0x200) - 0x200; }
inline int32_t sext9(int32_t v) { return int32_t((uint32_t(v) & 0x1FF) ^ 0x100) - 0x100; }
inline int32_t clamp(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : v > hi ? hi : v; }
// Each transform pass sums products of 11-bit coefficients and the table's upper 13 bits and
// drops 13 fraction bits, rounding up only a fraction above one half: (sum + 0FFFh) / 2000h.
inline int32_t pass_round(uint32_t sum) { return int32_t(sum + 0xFFFu) >> 13; }
inline int32_t pass_round(int32_t sum) { return pass_round(uint32_t(sum)); }
// Colour component after conversion: 9-bit wrap, clamp, offset: 0-255.
inline int32_t to_unsigned(int32_t v) { return clamp(sext9(v), -128, 127) + 128; }

inline int32_t red_term(int32_t cr) { return (cr * 359 + 128) >> 8; }
inline int32_t green_term(int32_t cb, int32_t cr) {
  return (((cb * -88) & ~31) + ((cr * -183) & ~7) + 128) >> 8;
}
inline int32_t blue_term(int32_t cb) { return (cb * 454 + 128) >> 8; }

inline uint16_t pixel15(int32_t r, int32_t g, int32_t b) {
  auto c5 = [](int32_t u) { return uint32_t(u + 4) >> 3 > 31 ? 31u : uint32_t(u + 4) >> 3; };
  uint32_t p = c5(r) | c5(g) << 5 | c5(b) << 10;
  if (g_mdec.output_signed) p ^= 0x4210;
  if (g_mdec.output_bit15) p |= 0x8000;
  return uint16_t(p);
}

// Column-oriented transform used only by the self-test: every coefficient scales a whole column
// of the table into eight lanes.
void idct_by_columns(int16_t b[64]) {
  const int16_t* t = g_mdec.scale_table;
  int16_t tmp[64];
  for (int r = 0; r < 8; ++r) {
    int32_t lane[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    for (int c = 0; c < 8; ++c) {
      const int32_t coef = b[8 * r + c];
      for (int k = 0; k < 8; ++k) lane[k] += coef * t[8 * k + c];
    }
    for (int k = 0; k < 8; ++k) tmp[8 * k + r] = int16_t(pass_round(lane[k]));
  }
  for (int q = 0; q < 8; ++q) {
    int32_t lane[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    for (int r = 0; r < 8; ++r) {
      const int32_t v = tmp[8 * q + r];
      for (int j = 0; j < 8; ++j) lane[j] += v * t[8 * j + r];
    }
    for (int j = 0; j < 8; ++j) b[8 * q + j] = int16_t(clamp(sext9(pass_round(lane[j])), -128, 127));
  }
}

inline bool ac_all_zero(const int16_t b[64]) {
  for (int i = 1; i < 64; ++i)
    if (b[i]) return false;
  return true;
}

inline uint32_t lcg(uint32_t& s) { return s = s * 1664525u + 1013904223u; }

void convert_macroblock(const int16_t blocks[6][64], uint8_t* out) {
  const int16_t* cr = blocks[0];
  const int16_t* cb = blocks[1];
  if (g_mdec.output_depth == 2) {
    const uint32_t x = g_mdec.output_signed ? 0x80 : 0;
    for (int i = 0; i < 16; ++i) {
      const int16_t* yl = blocks[i < 8 ? 2 : 4] + 8 * (i % 8);
      const int16_t* yr = blocks[i < 8 ? 3 : 5] + 8 * (i % 8);
      const int m = 8 * (i >> 1);
      mdec_yuv_row_to_rgb24(yl, cb + m, cr + m, x, out + 48 * i);
      mdec_yuv_row_to_rgb24(yr, cb + m + 4, cr + m + 4, x, out + 48 * i + 24);
    }
    return;
  }
  for (int i = 0; i < 16; ++i) {
    for (int j = 0; j < 16; ++j) {
      const int16_t* yb = blocks[2 + (i >= 8 ? 2 : 0) + (j >= 8 ? 1 : 0)];
      const int32_t y = yb[8 * (i % 8) + (j % 8)];
      const int m = 8 * (i >> 1) + (j >> 1);
      const uint16_t p = pixel15(to_unsigned(y + red_term(cr[m])),
                                 to_unsigned(y + green_term(cb[m], cr[m])),
                                 to_unsigned(y + blue_term(cb[m])));
      out[2 * (16 * i + j)] = uint8_t(p);
      out[2 * (16 * i + j) + 1] = uint8_t(p >> 8);
    }
  }
}

}  // namespace

// Run-length decode and dequantisation of one block (no transform); the halfword position
// advances past what the block used.
int mdec_unpack_block(int16_t out[64], const uint8_t q[64], uint32_t* pos, uint32_t n) {
  const uint16_t* in = g_mdec.input;
  uint32_t p = *pos;
  std::memset(out, 0, 64 * sizeof(int16_t));
  if (p >= n) return 1;
  uint32_t h = in[p++];
  while (h == 0xFE00 && p < n) h = in[p++];
  const int32_t c = sext10(h);
  const uint32_t s = h >> 10;
  // Quantiser scale 0 is a mode of its own on the console: every value, the DC one included, is
  // taken times 2 without the table, and the values are stored in stream order, not zigzag.
  // Otherwise the DC value is taken times the table's first entry (without the scale) and each AC
  // value times its table entry and the scale, (v * q * scale + 4) / 8; every value saturates to
  // 11 bits.
  const bool raw = s == 0;
  out[0] = int16_t(clamp(raw ? c * 2 : c * q[0], -0x400, 0x3FF));
  uint32_t k = 0;
  while (p < n && k != 63) {
    h = in[p++];
    if (h == 0xFE00) break;
    k += (h >> 10) + 1;
    if (k > 63) break;
    const int32_t ac = sext10(h);
    const int32_t v = raw ? ac * 2 : (ac * int32_t(q[k] * s) + 4) >> 3;
    out[raw ? kRaw.z[k] : kZ.z[k]] = int16_t(clamp(v, -0x400, 0x3FF));
  }
  *pos = p;
  return 1;
}

int mdec_decode_block(int16_t out[64], const uint8_t q[64], uint32_t* pos, uint32_t n) {
  g_mdec.decode_blocks += 1;
  mdec_unpack_block(out, q, pos, n);
  if (ac_all_zero(out)) mdec_idct_vector(out);
  else mdec_idct_scalar(out);
  return 1;
}

void mdec_idct_scalar(int16_t b[64]) {
  const int16_t* t = g_mdec.scale_table;
  int16_t tmp[64];
  for (int r = 0; r < 8; ++r) {
    const int16_t* row = b + 8 * r;
    bool zero = true;
    for (int c = 0; c < 8; ++c) zero &= row[c] == 0;
    if (zero) {
      for (int k = 0; k < 8; ++k) tmp[8 * k + r] = 0;
      continue;
    }
    // Eight products of 16-bit values overflow 32 bits only with a scale table no game uploads
    // (a guest command or a state blob can); the sum then wraps as a 32-bit adder does.
    for (int k = 0; k < 8; ++k) {
      uint32_t s = 0;
      for (int c = 0; c < 8; ++c) s += uint32_t(row[c] * t[8 * k + c]);
      tmp[8 * k + r] = int16_t(pass_round(s));
    }
  }
  for (int q = 0; q < 8; ++q) {
    const int16_t* row = tmp + 8 * q;
    bool zero = true;
    for (int r = 0; r < 8; ++r) zero &= row[r] == 0;
    if (zero) {
      std::memset(b + 8 * q, 0, 8 * sizeof(int16_t));
      continue;
    }
    for (int j = 0; j < 8; ++j) {
      uint32_t s = 0;
      for (int r = 0; r < 8; ++r) s += uint32_t(row[r] * t[8 * j + r]);
      b[8 * q + j] = int16_t(clamp(sext9(pass_round(s)), -128, 127));
    }
  }
}

void mdec_idct_vector(int16_t b[64]) {
  const int16_t* t = g_mdec.scale_table;
  const int32_t d = b[0];
  int16_t col[8];
  for (int k = 0; k < 8; ++k) col[k] = int16_t(pass_round(d * t[8 * k]));
  for (int q = 0; q < 8; ++q)
    for (int j = 0; j < 8; ++j)
      b[8 * q + j] = int16_t(clamp(sext9(pass_round(col[q] * t[8 * j])), -128, 127));
}

uint8_t* mdec_yuv_to_rgb(uint8_t* out, int32_t y, int32_t cr, int32_t cb) {
  const int32_t r = to_unsigned(y + red_term(cr));
  const int32_t g = to_unsigned(y + green_term(cb, cr));
  const int32_t b = to_unsigned(y + blue_term(cb));
  if (g_mdec.output_depth == 3) {
    const uint16_t p = pixel15(r, g, b);
    out[0] = uint8_t(p);
    out[1] = uint8_t(p >> 8);
    return out + 2;
  }
  const uint32_t x = g_mdec.output_signed ? 0x80 : 0;
  out[0] = uint8_t(r ^ x);
  out[1] = uint8_t(g ^ x);
  out[2] = uint8_t(b ^ x);
  return out + 3;
}

// The chroma terms are computed once per pixel pair.
void mdec_yuv_row_to_rgb24(const int16_t y[8], const int16_t cb[4], const int16_t cr[4],
                           uint32_t xor_mask, uint8_t* out) {
  for (int k = 0; k < 4; ++k) {
    const int32_t rt = red_term(cr[k]), gt = green_term(cb[k], cr[k]), bt = blue_term(cb[k]);
    for (int e = 0; e < 2; ++e) {
      const int32_t yy = y[2 * k + e];
      uint8_t* o = out + 6 * k + 3 * e;
      o[0] = uint8_t(to_unsigned(yy + rt) ^ xor_mask);
      o[1] = uint8_t(to_unsigned(yy + gt) ^ xor_mask);
      o[2] = uint8_t(to_unsigned(yy + bt) ^ xor_mask);
    }
  }
}

namespace {

// One unit of output: a monochrome block, or a colour macroblock (Cr, Cb, Y1-Y4), decoded from
// halfword p; false (nothing written) when the input ends inside a colour macroblock.
bool decode_unit(uint32_t* p, uint32_t n) {
  MdecDecoder& m = g_mdec;
  if (m.output_depth < 2) {
    // Monochrome: 64 bytes a block at 8-bit depth; at 4-bit depth the upper nibbles of the same
    // values, two pixels a byte, the left one in the low nibble.
    int16_t blk[64];
    const uint32_t unit = m.output_depth == 0 ? 32 : 64;
    mdec_decode_block(blk, m.luma_quant, p, n);
    if (mdec_ensure_output(m.output_size + unit)) {
      uint8_t* o = m.output + m.output_size;
      uint8_t v[64];
      for (int i = 0; i < 64; ++i) v[i] = uint8_t(m.output_signed ? blk[i] : blk[i] ^ 0x80);
      if (unit == 64) std::memcpy(o, v, 64);
      else
        for (int i = 0; i < 32; ++i) o[i] = uint8_t((v[2 * i] >> 4) | (v[2 * i + 1] & 0xF0));
      m.output_size += unit;
    }
    m.decode_macroblocks += 1;
    return true;
  }
  const uint32_t unit = m.output_depth == 2 ? 768 : 512;
  int16_t blocks[6][64];
  for (int b = 0; b < 6; ++b) {
    mdec_decode_block(blocks[b], b < 2 ? m.chroma_quant : m.luma_quant, p, n);
    if (b < 5 && *p >= n) {
      m.decode_stop_reason = 3 + b;
      return false;
    }
  }
  if (mdec_ensure_output(m.output_size + unit)) {
    convert_macroblock(blocks, m.output + m.output_size);
    m.output_size += unit;
  }
  m.decode_macroblocks += 1;
  return true;
}

// Where the input stands in the unit being received: the scan walks the run-length codes as the
// decoder consumes them (padding before a block, the first value, then codes until the end code
// or the 64th value), without decoding. Kept for one command and one unit start; rebuilt after a
// reset or a state load.
struct UnitScan {
  uint32_t serial, start, pos, block, k;
  bool in_block;
};
UnitScan s_scan;
uint32_t s_command_serial = 1;

// Blocks of the unit at decode_input_pos whose input has fully arrived (6 or 1 = complete).
uint32_t scan_unit(uint32_t n) {
  MdecDecoder& m = g_mdec;
  UnitScan& sc = s_scan;
  const uint32_t blocks = m.output_depth < 2 ? 1 : 6;
  if (sc.serial != s_command_serial || sc.start != m.decode_input_pos) {
    sc = UnitScan{s_command_serial, m.decode_input_pos, m.decode_input_pos, 0, 0, false};
  }
  while (sc.block < blocks && sc.pos < n) {
    const uint16_t h = m.input[sc.pos++];
    if (!sc.in_block) {
      if (h == 0xFE00) continue;  // padding before a block
      sc.in_block = true;
      sc.k = 0;
      continue;
    }
    bool end = h == 0xFE00;
    if (!end) {
      sc.k += (h >> 10) + 1u;
      end = sc.k >= 63;
    }
    if (end) {
      sc.in_block = false;
      sc.block += 1;
    }
  }
  return sc.block;
}

}  // namespace

void mdec_decode_scan_reset() { s_command_serial += 1; }

void mdec_decode_begin() {
  MdecDecoder& m = g_mdec;
  m.output_size = m.output_pos = 0;
  m.dma_out_words = m.dma_read_underflows = 0;
  m.decode_macroblocks = m.decode_blocks = m.decode_stop_reason = m.decode_input_pos = 0;
  m.decode_input_end = 0;
  m.current_block = 4;
  s_command_serial += 1;
  mdec_note_decode_command();
}

uint32_t mdec_decode_unread() {
  const MdecDecoder& m = g_mdec;
  if (!m.busy || m.command >> 29 != 1) return 0;
  scan_unit(m.input_count);
  return m.input_count - s_scan.pos;
}

bool mdec_decode_advance(bool bounded) {
  MdecDecoder& m = g_mdec;
  const uint32_t n = m.input_count;
  const bool all_in = n >= m.expected_halfwords;
  const uint32_t blocks = m.output_depth < 2 ? 1 : 6;
  for (;;) {
    const uint32_t done = scan_unit(n);
    if (done < blocks && !all_in) {
      // The field does not follow the incoming blocks one by one: a colour macroblock shows 4
      // while its first block (Cr) comes in and 1 from the first word of the next on (the
      // console's figures: 4 for a 32-word Cr block, then 1 through Cb, Y1 and into Y2).
      const bool first_block = done == 0 || (done == 1 && !s_scan.in_block);
      m.current_block = blocks == 1 || first_block ? 4 : 1;
      m.input_full = 0;  // the decoder has taken everything
      return false;
    }
    // The unit's input has arrived (or the command's has ended): it is decoded once the output
    // has room; until then the decoder takes no more input and the FIFO fills up behind it.
    if (bounded && m.output_pos < m.output_size) {
      m.input_full = (n - s_scan.pos + 1) >> 1 >= kMdecInputFifoWords;
      return false;
    }
    uint32_t p = m.decode_input_pos;
    if (done < blocks) {
      // The command's last parameter has come inside a unit (or after the last one): what there
      // is of it goes out as it stands (a colour macroblock cut short gives nothing); FE00h
      // padding after the last block is ignored, as the console ignores it.
      m.decode_stop_reason = 1;
      const bool padding_only = s_scan.block == 0 && !s_scan.in_block;
      if (p < n && !(blocks == 1 && padding_only)) decode_unit(&p, n);
    } else {
      decode_unit(&p, n);
      if (p < n || !all_in) {
        m.decode_input_pos = p;
        if (blocks == 6) mdec_note_colour_decode();
        continue;
      }
      m.decode_stop_reason = 1;
    }
    m.decode_input_pos = p;
    m.decode_input_end = n;
    if (blocks == 6) mdec_note_colour_decode();
    return true;
  }
}

int mdec_self_test(char* why, uint32_t why_size) {
  auto fail = [&](const char* fmt, int a, int b) {
    if (why && why_size) std::snprintf(why, why_size, fmt, a, b);
    return 0;
  };
  uint32_t s = 0xC0FFEE;
  for (int blk = 0; blk < 512; ++blk) {
    int16_t a[64], b[64];
    for (int i = 0; i < 64; ++i) {
      lcg(s);
      a[i] = blk < 8 ? (i == 0 ? int16_t(blk * 100) : 0) : int16_t(int32_t(s >> 16) - 32768);
    }
    std::memcpy(b, a, sizeof a);
    if (ac_all_zero(a)) {
      mdec_idct_vector(a);
      mdec_idct_vector(b);
    } else {
      mdec_idct_scalar(a);
      idct_by_columns(b);
    }
    for (int i = 0; i < 64; ++i)
      if (a[i] != b[i]) return fail("inverse transform differs in block %d at value %d", blk, i);
  }
  std::memset(g_mdec.scale_table, 0, sizeof g_mdec.scale_table);
  g_mdec.output_depth = 2;
  uint32_t c = 0xBADC0DEE;
  for (int row = 0; row < 320; ++row) {
    g_mdec.output_signed = row >= 256 ? 1 : 0;
    int16_t y[8], cb[4], cr[4];
    for (int i = 0; i < 8; ++i) y[i] = int16_t(int32_t(lcg(c) % 255) - 128);
    for (int k = 0; k < 4; ++k) {
      cb[k] = int16_t(int32_t(lcg(c) % 255) - 128);
      cr[k] = int16_t(int32_t(lcg(c) % 255) - 128);
    }
    uint8_t fast[24], slow[24];
    mdec_yuv_row_to_rgb24(y, cb, cr, g_mdec.output_signed ? 0x80 : 0, fast);
    uint8_t* o = slow;
    for (int j = 0; j < 8; ++j) o = mdec_yuv_to_rgb(o, y[j], cr[j >> 1], cb[j >> 1]);
    for (int i = 0; i < 24; ++i)
      if (fast[i] != slow[i]) return fail("colour conversion differs in row %d at byte %d", row, i);
  }
  g_mdec.output_signed = 0;
  g_mdec.output_depth = 0;
  return 1;
}
