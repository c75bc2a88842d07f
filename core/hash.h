#pragma once
// CRC-32 (reflected polynomial 0xEDB88320, as zlib and ZIP use it) and SHA-256 (FIPS 180-4).
// Stored fingerprints and network peers compare these values: both are bit-exact with the
// published algorithms.
#include <cstddef>
#include <cstdint>

// Advances a raw CRC register: no inversion on entry or exit. A CRC over several pieces is
// crc32_update chained from 0xFFFFFFFF and inverted at the end.
uint32_t crc32_update(uint32_t crc, const void* bytes, size_t length);
// Standard CRC-32 of a buffer: ~crc32_update(0xFFFFFFFF, bytes, length).
uint32_t crc32_buffer(const void* bytes, size_t length);

struct Sha256Context {
  uint32_t state[8];   // chaining words
  uint64_t total;      // bytes hashed so far
  uint8_t block[64];   // partial block
  uint32_t held;       // bytes held in block
};

void sha256_init(Sha256Context* ctx);
void sha256_update(Sha256Context* ctx, const void* bytes, size_t length);
void sha256_final(Sha256Context* ctx, uint8_t out[32]);
void sha256_digest(const void* bytes, size_t length, uint8_t out[32]);
