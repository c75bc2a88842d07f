#pragma once
// Test images written by the tests themselves.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace hdtest {

// A PNG of w x h pixels (RGBA, every pixel the given colour).
std::vector<uint8_t> png(int w, int h, uint32_t rgba = 0xFF336699u);
// A lossless WebP of w x h pixels.
std::vector<uint8_t> webp(int w, int h);
// A PNG that is only a signature, an IHDR chunk claiming w x h and a truncated IDAT: tiny on disk,
// huge when decoded.
std::vector<uint8_t> png_header_only(uint32_t w, uint32_t h);
// The PNGs of a few bytes whose chunks claim far more bytes than the file holds (the fuzz corpus's
// repro-*.png, found by fuzzing and its kin made by tests/fuzz/make_corpus.py): name and bytes.
std::vector<std::pair<std::string, std::vector<uint8_t>>> png_chunk_claims();
void put(const std::string& path, const std::vector<uint8_t>& bytes);

}  // namespace hdtest
