// What a peer or a launch hands the match: the input records of a tick (any length, any bytes) on
// their way to the pad ports, and the host:port texts of the bind and peer addresses.
#include <cstdint>
#include <cstring>
#include <string>

#include "net/knet_msg.h"
#include "netplay/netplay_match.h"
#include "netplay/netplay_match_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size < 80 ? size : 80);
  netplay_parse_endpoint(text.c_str(), true);
  netplay_parse_endpoint(text.c_str(), false);
  KnetInputRecord recs[8] = {};
  size_t at = 0;
  for (int i = 0; i < 8 && at < size; ++i) {
    recs[i].len = uint16_t(data[at++] % 40);  // lengths past the 32 data bytes too
    recs[i].valid = at < size ? data[at++] & 1 : 0;
    const size_t n = size - at < sizeof recs[i].data ? size - at : sizeof recs[i].data;
    std::memcpy(recs[i].data, data + at, n);
    at += n;
    const PadRecord p = netplay_decode_input(&recs[i]);
    if (p.type > 3 || p.valid != 1) __builtin_trap();
  }
  g_match.seat_count = 5;
  netplay_apply_tick_inputs(0, recs, 8, nullptr);
  g_match.seat_count = 0;
  return 0;
}
