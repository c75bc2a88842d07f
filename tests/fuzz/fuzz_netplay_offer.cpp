// The BIOS offer fields a lobby member sends ("retail_crc" text and flags) and the texts built
// from them and from the network layer's failure report.
#include <cstdint>
#include <cstring>
#include <string>

#include "netplay/netplay_messages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const uint32_t crc = parse_hex32(text.c_str());
  char buf[512];
  format_crc32_hex(crc, buf, sizeof buf);
  if (crc && parse_hex32(buf) != crc) __builtin_trap();  // the two codecs must round-trip

  // Up to eight seats, five bytes each: flags from the bits of the first, a CRC from the rest.
  BiosOffer seats[8] = {};
  int count = 0;
  for (size_t at = 0; at + 5 <= size && count < 8; at += 5, ++count) {
    const uint8_t f = data[at];
    uint32_t c;
    std::memcpy(&c, data + at + 1, 4);
    seats[count] = BiosOffer{f & 1, (f >> 1) & 1, (f >> 2) & 1, (f >> 3) & 1, (f & 0x10) ? c : 0, (f >> 5) & 1};
  }
  const BiosChoice choice = netplay_bios_agree(seats, count);
  if (choice.kind < 0 || choice.kind > 2) __builtin_trap();
  netplay_bios_mismatch_text(choice, seats, count, buf, sizeof buf);
  netplay_bios_mismatch_text(BiosChoice{2, 0, (int32_t)(size % 11) - 2, (int32_t)(size % 7) - 2}, seats, count, buf,
                             sizeof buf);

  // Listen and peer addresses and the system's error text come from the player and the OS.
  const size_t half = size / 2;
  const std::string listen = text.substr(0, half), rest = text.substr(half);
  for (int stage = 0; stage <= 5; ++stage)
    netplay_network_error_text(-3, listen.c_str(), rest.c_str(), stage, (int)size, rest.c_str(), buf, sizeof buf);
  return 0;
}
