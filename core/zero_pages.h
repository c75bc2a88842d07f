#pragma once
// Clearing large static stores without making them resident: a page that holds only zero bytes is
// left unwritten, so that a page the program never wrote stays unbacked (the kernel's zero page)
// and costs no memory. The outcome is the memset's: every byte is zero afterwards.
#include <cstddef>
#include <cstdint>
#include <cstring>

inline void zero_pages(void* p, size_t n) {
  constexpr size_t kPage = 4096;
  uint8_t* b = static_cast<uint8_t*>(p);
  while (n > 0) {
    const size_t len = n < kPage ? n : kPage;
    uint64_t any = 0;
    size_t i = 0;
    for (; i + 8 <= len; i += 8) {
      uint64_t w;
      std::memcpy(&w, b + i, 8);
      any |= w;
    }
    for (; i < len; ++i) any |= b[i];
    if (any) std::memset(b, 0, len);
    b += len;
    n -= len;
  }
}
