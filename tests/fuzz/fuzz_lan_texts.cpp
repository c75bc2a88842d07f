// The LAN lobby's text readers outside the loop: the first byte picks BEACON (browse answers),
// the QUIB2 and QUIB3 seat-table bodies, or a JOIN setup tail; the rest is the text.
#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "lobby/lan_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t z = text.find('\0');
  if (z != std::string::npos) text.resize(z);
  switch (data[0] % 4) {
    case 0: {
      sockaddr_in from{};
      from.sin_family = AF_INET;
      from.sin_addr.s_addr = htonl(0x0a000001u);
      LanLobbyListing l;
      if (lan_read_beacon(text.data(), text.size(), from, 0, &l)) {
        if (l.seat_count < 2 || l.seat_count > 8 || l.input_delay < 2 || l.input_delay > 20 ||
            strnlen(l.name, sizeof l.name) >= sizeof l.name || !l.endpoint[0])
          __builtin_trap();
        lan_note_listing(l);
      }
      if (lan_browse_count() > kLanBrowseEntries) __builtin_trap();
      break;
    }
    case 1:
    case 2: {
      LanLobbyRecord r;
      if (data[0] % 4 == 1) lan_parse_update(text.data(), &r);
      else lan_parse_update_ext(text.data(), &r);
      if (r.seat_count < 2 || r.seat_count > 8 || r.host_seat < 0 || r.host_seat >= r.seat_count) __builtin_trap();
      break;
    }
    default: {
      lan_apply_join_tail(3, text.c_str());
      const LanSeatBios& b = lan_seat_bios(3);
      if (!b.can_openbios && !b.can_scph1001) __builtin_trap();
      if (!b.can_scph1001 && b.retail_crc) __builtin_trap();
      break;
    }
  }
  return 0;
}
