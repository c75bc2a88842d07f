/*
 * Computes CRC-32 eight bytes at a time from tables built on first use, and SHA-256 as a stream
 * fed in pieces of any length. The CRC keeps its state in the register passed in and returned;
 * only the tables are shared. A SHA-256 context goes through init, any number of updates, then
 * final, and between calls it holds fewer than 64 unprocessed bytes. Final sends its padding
 * through the update path, so the last blocks are compressed like ordinary input.
 */
#include "core/hash.h"

#include <cstring>
#include <mutex>

// ---- CRC-32 ---------------------------------------------------------------------------------

namespace {

struct Crc32Tables {
  uint32_t t[8][256];  // t[0] byte-wise; t[k] advances a byte that lies k bytes further back
};

Crc32Tables g_crc_tables;
std::once_flag g_crc_once;  // a concurrent first use waits for the whole table

void crc32_build_tables() {
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    g_crc_tables.t[0][i] = c;
  }
  // Needs t[0] complete. Each table extends the previous one by a zero byte: t[1][1] = (0x77073096
  // >> 8) ^ t[0][0x96] = 0x191B3141.
  for (uint32_t i = 0; i < 256; ++i)
    for (int k = 1; k < 8; ++k) {
      uint32_t prev = g_crc_tables.t[k - 1][i];
      g_crc_tables.t[k][i] = (prev >> 8) ^ g_crc_tables.t[0][prev & 0xFF];
    }
}

// Assembling from single bytes gives the same word on any host byte order and needs no alignment.
inline uint32_t load_le32(const uint8_t* p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

}  // namespace

uint32_t crc32_update(uint32_t crc, const void* bytes, size_t length) {
  std::call_once(g_crc_once, crc32_build_tables);
  const auto& t = g_crc_tables.t;
  const uint8_t* p = static_cast<const uint8_t*>(bytes);
  while (length >= 8) {  // slice-by-8
    // The 32-bit register overlaps only the first four bytes, so b enters unchanged. The first
    // byte has seven more behind it and uses t[7]; the last uses t[0].
    uint32_t a = load_le32(p) ^ crc;
    uint32_t b = load_le32(p + 4);
    crc = t[7][a & 0xFF] ^ t[6][(a >> 8) & 0xFF] ^ t[5][(a >> 16) & 0xFF] ^ t[4][a >> 24] ^
          t[3][b & 0xFF] ^ t[2][(b >> 8) & 0xFF] ^ t[1][(b >> 16) & 0xFF] ^ t[0][b >> 24];
    p += 8;
    length -= 8;
  }
  while (length--) crc = (crc >> 8) ^ t[0][(crc ^ *p++) & 0xFF];
  return crc;
}

// An empty buffer gives ~0xFFFFFFFF = 0.
uint32_t crc32_buffer(const void* bytes, size_t length) {
  return ~crc32_update(0xFFFFFFFFu, bytes, length);
}

// ---- SHA-256 --------------------------------------------------------------------------------

namespace {

constexpr uint32_t kSha256K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// n must be 1 to 31: a shift by 32 is undefined.
inline uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

void sha256_compress(uint32_t st[8], const uint8_t* block) {
  uint32_t w[64];
  for (int i = 0; i < 16; ++i)
    w[i] = (uint32_t)block[4 * i] << 24 | (uint32_t)block[4 * i + 1] << 16 |
           (uint32_t)block[4 * i + 2] << 8 | block[4 * i + 3];
  for (int i = 16; i < 64; ++i) {
    uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
    uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  uint32_t a = st[0], b = st[1], c = st[2], d = st[3], e = st[4], f = st[5], g = st[6], h = st[7];
  for (int i = 0; i < 64; ++i) {
    uint32_t s1 = rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25);
    uint32_t ch = (e & f) ^ (~e & g);
    uint32_t t1 = h + s1 + ch + kSha256K[i] + w[i];
    uint32_t s0 = rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22);
    uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
    uint32_t t2 = s0 + maj;
    // Runs from h down so that each variable takes its neighbour's old value; e must read d before
    // d is replaced.
    h = g; g = f; f = e; e = d + t1; d = c; c = b; b = a; a = t1 + t2;
  }
  st[0] += a; st[1] += b; st[2] += c; st[3] += d; st[4] += e; st[5] += f; st[6] += g; st[7] += h;
}

}  // namespace

void sha256_init(Sha256Context* ctx) {
  static constexpr uint32_t kInit[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                        0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  std::memcpy(ctx->state, kInit, sizeof kInit);
  ctx->total = 0;
  ctx->held = 0;
}

void sha256_update(Sha256Context* ctx, const void* bytes, size_t length) {
  const uint8_t* p = static_cast<const uint8_t*>(bytes);
  ctx->total += length;
  if (ctx->held) {
    // Tops up the partial block first: with 60 held and 10 new bytes, take is 4, the block is
    // compressed and 6 bytes are held at the end.
    size_t take = 64 - ctx->held < length ? 64 - ctx->held : length;
    std::memcpy(ctx->block + ctx->held, p, take);
    ctx->held += (uint32_t)take;
    p += take;
    length -= take;
    // Still short of a block, so the input is used up and nothing may be compressed yet.
    if (ctx->held < 64) return;
    sha256_compress(ctx->state, ctx->block);
    ctx->held = 0;
  }
  for (; length >= 64; p += 64, length -= 64) sha256_compress(ctx->state, p);  // straight from input
  // Held is 0 here on every path, so the tail goes to the start of the block.
  if (length) {
    std::memcpy(ctx->block, p, length);
    ctx->held = (uint32_t)length;
  }
}

void sha256_final(Sha256Context* ctx, uint8_t out[32]) {
  // Read before the padding goes through sha256_update, which adds to total.
  uint64_t bits = ctx->total * 8;
  uint8_t pad[72] = {0x80};
  // Makes held + padlen + 8 a multiple of 64. With 3 held, padlen is 53 and one block results;
  // with 56 held the length no longer fits, so padlen is 64 and two result. That is the maximum,
  // hence the 72-byte array.
  size_t padlen = (ctx->held < 56) ? 56 - ctx->held : 120 - ctx->held;
  for (int i = 0; i < 8; ++i) pad[padlen + i] = (uint8_t)(bits >> (56 - 8 * i));
  uint64_t keep = ctx->total;
  sha256_update(ctx, pad, padlen + 8);
  // Only the byte count is restored; state stays padded, so the context needs sha256_init before
  // another message.
  ctx->total = keep;
  for (int i = 0; i < 8; ++i) {
    out[4 * i] = (uint8_t)(ctx->state[i] >> 24);
    out[4 * i + 1] = (uint8_t)(ctx->state[i] >> 16);
    out[4 * i + 2] = (uint8_t)(ctx->state[i] >> 8);
    out[4 * i + 3] = (uint8_t)ctx->state[i];
  }
}

void sha256_digest(const void* bytes, size_t length, uint8_t out[32]) {
  Sha256Context ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, bytes, length);
  sha256_final(&ctx, out);
}
