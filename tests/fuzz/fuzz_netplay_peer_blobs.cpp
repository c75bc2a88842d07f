// What peers hand the match before its first frame and at a save or load: the content-agreement
// parts (any sender, seat, words and flags), a memory-card bundle or upload of any length and bytes.
// The first byte picks the road: 0 content parts, 1 a card bundle, 2 a card upload.
#include <cstdint>
#include <cstring>

#include "netplay/netplay_match.h"
#include "netplay/netplay_match_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t road = data[0];
  ++data;
  --size;
  char why[96];
  if (road == 1 || road == 2) {
    // The first two bytes give the length near the expected one (a bundle 0x40000 + n, an upload
    // 0x20000 + n % 16, or 4 bytes for n = 0xFFFF); the rest fills the blob from its start.
    if (size < 2) return 0;
    const uint32_t n = uint32_t(data[0] | data[1] << 8);
    const uint32_t len = road == 1 ? 0x40000 + n : n == 0xFFFF ? 4 : 0x20000 + n % 16;
    static uint8_t blob[0x40000 + 0x10000];
    std::memset(blob, 0, len);
    std::memcpy(blob, data + 2, size - 2 < len ? size - 2 : len);
    if (road == 1) {
      const bool ok = netplay_card_bundle_check(blob, len, why, sizeof why);
      if (ok && (len != kNetplayCardBundleBytes || blob[0] > 1 || blob[1] > 1 || blob[2] || blob[3])) __builtin_trap();
    } else {
      const bool ok = netplay_card_upload_check(blob, len, why, sizeof why);
      if (ok && len != 4 && len != kNetplayCardBytes + 4) __builtin_trap();
    }
    return 0;
  }
  netplay_content_arm("00112233445566778899aabbccddeeff0123456789abcdef0f1e2d3c4b5a6978", 0, 0b111);
  for (size_t at = 0; at + 20 <= size; at += 20) {
    uint32_t w[4];
    std::memcpy(w, data + at, sizeof w);
    const int sender = int(int8_t(data[at + 16]));
    netplay_content_receive(sender, w[0], w[1], w[2], w[3], data[at + 17], data[at + 18], data[at + 19]);
    // Nothing but the occupied remote seats may ever be confirmed.
    if (g_match.confirmed_mask & ~0b111u) __builtin_trap();
  }
  netplay_content_state();
  return 0;
}
